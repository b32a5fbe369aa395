// The function-entry hook translated code calls on every guest function
// entry, after the game has started, with the function trace, the parity
// trace and mods off: against an empty out-of-line call with the same
// arguments measured in the same run. Both go through a function pointer
// the compiler cannot see through. Items are calls.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/machine/fntrace.h"
#include "core/timing/psx_cycles.h"

namespace {

__attribute__((noinline)) void empty_hook(CPUState* cpu, uint32_t target) {
  benchmark::DoNotOptimize(cpu);
  benchmark::DoNotOptimize(target);
}

void (*volatile g_empty)(CPUState*, uint32_t) = empty_hook;
void (*volatile g_record)(CPUState*, uint32_t) = fntrace_record;

CPUState* make_cpu() {
  static CPUState cpu;
  std::memset(&cpu, 0, sizeof cpu);
  cpu.gpr[29] = 0x801FFF00u;
  cpu.gpr[31] = 0x80012345u;
  psx_cycles_reset_for_boot();
  fntrace_arm_clear();
  fntrace_set_game_range(0x80010000u, 0);
  fntrace_mark_game_started(&cpu);
  return &cpu;
}

void run(benchmark::State& state, void (*fn)(CPUState*, uint32_t)) {
  CPUState* cpu = make_cpu();
  uint32_t target = 0x80020000u;
  for (auto _ : state) {
    fn(cpu, target);
    target += 4;
    target &= 0x8003FFFCu;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_EmptyHookCall(benchmark::State& state) { run(state, g_empty); }
void BM_FnTraceRecordTracingOff(benchmark::State& state) { run(state, g_record); }
BENCHMARK(BM_EmptyHookCall);
BENCHMARK(BM_FnTraceRecordTracingOff);

}  // namespace
