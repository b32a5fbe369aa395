// The gamepad mapping file, the keyboard pad binds and the stick conversion.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"
#include "host/bindings/psx_stick.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

using Src = std::vector<ControllerSource>;
constexpr int B = PSX_SRC_BUTTON, P = PSX_SRC_AXIS_POS, N = PSX_SRC_AXIS_NEG;

// Counts newline characters, so a last line without one is not included.
int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Directory iteration has no set order; sorting makes the lists comparable.
std::vector<std::string> dir_entries(const fs::path& d) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(d)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace

// ---- input.ini

TEST(InputIni, MissingFileGetsTheDefaultTextWhichDescribesTheBuiltInMap) {
  TempDir dir;
  load_input_config(dir.path());
  const std::string text = read_text(dir / "input.ini");
  // Size and line count pin the default text exactly, so an edit to that text has to update both.
  // The size is in bytes: the minus sign searched for below takes three in UTF-8.
  EXPECT_EQ(text.size(), 872u);
  EXPECT_EQ(count_lines(text), 37);
  EXPECT_NE(text.find("; Axis capture may append +/\xE2\x88\x92; both forms"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 19), "rs_right = rightx+\n");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"input.ini"}) << "no temporary left";
  // Reading the text back gives the same map as the built-in one.
  const PsxControllerMap builtin = controller_map;
  // The first load found no file and wrote one, and this one parses it. The map was copied
  // beforehand because loading overwrites the global one.
  load_input_config(dir.path());
  for (int i = 0; i < PSX_MAP_ENTRIES; ++i) EXPECT_EQ(controller_map[i].sources, builtin[i].sources) << i;
  // Button 11 is SDL's D-pad up.
  EXPECT_EQ(builtin[0].sources, (Src{{B, 11}}));
  EXPECT_EQ(builtin[PSX_MAP_LS_UP].sources, (Src{{N, 1}}));
  // The left stick's up entry also carries 0x0010, the pad-word bit of D-pad up.
  EXPECT_EQ(builtin[PSX_MAP_LS_UP].dpad_alias, 0x0010);
  EXPECT_EQ(builtin[10].sources, (Src{{P, 4}}));
}

// A sign after a button is dropped, as in "a+". A stick axis needs one, so bare "leftx" gives
// nothing, while a bare trigger counts as its positive half. Unknown names, lone signs and empty
// items vanish without affecting their neighbours.
TEST(InputIni, SourceLists) {
  const struct {
    const char* text;
    Src want;
  } cases[] = {
      {"a, rightshoulder", {{B, 0}, {B, 10}}},
      {"a+", {{B, 0}}},
      {"lefttrigger-", {{N, 4}}},
      {"RT", {{P, 5}}},
      {"leftx", {}},
      {"leftx-, lefty+", {{N, 0}, {P, 1}}},
      {"none", {}},
      {" disabled ,, ", {}},
      {"lsup, rsright", {{N, 1}, {P, 2}}},
      {"view, menu, guide", {{B, 4}, {B, 6}, {B, 5}}},
      {"dpadleft, l1, r1", {{B, 13}, {B, 9}, {B, 10}}},
      {"misc1", {{B, 15}}},  // a name only SDL knows
      {"bogus, +, -", {}},
  };
  // The vectors are compared in order, so sources must stay in the order they were written.
  for (const auto& c : cases) EXPECT_EQ(parse_source_list(c.text), c.want) << c.text;
}

