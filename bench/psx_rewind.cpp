// Rewind and the save-state menu on the assembled machine:
// - one capture as rewind takes it at the safe point (raw container, ring
//   store, thumbnail, list update) with no VRAM rows dirty, against the raw
//   container alone (made and freed) in the same run;
// - a frame without a capture (note_frame and the safe-point poll at an
//   interval of 15), against an empty non-inlined call;
// - the resident memory a full ring of depth 200 keeps per state beyond its
//   container and thumbnail (the process's resident set from
//   /proc/self/statm, counter "extra_KiB_per_state");
// - a save-state menu redraw at 1280 x 720 with two slot thumbnails, against
//   filling the same canvas once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_display.h"
#include "core/hooks/cpu_state.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "host/session/psx_machine.h"
#include "ui/boot_state.h"
#include "ui/psx_rewind.h"
#include "ui/psx_savestate_host.h"
#include "ui/psx_savestate_menu.h"
#include "ui/psx_ui_draw.h"
#include "ui/savestate.h"

namespace {

constexpr uint32_t kBios = 0x0B007B05u, kEntry = 0x80010000u, kPc = 0x80010200u;
CPUState s_cpu;

void machine() {
  if (!bench_display::machine_showing_320x240()) return;
  s_cpu.pc = kPc;
  s_cpu.gpr[29] = 0x801FFF00u;
  gpu_vram_dirty_set_tracking(1);  // raw saves refresh only the rows written since the last one
}

void rewind_on(int depth, int interval) {
  machine();
  psx_rewind_shutdown();
  psx_rewind_set_enabled(1);
  psx_rewind_set_depth(depth);
  psx_rewind_set_interval(interval);
  psx_rewind_configure(kBios, kEntry);
}

void BM_RewindCapture(benchmark::State& state) {
  rewind_on(50, 1);
  for (int i = 0; i < 60; ++i) {  // a full ring: every capture replaces the oldest
    psx_rewind_note_frame();
    psx_rewind_poll(&s_cpu, kPc);
  }
  for (auto _ : state) {
    psx_rewind_note_frame();
    psx_rewind_poll(&s_cpu, kPc);
  }
  if (boot_state_last_vram_dirty_rows() != 0) state.SkipWithError("dirty VRAM rows seen");
  psx_rewind_shutdown();
}
BENCHMARK(BM_RewindCapture)->Unit(benchmark::kMicrosecond);

void BM_RawContainerAlone(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    uint8_t* data = nullptr;
    size_t len = 0;
    boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &data, &len);
    benchmark::DoNotOptimize(data);
    std::free(data);
  }
}
BENCHMARK(BM_RawContainerAlone)->Unit(benchmark::kMicrosecond);

// Each iteration runs the capture frame of an interval untimed, then times
// the 14 frames without one; the reported time is per frame.
void BM_FrameWithoutCapture(benchmark::State& state) {
  rewind_on(50, 15);
  for (auto _ : state) {
    psx_rewind_note_frame();
    psx_rewind_poll(&s_cpu, kPc);
    if (psx_rewind_capture_due()) state.SkipWithError("a capture was skipped");
    const auto t0 = std::chrono::steady_clock::now();
    for (int f = 0; f < 14; ++f) {
      psx_rewind_note_frame();
      psx_rewind_poll(&s_cpu, kPc);
    }
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count() / 14.0);
  }
  psx_rewind_shutdown();
}
BENCHMARK(BM_FrameWithoutCapture)->UseManualTime()->Iterations(3000);

__attribute__((noinline)) void empty_call(CPUState* cpu, uint32_t pc) { benchmark::DoNotOptimize(cpu->gpr[pc & 31]); }

void BM_EmptyCallFloor(benchmark::State& state) {
  uint32_t pc = kPc;
  for (auto _ : state) {
    empty_call(&s_cpu, pc);
    pc += 4;
  }
}
BENCHMARK(BM_EmptyCallFloor);

long resident_bytes() {
  long pages = 0, resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

void BM_FullRingResidentPerState(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    psx_rewind_shutdown();
    const long before = resident_bytes();
    rewind_on(200, 1);
    for (int i = 0; i < 200; ++i) {
      psx_rewind_note_frame();
      psx_rewind_poll(&s_cpu, kPc);
    }
    const long after = resident_bytes();
    uint8_t* data = nullptr;
    size_t len = 0;
    boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &data, &len);
    std::free(data);
    const double per_state = double(after - before) / 200.0;
    const double own = double(len) + 4.0 + 128.0 * 96.0 * 4.0;
    state.counters["extra_KiB_per_state"] = (per_state - own) / 1024.0;
    state.counters["container_KiB"] = double(len) / 1024.0;
    psx_rewind_shutdown();
  }
}
BENCHMARK(BM_FullRingResidentPerState)->Iterations(1)->Unit(benchmark::kMillisecond);

void menu_ready() {
  static bool ready = false;
  if (ready) return;
  ready = true;
  machine();
  static char dir[] = "/tmp/tw_bench_menu_XXXXXX";
  if (!mkdtemp(dir)) return;
  std::atexit([] { std::filesystem::remove_all(dir); });
  savestate_configure(dir, kBios, kEntry, "bench", 0);
  for (int slot : {0, 2}) {
    savestate_request_save(slot);
    savestate_poll(&s_cpu, kPc);
  }
  savestate_menu_toggle(0);
  savestate_menu_set_slot(1);
  psx_savestate_menu_set_layout(1280, 720);
}

void BM_SaveMenuRedraw1280x720(benchmark::State& state) {
  menu_ready();
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  for (auto _ : state) {
    psx_savestate_menu_note_slots_changed();
    psx_savestate_menu_overlay_image(&px, &w, &h);
    benchmark::DoNotOptimize(px);
  }
}
BENCHMARK(BM_SaveMenuRedraw1280x720)->Unit(benchmark::kMicrosecond);

void BM_CanvasFill1280x720(benchmark::State& state) {
  static std::vector<uint32_t> pixels(1280 * 720);
  PsxUiCanvas c{pixels.data(), 1280, 720, 0, 0, 0, 0};
  for (auto _ : state) {
    psx_ui_fill(&c, 0, 0, 1280, 720, 0xFF0F1118u);
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_CanvasFill1280x720)->Unit(benchmark::kMicrosecond);

}  // namespace
