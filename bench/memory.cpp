// Bus front ends on RAM against plain indexed loads and stores of an array
// of the same size, with the same address sequence.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/memory.h"

namespace {

constexpr uint32_t kWords = PSX_RAM_SIZE / 4;
constexpr uint32_t kStride = 0x9E3779B1u;  // visits words in a scattered order

alignas(64) uint32_t g_plain[kWords];

void BM_PlainLoadWord(benchmark::State& state) {
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      sum += g_plain[(i >> 2) & (kWords - 1)];
      i += kStride;
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_BusReadWord(benchmark::State& state) {
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      sum += psx_read_word(0x80000000u | ((i & (PSX_RAM_SIZE - 1)) & ~3u));
      i += kStride;
      benchmark::DoNotOptimize(sum);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_PlainStoreWord(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      g_plain[(i >> 2) & (kWords - 1)] = i;
      i += kStride;
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

void BM_BusWriteWord(benchmark::State& state) {
  uint32_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < 1024; k++) {
      // Above the kernel area, as game data stores mostly are.
      psx_write_word(0x80010000u | ((i & 0x1EFFFF) & ~3u), i);
      i += kStride;
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}

// Alternates batches of plain and bus accesses so both see the same machine
// load; reports ns per access of each and their ratio.
template <bool kStore, uint32_t kMask = 0x1EFFFCu>
void side_by_side(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  uint8_t* ram = memory_get_ram_ptr();
  double plain_ns = 0, bus_ns = 0;
  uint32_t i = 0, sum = 0;
  for (auto _ : state) {
    auto t0 = clock::now();
    uint32_t j = i;
    for (int k = 0; k < 4096; k++) {
      const uint32_t off = 0x10000u | (j & kMask);
      if constexpr (kStore) {
        std::memcpy(ram + off, &j, 4);
        benchmark::ClobberMemory();
      } else {
        uint32_t v;
        std::memcpy(&v, ram + off, 4);
        sum += v;
        benchmark::DoNotOptimize(sum);
      }
      j += kStride;
    }
    auto t1 = clock::now();
    j = i;
    for (int k = 0; k < 4096; k++) {
      const uint32_t off = 0x10000u | (j & kMask);
      if constexpr (kStore) {
        psx_write_word(0x80000000u | off, j);
        benchmark::ClobberMemory();
      } else {
        sum += psx_read_word(0x80000000u | off);
        benchmark::DoNotOptimize(sum);
      }
      j += kStride;
    }
    auto t2 = clock::now();
    i = j;
    plain_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bus_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations()) * 4096;
  state.counters["plain_ns"] = plain_ns / n;
  state.counters["bus_ns"] = bus_ns / n;
  state.counters["ratio"] = bus_ns / plain_ns;
}

void BM_LoadWordSideBySide(benchmark::State& state) { side_by_side<false>(state); }
void BM_StoreWordSideBySide(benchmark::State& state) { side_by_side<true>(state); }
void BM_StoreWordSideBySideL1(benchmark::State& state) { side_by_side<true, 0x3FFCu>(state); }

}  // namespace

BENCHMARK(BM_LoadWordSideBySide);
BENCHMARK(BM_StoreWordSideBySide);
BENCHMARK(BM_StoreWordSideBySideL1);
BENCHMARK(BM_PlainLoadWord);
BENCHMARK(BM_BusReadWord);
BENCHMARK(BM_PlainStoreWord);
BENCHMARK(BM_BusWriteWord);
