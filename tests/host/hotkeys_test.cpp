// Gamepad hotkey codes on a virtual controller, the fast-forward multiplier,
// pacing and present divisor on a scripted clock, the latch's toasts, and the
// save-state menu's gamepad navigation repeat.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>

#include "host/frame/event_hooks.h"
#include "host/frame/frame_cadence.h"
#include "host/frame/frame_calls.h"
#include "host/startup/front_settings.h"
#include "host/frame/hotkeys.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/player_input.h"
#include "host/bindings/psx_input_config.h"
#include "tests/host/event_fakes.h"
#include "tests/host/session_fakes.h"
#include "tests/host/virtual_pads.h"

using namespace tw_test;
using event_fakes::E;
using session_fakes::S;

namespace {

// Players, latches, the environment and the frame period are process-wide, so both SetUp and
// TearDown put them back and no test depends on the one before it.
class Hotkeys : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vp.ok()) << SDL_GetError();
    session_fakes::reset();
    event_fakes::reset();
    set_default_controller_mapping();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    host_keymap_load(nullptr);
    psx_clear_turbo_latches();
    unsetenv("PSX_FAST_FORWARD_SPEED");
    // Follows each change of the variable in these tests, so that the next multiplier comes from
    // the new value and not from one read earlier.
    hotkeys_forget_environment();
    S().clock = true;  // the pacer waits on a scripted counter
    S().read_step = 500;
    saved_period_ = g_frame_period_ms;
    // A round period keeps the expected waits easy to check: 16.0 / 4 is 4.0 ms.
    g_frame_period_ms = 16.0;
  }
  void TearDown() override {
    // Has to come first: the next line overwrites the gamepad pointers, and the virtual pads
    // behind them are destroyed only after TearDown, with the fixture's members.
    close_player_gamepads();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    psx_clear_turbo_latches();
    unsetenv("PSX_FAST_FORWARD_SPEED");
    hotkeys_forget_environment();
    savestate_menu_open = 0;
    g_frame_period_ms = saved_period_;
    session_fakes::reset();
  }
  // Plugs in a virtual pad and lets the device refresh open it for player 1. The kind is set
  // before the refresh, which reads the players' settings. A failed ASSERT here leaves only this
  // helper, not the test that called it.
  void player1_pad() {
    vp.plug("Pad", 0x0201);
    g_players[0].kind = 2;
    testing::internal::CaptureStdout();
    refresh_player_devices();
    testing::internal::GetCapturedStdout();
    ASSERT_NE(g_players[0].gamepad, nullptr);
  }
  VirtualPads vp;
  double saved_period_ = 0;
};

}  // namespace

TEST_F(Hotkeys, GamepadCodes) {
  EXPECT_EQ(hotkey_pad_binding_down(1001), 0) << "no gamepad";
  player1_pad();
  // The numbers are SDL's button values. The table shows codes one above them: 7 is Start (6) with
  // Back held, 5 is Back (4) itself, and 1001 is South (0) without Back. Codes 100 and 101 are
  // stick left and right, again with Back held.
  enum { A = 0, BACK = 4, START = 6 };
  struct Case {
    const char* what;
    bool back, start, south;
    int lx;
    int code, want;
  } cases[] = {
      {"Back+Start", true, true, false, 0, 7, 1},
      {"Start alone", false, true, false, 0, 7, 0},
      {"Back names itself", true, false, false, 0, 5, 1},
      {"stick right", true, false, false, 20000, 101, 1},
      {"stick right without Back", false, false, false, 20000, 101, 0},
      {"stick at the edge", true, false, false, 16000, 101, 0},
      {"stick left", true, false, false, -20000, 100, 1},
      {"stick right is not left", true, false, false, 20000, 100, 0},
      {"1000 is never held", true, true, true, 0, 1000, 0},
      {"South chord without Back", false, false, true, 0, 1001, 1},
      {"chord released", false, false, false, 0, 1001, 0},
      {"unbound", true, true, true, 0, 0, 0},
      {"between ranges", true, true, true, 0, 50, 0},
      {"negative", true, true, true, 0, -3, 0},
  };
  // Each row sets all four inputs, so nothing stays pressed from the row before.
  for (const Case& c : cases) {
    vp.button(0, BACK, c.back);
    vp.button(0, START, c.start);
    vp.button(0, A, c.south);
    vp.axis(0, 0, c.lx);
    EXPECT_EQ(hotkey_pad_binding_down(c.code), c.want) << c.what;
  }
}

