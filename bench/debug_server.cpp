// debug_server_poll at the runtime's safe points: never started, and
// started with nothing posted. Items are calls.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/diag_hooks.h"
#include "debug/debug_server.h"

namespace {

// Resident memory of this process in KiB.
double resident_kib() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4.0;
}

void BM_PollNeverStarted(benchmark::State& state) {
  for (auto _ : state) {
    debug_server_poll();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollNeverStarted);

void BM_PollStartedIdle(benchmark::State& state) {
  const double before = resident_kib();
  debug_server_init(47391);
  // The recorders' buffers are allocated zeroed at start and committed only
  // when written: starting adds little resident memory.
  state.counters["rss_before_kib"] = before;
  state.counters["rss_after_start_kib"] = resident_kib();
  for (auto _ : state) {
    debug_server_poll();
    benchmark::ClobberMemory();
  }
  debug_server_shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollStartedIdle);

}  // namespace
