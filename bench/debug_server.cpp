// debug_server_poll at the runtime's safe points: never started, and
// started with nothing posted. Items are calls. And what a started server
// without a client adds to one frame: the per-frame recording and a poll,
// with the resident memory it grows by over the frames (bar: under 2% of
// the demo's frame time, about 90 us, and under 10 MB).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "debug/debug_commands.h"
#include "debug/debug_cpu.h"
#include "debug/debug_server.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"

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

void BM_IdleServerFrame(benchmark::State& state) {
  gr_set_backend(0);
  gpu_init();
  gpu_write_gp1(0x03000000);
  gpu_write_gp1(0x06000000 | 0x260u | 0xC60u << 12);
  gpu_write_gp1(0x07000000 | 16u | 256u << 10);
  gpu_write_gp1(0x08000001);  // 320 x 240 shown
  static CPUState cpu{};
  debug_server_set_cpu(&cpu);
  debug_server_init(47392);
  const double before = resident_kib();
  for (auto _ : state) {
    debug_server_record_frame();
    debug_server_poll();
    benchmark::ClobberMemory();
  }
  state.counters["rss_growth_kib"] = resident_kib() - before;
  debug_server_shutdown();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleServerFrame)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace
