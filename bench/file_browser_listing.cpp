// The launcher's file browser reads, filters and sorts its folder again in
// every frame it is shown: one listing of a 10,000-file folder (half disc
// images, some folders) must stay well inside a frame (under 3 ms).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/setup/setup_pages.h"

namespace {

// The folder: 10,000 files named like a game library, and 50 folders.
std::filesystem::path make_folder() {
  char templ[] = "/tmp/tw-bench-browser-XXXXXX";
  if (!mkdtemp(templ)) return {};
  const std::filesystem::path dir = templ;
  for (int i = 0; i < 10000; ++i) {
    char name[64];
    snprintf(name, sizeof name, "%s %05d.%s", (i % 3) ? "Game" : "demo", (i * 7919) % 10000,
             (i % 2) ? "cue" : (i % 4) ? "BIN" : "txt");
    if (FILE* f = fopen((dir / name).c_str(), "w")) fclose(f);
  }
  for (int i = 0; i < 50; ++i) std::filesystem::create_directory(dir / ("Folder " + std::to_string(i)));
  return dir;
}

void BM_ListTenThousandFiles(benchmark::State& state) {
  const std::filesystem::path dir = make_folder();
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::vector<std::string> patterns = {"*.cue", "*.bin", "*.img", "*.iso", "*.car"};
  std::vector<PickerEntry> out;
  for (auto _ : state) {
    setup_pages::list_folder(dir.c_str(), patterns, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["entries"] = static_cast<double>(out.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ListTenThousandFiles)->Unit(benchmark::kMillisecond);

// The floor under it: the bare directory read of the same folder.
void BM_ReadDirectoryOnly(benchmark::State& state) {
  const std::filesystem::path dir = make_folder();
  if (dir.empty()) {
    state.SkipWithError("no temporary folder");
    return;
  }
  for (auto _ : state) {
    DIR* d = opendir(dir.c_str());
    size_t n = 0;
    while (const dirent* e = d ? readdir(d) : nullptr) n += e->d_type;
    if (d) closedir(d);
    benchmark::DoNotOptimize(n);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ReadDirectoryOnly)->Unit(benchmark::kMillisecond);

}  // namespace
