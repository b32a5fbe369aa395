// The game window on a real X server started at the size each test needs,
// on SDL's offscreen driver, and the screenshot a present writes.
#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/shared/render_backend.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "host/startup/front_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/game_speed.h"
#include "host/frame/game_window.h"
#include "host/frame/present_hooks.h"
#include "host/frame/present_ring.h"
#include "host/frame/presentation_step.h"
#include "tests/gpu/window/vk_window.h"
#include "tests/host/window/window_fixture.h"

namespace {

using namespace window_test;
namespace fs = std::filesystem;

class GameWindow : public WindowTest {
 protected:
  // Opens the window 640 wide with the player's renderer choice Vulkan;
  // what the opening printed in *out.
  bool open_choosing_vulkan(std::string* out) { return open_choosing(2, out); }
  bool open_choosing(int renderer, std::string* out) {
    g_video_renderer = renderer;
    testing::internal::CaptureStdout();
    const bool opened = open(640);
    *out = testing::internal::GetCapturedStdout();
    g_video_renderer = 0;
    return opened;
  }
  // The program folder holds assets/tarnwheel.png: a 16 x 16 picture.
  void put_icon() {
    fs::create_directories(tmp_ / "assets");
    std::vector<uint8_t> rgb(16 * 16 * 3, 0x80);
    ASSERT_EQ(png_write_rgb_file((tmp_ / "assets" / "tarnwheel.png").c_str(), rgb.data(), 16, 16),
              1);
  }
  // Starts an X server of that size and switches SDL to it; the server
  // outlives the window (stopped after TearDown).
  void use_x(int w, int h) {
    ignore_driver_leaks();
    x_ = std::make_unique<Xvfb>(w, h);
    ASSERT_TRUE(x_->ok());
    env_.set("DISPLAY", x_->name());
    env_.set("SDL_VIDEODRIVER", "x11");
    env_.unset("SDL_RENDER_DRIVER");
  }
  // The X11 and offscreen drivers load Mesa, which SDL_Quit unloads again
  // with blocks still held; allocations of those tests are not leak-checked
  // (the dummy-driver tests are).
  void ignore_driver_leaks() {
#ifdef __SANITIZE_ADDRESS__
    __lsan_disable();
    lsan_disabled_ = true;
#endif
  }
  void TearDown() override {
    WindowTest::TearDown();
#ifdef __SANITIZE_ADDRESS__
    if (lsan_disabled_) __lsan_enable();
#endif
  }
  std::unique_ptr<Xvfb> x_;
  bool lsan_disabled_ = false;
};

TEST_F(GameWindow, OpensAtItsSizeWithItsIconOnAnXServer) {
  use_x(1920, 1040);
  put_icon();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open(0));  // no explicit width: the usable area decides
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: present cadence: wall-clock pacer (16.6834 ms/frame)\n"),
            std::string::npos);
  int w = 0, h = 0;
  SDL_GetWindowSize(sdl_window, &w, &h);
  EXPECT_EQ(w, 1386);
  EXPECT_EQ(h, 1039);
  EXPECT_STREQ(SDL_GetWindowTitle(sdl_window), "Vireloft Ashen Pact Vantleiled");
  const unsigned long id = x11_window_id(sdl_window);
  ASSERT_NE(id, 0u);
  SDL_PumpEvents();
  std::string prop;
  ASSERT_EQ(tw_test::run_program({"xprop", "-display", x_->name(), "-id",
                                  std::to_string(id), "_NET_WM_ICON"},
                                 &prop),
            0);
  EXPECT_NE(prop.find("Icon (16 x 16)"), std::string::npos) << prop;

  // The picture lands in the window as on the dummy driver.
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, 0xFF0000);
  fill(0, 0, 160, 120, 0x0000FF);
  presentation_step();
  ASSERT_EQ(g_shots.size(), 1u);
  const Shot& s = g_shots[0];
  ASSERT_EQ(s.w, 1386);
  EXPECT_TRUE(is_red(s.at(10, 10)));
  EXPECT_TRUE(is_red(s.at(686, 515)));
  EXPECT_TRUE(is_blue(s.at(700, 530)));
}