TEST(InputIni, SectionsNumbersAndTheEnabledSwitch) {
  TempDir dir;
  // The order of sections matters: a device section starts as a copy of the map as it stands at
  // that point. ABCDEF comes before [mapping] and keeps the built-in up; fedcba comes after it and
  // inherits the file's empty one.
  write_text(dir / "input.ini",
             "[controller]\n"
             "deadzone = 40000 ; clamped\n"
             "device = -3\n"
             "[MAPPING.ABCDEF]   # before [mapping]: copies the built-in map\n"
             "cross = b\n"
             "[mapping]\n"
             "up = none\n"
             "cross = a, rightshoulder\n"
             "[mapping.fedcba]\n"
             "circle = x\n"
             "[other]\n"
             "square = y\n");
  load_input_config(dir.path());
  // Out-of-range numbers are pulled to the nearest limit: 40000 becomes 32767 and the device index
  // -3 becomes 0.
  EXPECT_EQ(controller_deadzone, 32767);
  EXPECT_EQ(controller_device_index, 0);
  EXPECT_TRUE(controller_map[0].sources.empty());
  EXPECT_EQ(controller_map[4].sources, (Src{{B, 0}, {B, 10}}));
  const PsxButtonMap* before = controller_map_for("abcdef");
  EXPECT_EQ(before[0].sources, (Src{{B, 11}})) << "the built-in up";
  // A line replaces the copied sources instead of adding to them: cross holds only button 1, not 0
  // and 1.
  EXPECT_EQ(before[4].sources, (Src{{B, 1}}));
  const PsxButtonMap* after = controller_map_for("fedcba");
  EXPECT_TRUE(after[0].sources.empty()) << "the file's [mapping] up";
  EXPECT_EQ(after[5].sources, (Src{{B, 2}}));
  EXPECT_EQ(after[6].sources, (Src{{B, 2}})) << "[other] is no device section";
  // Lookup does not fold case, although the section name was written in capitals. No match, an
  // empty key and a null key all return the shared map itself, which is why pointers are compared.
  EXPECT_EQ(controller_map_for("ABCDEF"), controller_map.data()) << "keys are lower case";
  EXPECT_EQ(controller_map_for(""), controller_map.data());
  EXPECT_EQ(controller_map_for(nullptr), controller_map.data());

  write_text(dir / "input.ini", "[controller]\ndeadzone = -5\nenabled = off\n[mapping.abc]\nup = a\n");
  load_input_config(dir.path());
  EXPECT_EQ(controller_deadzone, 0);
  // Switching the pad off empties the device maps too, even though [mapping.abc] binds up. The
  // cast gives both list items the same pointer type, which the braced list needs.
  for (const PsxButtonMap* m : {static_cast<const PsxButtonMap*>(controller_map.data()), controller_map_for("abc")})
    for (int i = 0; i < PSX_MAP_ENTRIES; ++i) EXPECT_TRUE(m[i].sources.empty()) << i;

  // A file that cannot be read leaves the built-in map.
  fs::remove(dir / "input.ini");
  // A folder under the file's name exists but cannot be read as text. The load must also undo the
  // emptied maps and the device section left by the previous one.
  fs::create_directory(dir / "input.ini");
  load_input_config(dir.path());
  EXPECT_EQ(controller_map[4].sources, (Src{{B, 0}}));
  EXPECT_TRUE(controller_maps_by_guid.empty());
}

// ---- keybinds.ini

namespace {

// The binds are process-wide, so all five players are reset before and after each test.
class Keybinds : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int p = 1; p <= 5; ++p) psx_keybinds_reset_player(p);
  }
  void TearDown() override {
    for (int p = 1; p <= 5; ++p) psx_keybinds_reset_player(p);
  }
  // Initialises from `text` and returns what saving writes back.
  std::string round_trip(const std::string& text) {
    write_text(dir / "keybinds.ini", text);
    // The trailing slash marks the path as a folder. Saving takes no path and writes to the file
    // settled here, so init has to come first.
    psx_keybinds_init((dir.str() + "/").c_str());
    psx_keybinds_save();
    return read_text(dir / "keybinds.ini");
  }
  TempDir dir;
};

// Finds the section, then the first following line that starts with the key and a blank, and
// returns that line without its newline. The blank keeps a key from matching a longer one. Both
// must be present in the text, and the section name has to match in case.
std::string line_of(const std::string& text, const std::string& section, const std::string& key) {
  const size_t s = text.find("[" + section + "]\n");
  const size_t k = text.find("\n" + key + " ", s);
  return text.substr(k + 1, text.find('\n', k + 1) - k - 1);
}

}  // namespace

TEST_F(Keybinds, FirstRunWritesTheDefaultsAfterTheHeader) {
  EXPECT_EQ(strlen(psx_keybinds_header_text), 934u);
  EXPECT_EQ(count_lines(psx_keybinds_header_text), 17);
  testing::internal::CaptureStdout();
  psx_keybinds_init((dir.str() + "/").c_str());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string path = (dir / "keybinds.ini").string();
  EXPECT_EQ(out, "[Keybinds] Wrote " + path + "\n");
  const std::string text = read_text(path);
  // The file must begin with the header byte for byte, and the binds follow it.
  EXPECT_EQ(text.compare(0, 934, psx_keybinds_header_text), 0);
  EXPECT_EQ(line_of(text, "player1", "cross"), "cross     = X");
  EXPECT_EQ(line_of(text, "player3", "select"), "select    = Right Shift");
  EXPECT_EQ(line_of(text, "player5", "rs_right"), "rs_right  = None");
  EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"keybinds.ini"});
  // Loading it again reads the same binds.
  testing::internal::CaptureStdout();
  // This time the argument is the file's own path instead of its folder, and the message changes
  // to Loaded because the file now exists.
  psx_keybinds_init(path.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded " + path + "\n");
  // 27 is SDL's scancode for X, the default for cross (button 4).
  EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
  // The table counts players from 0, so [4] is player 5, whereas the getters count from 1.
  EXPECT_EQ(psx_keybinds_get()[4][14], 40);
}

