// Save slots at the core's safe point:
// - savestate_poll with nothing queued, the call every safe point makes,
//   against an empty non-inlined function call (the floor of any call);
// - sampling a thumbnail (128 x 96 = 12,288 display pixels) from a 15-bit
//   320 x 240 display, against reading the same pixels through the GPU's
//   readout in a plain loop; and the whole capture with its file written
//   (flushed to disk and renamed) in the temporary folder, for reference.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_display.h"
#include "core/hooks/cpu_state.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/session/psx_machine.h"
#include "ui/savestate.h"

namespace {

CPUState s_cpu;

__attribute__((noinline)) void empty_call(CPUState* cpu, uint32_t pc) { benchmark::DoNotOptimize(cpu->gpr[pc & 31]); }

void BM_PollNothingQueued(benchmark::State& state) {
  uint32_t pc = 0x80010000u;
  for (auto _ : state) {
    savestate_poll(&s_cpu, pc);
    pc += 4;
  }
}
BENCHMARK(BM_PollNothingQueued);

void BM_EmptyCallFloor(benchmark::State& state) {
  uint32_t pc = 0x80010000u;
  for (auto _ : state) {
    empty_call(&s_cpu, pc);
    pc += 4;
  }
}
BENCHMARK(BM_EmptyCallFloor);

void display_320x240() {
  if (!bench_display::machine_showing_320x240()) return;
  // The slot folder of the capture benchmark, removed at exit.
  static std::string folder;
  const char* tmp = std::getenv("TMPDIR");
  folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwheel-bench-slots";
  savestate_configure(folder.c_str(), 1, 0x80010000u, nullptr, 0);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  });
}

void BM_ThumbnailSample(benchmark::State& state) {
  display_320x240();
  std::vector<uint32_t> px(128 * 96);
  for (auto _ : state) {
    savestate_sample_thumb(px.data());
    benchmark::DoNotOptimize(px.data());
  }
  state.counters["pixels"] = 128 * 96;
}
BENCHMARK(BM_ThumbnailSample)->Unit(benchmark::kMicrosecond);

void BM_ThumbnailCaptureWithFile(benchmark::State& state) {
  display_320x240();
  for (auto _ : state) benchmark::DoNotOptimize(savestate_capture_thumb(0));
}
BENCHMARK(BM_ThumbnailCaptureWithFile)->Unit(benchmark::kMicrosecond);

void BM_PixelReadoutAlone(benchmark::State& state) {
  display_320x240();
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint32_t r = 0; r < 96; ++r)
      for (uint32_t c = 0; c < 128; ++c) sum += gpu_display_pixel_argb(&info, c * 320 / 128, r * 240 / 96);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_PixelReadoutAlone)->Unit(benchmark::kMicrosecond);

}  // namespace
