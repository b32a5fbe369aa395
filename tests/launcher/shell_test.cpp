// The shell's views on a headless ImGui context: the dashboard's layouts
// (panel calls recorded through linker stand-ins), PLAY and its pre-launch
// steps, the lobby's input-delay rule, the disabled-PLAY tooltip and the
// pages' texts.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launcher/theme/launcher_i18n.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"

namespace {

// What the dashboard drew: "<panel>@<innermost window name's last part>".
std::vector<std::string> g_calls;
int g_can_launch = -1;  // -1: the real rule

// Has to run inside a window, as it takes the panel's place from the name of the current one. It
// also notes whether the game or save panel is told to fill the height, which can only be asked at
// the time of the call.
void record(const char* panel) {
  std::string win = ImGui::GetCurrentWindow()->Name;
  const size_t slash = win.rfind('/');
  if (slash != std::string::npos) win = win.substr(slash + 1);
  // The last underscore stands before the hash, so "dash_ctrl_1A2B3C4D" becomes "dash_ctrl" and
  // keeps its own underscore. Names that do not start with "dash_", such as "headless", stay
  // whole.
  const size_t us = win.rfind('_');
  // Child windows are named "<parent>/<id>_<hash>".
  if (us != std::string::npos && win.find("dash_") == 0) win = win.substr(0, us);
  std::string extra;
  if (std::string(panel) == "game" && launcher_dashboard_game_fills()) extra = "+fill";
  if (std::string(panel) == "save" && launcher_dashboard_save_fills()) extra = "+fill";
  g_calls.push_back(std::string(panel) + extra + "@" + win);
}

}  // namespace

extern "C" {
// The linker's wrap option sends calls of a wrapped function to its __wrap_ name and makes the
// original available as __real_. Both must have C linkage so that the names match exactly, and a
// wrapped function missing from the link options would go unrecorded.
void __real_panel_game_draw(LauncherModel*, const LauncherTheme&);
void __real_panel_controller_draw(LauncherModel*, const LauncherTheme&);
void __real_panel_identity_draw(LauncherModel*, const LauncherTheme&);
void __real_panel_save_draw(LauncherModel*, const LauncherTheme&);
void __real_panel_tpak_draw(LauncherModel*, const LauncherTheme&);
int __real_launcher_model_can_launch(const LauncherModel*);
// Records first and then draws the real panel, so the layout takes its normal course and the
// window noted is the one the dashboard chose.
void __wrap_panel_game_draw(LauncherModel* m, const LauncherTheme& t) {
  record("game");
  __real_panel_game_draw(m, t);
}
void __wrap_panel_controller_draw(LauncherModel* m, const LauncherTheme& t) {
  record("controller");
  __real_panel_controller_draw(m, t);
}
void __wrap_panel_identity_draw(LauncherModel* m, const LauncherTheme& t) {
  record("identity");
  __real_panel_identity_draw(m, t);
}
void __wrap_panel_save_draw(LauncherModel* m, const LauncherTheme& t) {
  record("save");
  __real_panel_save_draw(m, t);
}
void __wrap_panel_tpak_draw(LauncherModel* m, const LauncherTheme& t) {
  record("tpak");
  __real_panel_tpak_draw(m, t);
}
// Lets a test decide the answer without building a launchable model. Any value from 0 up is
// returned as it is; a negative one asks the real rule.
int __wrap_launcher_model_can_launch(const LauncherModel* m) {
  return g_can_launch >= 0 ? g_can_launch : __real_launcher_model_can_launch(m);
}
}

namespace {

// Starts from the PlayStation info and changes only the system name and the player count, so
// differences between two models come from these two. The settings are all zero and no medium is
// given.
lm_test::Model model(const char* system, int players = 2) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  info.system_name = system;
  info.player_count = players;
  VantleLauncherCSettings s = lm_test::zero_settings();
  launcher_model_init(m.get(), &s, &info, nullptr);
  return m;
}

