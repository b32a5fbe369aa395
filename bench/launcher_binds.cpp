// One frame of the launcher's controls page: the gamepad label and both
// keyboard slots of every input of eight player rows (24 inputs each), with
// keybinds.ini and input.ini loaded. The files are removed once loaded, so a
// frame that went back to disk would write them anew and fail the run.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "launcher/bindings/psx_binds.h"

namespace fs = std::filesystem;

namespace {

struct Stores {
  fs::path dir;
  std::string keybinds, input;
  Stores() {
    char templ[] = "/tmp/bench-launcher-binds-XXXXXX";
    dir = mkdtemp(templ);
    keybinds = (dir / "keybinds.ini").string();
    input = (dir / "input.ini").string();
    vui_psx_binds_init(keybinds.c_str());
    for (int p = 0; p < 8; ++p) {
      const std::string guid = "03000000de28000011" + std::to_string(1000 + p) + "000000000000";
      vui_psx_pad_binds_set(input.c_str(), guid.c_str(), p, VUI_PAD_SRC_BUTTON, p, 0);
      vui_psx_binds_set_slot(keybinds.c_str(), p % VUI_PSX_PLAYERS, p, 1, 513 + p % 5);
    }
    fs::remove(keybinds);
    fs::remove(input);
  }
  ~Stores() { fs::remove_all(dir); }
  bool untouched() const { return !fs::exists(keybinds) && !fs::exists(input); }
};

void BM_ControlsPageFrame(benchmark::State& state) {
  static Stores stores;
  char guids[8][48];
  for (int p = 0; p < 8; ++p)
    snprintf(guids[p], sizeof guids[p], "03000000de28000011%d000000000000", 1000 + p);
  char label[64];
  for (auto _ : state) {
    int sum = 0;
    for (int p = 0; p < 8; ++p)
      for (int k = 0; k < VUI_PSX_INPUTS; ++k) {
        vui_psx_pad_binds_label(stores.input.c_str(), guids[p], k, label, sizeof label);
        sum += label[0];
        sum += vui_psx_binds_get_slot(stores.keybinds.c_str(), p, k, 0);
        sum += vui_psx_binds_get_slot(stores.keybinds.c_str(), p, k, 1);
      }
    benchmark::DoNotOptimize(sum);
  }
  if (!stores.untouched()) state.SkipWithError("a frame touched the binding files");
}
BENCHMARK(BM_ControlsPageFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
