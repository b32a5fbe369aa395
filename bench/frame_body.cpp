// The front end's per-vblank frame body (sdl_vblank_present) with no guest
// time passing between vblanks and the pacer switched off (period 0):
// headless, and windowed on SDL's dummy video driver with a keyboard player
// and a virtual game controller. The peer in the same run is the GPU's own
// vblank hand-off with no host callback. The bars: headless at least 20,000x
// real time (834 ns per vblank), windowed at least 1,000x (16.7 us); the
// counter x_realtime is the guest frame period over the time per vblank.
//
// Also the wall-clock pacer over 600 frames of 16.683 ms against the peer of
// a plain sleep to each deadline: how late each frame returns (none may be
// early, 99 % within 0.5 ms).
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/util/frame_pacing.h"
#include "core/util/host_time.h"
#include "devices/sio/sio.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/frame_body.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/frame/game_speed.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_settings.h"
#include "host/startup/frontend_state.h"
#include "host/frame/player_input.h"

namespace {

constexpr double kGuestFrameNs = 1e9 / 59.94;

void machine() {
  static bool ready = false;
  if (ready) return;
  gpu_init();
  sio_init();
  ready = true;
}

// Guest time per real time: kIsRate divides by the seconds the loop took.
void report(benchmark::State& state) {
  state.counters["x_realtime"] = benchmark::Counter(
      kGuestFrameNs * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

void BM_VblankHeadless(benchmark::State& state) {
  machine();
  g_headless = true;
  g_frame_period_ms = 0.0;
  for (auto _ : state) sdl_vblank_present();
  report(state);
}
BENCHMARK(BM_VblankHeadless);

void BM_VblankWindowed(benchmark::State& state) {
  machine();
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  sdl_window = SDL_CreateWindow("bench", 0, 0, 640, 480, SDL_WINDOW_HIDDEN);
  SDL_VirtualJoystickDesc desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  SDL_GameController* pad = index >= 0 ? SDL_GameControllerOpen(index) : nullptr;
  g_players[0].kind = 1;  // keyboard
  g_players[1].kind = 2;
  g_players[1].gamepad = pad;
  g_headless = false;
  gpu_write_gp1(0x03000001u);  // display disabled
  for (int i = 0; i < 2; ++i) sdl_vblank_present();  // the first refresh probe
  g_frame_period_ms = 0.0;
  for (auto _ : state) sdl_vblank_present();
  report(state);
  g_players[1].gamepad = nullptr;
  if (pad) SDL_GameControllerClose(pad);
  if (index >= 0) SDL_JoystickDetachVirtual(index);
  SDL_DestroyWindow(sdl_window);
  sdl_window = nullptr;
  SDL_Quit();
  g_headless = true;
}
BENCHMARK(BM_VblankWindowed);

void BM_GpuVblankHandOffOnly(benchmark::State& state) {
  machine();
  gpu_set_vblank_callback(nullptr);
  for (auto _ : state) gpu_vblank_tick();
  report(state);
}
BENCHMARK(BM_GpuVblankHandOffOnly);

// Lateness of 600 paced frames (a few hundred microseconds of work each).
void lateness(benchmark::State& state, bool pacer) {
  const double period_ms = 1000.0 / 59.94;
  const uint64_t freq = psx_host_perf_frequency();
  const uint64_t period = uint64_t(period_ms / 1000.0 * double(freq));
  std::vector<double> late_ms;
  int64_t early = 0;
  for (auto _ : state) {
    late_ms.clear();
    uint64_t deadline = 0;
    frame_pacer_wait(&deadline, period_ms);  // starts the cadence
    uint64_t peer_deadline = psx_host_perf_counter() + period;
    for (int f = 0; f < 600; ++f) {
      const uint64_t work_end = psx_host_perf_counter() + freq / 5000 * (1 + f % 3);
      while (psx_host_perf_counter() < work_end) {
      }
      uint64_t due;
      if (pacer) {
        due = deadline;
        frame_pacer_wait(&deadline, period_ms);
      } else {
        due = peer_deadline;
        const uint64_t now = psx_host_perf_counter();
        if (now < due) psx_host_sleep_micros(uint32_t((due - now) * 1000000 / freq));
        peer_deadline += period;
      }
      const uint64_t now = psx_host_perf_counter();
      if (now < due) ++early;
      late_ms.push_back(now >= due ? double(now - due) * 1000.0 / double(freq) : -1.0);
    }
  }
  std::sort(late_ms.begin(), late_ms.end());
  const size_t within = size_t(std::count_if(late_ms.begin(), late_ms.end(),
                                              [](double x) { return x >= 0 && x <= 0.5; }));
  state.counters["early"] = double(early);
  state.counters["pct_within_0.5ms"] = 100.0 * double(within) / double(late_ms.size());
  state.counters["p99_late_ms"] = late_ms[late_ms.size() * 99 / 100];
  state.counters["max_late_ms"] = late_ms.back();
}

void BM_Pacer600Frames(benchmark::State& state) { lateness(state, true); }
BENCHMARK(BM_Pacer600Frames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SleepOnly600Frames(benchmark::State& state) { lateness(state, false); }
BENCHMARK(BM_SleepOnly600Frames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
