// The shell's own pages and dialogs that the view router draws: the
// dashboard and footer, the mods, credits and sign-in pages, and the
// shell's modals in the order the router draws them. pending/launcher.cpp
// answers for those not built yet. C linkage (tests stand in with --wrap).
// UI thread only.
#pragma once

#include "launcher/launcher_model.h"
#include "launcher/launcher_theme.h"

extern "C" {

void draw_dashboard(LauncherModel* model, const LauncherTheme& theme, float width);
void draw_footer(LauncherModel* model, const LauncherTheme& theme);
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
