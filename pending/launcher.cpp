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
void draw_netplay(LauncherModel*, const LauncherTheme&) {}
void draw_lobby(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_mode_page(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_player_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_host_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_direct_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_automatch_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_report_modal(LauncherModel*, const LauncherTheme&) {}
void panel_identity_draw(LauncherModel*, const LauncherTheme&) {}
void panel_controller_config_draw(LauncherModel*, const LauncherTheme&) {}
const char* np_effective_name(LauncherModel*) { return ""; }
void np_open_name_modal(LauncherModel*) {}
void np_connect_and_list(LauncherModel*) {}
void np_save_network_settings(LauncherModel*) {}
void np_clear_listed(void) {}
void np_clear_lobby_synced(void) {}
void np_lobby_snapshot(LauncherModel*, const VantleLauncherCNetplayCallbacks*, LobbySnapshot* snapshot) {
  if (snapshot) memset(snapshot, 0, sizeof *snapshot);
}
void np_automatch_queue(LauncherModel*, const char*) {}
void np_try_launch(LauncherModel*) {}
int settings_automap_step(void) { return -1; }

}  // extern "C"
