// Entry points of the mods/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

int text_xlate_vram_upload(int, int, unsigned, int) { return 0; }
void text_xlate_on_dispatch(CPUState*, uint32_t) {}

// mod_runtime
void mod_runtime_on_vblank(void) {}
void mod_runtime_on_dispatch(uint32_t) {}

}  // extern "C"

#include "host/front_calls.h"
extern "C" {
// guest text translation
int text_xlate_init(const char*, const char*) { return 0; }
}  // extern "C"

// ---- Until the mod runtime's disc patches and savestate hook land (called
// by the session pass and the control API).
#include "host/frame_calls.h"

extern "C" {
void mod_runtime_on_savestate_loaded(void) {}
}  // extern "C"

// ---- Until the mod runtime's state plugins land (called by the savestate
// container around every save and load).
#include "ui/savestate_mod_hooks.h"

extern "C" {
void mod_runtime_before_savestate_save(void) {}
void mod_runtime_after_savestate_load(void) {}
}  // extern "C"
