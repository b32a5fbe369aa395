// Overlay capture on the emulation thread and on its writer: a snapshot of
// all of RAM with the executed-code record (the copy autocapture and the
// preserve path take before handing it over), an autocapture tick with
// nothing due, and the writer thread's work for a snapshot of all 512 pages
// (JSON with Base64, fsync, history copy and rename) on the local disk.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "core/hooks/cpu_state.h"
#include "core/machine/fntrace.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_capture.h"

namespace {

namespace fs = std::filesystem;

void fill_machine() {
  uint8_t* ram = memory_get_ram_ptr();
  for (uint32_t i = 0; i < PSX_RAM_SIZE; ++i) ram[i] = uint8_t(i * 2654435761u >> 24);
  for (uint32_t w = 0; w < 16384; w += 3) g_dirty_ram_exec_pc_bitmap[w] = 0x0F0F0F0Fu;
  for (uint32_t w = 0; w < 16384; w += 17) g_dirty_ram_dispatch_pc_bitmap[w] = 1u;
}

void BM_SnapshotCreateAllRam(benchmark::State& state) {
  fill_machine();
  for (auto _ : state) {
    CaptureSnapshot* s = capture_snapshot_create(0, PSX_RAM_SIZE);
    benchmark::DoNotOptimize(s);
    state.PauseTiming();
    capture_snapshot_free(s);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SnapshotCreateAllRam)->Unit(benchmark::kMicrosecond);

void BM_AutocaptureTickNothingDue(benchmark::State& state) {
  char tmpl[] = "/tmp/overlay-capture-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  overlay_capture_set_path((dir / "overlay_captures.json").c_str());
  CPUState cpu{};
  fntrace_mark_game_started(&cpu);
  overlay_capture_set_enabled(1);
  const uint8_t w[4] = {1, 2, 3, 4};
  overlay_capture_on_dma(0x140000, 4, w);
  overlay_autocapture_set_enabled(1);
  s_frame_count = 1000;
  overlay_autocapture_tick();  // the sample; the frames after it are within the interval
  for (auto _ : state) overlay_autocapture_tick();
  state.counters["gate_interval"] = std::strcmp(overlay_autocapture_gate_name(), "interval") == 0;
  overlay_autocapture_shutdown();
  overlay_capture_wait_pending();
  overlay_capture_set_enabled(0);
  fs::remove_all(dir);
}
BENCHMARK(BM_AutocaptureTickNothingDue)->Unit(benchmark::kNanosecond);

void BM_WriteAndCommitAllRam(benchmark::State& state) {
  char tmpl[] = "/tmp/overlay-capture-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  overlay_capture_set_path((dir / "overlay_captures.json").c_str());
  overlay_capture_configure_history(0, nullptr, nullptr);
  fill_machine();
  CaptureSnapshot* s = capture_snapshot_create(0, PSX_RAM_SIZE);
  uint32_t n = 0;
  for (auto _ : state) {
    s->ram[0] = uint8_t(++n);  // new content each time: a new history file too
    benchmark::DoNotOptimize(write_and_commit_snapshot(s->word_count, s->page_bitmap, s->dispatch_bitmap,
                                                       s->exec_bitmap, s->ram, "autocap", capture_next_seq()));
  }
  state.counters["file_bytes"] = double(fs::file_size(dir / "overlay_captures.json"));
  capture_snapshot_free(s);
  overlay_capture_wait_pending();
  fs::remove_all(dir);
}
BENCHMARK(BM_WriteAndCommitAllRam)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
