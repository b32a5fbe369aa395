// The demo disc's machine, frame by frame: the boot ROM and the demo run
// headless for 600 frames as bench_standin_demo runs them, and at every
// vblank one line records the guest cycle count, the PC, the core digest
// parts (CPU and GTE registers, timing, timers, RAM, dirty map), the
// scratchpad, CD-ROM, GPU and VRAM, SPU, DMA, MDEC and serial-port digests,
// and a CRC of every interrupt raised by a device during that frame (its
// line and the cycle it came at). Made to guard interpreter work that must
// change nothing a game can observe: record the lines of a build known good,
// then compare a new build against them.
//   TW_DEMO_DIGESTS_WRITE=PATH  writes the 600 lines to PATH.
//   TW_DEMO_DIGESTS_CHECK=PATH  compares with the lines in PATH; the run is
//     reported as an error naming the first frame that differs.
//   TW_DEMO_DIGESTS_ICACHE=1  runs the machine with the instruction cache's
//     timing model on (the stand-in machine turns it off at start-up), so
//     the interpreter's fetch path is compared in both modes.
// Counters: frames compared and frames that differ (0 when no check is asked).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "gpu/shared/gpu_interface.h"
#include "netplay/digest/netplay_state_digest.h"
#include "standin/standin_machine.h"

namespace {

constexpr int32_t kFrames = 600;

CPUState s_cpu{};
GpuVblankCallback s_machine_vblank = nullptr;
std::vector<std::string> s_lines;
uint32_t s_irq_crc = 0xFFFFFFFFu;

void on_frame() {
  uint32_t core[6];
  netplay_core_digest_parts(&s_cpu, core);
  char line[256];
  std::snprintf(line, sizeof line,
                "%d cycles=%llu pc=%08x core=%08x,%08x,%08x,%08x,%08x,%08x spad=%08x cd=%08x av=%08x spu=%08x "
                "dma=%08x mdec=%08x sio=%08x irq=%08x",
                int(s_lines.size()), static_cast<unsigned long long>(psx_get_cycle_count()), s_cpu.pc, core[0],
                core[1], core[2], core[3], core[4], core[5], netplay_spad_digest(), netplay_cdrom_digest(),
                netplay_av_digest(), netplay_spu_digest(), netplay_dma_digest(), netplay_mdec_digest(),
                netplay_sio_digest(), s_irq_crc ^ 0xFFFFFFFFu);
  s_lines.emplace_back(line);
  s_irq_crc = 0xFFFFFFFFu;
  if (s_machine_vblank) s_machine_vblank();
}

bool icache_wanted() {
  static const bool on = [] {
    const char* v = std::getenv("TW_DEMO_DIGESTS_ICACHE");
    return v && v[0] && v[0] != '0';
  }();
  return on;
}

std::vector<std::string> read_lines(const char* path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

extern "C" {
void __real_gpu_set_vblank_callback(GpuVblankCallback cb);
void __wrap_gpu_set_vblank_callback(GpuVblankCallback cb) {
  s_machine_vblank = cb;
  // The machine installs its callback once its devices and cycle state are
  // set up and the cache model is off, just before the boot ROM runs: the
  // cache is switched on here, all lines empty, when the run asks for it.
  if (cb && icache_wanted()) {
    psx_icache_reset();
    g_psx_icache_active = 1;
  }
  __real_gpu_set_vblank_callback(cb ? on_frame : nullptr);
}
void __real_psx_irq_raise(int32_t line, int32_t source_value);
void __wrap_psx_irq_raise(int32_t line, int32_t source_value) {
  const uint64_t at[2] = {psx_get_cycle_count(), uint64_t(uint32_t(line)) << 32 | uint32_t(source_value)};
  s_irq_crc = crc32_update(s_irq_crc, at, sizeof at);
  __real_psx_irq_raise(line, source_value);
}
}

namespace {

void BM_DemoDigests600Frames(benchmark::State& state) {
  double differ = 0, compared = 0;
  for (auto _ : state) {
    s_lines.clear();
    s_irq_crc = 0xFFFFFFFFu;
    StandinMachineRun run{};
    run.frames = kFrames;
    run.buttons = 0xFFFF;
    if (standin_machine_run(&s_cpu, TW_BOOTROM, TW_DEMO_CUE, &run) != 0) {
      state.SkipWithError("boot ROM not readable");
      break;
    }
  }
  standin_machine_release();
  if (const char* out = std::getenv("TW_DEMO_DIGESTS_WRITE")) {
    const std::string tmp = std::string(out) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) {
      state.SkipWithError("digest file not writable");
      return;
    }
    for (const auto& l : s_lines) std::fprintf(f, "%s\n", l.c_str());
    if (std::fflush(f) != 0 || std::fclose(f) != 0 || std::rename(tmp.c_str(), out) != 0) {
      state.SkipWithError("digest file not written");
      return;
    }
  }
  if (const char* want_path = std::getenv("TW_DEMO_DIGESTS_CHECK")) {
    const auto want = read_lines(want_path);
    int first = -1;
    for (size_t i = 0; i < s_lines.size() || i < want.size(); ++i) {
      ++compared;
      const bool same = i < s_lines.size() && i < want.size() && s_lines[i] == want[i];
      if (same) continue;
      ++differ;
      if (first < 0) {
        first = int(i);
        std::fprintf(stderr, "frame %d differs\n  want: %s\n  have: %s\n", first,
                     i < want.size() ? want[i].c_str() : "(none)", i < s_lines.size() ? s_lines[i].c_str() : "(none)");
      }
    }
    if (first >= 0) state.SkipWithError("machine digests differ from the recorded run");
  }
  state.counters["frames_compared"] = compared;
  state.counters["frames_differ"] = differ;
}
BENCHMARK(BM_DemoDigests600Frames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
