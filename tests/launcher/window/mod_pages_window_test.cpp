// The mod pages in a real window (Xvfb, Mesa) over a provider of test
// records: the features page's 330-pixel list beside the detail pane with an
// experimental badge in the warning colour, and the packages page's
// 300-pixel list, read back from the launcher's own screenshots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/model/launcher_model.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_views.h"
#include "tests/launcher/recording_opener.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using tw_test::TempDir;

namespace {

template <size_t N>
void put(char (&dst)[N], const char* s) {
  std::snprintf(dst, N, "%s", s);
}

// The records the child's pages read (the child is a fork: these statics
// come along).
VantleLauncherCModFeature g_features[3];
VantleLauncherCModPackage g_package;

int feature_count(void*) { return 3; }
int feature_get(void*, int i, VantleLauncherCModFeature* out) {
  if (i < 0 || i >= 3) return 0;
  *out = g_features[i];
  return 1;
}
int no_option(void*, const char*, const char*, int, VantleLauncherCModOption*) { return 0; }
int enable(void*, const char*, const char*, int) { return 1; }
int set_option(void*, const char*, const char*, const char*, const char*) { return 1; }
int package_count(void*) { return 1; }
int package_get(void*, int i, VantleLauncherCModPackage* out) {
  if (i != 0) return 0;
  *out = g_package;
  return 1;
}
int version_count(void*, const char*) { return 2; }
int version_get(void*, const char*, int i, VantleLauncherCModVersion* out) {
  put(out->version, i ? "1.0.0" : "2.0.0");
  out->selected = i == 0;
  return 1;
}
int select_version(void*, const char*, const char*) { return 1; }

VantleLauncherCModProvider make_provider() {
  const char* names[] = {"Faster menus", "Sharper text", "Night palette"};
  for (int i = 0; i < 3; ++i) {
    VantleLauncherCModFeature& f = g_features[i];
    std::memset(&f, 0, sizeof f);
    put(f.package_id, "demo"), put(f.package_name, "Demo Mod"), put(f.package_version, "2.0.0");
    std::snprintf(f.id, sizeof f.id, "f%d", i);
    put(f.name, names[i]);
    put(f.author, "Ann and Bo");
    f.link_count = 1;
    put(f.links[0].name, "Ann"), put(f.links[0].url, "https://ann.example/");
    f.channel = i == 1 ? 1 : 0;
    f.enabled = i == 0;
  }
  std::memset(&g_package, 0, sizeof g_package);
  put(g_package.id, "demo"), put(g_package.name, "Demo Mod"), put(g_package.version, "2.0.0");
  put(g_package.author, "Ann"), put(g_package.license, "MIT");
  g_package.removable = 1;
  VantleLauncherCModProvider p{};
  p.feature_count = feature_count;
  p.feature_get = feature_get;
  p.feature_option_get = no_option;
  p.feature_enable = enable;
  p.feature_set_option = set_option;
  p.package_count = package_count;
  p.package_get = package_get;
  p.version_count = version_count;
  p.version_get = version_get;
  p.select = select_version;
  return p;
}
VantleLauncherCModProvider g_provider = make_provider();

struct Rgb {
  int r, g, b;
};
Rgb of(uint32_t v) { return {int(v >> 16), int((v >> 8) & 255), int(v & 255)}; }
// c drawn over under with c's alpha.
Rgb over(const LauncherColor& c, const LauncherColor& under) {
  auto mix = [&](float a, float b) { return int((a * c.a + b * (1.0f - c.a)) * 255 + 0.5f); };
  return {mix(c.r, under.r), mix(c.g, under.g), mix(c.b, under.b)};
}
bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Columns that hold a long vertical run of the border colour.
std::vector<int> border_columns(const Picture& p, const LauncherTheme& t) {
  const Rgb a = over(t.border, t.panel), b = over(t.border, t.bg);
  std::vector<int> cols;
  for (int x = 0; x < p.w; ++x) {
    int run = 0, best = 0;
    for (int y = 0; y < p.h; ++y) {
      const Rgb px = of(p.at(x, y));
      run = near(px, a, 6) || near(px, b, 6) ? run + 1 : 0;
      best = std::max(best, run);
    }
    if (best > 150) cols.push_back(x);
  }
  return cols;
}

int warn_pixels(const Picture& p, const LauncherTheme& t, int x0, int x1) {
  const Rgb w = over(t.warn, t.panel);
  int n = 0;
  for (int y = 0; y < p.h; ++y)
    for (int x = std::max(0, x0); x < std::min(p.w, x1); ++x) n += near(of(p.at(x, y)), w, 24);
  return n;
}

class ModPagesWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start"; }
  Picture shot(bool packages, const std::string& script = "") {
    const std::string file = (dir_ / (packages ? "packages.png" : "features.png")).string();
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    o.env.push_back({"LNG_SCRIPT", script.empty() ? "wait:8;shot:" + file + ";quit" : script});
    o.backend_only = true;
    o.before = [packages](LauncherModel* m) {
      m->mod_provider = &g_provider;
      m->mod_show_packages = packages ? 1 : 0;
      m->mod_feature_selected = 1;
      m->view = LAUNCHER_VIEW_MODS;
    };
    const Outcome r = run_launcher(o);
    EXPECT_EQ(r.rc, 2) << r.err;
    return script.empty() ? load_png(file) : Picture();
  }
  Xvfb x_{1280, 1024};
  TempDir dir_;
};

