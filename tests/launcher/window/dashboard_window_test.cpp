// Dashboard panels in a real window (Xvfb, Mesa): an N64 game's Transfer
// Pak tiles with a cartridge its inspector calls yellow, and the 440-pixel
// modal a click on the tile opens with the big yellow picture; a PlayStation
// player choosing an SDL virtual gamepad in the source combo, after which the
// card's status dot turns the "ok" colour. Cartridge pictures are TGA files
// made by the test; the pictures are read back by their fixture colour and
// the theme's colours.
#include <gtest/gtest.h>

#include <SDL.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/theme/launcher_gl.h"
#include "launcher/pages/launcher_player_panels.h"
#include "launcher/theme/launcher_theme.h"
#include "launcher/shell/launcher_ui_state.h"
#include "tests/launcher/window/clicker.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

using namespace launcher_driver;
using tw_test::TempDir;

namespace {

struct Rgb {
  int r, g, b;
};
Rgb rgb(uint32_t v) { return {int(v >> 16), int((v >> 8) & 255), int(v & 255)}; }
Rgb of(const LauncherColor& c) { return {int(c.r * 255 + 0.5f), int(c.g * 255 + 0.5f), int(c.b * 255 + 0.5f)}; }
bool near(Rgb a, Rgb b, int tol) {
  return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

struct Box {
  int x0 = -1, y0 = -1, x1 = -1, y1 = -1;
  int n = 0;
  int w() const { return x1 - x0 + 1; }
  int h() const { return y1 - y0 + 1; }
};
Box extent(const Picture& p, Rgb c, int tol) {
  Box b;
  for (int y = 0; y < p.h; ++y)
    for (int x = 0; x < p.w; ++x) {
      if (!near(rgb(p.at(x, y)), c, tol)) continue;
      if (b.x0 < 0) b.x0 = b.x1 = x, b.y0 = y;
      b.x0 = std::min(b.x0, x), b.x1 = std::max(b.x1, x), b.y1 = y;
      ++b.n;
    }
  return b;
}

// A one-colour 24-bit TGA, written by Python.
void write_tga(const std::string& file, int w, int h, Rgb c) {
  std::string out;
  const std::string code = "import struct,sys\n"
                           "w,h,r,g,b=map(int,sys.argv[2:7])\n"
                           "open(sys.argv[1],'wb').write(struct.pack('<BBBHHBHHHHBB',0,0,2,0,0,0,0,0,w,h,24,0)"
                           "+bytes([b,g,r])*(w*h))\n";
  ASSERT_EQ(tw_test::run_program({"python3", "-c", code, file, std::to_string(w), std::to_string(h),
                                  std::to_string(c.r), std::to_string(c.g), std::to_string(c.b)},
                                 &out),
            0)
      << out;
}

const Rgb kYellow{240, 210, 30}, kEmptyCart{150, 60, 220};
std::string s_yellow_tga, s_empty_tga;

// The inspector: any cartridge named "*yellow.gb" is a readable kind-3 one.
int inspect_cart(const char* rom, const char*, void* out, int) {
  const size_t n = strlen(rom);
  if (n < 9 || strcmp(rom + n - 9, "yellow.gb") != 0) return 0;
  auto* info = static_cast<LauncherTpakInfo*>(out);
  memset(info, 0, sizeof *info);
  info->present = 1;
  info->kind = 3;
  snprintf(info->title, sizeof info->title, "POKEMON %%s## YELLOW");
  snprintf(info->trainer_name, sizeof info->trainer_name, "ASH");
  return 1;
}

class DashboardWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start"; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  Xvfb x_{1280, 1024};
  TempDir dir_;
};

}  // namespace

