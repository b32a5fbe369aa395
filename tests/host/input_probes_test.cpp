// The debug server's input probes: the devices JSON, pad words, events pushed
// into SDL's queue, and the press-to-sample lag of player 1.
#include <gtest/gtest.h>

#include <SDL.h>

#include <string>

#include "host/frame/frame_body.h"
#include "host/frame/game_window.h"
#include "host/frame/input_probes.h"
#include "host/frame/player_input.h"
#include "host/frame/present_ring.h"
#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"
#include "tests/host/virtual_pads.h"

using namespace tw_test;

namespace {

// Runs each test on virtual pads with empty player slots, player 1's default binds and a cleared
// lag record. The slots are globals that outlive a test, so both ends of the fixture reset them.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vp.ok()) << SDL_GetError();
    set_default_controller_mapping();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    psx_keybinds_reset_player(1);
    psx_host_lag_reset();
  }
  void TearDown() override {
    // The pads are closed before the slots are reset, because the reset overwrites the gamepad
    // pointers.
    close_player_gamepads();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    // The key array belongs to SDL, so a key left down would still read as pressed in the next
    // test.
    key(SDL_SCANCODE_X, false);
  }
  // SDL's own key-state array, as a real key press leaves it.
  static void key(SDL_Scancode sc, bool down) {
    // SDL hands out its own array as const. Writing through the cast changes what readers of the
    // key state see, but queues no key event.
    const_cast<Uint8*>(SDL_GetKeyboardState(nullptr))[sc] = down ? 1 : 0;
  }
  VirtualPads vp;
};

}  // namespace

TEST_F(Probes, DevicesJsonSkeletonKeyboardPlayerAndEscapedNames) {
  char small[100];
  const int n = psx_host_pad_devices_json(small, sizeof small);
  EXPECT_STREQ(small, "\"sdl_joysticks\":0,\"devices\":[],\"players\":[]");
  // The return value is the length of the text without its terminating null.
  EXPECT_EQ(n, static_cast<int>(std::string(small).size()));
  EXPECT_EQ(psx_host_pad_devices_json(nullptr, 100), 0);
  EXPECT_EQ(psx_host_pad_devices_json(small, 0), 0);

  // Kind 1 is reported as "keyboard", kind 2 makes the refresh below open a gamepad, and an
  // untouched slot reads "none".
  g_players[0].kind = 1;
  char buf[2048];
  psx_host_pad_devices_json(buf, sizeof buf);
  EXPECT_STREQ(buf,
               "\"sdl_joysticks\":0,\"devices\":[],\"players\":["
               "{\"slot\":0,\"kind\":\"keyboard\",\"guid\":\"\",\"open\":0,\"opened_name\":\"\",\"instance\":-1,"
               "\"mode\":1},"
               "{\"slot\":1,\"kind\":\"none\",\"guid\":\"\",\"open\":0,\"opened_name\":\"\",\"instance\":-1,"
               "\"mode\":1}]");

  // A device name with quotes, a backslash and a control byte stays one JSON string.
  vp.plug("Pad \"Pro\" \\ x\x01", 0x0101);
  g_players[0].kind = 2;
  refresh_player_devices();
  ASSERT_NE(g_players[0].gamepad, nullptr);
  psx_host_pad_devices_json(buf, sizeof buf);
  const std::string json(buf);
  EXPECT_NE(json.find("\"opened_name\":\"Pad \\\"Pro\\\" \\\\ x\\u0001\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"sdl_joysticks\":1,\"devices\":[{\"index\":0,\"is_gamepad\":1,"), std::string::npos);
}

