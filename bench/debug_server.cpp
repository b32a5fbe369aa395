// debug_server_poll at the runtime's safe points: never started, and
// started with nothing posted. Items are calls.
#include <benchmark/benchmark.h>

#include "core/diag_hooks.h"
#include "debug/debug_server.h"

namespace {

void BM_PollNeverStarted(benchmark::State& state) {
  for (auto _ : state) {
    debug_server_poll();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollNeverStarted);

void BM_PollStartedIdle(benchmark::State& state) {
  debug_server_init(47391);
  for (auto _ : state) {
    debug_server_poll();
    benchmark::ClobberMemory();
  }
  debug_server_shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollStartedIdle);

}  // namespace
