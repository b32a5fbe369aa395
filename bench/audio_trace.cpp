// Audio trace tap throughput: appending the host's largest chunk (2,048
// stereo frames of a swelling tone) to tap 0, level statistics included,
// against copying the same frames with memcpy into a ring of the same size
// (the floor any recorder pays). items/s is frames per second; the bar is
// 100 million.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "devices/audio/audio_trace.h"

namespace {

constexpr int kChunk = 2048;

std::vector<int16_t> chunk() {
  std::vector<int16_t> f(2 * kChunk);
  for (int i = 0; i < kChunk; ++i) {
    f[size_t(2 * i)] = int16_t(std::lround(20000 * std::sin(i * 0.05) * i / kChunk));
    f[size_t(2 * i + 1)] = int16_t(-f[size_t(2 * i)] / 2);
  }
  return f;
}

void BM_AudioTraceTap(benchmark::State& state) {
  const std::vector<int16_t> f = chunk();
  audio_trace_init();
  for (auto _ : state) audio_trace_pcm(0, f.data(), kChunk);
  state.SetItemsProcessed(state.iterations() * kChunk);
  audio_trace_init();
}
BENCHMARK(BM_AudioTraceTap);

void BM_MemcpyIntoRing(benchmark::State& state) {
  const std::vector<int16_t> f = chunk();
  static uint32_t ring[AUDIO_TRACE_TAP_FRAMES];
  uint32_t pos = 0;
  for (auto _ : state) {
    std::memcpy(&ring[pos], f.data(), kChunk * 4);
    pos = (pos + kChunk) & (AUDIO_TRACE_TAP_FRAMES - 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kChunk);
}
BENCHMARK(BM_MemcpyIntoRing);

}  // namespace
