// The Settings view: the column rule and block kinds, where each system's
// panels go, the DISPLAY rows each feature gives, previews, shader presets
// found on temporary trees, and the audio and solar panels drawn in a
// headless ImGui frame (what they draw is read back from the draw lists).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/model/launcher_model.h"
#include "launcher/shell/launcher_pages.h"
#include "launcher/pages/launcher_settings_view.h"
#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/recording_opener.h"
#include "tests/support/testsupport.h"

using tw_test::HeadlessImGui;
using tw_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Initialises one static model again on each call and returns the same pointer, so a second call
// changes what an earlier pointer shows. Tests that need a baseline beside a changed model copy it
// by value first.
LauncherModel* model_for(const char* system_name) {
  static LauncherModel m;
  VantleLauncherCGameInfo info{};
  info.system_name = system_name;
  launcher_model_init(&m, nullptr, &info, nullptr);
  return &m;
}

// Turns the settings plan into one string, so a single comparison checks the panels, their order
// and their places. p.place indexes kPlace directly: the letters must stay in the order of the
// placement values, and a new value needs its own letter. Each entry ends in a space, so the
// expected strings do too.
std::string places(const LauncherModel* m) {
  static const char* const kPlace[] = {"L", "R", "S", "I", "B"};
  std::string s;
  for (const SettingsPlacement& p : settings_plan(m)) s += p.id + ":" + kPlace[p.place] + " ";
  return s;
}

// Joins the row names in plan order with "|" after each one, so a missing, extra or moved row
// shows up as a different string.
std::string rows(const LauncherModel* m) {
  std::string s;
  for (DisplayRow r : settings_display_rows(m)) s += std::string(settings_display_row_name(r)) + "|";
  return s;
}

using tw_test::drawn_text;

// Screen rectangle of this frame's child window whose name has `part`.
bool child_rect(const char* part, ImVec2* pos, ImVec2* size) {
  // ImGui keeps windows from earlier frames in this list, hence the Active test. A child's name
  // contains its parent's name, so "/set_l_" also occurs in the names of windows nested in that
  // block. The first match wins, which relies on a parent being listed before its children.
  for (ImGuiWindow* w : GImGui->Windows) {
    if (!w->Active || !strstr(w->Name, part)) continue;
    *pos = w->Pos;
    *size = w->Size;
    return true;
  }
  // Without a match pos and size stay unwritten, so callers must check the result before they use
  // the rectangles.
  return false;
}

// Changes the working directory for one scope. The member initialiser of old runs before the
// constructor body, so it holds the directory from before the change. Declare the guard after the
// TempDir: destruction runs in reverse, and the process then leaves the temporary directory before
// the TempDir object ends.
struct CwdGuard {
  fs::path old = fs::current_path();
  explicit CwdGuard(const fs::path& to) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(old); }
};

// Built on the first call and shared by the tests after that; the reference stays valid until the
// program ends.
const LauncherTheme& theme() {
  static const LauncherTheme t = launcher_theme_for_system("psx");
  return t;
}

}  // namespace

// Two columns need twice the minimum column plus one gap. With label 200 and gap 16 the minimum is
// 200 + 150 + 48 = 398, so the switch comes at 2 * 398 + 16 = 812. The cases try 812, 814 and 810,
// then an empty width.
TEST(SettingsLayout, ColumnRuleOnePixelEachSide) {
  const float label = 200.0f, gap = 16.0f;
  const float min_col = label + 150.0f + 3 * gap;
  const struct {
    float avail;
    bool two;
  } cases[] = {{2 * min_col + gap, true}, {2 * min_col + gap + 2, true}, {2 * min_col + gap - 2, false}, {0, false}};
  for (const auto& c : cases) {
    const SettingsLayout l = settings_layout(c.avail, gap, label);
    EXPECT_FLOAT_EQ(l.min_col, min_col);
    EXPECT_EQ(l.two_col, c.two) << c.avail;
    // At 812 each column is (812 - 16) / 2 = 398, exactly the minimum; at 810 the single column
    // takes the full 810.
    EXPECT_FLOAT_EQ(l.col_w, c.two ? (c.avail - gap) / 2 : c.avail) << c.avail;
  }
  // Fixed 240 only in two columns and for a short panel.
  EXPECT_EQ(settings_left_block_height(true, false), 240.0f);
  EXPECT_EQ(settings_left_block_height(true, true), 0.0f);
  EXPECT_EQ(settings_left_block_height(false, false), 0.0f);
  EXPECT_EQ(settings_right_block_height(true, false), 240.0f);
  EXPECT_EQ(settings_right_block_height(true, true), 0.0f);
  EXPECT_EQ(settings_right_block_height(false, false), 0.0f);
}