// Draws the dashboard in a context of its own and returns the panels in drawing order, joined by
// spaces. The width is passed to the dashboard and is independent of the 1280-pixel display.
std::string calls_of(LauncherModel* m, float width, int frames = 2) {
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  for (int i = 0; i < frames; ++i) {
    // Emptied before each frame, so only the calls of the last frame are returned. ImGui knows the
    // size of a window's contents one frame late, and the second frame sees the settled layout.
    g_calls.clear();
    ui.frame([&] { draw_dashboard(m, t, width); });
  }
  std::string out;
  for (const std::string& c : g_calls) out += (out.empty() ? "" : " ") + c;
  return out;
}

// Overrides the launch rule for one scope. The destructor goes back to the real rule and not to an
// earlier override, so two of these must not be nested.
struct CanLaunch {
  explicit CanLaunch(int v) { g_can_launch = v; }
  ~CanLaunch() { g_can_launch = -1; }
};

}  // namespace

TEST(Shell, DashboardStacksBelow820PixelsAndUsesColumnsFrom820) {
  auto psx = model("PLAYSTATION");
  psx->save_available = 1;
  // Identity is available and yet absent from the expected calls: for this system the dashboard
  // does not draw that panel.
  psx->identity_available = 1;
  EXPECT_EQ(calls_of(psx.get(), 819), "game@headless controller@headless save@headless");
  EXPECT_EQ(calls_of(psx.get(), 820), "game@dash_l controller@dash_r save@dash_r");

  auto three = model("PLAYSTATION", 3);
  three->save_available = 1;
  three->settings.multitap = 1;
  // Makes sure that the multitap setting really shows a third player, since the separate
  // controller column below depends on it.
  ASSERT_GE(launcher_model_visible_player_count(three.get()), 3);
  EXPECT_EQ(calls_of(three.get(), 1000), "game@dash_l controller@dash_ctrl save+fill@dash_r");

  auto snes = model("SUPER NINTENDO");  // no save, no Transfer Pak: both columns fill the height
  EXPECT_EQ(calls_of(snes.get(), 1000), "game+fill@dash_l controller@dash_r");
  auto n64 = model("NINTENDO 64");
  n64->tpak_ports = 2;
  // The Transfer Pak panel comes after the columns and in the outer window, and the game panel no
  // longer fills the height as it did without it.
  EXPECT_EQ(calls_of(n64.get(), 1000), "game@dash_l controller@dash_r tpak@headless");
  EXPECT_EQ(calls_of(n64.get(), 700), "game@headless controller@headless tpak@headless");
}

