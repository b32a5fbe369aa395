// The launcher window on a real X server (Xvfb, no window manager, so window
// borders are 0) with Mesa's OpenGL: fitting to the usable area, the logical
// re-size and centring, the metrics, textures uploaded and read back, and the
// failures. The environment switches are read once per process, so each case
// that sets one runs in a child process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <GL/gl.h>
#include <SDL.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/frame/present_ring.h"
#include "launcher/theme/launcher_gl.h"
#include "launcher/shell/launcher_platform_sdl2.h"
#include "tests/launcher/window/launcher_driver.h"
#include "tests/support/testsupport.h"

extern char** environ;

unsigned long launcher_test_x11_window_id(SDL_Window* window);

using namespace tw_test;

namespace {

using launcher_driver::Xvfb;

// Made only of ints and floats, so its bytes can go through a pipe between a process and its fork
// unchanged. ok stays 0 unless the child really opened the window, which makes a default Result
// the sign of failure.
struct Result {
  int ok = 0;
  int w = 0, h = 0, x = 0, y = 0;
  int created_w = 0, created_h = 0;
  int gl_major = 0, gl_minor = 0, core = 0;
  int width = 0, height = 0, pixel_width = 0, pixel_height = 0;
  float ui_scale = 0, mouse_scale = 0;
};

// Opens the launcher window in a child with the given environment on a
// fresh Xvfb of screen_w x screen_h and reports what it saw.
Result open_in_child(int screen_w, int screen_h, const char* bounds, const char* scale) {
  // Started before the fork so that the parent owns the server and keeps it running until the
  // child has been reaped.
  Xvfb x(screen_w, screen_h);
  Result r;
  if (x.name().empty()) return r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setenv("DISPLAY", x.name().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    if (bounds) setenv("LNG_FORCE_USABLE_BOUNDS", bounds, 1);
    if (scale) setenv("LNG_FORCE_SCALE", scale, 1);
    Result c;
    LauncherPlatform p;
    c.ok = launcher_platform_open(&p, "Launcher test", 1100, 880);
    if (c.ok) {
      SDL_GetWindowSize(p.window, &c.w, &c.h);
      SDL_GetWindowPosition(p.window, &c.x, &c.y);
      // Asked while the new context is still current, so SDL answers with what the driver gave,
      // not what was requested. The size, position and scales must also be copied out before the
      // close.
      SDL_GL_GetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, &c.gl_major);
      SDL_GL_GetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, &c.gl_minor);
      int mask = 0;
      SDL_GL_GetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, &mask);
      c.core = mask == SDL_GL_CONTEXT_PROFILE_CORE;
      c.width = p.width;
      c.height = p.height;
      c.pixel_width = p.pixel_width;
      c.pixel_height = p.pixel_height;
      c.ui_scale = p.ui_scale;
      c.mouse_scale = p.mouse_scale;
      launcher_platform_close(&p);
    }
    // The record is 64 bytes, which a pipe takes in one piece, so the child does not wait for the
    // parent to read. Leaving by _exit runs no destructors, so the forked copy of x does not act
    // on the parent's server, and gtest does not carry on in the child.
    if (write(fds[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) _exit(2);
    _exit(0);
  }
  // The parent must drop its own write end: if the child dies before writing, the read then
  // returns 0 instead of blocking, and the caller gets ok == 0.
  close(fds[1]);
  if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = Result{};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

}  // namespace

TEST(LauncherWindow, FittingToTheUsableArea) {
  const struct {
    int fw, fh;
    int w, h;
  } cases[] = {{1280, 720, 820, 656}, {1024, 700, 820, 636}, {800, 600, 670, 536}, {1920, 1080, 1100, 880}};
  for (const auto& c : cases) {
    int w = 0, h = 0;
    launcher_platform_fit_size(1100, 880, c.fw, c.fh, &w, &h);
    EXPECT_EQ(w, c.w) << c.fw << "x" << c.fh;
    EXPECT_EQ(h, c.h) << c.fw << "x" << c.fh;
  }
  // An empty usable area leaves the requested size as it is.
  int w = 0, h = 0;
  launcher_platform_fit_size(1100, 880, 0, 0, &w, &h);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 880);
}

TEST(LauncherWindow, LogicalResizeCentresInTheBounds) {
  const struct {
    const char* bounds;
    int sw, sh;
    // Positions are half the space left over: (1280 - 1100) / 2 = 90 and (720 - 688) / 2 = 16. The
    // first row has a larger screen than its bounds, so it passes only if the forced bounds are
    // the ones used.
    int w, h, x, y;
  } cases[] = {
      {"1280x720", 1920, 1080, 1100, 688, 90, 16},
      {"1920x1080", 1920, 1080, 1100, 880, 410, 100},
      {"1280 by 720", 1280, 720, 1100, 688, 90, 16},  // not two numbers: the Xvfb screen's bounds
  };
  for (const auto& c : cases) {
    const Result r = open_in_child(c.sw, c.sh, c.bounds, nullptr);
    ASSERT_EQ(r.ok, 1) << c.bounds;
    EXPECT_EQ(r.w, c.w) << c.bounds;
    EXPECT_EQ(r.h, c.h) << c.bounds;
    EXPECT_EQ(r.x, c.x) << c.bounds;
    EXPECT_EQ(r.y, c.y) << c.bounds;
    EXPECT_EQ(r.gl_major * 10 + r.gl_minor, 33) << c.bounds;
    EXPECT_EQ(r.core, 1) << c.bounds;
    EXPECT_EQ(r.ui_scale, 1.0f);
    EXPECT_EQ(r.mouse_scale, 1.0f);
  }
}