TEST_F(GameWindow, OpenGlPresentsTheWindowWithItsBezel) {
  use_x(1280, 1024);
  g_video_renderer = 1;
  g_bezel_path = (tmp_ / "bezel.png").string();
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open(640));
  const std::string out = testing::internal::GetCapturedStdout();
  g_bezel_path.clear();
  g_video_renderer = 0;
  // The context comes up and keeps the window: no SDL renderer, the
  // artwork is given to the OpenGL presentation.
  EXPECT_NE(out.find("tarnwheel: GL GPU pipeline ready ("), std::string::npos) << out;
  EXPECT_EQ(g_gl_active, 1);
  EXPECT_EQ(sdl_renderer, nullptr);
  EXPECT_EQ(g_latency_backend, "opengl");
  EXPECT_NE(out.find("tarnwheel: bezel artwork not loaded: "), std::string::npos) << out;
  // The session selects the OpenGL table and starts the GPU on it.
  gr_set_backend(1);
  gpu_init();
  gp0({0xE3000000u, 0xE4000000u | 1023u | 511u << 10, 0xE5000000u});
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, 0x0000FF);
  const std::string png = (tmp_ / "gl.png").string();
  ASSERT_EQ(gr_request_present_capture(png.c_str()), 1);
  presentation_step();
  int w = 0, h = 0;
  EXPECT_EQ(gr_present_capture_status(&w, &h), 1);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0);
  EXPECT_EQ(std::system(("pngcheck -q " + png + " > /dev/null").c_str()), 0);
  EXPECT_TRUE(g_shots.empty());  // nothing went through the SDL renderer
  gr_set_backend(0);
}

// The swapchain image of each Vulkan present, copied out for the test.
struct VkShot {
  VkBuffer buf = VK_NULL_HANDLE;
  VkDeviceMemory mem = VK_NULL_HANDLE;
  void* map = nullptr;
  int presents = 0;
};
VkShot g_vk_shot;
void vk_probe(VkCommandBuffer cb, VkImage image) {
  vk_window::copy_presented(cb, image, g_vk_shot.buf);
  ++g_vk_shot.presents;
}

