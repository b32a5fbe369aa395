// What the savestate container calls of the mod runtime: the state plugins'
// hooks around a save and a load. The mod runtime defines them.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Runs the before-save hook of every registered state plugin.
void mod_runtime_before_savestate_save(void);
// Runs the after-load hook of every registered state plugin.
void mod_runtime_after_savestate_load(void);

#ifdef __cplusplus
}
#endif
