// What the launcher writes is what the game reads: keybinds.ini through the
// game's keyboard reader, input.ini through its gamepad reader.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"
#include "launcher/bindings/psx_binds.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// The position of a name here is the input number passed to the vui_psx_binds_* and
// vui_psx_pad_binds_* calls, so the order must stay the launcher's. The game's numbers are looked
// up by name instead. All VUI_PSX_INPUTS slots must be filled, because a null entry would reach
// strcmp.
constexpr const char* kKeys[VUI_PSX_INPUTS] = {
    "up",    "down",    "left",    "right",    "triangle", "circle",  "cross",   "square",
    "l1",    "l2",      "r1",      "r2",       "l3",       "r3",      "start",   "select",
    "ls_up", "ls_down", "ls_left", "ls_right", "rs_up",    "rs_down", "rs_left", "rs_right",
};

// Translates through the game's own name table, so the tests don't depend on the game numbering
// its buttons as the launcher does. An unknown name gives -1, which the first test asserts against
// before using the number.
int game_index(const char* key) {
  for (int i = 0; i < psx_keybinds_button_count(); ++i)
    if (strcmp(psx_keybinds_button_name(i), key) == 0) return i;
  return -1;
}

// Callers pass the result straight on as an input number, so a misspelt key would send -1 to the
// launcher's functions.
int launcher_index(const char* key) {
  for (int i = 0; i < VUI_PSX_INPUTS; ++i)
    if (strcmp(kKeys[i], key) == 0) return i;
  return -1;
}

}  // namespace

// Writes bindings through the launcher, loads the file through the game and compares every player,
// input and slot between the two.
TEST(BindsRoundTrip, KeybindsWrittenHereAreTheGamesBindings) {
  TempDir dir;
  const fs::path p = dir / "keybinds.ini";
  const char* path = p.c_str();
  vui_psx_binds_init(path);
  // Each player gets its own keys, alternates and mouse buttons.
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl) {
    // Codes depend on the player, so a mix-up between players shows: cross is 4 for the first
    // player and 8 for the fifth.
    vui_psx_binds_set(path, pl, launcher_index("cross"), 4 + pl);                 // A..E
    // Slot 1 is the alternate and slot 0 the main binding. The plain set call above fills the main
    // one.
    vui_psx_binds_set_slot(path, pl, launcher_index("cross"), 1, 513 + pl);      // Mouse1..5
    vui_psx_binds_set_slot(path, pl, launcher_index("rs_left"), 0, 58 + pl);     // F1..F5
    vui_psx_binds_set_slot(path, pl, launcher_index("select"), 1, 225);          // Left Shift
    // Code 0 stands for unbound, so the comparison below also covers a cleared binding.
    vui_psx_binds_set(path, pl, launcher_index("l3"), 0);
  }
  // Captures what the game's loader prints, to keep it out of the test log. The captured text is
  // dropped.
  testing::internal::CaptureStdout();
  psx_keybinds_init(dir.str().c_str());
  testing::internal::GetCapturedStdout();
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl)
    for (int i = 0; i < VUI_PSX_INPUTS; ++i) {
      const int g = game_index(kKeys[i]);
      ASSERT_GE(g, 0) << kKeys[i];
      // The launcher counts players from 0 and the game from 1, hence pl + 1.
      EXPECT_EQ(psx_keybinds_get_button(pl + 1, g), vui_psx_binds_get_slot(path, pl, i, 0))
          << "player " << pl << " " << kKeys[i];
      EXPECT_EQ(psx_keybinds_get_button_alt(pl + 1, g), vui_psx_binds_get_slot(path, pl, i, 1))
          << "player " << pl << " " << kKeys[i];
    }
  // Fixed numbers, so that two readers agreeing on a wrong value still fail. The game's player 3
  // is pl 2, giving 4 + 2 = 6; player 5 is pl 4, giving 513 + 4 = 517.
  EXPECT_EQ(psx_keybinds_get_button(3, game_index("cross")), 6);
  EXPECT_EQ(psx_keybinds_get_button_alt(5, game_index("cross")), 517);
}

