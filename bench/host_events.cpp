// The event and hotkey step of one frame: frame_host_events (queue drain,
// window focus check, menu and overlay requests, the gamepad chord poll)
// followed by the fast-forward step, with an empty queue, a dummy-driver game
// window, a keyboard player 1 and a virtual controller as player 2; next to
// the peer, an empty SDL_PollEvent drain (SDL's own pump), which is the
// floor. The step should cost at most 1.25x the drain.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include "host/frame/frame_calls.h"
#include "host/frame/game_window.h"
#include "host/frame/host_events.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/player_input.h"
#include "host/bindings/psx_input_config.h"

namespace {

struct Setup {
  SDL_Joystick* js = nullptr;
  Setup() {
    SDL_setenv("SDL_VIDEODRIVER", "dummy", 1);
    SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER);
    sdl_window = SDL_CreateWindow("bench", 0, 0, 640, 480, 0);
    SDL_VirtualJoystickDesc d;
    SDL_zero(d);
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 21;
    d.vendor_id = 0x7477;
    d.product_id = 7;
    d.name = "Bench Pad";
    js = SDL_JoystickOpen(SDL_JoystickAttachVirtualEx(&d));
    set_default_controller_mapping();
    host_keymap_load(nullptr);
    g_players[0].kind = 1;
    g_players[1].kind = 2;
    refresh_player_devices();
    SDL_Event ev;
    while (SDL_PollEvent(&ev)) {
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_EmptyPollDrain(benchmark::State& state) {
  setup();
  SDL_Event ev;
  for (auto _ : state) {
    while (SDL_PollEvent(&ev)) {
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_EmptyPollDrain);

void BM_EventAndHotkeyStep(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    int paced = 0;
    benchmark::DoNotOptimize(frame_host_events());
    benchmark::DoNotOptimize(fast_forward_frame(&paced));
  }
}
BENCHMARK(BM_EventAndHotkeyStep);

}  // namespace
