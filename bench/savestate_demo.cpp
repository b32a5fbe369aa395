// The whole machine saved and loaded on the demo disc at a busy frame: the
// boot ROM and the demo run headless for 150 frames (the cube drawn through
// DMA lists every frame, the sound playing with reverb), then
// - a raw save into the in-memory snapshot ring, as rewind and netplay
//   rollback take one, with the rows a frame's drawing covers dirty again
//   before each save (the bar: under 1 ms);
// - a load of that snapshot back from the ring with the core's
//   resynchronisation after it (under 1 ms);
// - a save to slot 0 on disk with its thumbnail, as the emulation thread
//   serves the player's request: compressed container, the slot file
//   written through a temporary file and renamed, the thumbnail sampled and
//   written (under 20 ms);
// - the player's load of that slot file from the save-state menu: F7 opens
//   the menu and its first picture is drawn at 1280 x 720 (every slot's
//   thumbnail read), Enter submits the load (the slot file read to see it
//   is not empty, the load queued), and the next safe point's poll serves
//   it (the container read and decompressed, the machine restored and
//   resynchronised, the front end told) up to where the guest would resume
//   (under 10 ms). The part from Enter on, the moment the game stands
//   still, is reported as enter_to_resume_ms.
// The state size is reported as a counter.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "standin/standin_machine.h"
#include "ui/boot_state.h"
#include "ui/psx_savestate_host.h"
#include "ui/psx_savestate_menu.h"
#include "ui/rbe_snap_ring.h"
#include "ui/savestate.h"

namespace {

constexpr uint32_t kBios = 0x0B007B05u;
constexpr uint32_t kEntry = 0x80010000u;

CPUState s_cpu;
bool s_ready = false;
bool s_ok = false;

bool busy_demo() {
  if (s_ready) return s_ok;
  s_ready = true;
  StandinMachineRun run{};
  run.frames = 150;
  run.buttons = 0xFFFF;
  s_ok = standin_machine_run(&s_cpu, TW_BOOTROM, TW_DEMO_CUE, &run) == 0 && run.frames_seen >= 150;
  gpu_vram_dirty_set_tracking(1);
  // The load's timing line is not what is measured.
  if (!std::freopen("/dev/null", "w", stderr)) std::abort();
  return s_ok;
}

void BM_DemoRawSaveToRing(benchmark::State& state) {
  if (!busy_demo()) return state.SkipWithError("the demo did not run");
  RbeSnapRing* ring = rbe_snap_ring_create(8);
  uint32_t tick = 0;
  size_t n = 0;
  for (auto _ : state) {
    gpu_vram_dirty_mark_rows(0, 240);  // one frame's drawing
    uint8_t* p = nullptr;
    if (!boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n) || !rbe_snap_ring_store(ring, ++tick, p, n)) {
      std::free(p);
      state.SkipWithError("save failed");
      break;
    }
  }
  state.counters["state_bytes"] = double(n);
  rbe_snap_ring_destroy(ring);
}

void BM_DemoRawLoadFromRing(benchmark::State& state) {
  if (!busy_demo()) return state.SkipWithError("the demo did not run");
  RbeSnapRing* ring = rbe_snap_ring_create(8);
  uint8_t* p = nullptr;
  size_t n = 0;
  if (!boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n) || !rbe_snap_ring_store(ring, 1, p, n)) {
    std::free(p);
    rbe_snap_ring_destroy(ring);
    return state.SkipWithError("save failed");
  }
  for (auto _ : state) {
    uint64_t size = 0;
    const uint8_t* data = rbe_snap_ring_peek(ring, 1, &size);
    if (!data || !boot_state_load_buffer(data, size_t(size), kBios, kEntry, &s_cpu)) {
      state.SkipWithError("load failed");
      break;
    }
    psx_cycles_resync_after_restore(&s_cpu);
    interrupts_resync_after_restore();
  }
  state.counters["state_bytes"] = double(n);
  rbe_snap_ring_destroy(ring);
}

// The slot folder of a benchmark, in the temporary folder; removed when the
// benchmark ends.
struct SlotFolder {
  SlotFolder() {
    savestate_set_disc_scope(0);
    savestate_configure(dir.c_str(), kBios, kEntry, "openbios", 0);
  }
  ~SlotFolder() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("bench_savestate_demo." + std::to_string(::getpid()));
};

// The machine saved to slot 0 with its thumbnail; the state's size in *n.
bool save_slot0(size_t* n) {
  uint8_t* p = nullptr;
  const bool ok = boot_state_save_buffer(&s_cpu, kBios, kEntry, &p, n) && savestate_write_slot(0, p, *n) &&
                  savestate_capture_thumb(0);
  std::free(p);
  return ok;
}

void BM_DemoSlotSaveWithThumbnail(benchmark::State& state) {
  if (!busy_demo()) return state.SkipWithError("the demo did not run");
  SlotFolder folder;
  size_t n = 0;
  for (auto _ : state) {
    if (!save_slot0(&n)) {
      state.SkipWithError("slot save failed");
      break;
    }
  }
  state.counters["state_bytes"] = double(n);
}

// Where a served load leaves savestate_poll: the scheduler's resume, which
// would go on with the loaded guest, comes back here instead.
std::jmp_buf* s_resumed = nullptr;

}  // namespace

extern "C" {
[[noreturn]] void __wrap_psx_scheduler_resume_at(uint32_t) { std::longjmp(*s_resumed, 1); }
}

namespace {

// The safe point's poll serving the queued load: true when it got as far as
// resuming the loaded guest.
bool poll_to_resume(uint32_t pc) {
  std::jmp_buf jump;
  s_resumed = &jump;
  if (setjmp(jump) == 0) {
    savestate_poll(&s_cpu, pc);
    s_resumed = nullptr;
    return false;
  }
  s_resumed = nullptr;
  return true;
}

void BM_DemoSlotLoadFromMenu(benchmark::State& state) {
  if (!busy_demo()) return state.SkipWithError("the demo did not run");
  SlotFolder folder;
  size_t n = 0;
  if (!save_slot0(&n)) return state.SkipWithError("slot save failed");
  const uint32_t resume_pc = s_cpu.pc;
  psx_savestate_menu_set_layout(1280, 720);
  savestate_menu_set_slot(0);
  double enter_to_resume = 0;
  for (auto _ : state) {
    savestate_menu_toggle(0);  // F7
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    psx_savestate_menu_overlay_image(&px, &w, &h);
    benchmark::DoNotOptimize(px);
    const auto enter = std::chrono::steady_clock::now();
    savestate_menu_submit(0);  // Enter
    const bool resumed = poll_to_resume(resume_pc);
    enter_to_resume += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - enter).count();
    if (!resumed || !savestate_take_load_completed() || savestate_menu_open) {
      state.SkipWithError("slot load failed");
      break;
    }
  }
  state.counters["state_bytes"] = double(n);
  state.counters["enter_to_resume_ms"] = benchmark::Counter(enter_to_resume, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_DemoRawSaveToRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemoRawLoadFromRing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DemoSlotSaveWithThumbnail)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemoSlotLoadFromMenu)->Unit(benchmark::kMillisecond);
