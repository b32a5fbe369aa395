// The launcher binding facade: labels and rebinding per system, hotkey
// chords in config.ini read back by the game's key map, and the PlayStation
// gamepad players (assignment, names, profiles, launch preparation) read back
// by the game's gamepad reader.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/bindings/host_keymap.h"
#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"
#include "launcher/bindings/keybinds.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/bindings/psx_binds.h"
#include "tests/launcher/binds_fixtures.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Launcher button indices, used for the label rows of the model. The stores behind the facade
// number their buttons in their own way.
enum { UP = 0, TRIANGLE = 4, CIRCLE = 5, CROSS = 6, SQUARE = 7 };
// Indices into hotkey_labels and kHotkeyKey. There are 16 hotkeys, so 15 is the last valid index.
enum { HK_FULLSCREEN = 0, HK_RESET = 1, HK_PAUSE = 2, HK_TURBO = 4, HK_BIGGER = 5, HK_VOLUP = 7 };

// Three 32-digit pad GUIDs that also differ in their last eight digits, which the fallback name of
// an unnamed pad shows.
constexpr const char* kG1 = "03000000aaaa00000101000001000000";
constexpr const char* kG2 = "03000000bbbb00000202000002000000";
constexpr const char* kG3 = "03000000cccc00000303000003000000";

using binds_test::FileStamp;
using binds_test::InFolder;

// Only the system name and player count vary; the rest of the info is the PlayStation fixture for
// every system. Multitap has to be in the settings before the model is initialised from them. No
// bindings are loaded here.
lm_test::Model make_model(const char* system_name, int players = 2, bool multitap = false) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.system_name = system_name;
  info.player_count = players;
  VantleLauncherCSettings s = lm_test::zero_settings();
  s.multitap = multitap ? 1 : 0;
  launcher_model_init(m.get(), &s, &info, nullptr);
  return m;
}

lm_test::Model psx_model(int players = 2, bool multitap = false) {
  return make_model("PLAYSTATION", players, multitap);
}

// snprintf cuts a name or GUID that is too long and still terminates it, so the pad holds its own
// copy and the arguments may go away.
LauncherPad pad(int id, const char* name, const char* guid) {
  LauncherPad p{};
  p.id = id;
  snprintf(p.name, sizeof p.name, "%s", name);
  snprintf(p.guid, sizeof p.guid, "%s", guid);
  return p;
}

// Player index p on the gamepad, without a pad yet or with one.
void on_gamepad(LauncherModel* m, int p, const char* guid = nullptr, const char* name = "Gamepad") {
  if (guid) {
    launcher_model_set_source(m, p, 2, 0, name, guid);
  } else {
    launcher_model_set_source(m, p, 2, 0, nullptr, nullptr);
    // Emptied by hand so that a player who already held a pad counts as waiting for one again, as
    // player 2 does in the second half of the first sync test.
    m->settings.pad_guid[p][0] = '\0';
  }
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Section [name] of an INI text, up to the next header.
std::string section(const std::string& text, const std::string& name) {
  const size_t at = text.find("[" + name + "]\n");
  if (at == std::string::npos) return "";
  // The 3 covers the two brackets and the newline. For "[a]\nx = 1\n[b]\n" the body starts at 4,
  // the next header is found at 9, and 9 + 1 - 4 = 6 characters keep the closing newline of "x =
  // 1".
  const size_t body = at + name.size() + 3;
  const size_t next = text.find("\n[", body);
  return text.substr(body, next == std::string::npos ? std::string::npos : next + 1 - body);
}

struct Folder {
  TempDir dir;
  fs::path config = dir / "config.ini";
  fs::path keybinds = dir / "keybinds.ini";
  fs::path input = dir / "input.ini";
  void load(LauncherModel* m) { launcher_binds_load(m, config.c_str(), keybinds.c_str()); }
};

}  // namespace

// ---- Loading and labels.

TEST(LauncherBinds, PsxLoadWithoutPathsCreatesBothFilesInTheWorkingFolder) {
  TempDir dir;
  // Null paths resolve against the working folder. This object is declared after dir and so is
  // destroyed before it, while the folder still exists.
  InFolder in(dir.path());
  auto m = psx_model(8, true);
  launcher_binds_load(m.get(), nullptr, nullptr);
  EXPECT_TRUE(fs::exists(dir / "keybinds.ini"));
  EXPECT_TRUE(fs::exists(dir / "input.ini"));
  // Hotkeys are only read on load: a missing config.ini stays missing and the built-in chords
  // apply.
  EXPECT_FALSE(fs::exists(dir / "config.ini"));
  for (int p = 0; p < 8; ++p) {
    SCOPED_TRACE(p);
    // The keyboard store has five players.
    EXPECT_STREQ(m->key_labels[p][TRIANGLE], p < 5 ? "A" : "(unbound)");
    EXPECT_STREQ(m->key_labels[p][CROSS], p < 5 ? "X" : "(unbound)");
    EXPECT_STREQ(m->key_alt_labels[p][CROSS], "(unbound)");
    // Pad labels come from the default mapping for all eight players, though none of them has a
    // pad yet.
    EXPECT_STREQ(m->pad_labels[p][CROSS], "a");
    EXPECT_STREQ(m->pad_labels[p][UP], "dpup");
  }
  // An empty string is a hotkey without a default chord.
  const char* defaults[LAUNCHER_HOTKEYS] = {"Alt+Return", "Ctrl+R", "Shift+P", "P", "Tab", "", "",
                                            "Keypad +",   "Keypad -", "F",     "R", "", "", "", "F8", "F7"};
  for (int i = 0; i < LAUNCHER_HOTKEYS; ++i) EXPECT_STREQ(m->hotkey_labels[i], defaults[i]) << i;
}