namespace {

// Both readers fill this shape with players from 0 and inputs in kKeys order, which lets
// differences() compare them cell by cell.
struct AllRows {
  int main[VUI_PSX_PLAYERS][VUI_PSX_INPUTS], alt[VUI_PSX_PLAYERS][VUI_PSX_INPUTS];
};

// The game's reading of the file, in the launcher's input order, from the
// defaults the game starts with.
AllRows game_reads(const TempDir& dir) {
  // The game's bindings outlive a single load, so without this reset a key missing from the file
  // would keep its value from the previous case.
  for (int pl = 1; pl <= VUI_PSX_PLAYERS; ++pl) psx_keybinds_reset_player(pl);
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir.str() + "/").c_str());
  testing::internal::GetCapturedStdout();
  AllRows r{};
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl)
    for (int i = 0; i < VUI_PSX_INPUTS; ++i) {
      r.main[pl][i] = psx_keybinds_get_button(pl + 1, game_index(kKeys[i]));
      r.alt[pl][i] = psx_keybinds_get_button_alt(pl + 1, game_index(kKeys[i]));
    }
  return r;
}

// Needs no reset, unlike game_reads, because the launcher's getter is asked by file path.
AllRows launcher_reads(const fs::path& p) {
  AllRows r{};
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl)
    for (int i = 0; i < VUI_PSX_INPUTS; ++i) {
      r.main[pl][i] = vui_psx_binds_get_slot(p.c_str(), pl, i, 0);
      r.alt[pl][i] = vui_psx_binds_get_slot(p.c_str(), pl, i, 1);
    }
  return r;
}

// An empty string means the readings are equal, so a failed EXPECT_EQ prints what differs, for
// example " player1.right 66,0 vs 79,0;" with the main code before the comma and the alternate
// after it.
std::string differences(const AllRows& a, const AllRows& b) {
  std::string out;
  for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl)
    for (int i = 0; i < VUI_PSX_INPUTS; ++i)
      if (a.main[pl][i] != b.main[pl][i] || a.alt[pl][i] != b.alt[pl][i])
        out += " player" + std::to_string(pl + 1) + "." + kKeys[i] + " " + std::to_string(a.main[pl][i]) + "," +
               std::to_string(a.alt[pl][i]) + " vs " + std::to_string(b.main[pl][i]) + "," +
               std::to_string(b.alt[pl][i]) + ";";
  return out;
}

// Splits at LF and keeps a CR as part of its line, so a changed line ending counts as a changed
// line. "a\n\nb" gives three lines, and a final LF adds no empty one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return out;
}

// Every line of `before` is still in `after`, in order, but for at most
// `replaced` of them.
bool keeps_lines(const std::string& before, const std::string& after, int replaced) {
  // Searches forward greedily. With a, b, c before and a, x, c after, a matches at 0, b is missing
  // and c matches at 2, so one line is missing. Lines added in `after` are not counted.
  const std::vector<std::string> a = lines_of(before), b = lines_of(after);
  size_t j = 0;
  int missing = 0;
  for (const std::string& line : a) {
    // Scans with a copy of j, so a missing line leaves the position alone and the lines after it
    // can still be found.
    size_t k = j;
    while (k < b.size() && b[k] != line) ++k;
    if (k == b.size()) {
      ++missing;
    } else {
      j = k + 1;
    }
  }
  return missing <= replaced;
}

}  // namespace

