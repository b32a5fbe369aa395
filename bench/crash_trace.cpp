// The crash trace's recorders on guest execution paths (a repeated address:
// one ring slot and one distinct-table probe per call), and the runtime perf
// and post-load probe hooks the frame body calls while they are off. Items
// are calls.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "debug/crash_trace.h"
#include "host/frame/frame_calls.h"

namespace {

void BM_UnknownDispatchRecord(benchmark::State& state) {
  uint32_t ra = 0;
  for (auto _ : state) {
    psx_unknown_dispatch_record(0x80123450u, 0x00123450u, ++ra, 1, 2);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnknownDispatchRecord);

void BM_BioscallRecord(benchmark::State& state) {
  uint32_t ra = 0;
  for (auto _ : state) {
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01234u, 1, 2, 3, 4, ++ra);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BioscallRecord);

// One frame's worth of hooks with both diagnostics off.
void BM_PerfAndProbeHooksOff(benchmark::State& state) {
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  unsetenv("PSX_POST_LOAD_PROBE");
  runtime_perf_frame_begin();
  for (auto _ : state) {
    runtime_perf_frame_begin();
    runtime_perf_diag_tick();
    const uint64_t t = runtime_perf_section_begin();
    runtime_perf_section_end(t, 1);
    runtime_perf_frame_end();
    post_load_probe_on_vblank(0, 1);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PerfAndProbeHooksOff);

}  // namespace