TEST(LauncherBinds, HotkeyLabelsFromConfig) {
  // Section and key names match in either case, and # ends a value. A key with an empty value
  // clears the hotkey, while a line that is commented out or lacks the equals sign leaves the
  // default. An unclosed [KeyMap still opens the section, but [KeyMapX] does not. Of the four
  // chords given for Reset, the label shows the first two.
  struct Case {
    const char* text;
    int index;
    const char* label;
  } cases[] = {
      {"[KeyMap]\nFullscreen = Ctrl+F   # old: Alt+Return\n", HK_FULLSCREEN, "Ctrl+F"},
      {"[keymap]\nturbo=F9\n", HK_TURBO, "F9"},
      {"[KeyMap]\r\n\tPause = F3 \r\n", HK_PAUSE, "F3"},
      {"[KeyMap]\nVolumeUp =\n", HK_VOLUP, ""},
      {"[KeyMap]\nWindowBigger = #\n", HK_BIGGER, ""},
      {"[KeyMapX]\nTurbo = F9\n", HK_TURBO, "Tab"},
      {"[KeyMap]\n[Video]\nTurbo = F9\n", HK_TURBO, "Tab"},
      {"# [KeyMap]\nTurbo = F9\n", HK_TURBO, "Tab"},
      {"[KeyMap]\n# Turbo = F9\nTurbo F2\n", HK_TURBO, "Tab"},
      {"[KeyMap\nTurbo = F2\n", HK_TURBO, "F2"},
      {"[KeyMap]\nReset = Ctrl+Shift+Alt+Keypad Enter, F1, F2, F3\n", HK_RESET,
       "Ctrl+Shift+Alt+Keypad Enter, F1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Folder f;
    write_text(f.config, c.text);
    auto m = psx_model();
    f.load(m.get());
    EXPECT_STREQ(m->hotkey_labels[c.index], c.label);
    // Loading must leave the player's file byte for byte as it was, carriage returns and comments
    // included.
    EXPECT_EQ(read_text(f.config), c.text);
  }
}

TEST(LauncherBinds, BinaryOrOversizedConfigLeavesTheDefaults) {
  Folder f;
  std::string junk;
  // 131 is odd, so the sequence 7, 138, 13 and so on runs through all 256 byte values before it
  // repeats, 16 times over. The junk therefore holds zero bytes, stray newlines and bytes above
  // 127.
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 131 + 7) & 0xFF);
  // A well-formed line after the junk, but under no [KeyMap] header, so Turbo has to keep Tab.
  junk += "\nTurbo = F9\n";
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind);
    if (kind == 0)
      write_text(f.config, junk);
    else
      binds_test::make_oversized(f.config);
    // Taken before the load, so that a rewrite during loading would show in the comparison below.
    const FileStamp before(f.config);
    auto m = psx_model();
    f.load(m.get());
    EXPECT_STREQ(m->hotkey_labels[HK_TURBO], "Tab");
    EXPECT_STREQ(m->hotkey_labels[HK_FULLSCREEN], "Alt+Return");
    EXPECT_TRUE(FileStamp(f.config) == before);
    if (kind == 1) {
      EXPECT_TRUE(binds_test::still_oversized(f.config));
    }
  }
}

// ---- Keyboard and gamepad setters.

TEST(LauncherBinds, PsxKeyStolenFromAnotherButtonShowsUnboundAtOnce) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  // Triangle's default key goes to cross.
  launcher_binds_set_button(m.get(), 2, CROSS, SDL_SCANCODE_A);
  // Player numbers in the calls start at 1, the rows of the model at 0. The labels are right
  // without a reload, for the button that gained the key and for the one that lost it.
  EXPECT_STREQ(m->key_labels[1][CROSS], "A");
  EXPECT_STREQ(m->key_labels[1][TRIANGLE], "(unbound)");
  EXPECT_STREQ(m->key_labels[0][TRIANGLE], "A");  // players may share keys
  // Mouse buttons are coded from 513 up, above the 512 SDL scancodes: 513 is Mouse1, so 513 + 4 =
  // 517 is Mouse5. Slot 1 is the alternative binding, and a code is taken away from another button
  // there just as in slot 0.
  launcher_binds_set_button_slot(m.get(), 2, CIRCLE, 1, 513 + 4);
  EXPECT_STREQ(m->key_alt_labels[1][CIRCLE], "Mouse5");
  launcher_binds_set_button_slot(m.get(), 2, SQUARE, 1, 513 + 4);
  EXPECT_STREQ(m->key_alt_labels[1][CIRCLE], "(unbound)");
  EXPECT_STREQ(m->key_alt_labels[1][SQUARE], "Mouse5");

  // The game reads what the launcher wrote.
  testing::internal::CaptureStdout();
  psx_keybinds_init(f.keybinds.c_str());
  testing::internal::GetCapturedStdout();
  // Found by name, because the game's store need not number its buttons as the launcher does. The
  // assertion below stops the test before -1 could be used as an index.
  int cross = -1;
  for (int i = 0; i < psx_keybinds_button_count(); ++i)
    if (std::strcmp(psx_keybinds_button_name(i), "cross") == 0) cross = i;
  ASSERT_GE(cross, 0);
  EXPECT_EQ(psx_keybinds_get_button(2, cross), SDL_SCANCODE_A);
}

