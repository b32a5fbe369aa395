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

// The launcher pages: bodies, modals and panels draw nothing; the file
// browser is closed; the netplay helpers keep no state.
void draw_lobby(LauncherModel*, const LauncherTheme&) {}
void np_clear_lobby_synced(void) {}
void np_lobby_snapshot(LauncherModel*, const VantleLauncherCNetplayCallbacks*, LobbySnapshot* snapshot) {
  if (snapshot) memset(snapshot, 0, sizeof *snapshot);
}
void np_try_launch(LauncherModel*) {}

}  // extern "C"
