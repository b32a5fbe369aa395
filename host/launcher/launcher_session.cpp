// The launcher session: the step of start-up between the boot configuration
// and the first session pass. It starts the overlay-cache worker, decides
// whether the launcher shows, runs it and acts on its answer, joins the
// worker, settles the disc and commits (or, for netplay, clears) the
// player's mod selection.
//
// State: what the launcher callbacks compare against (expected serial and
// CRC, the program path), set once per process. Invariants: the worker
// thread never outlives this function; SDL stays initialised for the game
// window except after a close or an aborted lobby launch.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/util/env_switch.h"
#include "core/machine/psx_bios_backend.h"
#include "host/startup/bios_check.h"
#include "host/startup/disc_check.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/launcher/launcher_session.h"
#include "host/launcher/launcher_verify.h"
#include "host/platform/psx_paths.h"
#include "host/platform/sdl_compat.h"

namespace fs = std::filesystem;

const char* g_lnch_argv0 = nullptr;
std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
bool g_lnch_has_crc = false;
bool g_lnch_netplay_available = false;

// Kept by the lobby (defined there).
extern std::string g_lnch_netplay_game_name;

namespace {

// The worker thread and what it threw.
struct Worker {
  std::thread thread;
  std::exception_ptr failure;
  void join() {
    if (thread.joinable()) thread.join();
  }
};

// The worker's failure, reported once; 0 when there was none.
int report_worker_failure(const Worker& worker) {
  if (!worker.failure) return 0;
  try {
    std::rethrow_exception(worker.failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnwheel: overlay cache init failed: %s\n", e.what());
  } catch (...) {
    // Any other type ends the run the same way instead of escaping main.
    std::fprintf(stderr, "tarnwheel: overlay cache init failed: %s\n", "unknown error");
  }
  std::fflush(stderr);
  return 2;
}

// The BIOS text of the block checked: kept (in canonical form) when good,
// else emptied; true when the BIOS is usable.
bool check_bios(VantleLauncherCSettings& block, const char* argv0) {
  VantleLauncherCBiosVerify verdict{};
  if (zu_bios_verify(block.bios_path, &verdict) && verdict.accepted) {
    const fs::path r = resolve_bios_path(block.bios_path, argv0);
    std::error_code ec;
    if (!r.empty() && fs::exists(r, ec)) {
      fs::path c = fs::weakly_canonical(r, ec);
      if (ec) c = fs::absolute(r, ec);
      const std::string text = c.string();
      const size_t n = text.size() < sizeof block.bios_path - 1 ? text.size() : sizeof block.bios_path - 1;
      std::memcpy(block.bios_path, text.data(), n);
      block.bios_path[n] = '\0';
    }
    return true;
  }
  block.bios_path[0] = '\0';
  VantleLauncherCBiosVerify open{};
  return zu_bios_verify("", &open) && open.accepted;
}

bool check_disc(std::string& disc, const std::string& game_id) {
  std::error_code ec;
  if (!disc.empty() && fs::is_regular_file(disc, ec)) {
    const DiscLaunchVerdict v = validate_disc_image(disc, game_id, false);
    if (v.image_opened && v.iso9660_found && v.serial_ok) return true;
  }
  disc.clear();
  return false;
}

// Steps after the launcher (or without it): the disc and the mods. 0 to go
// on, 2 after printing why not.
int settle_disc_and_mods(char** argv, PsxBootConfig& config) {
  if (config.game_toml || (config.disc_path && config.disc_path[0]) || !config.disc_choice.empty()) {
    config.disc_choice = resolve_disc_for_runtime(config.disc_choice, config.disc_path, config.game_id, argv[0]);
    if (config.game_toml && config.disc_choice.empty()) {
      std::fprintf(stderr, "tarnwheel: no disc image selected; exiting.\n");
      std::fflush(stderr);
      return 2;
    }
  }
  std::string error;
  if (config.netplay.enabled) {
    if (!TarnwheelV4::mod_runtime_clear_for_netplay(&error)) {
      std::fprintf(stderr, "tarnwheel: cannot clear mods for netplay: %s\n", error.c_str());
      std::fflush(stderr);
      return 2;
    }
  } else if (!TarnwheelV4::mod_runtime_commit(config.disc_choice, &error)) {
    std::fprintf(stderr, "tarnwheel: cannot launch with selected mods: %s\n", error.c_str());
    std::fflush(stderr);
    return 2;
  }
  psx_mod_choices_reset();
  mod_runtime_activate_plugins();
  apply_netplay_local_viewport_aspect(config.netplay.enabled != 0);
  psx_mod_choices_apply(&config);
  text_xlate_set_language(config.language.c_str());
  return 0;
}

}  // namespace

bool launcher_wanted(const PsxBootConfig& config) {
  if (config.force_launcher) return true;
  if (env_switch_present("PSX_NO_LAUNCHER")) return false;
  if (config.skip_launcher) return false;
  return config.settings_skip_launcher == 0;
}

int run_launcher_window(const char* argv0, PsxBootConfig& config, LauncherExchange& ex,
                        VantleLauncherCSettings& block, char* answer, size_t answer_size, std::string& disc_text,
                        bool from_lobby) {
  zu_vui_set_sidecar_paths(argv0);
  const std::string program_dir = exe_dir_from_argv(argv0).string();
  disc_text = config.disc_choice.string();
  const std::string title = (config.game_name.empty() ? std::string("PSX") : config.game_name) + " - Launcher";

  launcher_exchange_offer(ex, config, &block);
  g_lnch_expected_serial = config.game_id;
  g_lnch_expected_crc = config.disc_crc;
  g_lnch_has_crc = config.disc_crc_set != 0;
  g_lnch_argv0 = argv0;

  std::vector<const char*> language_names;
  for (const auto& l : config.languages) language_names.push_back(l.label.c_str());
  const std::string region = config.region.empty() ? region_label_from_serial(config.game_id) : config.region;
  VantleLauncherCGameInfo info;
  zu_fill_psx_launcher_game_info(&info, config.game_name.c_str(), region.c_str(), config.players,
                                 config.offers_vulkan, config.lock_mode, config.lock_device, config.game_p1_mode,
                                 language_names.data(), static_cast<int>(language_names.size()),
                                 from_lobby ? 1 : 0);
  std::vector<std::string> roster_paths;
  std::vector<VantleLauncherCDisc> roster;
  if (config.discs.size() >= 2) {
    for (const fs::path& d : config.discs) roster_paths.push_back(normalize_disc_path_for_launch(d).string());
    for (size_t i = 0; i < roster_paths.size(); ++i)
      roster.push_back({static_cast<int32_t>(i + 1), nullptr, roster_paths[i].c_str()});
    info.discs = roster.data();
    info.disc_count = static_cast<int32_t>(roster.size());
  }
  if (!find_upward(exe_dir_from_argv(argv0), "tools/prepare_disc.py").empty()) {
    info.prepare_disc = zu_prepare_disc;
    info.setup_action_label = "Convert 2448-byte dump…";
    info.setup_action_note =
        "If you have a 2448-byte/sector Kelb ISO dump, convert it to a MODE2/2352 .bin/.cue under kelb/ "
        "(same as tools/prepare_disc.py).";
  }
  if (!ex.bios_offered) info.bios_required = 0;
  const bool bios_good = check_bios(block, argv0);
  std::string checked_disc = disc_text;
  const bool disc_good = check_disc(checked_disc, config.game_id);
  if (!from_lobby) disc_text = checked_disc;
  info.setup_required = bios_good && disc_good ? 0 : 1;
  psx_game_codegen_setup_apply(&info);
  if (info.codegen_host) info.bios_required = 1;

  launcher_boot_timing_mark("host:setup_checks_done");
  g_lnch_netplay_game_name = config.game_name.empty() ? std::string("PSX") : config.game_name;
  g_offline_pad_count = config.players < 1 ? 1 : (config.players > 2 ? 2 : config.players);
  psx_lobby_set_max_slots(config.players);
  ex.offered_renderer = block.renderer;
  std::memset(answer, 0, answer_size);
  vantle_launcher_set_preserve_sdl(1);
  launcher_boot_timing_mark("host:before_run_window");
  const int rc = vantle_launcher_run_window(title.c_str(), &block, &info, program_dir.c_str(), disc_text.c_str(),
                                            answer, answer_size);
  launcher_boot_timing_mark("host:after_run_window");
  answer[answer_size - 1] = '\0';
  return rc;
}

int run_launcher_session(int, char** argv, PsxBootConfig& config) {
  const char* argv0 = argv && argv[0] ? argv[0] : "";
  Worker worker;
  launcher_boot_timing_mark("host:pre_overlay_worker");
  if (config.overlay_cache) {
    worker.thread = std::thread([&worker, argv, &config] {
      try {
        overlay_cache_worker(argv, config);
      } catch (...) {
        worker.failure = std::current_exception();
      }
    });
  }

  if (launcher_wanted(config)) {
    launcher_boot_timing_mark("host:before_sdl_init");
    psx_sdl_set_joystick_hints();
    const bool sdl = SDL_WasInit(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) ==
                         (SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) ||
                     SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) == 0;
    if (sdl) {
      launcher_boot_timing_mark("host:after_sdl_init");
      LauncherExchange ex;
      ex.settings_path = exe_dir_from_argv(argv0) / "settings.toml";
      ex.bios_offered = psx_bios_has_selectable() || psx_bios_registry_count == 0;
      launcher_exchange_seed(ex, argv0, config);

      if (config.disc_path && config.disc_path[0]) {
        const fs::path d = normalize_disc_path_for_launch(config.disc_path);
        if (path_present(d)) config.disc_choice = d;
      }
      VantleLauncherCSettings block;
      char answer[1024] = {};
      std::string disc_text;
      const int rc = run_launcher_window(argv0, config, ex, block, answer, sizeof answer, disc_text, false);
      const int offered_renderer = ex.offered_renderer;
      if (rc == 0) {
        if (!launcher_exchange_take_back(ex, argv0, config, &block, answer)) {
          worker.join();
          SDL_Quit();
          return 2;
        }
        // A renderer the player switched to here is this run's choice: the
        // F10 menu's file (read later) must not undo it.
        if (block.renderer != offered_renderer) config.launcher_renderer = block.renderer;
      } else if (rc == 1) {
        std::printf("tarnwheel: launcher closed; exiting.\n");
        std::fflush(stdout);
        worker.join();
        SDL_Quit();
        return 1;
      } else if (rc == 3) {
        const std::string target = answer[0] ? std::string(answer) : disc_text;
        std::printf("tarnwheel: relaunch after generate/rebuild\n");
        std::fflush(stdout);
        worker.join();
        psx_game_codegen_relaunch_or_exit(target.c_str());
        return 2;  // not reached: the process was replaced or has ended
      }
    }
  }

  worker.join();
  if (report_worker_failure(worker)) return 2;
  return settle_disc_and_mods(argv, config);
}
