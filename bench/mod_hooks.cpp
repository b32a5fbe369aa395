// The mods runtime's per-call costs seen by the game and the launcher: the
// function-entry hook after the entry decision (under 2 ns a call), before
// it on a function that is not the entry, and one launcher frame's provider
// calls for 500 features of 5 options each (under 2 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hooks/session_hooks.h"
#include "launcher/model/launcher_ng_capi.h"
#include "mods/mod_runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;

fs::path temp_folder() {
  char tmpl[] = "/tmp/tw-bench-modhooks-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  return tmpl;
}

void BM_OnDispatch_AfterTheEntryDecision(benchmark::State& st) {
  RuntimeMods& s = state();
  s.initialized = true;
  s.entry_pc = 0x00010000u;
  s.main_write_state = ModMainWriteState::applied;
  uint32_t pc = 0x80010000u;
  for (auto _ : st) {
    mod_runtime_on_dispatch(pc);
    pc += 4;
    benchmark::ClobberMemory();
  }
  s = RuntimeMods();
}
BENCHMARK(BM_OnDispatch_AfterTheEntryDecision);

void BM_OnDispatch_BeforeTheEntry(benchmark::State& st) {
  RuntimeMods& s = state();
  s.initialized = true;
  s.entry_pc = 0x00010000u;
  s.main_write_state = ModMainWriteState::pending;
  uint32_t pc = 0x80020000u;
  for (auto _ : st) {
    mod_runtime_on_dispatch(pc);
    pc = 0x80020000u | ((pc + 4) & 0xFFFFu);
    benchmark::ClobberMemory();
  }
  s = RuntimeMods();
}
BENCHMARK(BM_OnDispatch_BeforeTheEntry);

// 50 packages of 10 features, each feature with 5 options; the launcher
// frame reads every feature, its options and its diagnostic count.
void BM_LauncherFrame_500Features(benchmark::State& st) {
  const fs::path root = temp_folder();
  for (int k = 0; k < 50; ++k) {
    const std::string id = "pkg" + std::to_string(100 + k);
    const fs::path folder = root / "mods/installed" / id / "1.0.0";
    fs::create_directories(folder);
    std::string text = "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"P\"\n"
                       "[[target]]\ngame_id = \"*\"\n";
    for (int f = 0; f < 10; ++f) {
      // Appended, not "f" + to_string(f): gcc 12 at -O3 warns falsely on
      // that concatenation (-Wrestrict).
      std::string fid = "f";
      fid += std::to_string(f);
      text += "[[feature]]\nid = \"" + fid + "\"\nname = \"Feature\"\ndefault_enabled = true\n";
      for (int o = 0; o < 5; ++o)
        text += "[[option]]\nfeature = \"" + fid + "\"\nid = \"o" + std::to_string(o) +
                "\"\nlabel = \"Option\"\ntype = \"integer\"\nmin = 0\nmax = 100\ndefault = 5\n";
    }
    std::ofstream(folder / "manifest.toml") << text;
  }
  std::string error;
  if (!mod_runtime_initialize(root / "mods", "G", 0x80010000u, "", &error)) std::abort();
  const VantleLauncherCModProvider* p = mod_runtime_launcher_provider();
  if (p->feature_count(p->ctx) != 500) std::abort();
  VantleLauncherCModFeature f;
  VantleLauncherCModOption o;
  for (auto _ : st) {
    int n = 0;
    const int count = p->feature_count(p->ctx);
    for (int i = 0; i < count; ++i) {
      n += p->feature_get(p->ctx, i, &f);
      for (int k = 0; k < f.option_count; ++k) n += p->feature_option_get(p->ctx, f.package_id, f.id, k, &o);
      n += p->diagnostic_count(p->ctx, f.package_id, f.id);
    }
    benchmark::DoNotOptimize(n);
  }
  state() = RuntimeMods();
  fs::remove_all(root);
}
BENCHMARK(BM_LauncherFrame_500Features)->Unit(benchmark::kMillisecond);

}  // namespace
