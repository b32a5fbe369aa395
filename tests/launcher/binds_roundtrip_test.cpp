// What the launcher writes is what the game reads: keybinds.ini through the
// game's keyboard reader, input.ini through its gamepad reader.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "host/psx_input_config.h"
#include "host/psx_keybinds.h"
#include "launcher/psx_binds.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

constexpr const char* kKeys[VUI_PSX_INPUTS] = {
    "up",    "down",    "left",    "right",    "triangle", "circle",  "cross",   "square",
    "l1",    "l2",      "r1",      "r2",       "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",    "rs_down", "rs_left", "rs_right",
};

int game_index(const char* key) {
  for (int i = 0; i < psx_keybinds_button_count(); ++i)
    if (strcmp(psx_keybinds_button_name(i), key) == 0) return i;
  return -1;
}

int launcher_index(const char* key) {
  for (int i = 0; i < VUI_PSX_INPUTS; ++i)
    if (strcmp(kKeys[i], key) == 0) return i;
  return -1;
}

}  // namespace

TEST(BindsRoundTrip, KeybindsWrittenHereAreTheGamesBindings) {
  TempDir dir;
  const fs::path p = dir / "keybinds.ini";
  const char* path = p.c_str();
  vui_psx_binds_init(path);
  // Each player gets its own keys, alternates and mouse buttons.
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl) {
    vui_psx_binds_set(path, pl, launcher_index("cross"), 4 + pl);                 // A..E
    vui_psx_binds_set_slot(path, pl, launcher_index("cross"), 1, 513 + pl);      // Mouse1..5
    vui_psx_binds_set_slot(path, pl, launcher_index("rs_left"), 0, 58 + pl);     // F1..F5
    vui_psx_binds_set_slot(path, pl, launcher_index("select"), 1, 225);          // Left Shift
    vui_psx_binds_set(path, pl, launcher_index("l3"), 0);
  }
  testing::internal::CaptureStdout();
  psx_keybinds_init(dir.str().c_str());
  testing::internal::GetCapturedStdout();
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl)
    for (int i = 0; i < VUI_PSX_INPUTS; ++i) {
      const int g = game_index(kKeys[i]);
      ASSERT_GE(g, 0) << kKeys[i];
      EXPECT_EQ(psx_keybinds_get_button(pl + 1, g), vui_psx_binds_get_slot(path, pl, i, 0))
          << "player " << pl << " " << kKeys[i];
      EXPECT_EQ(psx_keybinds_get_button_alt(pl + 1, g), vui_psx_binds_get_slot(path, pl, i, 1))
          << "player " << pl << " " << kKeys[i];
    }
  EXPECT_EQ(psx_keybinds_get_button(3, game_index("cross")), 6);
  EXPECT_EQ(psx_keybinds_get_button_alt(5, game_index("cross")), 517);
}

TEST(BindsRoundTrip, PadSourcesSetHereDriveTheGamesMapForThatPad) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  write_text(p, "[controller]\nenabled = true\ndevice = 2\ndeadzone = 5000\n\n[mapping]\nls_up = lefty-\n");
  const char* guid = "03000000de280000ff11000001000000";
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("cross"), VUI_PAD_SRC_BUTTON, 3, 0);      // y
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("ls_up"), VUI_PAD_SRC_AXIS, 2, -1);      // rightx-
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("r2"), VUI_PAD_SRC_AXIS, 4, 1);          // lefttrigger+
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("l1"), 0, 0, 0);                         // unbound
  vui_psx_pad_binds_remember(p.c_str(), guid, "Stick", 40);

  load_input_config(dir.path());
  EXPECT_EQ(controller_deadzone, 5000);
  EXPECT_EQ(controller_device_index, 2);
  const PsxButtonMap* map = controller_map_for(guid);
  ASSERT_NE(map, controller_map_for(""));
  auto sources = [&](const char* key) {
    for (int i = 0; i < PSX_MAP_ENTRIES; ++i)
      if (strcmp(map[i].name, key) == 0) return map[i].sources;
    return std::vector<ControllerSource>{};
  };
  using Src = std::vector<ControllerSource>;
  EXPECT_EQ(sources("cross"), (Src{{PSX_SRC_BUTTON, 3}}));
  EXPECT_EQ(sources("ls_up"), (Src{{PSX_SRC_AXIS_NEG, 2}}));
  EXPECT_EQ(sources("r2"), (Src{{PSX_SRC_AXIS_POS, 4}}));
  EXPECT_EQ(sources("l1"), Src{});
  EXPECT_EQ(sources("triangle"), (Src{{PSX_SRC_BUTTON, 3}})) << "untouched keys keep their defaults";
  EXPECT_EQ(controller_map_for("")[launcher_index("up")].sources, (Src{{PSX_SRC_BUTTON, 11}}));
}

TEST(BindsRoundTrip, TheGamesDefaultInputIniLoadsHereAsItIs) {
  TempDir dir;
  load_input_config(dir.path());
  const fs::path p = dir / "input.ini";
  const std::string game_text = read_text(p);
  ASSERT_FALSE(game_text.empty());
  vui_psx_pad_binds_init(p.c_str());
  EXPECT_EQ(read_text(p), game_text);
  char out[32];
  vui_psx_pad_binds_label(p.c_str(), "", launcher_index("cross"), out, sizeof out);
  EXPECT_STREQ(out, "a");
  vui_psx_pad_binds_label(p.c_str(), "", launcher_index("rs_right"), out, sizeof out);
  EXPECT_STREQ(out, "rightx+");
}