// A player's Vulkan choice on an X server with lavapipe: the window keeps
// Vulkan, the session draws through the Vulkan table and the frame is
// presented from the swapchain, the SDL renderer never made.
TEST_F(GameWindow, VulkanChoiceDrawsAndPresentsThroughVulkan) {
  use_x(1280, 1024);
  env_.set("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json");
  // The loader and the driver stay loaded for the process: what their
  // threads keep stays reachable for the leak checker after SDL_Quit.
  for (const char* lib : {"libvulkan.so.1", "/usr/lib/x86_64-linux-gnu/libvulkan_lvp.so"})
    ASSERT_NE(dlopen(lib, RTLD_NOW | RTLD_NODELETE), nullptr) << dlerror();
  std::string out;
  const bool opened = open_choosing_vulkan(&out);
  ASSERT_TRUE(opened) << out;
  EXPECT_NE(out.find("tarnwheel: vulkan: instance/device/swapchain/VRAM + raw mirror/pipelines "
                     "ready\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(g_vk_active, 1);
  EXPECT_EQ(sdl_renderer, nullptr);
  EXPECT_EQ(g_latency_backend, "vulkan");
  testing::internal::CaptureStdout();
  gr_set_backend(2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tarnwheel: renderer = vulkan (vulkan)\n");
  gpu_init();
  gp0({0xE3000000u, 0xE4000000u | 1023u | 511u << 10, 0xE5000000u});
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, 0x0000FF);
  gp0({0x2000FF00u, 0x00100010u, 0x00100100u, 0x00D00010u});  // a green flat triangle
  const size_t bytes = size_t{s_sc_extent.width} * s_sc_extent.height * 4;
  ASSERT_EQ(make_staging(bytes, &g_vk_shot.buf, &g_vk_shot.mem, &g_vk_shot.map), 1);
  vk_present_probe = vk_probe;
  presentation_step();
  vk_present_probe = nullptr;
  p_vkQueueWaitIdle(s_queue);
  EXPECT_EQ(g_vk_shot.presents, 1);
  EXPECT_TRUE(g_shots.empty()) << "nothing went through the SDL renderer";
  // The picture (4:3 in the window) red, the triangle green at its place.
  const int W = static_cast<int>(s_sc_extent.width), H = static_cast<int>(s_sc_extent.height);
  const VkPicRect pic = vk_picture_rect(W, H, 4, 3);
  auto at = [&](int x, int y) {
    return vk_window::presented_rgb(g_vk_shot.map, static_cast<uint32_t>(W), x, y);
  };
  EXPECT_TRUE(is_red(at(pic.x + pic.w - 4, pic.y + pic.h - 4)));
  EXPECT_EQ(at(pic.x + pic.w * 40 / 320, pic.y + pic.h * 40 / 240) & 0xFFFFFFu, 0x00F800u);
  staging_release(g_vk_shot.buf, g_vk_shot.mem);
  g_vk_shot = VkShot{};
  gr_set_backend(0);
}

// Where no window can have Vulkan or OpenGL (SDL's dummy driver here, or a
// system without such a driver), that choice gets a plain window and the
// software presenter, and one line says so.
TEST_F(GameWindow, HardwareChoiceWithoutSuchWindowsFallsBackToSoftware) {
  const struct {
    int renderer;
    const char* line;
  } cases[] = {{2, "tarnwheel: no Vulkan window ("}, {1, "tarnwheel: no OpenGL window ("}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string out;
    const bool opened = open_choosing(c.renderer, &out);
    ASSERT_TRUE(opened) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_NE(out.find("); using the software renderer\n"), std::string::npos) << out;
    EXPECT_EQ(g_vk_active, 0);
    EXPECT_EQ(g_gl_active, 0);
    EXPECT_NE(sdl_renderer, nullptr);
    EXPECT_EQ(g_latency_backend, "software");
    EXPECT_EQ(gr_backend(), 0);
    display(1, 0, 0, 0, 0, 16, 256);
    fill(0, 0, 1008, 511, 0x0000FF);
    presentation_step();
    ASSERT_EQ(g_shots.size(), 1u);
    EXPECT_TRUE(is_red(g_shots[0].at(100, 100)));
    close_game_window();
    g_shots.clear();
  }
}

TEST_F(GameWindow, OffscreenDriverPresents) {
  ignore_driver_leaks();
  env_.set("SDL_VIDEODRIVER", "offscreen");
  if (!open(640)) GTEST_SKIP() << "no offscreen driver: " << SDL_GetError();
  display(3, 1, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, 0xFF0000);
  fill(320, 240, 320, 240, 0x0000FF);
  presentation_step();
  ASSERT_EQ(g_shots.size(), 1u);
  EXPECT_TRUE(is_blue(g_shots[0].at(100, 100)));
  EXPECT_TRUE(is_red(g_shots[0].at(500, 400)));
}

TEST_F(GameWindow, HeadlessOpensNothing) {
  g_headless = true;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(open(640));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tarnwheel: headless frontend enabled\n");
  g_headless = false;
  EXPECT_EQ(sdl_window, nullptr);
  EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
}

// Decodes a PNG with Python's zlib into packed RGB.
const char* kDecodePng = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
pos, idat, w, h = 8, b'', 0, 0
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b'IHDR':
        w, h = struct.unpack('>II', body[:8])
    elif kind == b'IDAT':
        idat += body
    pos += 12 + n
raw = zlib.decompress(idat)
row = w * 3 + 1
out = b''.join(raw[y * row + 1:(y + 1) * row] for y in range(h))
open(sys.argv[2], 'wb').write(out)
print(w, h)
)";

TEST_F(GameWindow, ScreenshotIsThePresentedPicture) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, 0xFF0000);
  fill(16, 32, 96, 48, 0x0000FF);
  const fs::path first = tmp_ / "first.png", shot = tmp_ / "shot.png";
  const uint32_t seq = present_shot_seq();
  ASSERT_EQ(present_shot_request(first.c_str()), 1);
  ASSERT_EQ(present_shot_request(shot.c_str()), 1);  // replaces the first
  presentation_step();
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 1);
  EXPECT_FALSE(fs::exists(first));
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_EQ(tw_test::run_program({"pngcheck", shot.string()}), 0);
  std::string size;
  ASSERT_EQ(tw_test::run_program({"python3", "-c", kDecodePng, shot.string(),
                                  (tmp_ / "shot.rgb").string()},
                                 &size),
            0);
  EXPECT_EQ(size, "640 480\n");
  ASSERT_EQ(g_shots.size(), 1u);
  EXPECT_EQ(tw_test::read_file(tmp_ / "shot.rgb"), g_shots[0].rgb);
  // The next present writes nothing more.
  presentation_step();
  EXPECT_EQ(present_shot_seq(), seq + 1);
}

TEST_F(GameWindow, ScreenshotToAnUnwritablePathReportsFailure) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  const uint32_t seq = present_shot_seq();
  ASSERT_EQ(present_shot_request((tmp_ / "missing" / "shot.png").c_str()), 1);
  presentation_step();
  EXPECT_EQ(present_shot_seq(), seq + 1);
  EXPECT_EQ(present_shot_ok(), 0);
  ASSERT_EQ(present_shot_request("/dev/full"), 1);
  presentation_step();
  EXPECT_EQ(present_shot_ok(), 0);
  EXPECT_EQ(g_shots.size(), 2u);  // the presents went on
}

}  // namespace
