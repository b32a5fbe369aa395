// Resolving a selection whose enabled feature gives N guarded writes and 200
// overlays of 1 KiB each (the launcher resolves again after every edit): the
// conflict pass is quadratic in the contributions, so the bars are 2,000
// writes under 50 ms and 20,000 under 3 s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "mods/mod_feature_rules.h"
#include "mods/mod_plan.h"

namespace {

namespace fs = std::filesystem;
using namespace TarnwheelV4;

const std::string kDisc(64, 'd');

struct Fixture {
  fs::path root;
  std::unique_ptr<ModPackageManager> manager;
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

std::unique_ptr<Fixture> lay_out(int writes) {
  auto f = std::make_unique<Fixture>();
  char tmpl[] = "/tmp/tw-bench-mods-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  f->root = tmpl;
  const fs::path pkg = f->root / "installed" / "big" / "1.0.0";
  fs::create_directories(pkg);
  std::string text = "format_version = 6\nid = \"big\"\nversion = \"1.0.0\"\nname = \"Big\"\n"
                     "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + kDisc + "\"\n"
                     "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n";
  for (int i = 0; i < writes; ++i)
    text += "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(i * 16) +
            "\nexpected = \"00000000\"\nreplace = \"01020304\"\n";
  for (int i = 0; i < 200; ++i) {
    std::string payload(1024, char('a' + i % 26));
    // Appended, not "o" + to_string(i): gcc 12 at -O3 warns falsely on
    // that concatenation (-Wrestrict).
    std::string name = "o";
    name += std::to_string(i) + ".bin";
    std::ofstream(pkg / name, std::ios::binary) << payload;
    text += "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " +
            std::to_string(16000000 + i * 2048) + "\nfile = \"" + name + "\"\nsha256 = \"" +
            fingerprint_text(payload) + "\"\n";
  }
  std::ofstream(pkg / "manifest.toml") << text;
  f->manager = std::make_unique<ModPackageManager>(f->root);
  std::string error;
  if (!f->manager->scan(&error) || f->manager->catalog.empty()) std::abort();
  return f;
}

void BM_ModResolve(benchmark::State& state) {
  const int writes = static_cast<int>(state.range(0));
  const auto f = lay_out(writes);
  for (auto _ : state) {
    const ModResolution plan = f->manager->resolve("G", "", kDisc);
    if (!plan.ok || plan.writes.size() != size_t(writes) || plan.overlays.size() != 200)
      state.SkipWithError("plan did not resolve");
    benchmark::DoNotOptimize(plan.fingerprint.data());
  }
}
BENCHMARK(BM_ModResolve)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
