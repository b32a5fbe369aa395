// Entry points of the devices/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include "devices/cdrom.h"
#include "devices/cdrom_link.h"
#include "devices/spu.h"
#include "devices/spu_shadow.h"
#include "core/session_hooks.h"

extern "C" {

// spu_shadow
int spu_shadow_enabled(void) { return 0; }
void spu_shadow_reset(void) {}
void spu_shadow_process(int16_t*, int) {}

}  // extern "C"

// ---- Until the SPU shadow switch lands (called by the session pass and frame body).
#include "host/frame_calls.h"

extern "C" {
void spu_shadow_set_enabled(int) {}
}  // extern "C"
