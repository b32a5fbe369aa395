// Presentation cadence and frame pacing. The guest's vblank rate is the base
// cadence; the game speed divides the period; the wall-clock pacer waits out
// each frame. Driver vsync is never left on: the pacer alone owns the
// cadence. State: the periods, the refresh probe's record, the readout's
// timers and the netplay present gaps. Emulation thread only.
#include "host/frame/frame_cadence.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/util/env_switch.h"
#include "core/util/frame_pacing.h"
#include "core/util/host_time.h"
#include "core/machine/interrupts.h"
#include "core/hooks/session_hooks.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "host/frame/game_speed.h"
#include "host/frame/player_input.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"

extern "C" {

// Driver vsync forced off for netplay's lockstep: the netplay wait sets it,
// the cadence line of the window says so.
int g_netplay_vsync_forced_off = 0;
// The guest's own period, 1000 / 59.94 or about 16.683 ms. A mod can replace it, and each accepted
// refresh probe copies it back into the base period.
double g_guest_frame_period_ms = 1000.0 / 59.94;
double g_frame_period_base_ms = 1000.0 / 59.94;
int g_frame_speed_mult = 1;
double g_frame_period_ms = 1000.0 / 59.94;
uint64_t s_frame_pacer = 0;
// SDL reports a failed display lookup as a negative index such as -1, so -2 makes the first probe
// count as a display change even when that lookup fails.
int g_host_refresh_display_idx = -2;
double g_host_refresh_hz = 0.0;
// 0 means never probed, which is why a probe made at tick 0 is stored as 1.
uint64_t g_host_refresh_last_probe_ms = 0;
int s_fps_telemetry_enabled = -1;
uint64_t s_fps_last_time = 0, s_fps_last_frame = 0;
int s_np_timing_enabled = -1;
// Gaps between netplay presents since the last readout. Once 128 are stored, further ones are
// dropped until the readout empties the buffer.
uint32_t s_present_gaps_ms[128];
uint32_t s_present_gaps_n = 0;
uint64_t s_present_s_gov_last_ms = 0;
// Both tick sums are in host performance counter units. The readout divides them by the counter
// frequency and the frame count to get milliseconds per frame.
uint64_t s_np_timing_frames = 0, s_np_guest_ticks = 0, s_np_admit_ticks = 0;

}  // extern "C"

std::string s_fps_base_title;

namespace {

// An uncapped base of 0 stays 0 at every speed. Otherwise the speed divides it: 16.683 ms at speed
// 2 gives about 8.342 ms.
double period_for(double base) { return base > 0.0 ? base / g_frame_speed_mult : 0.0; }

double hz_of(double period) { return period > 0.0 ? 1000.0 / period : 0.0; }

// Reads the environment switch on the first call only, so changing it later in the process has no
// effect.
bool np_timing_on() {
  if (s_np_timing_enabled < 0) s_np_timing_enabled = env_switch_on("PSX_NETPLAY_TIMING") ? 1 : 0;
  return s_np_timing_enabled != 0;
}

}  // namespace

