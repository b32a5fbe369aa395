// Binding labels (buttons, axis directions, chords, cut to the caller's 48
// bytes), the hotkeys the panel offers and its columns, and the Assist
// Tools view's rules, checked directly; the panels drawn in headless frames.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include <SDL.h>

#include "launcher/pages/launcher_input_panels.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_panels.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"

using namespace input_panels;

namespace {

// The label with canary bytes after the 48 the caller owns.
std::string label(int code) {
  // Larger than the 48 bytes the function may use, so a write slightly past them lands in the 16
  // canary bytes and not in foreign memory.
  char buf[64];
  memset(buf, '@', sizeof buf);
  settings_pad_label(code, buf);
  for (size_t i = 48; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '@') << "written past the buffer for " << code;
  // The bounded length keeps a label without a terminator from being read into the canaries; it
  // would come back 48 long and fail the comparison.
  return std::string(buf, strnlen(buf, 48));
}

// Only for buttons SDL has a name for: it returns null for others, and a string can't be built
// from null.
std::string button(int b) { return SDL_GameControllerGetStringForButton(static_cast<SDL_GameControllerButton>(b)); }

}  // namespace

TEST(PadLabels, CodesReadAsButtonsAxesAndChords) {
  const std::string x0 = SDL_GameControllerGetStringForAxis(SDL_CONTROLLER_AXIS_LEFTX);
  // Codes 1 to 99 are a button number plus one. From 100 on, each axis takes two codes, minus then
  // plus, so 999 is axis (999 - 100) / 2 = 449, plus. From 1000 on, the rest is a bit mask of
  // buttons: 1003 leaves 3, bits 0 and 1, and 1000 leaves no button at all.
  const struct {
    int code;
    std::string want;
  } rows[] = {
      {1, button(0)},
      {101, x0 + "+"},
      {100, x0 + "-"},
      {999, "axis+"},  // no axis 449
      {998, "axis-"},
      {1000, "(unbound)"},
      {1003, button(0) + " + " + button(1)},
      {0, "(unbound)"},
      {-1, "(unbound)"},
      {INT_MIN, "(unbound)"},
      {5, "select"},  // back
      {8, "l3"},
      {9, "r3"},
      {10, "l1"},
      {11, "r1"},
      {30, "button"},  // button 29 has no SDL name
      {99, "button"},
  };
  for (const auto& r : rows) EXPECT_EQ(label(r.code), r.want) << r.code;
}

TEST(PadLabels, LongChordsAreCutAt47) {
  // The first eleven buttons joined: far past 47 characters.
  std::string full;
  // Uses the panel's own button names, since some differ from SDL's, such as select for back.
  for (int b = 0; b < 11; ++b) full += (b ? " + " : "") + std::string(settings_pad_button_label(b));
  // Without a text longer than 47 the comparison below would pass with nothing cut.
  ASSERT_GT(full.size(), 47u);
  // 0x7FF has the low eleven bits set, one for each button joined above. 47 characters and the
  // terminator fill the 48 bytes.
  EXPECT_EQ(label(1000 + 0x7FF), full.substr(0, 47));
  // INT_MAX: a chord of 31 buttons, far past the scratch text too.
  const std::string most = label(INT_MAX);
  EXPECT_EQ(most.size(), 47u);
  // A chord lists its lowest button first. INT_MAX - 1000 is 0x7FFFFC17, whose lowest set bit is
  // 0, so the label starts with button 0; its one-letter name and " + " make the four characters
  // compared.
  EXPECT_EQ(most.substr(0, 4), std::string(settings_pad_button_label(
                                    __builtin_ctz(static_cast<unsigned>(INT_MAX) - 1000u))) +
                                    " + ");
}