// Files written by hand that the game accepts: the launcher reads them as the
// game does, and a rebind changes that one binding and keeps every other line.
TEST(BindsRoundTrip, HandEditedFilesTheGameAcceptsSurviveARebind) {
  // Unbinds all 24 inputs of player 4, then repeats rs_up with an alternate. The player thus has
  // no main key but does have one mouse button.
  std::string all_none = "[player4]\n";
  for (const char* k : kKeys) all_none += std::string(k) + " = None\n";
  all_none += "rs_up = None, Mouse X1\n";
  // Each text is run once per player, so the rebind hits sections that exist, that are missing and
  // that appear twice.
  const struct {
    const char* name;
    std::string file;
    bool whole;  // every binding line read whole: no .bak needed
  } cases[] = {
      {"mouse names", "[player1]\ncross = Mouse Left\nsquare = Z, Mouse Right\ncircle = Mouse Middle\n"
                      "triangle = Mouse X1, Mouse X2\n", true},
      {"short forms", "[player1]\nup = enter\ndown = return\nleft = tab\nright = space\ncross = lshift\n"
                      "circle = rshift\nsquare = lctrl\ntriangle = rctrl\nl1 = lalt\nr1 = ralt\n"
                      "l2 = backslash\nr2 = escape\nl3 = esc\nr3 = backspace\nstart = none, lmb\n"
                      "select = MMB, rmb\nls_up = mouse1\nls_down = Mouse2, MOUSE3\nls_left = mouse4\n"
                      "ls_right = mouse5\nrs_up = Left Shift\n", true},
      {"section with text after the number", "[player1x]\ncross = Mouse Left\n", true},
      {"section without its bracket", "[player1\nl1 = Mouse Right\n", true},
      {"section with leading zeros and spaces", "  [player01] keys  \n   Cross   =   Q ,  Mouse2  \n", true},
      {"sections that select nobody", "[Player1]\ncross = Q\n[player0]\ncross = W\n[player6]\ncross = E\n"
                                      "[player]\ncross = R\n[ player1]\ncross = T\n[player1]\nl1 = Y\n", true},
      {"player 1 twice: the last line wins", "[player1]\ncross = Q\n[player2]\nl1 = W\n[player1]\ncross = E\n", true},
      {"windows line ends", "[player1]\r\ncross = Mouse Left\r\nsquare = Z, Mouse Right\r\n", true},
      {"no line end at the end", "[player1]\ncross = Mouse Left", true},
      {"only another player", "# mine\n[player2]\ncross = Mouse Left\n", true},
      {"all of player 4 unbound", "[player1]\ncross = Q\n" + all_none, true},
      {"unknown key name", "[player1]\ncross = Quux\nsquare = Z, Mouse Right\n", false},
      {"three names", "[player1]\nsquare = Q, W, E\ncross = X\n", false},
      {"overlong binding line", "[player1]\ncross = Mouse Left" + std::string(300, ' ') + "x\nsquare = Z\n", false},
  };
  // Follows from F1 being 58: 58 + 8 = 66.
  constexpr int kF9 = 66;
  for (const auto& c : cases) {
    // A new folder for each player makes the rebind start from the handwritten text, with no .bak
    // left by an earlier round.
    for (int pl = 0; pl < VUI_PSX_PLAYERS; ++pl) {
      TempDir dir;
      const fs::path p = dir / "keybinds.ini";
      write_text(p, c.file);
      // Taken before the launcher touches the file, so it serves as the reference for everything
      // below.
      const AllRows game = game_reads(dir);
      ASSERT_EQ(read_text(p), c.file) << c.name << ": the game reads, it does not rewrite";
      vui_psx_binds_init(p.c_str());
      EXPECT_EQ(differences(launcher_reads(p), game), "") << c.name;
      EXPECT_EQ(read_text(p), c.file) << c.name << ": loading leaves the file";

      // Right of one player to F9 (bound nowhere), as the Controls page does.
      vui_psx_binds_set(p.c_str(), pl, launcher_index("right"), kF9);
      // The expected result is the first reading with one main code changed. The alternate of
      // right and all other players must stay as they were.
      AllRows want = game;
      want.main[pl][launcher_index("right")] = kF9;
      const std::string after = read_text(p);
      EXPECT_EQ(differences(game_reads(dir), want), "") << c.name << ", player " << pl + 1 << ":\n" << after;
      EXPECT_EQ(differences(launcher_reads(p), want), "") << c.name;
      // Only the line of that binding changes, but where the file leaves a
      // player all unbound (the game then plays the defaults) the player is
      // written out whole.
      const bool whole_player = c.file == "[player1]\ncross = Q\n" + all_none && pl == 3;
      // The 25 lines are the 24 unbound inputs plus the repeated rs_up. Elsewhere one line may be
      // replaced, or none if the file had no line for right and one is added.
      EXPECT_TRUE(keeps_lines(c.file, after, whole_player ? 25 : 1)) << c.name << ", player " << pl + 1 << ":\n" << after;
      EXPECT_NE(after.find("right     = F9"), std::string::npos) << c.name;
      // A backup is expected exactly where some line could not be read whole, since the rewrite
      // could lose part of it.
      EXPECT_EQ(fs::exists(dir / "keybinds.ini.bak"), !c.whole) << c.name;
      if (!c.whole) {
        EXPECT_EQ(read_text(dir / "keybinds.ini.bak"), c.file) << c.name;
      }
    }
  }
}

