// Scripted neighbours of the session pass for the host tests: the link wraps
// the entry points the frame body, pacing, the control API and the device
// initialisation call, records the calls in order and answers from a script;
// while a wrap is not scripted it passes through to the real entry point.
// The clocks (SDL ticks, the performance counter and sleeps) are scripted
// too, so no test waits on real time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace session_fakes {

struct Script {
  bool active = false;  // scripted answers in force; otherwise every wrap passes through
  bool record = false;
  std::vector<std::string> calls;

  // Clocks. When `clock` is on, SDL ticks are `ticks_ms`, the counter is
  // `counter` (advanced by `read_step` per read and by every sleep) at 1 MHz.
  bool clock = false;
  uint64_t ticks_ms = 0;
  uint64_t counter = 0;
  uint64_t read_step = 0;
  std::vector<uint32_t> sleeps;
  uint64_t waits = 0;  // frame_pacer_wait calls
  std::vector<double> wait_periods;  // their periods in ms

  // Display probe: index and whole-hertz refresh (-1: leave SDL's answer).
  int display_index = -1;
  int refresh_hz = -1;
  int display_probes = 0;
  std::vector<int> vsync_calls;  // SDL_RenderSetVSync values

  // Guest cycles for the governor (-1: real counter).
  int64_t cycles = -1;

  int netplay = -1;       // psx_netplay_active; -1: real
  int game_started = -1;  // fntrace_is_game_started; -1: real
  int loading = 0;        // cdrom_load_in_progress
  int xa = 0;             // cdrom_xa_stream_active
  int64_t mdec_count = -1;
  int host_events_result = 0;
  int fast_forward_result = 0;
  uint8_t rumble_small[2] = {0, 0}, rumble_large[2] = {0, 0};
  bool rumble_scripted = false;
  std::vector<std::string> toasts;
  int menu_supersampling = 0;  // 0: no menu file
  int heartbeats = 0;
  std::vector<int> disc_divisors, instant_rates;
  std::string region, serial;  // identify_disc's answer
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> text_images;
  std::string scex;              // last cdrom_set_disc_scex
  int config_capable[2] = {-1, -1};
  int any_input = -1;            // dev_any_input_enabled; -1: real
  std::vector<int> audio_update_args;  // movie_skipping * 2 + turbo_sink
  std::vector<std::pair<int, int>> probe_args;  // post_load_probe_on_vblank
};

Script& S();
// Clears the script and the recorded calls.
void reset();
// freeze_heartbeat_start calls over the whole test process.
int process_heartbeats();
void count_heartbeat();
// Calls recorded since the last reset, in order.
const std::vector<std::string>& calls();
// The calls whose names are in `names`, in order.
std::vector<std::string> calls_of(const std::vector<std::string>& names);

}  // namespace session_fakes
