// Netplay's local input and admission barrier: captures the local human's
// pad as a netplay sample, waits before every tick until netplay admits it
// (servicing the window, the lobby and the network meanwhile), ends the
// match with a line after the link, load or admit timeouts, ends the run on
// a soft-exit signal without waiting for a stalled peer, and leaves
// netplay softly (lobby or program end) or through a window close.
//
// Holds capture_pad_slot_exclusive, netplay_barrier_admit, netplay_soft_exit
// and netplay_desktop_exit. State owned: the desync-logged flag.
// Invariants: every timeout runs from its call's start; leaving netplay for
// good ends through session_end's shutdown_runtime, the one thing this file
// takes from the session's end, which takes nothing from here.
#include <SDL.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/hooks/diag_hooks.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/event_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/startup/frontend_state.h"
#include "host/launcher/launcher_session.h"
#include "host/hooks/netplay_calls.h"
#include "host/frame/player_input.h"
#include "host/frame/present_hooks.h"
#include "host/bindings/psx_keybinds.h"
#include "host/frame/sdl_presenter.h"
#include "host/frame/session.h"

namespace {

int s_desync_logged = 0;

constexpr PsxNetPad kIdleSample = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1};

// The local human's sample: the preferred player's device, then the
// other's, else the idle sample; normalised by netplay.
PsxNetPad capture_local_human_pad() {
  int preferred = psx_netplay_input_player();
  if (preferred != 0 && preferred != 1) preferred = 0;
  int slot = psx_netplay_local_slot();
  if (slot < 0) slot = preferred;
  PsxNetPad pad{};
  int device = preferred;
  if (!capture_pad_slot_exclusive(preferred, &pad, slot)) {
    device = 1 - preferred;
    if (!capture_pad_slot_exclusive(device, &pad, slot)) pad = kIdleSample;
  }
  psx_netplay_normalize_pad(&pad);
  const int sdl_start = netplay_sdl_start_held(device);
  psx_netplay_pad_trace_dev(device, device != preferred ? 1 : 0, sdl_start, pad.buttons);
  if (psx_start_bisect_enabled())
    psx_start_bisect_log("cap", int(psx_netplay_sim_tick()), sdl_start, (pad.buttons & 0x0008) == 0, -1, -1, 0,
                         psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
  return pad;
}

PsxNetPad override_sample(int word) {
  PsxNetPad pad = {uint16_t(word), 0x80, 0x80, 0x80, 0x80, 0, 1};
  if (g_headless) return kIdleSample;
  const PlayerInput& p = g_players[0];
  bool analog = p.kind == 1 ? false : p.kind == 2 ? p.mode == 1 : (dev_any_input_enabled() || p.mode == 1);
  if (analog) {
    pad.left_x = !(word & 0x20) ? 255 : !(word & 0x80) ? 0 : 0x80;
    pad.left_y = !(word & 0x40) ? 255 : !(word & 0x10) ? 0 : 0x80;
    pad.analog = 1;
  }
  return pad;
}

// Why the match ended: one line on stderr, and a toast while a window is up.
__attribute__((format(printf, 1, 2))) void end_line(const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  fprintf(stderr, "tarnwheel: %s\n", text);
  fflush(stderr);
  if (!g_headless) host_osd_push(text, 5000);
}

// A timeout's line: the lobby return is named only when there is a lobby.
void timeout_end_line(const char* what, uint32_t sim, const char* stall, int lead) {
  end_line("netplay %s timeout sim=%u stall=%s lead=%d — %s", what, sim, stall, lead,
           g_netplay_from_lobby ? "returning to lobby" : "match ended");
}

void progress_line(uint32_t sim, const char* stall, int lead, unsigned long long ms, bool linking) {
  fprintf(stderr, "tarnwheel: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", sim, stall, lead, ms,
          linking ? ", linking" : "");
}

}  // namespace

int capture_pad_slot_exclusive(int player_index, PsxNetPad* out, int sio_slot) {
  if (!out) return 0;
  *out = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 0, 0};
  if (player_index < 0 || player_index > 1) return 0;
  const PlayerInput& p = g_players[player_index];
  if (p.kind == 0) return 0;
  PadSources sources{1, 1, 0};
  int mode = p.kind == 1 ? 2 : p.mode;
  uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
  if (mode == 1) {
    if (p.kind == 1)
      psx_keybinds_sticks(game_keys(), player_index + 1, sticks);
    else if (p.gamepad)
      pad_sticks_for(p, sticks);
  }
  uint16_t word = uint16_t(pad_buttons_for(p, player_index + 1, mode == 1));
  mode = controller_policy_resolve_mode(sio_slot, player_index + 1, mode, sources, p, word, sticks);
  if (mode == 1) {
    *out = {uint16_t(pad_buttons_for(p, player_index + 1, true)), sticks[0], sticks[1], sticks[2], sticks[3], 1, 1};
  } else {
    *out = {uint16_t(pad_buttons_for(p, player_index + 1, false)), 0x80, 0x80, 0x80, 0x80, 0, 1};
  }
  return 1;
}

