// The launcher's own pictures as the program finds them: the test program
// sits in the build folder beside the real one, so the launcher run here
// loads assets/img/ from the program folder the build filled. Every picture
// a page draws must load there; none may leave the hole of a missing file.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/theme/launcher_assets.h"
#include "launcher/shell/launcher_ui_state.h"
#include "launcher/theme/vantle_emoji_flags.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;

namespace {

void print_picture(const char* name, const LauncherTexture& t) {
  printf("pic.%s=%s\n", name, t.id != 0 && t.width > 0 && t.height > 0 ? "drawn" : "missing");
}

// Printed from the child's first frame, while the textures are loaded.
void print_pictures() {
  const LauncherTextures& t = launcher_ui_textures();
  print_picture("boxart", t.boxart);
  print_picture("pad", t.pad);
  print_picture("pad_analog", t.pad_analog);
  print_picture("pad_digital", t.pad_digital);
  print_picture("brand_mark", t.brand_mark);
  print_picture("wordmark", t.wordmark);
  static const char* const kCarts[5] = {"cart_empty", "cart_red", "cart_blue", "cart_yellow", "cart_green"};
  for (int i = 0; i < 5; ++i) print_picture(kCarts[i], t.carts[i]);
  print_picture("verdict_ok", t.verdict_ok);
  print_picture("verdict_warn", t.verdict_warn);
  print_picture("verdict_bad", t.verdict_bad);
  print_picture("verdict_none", t.verdict_none);
  print_picture("memcard", t.memcard);
  printf("pic.flags=%s\n", vantle_emoji_flags_available() ? "drawn" : "missing");
  printf("asset_dir=%s\n", asset("assets/img/").c_str());
  fflush(stdout);
}

}  // namespace

TEST(LauncherPictures, EveryPictureOfThePagesLoadsFromTheProgramFolder) {
  Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty()) << "Xvfb did not start";
  // The folder the build copies the pictures into is the one the program
  // runs from: this test program's own.
  const std::filesystem::path program_dir = std::filesystem::canonical("/proc/self/exe").parent_path();

  struct Case {
    const char* system;
    int tpak_ports;
    std::vector<std::string> pictures;  // what the pages of this system draw
  } cases[] = {
      {"psx", 0, {"boxart", "pad", "pad_analog", "pad_digital", "brand_mark", "wordmark", "verdict_ok", "verdict_warn",
                  "verdict_bad", "verdict_none", "memcard", "flags"}},
      {"n64", 2, {"boxart", "pad", "brand_mark", "cart_empty", "cart_red", "cart_blue", "cart_yellow", "cart_green",
                  "verdict_ok", "verdict_warn", "verdict_bad", "verdict_none", "memcard", "flags"}},
  };
  for (const Case& c : cases) {
    tw_test::TempDir dir;
    Options o;
    o.display = x.name();
    o.folder = dir.str();
    o.backend_only = true;
    o.env.push_back({"LNG_SMOKE_FRAMES", "2"});
    const std::string system = c.system;
    const int ports = c.tpak_ports;
    o.setup = [system, ports](TestGame& g) {
      g.info.system_code = system == "psx" ? "psx" : "n64";
      g.info.system_name = system == "psx" ? "PLAYSTATION" : "NINTENDO 64";
      g.info.tpak_ports = ports;
    };
    o.on_frame = [](int frame, LauncherModel*) {
      if (frame == 1) print_pictures();
    };
    const Outcome r = run_launcher(o);
    ASSERT_EQ(r.rc, 2) << c.system << "\n" << r.err;
    EXPECT_EQ(r.value("asset_dir"), (program_dir / "assets/img/").string()) << c.system;
    for (const std::string& name : c.pictures)
      EXPECT_EQ(r.value("pic." + name), "drawn") << c.system << ": " << name << " left a hole";
    EXPECT_EQ(r.err.find("no flag sheet"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("flags: bundled sheet"), std::string::npos) << r.err;
  }
}
