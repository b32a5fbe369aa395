// Helpers of the window tests: an X server started at the size a test needs,
// the pixels of every present (read back just before SDL shows them), the
// landed GPU programmed through its ports, and a fixture that opens the game
// window on SDL's dummy driver with the software renderer.
#pragma once

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/host/host_env.h"
#include "core/game/psx_guest_overlay.h"
#include "tests/support/testsupport.h"

namespace window_test {

// An Xvfb server on a free display, stopped when the object goes away.
class Xvfb {
 public:
  Xvfb(int w, int h);
  ~Xvfb();
  bool ok() const { return display_ >= 0; }
  std::string name() const { return ":" + std::to_string(display_); }

 private:
  int display_ = -1;
  pid_t pid_ = -1;
};

// The X11 window id of an SDL window on the x11 driver, else 0.
unsigned long x11_window_id(SDL_Window* window);

// One present as the window showed it.
struct Shot {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};
// Presents seen since the last clear, with their pixels.
extern std::vector<Shot> g_shots;

// Scripted neighbours (linker --wrap): MDEC activity, guest overlays, the
// performance counter (0: the real one), renderer vsync calls, latency
// back-end names.
extern int g_mdec_active;
extern int g_overlay_count;
extern const PsxGuestOverlay* g_overlays;
extern std::vector<uint64_t> g_counter_script;
extern int64_t g_ticks;  // SDL milliseconds while >= 0
extern int g_vsync_calls;
extern std::string g_latency_backend;
// Native-wide rendering: extra columns while > 0 (then the renderer reports
// wide support); the render fills the image with wide_colour and answers
// wide_result. wide_calls counts renders.
extern int g_wide_extra;
extern uint32_t g_wide_colour;
extern int g_wide_result;
extern int g_wide_calls;

// GPU through its ports.
void gpu_start();
void gp0(std::initializer_list<uint32_t> words);
void gp1(uint32_t word);
// Display: hres1 (0 256, 1 320, 2 512, 3 640), interlaced 480 lines, 24-bit;
// display start and vertical range y1..y2 (NTSC 240 lines: 16..256).
void display(int hres1, int interlace, int d24, int x, int y, int y1, int y2);
// GP0(02h) fill with a 24-bit colour 0xBBGGRR.
void fill(int x, int y, int w, int h, uint32_t bgr);

bool is_red(uint32_t rgb);
bool is_blue(uint32_t rgb);
bool is_black(uint32_t rgb);

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the game window (software presentation).
  bool open(int win_w = 640, int aspect_num = 4, int aspect_den = 3, int scale = 1);
  tw_test::TempDir tmp_;
  tw_test::EnvGuard env_;
  std::string argv0_;
};

}  // namespace window_test
