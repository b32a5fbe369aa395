// The save-state menu: the controller's keys and submissions (local,
// netplay host, netplay guest, an empty slot) with their guards and toasts,
// and the view's geometry, hover, canvas growth and golden canvases drawn
// from real slot files and thumbnails.
#include <SDL.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "gpu/shared/gpu_interface.h"
#include "host/bindings/host_keymap.h"
#include "host/session/psx_machine.h"
#include "tests/support/golden_png.h"
#include "tests/support/testsupport.h"
#include "tests/ui/ui_fakes.h"
#include "ui/psx_rewind.h"
#include "ui/psx_savestate_host.h"
#include "ui/psx_savestate_menu.h"
#include "ui/savestate.h"

namespace {

using namespace ui_fakes;

constexpr uint32_t kBios = 0x0B007B05u, kEntry = 0x80010000u;
constexpr uint32_t kPc = 0x80010200u;

class SaveMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_machine_assemble(nullptr);
    host_keymap_load(nullptr);
    g_netplay = g_netplay_host = 0;
    g_hle = 1;
    savestate_set_disc_scope(0);
    savestate_configure((dir_ / "saves").c_str(), kBios, kEntry, "scph1001", 0);
    psx_rewind_shutdown();
    cpu_ = CPUState{};
    cpu_.pc = kPc;
    reset_menu();
    g_toasts.clear();
    g_netplay_requests.clear();
    psx_savestate_menu_set_layout(640, 480);
  }
  void TearDown() override {
    drain();
    reset_menu();
    g_netplay = g_netplay_host = 0;
  }
  void reset_menu() {
    if (savestate_menu_open) savestate_menu_close();
    savestate_menu_set_slot(0);
    savestate_menu_open_key = 0;
    savestate_menu_ignore_toggle_release = 0;
    g_savestate_hold_pending = 0;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  }
  // Serves whatever the menu queued, as the next safe point would.
  void drain() {
    std::jmp_buf jump;
    g_resume_jump = &jump;
    testing::internal::CaptureStderr();
    if (setjmp(jump) == 0) savestate_poll(&cpu_, kPc);
    g_resume_jump = nullptr;
    testing::internal::GetCapturedStderr();
    savestate_take_load_completed();
    savestate_take_load_failed();
    savestate_take_save_failed();
  }
  void open() {
    savestate_menu_toggle(SDLK_F7);
    savestate_menu_open_key = 0;  // released
  }
  void press(int key, int mods = 0) { savestate_menu_handle_key(key, mods, 0); }
  // A real slot file with its thumbnail, dated t (UTC seconds).
  void make_slot(int slot, uint32_t colour, time_t t) {
    gpu_write_gp1(0x03000000u);  // display on
    gpu_write_gp0(0x02000000u | colour);
    gpu_write_gp0(0);
    gpu_write_gp0((240u << 16) | 320u);
    gpu_write_gp0(0x02000000u | (colour ^ 0xFFFFFFu));
    gpu_write_gp0((40u << 16) | 60u);
    gpu_write_gp0((100u << 16) | 120u);
    ASSERT_EQ(savestate_request_save(slot), 1);
    drain();
    char path[512];
    ASSERT_TRUE(savestate_slot_path(slot, path, sizeof path));
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
  }
  int slot() {
    int s = -1;
    psx_savestate_menu_debug(nullptr, &s);
    return s;
  }
  tw_test::TempDir dir_;
  CPUState cpu_{};
};

TEST_F(SaveMenu, KeysSelectWrapAndClose) {
  open();
  ASSERT_EQ(savestate_menu_open, 1);
  EXPECT_EQ(savestate_menu_ignore_toggle_release, 1);
  struct Case {
    int key, mods, want;
  } cases[] = {
      {SDLK_1, 0, 0},    {SDLK_5, 0, 4},      {SDLK_9, 0, 8},      {SDLK_0, 0, 9},
      {SDLK_MINUS, 0, 10}, {SDLK_EQUALS, 0, 11}, {SDLK_RIGHT, 0, 0}, {SDLK_LEFT, 0, 11},
      {SDLK_DOWN, 0, 0}, {SDLK_UP, 0, 11},    {SDLK_a, 0, 11},
  };
  for (const Case& c : cases) {
    press(c.key, c.mods);
    EXPECT_EQ(slot(), c.want) << SDL_GetKeyName(c.key);
    EXPECT_EQ(savestate_menu_open, 1) << SDL_GetKeyName(c.key) << " only selects";
  }
  EXPECT_EQ(savestate_pending(), 0) << "selection never saves or loads";
  savestate_menu_handle_key(SDLK_3, 0, 1);
  EXPECT_EQ(slot(), 11) << "repeats are ignored";

  // Escape, Backspace and the hotkey close with the toast; the key that
  // opened the menu is ignored until released.
  for (int key : {SDLK_ESCAPE, SDLK_BACKSPACE, SDLK_F7}) {
    g_toasts.clear();
    open();
    press(key);
    EXPECT_EQ(savestate_menu_open, 0) << SDL_GetKeyName(key);
    EXPECT_EQ(g_toasts, std::vector<std::string>{"Save states closed@800"});
  }
  savestate_menu_toggle(SDLK_F7);
  press(SDLK_F7);
  EXPECT_EQ(savestate_menu_open, 1) << "still held from opening";
  savestate_menu_open_key = 0;
  press(SDLK_F7);
  EXPECT_EQ(savestate_menu_open, 0);

  // The rewind strip keeps the menu shut.
  psx_rewind_set_enabled(1);
  psx_rewind_configure(kBios, kEntry);
  ASSERT_EQ(psx_rewind_toggle(), 1);
  savestate_menu_toggle(SDLK_F7);
  EXPECT_EQ(savestate_menu_open, 0);
  psx_rewind_shutdown();
}

