// The save-state menu and the rewind strip end to end in the game window:
// F7 opens the menu's modal loop, Shift+Enter queues a save and Enter a
// load; F8 slides up the strip, the wheel steps back and a click on LOAD
// accepts. The presents seen during each loop show the overlay over the
// game, and the input guard is armed when a loop ends. Keys that arrive
// while a loop runs are pushed from an SDL timer.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host/bindings/host_keymap.h"
#include "host/frame/presentation_step.h"
#include "tests/host/window/window_fixture.h"
#include "ui/psx_rewind.h"
#include "ui/psx_savestate_host.h"
#include "ui/savestate.h"

extern "C" int frame_host_events(void);

namespace {

using namespace window_test;

constexpr uint32_t kBlue = 0xFF0000;

SDL_Event key_event(uint32_t type, SDL_Keycode sym, SDL_Scancode sc, uint16_t mod) {
  SDL_Event ev;
  std::memset(&ev, 0, sizeof ev);
  ev.type = type;
  ev.key.keysym.sym = sym;
  ev.key.keysym.scancode = sc;
  ev.key.keysym.mod = mod;
  ev.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  return ev;
}

// Events timers push once each.
SDL_Event s_later[4];
int s_later_n = 0;
uint32_t push_later(uint32_t, void* which) {
  SDL_PushEvent(&s_later[reinterpret_cast<intptr_t>(which)]);
  return 0;
}

class Overlays : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_TIMER), 0);
    host_keymap_load(nullptr);
  }
  void TearDown() override {
    psx_rewind_shutdown();
    WindowTest::TearDown();
  }
  void later(const SDL_Event& ev, uint32_t ms) {
    const intptr_t i = s_later_n++ % 4;
    s_later[i] = ev;
    ASSERT_NE(SDL_AddTimer(ms, push_later, reinterpret_cast<void*>(i)), 0);
  }
  // Whether some present since the last clear has (x, y) not blue.
  bool overlay_seen(int x, int y) {
    for (const Shot& s : g_shots)
      if (s.w > x && s.h > y && !is_blue(s.at(x * s.w / 640, y * s.h / 480))) return true;
    return false;
  }
};

TEST_F(Overlays, MenuSavesAndLoadsAndTheStripRewinds) {
  ASSERT_TRUE(open(640));
  display(1, 0, 0, 0, 0, 16, 256);
  fill(0, 0, 1008, 511, kBlue);
  presentation_step();
  savestate_configure((tmp_.path() / "saves").c_str(), 1u, 0x80010000u, "bios", 0);

  // F7, then Shift+Enter while the menu's loop runs: a save is queued.
  g_shots.clear();
  g_savestate_input_guard_max_until = 0;
  SDL_Event ev = key_event(SDL_KEYDOWN, SDLK_F7, SDL_SCANCODE_F7, 0);
  SDL_PushEvent(&ev);
  ev = key_event(SDL_KEYUP, SDLK_F7, SDL_SCANCODE_F7, 0);
  SDL_PushEvent(&ev);
  later(key_event(SDL_KEYDOWN, SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LSHIFT), 80);
  frame_host_events();
  EXPECT_EQ(savestate_menu_open, 0);
  EXPECT_EQ(savestate_pending(), 1) << "the save waits for the safe point";
  EXPECT_NE(g_savestate_input_guard_max_until, 0u) << "the loop's end arms the guard";
  EXPECT_TRUE(overlay_seen(8, 240)) << "the menu was presented over the game";
  EXPECT_GT(g_shots.size(), 0u);
  CPUState cpu{};
  cpu.pc = 0x80010200u;
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, cpu.pc);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(savestate_slot_exists(0), 1);

  // F7, then Enter: the load is queued (the safe point that would serve
  // it does not run here).
  ev = key_event(SDL_KEYDOWN, SDLK_F7, SDL_SCANCODE_F7, 0);
  SDL_PushEvent(&ev);
  ev = key_event(SDL_KEYUP, SDLK_F7, SDL_SCANCODE_F7, 0);
  SDL_PushEvent(&ev);
  later(key_event(SDL_KEYDOWN, SDLK_RETURN, SDL_SCANCODE_RETURN, 0), 80);
  frame_host_events();
  EXPECT_EQ(savestate_menu_open, 0);
  EXPECT_EQ(savestate_pending(), 1);

  // Rewind with three captures: F8, the wheel one back, LOAD clicked once
  // the strip is in.
  psx_rewind_set_enabled(1);
  psx_rewind_set_depth(50);
  psx_rewind_set_interval(1);
  testing::internal::CaptureStderr();
  psx_rewind_configure(1u, 0x80010000u);
  testing::internal::GetCapturedStderr();
  for (int f = 0; f < 3; ++f) {
    psx_rewind_note_frame();
    psx_rewind_poll(&cpu, cpu.pc);
  }
  int count = 0;
  psx_rewind_debug(nullptr, nullptr, &count, nullptr);
  ASSERT_EQ(count, 3);
  g_shots.clear();
  g_savestate_input_guard_max_until = 0;
  ev = key_event(SDL_KEYDOWN, SDLK_F8, SDL_SCANCODE_F8, 0);
  SDL_PushEvent(&ev);
  SDL_Event wheel;
  std::memset(&wheel, 0, sizeof wheel);
  wheel.type = SDL_MOUSEWHEEL;
  wheel.wheel.y = 1;
  later(wheel, 100);
  SDL_Event click;
  std::memset(&click, 0, sizeof click);
  click.type = SDL_MOUSEBUTTONDOWN;
  click.button.button = SDL_BUTTON_LEFT;
  click.button.x = 140;                      // LOAD: strip x 112..179
  click.button.y = 480 - 176 + 160;          // strip rows 150..173
  later(click, 400);
  frame_host_events();
  int open = 1, sel = -1;
  psx_rewind_debug(&open, &sel, &count, nullptr);
  EXPECT_EQ(open, 0) << "LOAD accepted and closed the strip";
  EXPECT_EQ(sel, 1);
  EXPECT_NE(g_savestate_input_guard_max_until, 0u);
  EXPECT_TRUE(overlay_seen(8, 480 - 176 + 100)) << "the strip was presented over the game";
}

}  // namespace