TEST_F(Hotkeys, FastForwardMultiplierPacingAndDivisor) {
  // Values of 1, 20 and the empty string fall back to 4, while "12x" is read up to its first
  // non-digit. "max" in either case and 0 mean unlimited, shown as -1. Multipliers 3 and 4 present
  // every second frame; 8, 12 and unlimited present every fourth.
  struct Case {
    const char* env;
    int mult;
    int presented_of_8;
  } cases[] = {{nullptr, 4, 4}, {"8", 8, 2}, {"3", 3, 4}, {"1", 4, 4}, {"20", 4, 4},
               {"max", -1, 2}, {"MAX", -1, 2}, {"0", -1, 2}, {"", 4, 4}, {"12x", 12, 2}};
  g_manual_turbo_latched = 1;
  for (const Case& c : cases) {
    if (c.env) setenv("PSX_FAST_FORWARD_SPEED", c.env, 1);
    else unsetenv("PSX_FAST_FORWARD_SPEED");
    hotkeys_forget_environment();
    EXPECT_EQ(manual_fast_forward_multiplier(), c.mult) << (c.env ? c.env : "unset");
    S().wait_periods.clear();
    int presented = 0;
    // Eight is a multiple of both divisors, 2 and 4, so the count comes out the same wherever the
    // divisor's cycle stands when a case begins.
    for (int i = 0; i < 8; ++i) {
      int paced = 0;
      // A return of 0 means the frame is to be presented. The comparison binds tighter than +=, so
      // this adds 1 for such a frame.
      presented += fast_forward_frame(&paced) == 0;
      EXPECT_EQ(paced, 1);
    }
    EXPECT_EQ(presented, c.presented_of_8) << (c.env ? c.env : "unset");
    if (c.mult < 0) {
      EXPECT_TRUE(S().wait_periods.empty()) << "unlimited never waits";
    } else {
      // A wait is asked for on skipped frames too: with multiplier 8 there are eight waits of 2 ms
      // but only two presents.
      ASSERT_EQ(S().wait_periods.size(), 8u);
      EXPECT_DOUBLE_EQ(S().wait_periods[0], 16.0 / c.mult);
    }
  }
}

TEST_F(Hotkeys, LatchToastsAndTheHeldKey) {
  fast_forward_toggle_flip();
  fast_forward_toggle_flip();
  ASSERT_EQ(S().toasts.size(), 2u);
  EXPECT_EQ(S().toasts[0], "Fast forward: 4x (locked) @900");
  EXPECT_EQ(S().toasts[1], "Fast forward: off @900");

  // Holding Turbo (Tab) announces once; while latched it says nothing more.
  Uint8* keys = const_cast<Uint8*>(SDL_GetKeyboardState(nullptr));
  S().toasts.clear();
  // Writes straight into SDL's own key array, so no event has to be pumped. The array outlives the
  // test, which is why each press is cleared again.
  keys[SDL_SCANCODE_TAB] = 1;
  int paced = 0;
  fast_forward_frame(&paced);
  fast_forward_frame(&paced);
  keys[SDL_SCANCODE_TAB] = 0;
  EXPECT_EQ(fast_forward_frame(&paced), 0) << "released: presented normally";
  // Latches before Tab goes down again. The hold that follows must add no toast, which leaves two
  // in all: one for the first hold and one for this latch.
  fast_forward_toggle_flip();
  keys[SDL_SCANCODE_TAB] = 1;
  fast_forward_frame(&paced);
  keys[SDL_SCANCODE_TAB] = 0;
  fast_forward_frame(&paced);
  ASSERT_EQ(S().toasts.size(), 2u);
  EXPECT_EQ(S().toasts[0], "Fast forward: 4x @900");
  EXPECT_EQ(S().toasts[1], "Fast forward: 4x (locked) @900");

  S().netplay = 1;
  fast_forward_toggle_flip();
  // The latch was on from the flip above. A plain flip would end at 0 as well, so it is the toast
  // below that shows the request was refused.
  EXPECT_EQ(g_manual_turbo_latched, 0);
  EXPECT_EQ(S().toasts.back(), "Fast forward unavailable during netplay @1200");
}

