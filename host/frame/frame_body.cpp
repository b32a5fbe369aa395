// The per-vblank frame body. Everything runs on the emulation thread inside
// the GPU's vblank callback (or, in netplay, at the next safe point). State:
// the frame counter, the load-acceleration and movie-skip counters, the
// present dividers, the netplay watermark and catch-up timer, and the list of
// mod frame hooks (which only grows). Invariant: every exit of the body runs
// the frame end (perf frame end, then the post-load probe).
#include "host/frame/frame_body.h"

#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "core/util/env_switch.h"
#include "core/machine/fntrace.h"
#include "core/util/frame_pacing.h"
#include "core/machine/memory.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/frame/game_speed.h"
#include "host/frame/host_events.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "host/frame/player_input.h"
#include "host/frame/present_hooks.h"

extern "C" {

uint64_t s_frame_count = 0;
// While set, the body bypasses the speed divider and flushes pending CPU uploads before
// presenting.
uint8_t s_force_present_after_load = 0;
uint8_t s_disabled_frame_presented = 0;
int32_t s_speed_present_skip = 0;
// Highest known netplay tick that has gone on to presentation; a catch-up uses it to tell new
// ticks from replayed ones.
uint32_t s_netplay_present_sim_watermark = 0;

}  // extern "C"

// Widescreen may engage: set once the game proper has started (the body's
// widescreen step), cleared by each session's device set-up.
uint8_t g_ws_engaged = 0;

