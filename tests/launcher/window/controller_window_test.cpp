// The controller view in the launcher window: the PlayStation keyboard
// table, a key capture on Cross shown in the accent colour with its warn
// line, and the pressed key stored in keybinds.ini.
#include <gtest/gtest.h>

#include <string>

#include "launcher/theme/launcher_theme.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/launcher/xvfb.h"
#include "tests/launcher/window/screen_steer.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using screen_steer::count_near;
using screen_steer::of;

TEST(ControllerWindow, CrossCaptureListensAndStoresTheKey) {
  tw_test::Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  tw_test::TempDir dir;
  const std::string before = (dir / "before.png").string(), listen = (dir / "listen.png").string();
  Options o;
  o.display = x.name();
  o.folder = dir.str();
  o.env.push_back({"LNG_SCRIPT", "view:controller;wait:10;shot:" + before + ";capbtn:6;wait:3;shot:" + listen +
                                     ";key:Q;wait:2;quit"});
  const Outcome r = run_launcher(o);
  EXPECT_EQ(r.rc, 1) << r.err;
  const Picture a = load_png(before), b = load_png(listen);
  ASSERT_GT(a.w, 0) << r.err;
  ASSERT_EQ(a.w, b.w);
  const LauncherTheme t = launcher_theme_for_system("psx");
  // The listening button turns the accent colour; the warn line appears.
  const int accent_a = count_near(a, of(t.accent), 0, 0, a.w, a.h, 6);
  const int accent_b = count_near(b, of(t.accent), 0, 0, b.w, b.h, 6);
  EXPECT_GT(accent_b, accent_a + 140 * 10) << accent_a << " " << accent_b;
  const int warn_a = count_near(a, of(t.warn), 0, 0, a.w, a.h, 24);
  const int warn_b = count_near(b, of(t.warn), 0, 0, b.w, b.h, 24);
  EXPECT_GT(warn_b, warn_a + 50) << warn_a << " " << warn_b;
  const std::string kb = tw_test::read_text(dir / "keybinds.ini");
  EXPECT_NE(kb.find("cross     = Q\n"), std::string::npos) << kb;
}
