// I/O register accesses through the bus front ends against the same
// device calls made directly, in alternating batches: what the bus adds to
// a guest load or store of a device register (the device sync, the
// counters, the decode of the window and the hand-over to the device).
// Counters: direct_ns and bus_ns per access (medians of the batches) and
// their median ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"

namespace {

void init_devices() {
  static bool done = false;
  if (done) return;
  done = true;
  gpu_init();
  dma_init();
  sio_init();
  cdrom_init(nullptr);
  spu_init();
  timers_init();
  interrupts_init();
}

double median(std::vector<double>& v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Batches of kBatch accesses each way, taking turns at going first.
template <typename Direct, typename Bus>
void side_by_side(benchmark::State& state, Direct direct, Bus bus) {
  using clock = std::chrono::steady_clock;
  constexpr int kBatch = 2048;
  init_devices();
  std::vector<double> direct_ns, bus_ns, ratio;
  uint32_t i = 0;
  bool bus_first = false;
  auto run = [&](bool through_bus) {
    const auto t0 = clock::now();
    for (int k = 0; k < kBatch; k++, i++) {
      if (through_bus)
        bus(i);
      else
        direct(i);
    }
    return std::chrono::duration<double, std::nano>(clock::now() - t0).count() / kBatch;
  };
  for (auto _ : state) {
    const double first = run(bus_first);
    const double second = run(!bus_first);
    const double d = bus_first ? second : first, b = bus_first ? first : second;
    direct_ns.push_back(d);
    bus_ns.push_back(b);
    ratio.push_back(b / d);
    bus_first = !bus_first;
  }
  state.counters["direct_ns"] = median(direct_ns);
  state.counters["bus_ns"] = median(bus_ns);
  state.counters["ratio"] = median(ratio);
}

// GPUSTAT, the register games poll most.
void BM_LoadGpuStat(benchmark::State& state) {
  uint32_t sum = 0;
  side_by_side(
      state, [&](uint32_t) { benchmark::DoNotOptimize(sum += gpu_read_gpustat()); },
      [&](uint32_t) { benchmark::DoNotOptimize(sum += psx_read_word(0x1F801814u)); });
}

// I_STAT: the serial port catches up first.
void BM_LoadIStat(benchmark::State& state) {
  uint32_t sum = 0;
  side_by_side(
      state,
      [&](uint32_t) {
        sio_tick(0);
        benchmark::DoNotOptimize(sum += psx_i_stat);
      },
      [&](uint32_t) { benchmark::DoNotOptimize(sum += psx_read_word(0x1F801070u)); });
}

// A root counter's current value, as a half.
void BM_LoadTimerHalf(benchmark::State& state) {
  uint32_t sum = 0;
  side_by_side(
      state, [&](uint32_t) { benchmark::DoNotOptimize(sum += timers_read(0x1F801110u) & 0xFFFFu); },
      [&](uint32_t) { benchmark::DoNotOptimize(sum += psx_read_half(0x1F801110u)); });
}

// An SPU voice volume, as the sound driver writes them.
void BM_StoreSpuHalf(benchmark::State& state) {
  side_by_side(
      state, [](uint32_t i) { spu_write(0x1F801C00u, i & 0x3FFFu); },
      [](uint32_t i) { psx_write_half(0x1F801C00u, i & 0x3FFFu); });
}

// A byte of DPCR: the DMA controller takes the lane alone.
void BM_StoreDmaByte(benchmark::State& state) {
  side_by_side(
      state, [](uint32_t i) { dma_write_masked(0x1F8010F0u, (i & 0x77u) << 8, 0xFF00u); },
      [](uint32_t i) { psx_write_byte(0x1F8010F1u, i & 0x77u); });
}

// I_STAT acknowledge with nothing pending, against the CAUSE refresh it
// ends with.
void BM_StoreIStatAck(benchmark::State& state) {
  side_by_side(
      state, [](uint32_t) { psx_irq_refresh_cause_ip2(); }, [](uint32_t) { psx_write_word(0x1F801070u, 0u); });
}

}  // namespace

BENCHMARK(BM_LoadGpuStat);
BENCHMARK(BM_LoadIStat);
BENCHMARK(BM_LoadTimerHalf);
BENCHMARK(BM_StoreSpuHalf);
BENCHMARK(BM_StoreDmaByte);
BENCHMARK(BM_StoreIStatAck);