namespace {

int32_t load_run = 0;
// Accelerated frames still owed after a load ends.
int32_t release_run = 0;
int32_t s_fmv_skip_last_mdec = 0;
int32_t s_fmv_skip_hold = 0;
int32_t s_fmv_skip_present_skip = 0;
int32_t s_turbo_present_skip = 0;
// -1 means the environment has not been read yet; the first use replaces it.
int32_t s_fmv_present_div = -1;
int32_t s_netplay_depth24_present_skip = 0;
uint64_t s_catchup_present_ms = 0;
uint32_t s_log_sim = 0;
int s_rumble_trace = -1;

// The list is built on first use, so a hook may be registered from another file's static
// initialiser whatever the initialisation order.
std::vector<void (*)(void)>& mod_frame_hooks() {
  static std::vector<void (*)(void)> hooks;
  return hooks;
}

// Runs on every exit of the body, exceptions included.
struct FrameEnd {
  // Both stay 0 until the body fills them in, so an exit before the load check reports no
  // acceleration and a dropped frame reports no present.
  int turbo = 0;
  int presented = 0;
  ~FrameEnd() {
    runtime_perf_frame_end();
    post_load_probe_on_vblank(turbo, presented);
  }
};

// Only the first rejection is logged, because a running rumble is sent again on each frame.
void rumble_send(PlayerInput& p, int slot, uint16_t low, uint16_t high, uint32_t ms) {
  if (SDL_GameControllerRumble(p.gamepad, low, high, ms) != 0 && !p.rumble_rejected) {
    p.rumble_rejected = 1;
    std::fprintf(stderr, "tarnwheel runtime: controller for slot %d rejected rumble: %s\n", slot,
                 SDL_GetError());
    std::fflush(stderr);
  }
}

void update_controller_rumble() {
  if (s_rumble_trace < 0) s_rumble_trace = env_switch_on("PSX_RUMBLE_TRACE") ? 1 : 0;
  for (int slot = 1; slot <= 2; ++slot) {
    PlayerInput& p = g_players[slot - 1];
    uint8_t small = 0, large = 0;
    sio_get_pad_rumble(slot - 1, &small, &large);
    // The first sample counts as a change, but with both motors at 0 it sends no stop, since
    // rumble_known is still 0.
    const bool changed = !p.rumble_known || small != p.rumble_small || large != p.rumble_large;
    if (p.gamepad) {
      // Times 257 spreads 0..255 over the full 0..65535 range: 128 becomes 32896. The small motor
      // is only on or off. Each effect lasts 100 ms and is renewed every frame, so it runs out by
      // itself if frames stop coming.
      const uint16_t low = static_cast<uint16_t>(large * 257);
      if (small != 0)
        rumble_send(p, slot, low, 0xFFFF, 100);
      else if (large != 0)
        rumble_send(p, slot, low, 0, 100);
      else if (p.rumble_known && changed)
        rumble_send(p, slot, 0, 0, 0);  // the motors stop
    }
    if (s_rumble_trace && changed) {
      std::printf("tarnwheel rumble: slot=%d small=%u large=%u\n", slot, small, large);
      std::fflush(stdout);
    }
    p.rumble_small = small;
    p.rumble_large = large;
    p.rumble_known = 1;
  }
}

// Acceleration starts on the fourth consecutive load frame (at once while a
// release tail still runs) and lasts the release frames after the load.
int load_acceleration_state(int load, int nplay, int scresim) {
  // Clearing both counters keeps a half-counted load or a release tail from carrying over into the
  // time when acceleration is allowed again. The BIOS boot acceleration is independent of this
  // setting.
  if (!g_turbo_loads_enabled || nplay || scresim) {
    load_run = 0;
    release_run = 0;
    return psx_bios_hle_boot_turbo_active() ? 1 : 0;
  }
  int turbo = 0;
  if (!load) {
    load_run = 0;
    if (release_run > 0) {
      --release_run;
      turbo = 1;
    }
  } else if (load_run > 0xFFFFF) {
    // The count stops growing here, so an endless load cannot overflow it.
    turbo = 1;
    release_run = g_turbo_load_release_frames;
  } else {
    ++load_run;
    if (load_run > 3 || release_run > 0) {
      turbo = 1;
      release_run = g_turbo_load_release_frames;
    }
  }
  if (psx_bios_hle_boot_turbo_active()) turbo = 1;
  return turbo;
}

// Treats a changed MDEC decode count as a movie playing, then skips it either through the game's
// movie table or by pressing Start. The hold bridges frames in which nothing was decoded.
int automatic_movie_skip(int nplay, int scresim) {
  if (!g_auto_skip_fmv || nplay || scresim) return 0;
  const int32_t d = static_cast<int32_t>(mdec_get_decode_count());
  const bool changed = d != s_fmv_skip_last_mdec;
  s_fmv_skip_last_mdec = d;
  const bool xa = cdrom_xa_stream_active() != 0;
  bool skip = false;
  if (!changed) {
    // With a hold of 4, three idle frames after the last decode still skip; the fourth brings the
    // hold to 0 and ends it.
    if (s_fmv_skip_hold > 0) {
      --s_fmv_skip_hold;
      skip = s_fmv_skip_hold != 0 && (xa || g_fmv_skip_no_xa);
    }
  } else if (xa) {
    s_fmv_skip_hold = 4;
    skip = true;
  } else if (g_fmv_skip_no_xa) {
    s_fmv_skip_hold = g_fmv_skip_no_xa_hold;
    skip = s_fmv_skip_hold > 0;
  } else if (s_fmv_skip_hold > 0) {
    --s_fmv_skip_hold;
  }
  if (skip) {
    // With a table configured, the entry of the current movie is overwritten with the end total.
    // Entries are half-words, so movie 3 is written at table + 6. Without a table, the pad word
    // set here replaces what was sampled earlier in the frame.
    if (g_fmv_skip_total_table != 0) {
      const uint32_t m = psx_read_byte(static_cast<uint32_t>(g_fmv_skip_movie_id));
      psx_write_half(static_cast<uint32_t>(g_fmv_skip_total_table) + 2 * m,
                     static_cast<uint32_t>(g_fmv_skip_end_total) & 0xFFFFu);
    } else {
      sio_set_pad_state_slot(0, 0xFFF7);  // Start held on pad 1 for this frame
    }
  }
  return skip ? 1 : 0;
}

// Read once and cached until frame_body_reset_state. Values outside 1..8 become 2, which shows
// every second movie frame.
int netplay_fmv_present_div() {
  if (s_fmv_present_div < 0) {
    const long v = env_switch_decimal("PSX_NET_FMV_PRESENT_DIV", 2);
    s_fmv_present_div = (v >= 1 && v <= 8) ? static_cast<int>(v) : 2;
  }
  return s_fmv_present_div;
}

// 0 and 0xFFFFFFFF both stand for "no tick" and must not reach the watermark: the latter would
// make every later tick look old.
bool sim_tick_known(uint32_t t) { return t != 0 && t != 0xFFFFFFFFu; }

// During a netplay catch-up: true when a live frame is shown, false to hold.
bool netplay_replay_catchup_should_live_present() {
  const uint32_t rem = psx_netplay_rb_confirmed_remaining();
  const uint32_t t = psx_netplay_sim_tick();
  // A tick above the watermark has not been shown yet, so it is presented unless movie media is
  // active. Older ticks fall through to the limits below.
  if (sim_tick_known(t) && t > s_netplay_present_sim_watermark)
    return !psx_netplay_rb_fmv_media_active();
  if (psx_netplay_rb_fmv_media_active()) return false;
  const uint64_t now = SDL_GetTicks64();
  // A short remainder is held, as is anything within 150 ms of the last catch-up present, so a
  // long replay shows an occasional live frame.
  if (rem < 25) return false;
  if (s_catchup_present_ms != 0 && now >= s_catchup_present_ms &&
      static_cast<uint32_t>(now - s_catchup_present_ms) < 150)
    return false;
  // 0 means no catch-up present so far, so a clock reading of 0 is stored as 1.
  s_catchup_present_ms = now ? now : 1;
  const uint32_t tick = psx_netplay_sim_tick();
  if (tick != s_log_sim) {
    std::fprintf(stderr, "tarnwheel: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", rem,
                 tick, psx_netplay_rb_episode_target());
    std::fflush(stderr);
    s_log_sim = tick;
  }
  return true;
}

void pace_at(double period_ms) {
  const uint64_t start = runtime_perf_section_begin();
  frame_pacer_wait(&s_frame_pacer, period_ms);
  runtime_perf_section_end(start, 0);
  latency_ring_mark(1);
}

}  // namespace

