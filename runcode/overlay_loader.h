// Native overlay libraries: dispatch, validation and the fingerprint log.
// The hooks the machine core calls (the bus's store hooks, the flush export,
// escape clean-up) are declared in core/interp_hooks.h.
#pragma once

#include <stdint.h>

#include "core/interp_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CPUState;
// 1 when a validated native overlay function ran for the address.
int overlay_loader_dispatch(struct CPUState* cpu, uint32_t pc);
// 1 when a loaded native overlay function starts exactly at pc.
int overlay_loader_is_candidate(uint32_t pc);
// Non-zero once the loader is active; until then no address is a candidate
// and the interpreter does not ask at every control transfer.
extern int32_t g_overlay_loader_active;
int overlay_loader_call_native(struct CPUState* cpu, uint32_t target);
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
