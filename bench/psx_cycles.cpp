// Cost of guest time: one second of guest cycles with the vblank clock, the
// root counters and the SPU sample event running, and the cost of an advance
// that reaches no service point against a plain add-and-compare loop. The
// guest second is charged in realistic block lengths two ways: each block
// through the cycle-advance contract on its own (BM_GuestSecond), and each
// block through a cycle run, which holds the blocks' sum in a register and
// charges it through the contract on the block that reaches the service
// point (BM_GuestSecondRun), as a run of translated blocks with no call out
// between them charges its time. Both report the device services, vblanks,
// audio pumps and timer interrupts of the second, which are equal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"

namespace {

constexpr uint64_t kGuestSecond = 33868800;

// Block lengths as translated code charges them: mostly short, a few long.
constexpr uint32_t kSteps[64] = {
    4,  7,  12, 3,  9,  21, 5,  16, 8,  2,  11, 30, 6,  14, 4,  9,  40, 3,  7,  12, 18, 5,
    10, 6,  25, 8,  4,  13, 9,  3,  17, 60, 5,  7,  12, 22, 6,  9,  4,  15, 8,  11, 3,  28,
    7,  5,  19, 10, 6,  14, 4,  9,  33, 8,  12, 5,  7,  16, 3,  24, 9,  6,  11, 45};

uint64_t g_audio_pumps = 0;
void audio_pump() { ++g_audio_pumps; }

// The real devices throughout, as after start-up: the SPU switched on with
// its control bit 6, which the sample event needs; CD-ROM (no disc), DMA and
// serial port idle.
void init_devices() {
  gpu_init();
  dma_init();
  sio_init();
  cdrom_init(nullptr);
  spu_init();
  spu_write(0x1F801DAA, 0xC040);
}

void boot_clock() {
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

// Charges one guest second in the block lengths above, in their order,
// through charge(n): whole rounds of the 64 blocks as straight-line code, each
// block's length a constant as in translated code, then block by block up
// to the first charge that completes the second.
template <uint32_t Scale, size_t... I, typename Charge>
void charge_round(std::index_sequence<I...>, Charge& charge) {
  (charge(kSteps[I] * Scale), ...);
}
template <uint32_t Scale, typename Charge>
void charge_guest_second(Charge charge) {
  constexpr uint64_t kRound = [] {
    uint64_t sum = 0;
    for (uint32_t n : kSteps) sum += n * Scale;
    return sum;
  }();
  uint64_t charged = 0;
  while (charged + kRound < kGuestSecond) {
    charge_round<Scale>(std::make_index_sequence<64>(), charge);
    charged += kRound;
  }
  unsigned i = 0;
  while (charged < kGuestSecond) {
    const uint32_t n = kSteps[i++ & 63] * Scale;
    charge(n);
    charged += n;
  }
}

// One guest second per iteration, charged by charge_second(), with the
// devices' work of the second reported.
template <typename ChargeSecond>
void guest_seconds(benchmark::State& state, ChargeSecond charge_second) {
  init_devices();
  uint64_t vblanks = 0, pumps = 0, services = 0, timer_irqs = 0;
  g_plp_cycle_diag = 1;  // counts device services
  for (auto _ : state) {
    boot_clock();
    g_plp_svc_calls = 0;
    g_audio_pumps = 0;
    const uint64_t fired = g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2];
    charge_second();
    psx_devices_mmio_sync();
    vblanks = g_vblank_raise_count;
    pumps = g_audio_pumps;
    services = g_plp_svc_calls;
    timer_irqs = g_timer_irq_fired[0] + g_timer_irq_fired[1] + g_timer_irq_fired[2] - fired;
    benchmark::DoNotOptimize(psx_cycle_count);
  }
  // Real time of one guest second over the host time it took.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["vblanks"] = static_cast<double>(vblanks);
  state.counters["audio_pumps"] = static_cast<double>(pumps);
  state.counters["services"] = static_cast<double>(services);
  state.counters["timer_irqs"] = static_cast<double>(timer_irqs);
  g_plp_cycle_diag = 0;
}

// Scale: a multiplier on the block lengths above (1: mean 12.25 cycles). A
// constant, as the block lengths are in translated code, so the charge costs
// what it costs there and not a multiply by a runtime value.
template <uint32_t Scale>
void BM_GuestSecond(benchmark::State& state) {
  guest_seconds(state, [] { charge_guest_second<Scale>([](uint32_t n) { psx_advance_cycles_inline(n); }); });
}

// The same guest second, the blocks charged through a cycle run.
template <uint32_t Scale>
void BM_GuestSecondRun(benchmark::State& state) {
  guest_seconds(state, [] {
    PsxCycleRun run;
    uint32_t budget = psx_cycle_run_open(&run), held = 0;
    charge_guest_second<Scale>([&](uint32_t n) { psx_cycle_run_charge(&run, &held, &budget, n); });
    psx_cycle_run_close(&run, held);
  });
}

BENCHMARK_TEMPLATE(BM_GuestSecond, 1)->Name("BM_GuestSecond/1")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecond, 2)->Name("BM_GuestSecond/2")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecond, 4)->Name("BM_GuestSecond/4")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecond, 16)->Name("BM_GuestSecond/16")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecondRun, 1)->Name("BM_GuestSecondRun/1")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecondRun, 2)->Name("BM_GuestSecondRun/2")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecondRun, 4)->Name("BM_GuestSecondRun/4")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_GuestSecondRun, 16)->Name("BM_GuestSecondRun/16")->Unit(benchmark::kMillisecond);

