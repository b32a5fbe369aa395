// The overlay loader's start-up scan of a cache of 4,096 libraries, each with
// an 8-function manifest, in a tag folder the ABI sweep has already marked
// (so no library is opened): file names, stat, ownership test, resident
// markers, manifest parsing and the lazy index with its page links. Reports
// the rows and links one scan builds.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "runcode/overlay_loader.h"

namespace {

namespace fs = std::filesystem;

struct Cache {
  fs::path root;
  Cache() {
    char tmpl[] = "/tmp/overlay-cache-bench-XXXXXX";
    root = mkdtemp(tmpl);
    const fs::path tag = root / "GAME-1" / "gcc" / "linux-x64" / "cg11_f79998c2_gc00000001_f0";
    fs::create_directories(tag);
    for (int lib = 0; lib < 4096; ++lib) {
      // 4,096 libraries over 448 pages of RAM from 0x40000: several per page.
      const uint32_t base = 0x40000u + uint32_t(lib % 448) * 0x1000u + uint32_t(lib / 448) * 0x100u;
      char name[32];
      std::snprintf(name, sizeof name, "%08X_%08X", base, 0x1000u + uint32_t(lib));
      std::FILE* so = std::fopen((tag / (std::string(name) + ".so")).c_str(), "wb");
      std::fputs("library", so);
      std::fclose(so);
      std::FILE* m = std::fopen((tag / (std::string(name) + ".ranges")).c_str(), "wb");
      std::fputs("# tarnwheel overlay provenance hosted-v1\n", m);
      for (int f = 0; f < 8; ++f) {
        const uint32_t entry = 0x80000000u | (base + uint32_t(f) * 0x20u);
        std::fprintf(m, "F %08X %08X\nR %08X 00000020\n", entry, 0x5A000000u + uint32_t(f), entry);
      }
      std::fclose(m);
    }
    std::fclose(std::fopen((tag / ".abi_00000017.ok").c_str(), "wb"));
  }
  ~Cache() { fs::remove_all(root); }
};

void BM_OverlayStartupScan4096(benchmark::State& state) {
  static Cache cache;
  for (auto _ : state) overlay_loader_init(cache.root.c_str(), "GAME-1", 1u);
  state.counters["libraries"] = overlay_loader_cache_count();
  state.counters["rows"] = overlay_loader_lazy_manifest_count();
  state.counters["links"] = overlay_loader_lazy_link_count();
  state.counters["overflow"] = overlay_loader_lazy_manifest_overflow();
}
BENCHMARK(BM_OverlayStartupScan4096)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
