// SHA-256 over 64 MiB, accelerated and portable paths. bench/psx_sha256.sh
// times sha256sum on the same bytes for comparison.
#include <benchmark/benchmark.h>

#include <vector>

#include "disc/psx_sha256.h"

namespace {

const std::vector<uint8_t>& data64() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> d(64u << 20);
    uint32_t x = 0x12345678;
    for (auto& b : d) {
      x = x * 1664525u + 1013904223u;
      b = uint8_t(x >> 24);
    }
    return d;
  }();
  return v;
}

void BM_Sha256_64MiB(benchmark::State& state) {
  const bool accel = state.range(0) != 0;
  if (accel && !psx_sha256_use_accel(1)) {
    state.SkipWithError("no SHA instructions");
    return;
  }
  if (!accel) psx_sha256_use_accel(0);
  const auto& d = data64();
  uint8_t out[32];
  for (auto _ : state) {
    psx_sha256_compute(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
  psx_sha256_use_accel(1);
}
BENCHMARK(BM_Sha256_64MiB)->Arg(1)->Arg(0)->ArgName("accel")->Unit(benchmark::kMillisecond);

}  // namespace
