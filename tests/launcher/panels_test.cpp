// The panel registry and its availability rules, the shell's small rules
// (Back targets, the lobby's mods line, gamepad button labels) and the emoji
// sprites' private-use code points.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <SDL.h>

#include "launcher/theme/emoji_sprites.h"
#include "launcher/theme/launcher_i18n.h"
#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/shell/launcher_panels.h"
#include "launcher/shell/launcher_views.h"

namespace {

// The model is static, so each call re-initialises and returns the same object. What a test sets
// on it stays until the next call, and the returned pointer stays valid after the function ends.
LauncherModel* psx_model() {
  static LauncherModel m;
  VantleLauncherCGameInfo info{};
  info.system_name = "PLAYSTATION";
  launcher_model_init(&m, nullptr, &info, nullptr);
  return &m;
}

}  // namespace

TEST(LauncherPanels, LookupsAreExactAndTheTableEnds) {
  int rows = 0;
  // The table ends at a row with an empty id, which is not counted in the 12. Comparing addresses
  // also catches a duplicate id, since a lookup returns just one row for it.
  for (const LauncherPanel* p = launcher_panels_all(); p->id[0]; ++p) {
    EXPECT_EQ(launcher_panel_find(p->id), p);
    EXPECT_NE(p->draw, nullptr) << p->id;
    ++rows;
  }
  EXPECT_EQ(rows, 12);
  // These are near misses in case, length and trailing space. The empty id matters because the end
  // row carries it: a search that compared ids before testing for the end would return that row.
  for (const char* id : {"Game", "", "gam", "games", "controller "}) EXPECT_EQ(launcher_panel_find(id), nullptr) << id;
  EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
}

TEST(LauncherPanels, AvailabilityRulesAndComposition) {
  LauncherModel* m = psx_model();
  const LauncherPanel* save = launcher_panel_find("save");
  // Memory cards: the PlayStation's dashboard has its cards whether or not
  // the game keeps a battery save.
  m->save_available = 0;
  EXPECT_EQ(launcher_panel_available(save, m), 1);
  EXPECT_EQ(find_composed(kLauncherProfilePsx.panels_dashboard, "save", m), save);
  // A battery-save system offers it only with a save file.
  LauncherSystemProfile battery = kLauncherProfileSnes;
  // The battery profile is a local copy and the model is static, so the PSX pointer is kept here
  // and put back below. The later checks depend on it, and the local dies with the test.
  const LauncherSystemProfile* psx = m->profile;
  m->profile = &battery;
  EXPECT_EQ(launcher_panel_available(save, m), 0);
  m->save_available = 1;
  EXPECT_EQ(launcher_panel_available(save, m), 1);
  m->profile = psx;
  // Transfer Pak slots do not bring the panel into a list without it.
  m->tpak_ports = 2;
  // Available and composed are separate questions: the panel passes its own rule here, yet the
  // lookup gives null because the dashboard's list does not name it.
  EXPECT_TRUE(avail_tpak(m));
  EXPECT_EQ(find_composed(kLauncherProfilePsx.panels_dashboard, "tpak", m), nullptr);
  // A model without profile: "video" is always there, "save" never.
  LauncherModel bare{};
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("video"), &bare), 1);
  EXPECT_EQ(launcher_panel_available(launcher_panel_find("video"), nullptr), 1);
  // With a save present, the missing profile is the one reason left for the panel to be refused.
  bare.save_available = 1;
  EXPECT_EQ(launcher_panel_available(save, &bare), 0);
  EXPECT_EQ(launcher_panel_available(nullptr, m), 0);
  // The PSX settings list, in order, through the registry: "input" only
  // with the multitap (more than two players), "system" with a BIOS.
  auto shown = [m] {
    std::string s;
    // The id list ends with a null pointer. Each id found is followed by a space, so the expected
    // strings end in one too.
    for (const char* const* id = kLauncherProfilePsx.panels_settings; *id; ++id)
      if (find_composed(kLauncherProfilePsx.panels_settings, *id, m)) s += std::string(*id) + " ";
    return s;
  };
  m->bios_required = 0;
  EXPECT_EQ(shown(), "video audio hotkeys ");
  m->bios_required = 1;
  m->player_count = 4;
  // The order is that of the profile's list, not the order in which the two fields were set.
  EXPECT_EQ(shown(), "video audio input system hotkeys ");
  EXPECT_EQ(find_composed(nullptr, "video", m), nullptr);
  EXPECT_EQ(find_composed(kLauncherProfilePsx.panels_controller, "", m), nullptr);
  EXPECT_NE(find_composed(kLauncherProfilePsx.panels_controller, "controller_config", m), nullptr);
}

