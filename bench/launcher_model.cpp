// The launcher's checksums over a 32 MiB cartridge (hashed when the player
// picks it) and launcher_model_init of a PSX game without callbacks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "launcher/model/crc32.h"
#include "launcher/model/launcher_model.h"
#include "launcher/model/sha1.h"
#include "launcher/model/sha256.h"

namespace {

// Times three checksums over one shared pseudo-random buffer, and the initialisation of a launcher
// model. The buffer is built on the first call from a fixed seed and then kept, so the checksum
// cases all hash the same bytes in every run. Each case takes its reference before the timed loop,
// which keeps the filling out of the figures.
const std::vector<uint8_t>& rom_image() {
  static const std::vector<uint8_t> buf = [] {
    std::vector<uint8_t> v(32u << 20);
    std::mt19937 rng(7);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  }();
  return buf;
}

void BM_LauncherCrc32_32MiB(benchmark::State& state) {
  const auto& buf = rom_image();
  for (auto _ : state) benchmark::DoNotOptimize(vantleui_crc32_compute(buf.data(), buf.size()));
  // Iterations times buffer size lets the library report bytes per second, so the three checksums
  // compare directly.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}

void BM_LauncherSha1_32MiB(benchmark::State& state) {
  const auto& buf = rom_image();
  uint8_t out[20];
  for (auto _ : state) {
    vantleui_sha1_compute(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}

void BM_LauncherSha256_32MiB(benchmark::State& state) {
  const auto& buf = rom_image();
  uint8_t out[32];
  for (auto _ : state) {
    vantleui_sha256_compute(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(buf.size()));
}

void BM_LauncherModelInit(benchmark::State& state) {
  VantleLauncherCGameInfo g;
  // Zeroing the whole struct first leaves every field not assigned below at zero or null.
  std::memset(&g, 0, sizeof g);
  g.title = "Demo";
  g.system_name = "PLAYSTATION";
  g.player_count = 2;
  g.bios_required = 1;
  g.renderer_choice_available = g.window_size_available = g.supersampling_available = 1;
  g.deadzone_available = g.vsync_available = g.frame_interp_available = 1;
  VantleLauncherCSettings s;
  std::memset(&s, 0, sizeof s);
  s.rewind_depth = 100;
  // One heap model serves all iterations: its allocation stays untimed, and each initialisation
  // after the first runs over a model already filled by the one before.
  auto model = std::make_unique<LauncherModel>();
  for (auto _ : state) {
    launcher_model_init(model.get(), &s, &g, nullptr);
    benchmark::DoNotOptimize(model->player_count);
  }
}

BENCHMARK(BM_LauncherCrc32_32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherSha1_32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherSha256_32MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LauncherModelInit)->Unit(benchmark::kMicrosecond);

}  // namespace
