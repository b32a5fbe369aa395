// The controller configuration view's rules checked directly (grid layout
// and Auto Map walk, dead-zone limit, mouse previews, gyro pad and meter,
// camera offer, capture messages), and the view drawn in headless frames
// for each console branch with hostile names and out-of-range codes.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/pages/controller_config_view.h"
#include "launcher/bindings/launcher_binds.h"
#include "launcher/shell/launcher_pages.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"

using namespace controller_view;

namespace {

LauncherSystemProfile with_code(const LauncherSystemProfile& base, const char* code) {
  LauncherSystemProfile p = base;
  p.code = code;
  return p;
}

const LauncherButtonName kEighteen[18] = {{"A", ""},  {"B", ""},  {"Z", ""},  {"Start", ""}, {"Up", ""},  {"Down", ""},
                                          {"Left", ""}, {"Right", ""}, {"L", ""}, {"R", ""}, {"C-Up", ""},
                                          {"C-Down", ""}, {"C-Left", ""}, {"C-Right", ""}, {"Stick Up", ""},
                                          {"Stick Down", ""}, {"Stick Left", ""}, {"Stick Right", ""}};

LauncherSystemProfile n64_profile() {
  LauncherSystemProfile p = with_code(kLauncherProfileSnes, "n64");
  p.buttons = kEighteen;
  p.button_count = 18;
  return p;
}

}  // namespace