TEST(Shell, LobbyInputDelayAndPrediction) {
  // The rollback rows stand on both sides of a step: 49 gives 3 and 50 gives 4, 259 gives 9 and
  // 260 gives 10. Without rollback the same 100 ms cost one more, 7 against 6. A negative round
  // trip gives 4, as 0 does, and 700 gives 20.
  const struct {
    int rtt, rollback, delay;
  } cases[] = {
      {100, 0, 7}, {100, 1, 6}, {700, 0, 20}, {0, 0, 4},  {49, 1, 3},   {50, 1, 4},
      {119, 1, 6}, {159, 1, 7}, {199, 1, 8},  {259, 1, 9}, {260, 1, 10}, {-5, 0, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(launcher_lobby_input_delay(c.rtt, c.rollback), c.delay) << c.rtt << " " << c.rollback;
  // The window is not a fixed distance from the delay: 6 gives 10, four more, but 1 gives 6 and
  // not 5, and 14 gives 16 and not 18.
  EXPECT_EQ(launcher_lobby_prediction_window(6), 10);
  EXPECT_EQ(launcher_lobby_prediction_window(1), 6);
  EXPECT_EQ(launcher_lobby_prediction_window(14), 16);
}

// Works on one model and removes one obstacle at a time, so the texts also fix the order in which
// the reasons are tried: BIOS, medium, its size, its verdict, then a running job.
TEST(Shell, DisabledPlayTooltip) {
  auto m = model("PLAYSTATION");
  char why[160];
  const auto tip = [&] {
    launcher_play_disabled_tooltip(m.get(), why, sizeof why);
    return std::string(why);
  };
  m->bios_required = 1;
  m->bios_ok = 0;
  EXPECT_EQ(tip(), "Select a valid BIOS first (or Use OpenBIOS when this build allows it).");
  m->bios_ok = 1;
  m->rom_set = 0;
  EXPECT_EQ(tip(), "Select a valid Disc first");
  m->rom_set = 1;
  // A medium whose size is unknown is treated like no medium at all and gets the same text.
  snprintf(m->rom_size_text, sizeof m->rom_size_text, "--");
  EXPECT_EQ(tip(), "Select a valid Disc first");
  snprintf(m->rom_size_text, sizeof m->rom_size_text, "700 MB");
  m->disc_result.verdict = 3;
  EXPECT_EQ(tip(), "Select a verified Disc first");
  m->disc_result.verdict = 1;
  m->job_running = 1;
  EXPECT_EQ(tip(), "Wait for the current setup job to finish");
  m->job_running = 0;
  // With none of the special reasons left, the tooltip falls back to the general text instead of
  // staying empty.
  EXPECT_EQ(tip(), "Select a valid Disc first");
  // Differs from the first model in the system name only, which is enough to turn "Disc" into
  // "ROM".
  auto gb = model("GAME BOY");
  gb->rom_set = 0;
  launcher_play_disabled_tooltip(gb.get(), why, sizeof why);
  EXPECT_STREQ(why, "Select a valid ROM first");
}

namespace {
int g_commit_result = 1;
std::string g_committed;
const char* g_error = nullptr;
// Stands in for a mod provider's commit: keeps the path it was called with, null as empty, and
// returns the result the test has chosen.
int fake_commit(void*, const char* path) {
  g_committed = path ? path : "";
  return g_commit_result;
}
const char* fake_error(void*) { return g_error; }
}  // namespace

TEST(Shell, PlayStepsBiosPatchModsLaunch) {
  // A launchable disc: PLAY in the footer launches with the settings as they are.
  auto m = model("PLAYSTATION");
  m->rom_set = 1;
  snprintf(m->rom_path, sizeof m->rom_path, "/games/demo.cue");
  {
    // The demo disc is only a path, so the launch rule is overridden to get an enabled PLAY
    // button.
    CanLaunch yes(1);
    tw_test::HeadlessImGui ui(1280, 720);
    const LauncherTheme t = launcher_theme_for_system("psx");
    float play_x = 0, play_y = 0;
    // The position is taken inside the first frame, because the cursor and the free width are
    // known only while the window is being drawn.
    ui.frame([&] {
      const ImVec2 p = ImGui::GetCursorScreenPos();
      // Measured from the right edge and from the top of the footer. These offsets follow the
      // layout in draw_footer: if the button moves there, the click here lands beside it and the
      // test fails without any fault in PLAY.
      play_x = p.x + ImGui::GetContentRegionAvail().x - 105.0f;
      play_y = p.y + 1.5f + 22.25f + 23.0f;
      draw_footer(m.get(), t);
    });
    ui.click(play_x, play_y, [&] {
      draw_footer(m.get(), t);
      return false;
    });
  }
  EXPECT_EQ(m->exit_request, 1);

  // A BIOS that blocks play opens its prompt; nothing launches.
  auto b = model("PLAYSTATION");
  b->bios_required = 1;
  b->rom_set = 1;
  snprintf(b->rom_size_text, sizeof b->rom_size_text, "1 MB");
  // Medium and size are fine, so the BIOS is the only thing left that can stop the launch.
  b->disc_result.verdict = 1;
  snprintf(b->settings.bios_path, sizeof b->settings.bios_path, "/bios/scph.bin");
  b->bios_ok = 0;
  ASSERT_TRUE(launcher_model_bios_blocks_play(b.get()));
  launcher_play_pressed(b.get());
  EXPECT_EQ(b->bios_play_prompt_open, 1);
  EXPECT_EQ(b->exit_request, 0);

  // An enabled ROM patch that cannot be prepared shows the mods page.
  auto p = model("SUPER NINTENDO");
  // The patch is switched on but no patch file is given, so preparing it must fail.
  p->rom_patch_available = 1;
  p->settings.rom_patch_enabled = 1;
  launcher_play_pressed(p.get());
  EXPECT_EQ(p->view, LAUNCHER_VIEW_MODS);
  EXPECT_EQ(p->exit_request, 0);

  // The mod plan must commit for the effective medium.
  VantleLauncherCModProvider prov;
  // Every other callback stays null, so the cases also show that PLAY gets by with a provider that
  // offers commit alone.
  memset(&prov, 0, sizeof prov);
  prov.commit = fake_commit;
  // A failed commit stops the launch and shows the provider's own text. An empty text and a
  // provider without an error callback both lead to the general message, so the user is told
  // something either way. A successful commit launches and leaves the status empty.
  const struct {
    int result;
    const char* error;
    bool has_error_slot;
    int exit;
    const char* message;
  } cases[] = {
      {0, "Mod \"x\" is missing a file.", true, 0, "Mod \"x\" is missing a file."},
      {0, "", true, 0, "The mod operation failed."},
      {0, nullptr, false, 0, "The mod operation failed."},
      {1, nullptr, true, 1, ""},
  };
  for (const auto& c : cases) {
    auto mm = model("PLAYSTATION");
    snprintf(mm->rom_path, sizeof mm->rom_path, "/games/demo.cue");
    // Null is a valid value for this callback, so the code under test has to look before it calls.
    prov.error = c.has_error_slot ? fake_error : nullptr;
    g_error = c.error;
    g_commit_result = c.result;
    mm->mod_provider = &prov;
    launcher_play_pressed(mm.get());
    EXPECT_EQ(mm->exit_request, c.exit);
    EXPECT_STREQ(mm->mod_status, c.message);
    EXPECT_EQ(g_committed, "/games/demo.cue");
  }
}

TEST(Shell, SetupHostClickOnDisabledPlayOpensTheWizard) {
  auto m = model("PLAYSTATION");
  m->codegen_host = 1;
  // PLAY is drawn disabled, but on a host that can run the setup a click on it still has an
  // effect: it opens the wizard and asks for no launch.
  CanLaunch no(0);
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  float x = 0, y = 0;
  ui.frame([&] {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The same footer offsets as in the PLAY test above, and they have to change together with
    // them.
    x = p.x + ImGui::GetContentRegionAvail().x - 105.0f;
    y = p.y + 1.5f + 22.25f + 23.0f;
    draw_footer(m.get(), t);
  });
  ui.click(x, y, [&] {
    draw_footer(m.get(), t);
    return false;
  });
  EXPECT_EQ(m->setup_open, 1);
  EXPECT_EQ(m->exit_request, 0);
}

TEST(Shell, DialogOpensCentredOnItsFlagAndClosesWithIt) {
  auto m = model("PLAYSTATION");
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  m->skip_confirm_open = 1;
  // An ImGui window that fits itself to its contents learns its size only after being drawn, so it
  // takes more than one frame before the centre can be measured.
  for (int i = 0; i < 3; ++i) ui.frame([&] { draw_skip_launcher_modal(m.get(), t); });
  ImGuiWindow* w = ImGui::FindWindowByName("Skip the launcher on boot?");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->Active);
  // Centred on the viewport.
  EXPECT_NEAR(w->Pos.x + w->Size.x * 0.5f, 640.0f, 2.0f);
  EXPECT_NEAR(w->Pos.y + w->Size.y * 0.5f, 360.0f, 2.0f);
  // The dialog closes in the frame its flag falls.
  m->skip_confirm_open = 0;
  ui.frame([&] { draw_skip_launcher_modal(m.get(), t); });
  ui.frame([&] { draw_skip_launcher_modal(m.get(), t); });
  // ImGui still finds a closed window by name, so the test looks at Active, which is set only
  // while the window is being drawn.
  EXPECT_FALSE(ImGui::FindWindowByName("Skip the launcher on boot?")->Active);
}

// Each dialog's buttons reach their model operation: pressed in the drawn
// dialog, the model shows the operation's result and the dialog's flag falls.
TEST(Shell, DialogButtonsCallTheirModelOperations) {
  // One row is one button: open puts the model in the state that shows the dialog, draw is called
  // each frame, and check looks at the model after the click.
  struct Case {
    const char* name;  // the dialog's title
    const char* button;
    std::function<void(LauncherModel*)> open;
    void (*draw)(LauncherModel*, const LauncherTheme&);
    std::function<void(LauncherModel*)> check;
  };
  const Case cases[] = {
      {"Skip the launcher on boot?", "Skip on Boot", [](LauncherModel* m) { m->skip_confirm_open = 1; },
       draw_skip_launcher_modal,
       [](LauncherModel* m) {
         EXPECT_EQ(m->settings.skip_launcher, 1);
         EXPECT_EQ(m->skip_confirm_open, 0);
       }},
      {"Skip the launcher on boot?", "Cancel", [](LauncherModel* m) { m->skip_confirm_open = 1; },
       draw_skip_launcher_modal,
       [](LauncherModel* m) {
         // Cancel has to close the dialog too, but without changing the setting that the other
         // button writes.
         EXPECT_EQ(m->settings.skip_launcher, 0);
         EXPECT_EQ(m->skip_confirm_open, 0);
       }},
      {"Restore default settings?", "Restore Defaults",
       [](LauncherModel* m) {
         m->defaults_available = 1;
         m->defaults.volume = 80;
         // Different from the default of 80, so the restored value can be seen.
         m->settings.volume = 7;
         m->restore_confirm_open = 1;
       },
       draw_restore_defaults_modal,
       [](LauncherModel* m) {
         EXPECT_EQ(m->settings.volume, 80);
         EXPECT_EQ(m->restore_confirm_open, 0);
       }},
      {"Apply FMV Timing Opt?", "Generate & rebuild",
       [](LauncherModel* m) {
         // The callback must be set for the operation to be offered, but it is not reached: the
         // empty disc path set next makes the operation refuse with an error, and the dialog still
         // closes.
         m->fmv_timing_optimize = [](const char*, char*, size_t, char*, size_t, void (*)(void*, const char*, float),
                                     void*) { return 0; };
         m->rom_path[0] = '\0';
         m->fmv_timing_confirm_open = 1;
       },
       draw_fmv_timing_modal,
       [](LauncherModel* m) {
         EXPECT_STREQ(m->job_error, "Select a disc image before applying FMV timing.");
         EXPECT_EQ(m->job_running, 0);
         EXPECT_EQ(m->fmv_timing_confirm_open, 0);
       }},
      {"BIOS not ready to Play", "Use OpenBIOS",
       [](LauncherModel* m) {
         snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "/bios/retail.bin");
         m->bios_play_prompt_open = 1;
       },
       draw_bios_play_modal,
       [](LauncherModel* m) {
         // An empty BIOS path is how the settings say OpenBIOS, so the button works by clearing
         // the field. The Cancel row below must leave the same path alone.
         EXPECT_STREQ(m->settings.bios_path, "");
         EXPECT_EQ(m->bios_play_prompt_open, 0);
       }},
      {"BIOS not ready to Play", "Cancel",
       [](LauncherModel* m) {
         snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "/bios/retail.bin");
         m->bios_play_prompt_open = 1;
       },
       draw_bios_play_modal,
       [](LauncherModel* m) {
         EXPECT_STREQ(m->settings.bios_path, "/bios/retail.bin");
         EXPECT_EQ(m->bios_play_prompt_open, 0);
       }},
      {"Switch BIOS?", "Cancel", [](LauncherModel* m) { m->bios_confirm_open = 1; }, draw_bios_switch_modal,
       [](LauncherModel* m) { EXPECT_EQ(m->bios_confirm_open, 0); }},
  };
  const LauncherTheme t = launcher_theme_for_system("psx");
  for (const Case& c : cases) {
    // Names the dialog and the button in each failure message, since all rows share the same check
    // lines.
    SCOPED_TRACE(std::string(c.name) + " / " + c.button);
    auto m = model("PLAYSTATION");
    tw_test::HeadlessImGui ui(1280, 720);
    c.open(m.get());
    const auto draw = [&] { c.draw(m.get(), t); };
    for (int i = 0; i < 3; ++i) ui.frame(draw);
    ImVec2 at{};
    // Searches for the translated label, because the button's ID comes from the text that is
    // drawn, not from the English one in the table.
    ASSERT_TRUE(ui.find_item(c.name, launcher_i18n_text(c.button), draw, &at));
    ui.click(at.x, at.y, [&] {
      draw();
      return false;
    });
    c.check(m.get());
  }
}