// Sets one feature at a time on a fresh copy of the plain model, so a passing check can't be owed
// to a feature left over from the step before.
TEST(SettingsLayout, TallDisplayAndTallAudioFromEachFeature) {
  LauncherModel* m = model_for("GAME BOY");
  LauncherModel base = *m;
  EXPECT_FALSE(settings_tall_display(&base));
  EXPECT_FALSE(settings_tall_audio(&base));
  EXPECT_FALSE(settings_extended_display(&base));
  // Pointers to members let one loop set each flag by itself. These flags make the display panel
  // tall but must leave it in the compact form.
  uint8_t LauncherModel::*tall[] = {&LauncherModel::shader_available,       &LauncherModel::sharp_fractional_available,
                                    &LauncherModel::affine_filter_available, &LauncherModel::frame_blend_available,
                                    &LauncherModel::vsync_available,        &LauncherModel::run_ahead_available,
                                    &LauncherModel::integer_scale_available, &LauncherModel::hdpack_available};
  for (auto f : tall) {
    LauncherModel x = base;
    x.*f = 1;
    EXPECT_TRUE(settings_tall_display(&x));
    EXPECT_FALSE(settings_extended_display(&x));
  }
  // Any one of these flags selects the extended form, and an extended panel must count as tall as
  // well. A new extended feature belongs in this list, so that both rules are checked for it.
  uint8_t LauncherModel::*ext[] = {&LauncherModel::window_size_available,  &LauncherModel::renderer_choice_available,
                                   &LauncherModel::supersampling_available, &LauncherModel::antialiasing_available,
                                   &LauncherModel::texture_filter_available, &LauncherModel::screen_kind_available,
                                   &LauncherModel::fmv_filter_available,    &LauncherModel::frame_interp_available,
                                   &LauncherModel::skip_fmv_available,      &LauncherModel::rewind_available,
                                   &LauncherModel::perspective_available};
  for (auto f : ext) {
    LauncherModel x = base;
    x.*f = 1;
    EXPECT_TRUE(settings_extended_display(&x));
    EXPECT_TRUE(settings_tall_display(&x));
  }
  LauncherModel x = base;
  x.display_layout_count = 2;
  EXPECT_TRUE(settings_tall_display(&x));
  x = base;
  // A non-zero mask is enough for the aspect row, and that row alone makes the panel tall.
  x.aspect_mask = 2;
  EXPECT_TRUE(settings_aspect_row_shown(&x));
  EXPECT_TRUE(settings_tall_display(&x));
  x = base;
  x.aspect_label_count = 2;  // a count without labels is no aspect row
  EXPECT_FALSE(settings_aspect_row_shown(&x));
  x = base;
  x.spu_hq_available = 1;
  EXPECT_TRUE(settings_tall_audio(&x));
  x = base;
  // One language is enough for a tall audio panel, and so is one audio device below; neither needs
  // a second entry to choose from.
  x.language_count = 1;
  EXPECT_TRUE(settings_tall_audio(&x));
  x = base;
  x.audio_device_count = 1;
  EXPECT_TRUE(settings_tall_audio(&x));
  x = base;
  x.msu1_available = 1;  // MSU-1 alone keeps the short panel
  EXPECT_FALSE(settings_tall_audio(&x));
}

// Checks the plan as a string of panel and place letter. The same flag can give different results
// per system, because the profile's panel list decides which panels can appear at all.
TEST(SettingsLayout, WhereEachSystemsPanelsGo) {
  LauncherModel* m = model_for("PLAYSTATION");
  m->bios_required = 1;
  m->player_count = 4;
  EXPECT_EQ(places(m), "video:L audio:R input:S system:S hotkeys:S ");
  m = model_for("GAME BOY ADVANCE");
  m->bios_required = 1;
  m->solar_available = 1;
  EXPECT_EQ(places(m), "video:L audio:R system:S solar:S hotkeys:B ");
  // Clearing both flags removes the solar and system panels, while hotkeys keeps its place "B".
  m->solar_available = 0;
  m->bios_required = 0;
  EXPECT_EQ(places(m), "video:L audio:R hotkeys:B ");
  EXPECT_EQ(places(model_for("SUPER NINTENDO")), "video:L audio:R hotkeys:B ");
  EXPECT_EQ(places(model_for("GAME BOY")), "video:L audio:R ");
  // A list without audio draws the column-1 panels inline.
  static const char* const kNoAudio[] = {"video", "input", "system", "hotkeys", nullptr};
  // The profile is copied so that its panel list can be swapped without changing the one that
  // model_for hands out. The list itself ends with nullptr.
  LauncherSystemProfile p = *model_for("GAME BOY")->profile;
  p.panels_settings = kNoAudio;
  // Starts from a zeroed model instead of model_for, so the plan depends on nothing but the
  // profile and the three fields set below.
  LauncherModel x{};
  x.profile = &p;
  x.bios_required = 1;
  x.player_count = 4;
  // The flag is set, but kNoAudio names no panel for it, and the expected plan gains none:
  // availability alone doesn't add a panel.
  x.virtual_stylus_available = 1;
  EXPECT_EQ(places(&x), "video:L input:I system:I hotkeys:B ");
  // A model without a profile and a null model both give an empty plan, so callers can loop over
  // the result without a check of their own.
  x.profile = nullptr;
  EXPECT_EQ(places(&x), "");
  EXPECT_EQ(places(nullptr), "");
}