TEST(LauncherBinds, PsxPadBindingNeedsAGuidAndRecordsThePad) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  on_gamepad(m.get(), 0);
  // Mappings are filed under the pad's GUID. A player on the gamepad source without one has no
  // section to write to, so neither the file nor the label may change.
  const FileStamp before(f.input);
  launcher_binds_set_pad_button(m.get(), 1, CROSS, VUI_PAD_SRC_BUTTON, SDL_CONTROLLER_BUTTON_B, 0);
  EXPECT_TRUE(FileStamp(f.input) == before);
  EXPECT_STREQ(m->pad_labels[0][CROSS], "a");

  on_gamepad(m.get(), 0, kG1, "Pad One");
  launcher_binds_set_pad_button(m.get(), 1, CROSS, VUI_PAD_SRC_BUTTON, SDL_CONTROLLER_BUTTON_B, 0);
  // The last argument is the direction of the axis: 1 gives the label lefttrigger+ and is read by
  // the game as PSX_SRC_AXIS_POS.
  launcher_binds_set_pad_button(m.get(), 1, SQUARE, VUI_PAD_SRC_AXIS, SDL_CONTROLLER_AXIS_TRIGGERLEFT, 1);
  EXPECT_STREQ(m->pad_labels[0][CROSS], "b");
  EXPECT_STREQ(m->pad_labels[0][SQUARE], "lefttrigger+");
  const std::string text = read_text(f.input);
  EXPECT_TRUE(contains(section(text, "gamepads"), std::string(kG1) + " = Pad One\n")) << text;
  EXPECT_TRUE(contains(section(text, std::string("mapping.") + kG1), "cross     = b\n")) << text;

  testing::internal::CaptureStdout();
  load_input_config(f.dir.path());
  testing::internal::GetCapturedStdout();
  // The map is what the game built from input.ini, and it is compared entry by entry. The null
  // check has to come first because the lambda below indexes it.
  const PsxButtonMap* map = controller_map_for(kG1);
  ASSERT_NE(map, nullptr);
  auto sources = [&](const char* name) {
    for (int i = 0; i < PSX_MAP_ENTRIES; ++i)
      if (std::strcmp(map[i].name, name) == 0) return map[i].sources;
    // An unknown name gives an empty list, which fails the comparison instead of reading past the
    // map.
    return std::vector<ControllerSource>{};
  };
  EXPECT_EQ(sources("cross"), (std::vector<ControllerSource>{{PSX_SRC_BUTTON, SDL_CONTROLLER_BUTTON_B}}));
  EXPECT_EQ(sources("square"),
            (std::vector<ControllerSource>{{PSX_SRC_AXIS_POS, SDL_CONTROLLER_AXIS_TRIGGERLEFT}}));
  // Pad buttons are not taken from one another as keys are: B now drives cross and still drives
  // circle, whose default it is.
  EXPECT_EQ(sources("circle"), (std::vector<ControllerSource>{{PSX_SRC_BUTTON, SDL_CONTROLLER_BUTTON_B}}));
}

TEST(LauncherBinds, PsxResetFollowsTheGuidNotTheSource) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  on_gamepad(m.get(), 0, kG1, "Pad One");
  launcher_binds_set_pad_button(m.get(), 1, CROSS, VUI_PAD_SRC_BUTTON, SDL_CONTROLLER_BUTTON_B, 0);
  // Both stores now differ from their defaults, so the reset below shows which of the two it
  // touched.
  launcher_binds_set_button(m.get(), 1, CROSS, SDL_SCANCODE_K);
  // On the keyboard, yet still holding the pad's GUID.
  m->settings.player_source[0] = 1;
  // The GUID decides. While it is set, the reset restores the pad mapping and leaves the key K
  // alone, even with the keyboard as the source.
  launcher_binds_reset_player(m.get(), 1);
  EXPECT_STREQ(m->pad_labels[0][CROSS], "a");
  EXPECT_STREQ(m->key_labels[0][CROSS], "K");
  // This reader counts players from 0, unlike the facade calls around it.
  EXPECT_EQ(vui_psx_binds_get(f.keybinds.c_str(), 0, CROSS), SDL_SCANCODE_K);
  EXPECT_TRUE(contains(section(read_text(f.input), std::string("mapping.") + kG1), "cross     = a\n"));

  // With the GUID gone, the same call restores the keyboard defaults instead.
  m->settings.pad_guid[0][0] = '\0';
  launcher_binds_reset_player(m.get(), 1);
  EXPECT_STREQ(m->key_labels[0][CROSS], "X");
  EXPECT_EQ(vui_psx_binds_get(f.keybinds.c_str(), 0, CROSS), SDL_SCANCODE_X);
}

