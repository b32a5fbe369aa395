// The frame body's event step with events pushed into SDL's queue (dummy
// video driver): quits, event hooks, gamepad removal in the main loop and in
// a modal loop, the save-state loop's close click, the rewind loop, a menu
// quit taken in the frame that asked for it, key repeats, the save-state key
// in a match and the disc picker line.
#include <gtest/gtest.h>

#include <SDL.h>

#include <signal.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "devices/sio/memcard.h"
#include "host/frame/event_hooks.h"
#include "ui/psx_video_menu.h"
#include "host/frame/game_speed.h"
#include "host/frame/game_window.h"
#include "host/frame/host_events.h"
#include "host/bindings/host_keymap.h"
#include "host/frame/hotkeys.h"
#include "host/frame/player_input.h"
#include "host/bindings/psx_input_config.h"
#include "tests/host/event_fakes.h"
#include "tests/host/session_fakes.h"
#include "tests/host/virtual_pads.h"
#include "tests/support/testsupport.h"
#include "ui/host_osd.h"

using namespace tw_test;
using event_fakes::E;

namespace {

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ASSERT_TRUE(vp.ok()) << SDL_GetError();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    sdl_window = SDL_CreateWindow("events", 0, 0, 320, 240, 0);
    ASSERT_NE(sdl_window, nullptr);
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    session_fakes::reset();
    event_fakes::reset();
    set_default_controller_mapping();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    host_keymap_load(nullptr);
    psx_clear_turbo_latches();
  }
  void TearDown() override {
    close_player_gamepads();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    savestate_menu_open = 0;
    SDL_DestroyWindow(sdl_window);
    sdl_window = nullptr;
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    event_fakes::reset();
  }
  // Events go to SDL's queue now, or when the next modal loop starts.
  bool modal_ = false;
  void push(SDL_Event ev) {
    if (modal_) E().on_modal.push_back(ev);
    else ASSERT_EQ(SDL_PushEvent(&ev), 1);
  }
  SDL_Event of(uint32_t type) {
    SDL_Event ev;
    std::memset(&ev, 0, sizeof ev);
    ev.type = type;
    return ev;
  }
  void key(int sym, SDL_Scancode sc, uint16_t mod, int repeat) {
    SDL_Event ev = of(SDL_KEYDOWN);
    ev.key.windowID = SDL_GetWindowID(sdl_window);
    ev.key.keysym.sym = sym;
    ev.key.keysym.scancode = sc;
    ev.key.keysym.mod = mod;
    ev.key.repeat = static_cast<uint8_t>(repeat);
    push(ev);
  }
  void click(int x, int y) {
    SDL_Event ev = of(SDL_MOUSEBUTTONDOWN);
    ev.button.windowID = SDL_GetWindowID(sdl_window);
    ev.button.button = SDL_BUTTON_LEFT;
    ev.button.state = SDL_PRESSED;
    ev.button.x = x;
    ev.button.y = y;
    push(ev);
  }
  void removed(int instance) {
    SDL_Event ev = of(SDL_CONTROLLERDEVICEREMOVED);
    ev.cdevice.which = instance;
    push(ev);
  }
  // Two gamepads plugged in, the first one player 1's; its instance id.
  int player_pad_and_another() {
    vp.plug("Mine", 0x0301);
    vp.plug("Other", 0x0302);
    g_players[0].kind = 2;
    testing::internal::CaptureStdout();
    refresh_player_devices();
    testing::internal::GetCapturedStdout();
    EXPECT_NE(g_players[0].gamepad, nullptr);
    return g_players[0].instance_id;
  }
  // Runs one event step; returns what went to stdout.
  std::string step() {
    testing::internal::CaptureStdout();
    frame_host_events();
    return testing::internal::GetCapturedStdout();
  }
  VirtualPads vp;
};

}  // namespace

TEST_F(Events, WindowCloseShutsDownAndExitsZeroWithTheCardWritten) {
  // The child runs the test again from the start: a folder both can name.
  const fs::path dir = fs::current_path() / "quit_card";
  fs::remove_all(dir);
  fs::create_directories(dir);
  EXPECT_EXIT(
      {
        memcard_init(dir.c_str());
        std::vector<uint8_t> sector(128, 0x5A);
        memcard_write_sector(0, 70, sector.data());
        SDL_Event q = of(SDL_QUIT);
        SDL_PushEvent(&q);
        frame_host_events();
        std::fprintf(stderr, "still running\n");
        std::abort();
      },
      testing::ExitedWithCode(0), "");
  const Bytes card = read_file(dir / "card1.mcd");
  ASSERT_EQ(card.size(), 131072u);
  EXPECT_EQ(card[70 * 128], 0x5A);
}