// Follows one model from the plain rows through the full compact set to the full extended set,
// then checks the rules that pick one row over another.
TEST(SettingsDisplay, CompactAndExtendedRowSets) {
  LauncherModel* m = model_for("GAME BOY");
  const LauncherModel base = *m;
  EXPECT_EQ(rows(&base), "Window scale|Fullscreen|Linear filtering|");
  LauncherModel x = base;
  x.display_layout_count = 2;
  x.aspect_mask = 1;
  x.integer_scale_available = 1;
  // This flag turns the "Linear filtering" row of the plain model into "Scaling filter"; the two
  // don't appear together.
  x.sharp_fractional_available = 1;
  x.affine_filter_available = 1;
  x.frame_blend_available = 1;
  x.run_ahead_available = 1;
  x.vsync_available = 1;
  x.shader_available = 1;
  x.hdpack_available = 1;
  EXPECT_EQ(rows(&x),
            "Window scale|Fullscreen|Screen layout|Aspect ratio|Integer scaling|Scaling filter|"
            "Affine background smoothing|Frame blending|Run-ahead|VSync|Shader|HD texture pack|");
  // The extended features don't just append rows. The order changes, and some rows change their
  // name: "Window scale" becomes "Window size", "VSync" becomes "VSync mode" and "HD texture pack"
  // becomes "HD textures".
  x.window_size_available = 1;
  x.renderer_choice_available = 1;
  x.supersampling_available = 1;
  x.antialiasing_available = 1;
  x.fmv_filter_available = 1;
  x.perspective_available = 1;
  x.screen_kind_available = 1;
  x.frame_interp_available = 1;
  x.skip_fmv_available = 1;
  x.rewind_available = 1;
  // Set explicitly because "Frame interpolation" in the list below depends on the renderer as well
  // as on its own flag.
  x.settings.renderer = 1;
  EXPECT_EQ(rows(&x),
            "Window size|Integer scaling|Renderer|Supersampling|Fullscreen|Screen layout|Aspect ratio|"
            "Scaling filter|Frame blending|Antialiasing|FMV filtering|Affine background smoothing|Shader|"
            "Perspective textures|Screen model|Frame interpolation|VSync mode|Skip FMVs|Rewind|Run-ahead|"
            "HD textures|");
  // The software renderer hides frame interpolation.
  x.settings.renderer = 0;
  EXPECT_EQ(rows(&x).find("Frame interpolation"), std::string::npos);
  // Filters: scaling, else texture, else linear.
  LauncherModel y = base;
  // Rewind alone selects the extended form, yet the first row stays "Window scale", since that
  // name depends on window_size_available and not on the form.
  y.rewind_available = 1;
  EXPECT_EQ(rows(&y), "Window scale|Fullscreen|Linear filtering|Rewind|");
  y.texture_filter_available = 1;
  EXPECT_EQ(rows(&y), "Window scale|Fullscreen|Texture filtering|Rewind|");
  // FMV filtering is a locked "Nearest" only while antialiasing is offered and off.
  y.antialiasing_available = 1;
  y.settings.antialiasing = 0;
  EXPECT_TRUE(settings_fmv_nearest_locked(&y));
  // Any lock must go once antialiasing is on, and also when it isn't offered, even with the stored
  // value at 0.
  y.settings.antialiasing = 2;
  EXPECT_FALSE(settings_fmv_nearest_locked(&y));
  y.antialiasing_available = 0;
  y.settings.antialiasing = 0;
  EXPECT_FALSE(settings_fmv_nearest_locked(&y));
}