constexpr int kInner = 1024;

// Baseline: the least any cycle counter must do per charge, an add to a
// counter kept in memory and a compare with a limit kept in memory (the
// contract's counter and service point are process-wide variables that
// translated code and the devices read). Volatile keeps the compiler from
// holding the counter in a register across the loop or folding the limit
// into a constant, which it otherwise does here, as nothing in this file
// writes them.
volatile uint64_t g_plain_count = 0;
volatile uint64_t g_plain_next = ~0ull;
uint64_t g_plain_services = 0;
__attribute__((noinline)) void plain_service() { ++g_plain_services; }

// The three loops compared, each charging the same block lengths.
__attribute__((noinline)) void plain_loop(int n) {
  for (int i = 0; i < n; ++i) {
    uint64_t now = g_plain_count + kSteps[i & 63];
    g_plain_count = now;
    if (now >= g_plain_next) plain_service();
  }
}

// The contract inline, as the callers in the runtime use it.
__attribute__((noinline)) void inline_loop(int n) {
  for (int i = 0; i < n; ++i) psx_advance_cycles_inline(kSteps[i & 63]);
}

// The linkable entry point: a call per charge.
__attribute__((noinline)) void entry_loop(int n) {
  for (int i = 0; i < n; ++i) psx_advance_cycles(kSteps[i & 63]);
}

void nothing_due() {
  psx_cycles_reset_for_boot();
  psx_cpu_overclock_set(1);
  psx_next_service_cycle = ~0ull;
}

void BM_PlainAddCompare(benchmark::State& state) {
  for (auto _ : state) plain_loop(kInner);
  state.SetItemsProcessed(state.iterations() * kInner);
}
BENCHMARK(BM_PlainAddCompare);

// Nothing due: the service point is far away.
void BM_AdvanceNothingDue(benchmark::State& state) {
  nothing_due();
  for (auto _ : state) inline_loop(kInner);
  state.SetItemsProcessed(state.iterations() * kInner);
}
BENCHMARK(BM_AdvanceNothingDue);

void BM_AdvanceEntryPointNothingDue(benchmark::State& state) {
  nothing_due();
  for (auto _ : state) entry_loop(kInner);
  state.SetItemsProcessed(state.iterations() * kInner);
}
BENCHMARK(BM_AdvanceEntryPointNothingDue);

// The same three loops timed in alternation within each iteration, so that
// the ratios compare runs under the same load on a shared machine; the
// separate benchmarks above can land seconds apart.
void BM_AdvanceOverPlain(benchmark::State& state) {
  constexpr int kChunk = 16384;
  using clock = std::chrono::steady_clock;
  double plain = 0, inl = 0, entry = 0;
  nothing_due();
  auto time = [](void (*loop)(int)) {
    auto t0 = clock::now();
    loop(kChunk);
    return std::chrono::duration<double, std::nano>(clock::now() - t0).count();
  };
  for (auto _ : state) {
    plain += time(plain_loop);
    inl += time(inline_loop);
    entry += time(entry_loop);
  }
  const double items = static_cast<double>(state.iterations()) * kChunk;
  state.counters["plain_ns"] = plain / items;
  state.counters["inline_x"] = inl / plain;
  state.counters["entry_x"] = entry / plain;
}
BENCHMARK(BM_AdvanceOverPlain);

}  // namespace