TEST_F(Hotkeys, SaveStateNavigationRepeatsEvery160ms) {
  player1_pad();
  savestate_menu_open = 1;
  vp.button(0, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  // The step at 1000 opens a 160 ms wait, so 1100 and 1159 do nothing and 1160 steps. The next is
  // due at 1160 + 160 = 1320, and 1321 is too early again: three moves from seven polls.
  for (uint32_t now : {1000u, 1100u, 1159u, 1160u, 1250u, 1320u, 1321u})
    savestate_menu_poll_nav(now);
  vp.button(0, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
  vp.button(0, SDL_CONTROLLER_BUTTON_DPAD_UP, true);
  savestate_menu_poll_nav(1322);  // a new direction steps at once
  vp.button(0, SDL_CONTROLLER_BUTTON_DPAD_UP, false);
  vp.button(0, SDL_CONTROLLER_BUTTON_A, true);
  savestate_menu_poll_nav(1400);
  savestate_menu_poll_nav(1500);  // held: one submit only
  vp.button(0, SDL_CONTROLLER_BUTTON_A, false);
  vp.button(0, SDL_CONTROLLER_BUTTON_B, true);
  savestate_menu_poll_nav(1600);
  vp.button(0, SDL_CONTROLLER_BUTTON_B, false);
  // The full list is compared in order, so an extra repeat or a second submit would fail here.
  EXPECT_EQ(E().calls, (std::vector<std::string>{"savestate_menu_move(1)", "savestate_menu_move(1)",
                                                 "savestate_menu_move(1)", "savestate_menu_move(-1)",
                                                 "savestate_menu_submit(0)", "savestate_menu_close"}));
}

TEST_F(Hotkeys, PadPollEdgesAndNetplayClearing) {
  player1_pad();
  // The fixture does not restore this setting, so the test clears it on its last line.
  g_hotkey_pad_fast_forward_toggle = 1001;  // South chord
  vp.button(0, SDL_CONTROLLER_BUTTON_A, true);
  hotkeys_pad_poll();
  hotkeys_pad_poll();  // still held: no second flip
  EXPECT_EQ(g_manual_turbo_latched, 1);
  // Back + right shoulder opens the save-state menu on its rising edge only.
  vp.button(0, SDL_CONTROLLER_BUTTON_BACK, true);
  vp.button(0, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  // South is still down from above, so these two polls also show that a held chord does not flip
  // the latch again.
  hotkeys_pad_poll();
  hotkeys_pad_poll();
  EXPECT_EQ(event_fakes::calls_starting("savestate_menu_toggle"), std::vector<std::string>{"savestate_menu_toggle(0)"});
  // One call for each of the four polls so far, whether or not a hotkey fired.
  EXPECT_EQ(event_fakes::calls_starting("psx_rewind_note_frame").size(), 4u);
  // In a match the latch is cleared, but the host's open menu stays (it is
  // how a synced save or load starts) and the chord still opens it.
  S().netplay = 1;
  E().netplay_host = 1;
  savestate_menu_open = 1;
  // Back and the right shoulder are still held, so this poll sees no new edge and the menu flag
  // can only change through the netplay handling.
  hotkeys_pad_poll();
  EXPECT_EQ(g_manual_turbo_latched, 0);
  EXPECT_EQ(savestate_menu_open, 1);
  savestate_menu_open = 0;
  vp.button(0, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, false);
  // The release has to be polled, otherwise the next press would look like the same hold and give
  // no edge.
  hotkeys_pad_poll();
  vp.button(0, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, true);
  hotkeys_pad_poll();
  EXPECT_EQ(savestate_menu_open, 1) << "the chord's edge opens it in a match";
  g_hotkey_pad_fast_forward_toggle = 0;
}
