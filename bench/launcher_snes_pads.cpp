// One launcher frame of SNES pad upkeep: two gamepad players holding two
// connected pads, their names looked up in a 64 KiB config.ini (pad profiles
// and foreign sections) on every call.
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"

namespace fs = std::filesystem;

namespace {

// Times the pad-name lookup on a fixture whose constructor writes the config file to a temporary
// folder, initialises the model, loads the bindings, sets both players' sources and does one
// lookup. The timed loop thus repeats the call on a model that has already been through it. The
// fixture is static, so repeated runs of the benchmark function share it, and the folder is
// removed when the program exits. After the loop the names are checked, so a lookup that matched
// nothing cannot pass as a fast one.
struct Frame {
  fs::path dir;
  std::unique_ptr<LauncherModel> model = std::make_unique<LauncherModel>();
  LauncherPad pads[2] = {};
  Frame() {
    // A writable array, as mkdtemp replaces the X characters in place.
    char templ[] = "/tmp/bench-launcher-snes-XXXXXX";
    dir = mkdtemp(templ);
    std::string text = "[GamepadMap]\nControls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n";
    for (int i = 0; text.size() < 64 * 1024; ++i) {
      char buf[256];
      snprintf(buf, sizeof buf,
               "\n[Controller.03000000ffff0000%04d000000000000]\nControls = A, B, X, Y\nDeadzone = 12\nName = Old Pad %d\n"
               "; a comment line\n",
               i, i);
      text += buf;
    }
    for (int i = 0; i < 2; ++i) {
      pads[i].id = 30 + i;
      snprintf(pads[i].name, sizeof pads[i].name, "Bench Pad %d", i + 1);
      // The eeee part differs from the ffff of the filler sections, so none of those can match
      // either pad.
      snprintf(pads[i].guid, sizeof pads[i].guid, "03000000eeee0000%04d000000000000", 1000 + i);
    }
    // Only the second pad gets a section, placed after all the filler. The first has none, which
    // is why the final check expects its own name, Bench Pad 1.
    text += std::string("\n[Controller.") + pads[1].guid + "]\nName = Named Pad\n";
    // The temporary stream closes at the end of this statement, so the file is fully written
    // before the bindings are loaded from it.
    std::ofstream(dir / "config.ini") << text;
    VantleLauncherCGameInfo info;
    memset(&info, 0, sizeof info);
    info.title = "Bench";
    info.system_name = "SUPER NINTENDO";
    info.player_count = 2;
    VantleLauncherCSettings s;
    memset(&s, 0, sizeof s);
    launcher_model_init(model.get(), &s, &info, nullptr);
    launcher_binds_load(model.get(), (dir / "config.ini").c_str(), (dir / "keybinds.ini").c_str());
    for (int i = 0; i < 2; ++i) launcher_model_set_source(model.get(), i, 2, 0, nullptr, "");
    launcher_binds_hydrate_snes_pad_names(model.get(), pads, 2);
  }
  ~Frame() { fs::remove_all(dir); }
};

void BM_HydrateSnesPadNames(benchmark::State& state) {
  static Frame frame;
  for (auto _ : state) {
    launcher_binds_hydrate_snes_pad_names(frame.model.get(), frame.pads, 2);
    benchmark::DoNotOptimize(frame.model->pad_instance_id[1]);
  }
  if (strcmp(frame.model->settings.pad_guid[1], frame.pads[1].guid) != 0 ||
      strcmp(frame.model->pad_name[1], "Named Pad") != 0 || strcmp(frame.model->pad_name[0], "Bench Pad 1") != 0)
    state.SkipWithError("the players do not hold their pads");
}
BENCHMARK(BM_HydrateSnesPadNames)->Unit(benchmark::kMicrosecond);

}  // namespace
