// The launcher session before the first frame: what the host tells the
// launcher about the game (the game-info record and its small adapters), the
// settings it offers, and how the player's choices come back into the boot
// configuration, the front-end variables and the player's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "config/user_settings.h"
#include "host/startup/boot_config.h"
#include "host/hooks/launcher_hooks.h"

extern "C" {
// Fills the game's part of the launcher's game information (the record is
// zeroed first).
void zu_fill_psx_launcher_game_info(VantleLauncherCGameInfo* info, const char* title, const char* region_label,
                                    int players, int offers_vulkan, int lock_mode, int lock_device,
                                    int default_pad_mode, const char* const* language_names, int language_count,
                                    int open_netplay_at_start);
// Places the key-binding files (the player's copy and the shipped key map).
void zu_vui_set_sidecar_paths(const char* argv0);
// A memory-card summary for the launcher: 1 with `out` filled (a missing
// file is valid 0, nothing used); 0 for no path, no record or a read error.
int zu_memcard_inspect(const char* path, VantleLauncherCMemcard* out);
}

// The key-binding file paths zu_vui_set_sidecar_paths chose (empty before).
extern std::string g_vui_keybinds_path, g_vui_config_ini_path;
extern int g_netplay_from_lobby;  // the run was started by a lobby launch

namespace TarnwheelV4 {
// The launcher's input-source kind of a stored device text: 0 none, 1
// keyboard, 2 gamepad.
int launcher_source_from_device(const std::string& text);
}  // namespace TarnwheelV4

// The system code test the launcher matches systems by.
bool lps_streq_ci(const char* text);

// Whether the launcher shows: --launcher always; else not with
// PSX_NO_LAUNCHER present, --no-launcher or a headless run, or
// [launcher] skip_launcher.
bool launcher_wanted(const PsxBootConfig& config);

// One exchange of settings with the launcher.
struct LauncherExchange {
  TarnwheelV4::UserSettings record;  // the player's settings.toml as it will be written
  std::filesystem::path settings_path;
  bool bios_offered = false;
  int offered_renderer = 0;  // the renderer the block offered
  bool rematch = false;      // a run after a lobby match: its own session-BIOS lines
};

// Seeds the record from the run state and pre-selects the BIOS (when
// offered) and the disc.
void launcher_exchange_seed(LauncherExchange& ex, const char* argv0, PsxBootConfig& config);
// Fills the launcher's settings block with the offered values.
void launcher_exchange_offer(const LauncherExchange& ex, const PsxBootConfig& config,
                             VantleLauncherCSettings* block);
// After a play answer: the player's choices into the record, the
// configuration and the front-end variables, then the files. False when a
// lobby launch needs a session BIOS that is missing (nothing written).
bool launcher_exchange_take_back(LauncherExchange& ex, const char* argv0, PsxBootConfig& config,
                                 VantleLauncherCSettings* block, const char* answer_path);
// One launcher window run: the settings block offered from `ex`, the game
// information (from_lobby opens it at the netplay table), the setup checks;
// the window's answer (0 play, 1 closed, 3 relaunch, other: failed) with the
// chosen disc text in `answer` and the offered disc text in `disc_text`.
int run_launcher_window(const char* argv0, PsxBootConfig& config, LauncherExchange& ex,
                        VantleLauncherCSettings& block, char* answer, size_t answer_size, std::string& disc_text,
                        bool from_lobby);
// The netplay block a lobby launch order gives (its slots included).
void launcher_netplay_from_launch(const VantleLauncherCNetplayLaunch& launch, PsxBootConfig& config);

// The overlay-cache worker (the run-time overlay machinery's start-up), run
// on its own thread while the launcher is open.
void overlay_cache_worker(char** argv, PsxBootConfig& config);