// The previews treat values out of range differently. Scale shows "1x" for anything below 1, as
// with -3, and nothing above 6; fullscreen and run-ahead show nothing on either side of their
// range.
TEST(SettingsDisplay, PreviewsAndHdPackName) {
  const struct {
    int v;
    const char *scale, *full, *ahead;
  } cases[] = {{-3, "1x", "", ""},       {0, "1x", "Off", "Off"},           {1, "1x", "Borderless", "1 frame"},
               {2, "2x", "Exclusive", "2 frames"}, {4, "4x", "", "4 frames"}, {5, "5x", "", ""},
               {6, "6x", "", ""},        {7, "", "", ""}};
  for (const auto& c : cases) {
    EXPECT_STREQ(settings_scale_preview(c.v), c.scale) << c.v;
    EXPECT_STREQ(settings_fullscreen_preview(c.v), c.full) << c.v;
    EXPECT_STREQ(settings_run_ahead_preview(c.v), c.ahead) << c.v;
  }
  // The name is whatever follows the last slash or backslash. A trailing separator isn't trimmed,
  // so "/packs/zelda/" leaves an empty name and shows "(none selected)", not "zelda".
  const struct {
    const char *dir, *name;
  } names[] = {{"", "(none selected)"},         {"/packs/zelda/", "(none selected)"},
               {"C:\\packs\\", "(none selected)"}, {"/packs/zelda", "zelda"},
               {"C:\\packs\\mario", "mario"},   {"plain", "plain"}};
  for (const auto& n : names) EXPECT_EQ(settings_hdpack_name(n.dir), n.name) << n.dir;
}

// Window scale 0 shows "1x" and is stored as 1; 7 shows nothing and is
// stored clamped; fullscreen 5 shows nothing; a check-box click ticks the
// field and Rewind off greys its rows in the same frame.
TEST(SettingsDisplay, RowsDrawnStoreClampedValuesAndFollowClicks) {
  HeadlessImGui ui(1100, 1400);
  LauncherModel* m = model_for("PLAYSTATION");
  m->rewind_available = 1;
  m->settings.rewind_enabled = 1;
  m->settings.scale = 0;
  m->settings.fullscreen = 5;
  ui.frame([&] { draw_display_controls(m, theme()); });
  std::string text = drawn_text();
  EXPECT_NE(text.find("1x"), std::string::npos);
  EXPECT_EQ(m->settings.scale, 1);
  EXPECT_EQ(m->settings.fullscreen, 2);
  m->settings.scale = 7;
  ui.frame([&] { draw_display_controls(m, theme()); });
  EXPECT_EQ(m->settings.scale, 6);
  // Rewind off: the buffer button no longer reacts in the click's own frame.
  float x = 0, y = 0, bx = 0, by = 0;
  // Control centres are asked for after a frame has drawn the controls. ASSERT stops the test if
  // one is missing, since a click at 0, 0 would make the later checks meaningless.
  ASSERT_TRUE(settings_control_center("##rewind_enabled", &x, &y));
  ASSERT_TRUE(settings_control_center("Rewind buffer", &bx, &by));
  ui.click(x, y, [&] {
    draw_display_controls(m, theme());
    return false;
  });
  EXPECT_EQ(m->settings.rewind_enabled, 0);
  // Kept for two comparisons: the click on the greyed button must leave the depth alone, and the
  // same click after Rewind is back on must change it. The second one proves that the position was
  // right and the first click didn't simply miss.
  const int depth = m->settings.rewind_depth;
  ui.click(bx, by, [&] {
    draw_display_controls(m, theme());
    return false;
  });
  EXPECT_EQ(m->settings.rewind_depth, depth) << "greyed rows do not react";
  ui.click(x, y, [&] {
    draw_display_controls(m, theme());
    return false;
  });
  EXPECT_EQ(m->settings.rewind_enabled, 1);
  ui.click(bx, by, [&] {
    draw_display_controls(m, theme());
    return false;
  });
  EXPECT_NE(m->settings.rewind_depth, depth);
}

TEST(SettingsDisplay, ExtendedHdPackShowsLastComponentAndNearestIsLocked) {
  HeadlessImGui ui(1100, 1400);
  LauncherModel* m = model_for("PLAYSTATION");
  m->hdpack_available = 1;
  m->rewind_available = 1;
  m->antialiasing_available = 1;
  m->fmv_filter_available = 1;
  m->settings.antialiasing = 0;
  // The trailing slash leaves no last component, so the row must show the "none selected" text
  // although a directory is stored.
  snprintf(m->settings.hdpack_dir, sizeof m->settings.hdpack_dir, "/packs/game/");
  ui.frame([&] { draw_display_controls(m, theme()); });
  const std::string text = drawn_text();
  // The expected text has no spaces because it is read back from the draw lists, where a space
  // leaves nothing to read. Other searches in drawn text are written the same way.
  EXPECT_NE(text.find("(noneselected)"), std::string::npos) << text;
  EXPECT_NE(text.find("Nearest"), std::string::npos);
  // A click on the locked row must not change the stored filter, so the value before the click is
  // the reference.
  const int fmv = m->settings.fmv_filter;
  float x = 0, y = 0;
  ASSERT_TRUE(settings_control_center("fmv_filter", &x, &y));
  ui.click(x, y, [&] {
    draw_display_controls(m, theme());
    return false;
  });
  EXPECT_EQ(m->settings.fmv_filter, fmv);
}