TEST_F(Events, RequestedQuitsAreHandledInTheSameFrame) {
  EXPECT_EXIT(
      {
        psx_runtime_request_quit();
        frame_host_events();
        std::abort();
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Events, EventHooksConsumeEvents) {
  E().event_hooks_claim = 1;
  push(of(SDL_QUIT));
  EXPECT_EQ(frame_host_events(), 0) << "the hook took the quit";
  EXPECT_EQ(event_fakes::calls_starting("event_hook("), std::vector<std::string>{"event_hook(256)"});
}

TEST_F(Events, GamepadRemovalMainLoopAndModalLoop) {
  int mine = -1;
  ASSERT_NO_FATAL_FAILURE(mine = player_pad_and_another());

  removed(vp.instance(1));
  EXPECT_EQ(step().find("opened controller"), std::string::npos) << "not a player's pad: nothing happens";
  EXPECT_EQ(g_players[0].instance_id, mine);

  // In the save-state loop any removal re-claims both pads; a close click ends it.
  savestate_menu_open = 1;
  E().hit_close = 1;
  modal_ = true;
  removed(vp.instance(1));
  click(1, 1);
  EXPECT_NE(step().find("opened controller"), std::string::npos);
  EXPECT_EQ(g_players[0].instance_id, mine);
}

TEST_F(Events, SaveStateLoopEndsOnACloseClickInTheSamePass) {
  E().pixel_scale = 2;  // a high-density window: pixels are twice the window units
  savestate_menu_open = 1;
  E().hit_close = 1;
  modal_ = true;
  click(30, 40);
  step();
  modal_ = false;
  EXPECT_EQ(savestate_menu_open, 0);
  std::vector<std::string> seen;
  for (const std::string& c : E().calls)
    if (c.rfind("psx_rewind_note_frame", 0) != 0) seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<std::string>{"freeze_heartbeat_set_paused(1)", "hit_close(60,80,640,480)",
                                            "savestate_menu_close", "freeze_heartbeat_set_paused(0)",
                                            "savestate_input_guard_arm"}));
}

TEST_F(Events, RewindLoopReclaimsPadsAndEndsOnItsKey) {
  int mine = -1;
  ASSERT_NO_FATAL_FAILURE(mine = player_pad_and_another());

  E().rewind_open = 1;
  modal_ = true;
  removed(vp.instance(1));
  key(SDLK_F8, SDL_SCANCODE_F8, 0, 1);  // a held key's repeat does not close it
  key(SDLK_F8, SDL_SCANCODE_F8, 0, 0);
  EXPECT_NE(step().find("opened controller"), std::string::npos) << "any removal re-claims both pads";
  modal_ = false;
  EXPECT_EQ(g_players[0].instance_id, mine);
  EXPECT_EQ(E().rewind_open, 0);
  std::vector<std::string> seen;
  for (const std::string& c : E().calls)
    if (c.rfind("psx_rewind_note_frame", 0) != 0) seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<std::string>{"freeze_heartbeat_set_paused(1)", "psx_rewind_toggle",
                                            "freeze_heartbeat_set_paused(0)", "savestate_input_guard_arm"}));
}

// Keys tapped faster than the strip's loop samples the held keys still act:
// Left, Right, Enter (and the other accept and cancel keys) on key-down;
// a key's auto-repeat and its release do nothing here.
TEST_F(Events, RewindLoopActsOnKeyDown) {
  E().rewind_open = 1;
  modal_ = true;
  struct Tap {
    int sym;
    SDL_Scancode sc;
    int repeat;
  } taps[] = {{SDLK_LEFT, SDL_SCANCODE_LEFT, 0},     {SDLK_LEFT, SDL_SCANCODE_LEFT, 1},
              {SDLK_RIGHT, SDL_SCANCODE_RIGHT, 0},   {SDLK_q, SDL_SCANCODE_Q, 0},
              {SDLK_RETURN, SDL_SCANCODE_RETURN, 0}, {SDLK_z, SDL_SCANCODE_Z, 0},
              {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, 0}, {SDLK_F8, SDL_SCANCODE_F8, 0}};
  for (const Tap& t : taps) {
    key(t.sym, t.sc, 0, t.repeat);
    SDL_Event up = of(SDL_KEYUP);
    up.key.windowID = SDL_GetWindowID(sdl_window);
    up.key.keysym.sym = t.sym;
    up.key.keysym.scancode = t.sc;
    push(up);
  }
  step();
  modal_ = false;
  EXPECT_EQ(E().rewind_open, 0);
  std::vector<std::string> seen;
  for (const std::string& c : E().calls)
    if (c.rfind("psx_rewind_nav_press", 0) == 0 || c == "psx_rewind_toggle") seen.push_back(c);
  EXPECT_EQ(seen, (std::vector<std::string>{"psx_rewind_nav_press(1,0,0,0)", "psx_rewind_nav_press(0,1,0,0)",
                                            "psx_rewind_nav_press(0,0,1,0)", "psx_rewind_nav_press(0,0,1,0)",
                                            "psx_rewind_nav_press(0,0,0,1)", "psx_rewind_toggle"}));
}

