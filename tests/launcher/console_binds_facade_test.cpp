// The binding facade over the other consoles' stores, with every store's file
// in one folder: a set, a reset and a refresh of a player change only the
// files of the game's own system; every other file stays byte for byte (and
// inode and time) as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "launcher/bindings/console_binds.h"
#include "launcher/bindings/launcher_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;
using binds_test::FileStamp;
using binds_test::InFolder;

namespace {

constexpr const char* kGuid = "03000000aaaa00000101000001000000";

// Every store's file, each already holding something its store would read.
const std::map<std::string, std::string> kFiles = {
    {"config.ini", "; launcher\n[GamepadMap]\nControls = DpadUp, DpadDown\n\n[Hotkeys]\nPause = F5\n"},
    {"keybinds.ini", "[player1]\nup = Up\n"},
    {"input.ini", "; pads\n[mapping]\nup = dpup\n"},
    {"input.cfg", "kb.A.0=key:27\n"},
    {"settings.ini", "[video]\nscale = 3\n\n[input.p1]\nkey.Up = 82\n"},
    {"runtime_prefs.ini", "# prefs\nkeyboard.a.0 = key:29\n"},
};

lm_test::Model model_for(const char* system_name) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.system_name = system_name;
  info.player_count = 2;
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &info, nullptr);
  return m;
}

std::map<std::string, FileStamp> stamps(const fs::path& dir) {
  std::map<std::string, FileStamp> out;
  for (const auto& f : kFiles) out.emplace(f.first, FileStamp(dir / f.first));
  return out;
}

}  // namespace

TEST(ConsoleBindsFacade, EachSystemChangesOnlyItsOwnFiles) {
  const struct {
    const char* system;
    bool gamepad;
    std::set<std::string> set_own;  // what the set may change
    std::set<std::string> own;      // what the reset may change too
  } cases[] = {
      // A SNES reset puts back both the keys and the pad list.
      {"SUPER NINTENDO", false, {"keybinds.ini"}, {"keybinds.ini", "config.ini"}},
      {"SUPER NINTENDO", true, {"config.ini"}, {"keybinds.ini", "config.ini"}},
      {"NINTENDO 64", false, {"input.cfg"}, {"input.cfg"}},
      {"NINTENDO 64", true, {"input.cfg", "input.ini"}, {"input.cfg", "input.ini"}},
      {"NINTENDO ENTERTAINMENT SYSTEM", false, {"keybinds.ini"}, {"keybinds.ini"}},
      {"SEGA GENESIS", false, {"settings.ini"}, {"settings.ini"}},
      {"SEGA GENESIS", true, {"settings.ini"}, {"settings.ini"}},
      {"GAME BOY", false, {"runtime_prefs.ini"}, {"runtime_prefs.ini"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.system) + (c.gamepad ? " gamepad" : " keyboard"));
    TempDir dir;
    InFolder in(dir.path());
    for (const auto& f : kFiles) write_text(dir / f.first, f.second);
    auto m = model_for(c.system);
    ASSERT_NE(m->profile, nullptr);
    launcher_binds_load(m.get(), nullptr, nullptr);
    if (c.gamepad) launcher_model_set_source(m.get(), 0, 2, 0, "Pad", kGuid);

    // Set, check, reset, refresh: after each step only the system's files moved.
    const auto before = stamps(dir.path());
    if (c.gamepad)
      launcher_binds_set_pad_button(m.get(), 1, 4, 1, 2, 0);
    else
      launcher_binds_set_button(m.get(), 1, 4, 44);
    const auto after_set = stamps(dir.path());
    bool own_changed = false;
    for (const auto& f : kFiles) {
      const bool same = after_set.at(f.first) == before.at(f.first);
      if (c.set_own.count(f.first))
        own_changed |= !same;
      else
        EXPECT_TRUE(same) << f.first << " changed by a set";
    }
    EXPECT_TRUE(own_changed) << "the system's own file did not change";

    launcher_binds_reset_player(m.get(), 1);
    launcher_binds_refresh(m.get());
    const auto after_reset = stamps(dir.path());
    for (const auto& f : kFiles) {
      if (c.own.count(f.first)) continue;
      EXPECT_TRUE(after_reset.at(f.first) == before.at(f.first)) << f.first;
      EXPECT_EQ(read_text(dir / f.first), f.second) << f.first;
    }
  }
}

// The N64 facade writes keyboard or gamepad entries of input.cfg by the
// player's source.
TEST(ConsoleBindsFacade, N64FieldGoesToTheDeviceOfThePlayersSource) {
  TempDir dir;
  InFolder in(dir.path());
  auto m = model_for("NINTENDO 64");
  launcher_binds_load(m.get(), nullptr, nullptr);
  launcher_binds_set_field(m.get(), 1, 0, 0, 1, 6);
  EXPECT_NE(read_text(dir / "input.cfg").find("kb.A.0=key:6\n"), std::string::npos);
  launcher_model_set_source(m.get(), 0, 2, 0, "Pad", kGuid);
  launcher_binds_set_field(m.get(), 1, 0, 0, 2, 3);
  const std::string text = read_text(dir / "input.cfg");
  EXPECT_NE(text.find("pad.A.0=button:3\n"), std::string::npos);
  EXPECT_NE(text.find("kb.A.0=key:6\n"), std::string::npos);
}