// Each system maps launcher buttons to slots of the generic store through its own table: up,
// button 0, goes to slot 8 without a profile, and Super Nintendo button 10 goes to slot 6, which
// is start. Buttons past the end of a table, and a third player, have no slot and must change
// nothing.
TEST(LauncherBinds, GenericStoreSlotTables) {
  struct Case {
    const char* system;  // null: the model has no profile
    int player, button, slot;  // slot -1: nothing happens
  } cases[] = {
      {nullptr, 1, 4, 0},           {nullptr, 2, 0, 8},         {"SUPER NINTENDO", 1, 10, 6},
      {"SUPER NINTENDO", 2, 11, 7}, {"SUPER NINTENDO", 1, 12, -1}, {"SUPER NINTENDO", 3, 0, -1},
      {"GAME BOY ADVANCE", 1, 6, 4}, {"GAME BOY ADVANCE", 1, 9, 7}, {"GAME BOY ADVANCE", 1, 10, -1},
      {"GAME BOY ADVANCE", 1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.system ? c.system : "no profile") << " " << c.player << "/" << c.button);
    TempDir dir;
    InFolder in(dir.path());
    auto m = make_model(c.system ? c.system : "SUPER NINTENDO");
    // The model is initialised with a valid system first; only then is the profile taken away,
    // before anything is loaded.
    if (!c.system) m->profile = nullptr;
    launcher_binds_load(m.get(), nullptr, nullptr);
    ASSERT_TRUE(fs::exists(dir / "keybinds.ini"));
    // This points into the live store, so the old state has to be copied out before the call.
    // Comparing through the same pointer afterwards sees the current values.
    int(*binds)[VANTLEUI_KEYBIND_BUTTONS] = vantleui_keybinds_get();
    int saved[2][VANTLEUI_KEYBIND_BUTTONS];
    std::memcpy(saved, binds, sizeof saved);
    const std::string file = read_text(dir / "keybinds.ini");
    // F12 is no button's default, so finding it in a slot proves that this call put it there.
    launcher_binds_set_button(m.get(), c.player, c.button, SDL_SCANCODE_F12);
    if (c.slot < 0) {
      EXPECT_EQ(std::memcmp(saved, binds, sizeof saved), 0);
      EXPECT_EQ(read_text(dir / "keybinds.ini"), file);
      continue;
    }
    EXPECT_EQ(vantleui_keybinds_get_button(c.player, c.slot), SDL_SCANCODE_F12);
    EXPECT_STREQ(m->key_labels[c.player - 1][c.button], "F12");
    // Saved, and read back on the next load.
    launcher_binds_load(m.get(), nullptr, nullptr);
    EXPECT_STREQ(m->key_labels[c.player - 1][c.button], "F12");
    EXPECT_EQ(vantleui_keybinds_get_button(c.player, c.slot), SDL_SCANCODE_F12);
  }
}

// ---- Hotkeys.

TEST(LauncherBinds, HotkeyChordsAreWrittenToKeyMap) {
  // Left and right modifiers count as one, and the chord is written in the order Ctrl, Alt, Shift;
  // the GUI, Num Lock and Caps Lock bits are dropped. A key without a usable name is written as an
  // empty value and labelled "(unbound)", whereas an empty value that was loaded from the file
  // gives an empty label.
  struct Case {
    int index, keycode, mods;
    const char* chord;
    const char* label;
  } cases[] = {
      {HK_FULLSCREEN, SDLK_RETURN, KMOD_LALT | KMOD_RSHIFT, "Alt+Shift+Return", "Alt+Shift+Return"},
      {HK_RESET, SDLK_k, KMOD_RCTRL, "Ctrl+K", "Ctrl+K"},
      {HK_PAUSE, SDLK_SCANCODE_MASK | 400, KMOD_LCTRL, "", "(unbound)"},
      {HK_TURBO, 0, KMOD_LSHIFT, "", "(unbound)"},
      {HK_BIGGER, SDLK_p, KMOD_LGUI | KMOD_NUM | KMOD_CAPS, "P", "P"},
      {HK_VOLUP, SDLK_KP_PLUS, KMOD_LCTRL | KMOD_RCTRL | KMOD_LALT, "Ctrl+Alt+Keypad +", "Ctrl+Alt+Keypad +"},
      {HK_RESET, '\n', 0, "", "(unbound)"},
  };
  // The file has no line for the hotkey being set. The new line has to go to the end of [KeyMap],
  // ahead of the blank line before [Audio], with the other settings and the comment after Rewind
  // kept.
  const std::string head = "# player settings\n[Video]\nscale = 3\n\n[KeyMap]\nRewind = F6 # mine\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chord);
    Folder f;
    write_text(f.config, head + "\n[Audio]\nvolume = 80\n");
    auto m = psx_model();
    f.load(m.get());
    launcher_binds_set_hotkey(m.get(), c.index, c.keycode, c.mods);
    EXPECT_STREQ(m->hotkey_labels[c.index], c.label);
    const std::string line = std::string(kHotkeyKey[c.index]) + " = " + c.chord + "\n";
    // The whole file is compared, so a lost comment, a moved section or an extra blank line would
    // fail too.
    EXPECT_EQ(read_text(f.config), head + line + "\n[Audio]\nvolume = 80\n");
  }
}

TEST(LauncherBinds, HotkeysRoundTripThroughTheGamesKeyMap) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  launcher_binds_set_hotkey(m.get(), HK_FULLSCREEN, SDLK_RETURN, KMOD_LALT | KMOD_RSHIFT);
  launcher_binds_set_hotkey(m.get(), HK_TURBO, SDLK_F9, 0);
  launcher_binds_set_hotkey(m.get(), HK_VOLUP, SDLK_KP_PLUS, 0);
  host_keymap_load(f.config.c_str());
  EXPECT_EQ(host_keymap_match(HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_LALT | KMOD_RSHIFT), 1);
  // Modifiers have to match exactly: Alt+Return no longer triggers a hotkey bound to
  // Alt+Shift+Return.
  EXPECT_EQ(host_keymap_match(HOST_KEY_FULLSCREEN, SDLK_RETURN, KMOD_LALT), 0);
  EXPECT_EQ(host_keymap_match(HOST_KEY_TURBO, SDLK_F9, 0), 1);
  // The written chord replaces the default. Tab must not go on working next to F9.
  EXPECT_EQ(host_keymap_match(HOST_KEY_TURBO, SDLK_TAB, 0), 0);
  EXPECT_EQ(host_keymap_match(HOST_KEY_VOLUME_UP, SDLK_KP_PLUS, 0), 1);
  // And the launcher reads its own chords back.
  auto again = psx_model();
  // A second model holds none of the labels set above, so these can only come from the file.
  f.load(again.get());
  EXPECT_STREQ(again->hotkey_labels[HK_FULLSCREEN], "Alt+Shift+Return");
  EXPECT_STREQ(again->hotkey_labels[HK_VOLUP], "Keypad +");
}