// ---------------------------------------------------------------------------
// Shader presets.

TEST(ShaderPresets, LabelsAndFilter) {
  const struct {
    const char* rel;
    bool listed;
    const char* label;
  } cases[] = {
      {"Retro.GLSLP", true, "Retro"},
      {"a-b_c.glsl", true, "A B C"},
      {"crt/royale.glslp", true, "Crt Royale"},
      {"crt/crt-royale.glslp", true, "Crt Crt Royale"},
      {"Zebra.glsl", true, "Zebra"},
      {"apple.glsl", true, "Apple"},
      {"mIxED case.glsl", true, "MIxED Case"},
      {"notes.txt", false, nullptr},
      {"shader.glsl.bak", false, nullptr},
      {"_wip/test.glslp", false, nullptr},
      {".hidden.glsl", false, nullptr},
      {"crt/_old.glslp", false, nullptr},
      {"crt/.cache/x.glsl", false, nullptr},
      {"glsl", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shader_preset_listed(c.rel), c.listed) << c.rel;
    // Entries that aren't listed have a null label, and no label is asked for them.
    if (c.label) {
      EXPECT_EQ(shader_preset_label(c.rel), c.label) << c.rel;
    }
  }
}

TEST(ShaderPresets, DiscoveryOnATreeFollowsTheFolder) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // Presets are looked up relative to the working directory, so the guard must already be in
  // place. Without the folder the result is an empty list.
  refresh_shader_presets();
  EXPECT_TRUE(shader_presets().empty());
  const fs::path root = dir / "assets/shaders";
  fs::create_directories(root / "crt");
  fs::create_directories(root / "_wip");
  // Besides the names the filter drops, these include a percent sign, "##" and bytes that aren't
  // valid UTF-8; all must survive as written. The last literal is split because "be" after "\xbc"
  // would be read as more hex digits.
  for (const char* f : {"Retro.GLSLP", "notes.txt", "shader.glsl.bak", "_wip/test.glslp", ".hidden.glsl",
                        "crt/_old.glslp", "crt/crt-royale.glslp", "a-b_c.glsl", "Zebra.glsl", "apple.glsl",
                        "50%.glsl", "x##y.glsl", "bad\xff\xfe.glsl", "\xc3\xbc" "ber.glsl"})
    tw_test::write_text(root / f, "void main(){}\n");
  // A folder link back to the root, a dangling link, a link to a preset.
  fs::create_directory_symlink("..", root / "crt/loop");
  fs::create_symlink("missing.glsl", root / "dangling.glsl");
  fs::create_symlink("Zebra.glsl", root / "linked.glsl");
  refresh_shader_presets();
  std::vector<std::string> labels, paths;
  for (const ShaderPresetEntry& e : shader_presets()) {
    labels.push_back(e.label);
    paths.push_back(e.path);
  }
  // Byte order: upper case before lower case, "Zebra" before "über".
  const std::vector<std::string> want = {"50%",   "A B C", "Apple", "Bad\xff\xfe", "Crt Crt Royale", "Linked",
                                         "Retro", "X##y",  "Zebra", "\xc3\xbc" "ber"};
  // Sorted by label, not by path: "a-b_c.glsl" comes before "Retro.GLSLP" because its label is "A
  // B C".
  EXPECT_EQ(labels, want);
  ASSERT_EQ(paths.size(), want.size());
  EXPECT_EQ(paths[4], "assets/shaders/crt/crt-royale.glslp");
  EXPECT_EQ(paths[5], "assets/shaders/linked.glsl");
  // An empty path shows "None", a discovered path its label, and anything else "Custom". The whole
  // path must match: the same file name in another folder is still "Custom".
  EXPECT_EQ(shader_preview(""), "None");
  EXPECT_EQ(shader_preview("assets/shaders/a-b_c.glsl"), "A B C");
  EXPECT_EQ(shader_preview("/elsewhere/a-b_c.glsl"), "Custom");
  // A renamed file shows under its new name at the next discovery.
  fs::rename(root / "Zebra.glsl", root / "Yak.glsl");
  // The preview answers from the list of the last discovery, so the new name needs this refresh to
  // be known.
  refresh_shader_presets();
  EXPECT_EQ(shader_preview("assets/shaders/Zebra.glsl"), "Custom");
  EXPECT_EQ(shader_preview("assets/shaders/Yak.glsl"), "Yak");
  // A file where the folder should be: nothing, no failure.
  fs::remove_all(dir / "assets");
  fs::create_directories(dir / "assets");
  tw_test::write_text(root, "not a folder");
  refresh_shader_presets();
  EXPECT_TRUE(shader_presets().empty());
}

