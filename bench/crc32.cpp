// CRC-32 over a 2 MiB buffer (a guest RAM digest) against zlib's crc32.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/util/crc32.h"

namespace {

// Runs three CRC-32 routines over one shared buffer, built on the first call; each benchmark makes
// that call before its timed loop, so filling the buffer is not measured.
const std::vector<uint8_t>& ram_image() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> v(2u << 20);
    // The fixed seed gives the same bytes in each run.
    std::mt19937 rng(42);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return buf;
}

void BM_Crc32_2MiB(benchmark::State& state) {
  const auto& buf = ram_image();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(buf.data(), buf.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}

void BM_Crc32Tables_2MiB(benchmark::State& state) {
  const auto& buf = ram_image();
  // The running value is passed in by hand here, starting from all ones.
  for (auto _ : state) benchmark::DoNotOptimize(crc32_update_tables(0xFFFFFFFFu, buf.data(), buf.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}

void BM_ZlibCrc32_2MiB(benchmark::State& state) {
  const auto& buf = ram_image();
  // zlib takes 0 as the start of a new checksum; the length, 2,097,152, fits in uInt.
  for (auto _ : state) benchmark::DoNotOptimize(crc32(0L, buf.data(), static_cast<uInt>(buf.size())));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}

}  // namespace

BENCHMARK(BM_Crc32_2MiB);
BENCHMARK(BM_Crc32Tables_2MiB);
BENCHMARK(BM_ZlibCrc32_2MiB);
