// What the launcher shell calls of the launcher pages: the page bodies, the
// pages' modals, the panels of the registry, the netplay page helpers, the
// label of a gamepad button, the emoji texts, the moderation list and
// the built-in file browser's state. Every page is defined in launcher/.
// C linkage, so that tests can stand in for a page with the linker's --wrap.
// UI thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/online/launcher_udp_port.h"
#include "launcher/online/np_status.h"
#include "launcher/theme/vantle_emoji.h"
#include "launcher/online/vantle_moderation.h"

// The lobby room as the pages see it this frame (zeroed, then filled by
// np_lobby_snapshot).
struct LobbySnapshot {
  VantleLauncherCNetplayMember seats[8];  // by seat number
  bool seat_taken[8];
  VantleLauncherCNetplayMember spectators[4];
  bool spectator_taken[4];
  int seat_count;       // 2..8
  int spectator_limit;  // 0..4
  int spectator_base;   // seat number of spectator 0
  int seated;
  int waiting_count;
  char waiting_names[160];
  bool is_host;
  bool link_lobby;
  int member_count;  // members the lobby lists
  int mods_missing;  // members still without the lobby's mods
};

extern "C" {

// Page bodies of the views, drawn once per frame while their view shows.
void draw_settings(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay(LauncherModel* model, const LauncherTheme& theme);
void draw_lobby(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_mode_page(LauncherModel* model, const LauncherTheme& theme);
void draw_assist_tools(LauncherModel* model, const LauncherTheme& theme);
void draw_mod_packages(LauncherModel* model, const LauncherTheme& theme);
void draw_mod_features(LauncherModel* model, const LauncherTheme& theme);

// The pages' modals, each drawn every frame (open while its model flag is).
void draw_setup_wizard_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_player_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_host_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_direct_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_automatch_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_report_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_tpak_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_builtin_rom_picker_contents(LauncherModel* model, const LauncherTheme& theme, bool as_modal);

// The built-in file browser's state (one per process): open, shown inside
// another dialog, and its kind (1 BIOS, 2 toolchain archive, else a game
// file).
bool builtin_rom_picker_open(void);
bool builtin_rom_picker_embedded(void);
int builtin_rom_picker_kind(void);

// Panels of the registry, drawn at the cursor.
void panel_game_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_controller_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_identity_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_save_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_tpak_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_video_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_audio_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_input_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_system_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_solar_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_hotkeys_draw(LauncherModel* model, const LauncherTheme& theme);
void panel_controller_config_draw(LauncherModel* model, const LauncherTheme& theme);

// Netplay page helpers the shell calls.
const char* np_effective_name(LauncherModel* model);  // never null
void np_open_name_modal(LauncherModel* model);
void np_connect_and_list(LauncherModel* model);
// Writes the lobby URL and the other network choices to their file.
void np_save_network_settings(LauncherModel* model);
// Lobby page state the shell clears: the browser's listed flag and the
// lobby-settings-synchronised flag.
void np_clear_listed(void);
void np_clear_lobby_synced(void);
void np_lobby_snapshot(LauncherModel* model, const VantleLauncherCNetplayCallbacks* callbacks,
                       LobbySnapshot* snapshot);
// Queues for automatch with a ruleset id ("" the default); a refusal shows
// its error text.
void np_automatch_queue(LauncherModel* model, const char* ruleset_id);
// Starts the match of a pending launch.
void np_try_launch(LauncherModel* model);

// The short label of an SDL gamepad button: SDL's name, with "back" as
// "select", "leftstick" "l3", "rightstick" "r3", "leftshoulder" "l1",
// "rightshoulder" "r1"; "button" when SDL has no name.
const char* settings_pad_button_label(int button);
// The label of a gamepad binding code into out (48 bytes: at most 47
// characters): 1..99 a button (code - 1), 100..999 an axis direction
// ((code - 100) / 2, '+' for odd codes), from 1000 a chord of the buttons
// whose bits (code - 1000) holds, joined by " + "; else "(unbound)".
void settings_pad_label(int code, char* out);

// The controller view's "Auto Map All" step, negative while idle.
int settings_automap_step(void);
// Stops a running Auto Map (Escape pressed while one of its captures listens).
void settings_automap_cancel(void);

}  // extern "C"
