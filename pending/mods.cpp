// Entry points of the mods/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

int text_xlate_vram_upload(int, int, unsigned, int) { return 0; }

}  // extern "C"