// The row draws labels and paths as data, lists "Custom" last and disabled
// for a path outside the folder, and "Folder" creates the folder and opens
// it with the desktop's opener.
TEST(ShaderPresets, RowShowsNamesAsWrittenAndFolderOpens) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // Records what the desktop opener is called with, so the click on "Folder" can be checked
  // through its log.
  tw_test::RecordingOpener opener;
  HeadlessImGui ui(1100, 900);
  LauncherModel* m = model_for("PLAYSTATION");
  m->shader_available = 1;
  m->settings.shader_path[0] = '\0';
  auto body = [&] {
    draw_shader_row(m, theme());
    return false;
  };
  ui.frame(body);
  float fx = 0, fy = 0;
  ASSERT_TRUE(settings_control_center("Folder", &fx, &fy));
  // The folder doesn't exist before this click; the button has to create it before it hands the
  // path to the opener.
  ui.click(fx, fy, body);
  EXPECT_TRUE(fs::is_directory(dir / "assets/shaders"));
  EXPECT_EQ(opener.wait_log(), "assets/shaders\n--\n");

  // Both names would be damaged if used as a format or an ImGui label: "%d" is a printf
  // conversion, and ImGui hides the text from "##" on. No refresh is called here, so the list has
  // to pick up the new files by itself.
  tw_test::write_text(dir / "assets/shaders/50%d.glsl", "x");
  tw_test::write_text(dir / "assets/shaders/crt##x.glsl", "x");
  // A stored path of 511 characters outside the folder.
  const std::string outside = "/" + std::string(510, 'p');
  // One slash and 510 letters make 511 characters, and the length check shows that none was cut.
  // Storing a shader path must also leave renderer at 1.
  launcher_model_set_shader_path(m, outside.c_str());
  ASSERT_EQ(strlen(m->settings.shader_path), 511u);
  EXPECT_EQ(m->settings.renderer, 1);
  float cx = 0, cy = 0;
  ui.frame(body);
  ASSERT_TRUE(settings_control_center("##shader_preset", &cx, &cy));
  ui.click(cx, cy, body);  // opens the list
  ui.frame(body);  // a new popup is measured before it shows
  ui.frame(body);
  const std::string text = drawn_text();
  EXPECT_NE(text.find("50%d"), std::string::npos) << text;
  EXPECT_NE(text.find("Crt##x"), std::string::npos) << text;
  // "Custom" in the preview and once more as the list's last item.
  size_t n = 0;
  // Counts the occurrences by searching on from one character after each hit. Two are expected
  // while the list is open; a third would mean a duplicate entry.
  for (size_t p = text.find("Custom"); p != std::string::npos; p = text.find("Custom", p + 1)) ++n;
  EXPECT_EQ(n, 2u) << text;
  EXPECT_GT(text.rfind("Custom"), text.find("Crt##x"));
}

// ---------------------------------------------------------------------------
// Audio.

TEST(SettingsAudio, RowsPerSystemAndDevices) {
  for (const char* sys : {"NINTENDO DS", "NINTENDO ENTERTAINMENT SYSTEM"}) {
    const std::vector<AudioRow> r = settings_audio_rows(model_for(sys));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), AUDIO_VOLUME) << sys;
  }
  EXPECT_EQ(settings_audio_rows(model_for("PLAYSTATION")).front(), AUDIO_SAMPLE_RATE);
  LauncherModel* m = model_for("PLAYSTATION");
  // The empty name is skipped and "(system default)" goes first, so three devices give three
  // items. The array is static because the model is static too and keeps pointing at it after the
  // test.
  static const char* const kDevices[] = {"Speakers", "", "Headset 50%"};
  m->audio_devices = kDevices;
  m->audio_device_count = 3;
  EXPECT_EQ(settings_audio_device_items(m),
            (std::vector<std::string>{"(system default)", "Speakers", "Headset 50%"}));
  m->audio_devices = nullptr;  // a count without a list: no device row
  EXPECT_EQ(settings_audio_device_items(m), std::vector<std::string>{"(system default)"});
  for (AudioRow r : settings_audio_rows(m)) EXPECT_NE(r, AUDIO_DEVICE);
}