// The left edges of the bordered panes, one per run of adjacent columns.
std::vector<int> edges(const std::vector<int>& cols) {
  std::vector<int> out;
  for (size_t i = 0; i < cols.size(); ++i)
    if (i == 0 || cols[i] != cols[i - 1] + 1) out.push_back(cols[i]);
  return out;
}

TEST_F(ModPagesWindow, FeaturesListBesideTheDetailWithTheBadge) {
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Picture p = shot(false);
  ASSERT_GT(p.w, 0);
  const std::vector<int> e = edges(border_columns(p, t));
  // The list's two sides, then the detail pane's left side right after.
  ASSERT_GE(e.size(), 3u);
  bool found = false;
  for (size_t i = 0; i + 1 < e.size(); ++i)
    if (std::abs(e[i + 1] - e[i] - 329) <= 2) {
      found = true;
      // The badge (and nothing else in warn here) sits inside the list.
      EXPECT_GT(warn_pixels(p, t, e[i], e[i + 1]), 10);
      // The detail's channel word and note, right of the list.
      EXPECT_GT(warn_pixels(p, t, e[i + 1] + 2, p.w), 10);
    }
  EXPECT_TRUE(found) << "no 330-pixel pane among " << testing::PrintToString(e);
}

TEST_F(ModPagesWindow, AuthorLinkOpensItsAddress) {
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Picture p = shot(false);
  ASSERT_GT(p.w, 0);
  // The link colour right of the list, above the footer's PLAY: the title's
  // band first, the author line's band (the lowest) last.
  const std::vector<int> cols = border_columns(p, t);
  ASSERT_FALSE(cols.empty());
  const int left = cols.front() + 340;
  const Rgb link = over(t.accent2, t.panel);
  int low = -1;
  for (int y = 0; y < p.h * 2 / 3; ++y)
    for (int x = left; x < p.w; ++x)
      if (near(of(p.at(x, y)), link, 12)) low = y;
  ASSERT_GT(low, 0);
  int x0 = p.w, x1 = -1;
  for (int y = low - 8; y <= low; ++y)
    for (int x = left; x < p.w; ++x)
      if (near(of(p.at(x, y)), link, 12)) x0 = std::min(x0, x), x1 = std::max(x1, x);
  ASSERT_LE(x0, x1);
  tw_test::RecordingOpener opener;
  shot(false, "wait:8;click:" + std::to_string((x0 + x1) / 2) + "," + std::to_string(low - 5) + ";wait:30;quit");
  EXPECT_EQ(opener.wait_log(1), "https://ann.example/\n--\n");
}

TEST_F(ModPagesWindow, PackagesListIs300Wide) {
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Picture p = shot(true);
  ASSERT_GT(p.w, 0);
  const std::vector<int> e = edges(border_columns(p, t));
  bool found = false;
  for (size_t i = 0; i + 1 < e.size(); ++i) found |= std::abs(e[i + 1] - e[i] - 299) <= 2;
  EXPECT_TRUE(found) << "no 300-pixel pane among " << testing::PrintToString(e);
}

}  // namespace
