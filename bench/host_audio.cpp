// Host audio output: one rab_pull of 1024 stereo frames at 48 kHz from a
// ring fed at 44.1 kHz (the sound card's request on SDL's audio thread), next
// to SDL's own 44.1 -> 48 kHz converter doing the same work in the same run.
// Each iteration also pushes the 941 input frames the pull consumes, so the
// time is an upper bound for the pull alone. Real time for 1024 frames at
// 48 kHz is 21.3 ms; the counter
// "x_real_time" says how many times faster than real time a pull runs.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <cmath>
#include <vector>

#include "host/audio/rab_resampler.h"

namespace {

constexpr int kPull = 1024;
constexpr double kPullSeconds = kPull / 48000.0;

std::vector<int16_t> tone(int frames) {
  std::vector<int16_t> v(2 * frames);
  for (int i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = int16_t(12000 * std::sin(i * 0.1424));
  return v;
}

void BM_RabPull_48k_Stereo_1024(benchmark::State& state) {
  RabState s;
  RabConfig c;
  rab_config_defaults(&c);
  c.in_rate = 44100;
  c.out_rate = 48000;
  rab_init(&s, &c);
  const std::vector<int16_t> in = tone(941);  // one pull's worth of input
  for (int i = 0; i < 10; ++i) rab_push(&s, in.data(), 941);  // primed
  std::vector<int16_t> out(2 * kPull);
  for (auto _ : state) {
    rab_push(&s, in.data(), 941);
    rab_pull(&s, out.data(), kPull);
    benchmark::DoNotOptimize(out.data());
  }
  if (s.underruns) state.SkipWithError("the ring ran dry");
  state.SetItemsProcessed(state.iterations() * kPull);
  state.counters["x_real_time"] =
      benchmark::Counter(kPullSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  rab_free(&s);
}
BENCHMARK(BM_RabPull_48k_Stereo_1024);

// The peer: SDL2's audio stream converting the same input to 48 kHz.
void BM_SdlAudioStream_48k_Stereo_1024(benchmark::State& state) {
  SDL_AudioStream* st = SDL_NewAudioStream(AUDIO_S16LSB, 2, 44100, AUDIO_S16LSB, 2, 48000);
  const std::vector<int16_t> in = tone(941);
  std::vector<int16_t> out(2 * kPull);
  for (int i = 0; i < 4; ++i) SDL_AudioStreamPut(st, in.data(), int(in.size() * 2));
  for (auto _ : state) {
    SDL_AudioStreamPut(st, in.data(), int(in.size() * 2));
    benchmark::DoNotOptimize(SDL_AudioStreamGet(st, out.data(), int(out.size() * 2)));
  }
  state.SetItemsProcessed(state.iterations() * kPull);
  state.counters["x_real_time"] =
      benchmark::Counter(kPullSeconds * double(state.iterations()), benchmark::Counter::kIsRate);
  SDL_FreeAudioStream(st);
}
BENCHMARK(BM_SdlAudioStream_48k_Stereo_1024);

}  // namespace
