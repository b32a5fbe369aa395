// The features page's per-frame list building (copy every feature record,
// build each search text, stable sort): 500 features of 5 options each from
// a provider of in-memory records must stay under 1 ms a frame; the same over
// the system's own provider with 20 installed packages is quoted beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "launcher/mods/mod_pages.h"
#include "mods/mod_runtime.h"

namespace {

namespace fs = std::filesystem;

// Holds the records and the function table that serves them. The table keeps a pointer to this
// object, so a copied or moved Memory would still serve from the old address.
struct Memory {
  std::vector<VantleLauncherCModFeature> features;
  VantleLauncherCModProvider table{};
  Memory() {
    for (int i = 0; i < 500; ++i) {
      VantleLauncherCModFeature f;
      // Zeroes the fields that are not filled in below, so the records hold no stray stack bytes.
      std::memset(&f, 0, sizeof f);
      // Groups and names out of order, so the sort has work to do.
      std::snprintf(f.id, sizeof f.id, "feature_%d", (i * 7919) % 500);
      // Gives 20 packages of 25 features each, the same shape as the system provider's benchmark.
      std::snprintf(f.package_id, sizeof f.package_id, "package_%d", i % 20);
      std::snprintf(f.package_name, sizeof f.package_name, "Package %d", i % 20);
      std::snprintf(f.package_version, sizeof f.package_version, "1.%d.0", i % 3);
      // 104729 shares no factor with 500, so the 500 names are distinct but scattered: i = 1 gives
      // 229 and i = 2 gives 458.
      std::snprintf(f.name, sizeof f.name, "Feature %d", (i * 104729) % 500);
      // Steps through 12 groups as 0, 7, 2, 9 and so on, so neighbouring records fall in different
      // groups.
      std::snprintf(f.group, sizeof f.group, "Group %d", (i * 31) % 12);
      std::snprintf(f.author, sizeof f.author, "Author %d", i % 9);
      std::snprintf(f.description, sizeof f.description, "Changes how part %d of the game behaves, in detail.", i);
      // Only the count is given; the table sets no callback that returns option records.
      f.option_count = 5;
      f.channel = i % 3;
      f.enabled = i % 2;
      features.push_back(f);
    }
    table.ctx = this;
    // The lambdas capture nothing, so they convert to plain function pointers and reach the
    // records through ctx.
    table.feature_count = [](void* c) { return int(static_cast<Memory*>(c)->features.size()); };
    // The index is not checked, so a caller must stay below feature_count.
    table.feature_get = [](void* c, int i, VantleLauncherCModFeature* out) {
      *out = static_cast<Memory*>(c)->features[size_t(i)];
      return 1;
    };
  }
};

void BM_FeatureList_500InMemory(benchmark::State& state) {
  Memory mem;
  // Argument 0 measures the unfiltered list and argument 1 a search text; the rows counter shows
  // how many rows the last call left.
  const char* search = state.range(0) ? "group 1" : "";
  std::vector<ModFeatureListItem> rows;
  for (auto _ : state) {
    int n = 0;
    mod_pages::build_feature_list(&mem.table, search, rows, &n);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = double(rows.size());
}
BENCHMARK(BM_FeatureList_500InMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FeatureList_SystemProvider20Packages(benchmark::State& state) {
  char tmpl[] = "/tmp/tw-bench-modpages-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  const fs::path root = fs::path(tmpl) / "mods";
  for (int p = 0; p < 20; ++p) {
    const fs::path dir = root / "installed" / ("pkg" + std::to_string(p)) / "1.0.0";
    fs::create_directories(dir);
    // The stream closes at the end of each pass, so the manifests are complete on disk before the
    // runtime is initialized.
    std::ofstream m(dir / "manifest.toml");
    m << "format_version = 6\nid = \"pkg" << p << "\"\nversion = \"1.0.0\"\nname = \"Package " << p
      << "\"\nauthor = \"Ann\"\n[[target]]\ngame_id = \"*\"\n";
    for (int f = 0; f < 25; ++f) {
      // Names run out of order, 0, 7, 14, 21, 3, and each of the 25 appears once because 7 and 25
      // share no factor.
      m << "[[feature]]\nid = \"f" << f << "\"\nname = \"Feature " << (f * 7) % 25 << "\"\ngroup = \"G" << f % 4
        << "\"\n";
      // Options name their feature by id. Five for each of 20 times 25 features makes 2,500 in
      // total.
      for (int o = 0; o < 5; ++o)
        m << "[[option]]\nfeature = \"f" << f << "\"\nid = \"o" << o << "\"\nlabel = \"O\"\ntype = \"integer\"\n"
          << "min = 0\nmax = 10\ndefault = 1\n";
    }
  }
  std::string error;
  // Reading the packages happens here, before the loop, so the timing covers the list building
  // alone.
  if (!TarnwheelV4::mod_runtime_initialize(root, "G", 0x80010000u, "", &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const VantleLauncherCModProvider* p = TarnwheelV4::mod_runtime_launcher_provider();
  std::vector<ModFeatureListItem> rows;
  for (auto _ : state) {
    int n = 0;
    mod_pages::build_feature_list(p, "", rows, &n);
    benchmark::DoNotOptimize(rows.data());
  }
  state.counters["rows"] = double(rows.size());
  fs::remove_all(tmpl);
}
BENCHMARK(BM_FeatureList_SystemProvider20Packages)->Unit(benchmark::kMicrosecond);

}  // namespace
