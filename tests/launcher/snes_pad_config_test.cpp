// The SNES gamepad lists and pad profiles kept in config.ini, through the
// binding facade.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/bindings/launcher_pad.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Two distinct GUIDs, so the profile test can tell which pad, and which [Controller.<guid>]
// section, belongs to which player.
constexpr const char* kG1 = "03000000aaaa00000101000001000000";
constexpr const char* kG2 = "03000000bbbb00000202000002000000";

// Starts from the PSX fixture and overrides the system name, which selects the SNES bindings, and
// the player count, since the tests also bind and read player 2.
lm_test::Model snes_model() {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.system_name = "SUPER NINTENDO";
  info.player_count = 2;
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &info, nullptr);
  return m;
}

// The SNES keyboard store keeps keybinds.ini in the working folder, so each
// test runs inside its own folder.
struct Folder {
  // Declared first because the two file paths are built from it. It is also destroyed last, after
  // the destructor body has left the folder.
  TempDir dir;
  // Captured by the member initializer, before the constructor body changes the working folder;
  // assigning it after that change would lose the way back.
  fs::path old = fs::current_path();
  fs::path config = dir / "config.ini";
  fs::path keybinds = dir / "keybinds.ini";
  Folder() { fs::current_path(dir.path()); }
  // The working folder belongs to the whole process, so it must be restored before the next test
  // runs and before the temporary folder goes away.
  ~Folder() { fs::current_path(old); }
  void load(LauncherModel* m) { launcher_binds_load(m, config.c_str(), keybinds.c_str()); }
};

// Takes a zero-based player, unlike the binding calls, which count players from 1. A separator
// follows each label, so an empty one would still show up in the comparison.
std::string labels(const LauncherModel* m, int p) {
  std::string out;
  for (int b = 0; b < 12; ++b) out += std::string(m->pad_labels[p][b]) + "|";
  return out;
}

// Zeroed first, then filled with snprintf, which cuts an overlong name or GUID to fit and keeps it
// terminated.
LauncherPad pad(int id, const char* name, const char* guid) {
  LauncherPad p{};
  p.id = id;
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.guid, sizeof p.guid, "%s", guid);
  return p;
}

}  // namespace

// The new folder holds no config.ini, so both players must fall back to the same defaults, listed
// in launcher order with Start and Back last.
TEST(SnesPadConfig, LabelsWithoutConfigAreTheDefaultsInButtonOrder) {
  Folder f;
  auto m = snes_model();
  f.load(m.get());
  launcher_binds_refresh(m.get());
  const std::string want =
      "D-Pad Up|D-Pad Down|D-Pad Left|D-Pad Right|B|A|Y|X|L1|R1|Start|Back|";
  EXPECT_EQ(labels(m.get(), 0), want);
  EXPECT_EQ(labels(m.get(), 1), want);
}

