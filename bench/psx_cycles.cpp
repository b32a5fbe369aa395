// Cost of guest time: one second of guest cycles with the vblank clock, the
// root counters and the SPU sample event running, and the cost of an advance
// that reaches no service point against a plain add-and-compare loop.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/timers.h"

namespace {

constexpr uint64_t kGuestSecond = 33868800;

// Block lengths as translated code charges them: mostly short, a few long.
constexpr uint32_t kSteps[64] = {
    4,  7,  12, 3,  9,  21, 5,  16, 8,  2,  11, 30, 6,  14, 4,  9,  40, 3,  7,  12, 18, 5,
    10, 6,  25, 8,  4,  13, 9,  3,  17, 60, 5,  7,  12, 22, 6,  9,  4,  15, 8,  11, 3,  28,
    7,  5,  19, 10, 6,  14, 4,  9,  33, 8,  12, 5,  7,  16, 3,  24, 9,  6,  11, 45};

uint64_t g_audio_pumps = 0;
void audio_pump() { ++g_audio_pumps; }

uint32_t spu_enabled() { return 0x40; }  // SPU on: sample events run

const PsxIrqInputs* clock_inputs() {
  static PsxIrqInputs in;
  in = *interrupts_real_inputs();
  in.spu_ctrl_read = spu_enabled;
  return &in;
}

void boot_clock() {
  interrupts_set_inputs(clock_inputs());
  psx_cycles_reset_for_boot();
  psx_cpu_overclock_set(1);
  interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_NTSC);
  interrupts_set_vblank_divisor(1);
  interrupts_init();
  timers_init();
  psx_set_midframe_audio_pump(audio_pump);
  // Counter 0 wraps with an interrupt, counter 1 counts lines up to a target,
  // counter 2 runs at CPU/8 with a ~1 kHz target interrupt.
  timers_write(0x1F801104, 0x0020 | 0x0040);
  timers_write(0x1F801118, 240);
  timers_write(0x1F801114, 0x0100 | 0x0010 | 0x0040 | 0x0008);
  timers_write(0x1F801128, 4234);
  timers_write(0x1F801124, 0x0200 | 0x0010 | 0x0040 | 0x0008);
  psx_i_mask = 0x71;
}

// Argument: a multiplier on the block lengths above (1: mean 12.25 cycles).
void BM_GuestSecond(benchmark::State& state) {
  const uint32_t scale = static_cast<uint32_t>(state.range(0));
  uint64_t vblanks = 0, pumps = 0, services = 0;
  g_plp_cycle_diag = 1;  // counts device services
  for (auto _ : state) {
    boot_clock();
    g_plp_svc_calls = 0;
    g_audio_pumps = 0;
    uint64_t charged = 0;
    unsigned i = 0;
    while (charged < kGuestSecond) {
      uint32_t n = kSteps[i++ & 63] * scale;
      psx_advance_cycles_inline(n);
      charged += n;
    }
    psx_devices_mmio_sync();
    vblanks = g_vblank_raise_count;
    pumps = g_audio_pumps;
    services = g_plp_svc_calls;
    benchmark::DoNotOptimize(psx_cycle_count);
  }
  // Real time of one guest second over the host time it took.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["vblanks"] = static_cast<double>(vblanks);
  state.counters["audio_pumps"] = static_cast<double>(pumps);
  state.counters["services"] = static_cast<double>(services);
  g_plp_cycle_diag = 0;
  interrupts_set_inputs(nullptr);
}
BENCHMARK(BM_GuestSecond)->Arg(1)->Arg(2)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

constexpr int kInner = 1024;

// Nothing due: the service point is far away.
void BM_AdvanceNothingDue(benchmark::State& state) {
  psx_cycles_reset_for_boot();
  psx_cpu_overclock_set(1);
  for (auto _ : state) {
    psx_next_service_cycle = ~0ull;
    for (int i = 0; i < kInner; ++i) psx_advance_cycles_inline(kSteps[i & 63]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kInner);
}
BENCHMARK(BM_AdvanceNothingDue);

// The same through the linkable entry point (a call per advance).
void BM_AdvanceEntryPointNothingDue(benchmark::State& state) {
  psx_cycles_reset_for_boot();
  psx_cpu_overclock_set(1);
  for (auto _ : state) {
    psx_next_service_cycle = ~0ull;
    for (int i = 0; i < kInner; ++i) psx_advance_cycles(kSteps[i & 63]);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kInner);
}
BENCHMARK(BM_AdvanceEntryPointNothingDue);

uint64_t g_plain_count = 0;
uint64_t g_plain_next = ~0ull;
uint64_t g_plain_services = 0;
__attribute__((noinline)) void plain_service() { ++g_plain_services; }

// Baseline: add to a global counter and compare with a global limit.
void BM_PlainAddCompare(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < kInner; ++i) {
      g_plain_count += kSteps[i & 63];
      if (g_plain_count >= g_plain_next) plain_service();
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kInner);
}
BENCHMARK(BM_PlainAddCompare);

}  // namespace
