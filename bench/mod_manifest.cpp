// Reading a manifest whose overlays hold 256 MiB of payload (the catalog
// scan's start-up cost), against SHA-256 over the same amount in memory in
// the same run: the reader should hash at nearly the in-memory rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "disc/psx_sha256.h"
#include "mods/mod_feature_rules.h"
#include "mods/mod_packages.h"

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;

// Four payloads of 64 MiB make the 256 MiB that both benchmarks report as processed, which keeps
// their rates comparable.
constexpr size_t kPayloads = 4;
constexpr size_t kPayloadBytes = 64u << 20;

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> d(size);
  uint32_t x = seed;
  for (auto& b : d) {
    // Unsigned arithmetic wraps at 32 bits. The top byte is used because the low bits of such a
    // generator repeat after short periods.
    x = x * 1664525u + 1013904223u;
    b = uint8_t(x >> 24);
  }
  return d;
}

// A package folder with four 64 MiB payloads; removed at exit.
const fs::path& package() {
  // The folder is written on the first call; later calls return the same manifest path.
  static const fs::path manifest = [] {
    const fs::path dir = fs::temp_directory_path() / ("bench-mod-manifest-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The handler captures nothing, as atexit requires, and rebuilds the path from the process id,
    // which has not changed.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("bench-mod-manifest-" + std::to_string(getpid())), ec);
    });
    std::string text =
        "format_version = 6\nid = \"big\"\nversion = \"1.0.0\"\nname = \"Big\"\n"
        "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + std::string(64, 'a') + "\"\n"
        "[[feature]]\nid = \"f\"\nname = \"F\"\n";
    for (size_t i = 0; i < kPayloads; ++i) {
      // Seeds 1 to 4 give each payload different bytes, and just one 64 MiB buffer is alive at a
      // time.
      const std::vector<uint8_t> d = pattern(kPayloadBytes, uint32_t(i + 1));
      const std::string name = "payload" + std::to_string(i) + ".bin";
      std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(d.data()), d.size());
      const std::string sum = fingerprint_text(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
      // Offsets advance by a full payload, 0, 67108864, 134217728 and 201326592, so the overlays
      // touch but do not overlap.
      text += "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(i * kPayloadBytes) +
              "\nfile = \"" + name + "\"\nsha256 = \"" + sum + "\"\n";
    }
    std::ofstream(dir / "manifest.toml") << text;
    return dir / "manifest.toml";
  }();
  return manifest;
}

void BM_Sha256InMemory256MiB(benchmark::State& state) {
  // The buffer is filled before the loop, so only hashing is timed.
  const std::vector<uint8_t> d = pattern(kPayloads * kPayloadBytes, 9);
  uint8_t out[32];
  for (auto _ : state) {
    psx_sha256_compute(d.data(), d.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(d.size()));
}
BENCHMARK(BM_Sha256InMemory256MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ReadManifest256MiBOverlays(benchmark::State& state) {
  // Fetched ahead of the loop, so writing the payloads is not measured.
  const fs::path& manifest = package();
  for (auto _ : state) {
    // A new package for each pass keeps results of the previous read from piling up.
    ModPackage p;
    std::string error;
    if (!ModPackageManager::read_manifest(manifest, p, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayloads * kPayloadBytes));
}
BENCHMARK(BM_ReadManifest256MiBOverlays)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
