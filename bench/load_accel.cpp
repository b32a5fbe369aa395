// Handled vertical-blank counter queries per second: the native replay
// (psx_vsync_query_hle_try) against its peer, the same guest path (the
// library's mode -1 code, written into RAM) interpreted by dirty_ram_dispatch,
// from the same machine state each call, with the cycle service and the
// interrupt check points live (no device event due). calls_per_s counts
// calls that returned to the caller.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/bench_machine.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/cpu/load_accel.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "runcode/dirty_ram_interp.h"

namespace {

constexpr uint32_t kFunc = 0x80050000u;
constexpr uint32_t kGpuStatPtr = 0x80090010u, kTimer1Ptr = 0x80090014u, kTimer1Cache = 0x80090018u,
                   kCounter = 0x8009001Cu;
constexpr uint32_t kRet = 0x80060000u, kSp = 0x801FFE00u;

// The guest function (tests/guest/vsync_query.S as assembled at kFunc).
const uint32_t kHead[] = {0x3c028009, 0x8c420010, 0x3c038009, 0x8c630014, 0x27bdffe0, 0xafbf0018,
                          0xafb10014, 0xafb00010, 0x8c500000, 0x8c620000, 0x3c038009, 0x8c630018,
                          0x00000000, 0x00431023, 0x04800001, 0x3051ffff, 0x3c028009, 0x8c42001c,
                          0x0801404c, 0x00000000};
const uint32_t kTail[] = {0x8fbf0018, 0x8fb10014, 0x8fb00010, 0x27bd0020, 0x03e00008, 0x00000000};

void init_machine(CPUState* cpu) {
  bench_machine::init_memory_once();
  bench_machine::reset_cpu(cpu);
  g_psx_icache_active = 0;
  for (uint32_t i = 0; i < sizeof kHead / 4; ++i) psx_write_word(kFunc + 4 * i, kHead[i]);
  for (uint32_t i = 0; i < sizeof kTail / 4; ++i) psx_write_word(kFunc + 304 + 4 * i, kTail[i]);
  dirty_ram_mark_executable_range(kFunc & 0x1FFFFFu, 328);
  psx_write_word(kGpuStatPtr, 0x1F801814u);
  psx_write_word(kTimer1Ptr, 0x1F801110u);
  psx_write_word(kTimer1Cache, 0x100u);
  psx_write_word(kCounter, 42u);
  psx_vsync_query_hle_configure(kFunc, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache);
}

inline void at_call(CPUState& cpu) {
  cpu.gpr[4] = 0xFFFFFFFFu;
  cpu.gpr[29] = kSp;
  cpu.gpr[31] = kRet;
}

void BM_VsyncQueryNativeReplay(benchmark::State& state) {
  CPUState cpu;
  init_machine(&cpu);
  int64_t calls = 0;
  for (auto _ : state) {
    at_call(cpu);
    calls += psx_vsync_query_hle_try(&cpu, kFunc);
    benchmark::DoNotOptimize(cpu.gpr[2]);
  }
  if (cpu.pc != kRet || cpu.gpr[2] != 42u) state.SkipWithError("the replay did not return the counter");
  state.counters["calls_per_s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
}

void BM_VsyncQueryInterpreted(benchmark::State& state) {
  CPUState cpu;
  init_machine(&cpu);
  int64_t calls = 0;
  for (auto _ : state) {
    at_call(cpu);
    dirty_ram_dispatch(&cpu, kFunc, kRet);
    calls += cpu.pc == kRet;
    benchmark::DoNotOptimize(cpu.gpr[2]);
  }
  if (cpu.gpr[2] != 42u) state.SkipWithError("the guest path did not return the counter");
  state.counters["calls_per_s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_VsyncQueryNativeReplay);
BENCHMARK(BM_VsyncQueryInterpreted);

}  // namespace