// Sets sources for one pad through the launcher, then checks the map the game builds for that
// pad's guid and that the default map is untouched.
TEST(BindsRoundTrip, PadSourcesSetHereDriveTheGamesMapForThatPad) {
  TempDir dir;
  const fs::path p = dir / "input.ini";
  // Starts from a file with settings of its own, so the checks on deadzone and device show that
  // the launcher's writes keep them.
  write_text(p, "[controller]\nenabled = true\ndevice = 2\ndeadzone = 5000\n\n[mapping]\nls_up = lefty-\n");
  const char* guid = "03000000de280000ff11000001000000";
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("cross"), VUI_PAD_SRC_BUTTON, 3, 0);      // y
  // The last argument is the axis direction: -1 comes back as PSX_SRC_AXIS_NEG and 1 as
  // PSX_SRC_AXIS_POS. Buttons pass 0.
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("ls_up"), VUI_PAD_SRC_AXIS, 2, -1);      // rightx-
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("r2"), VUI_PAD_SRC_AXIS, 4, 1);          // lefttrigger+
  vui_psx_pad_binds_set(p.c_str(), guid, launcher_index("l1"), 0, 0, 0);                         // unbound
  vui_psx_pad_binds_remember(p.c_str(), guid, "Stick", 40);

  load_input_config(dir.path());
  EXPECT_EQ(controller_deadzone, 5000);
  EXPECT_EQ(controller_device_index, 2);
  const PsxButtonMap* map = controller_map_for(guid);
  // An empty guid gives the default map. A different pointer proves the pad got its own map and
  // did not fall back.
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
  // Button 3 was given to cross above and still drives triangle too: setting a source does not
  // take it away from another key.
  EXPECT_EQ(sources("triangle"), (Src{{PSX_SRC_BUTTON, 3}})) << "untouched keys keep their defaults";
  EXPECT_EQ(controller_map_for("")[launcher_index("up")].sources, (Src{{PSX_SRC_BUTTON, 11}}));
}

// Loading from an empty folder makes the game write its default input.ini, which the launcher must
// then load without changing a byte.
TEST(BindsRoundTrip, TheGamesDefaultInputIniLoadsHereAsItIs) {
  TempDir dir;
  load_input_config(dir.path());
  const fs::path p = dir / "input.ini";
  const std::string game_text = read_text(p);
  ASSERT_FALSE(game_text.empty());
  vui_psx_pad_binds_init(p.c_str());
  EXPECT_EQ(read_text(p), game_text);
  char out[32];
  // The empty guid asks for the shared mapping, not that of a particular pad.
  vui_psx_pad_binds_label(p.c_str(), "", launcher_index("cross"), out, sizeof out);
  EXPECT_STREQ(out, "a");
  vui_psx_pad_binds_label(p.c_str(), "", launcher_index("rs_right"), out, sizeof out);
  EXPECT_STREQ(out, "rightx+");
}