TEST(Shell, CreditsAndModsPageTexts) {
  auto m = model("PLAYSTATION");
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  // The texts drawn in one frame, through ImGui's log.
  const auto drawn = [&](void (*page)(LauncherModel*, const LauncherTheme&)) {
    // Text that ImGui draws between LogToBuffer and LogFinish also goes to its log buffer. It has
    // to be copied out before LogFinish, which empties the buffer.
    std::string all;
    ui.frame([&] {
      ImGui::LogToBuffer();
      page(m.get(), t);
      all = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
    });
    return all;
  };
  // Null and an empty text are handled alike: both give the placeholder, which must disappear once
  // there is a real text.
  m->credits_text = nullptr;
  EXPECT_NE(drawn(draw_credits_page).find("Credits have not been supplied for this title."), std::string::npos);
  m->credits_text = "";
  EXPECT_NE(drawn(draw_credits_page).find("Credits have not been supplied for this title."), std::string::npos);
  m->credits_text = "Made by the team.";
  const std::string credits = drawn(draw_credits_page);
  EXPECT_NE(credits.find("Made by the team."), std::string::npos);
  EXPECT_EQ(credits.find("have not been supplied"), std::string::npos);

  // Without provider the mods page is the patch box alone; with a provider
  // offering features, the two mode buttons.
  m->rom_patch_available = 1;
  std::string page = drawn(draw_mods_page);
  EXPECT_NE(page.find("No patch selected"), std::string::npos);
  EXPECT_EQ(page.find("Installed packages"), std::string::npos);
  VantleLauncherCModProvider prov;
  memset(&prov, 0, sizeof prov);
  m->mod_provider = &prov;
  page = drawn(draw_mods_page);
  EXPECT_EQ(page.find("Installed packages"), std::string::npos);
  // Drawing the page has switched it to the packages view, because a provider without feature
  // callbacks has no other view to offer; that is also why no mode buttons appear.
  EXPECT_EQ(m->mod_show_packages, 1);
  // The five feature callbacks are set together. They report no features and do nothing, yet the
  // mode buttons appear, so what counts is that the callbacks exist and not what they return.
  prov.feature_count = [](void*) { return 0; };
  prov.feature_get = [](void*, int, VantleLauncherCModFeature*) { return 0; };
  prov.feature_option_get = [](void*, const char*, const char*, int, VantleLauncherCModOption*) { return 0; };
  prov.feature_enable = [](void*, const char*, const char*, int) { return 0; };
  prov.feature_set_option = [](void*, const char*, const char*, const char*, const char*) { return 0; };
  page = drawn(draw_mods_page);
  EXPECT_NE(page.find("Features"), std::string::npos);
  EXPECT_NE(page.find("Installed packages"), std::string::npos);
  // The provider was declared after the model and is destroyed before it, so the pointer is taken
  // back while it is still good.
  m->mod_provider = nullptr;
}

