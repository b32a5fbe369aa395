// Cost of the safe point with nothing to do, the case translated code hits at
// nearly every block boundary, against an empty out-of-line call measured in
// the same run. Both calls go through a function pointer the compiler cannot
// see through, as translated code's calls into the runtime do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"

namespace {

__attribute__((noinline)) void empty_call(CPUState* cpu) { benchmark::DoNotOptimize(cpu); }

void (*volatile g_empty)(CPUState*) = empty_call;
void (*volatile g_check)(CPUState*) = psx_check_interrupts;

CPUState* make_cpu(uint32_t sr) {
  static CPUState cpu;
  std::memset(&cpu, 0, sizeof cpu);
  cpu.cop0[PSX_COP0_SR] = sr;
  psx_cycles_reset_for_boot();
  interrupts_init();
  psx_idle_skip_is_enabled();  // the switch is read once, at the first check
  return &cpu;
}

void BM_EmptyOutOfLineCall(benchmark::State& state) {
  CPUState* cpu = make_cpu(0x401);
  void (*fn)(CPUState*) = g_empty;
  for (auto _ : state) fn(cpu);
}
BENCHMARK(BM_EmptyOutOfLineCall);

// Interrupts enabled, nothing pending.
void BM_CheckNothingPending(benchmark::State& state) {
  CPUState* cpu = make_cpu(0x401);
  psx_i_stat = 0;
  psx_i_mask = 0x7FF;
  void (*fn)(CPUState*) = g_check;
  for (auto _ : state) fn(cpu);
}
BENCHMARK(BM_CheckNothingPending);

// An interrupt pending while SR keeps interrupts off.
void BM_CheckInterruptsOffInSr(benchmark::State& state) {
  CPUState* cpu = make_cpu(0x400);
  psx_i_stat = 1;
  psx_i_mask = 1;
  void (*fn)(CPUState*) = g_check;
  for (auto _ : state) fn(cpu);
  psx_i_stat = 0;
}
BENCHMARK(BM_CheckInterruptsOffInSr);

}  // namespace
