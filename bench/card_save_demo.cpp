// The demo's frame times around its memory-card save. The boot ROM and the
// demo disc run headless as bench_standin_demo runs them, with memory card 1
// bound to a card file in a folder on disk (made by a first run, outside the
// figures). While booting the demo writes its save, two sectors, and goes on.
// A frame's emulation time is the host time between two vblanks.
//
// The save window runs from the frame in which the first sector reaches the
// card store to the frame at whose end the card's file is on disk again:
// the sectors written into the open file in place on the emulation thread,
// then the background syncer's flush once the writes stop. The window
// without a save is the same frames of another run of the same boot in
// which the card store keeps the written sectors in memory and never
// touches the file: the guest does the same work and gets the same answers,
// only the save's host work is missing.
//
// Each iteration is a run with the save, which ends with its save window,
// then a run without it over as many frames. The save starts in one of the
// boot's heavy frames, so that frame is usually the longest of both
// windows, and on a loaded machine two runs of it differ by milliseconds:
// run pinned to a quiet core. Counters, medians over the iterations:
//   longest_save_ms     the longest frame of the save window
//   longest_nosave_ms   the longest frame of the same frames without a save
//   difference_ms       the difference of the two in one iteration (the bar:
//                       at most 2 ms)
//   window_frames       the save window's length in frames
//   first_write_frame   the frame the save starts in
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "devices/sio/memcard.h"
#include "gpu/shared/gpu_interface.h"
#include "standin/standin_machine.h"

namespace {

using Clock = std::chrono::steady_clock;

// A save window must end by this frame (the card's file is synced at the
// latest a second after the first write: 60 frames of the console's time,
// several hundred at the emulation's own pace).
constexpr int32_t kMaxFrames = 3000;

CPUState s_cpu{};
GpuVblankCallback s_machine_vblank = nullptr;
StandinMachineRun* s_run = nullptr;
bool s_write_file = true;  // false: the written sectors stay in memory
std::vector<double> s_frame_ms;
Clock::time_point s_frame_start;
int32_t s_first_write = -1;  // frame of the first sector written
int32_t s_synced = -1;       // frame at whose end the card's file held the save

void on_frame() {
  s_frame_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s_frame_start).count());
  if (s_write_file && s_first_write >= 0 && s_synced < 0) {
    int32_t dirty = 1;
    memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
    if (!dirty) {
      s_synced = int32_t(s_frame_ms.size()) - 1;
      s_run->frames = s_synced + 1;  // the run ends with its save window
    }
  }
  s_frame_start = Clock::now();
  if (s_machine_vblank) s_machine_vblank();
}

}  // namespace

extern "C" {
void __real_gpu_set_vblank_callback(GpuVblankCallback cb);
void __wrap_gpu_set_vblank_callback(GpuVblankCallback cb) {
  s_machine_vblank = cb;
  __real_gpu_set_vblank_callback(cb ? on_frame : nullptr);
}
int32_t __real_memcard_commit_sector(int32_t slot, uint32_t sector);
int32_t __wrap_memcard_commit_sector(int32_t slot, uint32_t sector) {
  if (s_first_write < 0) s_first_write = int32_t(s_frame_ms.size());
  return s_write_file ? __real_memcard_commit_sector(slot, sector) : 0;
}
}

namespace {

// One boot of the demo with card 1 in `dir`, for `frames` frames or, with
// the save written, until its window ends; false when it did not run, the
// demo wrote no save or the card's file was not synced.
bool run_demo(const std::string& dir, bool write_file, int32_t frames) {
  s_write_file = write_file;
  s_frame_ms.clear();
  s_first_write = -1;
  s_synced = -1;
  StandinMachineRun run{};
  run.frames = frames;
  run.buttons = 0xFFFF;
  run.card_dir = dir.c_str();
  s_run = &run;
  s_frame_start = Clock::now();
  const bool ok = standin_machine_run(&s_cpu, TW_BOOTROM, TW_DEMO_CUE, &run) == 0 && run.frames_seen == run.frames;
  s_run = nullptr;
  // What the run without a save left unwritten goes to disk now, outside
  // any frame.
  memcard_flush_all();
  return ok && s_first_write >= 0 && (!write_file || s_synced >= 0);
}

double longest(const std::vector<double>& ms, int32_t from, int32_t to) {
  return *std::max_element(ms.begin() + from, ms.begin() + to + 1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_DemoCardSaveFrames(benchmark::State& state) {
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("bench_card_save_demo." + std::to_string(::getpid()))).string();
  struct Removed {
    const std::string& dir;
    ~Removed() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removed{dir};
  // The first run makes the card file (before its first frame); it is not
  // counted.
  if (!run_demo(dir, true, kMaxFrames))
    return state.SkipWithError("the demo did not run, wrote no save or its card was not synced");
  std::vector<double> with_ms, without_ms, diff_ms, window, first;
  for (auto _ : state) {
    if (!run_demo(dir, true, kMaxFrames)) {
      state.SkipWithError("the demo did not run, wrote no save or its card was not synced");
      break;
    }
    const int32_t from = s_first_write, to = s_synced;
    with_ms.push_back(longest(s_frame_ms, from, to));
    if (!run_demo(dir, false, to + 1) || s_first_write != from) {
      state.SkipWithError("the run without the save did not run or wrote in another frame");
      break;
    }
    without_ms.push_back(longest(s_frame_ms, from, to));
    diff_ms.push_back(with_ms.back() - without_ms.back());
    window.push_back(double(to - from + 1));
    first.push_back(double(from));
  }
  standin_machine_release();
  if (diff_ms.empty()) return;
  state.counters["longest_save_ms"] = median(with_ms);
  state.counters["longest_nosave_ms"] = median(without_ms);
  state.counters["difference_ms"] = median(diff_ms);
  state.counters["window_frames"] = median(window);
  state.counters["first_write_frame"] = median(first);
}
BENCHMARK(BM_DemoCardSaveFrames)->Unit(benchmark::kMillisecond)->Iterations(15);

}  // namespace