namespace {
std::string g_url_set;
int g_saves = 0;
const char* default_url(void*) { return "wss://lobby.example/ws"; }
// Must be given a real string, since assigning null to a std::string is undefined.
void set_lobby_url(void*, const char* url) { g_url_set = url; }
}  // namespace

extern "C" {
void __real_np_save_network_settings(LauncherModel*);
// Counts the save and then lets the real one run, so the test sees both that it was called and
// what it did.
void __wrap_np_save_network_settings(LauncherModel* m) {
  ++g_saves;
  __real_np_save_network_settings(m);
}
}

TEST(Shell, NetworkSettingsSaveNeedsAUrlAndCancelRefills) {
  auto m = model("PLAYSTATION");
  VantleLauncherCNetplayCallbacks cb;
  memset(&cb, 0, sizeof cb);
  cb.default_url = default_url;
  cb.set_lobby_url = set_lobby_url;
  m->netplay = &cb;
  m->netplay_available = 1;
  tw_test::HeadlessImGui ui(1280, 720);
  const LauncherTheme t = launcher_theme_for_system("psx");
  // The Save and Cancel buttons' centres, from the dialog's last line.
  ImVec2 cancel{}, save{};
  const auto draw = [&] { draw_network_settings_modal(m.get(), t); };
  // Works out both centres from the window's layout, so it has to be called after the dialog was
  // drawn, and again after it is reopened.
  const auto find_buttons = [&] {
    ImGuiWindow* w = ImGui::FindWindowByName("Network Settings");
    ASSERT_NE(w, nullptr);
    // The button row is the last line: Cancel at the left, Save beside it.
    const float row_y = w->DC.CursorMaxPos.y - ImGui::GetFrameHeight() * 0.5f;
    const float x0 = w->DC.CursorStartPos.x;
    cancel = ImVec2(x0 + 60.0f, row_y);
    // The buttons are 120 pixels wide: Cancel's centre is 60 from the left edge, and Save's is one
    // button, one gap and another 60 further on. With a gap of 8 that makes 188.
    save = ImVec2(x0 + 120.0f + ImGui::GetStyle().ItemSpacing.x + 60.0f, row_y);
  };
  g_saves = 0;
  m->np_lobby_url[0] = '\0';
  m->np_network_settings_open = 1;
  // The dialog needs several frames to reach its final size and place; positions taken earlier
  // could miss the buttons.
  for (int i = 0; i < 3; ++i) ui.frame(draw);
  find_buttons();
  ui.click(save.x, save.y, [&] {
    draw();
    return false;
  });
  EXPECT_EQ(m->np_network_settings_open, 1) << "Save is disabled while the URL is empty";
  EXPECT_EQ(g_saves, 0);

  // The address is written straight into the model's field in place of typing. The dialog is still
  // open in the same place, so the positions found before remain good.
  snprintf(m->np_lobby_url, sizeof m->np_lobby_url, "ws://127.0.0.1:9/ws");
  ui.click(save.x, save.y, [&] {
    draw();
    return false;
  });
  EXPECT_EQ(m->np_network_settings_open, 0);
  // Saving passes the address on to the host's callback, counts as one save and closes the dialog.
  EXPECT_EQ(g_url_set, "ws://127.0.0.1:9/ws");
  EXPECT_EQ(g_saves, 1);

  m->np_network_settings_open = 1;
  for (int i = 0; i < 3; ++i) ui.frame(draw);
  find_buttons();
  ui.click(cancel.x, cancel.y, [&] {
    draw();
    return false;
  });
  EXPECT_EQ(m->np_network_settings_open, 0);
  // Cancel fills the field from the host's default address, replacing the one saved before, and
  // the save counter stays at 1 because nothing is written.
  EXPECT_STREQ(m->np_lobby_url, "wss://lobby.example/ws");
  EXPECT_EQ(g_saves, 1);
}