TEST(LauncherShellRules, BackTargetsAndLobbyModsLine) {
  // Indexed by view number: views 3 and 9 go back to 8, the others to 0. From view 3, two steps
  // back therefore lead 3, 8, 0.
  const int back[10] = {0, 0, 0, 8, 0, 0, 0, 0, 0, 8};
  for (int v = 0; v < 10; ++v) EXPECT_EQ(launcher_view_back_target(v), back[v]) << v;

  struct Feature {
    const char* name;
    int enabled;
  };
  static std::vector<Feature> features;
  // The callbacks are plain function pointers, so their lambdas cannot capture. They reach the
  // features through the static vector instead.
  static VantleLauncherCModProvider with_count{};
  with_count.feature_count = [](void*) { return static_cast<int>(features.size()); };
  with_count.feature_get = [](void*, int i, VantleLauncherCModFeature* out) {
    std::memset(out, 0, sizeof *out);
    // The index is used unchecked, so the caller has to stay below feature_count.
    std::snprintf(out->name, sizeof out->name, "%s", features[static_cast<size_t>(i)].name);
    out->enabled = features[static_cast<size_t>(i)].enabled;
    return 1;
  };
  static VantleLauncherCModProvider no_count{};
  LauncherModel m{};
  // The line names the first enabled feature and counts the other enabled ones. With A, C and D on
  // and B off it reads "A +2 more".
  struct Case {
    const VantleLauncherCModProvider* provider;
    std::vector<Feature> features;
    const char* line;
  } cases[] = {
      {nullptr, {}, "LOBBY"},
      {&no_count, {}, "Mods: vanilla match"},
      {&with_count, {{"Speed", 0}}, "Mods: vanilla match"},
      {&with_count, {{"Speed", 0}, {"Widescreen", 1}}, "Mods: Widescreen"},
      {&with_count, {{"A", 1}, {"B", 0}, {"C", 1}, {"D", 1}}, "Mods: A +2 more"},
  };
  for (const Case& c : cases) {
    // Filled before the status call, because the callbacks read the vector while that call runs.
    features = c.features;
    m.mod_provider = c.provider;
    char line[192];
    launcher_lobby_mods_status(&m, line, sizeof line);
    EXPECT_STREQ(line, c.line);
  }
}

TEST(LauncherShellRules, PadButtonLabels) {
  // The last two rows lie just outside SDL's button range, at -1 and one past the last button, and
  // get the generic label.
  const struct {
    int button;
    const char* label;
  } cases[] = {{SDL_CONTROLLER_BUTTON_A, "a"},
               {SDL_CONTROLLER_BUTTON_BACK, "select"},
               {SDL_CONTROLLER_BUTTON_START, "start"},
               {SDL_CONTROLLER_BUTTON_LEFTSTICK, "l3"},
               {SDL_CONTROLLER_BUTTON_RIGHTSTICK, "r3"},
               {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, "l1"},
               {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, "r1"},
               {SDL_CONTROLLER_BUTTON_DPAD_UP, "dpup"},
               {-1, "button"},
               {SDL_CONTROLLER_BUTTON_MAX, "button"}};
  for (const auto& c : cases) EXPECT_STREQ(settings_pad_button_label(c.button), c.label) << c.button;
}

TEST(LauncherShellRules, EmojiCodepointsAndTexts) {
  // 1024 sprites map to 0xE000 through 0xE3FF, as 0xE000 + 1023 = 0xE3FF. A bad index gives code
  // point 0, but a bad code point gives -1, because 0 is a valid index.
  EXPECT_EQ(emoji_codepoint(0), 0xE000u);
  EXPECT_EQ(emoji_codepoint(1023), 0xE3FFu);
  EXPECT_EQ(emoji_codepoint(1024), 0u);
  EXPECT_EQ(emoji_codepoint(-1), 0u);
  EXPECT_EQ(emoji_index_of(0xE000), 0);
  EXPECT_EQ(emoji_index_of(0xE3FF), 1023);
  EXPECT_EQ(emoji_index_of(0xE400), -1);
  EXPECT_EQ(emoji_index_of(0xDFFF), -1);
  EXPECT_STREQ(launcher_i18n_language(), "en");
  EXPECT_STREQ(launcher_i18n_text(nullptr), "");
  EXPECT_STREQ(launcher_i18n_text("Play"), "Play");
}