// The volume control stays 150 wide without the sample rate row, "+" at
// 100 and "-" at 0 stay, and without languages or help no LOCALIZATION and
// no "(?)" are drawn.
TEST(SettingsAudio, VolumeBoundsAndAbsentExtras) {
  HeadlessImGui ui(800, 900);
  LauncherModel* m = model_for("NINTENDO DS");
  m->msu1_available = 1;
  m->msu1_help = nullptr;
  m->settings.volume = 100;
  auto body = [&] {
    draw_audio_controls(m, theme());
    return false;
  };
  ui.frame(body);
  const std::string text = drawn_text();
  EXPECT_EQ(text.find("Samplerate"), std::string::npos);
  EXPECT_EQ(text.find("LOCALIZATION"), std::string::npos);
  EXPECT_EQ(text.find("(?)"), std::string::npos);
  EXPECT_NE(text.find("100%"), std::string::npos);
  float mx = 0, my = 0, px = 0, py = 0;
  ASSERT_TRUE(settings_control_center("vol-", &mx, &my));
  ASSERT_TRUE(settings_control_center("vol+", &px, &py));
  // With buttons 32 wide at both ends of a control 150 wide, the centres lie 16 in from each edge,
  // so they are 118 apart.
  EXPECT_FLOAT_EQ(px - mx, 150.0f - 32.0f);
  ui.click(px, py, body);
  EXPECT_EQ(m->settings.volume, 100);
  m->settings.volume = 0;
  ui.click(mx, my, body);
  EXPECT_EQ(m->settings.volume, 0);
  // The same "+" position that did nothing at 100 now moves the volume by one step, from 0 to 5,
  // which shows that the earlier click did reach the button.
  ui.click(px, py, body);
  EXPECT_EQ(m->settings.volume, 5);
  // With a help text and two languages the extras must appear in the next frame. Earlier MSU-1 was
  // available with null help, so the "(?)" depends on the text and not on the feature.
  m->msu1_help = "Put the %d tracks ## here";
  static const char* const kLanguages[] = {"English", "Deutsch"};
  m->languages = kLanguages;
  m->language_count = 2;
  ui.frame(body);
  const std::string more = drawn_text();
  EXPECT_NE(more.find("(?)"), std::string::npos);
  EXPECT_NE(more.find("LOCALIZATION"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Solar sensor.

TEST(SettingsSolar, FullSunDefaultEditorsAndEnter) {
  // Zero and negative values stand for "not set" and are shown as 900; a positive value is shown
  // as it is.
  EXPECT_EQ(settings_solar_full_sun_shown(0), 900);
  EXPECT_EQ(settings_solar_full_sun_shown(-5), 900);
  EXPECT_EQ(settings_solar_full_sun_shown(450), 450);
  HeadlessImGui ui(800, 900);
  ImGuiIO& io = ImGui::GetIO();
  // Tells ImGui which index in KeysDown means Enter; the key press below uses the same 13.
  io.KeyMap[ImGuiKey_Enter] = 13;
  LauncherModel* m = model_for("GAME BOY ADVANCE");
  m->solar_available = 1;
  m->settings.solar_source = 0;
  m->settings.solar_full_sun = 0;
  m->settings.solar_zip[0] = '\0';
  auto body = [&] {
    draw_solar_controls(m, theme());
    return false;
  };
  ui.frame(body);
  std::string text = drawn_text();
  EXPECT_NE(text.find("900W/m"), std::string::npos) << text;
  EXPECT_NE(text.find("(notset"), std::string::npos);
  EXPECT_NE(text.find("us"), std::string::npos);
  // Edit, type 20 characters, Enter: 15 are kept and stored.
  float x = 0, y = 0;
  ASSERT_TRUE(settings_control_center("Edit", &x, &y));
  ui.click(x, y, body);
  // The bool picks the editor in all the solar calls: false is the ZIP field, true the country
  // field.
  ASSERT_TRUE(settings_solar_editing(false));
  // The text field first appears in a frame after the click on "Edit", so one is drawn before its
  // position is asked for.
  ui.frame(body);
  ASSERT_TRUE(settings_control_center("##solarzip", &x, &y));
  ui.click(x, y, body);
  // The characters wait in ImGui's input queue until the next frame, which must run before Enter
  // goes down so that the text is complete when it is saved.
  for (const char* c = "12345678901234567890"; *c; ++c) io.AddInputCharacter(static_cast<unsigned>(*c));
  ui.frame(body);
  // ImGui notices a press by comparing frames, so the key is down for one frame and released for
  // the next.
  io.KeysDown[13] = true;
  ui.frame(body);
  io.KeysDown[13] = false;
  ui.frame(body);
  EXPECT_FALSE(settings_solar_editing(false));
  EXPECT_STREQ(m->settings.solar_zip, "123456789012345");
  // The country editor keeps 7.
  settings_solar_edit(m, true);
  // The buffer has 8 bytes, 7 characters and the terminator, so snprintf cuts "deutschland" to
  // "deutsch" before it is saved.
  size_t size = 0;
  char* buf = settings_solar_buffer(true, &size);
  EXPECT_EQ(size, 8u);
  snprintf(buf, size, "%s", "deutschland");
  settings_solar_save(m, true);
  EXPECT_STREQ(m->settings.solar_country, "deutsch");
  // Fixed hides an open editor; Live brings it back with its text.
  settings_solar_edit(m, false);
  buf = settings_solar_buffer(false, &size);
  snprintf(buf, size, "%s", "typed");
  ASSERT_TRUE(settings_control_center("Fixed", &x, &y));
  ui.click(x, y, body);
  EXPECT_EQ(m->settings.solar_source, 1);
  // Fixed leaves the source and level rows. The ZIP editor is hidden but stays open, which is why
  // the row list after Live has "zip_edit" in it.
  EXPECT_EQ(settings_solar_rows(m), (std::vector<std::string>{"source", "level"}));
  ASSERT_TRUE(settings_control_center("Live", &x, &y));
  ui.click(x, y, body);
  EXPECT_EQ(settings_solar_rows(m), (std::vector<std::string>{"source", "zip_edit", "country", "full_sun"}));
  EXPECT_STREQ(settings_solar_buffer(false, nullptr), "typed");
  // Cancelling drops the typed text; the stored ZIP must still be the one saved with Enter.
  settings_solar_cancel(false);
  EXPECT_STREQ(m->settings.solar_zip, "123456789012345");
}

// ---------------------------------------------------------------------------
// The view's blocks, measured from ImGui's own windows.

TEST(SettingsView, TwoColumnsSideBySideAndOneStacked) {
  const LauncherTheme& t = theme();
  for (const float width : {1100.0f, 700.0f}) {
    SCOPED_TRACE(width);
    HeadlessImGui ui(width, 1600);
    // The style belongs to the ImGui context, so it has to be applied again for each new
    // HeadlessImGui and before the first frame.
    launcher_theme_apply_style(t);
    LauncherModel* m = model_for("PLAYSTATION");
    m->bios_required = 1;
    m->player_count = 4;
    // Several frames are drawn because sizes measured in one frame take effect in a later one; the
    // rectangles are read once they have settled.
    for (int i = 0; i < 4; ++i) ui.frame([&] { draw_settings(m, t); });
    ImVec2 lp, ls, rp, rs, ip, is, dp, ds;
    ASSERT_TRUE(child_rect("/set_l_", &lp, &ls));
    // "/set_r_" is also the start of "/set_r_input_", so this must find the audio block first. The
    // last check, input directly below audio, would fail if both lookups returned the same window.
    ASSERT_TRUE(child_rect("/set_r_", &rp, &rs));
    ASSERT_TRUE(child_rect("/set_r_input_", &ip, &is));
    ASSERT_TRUE(child_rect("/disp_", &dp, &ds));
    const float avail = width - 2 * ImGui::GetStyle().WindowPadding.x;
    // The label width is measured in the current font, so the expected column count follows from
    // the same rule as in the first test and not from a fixed number.
    const bool two = settings_layout(avail, t.space_md, ImGui::CalcTextSize("Affine background smoothing").x).two_col;
    EXPECT_EQ(two, width > 1000);
    EXPECT_FLOAT_EQ(ds.x, ls.x) << "the panel spans its block";
    if (two) {
      EXPECT_FLOAT_EQ(ls.x, (avail - t.space_md) / 2);
      EXPECT_FLOAT_EQ(rp.x, lp.x + ls.x + t.space_md);
      EXPECT_FLOAT_EQ(rp.y, lp.y);
    } else {
      EXPECT_FLOAT_EQ(ls.x, avail);
      EXPECT_FLOAT_EQ(rp.x, lp.x);
      // When stacked, the audio block starts one gap below the display block at the same left
      // edge.
      EXPECT_FLOAT_EQ(rp.y, lp.y + ls.y + t.space_md);
    }
    // In both arrangements the input block sits under the audio block, aligned with its left edge
    // and one gap below it.
    EXPECT_FLOAT_EQ(ip.x, rp.x);
    EXPECT_FLOAT_EQ(ip.y, rp.y + rs.y + t.space_md);
  }
}