TEST_F(DashboardWindow, TransferPakTileOpensTheModalWithTheYellowCartridge) {
  s_yellow_tga = path("cart_yellow.tga");
  s_empty_tga = path("cart_empty.tga");
  write_tga(s_yellow_tga, 60, 66, kYellow);
  write_tga(s_empty_tga, 60, 66, kEmptyCart);
  const std::string rom = path("yellow.gb");
  tw_test::write_text(rom, std::string(32768, '\0'));
  const auto n64 = [&](const std::string& script) {
    Options o;
    o.display = x_.name();
    o.folder = dir_.str();
    o.env.push_back({"LNG_SCRIPT", script});
    o.env.push_back({"TW_TEST_EXE_FOLDER", dir_.str()});
    o.setup = [rom](TestGame& g) {
      g.info.system_name = "NINTENDO 64";
      g.info.system_code = "n64";
      g.info.media_noun = "ROM";
      g.info.tpak_ports = 2;
      g.info.tpak_inspect = inspect_cart;
      snprintf(g.settings.tpak_rom[0], sizeof g.settings.tpak_rom[0], "%s", rom.c_str());
      g.settings.tpak_enabled[0] = 1;
    };
    // The cartridge pictures are the test's own.
    o.on_frame = [](int frame, LauncherModel*) {
      if (frame != 1) return;
      launcher_ui_textures().carts[3] = launcher_texture_load(s_yellow_tga.c_str());
      launcher_ui_textures().carts[0] = launcher_texture_load(s_empty_tga.c_str());
    };
    return run_launcher(o);
  };
  const std::string tiles = path("tiles.png"), modal = path("modal.png");
  // Tall enough for the tiles below the game panel; the panels' heights
  // settle over the first frames.
  const std::string settle = "size:1100x1000;wait:12;";
  Outcome r = n64(settle + "shot:" + tiles + ";quit");
  ASSERT_EQ(r.rc, 1) << r.err;
  const Picture a = load_png(tiles);
  ASSERT_GT(a.w, 0) << r.err;
  // Port 1's tile shows the yellow cartridge, port 2's the empty one beside it.
  const Box y = extent(a, kYellow, 4), e = extent(a, kEmptyCart, 4);
  ASSERT_GT(y.n, 100) << "no yellow cartridge on the tiles";
  ASSERT_GT(e.n, 100) << "no empty cartridge on port 2's tile";
  EXPECT_NEAR(y.h(), 66, 1);
  EXPECT_GT(e.x0, y.x1);
  EXPECT_NEAR(e.y0, y.y0, 1);

  // A click on the yellow tile opens the modal: 440 pixels between its
  // border's outermost pixels on the picture's middle row, the bigger
  // yellow picture inside.
  const int cx = (y.x0 + y.x1) / 2, cy = (y.y0 + y.y1) / 2;
  r = n64(settle + "click:" + std::to_string(cx) + "," + std::to_string(cy) + ";wait:6;shot:" + modal + ";quit");
  ASSERT_EQ(r.rc, 1) << r.err;
  const Picture b = load_png(modal);
  ASSERT_GT(b.w, 0) << r.err;
  // The tile's small picture is dimmed behind the modal: only the big
  // one keeps the fixture colour.
  const Box big = extent(b, kYellow, 4);
  ASSERT_GT(big.n, 1000) << "no yellow cartridge in the modal";
  EXPECT_NEAR(big.h(), 138, 2);
  const LauncherTheme t = launcher_theme_for_system("n64");
  const Rgb border = of(t.border);
  const int row = (big.y0 + big.y1) / 2;
  int left = -1, right = -1;
  for (int x = big.x0; x >= 0 && left < 0; --x)
    if (near(rgb(b.at(x, row)), border, 10)) left = x;
  for (int x = big.x1; x < b.w && right < 0; ++x)
    if (near(rgb(b.at(x, row)), border, 10)) right = x;
  ASSERT_GE(left, 0);
  ASSERT_GE(right, 0);
  EXPECT_NEAR(right - left + 1, 440, 2) << left << ".." << right;
  EXPECT_NEAR((left + right) / 2.0, (big.x0 + big.x1) / 2.0, 2) << "the picture is centred in the modal";
}

