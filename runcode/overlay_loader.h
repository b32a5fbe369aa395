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

struct CPUState;
// 1 when a validated native overlay function ran for the address.
int overlay_loader_dispatch(struct CPUState* cpu, uint32_t pc);
int overlay_loader_call_native(struct CPUState* cpu, uint32_t target);
void overlay_loader_resync_validation_after_restore(void);

#ifdef __cplusplus
}
#endif