TEST(SnesPadConfig, ReadingAndBindingLists) {
  const struct {
    const char* name;
    const char* file;
    // Player counts from 1 and button is in launcher order, while the file's lists use store
    // order: button 4 changes entry 6, counted from 0, and button 9 changes entry 11. Kind 1 is a
    // pad button and kind 2 an axis with a sign, so 2, 4, 1 is the left trigger pulled and is
    // written as L2.
    int player, button, kind, code, direction;
    const char* want_line;  // the player's line after the bind, or null when nothing is written
  } cases[] = {
      {"south button to player 2's A changes entry 6 only",
       "[GamepadMap]\nControls = X, X, X, X, X, X, X, X, X, X, X, X\nControlsP2 = DpadUp, DpadDown, DpadLeft, "
       "DpadRight, Back, Start, Y, A, Y, X, Lb, Rb\n",
       2, 4, 1, 0, 0,
       "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, A, A, Y, X, Lb, Rb"},
      {"five entries keep the other defaults", "[gamepadmap]\ncontrols = Y, X, A, B, Guide\n", 1, 9, 1, 9, 0,
       "Controls = Y, X, A, B, Guide, Start, B, A, Y, X, Lb, Lb"},
      {"# cuts a list", "[GamepadMap]\nControls = A, A # B, B\n", 1, 8, 2, 4, 1,
       "Controls = A, A, DpadLeft, DpadRight, Back, Start, B, A, Y, X, L2, Rb"},
      {"left trigger negative binds nothing", "", 1, 8, 2, 4, -1, nullptr},
      {"right stick axis binds nothing", "", 1, 8, 2, 2, 1, nullptr},
      {"button 15 binds nothing", "", 1, 8, 1, 15, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder f;
    write_text(f.config, c.file);
    auto m = snes_model();
    f.load(m.get());
    // A bind rewrites the full list of twelve. In the five-entry case, entries 0 to 4 stay as
    // read, 5 to 10 are filled from the defaults and 11 becomes Lb; the lower-case key is also
    // found and written back as "Controls".
    launcher_binds_set_pad_button(m.get(), c.player, c.button, c.kind, c.code, c.direction);
    const std::string text = read_text(f.config);
    // A source that cannot be bound must leave the file exactly as it was, not write out a list of
    // defaults.
    if (!c.want_line) {
      EXPECT_EQ(text, c.file);
      continue;
    }
    // The appended newline pins the end of the line, so leftover entries or a surviving "#" tail
    // would fail the match.
    EXPECT_NE(text.find(std::string(c.want_line) + "\n"), std::string::npos) << c.name << "\n" << text;
  }
}

TEST(SnesPadConfig, ProfilesAndPadUpkeep) {
  Folder f;
  // Only the second pad has a profile. Its deadzone is out of range and its Controls value
  // contains a "#", which does not cut the text here as it does in a [GamepadMap] list.
  write_text(f.config,
             std::string("[Controller.") + kG2 + "]\nControls = A, B # not a comment\nDeadzone = 140\nName = Blue\n");
  auto m = snes_model();
  f.load(m.get());
  // Both players get a source but no GUID or name, leaving those for the hydrate call to fill in.
  // The player index is zero-based here.
  launcher_model_set_source(m.get(), 0, 2, 0, nullptr, nullptr);
  launcher_model_set_source(m.get(), 1, 2, 0, nullptr, nullptr);
  // The first pad has no GUID and must be passed over, so player 1 gets the second pad and player
  // 2 the third.
  const LauncherPad pads[3] = {pad(1, "NoGuid", ""), pad(4, "Red", kG1), pad(7, "Pad Two", kG2)};
  launcher_binds_hydrate_snes_pad_names(m.get(), pads, 3);
  EXPECT_STREQ(m->settings.pad_guid[0], kG1);
  EXPECT_STREQ(m->settings.pad_guid[1], kG2);
  EXPECT_STREQ(m->pad_name[0], "Red");
  // The profile's name wins over the device name "Pad Two"; player 1 has no profile and keeps the
  // device name "Red".
  EXPECT_STREQ(m->pad_name[1], "Blue");
  // 140 is clamped to 100, while player 1, without a profile, stays at the default of 10.
  EXPECT_EQ(m->settings.deadzone_pct[1], 100);
  EXPECT_EQ(m->settings.deadzone_pct[0], 10);
  std::string text = read_text(f.config);
  EXPECT_NE(text.find("ControlsP2 = A, B # not a comment\n"), std::string::npos) << text;
  // Hydrating applies an existing profile but does not create one, so player 1 still has none.
  EXPECT_EQ(launcher_binds_snes_profile_exists(m.get(), 2), 1);
  EXPECT_EQ(launcher_binds_snes_profile_exists(m.get(), 1), 0);

  // Deleting blanks the values but leaves the section header and keys in place, so the existence
  // check below has to look past the header.
  launcher_binds_delete_snes_gamepad(m.get(), 2);
  text = read_text(f.config);
  EXPECT_NE(text.find(std::string("[Controller.") + kG2 + "]\nControls = \nDeadzone = \nName = \nNameCustom = 0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(launcher_binds_snes_profile_exists(m.get(), 2), 0);

  // The file is read only after both calls; together they must store the new name, mark it custom
  // and write player 1's button list.
  launcher_binds_rename_snes_gamepad(m.get(), 1, "Left Hand");
  launcher_binds_save_snes_gamepad(m.get(), 1);
  text = read_text(f.config);
  EXPECT_NE(text.find(std::string("[Controller.") + kG1 + "]\nName = Left Hand\nNameCustom = 1\nControls = DpadUp,"),
            std::string::npos)
      << text;
  EXPECT_EQ(launcher_binds_snes_profile_exists(m.get(), 1), 1);

  // Player 2's line must return to the full default list in store order, whatever the profile and
  // its deletion left there.
  launcher_binds_reset_player(m.get(), 2);
  EXPECT_NE(read_text(f.config).find("ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, "
                                     "Lb, Rb\n"),
            std::string::npos);
}
