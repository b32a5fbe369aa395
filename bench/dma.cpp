// DMA channel 2 walking a 4,096-node display list (an ordering table with
// packets hung on most slots) into a GPU whose ports return at once.
//
// walk_through_service runs it as the machine does: started by a bus store,
// then guest time charged in the block lengths translated code charges, with
// the vblank clock, the root counters and the SPU sample event running, until
// the walk is done. Arguments: DICR interrupt on completion (0/1), and a guest
// store in every block (0/1; the store makes the walk recount where it ends).
// guest_time_alone charges the same guest time with no walk, for comparison;
// walk_one_call is the walk alone in one advance. The _recording_off
// variants run the same with every device recorder switched off (on is the
// default).
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "bench/recording.h"
#include "devices/dma/dma.h"

static uint64_t s_gp0_words;
extern "C" void __wrap_gpu_write_gp0(uint32_t) { ++s_gp0_words; }
extern "C" void __wrap_gpu_set_gp0_source(uint32_t) {}

namespace {

constexpr uint32_t kNodes = 4096;
constexpr uint32_t kListBase = 0x10000;
constexpr uint32_t kScratch = 0x1F0000;  // the guest's stores land here

// Block lengths as translated code charges them: mostly short, a few long.
constexpr uint32_t kSteps[64] = {
    4,  7,  12, 3,  9,  21, 5,  16, 8,  2,  11, 30, 6,  14, 4,  9,  40, 3,  7,  12, 18, 5,
    10, 6,  25, 8,  4,  13, 9,  3,  17, 60, 5,  7,  12, 22, 6,  9,  4,  15, 8,  11, 3,  28,
    7,  5,  19, 10, 6,  14, 4,  9,  33, 8,  12, 5,  7,  16, 3,  24, 9,  6,  11, 45};

void put(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + a, &v, 4); }

// Returns the list's cost in cycles (headers plus words).
uint32_t build_list() {
  std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
  uint32_t addr = kListBase, cost = 0, x = 1;
  for (uint32_t i = 0; i < kNodes; ++i) {
    x = x * 1664525u + 1013904223u;
    const uint32_t words = (i % 4 == 0) ? 0 : 4 + (x >> 29);  // slots and 4-11 word packets
    const uint32_t next = i + 1 == kNodes ? 0xFFFFFF : addr + 4 * (words + 1);
    put(addr, words << 24 | next);
    for (uint32_t j = 0; j < words; ++j) put(addr + 4 + 4 * j, 0x28000000u | j);
    addr = next;
    cost += 1 + words;
  }
  return cost;
}

uint32_t spu_enabled() { return 0x40; }  // SPU on: sample events run

const PsxIrqInputs* clock_inputs() {
  static PsxIrqInputs in;
  in = *interrupts_real_inputs();
  in.spu_ctrl_read = spu_enabled;
  return &in;
}

void audio_pump() {}

void boot_machine() {
  interrupts_set_inputs(clock_inputs());
  psx_cycles_reset_for_boot();
  psx_cpu_overclock_set(1);
  interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_NTSC);
  interrupts_set_vblank_divisor(1);
  interrupts_init();
  timers_init();
  psx_set_midframe_audio_pump(audio_pump);
  timers_write(0x1F801104, 0x0020 | 0x0040);
  timers_write(0x1F801128, 4234);
  timers_write(0x1F801124, 0x0200 | 0x0010 | 0x0040 | 0x0008);
  psx_i_mask = 0x79;  // vblank, timers, DMA
  dma_init();
  psx_write_word(0x1F8010F0, 0x0FFFFFFF);
}

// Charges guest time block by block until `cycles` have passed, storing to
// RAM in every block when `stores` is set.
void charge(uint32_t cycles, bool stores) {
  uint32_t charged = 0;
  for (unsigned i = 0; charged < cycles; ++i) {
    const uint32_t n = kSteps[i & 63];
    if (stores) psx_write_word(kScratch + 4 * (i & 63), i);
    psx_advance_cycles_inline(n);
    charged += n;
  }
}

void walk_through_service(benchmark::State& st) {
  const bool irq = st.range(0) != 0, stores = st.range(1) != 0;
  boot_machine();
  const uint32_t cost = build_list();
  s_gp0_words = 0;
  uint64_t raised = 0;
  for (auto _ : st) {
    psx_write_word(0x1F8010F4, irq ? 0x7F840000u : 0x7F000000u);  // acknowledge; enable ch2 or not
    psx_i_stat = 0;
    psx_write_word(0x1F8010A0, kListBase);
    psx_write_word(0x1F8010A8, 0x01000401);
    charge(cost, stores);
    psx_devices_mmio_sync();
    if (dma_read(0x1F8010A8) & 0x01000000u) {
      st.SkipWithError("the walk did not finish in its own time");
      break;
    }
    raised += (psx_i_stat >> 3) & 1u;
  }
  st.counters["cycles"] = cost;
  st.counters["gp0_words"] = double(s_gp0_words) / double(st.iterations());
  st.counters["irq"] = double(raised) / double(st.iterations());
}

void guest_time_alone(benchmark::State& st) {
  const bool stores = st.range(0) != 0;
  boot_machine();
  const uint32_t cost = build_list();
  for (auto _ : st) {
    charge(cost, stores);
    psx_devices_mmio_sync();
  }
  st.counters["cycles"] = cost;
}

void walk_one_call(benchmark::State& st) {
  dma_init();
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  const uint32_t cost = build_list();
  for (auto _ : st) {
    dma_write(0x1F8010A0, kListBase);
    dma_write(0x1F8010A8, 0x01000401);
    dma_advance(cost);
  }
  st.counters["cycles"] = cost;
}

void walk_through_service_recording_off(benchmark::State& st) {
  DeviceRecording off(false);
  walk_through_service(st);
}

void walk_one_call_recording_off(benchmark::State& st) {
  DeviceRecording off(false);
  walk_one_call(st);
}

}  // namespace

BENCHMARK(walk_through_service_recording_off)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"irq", "stores"})->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_one_call_recording_off)->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_through_service)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"irq", "stores"})->Unit(benchmark::kMicrosecond);
BENCHMARK(guest_time_alone)->Arg(0)->Arg(1)->ArgName("stores")->Unit(benchmark::kMicrosecond);
BENCHMARK(walk_one_call)->Unit(benchmark::kMicrosecond);