TEST_F(Keybinds, ValuesSectionsAndDefaultsForAnEmptyPlayer) {
  // Names all 24 buttons, so that player 2 ends up with no bind at all.
  std::string all_none = "[player2]\n";
  for (int i = 0; i < 24; ++i) all_none += std::string(psx_keybinds_button_name(i)) + " = None\n";
  const std::string text = round_trip(
      "[player1]\n"
      "cross = X, Mouse1\n"
      "circle = None, Mouse1\n"
      "square = Q, W, E\n"
      "Start = space\n"
      "l1 = lmb\n"
      "[Player1]\n"
      "triangle = B\n" +
      all_none);
  // The first value is the main bind and the second the alternate. Mouse1 also stays on circle and
  // l1: loading keeps duplicates, unlike the setters.
  EXPECT_EQ(line_of(text, "player1", "cross"), "cross     = X, Mouse1");
  // An empty main bind does not cost the button its alternate.
  EXPECT_EQ(line_of(text, "player1", "circle"), "circle    = None, Mouse1");
  // With three values only the first survives; W does not become the alternate.
  EXPECT_EQ(line_of(text, "player1", "square"), "square    = Q");
  // Button and key names are read in any case, and saving writes them in their standard spelling.
  EXPECT_EQ(line_of(text, "player1", "start"), "start     = Space");
  EXPECT_EQ(line_of(text, "player1", "l1"), "l1        = Mouse1");
  EXPECT_EQ(line_of(text, "player1", "triangle"), "triangle  = A") << "[Player1] is no section";
  EXPECT_EQ(psx_keybinds_get_button(2, 4), 27) << "an all-None player gets the defaults";
  // Mouse buttons are numbered from 512 upward, past SDL's scancodes, so Mouse1 is 513.
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 4), 513);
}

TEST_F(Keybinds, NamesResolve) {
  const struct {
    const char* name;
    int value;
  } cases[] = {{"Return", 40}, {"enter", 40},  {"ESC", 41},       {"lshift", 225}, {"ralt", 230},
               {"Mouse3", 515}, {"mouse x2", 517}, {"MMB", 514}, {"mouse6", 0},    {"nonsense", 0},
               {"Left Shift", 225}, {"F12", 69}};
  for (const auto& c : cases) {
    // The text returned is not needed here; the call is made for the binds it loads.
    round_trip(std::string("[player4]\nup = ") + c.name + "\n");
    EXPECT_EQ(psx_keybinds_get_button(4, 0), c.value) << c.name;
  }
}

// One key may serve one bind per player. Setting X on circle empties cross, and setting it as the
// alternate of button 6 then empties circle's main bind, so the search covers both kinds.
TEST_F(Keybinds, SettingAKeyUnbindsItsDuplicateAndOutOfRangeIsIgnored) {
  psx_keybinds_set_button(1, 5, 27);  // circle = X while cross holds X
  EXPECT_EQ(psx_keybinds_get_button(1, 4), 0);
  EXPECT_EQ(psx_keybinds_get_button(1, 5), 27);
  psx_keybinds_set_button_alt(1, 6, 27);
  EXPECT_EQ(psx_keybinds_get_button(1, 5), 0);
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 6), 27);
  // Valid players are 1 to 5 and valid buttons 0 to 23, so player 6 and button 24 lie just past
  // the ends.
  psx_keybinds_set_button(6, 0, 5);
  psx_keybinds_set_button(1, 24, 5);
  psx_keybinds_set_button_alt(1, -1, 5);  // a negative index writes nothing
  EXPECT_EQ(psx_keybinds_get_button_alt(1, -1), 0);
  psx_keybinds_set_button_alt(9, 3, 77);  // an unknown player writes player 1's alternates
  EXPECT_EQ(psx_keybinds_get_button_alt(1, 3), 77);
  EXPECT_STREQ(psx_keybinds_button_label(4), "Cross (X)");
  EXPECT_STREQ(psx_keybinds_button_name(24), "?");
}