// ---- Bad input.

TEST(LauncherBinds, OutOfRangeAndForeignCallsDoNothing) {
  // A copy of the PlayStation profile that differs in its code alone, so a call that does nothing
  // with it must have decided by the code. It is static because models keep a pointer to it.
  static LauncherSystemProfile unknown;
  unknown = kLauncherProfilePsx;
  unknown.code = "xyz";
  const LauncherPad pads[1] = {pad(3, "Pad One", kG1)};
  // The range cases sit just outside the limits: players run from 1 to 8, buttons from 0 to 23,
  // hotkeys from 0 to 15. The others use valid numbers and must be stopped by something else, such
  // as an empty name, a player on the keyboard, a call meant for another system, or the unknown
  // code.
  struct Case {
    const char* what;
    bool unknown_code;
    std::function<void(LauncherModel*)> call;
  } cases[] = {
      {"player 0", false, [](LauncherModel* m) { launcher_binds_set_button(m, 0, CROSS, 4); }},
      {"player 9", false, [](LauncherModel* m) { launcher_binds_set_button_slot(m, 9, CROSS, 0, 4); }},
      {"button 24", false, [](LauncherModel* m) { launcher_binds_set_button(m, 1, 24, 4); }},
      {"button -1", false, [](LauncherModel* m) { launcher_binds_set_button_slot(m, 1, -1, 1, 4); }},
      {"pad button 24", false,
       [](LauncherModel* m) { launcher_binds_set_pad_button(m, 1, 24, VUI_PAD_SRC_BUTTON, 1, 0); }},
      {"pad player -1", false,
       [](LauncherModel* m) { launcher_binds_set_pad_button(m, -1, 0, VUI_PAD_SRC_BUTTON, 1, 0); }},
      {"reset player 9", false, [](LauncherModel* m) { launcher_binds_reset_player(m, 9); }},
      {"hotkey 16", false, [](LauncherModel* m) { launcher_binds_set_hotkey(m, 16, SDLK_a, 0); }},
      {"hotkey -1", false, [](LauncherModel* m) { launcher_binds_set_hotkey(m, -1, SDLK_a, 0); }},
      {"rename player 0", false, [](LauncherModel* m) { launcher_binds_rename_psx_gamepad(m, 0, "X"); }},
      {"rename empty", false, [](LauncherModel* m) { launcher_binds_rename_psx_gamepad(m, 1, ""); }},
      {"save pad player 9", false, [](LauncherModel* m) { launcher_binds_save_psx_gamepad(m, 9); }},
      {"delete player 0", false, [](LauncherModel* m) { launcher_binds_delete_psx_gamepad(m, 0); }},
      {"delete keyboard player", false, [](LauncherModel* m) { launcher_binds_delete_psx_gamepad(m, 2); }},
      {"N64 field on the PSX", false, [](LauncherModel* m) { launcher_binds_set_field(m, 1, 0, 0, 1, 4); }},
      {"camera on the PSX", false, [](LauncherModel* m) { launcher_binds_set_camera(m, 0, 4); }},
      {"camera reset on the PSX", false, [](LauncherModel* m) { launcher_binds_reset_camera(m); }},
      {"unknown: slot", true, [](LauncherModel* m) { launcher_binds_set_button_slot(m, 1, CROSS, 0, 4); }},
      {"unknown: pad", true,
       [](LauncherModel* m) { launcher_binds_set_pad_button(m, 1, CROSS, VUI_PAD_SRC_BUTTON, 1, 0); }},
      {"unknown: sync", true, [&](LauncherModel* m) { launcher_binds_sync_psx_pad_sources(m, pads, 1); }},
      {"unknown: prepare", true, [&](LauncherModel* m) { launcher_binds_prepare_psx_launch(m, pads, 1); }},
      {"unknown: hydrate", true, [](LauncherModel* m) { launcher_binds_hydrate_psx_pad_names(m); }},
      {"unknown: apply", true, [](LauncherModel* m) { launcher_binds_apply_psx_pad_profile(m, 0); }},
      {"unknown: rename", true, [](LauncherModel* m) { launcher_binds_rename_psx_gamepad(m, 1, "X"); }},
      {"unknown: save pad", true, [](LauncherModel* m) { launcher_binds_save_psx_gamepad(m, 1); }},
      {"unknown: save keys", true, [](LauncherModel* m) { launcher_binds_save_psx_keyboard(m, 1); }},
      {"unknown: delete", true, [](LauncherModel* m) { launcher_binds_delete_psx_gamepad(m, 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Folder f;
    write_text(f.config, "[KeyMap]\nTurbo = F9\n");
    auto m = psx_model(8, true);
    f.load(m.get());
    // Player 1 gets a real pad, so that the calls for an unknown system would have something to
    // rename, save or delete if they went through.
    on_gamepad(m.get(), 0, kG1, "Pad One");
    // Swapped only after loading, so the files and labels start out as valid PlayStation ones.
    if (c.unknown_code) m->profile = &unknown;
    const FileStamp config(f.config), keys(f.keybinds), input(f.input);
    auto before = std::make_unique<LauncherModel>();
    // Copied and compared as raw bytes, which covers every field and label at once. memcpy carries
    // the padding over as well; a member-wise copy need not, and memcmp could then report a false
    // difference.
    std::memcpy(before.get(), m.get(), sizeof(LauncherModel));
    c.call(m.get());
    EXPECT_EQ(std::memcmp(before.get(), m.get(), sizeof(LauncherModel)), 0);
    EXPECT_TRUE(FileStamp(f.config) == config);
    EXPECT_TRUE(FileStamp(f.keybinds) == keys);
    EXPECT_TRUE(FileStamp(f.input) == input);
  }
}

TEST(LauncherBinds, NullModelDoesNothing) {
  TempDir dir;
  // The null paths would fall back to the working folder, so a file created by mistake would land
  // here and fail the last check.
  InFolder in(dir.path());
  const LauncherPad pads[1] = {pad(3, "Pad One", kG1)};
  launcher_binds_load(nullptr, nullptr, nullptr);
  launcher_binds_refresh(nullptr);
  launcher_binds_set_button(nullptr, 1, 0, 4);
  launcher_binds_set_button_slot(nullptr, 1, 0, 0, 4);
  launcher_binds_set_field(nullptr, 1, 0, 0, 1, 4);
  launcher_binds_set_pad_button(nullptr, 1, 0, 1, 1, 0);
  launcher_binds_reset_player(nullptr, 1);
  launcher_binds_set_hotkey(nullptr, 0, SDLK_a, 0);
  launcher_binds_set_camera(nullptr, 0, 4);
  launcher_binds_reset_camera(nullptr);
  launcher_binds_refresh_camera(nullptr);
  launcher_binds_hydrate_psx_pad_names(nullptr);
  launcher_binds_sync_psx_pad_sources(nullptr, pads, 1);
  launcher_binds_apply_psx_pad_profile(nullptr, 0);
  launcher_binds_rename_psx_gamepad(nullptr, 1, "X");
  launcher_binds_save_psx_gamepad(nullptr, 1);
  launcher_binds_save_psx_keyboard(nullptr, 1);
  launcher_binds_delete_psx_gamepad(nullptr, 1);
  launcher_binds_prepare_psx_launch(nullptr, pads, 1);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// ---- PlayStation gamepad players.

TEST(LauncherBinds, SyncGivesOnePadToBothGamepadPlayers) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  on_gamepad(m.get(), 0);
  on_gamepad(m.get(), 1);
  const LauncherPad pads[2] = {pad(4, "", ""), pad(7, "Pad One", kG1)};
  // Only the second entry is passed, a single pad. Both players wait for one, and with no other
  // pad free they share it, under the same GUID and instance id.
  launcher_binds_sync_psx_pad_sources(m.get(), pads + 1, 1);
  for (int p = 0; p < 2; ++p) {
    EXPECT_STREQ(m->settings.pad_guid[p], kG1);
    EXPECT_EQ(m->pad_instance_id[p], 7);
    EXPECT_STREQ(m->pad_name[p], "Pad One");
  }
  // A pad without GUID is passed over while another is free.
  on_gamepad(m.get(), 1);
  // Player 1 still holds Pad One. Player 2 passes over pad 4, which has no GUID, and pad 7, which
  // is taken, and so gets Pad Two.
  const LauncherPad three[3] = {pad(4, "Gamepad", ""), pad(7, "Pad One", kG1), pad(9, "Pad Two", kG2)};
  launcher_binds_sync_psx_pad_sources(m.get(), three, 3);
  EXPECT_STREQ(m->settings.pad_guid[1], kG2);
  EXPECT_STREQ(m->pad_name[1], "Pad Two");
}

TEST(LauncherBinds, SyncWithoutPadsTakesTheFirstFreeRememberedPad) {
  Folder f;
  // One pad is known by its name, the other two only by their mapping sections. All three count as
  // remembered, which gives the 3 below.
  write_text(f.input, std::string("[gamepads]\n") + kG1 + " = Pad One\n\n[mapping." + kG2 +
                          "]\ndeadzone = 20\n\n[mapping." + kG3 + "]\ndeadzone = 30\n");
  auto m = psx_model();
  // Set before loading, because the load fills in the stored name for a GUID the model already
  // holds.
  on_gamepad(m.get(), 0, kG1);
  on_gamepad(m.get(), 1);
  f.load(m.get());
  EXPECT_STREQ(m->pad_name[0], "Pad One");  // hydrated from the store
  launcher_binds_sync_psx_pad_sources(m.get(), nullptr, 0);
  EXPECT_STREQ(m->settings.pad_guid[1], kG2);
  // A pad without a stored name is shown by an ellipsis and the last eight digits of its GUID. The
  // literal is split because a hex escape takes in all hex digits that follow: \xA6 would
  // otherwise swallow the digits after it.
  EXPECT_STREQ(m->pad_name[1], "Controller \xE2\x80\xA6" "02000000");
  // A remembered pad is not plugged in, so the player has its GUID but no SDL instance.
  EXPECT_EQ(m->pad_instance_id[1], LAUNCHER_PAD_NONE);
  EXPECT_EQ(launcher_binds_psx_known_count(), 3);
  EXPECT_EQ(launcher_binds_psx_name_is_custom(""), 0);
}

TEST(LauncherBinds, UnpluggingKeepsTheGuidAndShowsTheStoredName) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  on_gamepad(m.get(), 0);
  const LauncherPad one = pad(5, "Pad One", kG1);
  launcher_binds_sync_psx_pad_sources(m.get(), &one, 1);
  // Binding a button records the pad in input.ini, which is where its name comes from after it is
  // unplugged.
  launcher_binds_set_pad_button(m.get(), 1, CROSS, VUI_PAD_SRC_BUTTON, SDL_CONTROLLER_BUTTON_X, 0);
  EXPECT_EQ(m->pad_instance_id[0], 5);
  // The generic name stands in for a lost one; the next sync has to replace it with the stored
  // name.
  std::strcpy(m->pad_name[0], "Gamepad");
  launcher_binds_sync_psx_pad_sources(m.get(), nullptr, 0);
  // The GUID and the gamepad source stay, so the player keeps the mapping while the pad is away.
  // Only the instance id goes, since it stands for a live connection.
  EXPECT_STREQ(m->settings.pad_guid[0], kG1);
  EXPECT_EQ(m->pad_instance_id[0], LAUNCHER_PAD_NONE);
  EXPECT_STREQ(m->pad_name[0], "Pad One");
  EXPECT_EQ(m->settings.player_source[0], 2);
}

TEST(LauncherBinds, ChosenNamesSurviveAndChangedDeviceNamesAreWritten) {
  Folder f;
  auto m = psx_model();
  f.load(m.get());
  on_gamepad(m.get(), 0, kG1, "Pad One");
  on_gamepad(m.get(), 1, kG2, "Pad Two");
  // Renaming also marks the name as chosen. The device goes on reporting "Pad One", which must not
  // overwrite it.
  launcher_binds_rename_psx_gamepad(m.get(), 1, "Left Hand");
  EXPECT_EQ(launcher_binds_psx_name_is_custom(kG1), 1);
  const FileStamp renamed(f.input);
  LauncherPad pads[2] = {pad(5, "Pad One", kG1), pad(6, "Pad Two", kG2)};
  launcher_binds_sync_psx_pad_sources(m.get(), pads, 2);
  EXPECT_STREQ(m->pad_name[0], "Left Hand");
  // Nothing differed from the store, so the sync must not write.
  EXPECT_TRUE(FileStamp(f.input) == renamed);

  // Player 2's pad was never renamed, so a new device name is taken over and written to the store.
  std::strcpy(pads[1].name, "Pad Two Mk II");
  launcher_binds_sync_psx_pad_sources(m.get(), pads, 2);
  EXPECT_STREQ(m->pad_name[1], "Pad Two Mk II");
  const std::string pads_section = section(read_text(f.input), "gamepads");
  EXPECT_TRUE(contains(pads_section, std::string(kG2) + " = Pad Two Mk II\n")) << pads_section;
  EXPECT_TRUE(contains(pads_section, std::string(kG1) + " = Left Hand\n")) << pads_section;
}

TEST(LauncherBinds, DeletingASharedPadSwitchesEveryHolderToTheKeyboard) {
  Folder f;
  auto m = psx_model(4, true);
  f.load(m.get());
  on_gamepad(m.get(), 0, kG1, "Pad One");
  on_gamepad(m.get(), 1, kG1, "Pad One");
  on_gamepad(m.get(), 2, kG2, "Pad Two");
  launcher_binds_save_psx_gamepad(m.get(), 1);
  launcher_binds_save_psx_gamepad(m.get(), 3);
  ASSERT_TRUE(contains(read_text(f.input), std::string("[mapping.") + kG1 + "]"));
  // Player 2 asks for the deletion although the mapping was saved through player 1. It goes by
  // GUID, so both holders lose the pad and player 3, on another GUID, keeps his.
  launcher_binds_delete_psx_gamepad(m.get(), 2);
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(m->settings.player_source[p], 1);
    EXPECT_STREQ(m->settings.pad_guid[p], "");
    EXPECT_STREQ(m->pad_name[p], "");
  }
  EXPECT_STREQ(m->settings.pad_guid[2], kG2);
  const std::string text = read_text(f.input);
  // The GUID has to vanish from the whole file, from the names under [gamepads] as well as from
  // its mapping section.
  EXPECT_FALSE(contains(text, kG1)) << text;
  EXPECT_TRUE(contains(text, std::string("[mapping.") + kG2 + "]"));
}

TEST(LauncherBinds, LaunchRecordsEveryGamepadPlayersPad) {
  Folder f;
  auto m = psx_model(4);  // multitap off: two players shown
  f.load(m.get());
  ASSERT_EQ(launcher_model_visible_player_count(m.get()), 2);
  on_gamepad(m.get(), 0);
  on_gamepad(m.get(), 2);
  m->settings.deadzone_pct[0] = 25;
  // Out of range on purpose: 140 percent has to be written as 100, while player 1's 25 passes
  // unchanged.
  m->settings.deadzone_pct[2] = 140;
  const LauncherPad pads[2] = {pad(5, "Pad One", kG1), pad(6, "Pad Two", kG2)};
  launcher_binds_sync_psx_pad_sources(m.get(), pads, 2);
  EXPECT_STREQ(m->settings.pad_guid[0], kG1);
  EXPECT_STREQ(m->settings.pad_guid[2], "");  // not shown, not synchronised
  // Assigning pads alone stores no mapping. The leading newline restricts the search to a header
  // at the start of a line.
  EXPECT_FALSE(contains(read_text(f.input), "\n[mapping."));

  // Preparing a launch also covers player 3, who is not on screen. Pad One is held by player 1, so
  // he gets Pad Two, and both pads are written with full mappings for the game to read.
  launcher_binds_prepare_psx_launch(m.get(), pads, 2);
  EXPECT_STREQ(m->settings.pad_guid[2], kG2);
  EXPECT_EQ(m->pad_instance_id[2], 6);
  const std::string text = read_text(f.input);
  const std::string one = section(text, std::string("mapping.") + kG1);
  EXPECT_TRUE(contains(one, "deadzone  = 25\n")) << text;
  EXPECT_TRUE(contains(one, "name_custom = 0\n")) << text;
  EXPECT_TRUE(contains(one, "cross     = a\n")) << text;
  EXPECT_TRUE(contains(section(text, std::string("mapping.") + kG2), "deadzone  = 100\n")) << text;
  EXPECT_TRUE(contains(section(text, "gamepads"), std::string(kG1) + " = Pad One\n")) << text;
  EXPECT_TRUE(contains(section(text, "gamepads"), std::string(kG2) + " = Pad Two\n")) << text;

  testing::internal::CaptureStdout();
  load_input_config(f.dir.path());
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(controller_maps_by_guid.count(kG1), 1u);
  EXPECT_EQ(controller_maps_by_guid.count(kG2), 1u);
}

TEST(LauncherBinds, LaunchGivesPlayerOneTheFirstPadAndLaterPlayersAFreeOne) {
  Folder f;
  auto m = psx_model(4, true);
  f.load(m.get());
  on_gamepad(m.get(), 1, kG2, "Pad Two");
  on_gamepad(m.get(), 0);
  on_gamepad(m.get(), 2);
  on_gamepad(m.get(), 3);
  // Player 1 takes the first pad outright, even one player 2 holds; the
  // others avoid only pads of lower players, and the empty GUID is no skip.
  // A device called "Gamepad" has no name to give.
  const LauncherPad pads[3] = {pad(6, "Gamepad", kG2), pad(4, "Gamepad", ""), pad(5, "Pad One", kG1)};
  launcher_binds_prepare_psx_launch(m.get(), pads, 3);
  EXPECT_STREQ(m->settings.pad_guid[0], kG2);
  EXPECT_STREQ(m->pad_name[1], "Pad Two");
  EXPECT_TRUE(contains(section(read_text(f.input), "gamepads"), std::string(kG2) + " = Pad Two\n"));
  // Player 3 skips the first pad, which lower players hold, and takes the second, instance 4,
  // which has no GUID. The sync above would pass over such a pad while another is free; here it is
  // taken although Pad One is still unused.
  EXPECT_STREQ(m->settings.pad_guid[2], "");
  EXPECT_EQ(m->pad_instance_id[2], 4);
  EXPECT_STREQ(m->settings.pad_guid[3], "");
}

TEST(LauncherBinds, ApplyingAProfileLoadsItsDeadZone) {
  Folder f;
  // The name stored in the mapping section differs from the one the player is given below, which
  // shows that the stored one wins.
  write_text(f.input, std::string("[mapping.") + kG1 + "]\ndeadzone = 35\nname = Stored One\n");
  auto m = psx_model();
  f.load(m.get());
  on_gamepad(m.get(), 0, kG1, "Pad One");
  on_gamepad(m.get(), 1, kG2, "Pad Two");
  // This call takes a player index from 0, unlike most of the facade.
  launcher_binds_apply_psx_pad_profile(m.get(), 0);
  launcher_binds_apply_psx_pad_profile(m.get(), 1);
  EXPECT_EQ(m->settings.deadzone_pct[0], 35);
  EXPECT_STREQ(m->pad_name[0], "Stored One");
  // Pad Two has no stored profile, so its dead zone becomes the default of 10 and its name stays.
  EXPECT_EQ(m->settings.deadzone_pct[1], 10);
  EXPECT_STREQ(m->pad_name[1], "Pad Two");
  // Clamped to player 8, who is on no gamepad.
  auto before = std::make_unique<LauncherModel>();
  std::memcpy(before.get(), m.get(), sizeof(LauncherModel));
  launcher_binds_apply_psx_pad_profile(m.get(), 99);
  EXPECT_EQ(std::memcmp(before.get(), m.get(), sizeof(LauncherModel)), 0);
}

TEST(LauncherBinds, SteadySyncLeavesInputIniUntouched) {
  Folder f;
  auto m = psx_model(8, true);
  f.load(m.get());
  std::vector<LauncherPad> pads;
  std::vector<std::string> guids;
  for (int i = 0; i < 8; ++i) {
    // 16 + 4 + 12 digits make the full 32, with a different group, 1000 to 1007, for each pad.
    guids.push_back("03000000dddd0000" + std::to_string(1000 + i) + "000000000000");
    pads.push_back(pad(10 + i, ("Pad " + std::to_string(i)).c_str(), guids.back().c_str()));
    on_gamepad(m.get(), i);
  }
  launcher_binds_prepare_psx_launch(m.get(), pads.data(), 8);  // every pad remembered
  // One sync first, to let the model settle, since the comparison below is about repeated calls
  // and not about the first.
  launcher_binds_sync_psx_pad_sources(m.get(), pads.data(), 8);
  const FileStamp before(f.input);
  auto model_before = std::make_unique<LauncherModel>();
  std::memcpy(model_before.get(), m.get(), sizeof(LauncherModel));
  // The sync may run once per frame, so a steady state must cost no file writes and must not
  // shuffle the pads among the players.
  for (int frame = 0; frame < 600; ++frame) launcher_binds_sync_psx_pad_sources(m.get(), pads.data(), 8);
  EXPECT_TRUE(FileStamp(f.input) == before);
  EXPECT_EQ(std::memcmp(model_before.get(), m.get(), sizeof(LauncherModel)), 0);
  for (int p = 0; p < 8; ++p) EXPECT_EQ(m->settings.pad_guid[p], guids[p]);
}
