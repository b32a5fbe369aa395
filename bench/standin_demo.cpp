// The demo disc booted through the bundled boot ROM and run headless for
// 600 frames, every guest instruction interpreted (the stand-in's own loop
// for ROM and clean RAM, the interpreter for dirty RAM). Measures the guest
// frame rate against the console's real time (59.94 frames a second: the
// peer), reported as guest_fps and x_real_time, and the guest instruction
// rate (insns_per_s). Boot time (the disc loading of the first frames) is
// part of the run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/machine/fntrace.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "standin/standin.h"
#include "standin/standin_machine.h"

namespace {

void BM_DemoDisc600Frames(benchmark::State& state) {
  CPUState cpu{};
  double seconds = 0;
  uint64_t insns = 0, frames = 0, entries = 0;
  for (auto _ : state) {
    StandinMachineRun run{};
    run.frames = 600;
    run.buttons = 0xFFFF;
    const uint64_t before = g_standin_insns_run + g_dirty_ram_insns_run, entries_before = g_disp_tail_seq;
    const auto t0 = std::chrono::steady_clock::now();
    if (standin_machine_run(&cpu, TW_BOOTROM, TW_DEMO_CUE, &run) != 0) {
      state.SkipWithError("boot ROM not readable");
      break;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    insns += g_standin_insns_run + g_dirty_ram_insns_run - before;
    frames += uint64_t(run.frames_seen);
    entries += g_disp_tail_seq - entries_before;
  }
  standin_machine_release();
  if (seconds > 0) {
    state.counters["guest_fps"] = double(frames) / seconds;
    state.counters["x_real_time"] = double(frames) / seconds / 59.94;
    state.counters["insns_per_s"] = double(insns) / seconds;
    // Function entries reported per run (their cost: bench_fntrace).
    state.counters["fn_entries"] = double(entries) / double(state.iterations());
  }
}
BENCHMARK(BM_DemoDisc600Frames)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
