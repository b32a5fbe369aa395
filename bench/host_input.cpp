// Pad sampling: one sample_pad_into_sio with two SDL virtual game
// controllers claimed by the two players (buttons and sticks mapped through
// the default input.ini map and written into the serial port), next to the
// peer, the bare SDL reads of the same two pads' 21 buttons and 6 axes.
// A frame lasts 16.7 ms; "x_real_time" is how many frames of real time one
// second of sampling covers, divided by one second.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include "devices/sio/sio.h"
#include "host/frame/player_input.h"
#include "host/bindings/psx_input_config.h"

namespace {

constexpr double kFrameSeconds = 1.0 / 60;

struct TwoPads {
  SDL_Joystick* js[2] = {};
  SDL_GameController* gc[2] = {};
  TwoPads() {
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER);
    for (int i = 0; i < 2; ++i) {
      SDL_VirtualJoystickDesc d;
      SDL_zero(d);
      d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
      d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
      d.naxes = 6;
      d.nbuttons = 21;
      d.vendor_id = 0x7477;
      d.product_id = uint16_t(i + 1);
      d.name = i ? "Bench Pad Two" : "Bench Pad One";
      const int index = SDL_JoystickAttachVirtualEx(&d);
      js[i] = SDL_JoystickOpen(index);
      gc[i] = SDL_GameControllerOpen(index);
      SDL_JoystickSetVirtualAxis(js[i], 4, -32768);
      SDL_JoystickSetVirtualAxis(js[i], 5, -32768);
      SDL_JoystickSetVirtualButton(js[i], 0, 1);
      SDL_JoystickSetVirtualAxis(js[i], 0, 20000);
    }
    SDL_JoystickUpdate();
  }
  ~TwoPads() {
    for (int i = 0; i < 2; ++i) {
      SDL_GameControllerClose(gc[i]);
      SDL_JoystickClose(js[i]);
    }
    while (SDL_NumJoysticks() > 0) SDL_JoystickDetachVirtual(0);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
};

void BM_SamplePadIntoSio_TwoVirtualControllers(benchmark::State& state) {
  TwoPads pads;
  sio_init();
  set_default_controller_mapping();
  for (PlayerInput& p : g_players) {
    p = PlayerInput{};
    p.kind = 2;
  }
  refresh_player_devices();
  if (!g_players[0].gamepad || !g_players[1].gamepad) state.SkipWithError("no virtual controllers");
  for (auto _ : state) sample_pad_into_sio();
  benchmark::DoNotOptimize(sio_get_pad_buttons_slot(0));
  state.counters["x_real_time"] =
      benchmark::Counter(kFrameSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  close_player_gamepads();
}
BENCHMARK(BM_SamplePadIntoSio_TwoVirtualControllers);

void BM_SdlReadTwoGamepads(benchmark::State& state) {
  TwoPads pads;
  for (auto _ : state) {
    int sum = 0;
    for (SDL_GameController* gc : pads.gc) {
      for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b)
        sum += SDL_GameControllerGetButton(gc, SDL_GameControllerButton(b));
      for (int a = 0; a < SDL_CONTROLLER_AXIS_MAX; ++a)
        sum += SDL_GameControllerGetAxis(gc, SDL_GameControllerAxis(a));
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["x_real_time"] =
      benchmark::Counter(kFrameSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SdlReadTwoGamepads);

}  // namespace
