// Mod runtime: the per-frame turn of active mods.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs the vblank plugins of the active mods, in order.
void mod_runtime_on_vblank(void);

#ifdef __cplusplus
}
#endif