// A soft-exit signal (SIGTERM) ends the save-state and rewind loops, so the
// frame loop ends the run; a guard closes a loop that does not end (that is
// the failure) rather than hanging the test.
TEST_F(Events, ASoftExitSignalEndsTheSaveStateAndRewindLoops) {
  for (int rewind = 0; rewind < 2; ++rewind) {
    SCOPED_TRACE(rewind ? "rewind" : "save-state menu");
    if (rewind) E().rewind_open = 1;
    else savestate_menu_open = 1;
    g_psx_soft_stop = SIGTERM;
    std::atomic<bool> done{false}, forced{false};
    std::thread guard([&] {
      for (int i = 0; i < 3000 && !done; ++i) SDL_Delay(10);
      if (done) return;
      forced = true;
      savestate_menu_open = 0;
      E().rewind_open = 0;
    });
    step();
    done = true;
    guard.join();
    g_psx_soft_stop = 0;
    EXPECT_FALSE(forced);
    savestate_menu_open = 0;
    E().rewind_open = 0;
  }
}

// In a match the host's save-state key opens the menu (its save and load
// are the synced ones); the menu's loop keeps the link pumped so the peer's
// liveness limit does not end the match, and a peer's goodbye closes it so
// the admission barrier ends the match. A guest's key shows the host-only
// notice and opens nothing.
TEST_F(Events, InAMatchTheHostsSaveStateKeyOpensTheMenuAndTheGuestsIsTurnedAway) {
  session_fakes::S().netplay = 1;
  struct Case {
    const char* who;
    int host;
    bool opens;
    const char* toast;
  } cases[] = {
      {"host", 1, true, "Save states closed @800"},
      {"guest", 0, false, "Save states are host-only in netplay @1500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    event_fakes::reset();
    session_fakes::S().toasts.clear();
    E().netplay_host = c.host;
    E().peer_bye_after_pumps = 3;
    key(SDLK_F7, SDL_SCANCODE_F7, 0, 0);
    testing::internal::CaptureStderr();
    step();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(event_fakes::calls_starting("savestate_menu_toggle"),
              std::vector<std::string>{"savestate_menu_toggle(" + std::to_string(SDLK_F7) + ")"});
    EXPECT_EQ(event_fakes::calls_starting("freeze_heartbeat_set_paused(1)").size(), c.opens ? 1u : 0u)
        << "the menu's loop ran";
    EXPECT_EQ(E().pumps, c.opens ? 3 : 0);
    EXPECT_EQ(savestate_menu_open, 0);
    ASSERT_FALSE(session_fakes::S().toasts.empty());
    EXPECT_EQ(session_fakes::S().toasts.back(), c.toast);
    EXPECT_EQ(err.find("tarnwheel: Save states are host-only in netplay\n") != std::string::npos, !c.opens) << err;
    savestate_menu_open = 0;
    savestate_menu_open_key = 0;
  }
  session_fakes::S().netplay = -1;
}

TEST_F(Events, KeyRepeatsReachOnlyTheVolumeKeysAndCtrlC) {
  host_volume_set(50);
  key(SDLK_F9, SDL_SCANCODE_F9, 0, 1);                      // TurboToggle
  key(SDLK_RETURN, SDL_SCANCODE_RETURN, KMOD_LALT, 1);      // Fullscreen
  key(SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0, 1);          // VolumeDown
  key(SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0, 1);
  key(SDLK_c, SDL_SCANCODE_C, KMOD_RCTRL, 1);
  const std::string out = step();
  EXPECT_EQ(g_manual_turbo_latched, 0);
  EXPECT_EQ(SDL_GetWindowFlags(sdl_window) & SDL_WINDOW_FULLSCREEN, 0u);
  EXPECT_EQ(host_volume_get(), 40);
  EXPECT_EQ(out, "[DEBUG] Forzando reinserción de CD...\n");
  key(SDLK_F9, SDL_SCANCODE_F9, 0, 0);
  step();
  EXPECT_EQ(g_manual_turbo_latched, 1) << "a first press acts";
  psx_clear_turbo_latches();
  host_volume_set(100);
}

TEST_F(Events, DiscPickerLine) {
  E().take_pick_disc = 1;
  testing::internal::CaptureStderr();
  frame_host_events();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "tarnwheel: no graphical file picker on this platform — 'Tarnwheel — select Tarnwheel disc image "
            "(.cue / .bin / .img / .iso / .car)'\n"
            "  must be supplied on the command line:  --disc <path>\n"
            "  Example:  ./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN --disc /path/to/game.cue\n"
            "  (or set the path in game.toml). See the game's README, \"Building From Source\".\n");
}
TEST_F(Events, TheMenuQuitPushesAQuitEventRatherThanExiting) {
  E().take_quit = 1;
  video_menu_dispatch_quit();
  SDL_Event ev;
  EXPECT_EQ(SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT), 1);
  EXPECT_EQ(SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_QUIT, SDL_QUIT), 0) << "once";
}

TEST_F(Events, AMenuQuitFromAClickEndsTheRunInTheSameFrame) {
  EXPECT_EXIT(
      {
        E().menu_visible = 1;
        E().take_quit = 1;
        click(10, 10);
        frame_host_events();
        std::fprintf(stderr, "still running\n");
        std::abort();
      },
      testing::ExitedWithCode(0), "");
}