TEST_F(Keybinds, ReadersOverAKeyboardState) {
  uint8_t keys[512] = {};
  EXPECT_EQ(uint32_t(psx_keybinds_pad_word(keys, 1)), 0xFFFFFFFFu);
  EXPECT_EQ(uint32_t(psx_keybinds_pad_word(nullptr, 1)), 0xFFFFFFFFu);
  keys[27] = keys[80] = keys[79] = 1;  // X, both arrows
  // The word is active low: a pressed button clears its bit. X clears cross (0x4000), left clears
  // 0x0080 and right 0x0020, which leaves 0xFFFFBF5F. Opposite directions do not cancel out here.
  EXPECT_EQ(uint32_t(psx_keybinds_pad_word(keys, 2)), 0xFFFFFFFFu & ~0x4000u & ~0x0080u & ~0x0020u);
  // A player out of range reads as nothing pressed, as does a null key state.
  EXPECT_EQ(uint32_t(psx_keybinds_pad_word(keys, 6)), 0xFFFFFFFFu);
  uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
  psx_keybinds_sticks(keys, 1, sticks);
  EXPECT_EQ(sticks[0], 255) << "right wins over left";
  // No vertical key is down, so the axis keeps the centre value it was given.
  EXPECT_EQ(sticks[1], 0x80);
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 1);
  keys[80] = keys[79] = 0;
  // X is still held, so a face button alone does not count as D-pad activity.
  EXPECT_EQ(psx_keybinds_dpad_active(keys, 1), 0);
}

TEST_F(Keybinds, PathsAndFilesThatCannotBeRead) {
  const fs::path cwd = fs::current_path();
  // The relative paths below resolve against the current folder, so their files land in the
  // temporary one.
  fs::current_path(dir.path());
  const struct {
    const char* arg;
    const char* path;
  } cases[] = {{"", "keybinds.ini"},          {"a/b/", "a/b/keybinds.ini"}, {"a\\b\\", "a\\b\\keybinds.ini"},
               {"a/b", "a/b/keybinds.ini"},   {"a/x.ini", "a/keybinds.ini"}, {"x.ini", "keybinds.ini"}};
  fs::create_directories("a/b");
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    psx_keybinds_init(c.arg);
    const std::string out = testing::internal::GetCapturedStdout();
    // The blank before and the newline after make the whole path match, under either message:
    // "a/b" loads the file that "a/b/" has just written.
    EXPECT_NE(out.find(std::string(" ") + c.path + "\n"), std::string::npos) << c.arg << ": " << out;
  }
  // The current folder is process-wide and has to be restored before the temporary one is removed.
  fs::current_path(cwd);

  // An existing keybinds.ini we cannot read is kept, not overwritten.
  fs::create_directory(dir / "locked");
  // A folder in the file's place cannot be read as one whatever the user's permissions, so the
  // failure is the same for every account.
  fs::create_directory(dir / "locked" / "keybinds.ini");
  testing::internal::CaptureStderr();
  psx_keybinds_init((dir / "locked").string().c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[Keybinds] Could not read"), std::string::npos) << err;
  // A single line means no second message about a failed write; the built-in binds then stay in
  // use.
  EXPECT_EQ(count_lines(err), 1);
  EXPECT_TRUE(fs::is_directory(dir / "locked" / "keybinds.ini"));
  EXPECT_EQ(psx_keybinds_get_button(1, 4), 27);
}

// ---- Stick conversion

TEST(Stick, ConversionTable) {
  // For 16000 with dead zone 3277, (16000 - 3277) / (32767 - 3277) is 0.431 of full travel, about
  // 55 steps above 128: 183. The diagonal rows fit a zone measured on distance: 20000, 20000 lies
  // 28284 out, which scales to 0.848, or 0.600 per axis, giving 204. A zone as wide as the full
  // range must give the centre, not a division by zero.
  const struct {
    int x, y, dz, anti;
    uint8_t ox, oy;
  } cases[] = {
      {0, 0, 3277, 0, 0x80, 0x80},          {32767, 0, 3277, 0, 255, 0x80},
      {-32768, 0, 3277, 0, 0, 0x80},        {3300, 0, 3277, 0, 0x80, 0x80},
      {16000, 0, 3277, 0, 183, 0x80},       {-16000, -16000, 3277, 0, 68, 68},
      {20000, 20000, 3277, 0, 204, 204},    {32767, 32767, 32767, 0, 0x80, 0x80},
      {3300, 0, 3277, 8192, 160, 0x80},     {0, -32768, 0, 0, 0x80, 0},
      {0x18000, 0, 3277, 0, 0, 0x80},  // taken as signed 16-bit: -32768
  };
  for (const auto& c : cases) {
    // No row expects 1, so an output left unwritten shows up as a failure.
    uint8_t x = 1, y = 1;
    psx_stick_to_dualshock(c.x, c.y, c.dz, c.anti, &x, &y);
    EXPECT_EQ(x, c.ox) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
    EXPECT_EQ(y, c.oy) << c.x << "," << c.y << " dz " << c.dz << " anti " << c.anti;
  }
}
