// The shell's own pages and dialogs that the view router draws: the
// dashboard and footer, the mods, credits and sign-in pages, and the
// shell's modals in the order the router draws them, all defined in
// launcher/. C linkage (tests stand in with --wrap).
// UI thread only.
#pragma once

#include <stddef.h>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"

extern "C" {

// Setup-flow operations of the model that the footer and the dialogs call.
int launcher_model_can_launch(const LauncherModel* model);
void launcher_model_bios_play_generate(LauncherModel* model);
void launcher_model_pgo_confirm_accept(LauncherModel* model);
void launcher_model_pgo_confirm_cancel(LauncherModel* model);
void launcher_model_fmv_timing_confirm_accept(LauncherModel* model);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel* model);

// The lobby's automatic input delay in frames from the largest round trip
// among the other members (milliseconds), with or without rollback.
int launcher_lobby_input_delay(int rtt_ms, int rollback);
// The rollback prediction window for an input delay.
int launcher_lobby_prediction_window(int delay);
// The lobby browser's automatch button: its label (with the queue time
// while queued), its tooltip (static text) and whether it can be pressed.
bool launcher_automatch_button(const LauncherModel* model, char* label, size_t label_size, const char** tooltip);
// The lobby host's PLAY: rollback, automatic input delay and prediction
// window from the members' round trips, ready, then the start request.
void launcher_lobby_start(LauncherModel* model);
// "Join" of the "Join Lobby" dialog on the selected lobby with the typed
// password; a failure stays in the netplay status text.
void launcher_join_lobby(LauncherModel* model);
// Why PLAY is disabled, for its tooltip (media noun filled in).
void launcher_play_disabled_tooltip(const LauncherModel* model, char* out, size_t out_size);
// The PLAY button's work: BIOS prompt, ROM patch, mod commit, launch.
void launcher_play_pressed(LauncherModel* model);
// Layout hints the dashboard gives the game and save panels this frame.
bool launcher_dashboard_game_fills(void);
bool launcher_dashboard_save_fills(void);

void draw_dashboard(LauncherModel* model, const LauncherTheme& theme, float width);
void draw_footer(LauncherModel* model, const LauncherTheme& theme);
// The ROM patch box of the mods page.
void draw_rom_patch(LauncherModel* model, const LauncherTheme& theme);
void draw_mods_page(LauncherModel* model, const LauncherTheme& theme);
void draw_credits_page(LauncherModel* model, const LauncherTheme& theme);
void draw_signin_page(LauncherModel* model, const LauncherTheme& theme);

// "Switch BIOS?", "BIOS not ready to Play", "Optimize FMV Playback?",
// "Apply FMV Timing Opt?", the built-in file browser, "Skip the launcher on
// boot?", "Network Settings", "Join Lobby", "Ignored & Blocked", "Restore
// default settings?".
void draw_bios_switch_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_bios_play_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_pgo_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_fmv_timing_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_file_browser_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_skip_launcher_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_network_settings_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_join_lobby_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_moderation_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_restore_defaults_modal(LauncherModel* model, const LauncherTheme& theme);

}  // extern "C"
