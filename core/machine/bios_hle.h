// BIOS high-level emulation: the kernel event calls of the B0 table run
// natively, and the BIOS shell (the boot intro) can be skipped. Translated
// BIOS code offers each kernel call to g_psx_bios_hle_hook first; every call
// the hook sees is noted in a ring for the debug server.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// 1 = handled (v0 set, the BIOS code of the call is not run), 0 = run it.
typedef int32_t (*PsxBiosHleHook)(CPUState* cpu, uint32_t address);

// The installed hook (bios_hle_dispatch) or null.
extern PsxBiosHleHook g_psx_bios_hle_hook;

// Call HLE needs the image's deliver_event_ret, boot skip its
// shell_entry_phys; clears the shell-skipped flag. Returns the hook.
PsxBiosHleHook psx_bios_hle_configure(int32_t call_hle, int32_t boot_skip);
int32_t bios_hle_dispatch(CPUState* cpu, uint32_t address);

int psx_bios_hle_enabled(void);
int psx_bios_hle_boot_skip_enabled(void);
// Boot skip on and the game not started yet.
int psx_bios_hle_boot_turbo_active(void);
const char* psx_bios_hle_backend_name(void);

// Ring record outcomes.
#define PSX_HLE_PASSED 0u
#define PSX_HLE_HANDLED 1u
#define PSX_HLE_SHELL_SKIPPED 2u

typedef struct PsxHleRecord {
  uint64_t seq;
  uint64_t first_cycle;
  uint64_t last_cycle;    // of the latest repeat
  uint32_t vector;        // 0xA0, 0xB0, 0xC0 or the shell entry
  uint32_t function;      // t1, or 0
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t result;        // v0 when handled, else 0
  uint32_t repeat;        // identical calls folded in, from 1
  uint32_t tcb;           // current TCB
  uint8_t outcome;
  uint8_t in_exception;
} PsxHleRecord;

#define PSX_HLE_RING_SIZE 16384u

uint64_t psx_hle_ring_seq(void);
// The record of seq while it is among the last PSX_HLE_RING_SIZE, else null.
const PsxHleRecord* psx_hle_ring_entry(uint64_t seq);

#ifdef __cplusplus
}
#endif