extern "C" {

// A swap that blocked on the display would add a second wait to the pacer's. Speed changes and
// accepted refresh probes call this again, so the setting holds for whichever presenter is active
// by then.
void apply_present_cadence(void) {
  if (g_gl_active) gl_renderer_set_swap_interval(0);
  if (g_vk_active) vk_renderer_set_present_mode(0);
  if (sdl_renderer) SDL_RenderSetVSync(sdl_renderer, 0);
  latency_ring_set_present_mode(0);
}

// Changes the running speed and leaves g_speed_requested alone, which lets the governor step down
// and later find its way back. The speed is a divisor here, so it must be at least 1.
void speed_apply_effective(int speed) {
  g_frame_speed_mult = speed;
  g_frame_period_ms = g_frame_period_base_ms > 0.0 ? g_frame_period_base_ms / speed : 0.0;
  interrupts_set_vblank_divisor(static_cast<uint32_t>(speed));
  g_speed_effective = speed;
  apply_present_cadence();
}

// Passes two gates. The first limits probing to about once a second; the second drops a result
// that changes nothing. Bit 0 of force opens only the second gate, while probe_now opens only the
// first.
void refresh_host_display_cadence(int force, int probe_now) {
  if (!sdl_window) return;
  uint64_t now = SDL_GetTicks64();
  const int d = SDL_GetWindowDisplayIndex(sdl_window);
  // A window moved to another display is probed at once, without waiting for the second to pass.
  if (!probe_now && d == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
      now - g_host_refresh_last_probe_ms <= 999)
    return;
  g_host_refresh_last_probe_ms = now ? now : 1;
  double hz = 0.0;
  if (d >= 0) {
    SDL_DisplayMode mode{};
    // SDL gives a refresh rate of 0 when it is unspecified, so hz stays 0 and is treated as
    // unknown.
    if (SDL_GetCurrentDisplayMode(d, &mode) == 0 && mode.refresh_rate > 0)
      hz = static_cast<double>(mode.refresh_rate);
  }
  if (d == g_host_refresh_display_idx && !(force & 1) && std::fabs(hz - g_host_refresh_hz) <= 0.05)
    return;
  g_host_refresh_display_idx = d;
  g_host_refresh_hz = hz;
  // Starts again from the guest's period, so a match with an earlier panel does not carry over to
  // the new one.
  g_frame_period_base_ms = g_guest_frame_period_ms;
  g_frame_period_ms = period_for(g_frame_period_base_ms);
  const double base = g_frame_period_base_ms;
  if (base > 0.0 && hz > 0.0) {
    const double guest_hz = 1000.0 / base;
    // At 59.94 Hz the tolerance is about 1.2 Hz. A 60 Hz panel matches and the period becomes
    // 16.667 ms, or 8.333 ms at speed 2, while a 75 Hz panel keeps the guest's period.
    if (std::fabs(hz - guest_hz) <= 0.02 * guest_hz) {
      g_frame_period_ms = (1000.0 / hz) / g_frame_speed_mult;
      std::printf("tarnwheel: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n", hz,
                  1000.0 / hz);
    } else {
      std::printf("tarnwheel: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                  hz, hz_of(g_frame_period_ms));
    }
  } else if (hz <= 0.0) {
    std::printf("tarnwheel: host refresh unknown; keeping %.2f Hz pacing\n", hz_of(g_frame_period_ms));
  } else {
    // Reached when the panel rate is known but the base period is 0. The guest runs uncapped, so
    // the rate is printed as 0.00.
    std::printf("tarnwheel: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                hz, 0.0);
  }
  std::fflush(stdout);
  apply_present_cadence();
}

void psx_frame_pacing_state(double* base_ms, int* mult, double* period_ms) {
  if (base_ms) *base_ms = g_frame_period_base_ms;
  if (mult) *mult = g_frame_speed_mult;
  if (period_ms) *period_ms = g_frame_period_ms;
}

int psx_present_vsync_owns_cadence(void) { return 0; }

// Records gaps only during netplay with timing switched on. The last time moves forward even when
// the buffer is full, so each stored gap lies between two neighbouring presents.
void netplay_note_present(void) {
  if (!psx_netplay_active() || !np_timing_on()) return;
  const uint64_t now = SDL_GetTicks64();
  if (s_present_s_gov_last_ms != 0 && now >= s_present_s_gov_last_ms && s_present_gaps_n < 128)
    s_present_gaps_ms[s_present_gaps_n++] = static_cast<uint32_t>(now - s_present_s_gov_last_ms);
  s_present_s_gov_last_ms = now ? now : 1;
}

// The perf section is closed and the latency mark set whether or not a wait took place, so both
// records stay complete for unpaced frames.
void frame_pace_point(double period_ms, int wait) {
  const uint64_t start = runtime_perf_section_begin();
  const bool interp_owns =
      g_frame_interpolation && g_gl_active && gl_renderer_interpolation_owns_cadence();
  if (wait && !interp_owns && period_ms > 0.0) frame_pacer_wait(&s_frame_pacer, period_ms);
  runtime_perf_section_end(start, 0);
  latency_ring_mark(1);
}

// Leaves the pads alone while the self-check holds the input locked, since a fresh sample would
// replace the input it set.
void frame_low_latency_resample(void) {
  if (!g_low_latency_input || psx_selfcheck_input_locked()) return;
  SDL_GameControllerUpdate();
  SDL_PumpEvents();
  uint16_t w = 0xFFFF;
  if (psx_selfcheck_mash_override(&w))
    apply_input_override_to_sio(w);
  else
    sample_pad_into_sio();
  // Applied after either source, so the debug pad has the last word. The restamp then dates the
  // input at this later sample.
  apply_debug_pad_override(false);
  latency_ring_restamp_input();
}

// The first call only takes a baseline. A state load zeroes s_fps_last_time, so the next call
// takes a new one and no interval spans the load.
void frame_cadence_readout(void) {
  if (s_fps_telemetry_enabled < 0) s_fps_telemetry_enabled = env_switch_on("PSX_FPS_TELEMETRY") ? 1 : 0;
  if (!s_fps_telemetry_enabled || psx_netplay_in_load_barrier()) return;
  const uint64_t now = psx_host_perf_counter();
  const uint64_t freq = psx_host_perf_frequency();
  if (s_fps_last_time == 0) {
    s_fps_last_time = now;
    s_fps_last_frame = s_frame_count;
    // Captured only while empty. A later baseline would otherwise pick up a title that already
    // carries the readout's suffix.
    if (s_fps_base_title.empty() && sdl_window) {
      const char* t = SDL_GetWindowTitle(sdl_window);
      if (t) s_fps_base_title = t;
    }
    return;
  }
  // Besides holding the readout to once a second, this keeps the divisions below away from a zero
  // frequency and a clock that went backwards.
  if (freq == 0 || now < s_fps_last_time || now - s_fps_last_time < freq) return;
  const double secs = static_cast<double>(now - s_fps_last_time) / static_cast<double>(freq);
  const double fps = static_cast<double>(s_frame_count - s_fps_last_frame) / secs;
  // Measured against 59.94 whatever rate a mod selected, so 120 fps reads as 2.00x.
  const double ratio = fps / 59.94;
  double display = 0.0;
  // An interpolation rate of 0 follows the panel. If the panel's rate is unknown too, display
  // stays 0 and the texts leave that part out.
  if (g_frame_interpolation && g_gl_active)
    display = g_frame_interpolation_fps >= 1 ? g_frame_interpolation_fps : g_host_refresh_hz;
  if (!g_headless) {
    if (sdl_window) {
      char title[256];
      if (display > 0.0)
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]",
                      s_fps_base_title.c_str(), fps, ratio, display);
      else
        std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_fps_base_title.c_str(),
                      fps, ratio);
      SDL_SetWindowTitle(sdl_window, title);
    }
    char status[96];
    if (display > 0.0)
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, ratio,
                    display);
    else
      std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", fps, ratio);
    host_osd_set_status(status);
  }
  if (np_timing_on() && s_np_timing_frames > 0) {
    const uint32_t n = s_present_gaps_n;
    std::sort(s_present_gaps_ms, s_present_gaps_ms + n);
    // The index is 95 % of n - 1, rounded down: 128 gaps give 12065 / 100 = 120, and two gaps give
    // 0.
    const uint32_t p95 = n == 0 ? 0 : s_present_gaps_ms[n == 1 ? 0 : (n * 95 - 95) / 100];
    const uint32_t mx = n == 0 ? 0 : s_present_gaps_ms[n - 1];
    const double per = static_cast<double>(s_np_timing_frames);
    const double f = static_cast<double>(freq);
    std::fprintf(stderr,
                 "[FPS] game: %.1f fps (%.2fx) | frames: %llu | guest=%.2f ms/f admit=%.2f ms/f "
                 "replay=%.0f%% present_gap_p95=%u ms max=%u ms (n=%llu)\n",
                 fps, ratio, static_cast<unsigned long long>(s_frame_count),
                 static_cast<double>(s_np_guest_ticks) * 1000.0 / f / per,
                 static_cast<double>(s_np_admit_ticks) * 1000.0 / f / per,
                 static_cast<double>(psx_netplay_rb_take_replay_ticks()) * 100.0 / per, p95, mx,
                 static_cast<unsigned long long>(s_np_timing_frames));
    // Clears the totals so the next line covers its own interval only. Sorting the gaps in place
    // did no harm because they are discarded here.
    s_present_gaps_n = 0;
    s_np_timing_frames = s_np_guest_ticks = s_np_admit_ticks = 0;
  } else {
    std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, ratio,
                 static_cast<unsigned long long>(s_frame_count));
  }
  std::fflush(stderr);
  s_fps_last_time = now;
  s_fps_last_frame = s_frame_count;
}

}  // extern "C"
