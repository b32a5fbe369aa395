// The Settings view in a real window (Xvfb, Mesa), driven by the launcher's
// own script: the two columns side by side at the launcher's width and
// stacked once the window is narrowed, a check box ticked by a click in the
// accent colour, a shader preset chosen from the list, and the GBA panels.
// Panel extents are read from each shot by the border colour.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/model/launcher_model.h"
#include "launcher/pages/launcher_settings_view.h"
#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using tw_test::TempDir;
namespace fs = std::filesystem;

namespace {

bool s_report_hotkeys = false;

class SettingsWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start"; }
  Options opts(const std::string& script) {
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    o.env.push_back({"LNG_SCRIPT", script});
    o.env.push_back({"TW_TEST_EXE_FOLDER", dir_.str()});
    return o;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  Xvfb x_{1280, 1024};
  TempDir dir_;
};

bool near(uint32_t px, const LauncherColor& c, int tol) {
  const int r = int(px >> 16), g = int((px >> 8) & 255), b = int(px & 255);
  return std::abs(r - int(c.r * 255 + 0.5f)) <= tol && std::abs(g - int(c.g * 255 + 0.5f)) <= tol &&
         std::abs(b - int(c.b * 255 + 0.5f)) <= tol;
}

// Columns holding a vertical run of at least min_run border pixels (panel
// sides; buttons and fields are far shorter), merged when adjacent; and
// for each, how many such runs it holds.
struct Edge {
  int x;
  int runs;
};
std::vector<Edge> panel_edges(const Picture& p, const LauncherColor& border, int min_run) {
  std::vector<Edge> edges;
  for (int x = 0; x < p.w; ++x) {
    int run = 0, runs = 0;
    for (int y = 0; y < p.h; ++y) {
      if (near(p.at(x, y), border, 6)) {
        ++run;
        if (run == min_run) ++runs;
      } else {
        run = 0;
      }
    }
    if (!runs) continue;
    if (!edges.empty() && edges.back().x >= x - 1) {
      edges.back().x = x;
      continue;
    }
    edges.push_back({x, runs});
  }
  return edges;
}

std::string describe(const std::vector<Edge>& edges) {
  std::string s;
  for (const Edge& e : edges) s += std::to_string(e.x) + "(" + std::to_string(e.runs) + ") ";
  return s;
}

// The last frame's "key=value" (layouts settle over the first frames).
std::string last_value(const std::string& out, const std::string& key) {
  const size_t at = out.rfind(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  return out.substr(from, out.find('\n', from) - from);
}

void print_center(const char* key, const char* id) {
  float x = 0, y = 0;
  if (settings_control_center(id, &x, &y)) printf("%s=%d,%d\n", key, int(x), int(y));
}

}  // namespace

// The hotkeys panel belongs to another page: record where the view puts it.
extern "C" {
void __real_panel_hotkeys_draw(LauncherModel* m, const LauncherTheme& t);
void __wrap_panel_hotkeys_draw(LauncherModel* m, const LauncherTheme& t) {
  if (s_report_hotkeys) {
    const ImVec2 p = ImGui::GetCursorScreenPos();
    printf("hotkeys_at=%d,%d\n", int(p.x), int(p.y));
  }
  __real_panel_hotkeys_draw(m, t);
}
}

TEST_F(SettingsWindow, TwoColumnsAtLauncherWidthOneBelowTheRule) {
  const std::string wide = path("wide.png"), narrow = path("narrow.png");
  const Outcome r =
      run_launcher(opts("wait:3;view:settings;wait:6;shot:" + wide + ";size:700x880;wait:8;shot:" + narrow + ";quit"));
  ASSERT_EQ(r.rc, 1) << r.err;  // closed by the script
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Picture a = load_png(wide);
  ASSERT_EQ(a.w, 1100) << r.err;
  // Video and audio side by side: four sides, the gap between them the
  // theme's pad, both the same width, each half the content width.
  const std::vector<Edge> e = panel_edges(a, t.border, 120);
  ASSERT_EQ(e.size(), 4u) << describe(e);
  const int video_w = e[1].x - e[0].x, audio_w = e[3].x - e[2].x;
  EXPECT_NEAR(video_w, audio_w, 2) << describe(e);
  EXPECT_NEAR(e[2].x - e[1].x, t.space_md, 2) << describe(e);
  EXPECT_NEAR(video_w, (e[3].x - e[0].x - t.space_md) / 2.0, 2) << describe(e);
  EXPECT_GT(video_w, 400);

  const Picture b = load_png(narrow);
  ASSERT_EQ(b.w, 700) << r.err;
  // One column: two sides spanning the content, audio below video on them.
  const std::vector<Edge> n = panel_edges(b, t.border, 60);
  ASSERT_EQ(n.size(), 2u) << describe(n);
  EXPECT_GT(n[1].x - n[0].x, 600) << describe(n);
  EXPECT_GE(n[0].runs, 2) << describe(n);
}

// A click on a check-box row ticks it in the accent colour and sets its
// field; choosing a preset stores its path and selects OpenGL.
TEST_F(SettingsWindow, CheckBoxClickAndPresetChoice) {
  fs::create_directories(dir_ / "assets/shaders");
  tw_test::write_text(dir_ / "assets/shaders/crt-lottes.glsl", "void main(){}\n");
  struct Cwd {
    fs::path old = fs::current_path();
    explicit Cwd(const fs::path& p) { fs::current_path(p); }
    ~Cwd() { fs::current_path(old); }
  } cwd(dir_.path());
  auto model_opts = [&](const std::string& script) {
    Options o = opts(script);
    o.backend_only = true;
    o.before = [](LauncherModel* m) {
      m->skip_fmv_available = 1;
      m->shader_available = 1;
      m->settings.skip_fmv = 0;
      m->settings.renderer = 0;
      m->settings.shader_path[0] = '\0';
      launcher_model_set_view(m, 1);
    };
    o.after = [](LauncherModel* m) {
      printf("skip_fmv=%d\nshader=%s\nrenderer=%d\n", m->settings.skip_fmv, m->settings.shader_path,
             m->settings.renderer);
    };
    o.on_frame = [](int, LauncherModel*) {
      print_center("skip", "##skipfmv");
      print_center("combo", "##shader_preset");
      print_center("preset", "preset:Crt Lottes");
    };
    return o;
  };
  const Outcome where = run_launcher(model_opts("wait:6;quit"));
  const std::string skip = where.value("skip"), combo = where.value("combo");
  ASSERT_FALSE(skip.empty()) << where.out << where.err;
  ASSERT_FALSE(combo.empty()) << where.out;

  const std::string shot = path("ticked.png");
  const Outcome ticked = run_launcher(model_opts("wait:4;click:" + skip + ";wait:4;shot:" + shot + ";click:" + combo +
                                                 ";wait:5;quit"));
  ASSERT_EQ(ticked.rc, 2) << ticked.err;
  EXPECT_EQ(ticked.value("skip_fmv"), "1");
  const Picture p = load_png(shot);
  ASSERT_GT(p.w, 0);
  const LauncherTheme t = launcher_theme_for_system("psx");
  const int cx = atoi(skip.c_str()), cy = atoi(skip.substr(skip.find(',') + 1).c_str());
  int accent = 0;
  for (int y = cy - 12; y <= cy + 12; ++y)
    for (int x = cx - 12; x <= cx + 12; ++x) accent += near(p.at(x, y), t.accent, 12);
  EXPECT_GT(accent, 8) << "check mark in the accent colour at " << skip;
  const std::string preset = last_value(ticked.out, "preset");
  ASSERT_FALSE(preset.empty()) << ticked.out;

  const Outcome chosen =
      run_launcher(model_opts("wait:4;click:" + combo + ";wait:5;click:" + preset + ";wait:4;quit"));
  ASSERT_EQ(chosen.rc, 2) << chosen.err;
  EXPECT_EQ(chosen.value("shader"), "assets/shaders/crt-lottes.glsl");
  EXPECT_EQ(chosen.value("renderer"), "1");
}

// A GBA record: the solar panel under audio in the right column, the
// hotkeys panel once, below both columns at the left edge.
TEST_F(SettingsWindow, GbaSolarPanelAndHotkeysBelow) {
  s_report_hotkeys = true;
  Options o = opts("wait:8;quit");
  o.backend_only = true;
  o.setup = [](TestGame& g) {
    g.info.system_name = "GAME BOY ADVANCE";
    g.info.system_code = "gba";
  };
  o.before = [](LauncherModel* m) {
    m->solar_available = 1;
    m->settings.solar_source = 0;
    launcher_model_set_view(m, 1);
  };
  o.on_frame = [](int frame, LauncherModel*) {
    if (frame != 7) return;
    float l[4], r[4], s[4], live[4];
    if (settings_control_rect("set_l", l) && settings_control_rect("set_r", r) &&
        settings_control_rect("set_r_solar", s) && settings_control_rect("Live", live))
      printf("blocks=%d %d %d %d %d %d %d %d\n", int(l[0]), int(l[3]), int(r[0]), int(r[3]), int(s[0]), int(s[1]),
             int(s[3]), int(live[0]));
  };
  const Outcome r = run_launcher(o);
  s_report_hotkeys = false;
  ASSERT_EQ(r.rc, 2) << r.err;
  int lx = 0, lb = 0, rx = 0, rb = 0, sx = 0, st = 0, sb = 0, live = 0;
  ASSERT_EQ(sscanf(r.value("blocks").c_str(), "%d %d %d %d %d %d %d %d", &lx, &lb, &rx, &rb, &sx, &st, &sb, &live), 8)
      << r.out;
  EXPECT_GT(rx, lx);
  EXPECT_EQ(sx, rx) << "solar in the right column";
  EXPECT_EQ(st, rb + 16);
  EXPECT_GT(live, rx) << "\"Live\" inside the solar panel";
  // Drawn once a frame, below both columns, at the view's left edge.
  const std::string at = last_value(r.out, "hotkeys_at");
  ASSERT_FALSE(at.empty()) << r.out;
  int hx = 0, hy = 0;
  ASSERT_EQ(sscanf(at.c_str(), "%d,%d", &hx, &hy), 2);
  EXPECT_EQ(hx, lx);
  EXPECT_EQ(hy, std::max(lb, sb) + 16);
  size_t frames = 0, calls = 0;
  for (size_t p = r.err.find("[test] present"); p != std::string::npos; p = r.err.find("[test] present", p + 1))
    ++frames;
  for (size_t p = r.out.find("hotkeys_at="); p != std::string::npos; p = r.out.find("hotkeys_at=", p + 1)) ++calls;
  EXPECT_LE(calls, frames);
  EXPECT_GT(calls, 0u);
}
