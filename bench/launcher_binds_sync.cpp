// One launcher frame of PlayStation pad upkeep: eight gamepad players (the
// multitap on), each holding one of eight connected pads whose names have
// not changed. The binding files are removed once the pads are recorded, so
// a frame that went back to disk would write them anew and fail the run.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>
#include <string>

#include "launcher/bindings/launcher_binds.h"

namespace fs = std::filesystem;

namespace {

struct Frame {
  fs::path dir;
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  LauncherPad pads[8] = {};
  Frame() {
    char templ[] = "/tmp/bench-launcher-sync-XXXXXX";
    dir = mkdtemp(templ);
    VantleLauncherCGameInfo info;
    memset(&info, 0, sizeof info);
    info.title = "Bench";
    info.system_name = "PLAYSTATION";
    info.player_count = 8;
    VantleLauncherCSettings s;
    memset(&s, 0, sizeof s);
    s.multitap = 1;
    launcher_model_init(model.get(), &s, &info, nullptr);
    launcher_binds_load(model.get(), (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
    for (int i = 0; i < 8; ++i) {
      pads[i].id = 20 + i;
      snprintf(pads[i].name, sizeof pads[i].name, "Bench Pad %d", i + 1);
      snprintf(pads[i].guid, sizeof pads[i].guid, "03000000eeee0000%04d000000000000", 1000 + i);
      launcher_model_set_source(model.get(), i, 2, 0, nullptr, "");
    }
    launcher_binds_prepare_psx_launch(model.get(), pads, 8);
    launcher_binds_sync_psx_pad_sources(model.get(), pads, 8);
    fs::remove(dir / "keybinds.ini");
    fs::remove(dir / "input.ini");
  }
  ~Frame() { fs::remove_all(dir); }
  bool untouched() const { return fs::is_empty(dir); }
};

void BM_SyncPsxPadSources(benchmark::State& state) {
  static Frame frame;
  for (auto _ : state) {
    launcher_binds_sync_psx_pad_sources(frame.model.get(), frame.pads, 8);
    benchmark::DoNotOptimize(frame.model->pad_instance_id[7]);
  }
  if (launcher_model_visible_player_count(frame.model.get()) != 8 ||
      strcmp(frame.model->settings.pad_guid[7], frame.pads[7].guid) != 0)
    state.SkipWithError("the players do not hold their pads");
  if (!frame.untouched()) state.SkipWithError("a frame touched the binding files");
}
BENCHMARK(BM_SyncPsxPadSources)->Unit(benchmark::kMicrosecond);

}  // namespace