TEST_F(Probes, PadMaskPerSlot) {
  g_players[0].kind = 1;
  key(SDL_SCANCODE_X, true);
  // Pad words are active low: the X key clears bit 0x4000, so 0xFFFF becomes 0xBFFF.
  EXPECT_EQ(psx_host_pad_mask_for_slot(0) & 0xFFFF, 0xFFFF & ~0x4000);
  EXPECT_EQ(psx_host_pad_mask_for_slot(1), -1) << "no device";
  EXPECT_EQ(psx_host_pad_mask_for_slot(2), -1);
  vp.plug("Pad", 0x0102);
  g_players[1].kind = 2;
  refresh_player_devices();
  vp.button(0, SDL_CONTROLLER_BUTTON_A, true);
  // A slot without a device gives -1, in which bit 0x4000 is set, so this also fails if the pad
  // was not opened.
  EXPECT_EQ(psx_host_pad_mask_for_slot(1) & 0x4000, 0);
}

TEST_F(Probes, LatencyOfACrossPress) {
  g_players[0].kind = 1;
  s_frame_count = 99;
  // This sample sees the key up, so the one in frame 100 finds a new press.
  host_input_lag_sample();
  s_frame_count = 100;
  key(SDL_SCANCODE_X, true);
  host_input_lag_sample();
  ASSERT_EQ(s_lag_pending, 1);
  key(SDL_SCANCODE_X, false);
  host_input_lag_sample();  // a second sampling in the same frame completes nothing
  key(SDL_SCANCODE_X, true);
  host_input_lag_sample();  // a second press while one is pending is not measured
  EXPECT_EQ(s_lag_count, 0);
  s_frame_count = 101;
  // The frame count has moved from 100 to 101, and this sample completes the pending press.
  host_input_lag_sample();
  ASSERT_EQ(s_lag_count, 1);
  const HostLagSample& s = s_lag_ring[0];
  EXPECT_EQ(s.press_frame, 100u);
  EXPECT_EQ(s.swap_frame, 101u);
  // The ring keeps the pressed button as a set bit, the reverse of the active-low pad word.
  EXPECT_EQ(s.mask, 0x4000);
  // Both times may fall in the same microsecond, so equal values pass.
  EXPECT_GE(s.swap_us, s.press_us);
  EXPECT_EQ(s_lag_pending, 0);
}

TEST_F(Probes, InjectedEventsComeBackFromSdlsQueue) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  EXPECT_EQ(psx_host_inject_key(SDLK_F10), 0) << "no game window";
  sdl_window = SDL_CreateWindow("probes", 0, 0, 320, 240, 0);
  ASSERT_NE(sdl_window, nullptr);
  // Drops the events that creating the window queued, so the reads below find just the injected
  // ones.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  const Uint32 id = SDL_GetWindowID(sdl_window);
  EXPECT_EQ(psx_host_inject_mouse_click(10, 20), 1);
  EXPECT_EQ(psx_host_inject_key(SDLK_F10), 1);
  SDL_Event ev;
  // The type range holds one type, so each read picks its event out of the queue and says nothing
  // about the order between types.
  ASSERT_EQ(SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_MOUSEMOTION, SDL_MOUSEMOTION), 1);
  EXPECT_EQ(ev.motion.windowID, id);
  EXPECT_EQ(ev.motion.x, 10);
  ASSERT_EQ(SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONDOWN), 1);
  EXPECT_EQ(ev.button.button, SDL_BUTTON_LEFT);
  EXPECT_EQ(ev.button.clicks, 1);
  EXPECT_EQ(ev.button.y, 20);
  // A click is injected as a motion and a press, with no release.
  EXPECT_EQ(SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_MOUSEBUTTONUP, SDL_MOUSEBUTTONUP), 0);
  ASSERT_EQ(SDL_PeepEvents(&ev, 1, SDL_GETEVENT, SDL_KEYDOWN, SDL_KEYDOWN), 1);
  EXPECT_EQ(ev.key.keysym.sym, SDLK_F10);
  EXPECT_EQ(ev.key.keysym.scancode, SDL_SCANCODE_F10);
  EXPECT_EQ(ev.key.repeat, 0);
  EXPECT_EQ(ev.key.keysym.mod, 0);
  SDL_DestroyWindow(sdl_window);
  sdl_window = nullptr;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
