// The TOML guard and the reads it stands before: refusing the text of a
// 4 KB archive whose manifest holds a million-element array, and reading the
// largest files the project ships (the demo's game.toml, a settings.toml
// with every key), guard and parse together.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <toml.hpp>

#include "config/toml_guard.h"
#include "config/toml_text.h"
#include "config/user_settings.h"
#include "tests/support/settings_samples.h"

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;

std::string million_element_manifest() {
  std::string text =
      "format_version = 6\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\nbig = [";
  text.reserve(text.size() + 2000010);
  for (int k = 0; k < 1000000; ++k) text += "1,";
  text += "]\n[[target]]\ngame_id = \"*\"\n";
  return text;
}

void BM_GuardRefusesMillionElementArray(benchmark::State& state) {
  const std::string text = million_element_manifest();
  for (auto _ : state) {
    std::string problem = toml_text_problem(text);
    if (problem.empty()) state.SkipWithError("accepted");
    benchmark::DoNotOptimize(problem);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_GuardRefusesMillionElementArray)->Unit(benchmark::kMillisecond);

// The guard and the library over the demo's game.toml as it ships (its
// build-time placeholders sit inside strings).
void BM_ReadDemoGameToml(benchmark::State& state) {
  const fs::path path = fs::path(__FILE__).parent_path().parent_path() / "demo" / "game.toml.in";
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) state.SkipWithError("demo/game.toml.in not found");
  for (auto _ : state) {
    if (!toml_text_within_limits(text)) state.SkipWithError("refused");
    benchmark::DoNotOptimize(toml_parse_text(text, "game.toml"));
  }
}
BENCHMARK(BM_ReadDemoGameToml)->Unit(benchmark::kMicrosecond);

// load_user_settings over a settings.toml holding every key it writes.
void BM_ReadFullSettings(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("bench_toml_guard-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "settings.toml";
  if (!save_user_settings(path, tw_test::everything_set())) state.SkipWithError("cannot write settings.toml");
  state.counters["bytes"] = static_cast<double>(fs::file_size(path));
  for (auto _ : state) {
    const UserSettings s = load_user_settings(path);
    if (s.parse_failed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(s);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ReadFullSettings)->Unit(benchmark::kMicrosecond);

}  // namespace
