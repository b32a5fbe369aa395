// Mod runtime: what other folders call of the committed mod plan.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Applies the committed plan's disc writes and overlays to one sector just
// read (raw 0: 2048 user bytes; raw 1: the 2352-byte raw sector), in place.
void mod_runtime_patch_disc_sector(uint32_t lba, int raw, uint8_t* buffer, int length);

// Runs the vblank plugins of the active mods, in order.
void mod_runtime_on_vblank(void);

// Function-entry plugins registered for pc run with the guest registers;
// 1 when one of them asks to skip the guest function (continue at r31).
int32_t psx_mod_function_entry(uint32_t* regs, uint32_t pc);
// Function-entry plugins registered; while 0 the interpreter does not call
// psx_mod_function_entry at every control transfer.
extern uint32_t g_mod_function_entry_plugins;

#ifdef __cplusplus
}
#endif