// Each console's profile names the buttons of its binding store, so its
// grid has the layout the view gives it (the N64 grid only exists with all
// eighteen) and every cell's name matches the entry it rebinds.
TEST(ControllerGrid, ConsoleProfilesNameTheirStoresButtons) {
  const struct {
    const char* system;
    int count;
    int columns, rows;  // rows 0: fitted columns
    std::vector<const char*> names;  // from button 0
  } cases[] = {
      {"NINTENDO 64", 18, 3, 6, {"A", "B", "Z", "Start", "D-Up", "D-Down", "D-Left", "D-Right", "L", "R", "C-Up"}},
      {"SUPER NINTENDO", 12, 3, 4, {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"}},
      {"NINTENDO ENTERTAINMENT SYSTEM", 8, 2, 0, {"Up", "Down", "Left", "Right", "A", "B", "Start", "Select"}},
      {"GAME BOY", 8, 2, 0, {"Up", "Down", "Left", "Right", "A", "B", "Start", "Select"}},
      {"GAME BOY COLOR", 8, 2, 0, {"Up", "Down", "Left", "Right", "A", "B", "Start", "Select"}},
      {"GAME BOY ADVANCE", 10, 2, 0, {"Up", "Down", "Left", "Right", "A", "B", "L", "R", "Start", "Select"}},
      {"SEGA GENESIS", 12, 2, 0, {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"}},
      {"PLAYSTATION", 24, 2, 0, {"Up", "Down", "Left", "Right", "Triangle", "Circle", "Cross", "Square"}},
  };
  for (const auto& c : cases) {
    const LauncherSystemProfile* p = launcher_profile_for_name(c.system);
    ASSERT_NE(p, nullptr) << c.system;
    EXPECT_EQ(p->button_count, c.count) << c.system;
    for (size_t i = 0; i < c.names.size(); ++i) EXPECT_STREQ(p->buttons[i].name, c.names[i]) << c.system << " " << i;
    const Grid g = grid_layout(p, p->button_count, 600.0f, 300.0f);
    EXPECT_EQ(g.columns, c.columns) << c.system;
    EXPECT_EQ(g.rows, c.rows) << c.system;
  }
  EXPECT_EQ(launcher_profile_for_name("ATARI"), nullptr);
}

TEST(ControllerGrid, FixedLayoutsAndFittedColumns) {
  const LauncherSystemProfile n64 = n64_profile();
  Grid g = grid_layout(&n64, 18, 100.0f, 300.0f);
  ASSERT_EQ(g.columns, 3);
  ASSERT_EQ(g.rows, 6);
  // Auto Map walks the order column by column.
  std::vector<int> walk;
  for (int i = 0; i < grid_cells(g, 18); ++i) walk.push_back(automap_button(g, i));
  EXPECT_EQ(walk, (std::vector<int>{4, 5, 6, 7, 0, 1, 2, 3, 14, 15, 16, 17, 10, 11, 12, 13, 8, 9}));
  // Cell i (row-major) shows entry i / columns + rows * (i % columns).
  const struct {
    int cell, button;
  } cells[] = {{0, 4}, {1, 2}, {2, 10}, {3, 5}, {4, 3}, {5, 11}, {17, 9}, {18, 0}, {-1, 0}};
  for (const auto& c : cells) EXPECT_EQ(grid_cell_button(g, c.cell), c.button) << c.cell;

  g = grid_layout(&kLauncherProfileSnes, 12, 100.0f, 300.0f);
  EXPECT_EQ(g.columns, 3);
  EXPECT_EQ(g.rows, 4);
  EXPECT_EQ(grid_cell_button(g, 1), 4);  // row 0, column 1: entry 0 + 4
  EXPECT_EQ(grid_cell_button(g, 3), 1);

  // A count that does not fill the fixed layout, or a system without one:
  // as many columns as fit, 1..4, cell i showing button i.
  const struct {
    const LauncherSystemProfile* p;
    int count;
    float avail, cell;
    int columns;
  } fits[] = {{&n64, 17, 1000.0f, 300.0f, 3}, {&kLauncherProfilePsx, 24, 5000.0f, 300.0f, 4},
              {&kLauncherProfilePsx, 24, 10.0f, 300.0f, 1}, {nullptr, 8, 650.0f, 300.0f, 2},
              {nullptr, 8, NAN, 300.0f, 1}};
  for (const auto& f : fits) {
    const Grid h = grid_layout(f.p, f.count, f.avail, f.cell);
    EXPECT_EQ(h.columns, f.columns) << f.avail;
    EXPECT_EQ(h.order, nullptr);
    EXPECT_EQ(grid_cell_button(h, 5), 5);
    EXPECT_EQ(grid_cells(h, f.count), f.count);
  }
  EXPECT_TRUE(grid_pad_column(&kLauncherProfileSnes));
  EXPECT_FALSE(grid_pad_column(&kLauncherProfilePsx));
  const LauncherSystemProfile nes = with_code(kLauncherProfileSnes, "nes");
  EXPECT_FALSE(grid_pad_column(&nes));
}

TEST(ControllerGrid, AutoMapStep) {
  AutomapFrame idle{false, false, false, false, true, 3};
  int pos = 0;
  EXPECT_EQ(automap_step(&pos, idle), 0);
  EXPECT_EQ(pos, 1);
  AutomapFrame f = idle;
  f.capturing = true;  // waits for the capture to finish
  EXPECT_EQ(automap_step(&pos, f), -1);
  f = idle;
  f.pad_open = f.pad_mode = true;
  f.at_rest = false;  // a held pad: no capture starts
  EXPECT_EQ(automap_step(&pos, f), -1);
  EXPECT_EQ(pos, 1);
  f.pad_mode = false;  // the keyboard grid does not wait for the pad
  EXPECT_EQ(automap_step(&pos, f), 1);
  EXPECT_EQ(automap_step(&pos, idle), 2);
  EXPECT_EQ(automap_step(&pos, idle), -2);  // past the last cell: done
  EXPECT_EQ(pos, -1);
  pos = 1;
  f = idle;
  f.escape = true;
  f.capturing = true;  // Escape stops the run in that frame, capture or not
  EXPECT_EQ(automap_step(&pos, f), -2);
  EXPECT_EQ(pos, -1);
}

TEST(ControllerView, DeadzoneMouseAndPsxMessages) {
  const struct {
    int value, top;
  } dz[] = {{0, 50}, {50, 50}, {51, 100}, {100, 100}, {-5, 50}, {INT_MAX, 100}};
  for (const auto& d : dz) EXPECT_EQ(deadzone_limit(d.value), d.top) << d.value;

  EXPECT_STREQ(mouse_preview(&kLauncherProfilePsx, 6), "Cross");
  for (int v : {-1, 24, INT_MAX, INT_MIN}) EXPECT_STREQ(mouse_preview(&kLauncherProfilePsx, v), "None") << v;
  EXPECT_STREQ(mouse_preview(nullptr, 0), "None");
  LauncherSystemProfile nameless = kLauncherProfilePsx;
  nameless.buttons = nullptr;
  EXPECT_STREQ(mouse_preview(&nameless, 0), "None");

  const std::string dash = " \xE2\x80\x94 Map All";
  const struct {
    bool pad, await;
    int slot, button;
    bool map_all;
    std::string want;
  } msgs[] = {
      {false, false, 0, 6, false, "Map a key to Cross (Esc cancels)"},
      {false, false, 1, 6, true, "Map an alternate key / mouse button to Cross (Esc cancels)" + dash},
      {false, false, 0, 24, false, "Map a key to ? (Esc cancels)"},
      {true, false, 0, -1, false, "Map an input to ? (Esc cancels)"},
      {true, false, 0, 0, true, "Map an input to Up (Esc cancels)" + dash},
      {true, true, 0, 0, false, "Release Button (Esc cancels)"},
  };
  for (const auto& m : msgs)
    EXPECT_EQ(psx_capture_message(&kLauncherProfilePsx, m.pad, m.await, m.slot, m.button, m.map_all), m.want);
  EXPECT_EQ(psx_capture_message(nullptr, false, false, 0, 3, false), "Map a key to ? (Esc cancels)");

  // The PSX order is the model's Map All order: three columns of eight.
  EXPECT_EQ(kPsxGamepadBindOrder[8], 6);
  EXPECT_EQ(kPsxGamepadBindOrder[23], 13);
}

TEST(ControllerView, GyroPadMatchAndMeter) {
  LauncherPad pads[3] = {};
  pads[0].id = 7;
  strcpy(pads[0].guid, "aaaa");
  pads[1].id = 9;
  strcpy(pads[1].guid, "bbbb");
  pads[1].has_gyro = 1;
  pads[2].id = 0;  // SDL's first pad, without a GUID
  const int none = LAUNCHER_PAD_NONE;
  const struct {
    int instance;
    const char* guid;
    int want;
  } rows[] = {{9, "", 1},     {9, "aaaa", 0},    {none, "bbbb", 1}, {5, "bbbb", 1},
              {5, "", -1},    {none, "", -1},    {none, nullptr, -1}, {0, "", 2}};
  // Pad 2 has no GUID: an empty GUID never matches it, its id 0 does.
  for (const auto& r : rows) EXPECT_EQ(gyro_pad_match(pads, 3, r.instance, r.guid), r.want) << r.instance;
  EXPECT_EQ(gyro_pad_match(nullptr, 3, 9, "bbbb"), -1);

  pads[1].gyro = 100.0f;  // far past the limit
  GyroReading r = gyro_reading(&pads[1], 1.0f);
  EXPECT_EQ(r.output, -1536.0f);
  EXPECT_EQ(r.norm, -1.0f);  // the bar reaches the meter's edge
  EXPECT_EQ(r.sensor, 100.0f);
  pads[1].gyro = -1.0f;
  r = gyro_reading(&pads[1], 2.0f);
  EXPECT_FLOAT_EQ(r.output, 256.0f);
  EXPECT_FLOAT_EQ(r.norm, 256.0f / 1536.0f);
  pads[1].gyro = NAN;
  r = gyro_reading(&pads[1], 1.0f);
  EXPECT_EQ(r.output, 0.0f);
  r = gyro_reading(&pads[0], 1.0f);  // matched without a sensor
  EXPECT_EQ(r.output, 0.0f);
  EXPECT_EQ(r.sensor, 0.0f);
  r = gyro_reading(nullptr, 1.0f);
  EXPECT_EQ(r.norm, 0.0f);
}

namespace {

struct FakeFeatures {
  std::vector<VantleLauncherCModFeature> list;
  std::vector<int> fails;
};
int fcount(void* ctx) { return int(static_cast<FakeFeatures*>(ctx)->list.size()); }
int fget(void* ctx, int i, VantleLauncherCModFeature* out) {
  auto* f = static_cast<FakeFeatures*>(ctx);
  if (i < 0 || i >= int(f->list.size())) return 0;
  for (int bad : f->fails)
    if (bad == i) return 0;
  *out = f->list[i];
  return 1;
}

}  // namespace

TEST(ControllerView, CameraOffer) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  launcher_model_init(m.get(), nullptr, &info, nullptr);
  FakeFeatures ff;
  ff.list.resize(3);
  ff.list[0].enabled = 1;  // no camera controls
  ff.list[1].camera_controls = 1;  // not enabled
  ff.list[2].enabled = 1;
  ff.list[2].camera_controls = 1;
  VantleLauncherCModProvider prov;
  memset(&prov, 0, sizeof prov);
  prov.ctx = &ff;
  prov.feature_count = fcount;
  prov.feature_get = fget;
  EXPECT_FALSE(camera_offered(m.get(), 0));  // no provider
  m->mod_provider = &prov;
  EXPECT_TRUE(camera_offered(m.get(), 0));
  EXPECT_FALSE(camera_offered(m.get(), 1));  // player 2
  m->gyro_available = 1;
  EXPECT_FALSE(camera_offered(m.get(), 0));  // motion input takes its place
  m->gyro_available = 0;
  ff.fails = {2};
  EXPECT_FALSE(camera_offered(m.get(), 0));  // the only qualifying record failed
  ff.fails.clear();
  prov.feature_get = nullptr;
  EXPECT_FALSE(camera_offered(m.get(), 0));
  prov.feature_get = fget;
  prov.feature_count = nullptr;
  EXPECT_FALSE(camera_offered(m.get(), 0));
}

TEST(ControllerView, PsxTableChoice) {
  lm_test::Model m;
  VantleLauncherCGameInfo info = lm_test::psx_info();
  launcher_model_init(m.get(), nullptr, &info, nullptr);
  m->settings.player_source[0] = 2;
  EXPECT_FALSE(psx_pad_table(m.get(), 0));  // gamepad without GUID: keyboard table
  strcpy(m->settings.pad_guid[0], "03000000aaaa");
  EXPECT_TRUE(psx_pad_table(m.get(), 0));
  m->settings.player_source[0] = 1;
  EXPECT_FALSE(psx_pad_table(m.get(), 0));
  EXPECT_FALSE(psx_pad_table(m.get(), 8));
  EXPECT_FALSE(psx_pad_table(nullptr, 0));
}

// Every branch drawn with hostile names, codes past the tables and
// captures running: nothing crashes and nothing is written past a buffer
// (the sanitizers watch).
TEST(ControllerView, DrawsEveryBranchWithHostileData) {
  const LauncherSystemProfile n64 = n64_profile();
  const LauncherSystemProfile nes = with_code(kLauncherProfileSnes, "nes");
  static const char* const kRows[] = {"Rewind %s%n", "Save ##states", "Fast-forward", "Fast-forward toggle"};
  const LauncherTheme t = launcher_theme_for_system("psx");
  launcher_theme_set_current(&t);
  tw_test::HeadlessImGui ui(1100, 900);
  tw_test::TempDir dir;
  // The stores fall back to files in the working folder: keep them here.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string config = (dir / "config.ini").string(), keybinds = (dir / "keybinds.ini").string();
  const LauncherSystemProfile* profiles[] = {&kLauncherProfilePsx, &kLauncherProfileSnes, &n64, &nes, nullptr};
  for (const LauncherSystemProfile* p : profiles) {
    for (int variant = 0; variant < 4; ++variant) {
      lm_test::Model m;
      VantleLauncherCGameInfo info = lm_test::psx_info();
      launcher_model_init(m.get(), nullptr, &info, nullptr);
      m->profile = p;
      launcher_binds_load(m.get(), config.c_str(), keybinds.c_str());
      m->settings.player_source[0] = variant == 0 ? 1 : 2;
      if (variant >= 2) memset(m->settings.pad_guid[0], 'g', 39);
      memset(m->pad_name[0], '%', 63);
      m->pad_name[0][5] = '#';
      m->pad_name[0][6] = '#';
      m->settings.deadzone_pct[0] = variant == 3 ? INT_MAX : -7;
      m->settings.mouse_bind[0] = INT_MAX;
      m->settings.mouse_bind[1] = -1000;
      m->mouse_available = 1;
      m->gyro_available = variant == 1;
      m->tpak_ports = p == &n64 ? 4 : 0;
      m->zapper_available = p == &nes;
      m->settings_bindings = variant == 3;
      m->shortcut_labels = kRows;
      m->shortcut_count = 4;
      m->settings.shortcut_pad[0] = INT_MAX;
      m->settings.shortcut_keys[1] = INT_MIN;
      for (int b = 0; b < 24; ++b) {
        m->settings.pad_binds[0][b] = b % 2 ? INT_MAX : 999;
        m->settings.key_binds[0][b] = b % 2 ? -1 : 100000;
        memset(m->key_labels[0][b], 'k', 31);
        m->key_labels[0][b][0] = '%';
        strcpy(m->key_alt_labels[0][b], b % 3 ? "(unbound)" : "##alt%n");
      }
      if (variant == 2) {
        m->capturing = 1;
        m->capture_pad = 1;
        m->capture_button = 30;  // past the table
        m->map_all_active = 1;
        m->map_all_pad = 1;
      }
      for (int f = 0; f < 3; ++f) ui.frame([&] { panel_controller_config_draw(m.get(), t); });
      if (variant == 0) {
        m->hide_bindings = 1;
        ui.frame([&] { panel_controller_config_draw(m.get(), t); });
      }
    }
  }
  EXPECT_LT(settings_automap_step(), 0);
  std::filesystem::current_path(cwd);
  launcher_theme_set_current(nullptr);
}
