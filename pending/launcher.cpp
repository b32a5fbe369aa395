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
void draw_settings(LauncherModel*, const LauncherTheme&) {}
void draw_netplay(LauncherModel*, const LauncherTheme&) {}
void draw_lobby(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_mode_page(LauncherModel*, const LauncherTheme&) {}
void draw_assist_tools(LauncherModel*, const LauncherTheme&) {}
void draw_setup_wizard_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_player_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_host_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_direct_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_automatch_modal(LauncherModel*, const LauncherTheme&) {}
void draw_netplay_report_modal(LauncherModel*, const LauncherTheme&) {}
void draw_tpak_modal(LauncherModel*, const LauncherTheme&) {}
void draw_builtin_rom_picker_contents(LauncherModel*, const LauncherTheme&, bool) {}
bool builtin_rom_picker_open(void) { return false; }
bool builtin_rom_picker_embedded(void) { return false; }
int builtin_rom_picker_kind(void) { return 0; }
void panel_game_draw(LauncherModel*, const LauncherTheme&) {}
void panel_controller_draw(LauncherModel*, const LauncherTheme&) {}
void panel_identity_draw(LauncherModel*, const LauncherTheme&) {}
void panel_save_draw(LauncherModel*, const LauncherTheme&) {}
void panel_tpak_draw(LauncherModel*, const LauncherTheme&) {}
void panel_video_draw(LauncherModel*, const LauncherTheme&) {}
void panel_audio_draw(LauncherModel*, const LauncherTheme&) {}
void panel_input_draw(LauncherModel*, const LauncherTheme&) {}
void panel_system_draw(LauncherModel*, const LauncherTheme&) {}
void panel_solar_draw(LauncherModel*, const LauncherTheme&) {}
void panel_hotkeys_draw(LauncherModel*, const LauncherTheme&) {}
void panel_controller_config_draw(LauncherModel*, const LauncherTheme&) {}
const char* np_effective_name(LauncherModel*) { return ""; }
void np_open_name_modal(LauncherModel*) {}
void np_connect_and_list(LauncherModel*) {}
void np_save_network_settings(LauncherModel*) {}
void np_clear_listed(void) {}
void np_clear_lobby_synced(void) {}
void np_refresh_host_ip(LauncherModel*) {}
void np_lobby_snapshot(LauncherModel*, const VantleLauncherCNetplayCallbacks*, LobbySnapshot* snapshot) {
  if (snapshot) memset(snapshot, 0, sizeof *snapshot);
}
void np_automatch_queue(LauncherModel*, const char*) {}
void np_try_launch(LauncherModel*) {}
// No probe yet: an empty bind address lets the lobby choose.
int launcher_udp_prepare_guest_bind(char* out, size_t out_size) {
  if (out && out_size) out[0] = '\0';
  return 0;
}
void emoji_display(const char* text, char* out, size_t out_size) {
  if (!out || !out_size) return;
  size_t n = text ? strlen(text) : 0;
  if (n >= out_size) n = out_size - 1;
  if (n) memcpy(out, text, n);
  out[n] = '\0';
}
int settings_automap_step(void) { return -1; }

// Emoji: no colour emoji back end, no flag sheet.
int vantle_emoji_flags_load(const char*) { return 0; }
int vantle_emoji_flags_available(void) { return 0; }
int vantle_emoji_render(const char*, int, int, VantleEmojiSprite*) { return 0; }
void vantle_emoji_free(VantleEmojiSprite*) {}
const char* vantle_emoji_backend_name(void) { return "none"; }


}  // extern "C"
