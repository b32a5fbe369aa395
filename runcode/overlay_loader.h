// Native overlay libraries: the hooks the bus calls on guest stores.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flush export of the library running now (cycles batched inside it), or null.
extern void (*g_overlay_flush_pending_cycles)(void);

void overlay_loader_note_code_write(void);
void overlay_loader_active_write_check(uint32_t address, uint32_t size);

extern int32_t g_call_unit_depth;  // non-zero while the interpreter runs a native call unit

// Clean-up after a jump-buffer escape out of native code: the exception
// buffer passes its epoch, the scheduler's buffer has none.
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
void overlay_loader_shadow_scheduler_escape_fixup(void);
// 1 when a guest thread switch must unwind a shadow run's native side first.
int overlay_loader_shadow_native_thread_switch_bail(void);
struct CPUState;
// 1 when a validated native overlay function ran for the address.
int overlay_loader_dispatch(struct CPUState* cpu, uint32_t pc);
// 1 when a loaded native overlay function starts exactly at pc.
int overlay_loader_is_candidate(uint32_t pc);
// Non-zero once the loader is active; until then no address is a candidate
// and the interpreter does not ask at every control transfer.
extern int32_t g_overlay_loader_active;
int overlay_loader_call_native(struct CPUState* cpu, uint32_t target);
void overlay_loader_resync_validation_after_restore(void);
// The last CRC the loader computed over resident overlay code (pc is not
// used); *known (may be null) receives the flag that comes with it.
uint32_t psx_overlay_resident_crc_at(uint32_t pc, uint32_t* known);
// Register fingerprint log of overlay entries (PSX_OVERLAY_FP_LOG).
typedef struct OverlayRegsSnap {
  uint32_t r[32];
  uint32_t hi, lo;
} OverlayRegsSnap;
int overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegsSnap* out, const struct CPUState* cpu);
void overlay_fp_log(uint32_t pc, const OverlayRegsSnap* before, const struct CPUState* cpu, int native);


#ifdef __cplusplus
}
#endif