TEST(LauncherWindow, ForcedScale) {
  const struct {
    const char* scale;
    float ui;
  } cases[] = {{"1.0", 1.0f}, {"5", 1.0f}, {"2", 2.0f}};
  for (const auto& c : cases) {
    const Result r = open_in_child(1920, 1080, nullptr, c.scale);
    ASSERT_EQ(r.ok, 1) << c.scale;
    EXPECT_EQ(r.ui_scale, c.ui) << c.scale;
    EXPECT_EQ(r.width, static_cast<int>(r.pixel_width / c.ui)) << c.scale;
    EXPECT_EQ(r.height, static_cast<int>(r.pixel_height / c.ui)) << c.scale;
    EXPECT_EQ(r.mouse_scale, c.ui) << c.scale;
  }
}

TEST(LauncherWindow, NoXServer) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Stderr goes into the pipe before the open, so the failure message can be checked by the
    // parent.
    dup2(fds[1], 2);
    setenv("DISPLAY", ":9997", 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    LauncherPlatform p;
    const int ok = launcher_platform_open(&p, nullptr, 1100, 880);
    // A gtest failure in the child would not reach the parent, so the verdict travels as the exit
    // status: 0 only if the open failed and left both pointers null.
    _exit(ok == 0 && p.window == nullptr && p.gl_context == nullptr ? 0 : 1);
  }
  close(fds[1]);
  std::string err;
  char buf[256];
  // Reads to end of file, which comes only once the child has exited and the parent's write end is
  // closed. Draining before waitpid also keeps a full pipe from blocking the child.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(err.rfind("[launcher] SDL_Init failed: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(LauncherWindow, TextureReadsBackKeyedAndClosingTwiceIsHarmless) {
  Xvfb x(1280, 1024);
  ASSERT_FALSE(x.name().empty());
  setenv("DISPLAY", x.name().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  TempDir dir;
  ByteBuilder b;
  // An 18-byte TGA header: uncompressed true colour, 2 x 1 pixels, 24 bits each.
  b.u8(0).u8(0).u8(2).fill(5).le16(0).le16(0).le16(2).le16(1).u8(24).u8(0x20);
  b.u8(255).u8(0).u8(255).u8(250).u8(10).u8(240);  // BGR: magenta, then (240, 10, 250)
  write_file(dir / "key.tga", b.take());

  const std::vector<uint8_t> icon_rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};
  ASSERT_EQ(png_write_rgb_file((dir / "icon.png").c_str(), icon_rgb.data(), 2, 2), 1);

  // Makes closing the window leave SDL itself running, which is checked after the two closes.
  launcher_platform_set_quit_sdl(false);
  LauncherPlatform p;
  ASSERT_EQ(launcher_platform_open(&p, "Launcher test", 1100, 880), 1);

  // The icon as the X server holds it: width, height, then ARGB pixels.
  launcher_platform_set_icon(&p, (dir / "icon.png").c_str());
  launcher_platform_set_icon(&p, (dir / "missing.png").c_str());  // keeps the icon
  const unsigned long wid = launcher_test_x11_window_id(p.window);
  ASSERT_NE(wid, 0ul);
  std::string out;
  // xprop is a separate client, so it shows what the server holds. 32c prints unsigned decimals:
  // 4294901760 is 0xFFFF0000, opaque red, and 4278850590 is 0xFF0A141E, the pixel (10, 20, 30).
  ASSERT_EQ(run_program({"xprop", "-display", x.name(), "-id", std::to_string(wid), "-f", "_NET_WM_ICON", "32c",
                         "_NET_WM_ICON"},
                        &out),
            0);
  EXPECT_NE(out.find("= 2, 2, 4294901760, 4278255360, 4278190335, 4278850590"), std::string::npos) << out;
  LauncherTexture t = launcher_texture_load_colorkey((dir / "key.tga").c_str(), 24);
  ASSERT_NE(t.id, 0u);
  EXPECT_EQ(t.width, 2);
  EXPECT_EQ(t.height, 1);
  uint8_t px[8] = {};
  glBindTexture(GL_TEXTURE_2D, t.id);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, 0);
  // Both pixels lose their alpha but keep their colour. The second is only near magenta, off by
  // 15, 10 and 5 in its channels, and is keyed as well.
  EXPECT_EQ(std::vector<uint8_t>(px, px + 8), (std::vector<uint8_t>{255, 0, 255, 0, 240, 10, 250, 0}));
  LauncherTexture empty = launcher_texture_load((dir / "missing.png").c_str());
  EXPECT_EQ(empty.id, 0u);
  EXPECT_EQ(empty.width, 0);
  // Freeing clears the id but not the width, and the cleared id makes a second free harmless. It
  // comes before the close because deleting a texture needs the context.
  launcher_texture_free(&t);
  EXPECT_EQ(t.id, 0u);
  EXPECT_EQ(t.width, 2);
  launcher_texture_free(&t);
  launcher_texture_free(nullptr);
  launcher_platform_close(&p);
  launcher_platform_close(&p);
  EXPECT_EQ(p.window, nullptr);
  EXPECT_NE(SDL_WasInit(SDL_INIT_VIDEO), 0u) << "the quit-SDL flag was cleared";
  launcher_platform_set_quit_sdl(true);
  // The closes left SDL running, so the test shuts it down here, while x still keeps the server
  // alive.
  SDL_Quit();
}
