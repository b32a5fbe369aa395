// Entry points of the host/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "core/session_hooks.h"

extern "C" {

// main
uint64_t s_frame_count = 0;

}  // extern "C"