TEST(HotkeysPanel, OfferedHotkeysAndColumns) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  launcher_model_init(m.get(), nullptr, &info, nullptr);
  ASSERT_NE(m->profile, nullptr);
  // Bit n stands for hotkey n: 0xC391 has bits 0, 4, 7, 8, 9, 14 and 15 set, the seven counted on
  // the next line.
  EXPECT_EQ(offered_hotkeys(m.get()), 0xC391u);
  EXPECT_EQ(__builtin_popcount(offered_hotkeys(m.get())), 7);
  // The solar flag adds three hotkeys to the seven.
  m->solar_available = 1;
  EXPECT_EQ(__builtin_popcount(offered_hotkeys(m.get())), 10);
  m->solar_available = 0;
  m->profile = nullptr;
  // Without a profile the first eleven are offered, and a null model gets the same answer.
  EXPECT_EQ(offered_hotkeys(m.get()), 0x7FFu);  // hotkeys 0..10
  EXPECT_EQ(offered_hotkeys(nullptr), 0x7FFu);

  // One column for each full 280 of width, held between 1 and 3: 559 still gives one, 560 gives
  // two, and 5000 stops at three. Zero and negative widths also give one.
  const struct {
    float w;
    int cols;
  } rows[] = {{0, 1}, {-5, 1}, {279, 1}, {280, 1}, {559, 1}, {560, 2}, {840, 3}, {5000, 3}};
  for (const auto& r : rows) EXPECT_EQ(hotkey_columns(r.w), r.cols) << r.w;
}

TEST(AssistTools, SpeedRangeExplanationAndKeyNames) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  launcher_model_init(m.get(), nullptr, &info, nullptr);
  // With equal limits there is no speed to choose, so the control is not offered.
  m->fast_forward_min = m->fast_forward_max = 3;
  EXPECT_FALSE(speed_offered(m.get()));
  m->fast_forward_max = 8;
  EXPECT_TRUE(speed_offered(m.get()));
  const std::string builtin = assist_explanation(nullptr);
  // rfind from position 0 can only match at the start, so this tests the prefix.
  EXPECT_EQ(builtin.rfind("This optional host mode", 0), 0u);
  // An empty description counts as none and falls back to the built-in text.
  m->assist_description = "";
  EXPECT_EQ(assist_explanation(m.get()), builtin);
  m->assist_description = "100%s ## host";
  EXPECT_STREQ(assist_explanation(m.get()), "100%s ## host");
  EXPECT_STREQ(shortcut_key_label(SDL_SCANCODE_Q), "Q");
  // Covers 0, a negative code, the first code past SDL's table and the largest int; each must give
  // a fixed text.
  for (int code : {0, -3, int(SDL_NUM_SCANCODES), INT_MAX}) EXPECT_STREQ(shortcut_key_label(code), "(unbound)") << code;
}

TEST(InputPanel, OfferedOnlyWithMultitapAnalogOrStylus) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  // One player rules out a multitap, so the first check sees a game with no reason to offer the
  // panel.
  info.player_count = 1;
  launcher_model_init(m.get(), nullptr, &info, nullptr);
  EXPECT_FALSE(avail_input(m.get()));
  m->player_count = 4;  // a multitap game
  EXPECT_TRUE(avail_input(m.get()));
}

// The PS1 host's four shortcuts with hostile names, the hotkeys and input
// panels, with captures running: drawn without a crash, the captures kept.
TEST(InputPanels, DrawWithHostileTextsAndCaptures) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.player_count = 4;
  launcher_model_init(m.get(), nullptr, &info, nullptr);
  static const char* const kRows[] = {"Rewind %s%n", "Save ##states", "Fast-forward\x01", "Fast-forward toggle"};
  m->settings_bindings = 1;
  // The model keeps this pointer, so the array has to outlive the drawing.
  m->shortcut_labels = kRows;
  m->shortcut_count = 4;
  // INT_MAX is a chord whose label has to be cut, and 100000 lies beyond SDL's key codes, so both
  // label limits are met while drawing.
  m->settings.shortcut_pad[1] = INT_MAX;
  m->settings.shortcut_keys[2] = 100000;
  strcpy(m->hotkey_labels[0], "%s%s##x");
  // Starts a pad capture for the last of the four shortcuts, index 3; the checks at the end expect
  // it still waiting after three frames.
  launcher_model_begin_assist_capture(m.get(), 3, 1);
  const LauncherTheme t = launcher_theme_for_system("psx");
  launcher_theme_set_current(&t);
  tw_test::HeadlessImGui ui(1100, 900);
  for (int f = 0; f < 3; ++f)
    ui.frame([&] {
      draw_assist_tools(m.get(), t);
      panel_input_draw(m.get(), t);
      panel_hotkeys_draw(m.get(), t);
    });
  EXPECT_TRUE(m->capturing && m->capture_assist && m->capture_pad);
  EXPECT_EQ(m->capture_button, 3);
  // The current theme points at the local t, so it is cleared before t goes away.
  launcher_theme_set_current(nullptr);
}