extern "C" int netplay_barrier_admit(int override_word) {
  if (!psx_netplay_active()) return 1;
  if (!g_headless) {
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_QUIT);
  }
  const uint64_t t0 = uint64_t(SDL_GetTicks());
  uint64_t last_line = t0, running_since = 0;
  bool running_seen = false;
  bool first = true;
  freeze_heartbeat_set_paused(1);
  int result = 1;
  for (;;) {
    // A soft-exit signal ends the run as it would during play (keeping the
    // signal's exit origin), without waiting out a stalled peer's timeout.
    if (g_psx_soft_stop) {
      shutdown_runtime();
      fflush(stdout);
      fflush(stderr);
      exit(0);
    }
    const uint64_t now = uint64_t(SDL_GetTicks());
    const bool running = psx_netplay_is_running() != 0;
    if (!running_seen && running) {
      running_seen = true;
      running_since = now;
    }
    psx_netplay_pump();
    if (first) psx_netplay_touch_peer_liveness();
    first = false;
    // A peer that plays something else says so and leaves at once: the
    // difference is named before its goodbye is seen.
    char differs[512];
    if (psx_netplay_identity_mismatch(differs, sizeof differs)) {
      end_line("netplay refused — the peer plays something else: %s", differs);
      netplay_soft_exit("netplay_identity_mismatch");
      if (psx_return_to_lobby_requested() || !psx_netplay_active()) break;
    }
    // Diverged machines are why the match ends even when the peer, having
    // found the same, has already said goodbye.
    {
      uint32_t tick = 0, local = 0, remote = 0;
      if (psx_netplay_diverged(&tick, &local, &remote)) {
        end_line("netplay match ended — the machines diverged at tick %u (local %08x, remote %08x)", tick, local,
                 remote);
        netplay_soft_exit("netplay_divergence");
        if (psx_return_to_lobby_requested() || !psx_netplay_active()) break;
      }
    }
    const bool loading = psx_netplay_in_load_barrier() != 0;
    const int allowed = loading || !running ? 0 : psx_netplay_running_liveness_timeout_ms();
    if (psx_netplay_peer_disconnected(uint32_t(allowed))) {
      // Only a goodbye answers without a time limit.
      const bool left = psx_netplay_peer_disconnected(0) != 0;
      if (left)
        end_line("netplay match ended — the peer left");
      else
        end_line("netplay match ended — the peer was silent for %d ms", allowed);
      netplay_soft_exit(left ? "netplay_peer_disconnect" : "netplay_peer_silent");
      if (psx_return_to_lobby_requested()) break;
    }
    if (psx_netplay_consume_load_apply_failed()) {
      end_line("netplay match ended — a loaded state could not be applied");
      netplay_soft_exit("netplay_load_failed");
      if (psx_return_to_lobby_requested()) break;
    }
    if (!psx_netplay_active()) break;
    char stall[64];
    uint32_t sim = 0;
    int lead = 0;
    psx_netplay_admit_wait_info(stall, sizeof stall, &sim, &lead);
    if (!stall[0]) snprintf(stall, sizeof stall, "?");
    const char* timeout_what = nullptr;
    const char* reason = nullptr;
    if (loading) {
      if (now - t0 >= uint64_t(psx_netplay_load_stall_timeout_ms())) {
        timeout_what = "state barrier";
        reason = "netplay_load_stall";
      }
    } else if (!running) {
      if (now - t0 > 89999) {
        timeout_what = "link stall";
        reason = "netplay_link_stall";
      }
    } else if (now - running_since > 19999) {
      timeout_what = "admit stall";
      reason = "netplay_admit_stall";
    }
    uint32_t dtick = 0, local = 0, remote = 0;
    const bool desync = psx_netplay_input_desync(&dtick, &local, &remote) != 0;
    if (timeout_what && desync && running && !loading) {
      // The stall is the machines disagreeing, not the link.
      end_line("netplay match ended — the machines diverged at tick %u (local %08x, remote %08x)", dtick, local,
               remote);
      netplay_soft_exit("netplay_divergence");
      if (psx_return_to_lobby_requested() || !psx_netplay_active()) break;
    } else if (timeout_what) {
      timeout_end_line(timeout_what, sim, stall, lead);
      netplay_soft_exit(reason);
      if (psx_return_to_lobby_requested() || !psx_netplay_active()) break;
    } else if (now - last_line > 1999) {
      const uint64_t from = running && running_seen ? running_since : t0;
      progress_line(sim, stall, lead, (unsigned long long)(now - from), !running);
      last_line = now;
    }
    psx_lobby_pump();
    if (psx_netplay_input_desync(&dtick, &local, &remote)) {
      if (!s_desync_logged) {
        printf("tarnwheel: netplay INPUT desync tick=%u local=%08x remote=%08x — stalled\n", dtick, local, remote);
        fflush(stdout);
        s_desync_logged = 1;
      }
      SDL_Delay(16);
      continue;
    }
    if (psx_netplay_needs_local_sample() ||
        (psx_netplay_rb_tip_holding() && !psx_start_bisect_no_tiphold_capture())) {
      PsxNetPad pad = override_word >= 0 ? override_sample(override_word)
                      : g_headless      ? kIdleSample
                                        : capture_local_human_pad();
      psx_netplay_stage_local(&pad);
    } else if (psx_start_bisect_spin_log() && !g_headless) {
      psx_start_bisect_log("spin", int(psx_netplay_sim_tick()), netplay_sdl_start_held(0), -1, -1, -1, 0,
                           psx_netplay_rb_tip_holding(), psx_netplay_is_resimulating());
    }
    if (psx_netplay_poll_admit()) {
      s_desync_logged = 0;
      break;
    }
    // A live realign's machine resumes after this barrier admits the tick
    // after its load (the vblank flushes it then): resumed now, it would run
    // that frame with no inputs admitted, and the tick would not count it.
    if (!psx_netplay_rb_live_resume_pending()) {
      freeze_heartbeat_set_paused(0);
      psx_netplay_rb_flush_resume();
      freeze_heartbeat_set_paused(1);
    }
    if (!g_headless) {
      SDL_Event e;
      while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) {
          netplay_desktop_exit();
        } else if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
          netplay_soft_exit("netplay_barrier_escape");
          if (psx_return_to_lobby_requested()) break;
        } else if (e.type == SDL_CONTROLLERDEVICEADDED || e.type == SDL_CONTROLLERDEVICEREMOVED) {
          refresh_player_devices();
        }
      }
      if (!psx_start_bisect_no_gc_update_in_admit()) SDL_GameControllerUpdate();
    }
    if (psx_return_to_lobby_requested() || !psx_netplay_active()) break;
    // The picture stays on the last presented tick while the core holds at
    // its tip, waits for a media keyframe, or shows FMV media inside a live
    // episode.
    if (psx_netplay_rb_tip_holding() || psx_netplay_rb_media_kf_busy() ||
        (psx_netplay_rb_fmv_media_active() && psx_netplay_rb_phase() != 0 && !psx_netplay_is_resimulating()))
      netplay_hold_last_present_tick();
    psx_netplay_wait_recv(1);
  }
  freeze_heartbeat_set_paused(0);
  return result;
}