TEST_F(SaveMenu, SubmissionsLocalNetplayAndEmpty) {
  // Enter on an empty slot 5: the toast, the menu stays, no guard.
  open();
  press(SDLK_5);
  press(SDLK_RETURN);
  EXPECT_EQ(g_toasts.back(), "Slot 5 is empty@1200");
  EXPECT_EQ(savestate_menu_open, 1);
  EXPECT_EQ(savestate_pending(), 0);
  EXPECT_EQ(g_savestate_input_guard_max_until, 0u);

  // Shift+Enter saves there and closes; S does as well; both arm the hold.
  press(SDLK_RETURN, KMOD_LSHIFT);
  EXPECT_EQ(savestate_menu_open, 0);
  EXPECT_EQ(savestate_pending(), 1);
  EXPECT_EQ(g_savestate_hold_pending, 3);
  drain();
  EXPECT_EQ(savestate_slot_exists(4), 1);
  open();
  g_savestate_hold_pending = 0;
  press(SDLK_s);
  EXPECT_EQ(savestate_pending(), 1);
  EXPECT_EQ(g_savestate_hold_pending, 3);
  drain();

  // Enter (or L) loads the slot now that it exists, with the input guard.
  for (int key : {SDLK_RETURN, SDLK_l}) {
    open();
    g_savestate_hold_pending = 0;
    press(key);
    EXPECT_EQ(savestate_menu_open, 0) << SDL_GetKeyName(key);
    EXPECT_EQ(savestate_pending(), 1);
    EXPECT_EQ(g_savestate_hold_pending, 3);
    EXPECT_NE(g_savestate_input_guard_max_until, 0u);
    drain();
  }

  // As netplay host the synced requests go out instead.
  g_netplay = 1;
  g_netplay_host = 1;
  open();
  press(SDLK_RETURN, KMOD_RSHIFT);
  open();
  press(SDLK_l);
  EXPECT_EQ(g_netplay_requests, (std::vector<std::string>{"save 4", "load 4"}));
  EXPECT_EQ(savestate_pending(), 0);

  // A guest's key is turned away with the toast and opens nothing; a menu
  // open from before the match gives the toast for each submission and stays.
  g_netplay_host = 0;
  g_toasts.clear();
  testing::internal::CaptureStderr();
  open();
  EXPECT_EQ(savestate_menu_open, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnwheel: Save states are host-only in netplay\n");
  savestate_menu_open = 1;
  press(SDLK_RETURN, KMOD_LSHIFT);
  press(SDLK_l);
  EXPECT_EQ(g_toasts, (std::vector<std::string>{"Save states are host-only in netplay@1500",
                                                "Save states are host-only in netplay@1500",
                                                "Save states are host-only in netplay@1500"}));
  EXPECT_EQ(savestate_menu_open, 1);
  EXPECT_EQ(g_netplay_requests.size(), 2u);
}

TEST_F(SaveMenu, HitTestsAndHoverFollowTheGeometry) {
  open();
  press(SDLK_1);
  // 640 x 480: unit 1, panel 28..611, rows at 70, 184, 298 (108 high), the
  // close button 590..611 x 24..45.
  struct Case {
    int x, y, close, slot;
  } cases[] = {
      {600, 30, 1, -1}, {589, 30, 0, -1}, {30, 71, 0, 0},   {610, 177, 0, 0}, {300, 178, 0, -1},
      {300, 184, 0, 1}, {300, 405, 0, 2}, {300, 406, 0, -1}, {27, 200, 0, -1}, {612, 200, 0, -1},
  };
  for (int scale : {1, 2, 3}) {
    for (const Case& c : cases) {
      const int x = c.x * scale, y = c.y * scale, w = 640 * scale, h = 480 * scale;
      EXPECT_EQ(psx_savestate_menu_hit_close(x, y, w, h), c.close) << c.x << "," << c.y << " x" << scale;
      EXPECT_EQ(psx_savestate_menu_hit_slot(x, y, w, h), c.slot) << c.x << "," << c.y << " x" << scale;
    }
  }
  // Footer actions: Load after "Slot", grown by 5 pixels.
  int load_x = -1;
  for (int x = 28; x < 400 && load_x < 0; ++x)
    if (psx_savestate_menu_hit_action(x, 430, 640, 480) == 1) load_x = x;
  ASSERT_GT(load_x, 28 + 18);
  EXPECT_EQ(psx_savestate_menu_hit_action(load_x, 424 - 5, 640, 480), 1);
  EXPECT_EQ(psx_savestate_menu_hit_action(load_x, 424 - 6, 640, 480), 0);
  EXPECT_EQ(psx_savestate_menu_hit_action(load_x, 424 + 18 + 4, 640, 480), 1);
  int last = 0;
  for (int x = load_x; x < 640; ++x) {
    const int a = psx_savestate_menu_hit_action(x, 430, 640, 480);
    if (a) {
      EXPECT_GE(a, last) << x;
      last = a;
    }
  }
  EXPECT_EQ(last, 3) << "Load, Save, Back in a row";
  // Closed or a window without size: nothing.
  EXPECT_EQ(psx_savestate_menu_hit_slot(300, 100, 0, 480), -1);
  // The selection scrolls: slot 12 shows 10-12.
  press(SDLK_EQUALS);
  EXPECT_EQ(psx_savestate_menu_hit_slot(300, 71, 640, 480), 9);
  EXPECT_EQ(psx_savestate_menu_hit_slot(300, 300, 640, 480), 11);

  // Hover marks the canvas dirty only when something changed.
  const uint32_t* px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
  int dirty = 1;
  psx_savestate_menu_hover(300, 200, 640, 480);
  psx_savestate_menu_canvas_info(nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);
  psx_savestate_menu_overlay_image(&px, &w, &h);
  psx_savestate_menu_hover(301, 201, 640, 480);
  psx_savestate_menu_canvas_info(nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
  savestate_menu_close();
  EXPECT_EQ(psx_savestate_menu_hit_close(600, 30, 640, 480), 0);
  EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
}

TEST_F(SaveMenu, LayoutClampsAndGrowsTheCanvasOnce) {
  open();
  const uint32_t* px = nullptr;
  int w = 0, h = 0, cap_w = 0, cap_h = 0;
  float unit = 0;
  psx_savestate_menu_set_layout(100, 50);
  ASSERT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
  psx_savestate_menu_canvas_info(&cap_w, &cap_h, &unit, nullptr);
  EXPECT_EQ(w, 160);
  EXPECT_EQ(h, 120);
  EXPECT_FLOAT_EQ(unit, 1.0f);
  const int cap_before = cap_w;  // the on-screen display may have grown it already
  psx_savestate_menu_set_layout(1920, 1080);
  const uint32_t* big = nullptr;
  ASSERT_EQ(psx_savestate_menu_overlay_image(&big, &w, &h), 1);
  psx_savestate_menu_canvas_info(&cap_w, &cap_h, &unit, nullptr);
  EXPECT_EQ(cap_w, 3840);
  EXPECT_EQ(cap_h, 2160);
  EXPECT_EQ(w, 1920);
  EXPECT_FLOAT_EQ(unit, 2.25f);
  if (cap_before == 1280) {
    EXPECT_NE(big, px);
  }
  psx_savestate_menu_set_layout(640, 480);
  psx_savestate_menu_set_layout(3000, 2000);
  const uint32_t* again = nullptr;
  ASSERT_EQ(psx_savestate_menu_overlay_image(&again, &w, &h), 1);
  EXPECT_EQ(again, big) << "the large canvas is made once";
  psx_savestate_menu_set_layout(5000, 5000);
  psx_savestate_menu_overlay_image(&again, &w, &h);
  EXPECT_EQ(w, 3840);
  EXPECT_EQ(h, 2160);
}

TEST_F(SaveMenu, GoldenCanvases) {
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_NO_FATAL_FAILURE(make_slot(0, 0x3060C0u, 1767225600));  // 2026-01-01 00:00
  ASSERT_NO_FATAL_FAILURE(make_slot(2, 0xC06030u, 1781111400));  // 2026-06-10 17:10
  open();
  press(SDLK_2);
  psx_savestate_menu_note_slots_changed();
  struct Size {
    int w, h;
    const char* golden;
  } sizes[] = {{640, 480, "ui/savestate_menu_640.png"}, {1280, 720, "ui/savestate_menu_1280.png"}};
  for (const Size& z : sizes) {
    psx_savestate_menu_set_layout(z.w, z.h);
    psx_savestate_menu_hover(z.w / 2, z.h * 320 / 480, z.w, z.h);  // the row below the selection
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
    ASSERT_EQ(w, z.w);
    std::string why;
    EXPECT_TRUE(tw_test::matches_golden(z.golden, px, w, h, 0, &why)) << why;
  }
  unsetenv("TZ");
  tzset();
}

}  // namespace