extern "C" {

// Hooks run in registration order. A null is ignored, a hook registered twice runs twice, and
// frame_body_reset_state does not remove any.
void mod_register_frame_hook(void (*hook)(void)) {
  if (hook) mod_frame_hooks().push_back(hook);
}

void frame_body_reset_state(void) {
  load_run = release_run = 0;
  s_fmv_skip_last_mdec = 0;
  s_fmv_skip_hold = s_fmv_skip_present_skip = s_turbo_present_skip = 0;
  s_fmv_present_div = -1;
  s_netplay_depth24_present_skip = 0;
  s_speed_present_skip = 0;
  s_netplay_present_sim_watermark = 0;
  s_catchup_present_ms = 0;
  s_log_sim = 0;
  s_rumble_trace = -1;
  s_force_present_after_load = 0;
  s_disabled_frame_presented = 0;
}

// Runs one frame in a fixed order: host events, input, rumble, load and movie detection, audio,
// then a chain of early returns that drop the present. Work placed after one of those returns does
// not run on the frames it drops.
VblankBodyResult sdl_vblank_present_body(void) {
  psx_scheduler_top_level_resume_clear();
  psx_game_run_vblank_hooks();
  // While the debug server records frames it advances the counter itself,
  // so the history stays indexed by frame number.
  if (!debug_server_record_frame()) s_frame_count += 1;
  runtime_perf_frame_begin();
  // Built after the perf frame begins, so its destructor closes that frame on every return below.
  FrameEnd end;
  runtime_perf_diag_tick();

  frame_cadence_readout();
  stack_profile_sample(s_frame_count);
  {
    const uint64_t t = runtime_perf_section_begin();
    overlay_autocapture_tick();
    runtime_perf_section_end(t, 1);
  }
  {
    const uint64_t t = runtime_perf_section_begin();
    const PsxCodeProvider* provider = code_provider_active();
    if (provider && provider->poll_main) provider->poll_main();
    runtime_perf_section_end(t, 2);
  }
  // A soft-exit signal arrived during play (headless too): end as a window
  // close would, keeping the signal's exit origin.
  if (__builtin_expect(g_psx_soft_stop != 0, 0)) host_quit_session(nullptr);
  if (!g_headless && frame_host_events()) return {0, 0, -1};

  const int nplay = psx_netplay_active() != 0;
  if (nplay) {
    psx_netplay_finish_frame();
  } else {
    // More than two offline pads need the multitap, which is switched on only once the game has
    // started. Unless multitap analog is enabled, the pads behind it are forced to digital with
    // centred sticks.
    if (g_offline_pad_count > 2 && fntrace_is_game_started() && sio_get_multitap() == 0) {
      sio_set_multitap(1);
      for (int port = 0; port < 2; ++port) {
        if (sio_pad_on_multitap(port) && !sio_get_multitap_analog()) {
          sio_set_pad_config_capable(port, 0);
          sio_set_pad_analog(port, 0, 128, 128, 128, 128);
        }
      }
    }
    // Input sources in order of priority: self-check replay, self-check override, released pads
    // when headless, then the real devices. The debug override goes on top of all but the replay.
    if (!psx_selfcheck_replay_input()) {
      uint16_t w = 0xFFFF;
      if (psx_selfcheck_mash_override(&w)) {
        apply_input_override_to_sio(w);
      } else if (g_headless) {
        sio_set_pad_state_slot(0, 0xFFFF);
        sio_set_pad_state_slot(1, 0xFFFF);
      } else {
        sample_pad_into_sio();
      }
      apply_debug_pad_override(true);
    }
    psx_selfcheck_finish_frame(g_offline_pad_count > 2 && sio_get_multitap() == 0);
  }

  if (!g_headless) update_controller_rumble();

  latency_ring_frame_begin();
  const int scresim = psx_selfcheck_resim_active() != 0;
  const int resim = psx_netplay_is_resimulating() != 0 || scresim;
  // Resimulated frames repeat ones that already ran, so neither the CD boost nor the audio update
  // below is done again for them.
  if (!resim) cdrom_savestate_boost_vblank();

  const int load = fntrace_is_game_started() &&
                   (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active());
  const int turbo = load_acceleration_state(load, nplay, scresim);
  end.turbo = turbo;
  load_transition_note(cdrom_data_read_active(), load, turbo, load_run);

  // Must follow the pad sampling above, which would otherwise overwrite the Start press.
  const int movie_skipping = automatic_movie_skip(nplay, scresim);

  if (!resim) sdl_audio_update(movie_skipping, turbo && g_turbo_audio_sink_enabled);

  if (g_headless) return {nplay, 1, -1};

  if (sdl_window) refresh_host_display_cadence(0, 0);

  int paced = 0;
  if (!nplay && fast_forward_frame(&paced)) return {nplay, 1, -1};

  if (turbo) {
    g_turbo_loads_frames += 1;
    if (g_turbo_load_wall_multiplier > 1 && g_frame_period_ms > 0.0) {
      // A period of 20 ms with a multiplier of 4 waits 5 ms. paced then tells the regular pace
      // point below that this frame has already waited.
      pace_at(g_frame_period_ms / g_turbo_load_wall_multiplier);
      paced = 1;
    }
    // Only every thirtieth accelerated frame goes on towards a present.
    s_turbo_present_skip = (s_turbo_present_skip + 1) % 30;
    if (s_turbo_present_skip != 0) return {nplay, 1, -1};
  }

  if (movie_skipping) {
    s_fmv_skip_present_skip = (s_fmv_skip_present_skip + 1) % 30;
    if (s_fmv_skip_present_skip != 0) return {nplay, 1, -1};
  }

  // The first movie frame is shown and the next div - 1 are dropped: a divider of 3 gives one
  // shown, two dropped. Leaving this state clears the count, so the next movie starts with a shown
  // frame.
  if (nplay && gpu_display_is_depth24() && mdec_recently_active(8)) {
    const int div = netplay_fmv_present_div();
    if (div > 1 && s_netplay_depth24_present_skip > 0) {
      --s_netplay_depth24_present_skip;
      return {nplay, 0, -1};
    }
    s_netplay_depth24_present_skip = div - 1;
  } else {
    s_netplay_depth24_present_skip = 0;
  }

  if (!nplay && !scresim) {
    frame_pace_point(g_frame_period_ms, !paced);
    frame_low_latency_resample();
  }

  // A hook must not register another one from here, since growing the vector would invalidate this
  // loop.
  for (void (*hook)(void) : mod_frame_hooks()) hook();

  adaptive_display_aspect_tick();

  if (gpu_depth24_present_hold_tick()) return {nplay, 0, -1};

  if (g_ws_engaged) {
    refresh_widescreen_projection();
  } else if (fntrace_is_game_started()) {
    g_ws_engaged = 1;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
  }

  if (!nplay && !scresim && g_native_rate_rendering && !g_frame_interpolation &&
      !s_force_present_after_load && g_speed_effective > 1 && g_frame_period_ms > 0.0) {
    // At an effective speed of 3 every third frame is presented. When the conditions lapse the
    // count restarts from 0.
    s_speed_present_skip = (s_speed_present_skip + 1) % g_speed_effective;
    if (s_speed_present_skip != 0) return {nplay, 0, -1};
  } else {
    s_speed_present_skip = 0;
  }

  if (psx_netplay_is_resimulating() && !netplay_replay_catchup_should_live_present()) {
    netplay_hold_last_present_tick();
    return {nplay, 0, -1};
  }

  const uint32_t t = psx_netplay_sim_tick();
  // The mark only rises, so ticks replayed after a rollback stay below it and are not taken for
  // new ones.
  if (sim_tick_known(t) && t > s_netplay_present_sim_watermark) s_netplay_present_sim_watermark = t;

  if (s_force_present_after_load && g_gl_active) gl_renderer_flush_cpu_uploads();

  presentation_step();
  end.presented = 1;
  return {nplay, 0, -1};
}

// Wraps the body with the steps that must come after it. Offline frames were paced inside the body
// and return early; netplay frames pass the barrier first and are paced here.
void sdl_vblank_present(void) {
  psx_speed_governor_tick();
  const VblankBodyResult r = sdl_vblank_present_body();
  psx_selfcheck_flush_load();
  if (!r.netplay) return;
  if (!psx_return_to_lobby_requested()) netplay_barrier_admit(r.admit_pad);
  psx_netplay_rb_flush_resume();
  if (r.skip_pacing || psx_return_to_lobby_requested() || psx_netplay_is_resimulating() ||
      psx_netplay_rb_tip_holding())
    return;
  // While there is catch-up budget, a frame uses up one unit instead of waiting, which lets the
  // session gain time. 24-bit display frames keep normal pacing.
  if (!gpu_display_is_depth24() && psx_netplay_catchup_budget() > 0) {
    psx_netplay_catchup_consume_frame();
    return;
  }
  frame_pace_point(g_frame_period_ms, 1);
}

}  // extern "C"
