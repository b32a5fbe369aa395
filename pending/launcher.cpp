// Entry points of the launcher/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include <string.h>

#include "host/front_calls.h"
#include "launcher/console_binds.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_pages.h"
#include "launcher/launcher_shell.h"
#include "launcher/tarnwheel_codegen_host.h"

extern "C" {

// The launcher pages: panels draw nothing.
void panel_controller_config_draw(LauncherModel*, const LauncherTheme&) {}
int settings_automap_step(void) { return -1; }

}  // extern "C"
