// The way back to the lobby after a lobby-launched match: the match's part
// of the runtime is shut down and the window closed while SDL stays up, the
// lobby is reset for the next match, the launcher opens again at its
// netplay table, and the player's choices (a new match, a new disc, new
// settings) become the next session pass in the same process.
//
// Holds session_return_to_lobby and release_player_gamepads, which both
// this way back and the program's end (session_end, above this file) use.
// The lobby's side of the reset is called through host/hooks/launcher_hooks.h,
// which netplay defines; nothing it calls calls back into this file.
//
// No state of its own: it reads and resets the front end's and the lobby's.
// Invariants: a pass that does not follow (launcher closed or failed, a
// session BIOS or the mods missing) ends with SDL quit; the player's stored
// BIOS preference is never changed by a match's session BIOS.
#include <SDL.h>

#include <cstdio>
#include <string>

#include "core/machine/psx_bios_backend.h"
#include "core/machine/psx_scheduler.h"
#include "devices/sio/memcard.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "host/hooks/launcher_hooks.h"
#include "host/launcher/launcher_session.h"
#include "host/frame/player_input.h"
#include "host/frame/present_mode.h"
#include "host/platform/psx_paths.h"
#include "host/frame/session.h"

namespace {

// The match's part of the runtime: overlay capture, autocompile and the
// debug server stay for the next pass.
void partial_shutdown() {
  psx_game_run_stop_hooks();
  psx_netplay_shutdown();
  psx_rewind_shutdown();
  memcard_flush_all();
  psx_host_audio_close();
  release_player_gamepads();
}

int end_without_pass(int status) {
  SDL_Quit();
  return status;
}

}  // namespace

extern "C" void release_player_gamepads(void) {
  for (PlayerInput& p : g_players) {
    if (p.gamepad) {
      if (p.rumble_small || p.rumble_large) SDL_GameControllerRumble(p.gamepad, 0, 0, 0);
      SDL_GameControllerClose(p.gamepad);
      p.gamepad = nullptr;
      p.instance_id = -1;
    }
    p.rumble_small = 0;
    p.rumble_large = 0;
  }
}

int session_return_to_lobby(CPUState*, PsxBootConfig& config) {
  const char* argv0 = g_lnch_argv0 ? g_lnch_argv0 : "";
  bool from_lobby = g_netplay_from_lobby != 0;
  if (g_netplay_vsync_forced_off) {
    g_netplay_vsync_forced_off = 0;
    apply_present_cadence();
  }
  partial_shutdown();
  close_game_window();
  s_netplay_sw_gpu_locked = 0;
  s_netplay_gl_present = 0;
  s_netplay_sim_native_scale = 0;
  gl_renderer_set_cpu_auth_dual(0);
  psx_lobby_reset_after_match(from_lobby ? 1 : 0);
  psx_clear_return_to_lobby();

  if (from_lobby && psx_lobby_leave_automatch_after_match()) {
    std::fprintf(stderr, "tarnwheel: leaving the automatch room (no host to rematch with)\n");
    std::fflush(stderr);
    from_lobby = false;
  }
  LauncherExchange ex;
  ex.settings_path = exe_dir_from_argv(argv0) / "settings.toml";
  ex.bios_offered = psx_bios_has_selectable() || psx_bios_registry_count == 0;
  ex.rematch = true;
  launcher_exchange_seed(ex, argv0, config);
  VantleLauncherCSettings block;
  char answer[1024] = {};
  std::string disc_text;
  const int rc = run_launcher_window(argv0, config, ex, block, answer, sizeof answer, disc_text, from_lobby);
  if (rc == 1 || (rc != 0 && rc != 3)) {
    psx_lobby_after_launcher(rc == 1 ? 1 : 0);
    return end_without_pass(0);
  }
  if (rc == 3) {
    std::printf("tarnwheel: relaunch after generate/rebuild\n");
    std::fflush(stdout);
    psx_game_codegen_relaunch_or_exit(answer[0] ? answer : disc_text.c_str());
    return end_without_pass(2);  // not reached: the process was replaced or has ended
  }
  // A session BIOS the match needs and this machine lacks ends the run (the
  // exchange printed why).
  if (!launcher_exchange_take_back(ex, argv0, config, &block, answer)) return end_without_pass(2);
  if (block.renderer != ex.offered_renderer) config.launcher_renderer = block.renderer;

  std::string error;
  const bool netplay = config.netplay.enabled != 0;
  if (netplay) {
    if (!TarnwheelV4::mod_runtime_clear_for_netplay(&error)) {
      std::fprintf(stderr, "tarnwheel: cannot clear mods for netplay rematch: %s\n", error.c_str());
      return end_without_pass(2);
    }
  } else if (!TarnwheelV4::mod_runtime_commit(config.disc_choice, &error)) {
    std::fprintf(stderr, "tarnwheel: cannot relaunch with selected mods: %s\n", error.c_str());
    return end_without_pass(2);
  }
  apply_netplay_local_viewport_aspect(netplay ? 1 : 0);
  std::printf("tarnwheel: rematch from lobby (netplay=%d)\n", netplay ? 1 : 0);
  std::fflush(stdout);
  return 1;
}