namespace {

Clicker s_click;
int s_stage = 0;
SDL_JoystickID s_virtual = -1;

// Attaches the virtual pad, opens player 1's source combo with the pointer
// and picks the pad's item; reports what the model took.
void choose_virtual_pad(int frame, LauncherModel* m) {
  if (frame == 1) {
    const int index = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, 6, 15, 0);
    s_virtual = index >= 0 ? SDL_JoystickGetDeviceInstanceID(index) : -1;
    printf("virtual=%d\n", s_virtual);
    return;
  }
  if (frame < 8) return;
  if (s_stage == 0) {
    ImGuiWindow* card = nullptr;
    for (ImGuiWindow* c : GImGui->Windows)
      if (strstr(c->Name, "/player0_")) card = c;
    if (!card) return;
    const int player = 0;
    s_click.aim_id("/player0_", ImHashStr("##src", 0, ImHashData(&player, sizeof player, card->ID)));
    s_stage = 1;
  }
  if (s_stage == 1 && s_click.step(frame)) s_stage = 2;
  if (s_stage == 2) {
    ImGuiWindow* popup = nullptr;
    for (ImGuiWindow* c : GImGui->Windows)
      if (strstr(c->Name, "##Combo_") && (c->Active || c->WasActive)) popup = c;
    if (!popup) return;
    for (const player_panels::Candidate& c :
         player_panels::candidates(m, 0, launcher_ui_pads(), launcher_ui_pad_count())) {
      if (c.instance != s_virtual || !c.connected) continue;
      // The item's id comes from the pad's GUID alone, whatever its name.
      s_click.aim_id("##Combo_", ImHashStr("##pad", 0, ImHashStr(c.guid.c_str(), 0, popup->ID)));
      printf("pad_guid=%s\n", c.guid.c_str());
      s_stage = 3;
    }
  }
  if (s_stage == 3 && s_click.step(frame)) {
    s_stage = 4;
    printf("picked_at=%d\n", frame);
  }
  if (s_stage == 4) {
    printf("source=%d\nguid=%s\n", m->settings.player_source[0], m->settings.pad_guid[0]);
    fflush(stdout);
  }
}

}  // namespace

TEST_F(DashboardWindow, VirtualGamepadChosenAsPlayerOnesSourceIsConnected) {
  const std::string before = path("before.png"), after = path("after.png");
  Options o;
  o.display = x_.name();
  o.folder = dir_.str();
  // The pad is picked with the pointer around frame 30..90; the second shot
  // waits well past it.
  o.env.push_back({"LNG_SCRIPT", "wait:6;shot:" + before + ";wait:200;shot:" + after + ";quit"});
  o.env.push_back({"TW_TEST_EXE_FOLDER", dir_.str()});
  o.setup = [](TestGame& g) { g.settings.player_source[0] = 0; };
  o.on_frame = choose_virtual_pad;
  const Outcome r = run_launcher(o);
  ASSERT_EQ(r.rc, 1) << r.err;
  ASSERT_NE(r.value("virtual"), "-1") << "SDL gave no virtual joystick";
  ASSERT_FALSE(r.value("picked_at").empty()) << r.out << r.err;
  // The last frame's source: the gamepad, by the virtual pad's GUID.
  const size_t at = r.out.rfind("source=");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r.out.substr(at, 9), "source=2\n");
  EXPECT_NE(r.out.find("guid=" + r.value("pad_guid") + "\n", at), std::string::npos) << r.out;

  // The status dot: player 1's card had no "ok" pixels before, has them after.
  const LauncherTheme t = launcher_theme_for_system("psx");
  const Picture p0 = load_png(before), p1 = load_png(after);
  ASSERT_GT(p0.w, 0);
  ASSERT_GT(p1.w, 0);
  const auto ok_in_card = [&](const Picture& p) {
    int n = 0;
    for (int y = 100; y < p.h - 120; ++y)
      for (int x = p.w * 2 / 5; x < p.w * 7 / 10; ++x) n += near(rgb(p.at(x, y)), of(t.ok), 12);
    return n;
  };
  EXPECT_LT(ok_in_card(p0), 10) << "not assigned: a hollow muted dot";
  EXPECT_GT(ok_in_card(p1), 60) << "the connected dot and word in ok";
}