namespace {

// Leaves netplay; back to the lobby (returning only before the guest runs)
// when the session came from it, else ends the program with the status.
void leave_netplay(const char* reason, int status, bool lobby_allowed) {
  psx_crash_trace_set_exit_origin(reason);
  if (g_netplay_vsync_forced_off) {
    g_netplay_vsync_forced_off = 0;
    apply_present_cadence();
  }
  psx_netplay_shutdown();
  if (lobby_allowed && g_netplay_from_lobby) {
    printf("tarnwheel: netplay ended (%s) — returning to lobby\n", reason);
    fflush(stdout);
    psx_request_return_to_lobby();
    return;
  }
  shutdown_runtime();
  exit(status);
}

}  // namespace

extern "C" void netplay_soft_exit(const char* reason) {
  if (!reason) reason = "netplay";
  // A stall, a failed load, a silent peer or diverged machines end the
  // program with 1; Escape and a peer's goodbye are ordinary ends.
  static const char* const kFailures[] = {"netplay_link_stall", "netplay_admit_stall", "netplay_load_stall",
                                          "netplay_load_failed", "netplay_peer_silent", "netplay_divergence",
                                          "netplay_identity_mismatch"};
  bool failure = false;
  for (const char* f : kFailures) failure = failure || strcmp(reason, f) == 0;
  if (strcmp(reason, "netplay_escape") == 0 || strcmp(reason, "netplay_barrier_escape") == 0 ||
      strcmp(reason, "menu_quit_to_launcher") == 0)
    end_line("netplay match ended — left by this player");
  leave_netplay(reason, failure ? 1 : 0, true);
}

extern "C" void netplay_desktop_exit(void) {
  end_line("netplay match ended — the window was closed");
  leave_netplay("sdl_window_close", 0, false);
}
