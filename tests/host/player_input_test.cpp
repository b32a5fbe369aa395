// Player devices and pad sampling with SDL virtual game controllers, read
// back from the serial port's pad slots.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "devices/sio/sio.h"
#include "host/frame/player_input.h"
#include "host/bindings/psx_input_config.h"
#include "host/bindings/psx_keybinds.h"
#include "tests/host/virtual_pads.h"
#include "tests/support/testsupport.h"
#include "ui/psx_savestate_host.h"

using namespace tw_test;

namespace {

class Pads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vp.ok()) << SDL_GetError();
    sio_init();
    set_default_controller_mapping();
    controller_deadzone = 3277;
    for (PlayerInput& p : g_players) p = PlayerInput{};
    for (ControllerPolicy& p : g_mod_controller_policy) p = ControllerPolicy{};
    g_pending_pad_toast[0] = 0;
    // A save-state menu driven by an earlier test may have left its guards
    // armed; these cases read the pads unguarded.
    g_savestate_hold_pending = 0;
    g_savestate_hold_mask[0] = g_savestate_hold_mask[1] = 0;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
  }
  void TearDown() override {
    close_player_gamepads();
    for (PlayerInput& p : g_players) p = PlayerInput{};
    for (ControllerPolicy& p : g_mod_controller_policy) p = ControllerPolicy{};
  }
  void controllers(int n) {
    for (int i = 0; i < n; ++i) {
      g_players[i].kind = 2;
      g_players[i].mode = 1;
    }
  }
  std::string refresh() {
    testing::internal::CaptureStdout();
    refresh_player_devices();
    return testing::internal::GetCapturedStdout();
  }
  std::array<uint8_t, 4> sticks(int pad) {
    std::array<uint8_t, 4> s{};
    sio_get_pad_sticks(pad, s.data());
    return s;
  }
  VirtualPads vp;
};

using Sticks = std::array<uint8_t, 4>;

}  // namespace

TEST_F(Pads, ClaimOrderGuidPreferenceAndReclaimAfterUnplugging) {
  const int a = vp.plug("Alpha Pad", 1), b = vp.plug("Beta Pad", 2);
  controllers(2);
  const std::string out = refresh();
  EXPECT_EQ(out,
            "tarnwheel runtime: opened controller for slot: Alpha Pad\n"
            "tarnwheel runtime: opened controller for slot: Beta Pad\n");
  EXPECT_EQ(g_players[0].instance_id, vp.instance(a));
  EXPECT_EQ(g_players[1].instance_id, vp.instance(b));
  EXPECT_EQ(g_players[0].guid, vp.guid(a)) << "a player who wanted any gamepad remembers it";
  EXPECT_STREQ(g_pending_pad_toast, "Port 2: Beta Pad") << "no window yet: the toast waits";
  EXPECT_EQ(sio_get_pad_connected(0), 1);
  EXPECT_EQ(sio_get_pad_analog(1), 1);

  // Unplugging player 1's pad makes both let go and claim again in order.
  vp.unplug(a);
  player_input_gamepad_removed(g_players[0].instance_id);
  EXPECT_EQ(g_players[0].instance_id, vp.instance(0));
  EXPECT_EQ(g_players[1].gamepad, nullptr);
  const int c = vp.plug("Gamma Pad", 3);
  refresh();
  EXPECT_EQ(g_players[1].instance_id, vp.instance(c));
  close_player_gamepads();

  // A stored GUID wins over list order.
  snprintf(g_players[0].guid, sizeof g_players[0].guid, "%s", vp.guid(c).c_str());
  g_players[1].guid[0] = 0;
  refresh();
  EXPECT_EQ(g_players[0].instance_id, vp.instance(c));
  EXPECT_EQ(g_players[1].instance_id, vp.instance(0));

  // A player who no longer wants a gamepad lets go of it.
  g_players[1].kind = 1;
  refresh();
  EXPECT_EQ(g_players[1].gamepad, nullptr);
  EXPECT_EQ(g_players[1].instance_id, -1);
  EXPECT_EQ(sio_get_pad_analog(1), 0) << "keyboard players present a digital pad";
}

TEST_F(Pads, ShortNames) {
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {{"Fourteen chars", "Fourteen chars"}, {"Eightchr blahblahblah", "Eightchr..."}, {"Ab  cdefghijklmnop", "Ab..."},
               {"NoBlanksInThisLongName", "NoBlanksInThis..."}, {"Ends with blank  x", "Ends with..."},
               {nullptr, "Controller"}, {"", "Controller"}};
  for (const auto& c : cases) {
    char out[20];
    pad_short_name(c.name, out);
    EXPECT_STREQ(out, c.shown) << (c.name ? c.name : "(null)");
  }
}

TEST_F(Pads, ButtonsSticksAndModes) {
  const int a = vp.plug("Alpha Pad", 1);
  controllers(1);
  refresh();
  vp.button(a, 0, true);          // South: Cross
  vp.trigger(a, 4, 20000);        // left trigger: L2, also in analog mode
  vp.axis(a, 0, 16000);           // left stick right
  sample_pad_into_sio();
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x4000u & ~0x0100u);
  EXPECT_EQ(sticks(0), (Sticks{183, 0x80, 0x80, 0x80}));

  // Digital: the stick half presses the d-pad, sticks read centred.
  g_players[0].mode = 2;
  refresh();
  sample_pad_into_sio();
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x4000u & ~0x0100u & ~0x0020u);
  EXPECT_EQ(sticks(0), (Sticks{0x80, 0x80, 0x80, 0x80}));

  // A remapped left stick becomes digital: d-pad up gives Y = 0.
  g_players[0].mode = 1;
  controller_map[PSX_MAP_LS_UP].sources = parse_source_list("dpup");
  vp.button(a, 0, false);
  vp.axis(a, 0, 0);
  vp.button(a, 11, true);
  sample_pad_into_sio();
  EXPECT_EQ(sticks(0), (Sticks{0x80, 0, 0x80, 0x80}));
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x0010u & ~0x0100u);
}

TEST_F(Pads, KeyboardPlayersAndAnEmptySlot) {
  psx_keybinds_reset_player(1);
  g_players[0].kind = 1;
  refresh();
  sio_set_pad_state_slot(1, 0x1234);
  sample_pad_into_sio();  // nothing held
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu);
  EXPECT_EQ(sio_get_pad_connected(1), 0);
  EXPECT_EQ(sio_get_pad_buttons_slot(1), 0x1234u) << "a slot without a device is left alone";
}

namespace {
ControllerPolicyQuery g_seen;
int g_answer;
int policy(ControllerPolicyQuery* q) {
  g_seen = *q;
  return g_answer;
}
}  // namespace

TEST_F(Pads, PresentationPolicyQueryAndOverride) {
  const int a = vp.plug("Alpha Pad", 1);
  controllers(1);
  g_mod_controller_policy[0] = {policy, 2, 1};
  refresh();
  EXPECT_EQ(sio_get_pad_analog(0), 0) << "the policy's initial mode";
  vp.button(a, 12, true);      // d-pad down
  vp.axis(a, 1, -20000);       // left stick up
  g_answer = 2;
  sample_pad_into_sio();
  EXPECT_EQ(g_seen.size, 48u);
  EXPECT_EQ(g_seen.player_number, 1u);
  EXPECT_EQ(g_seen.slot, 0u);
  EXPECT_EQ(g_seen.current_mode, 1u);
  EXPECT_EQ(g_seen.current_mode_again, 1u);
  EXPECT_EQ(g_seen.left_stick_deflected, 1u);
  EXPECT_EQ(g_seen.dpad_pressed, 1u);
  EXPECT_EQ(g_seen.pad_word, 0xFFFFu & ~0x0040u);
  EXPECT_EQ(g_seen.ly, 55u);
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFFFu & ~0x0040u & ~0x0010u) << "digital as answered";
  EXPECT_EQ(sticks(0), (Sticks{0x80, 0x80, 0x80, 0x80}));

  g_answer = 7;
  testing::internal::CaptureStderr();
  sample_pad_into_sio();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: mod controller policy returned invalid mode 7 (player 1)\n");

  // The self-check's override word: Up in analog mode moves the left stick.
  g_mod_controller_policy[0] = {};
  apply_input_override_to_sio(0xFFEF);
  EXPECT_EQ(sio_get_pad_buttons_slot(0), 0xFFEFu);
  EXPECT_EQ(sticks(0), (Sticks{0x80, 0, 0x80, 0x80}));
  apply_input_override_to_sio(0xFFAF);
  EXPECT_EQ(sticks(0), (Sticks{0x80, 255, 0x80, 0x80}));
}

TEST_F(Pads, ProbesCloseTheGamepadsTheyOpen) {
  const int a = vp.plug("Alpha Pad", 1);
  EXPECT_EQ(psx_savestate_host_resume_inputs_held(), 0);
  vp.button(a, 3, true);
  EXPECT_EQ(psx_savestate_host_resume_inputs_held(), 1);
  EXPECT_EQ(SDL_GameControllerFromInstanceID(vp.instance(a)), nullptr) << "no handle left open";
  EXPECT_EQ(psx_sdl_joystick_id_for_index(0), vp.instance(a));
  EXPECT_EQ(psx_sdl_joystick_id_for_index(5), 0);
}

// A guest pad driver polls port 1 through the serial port and reads what
// the sampler put there.
#include "tests/host/guest_program.h"

TEST_F(Pads, GuestPollReadsTheSampledWordAndSticks) {
  GuestProgram guest;
  std::string why;
  if (!guest.load("pad_poll.c", &why)) GTEST_SKIP() << why;
  sio_init();
  const int a = vp.plug("Alpha Pad", 1);
  controllers(1);
  refresh();
  vp.button(a, 0, true);           // Cross
  vp.button(a, 6, true);           // Start
  vp.axis(a, 0, 32767);            // left stick full right
  vp.axis(a, 3, -32768);           // right stick full up
  sample_pad_into_sio();
  ASSERT_TRUE(guest.run());
  // Analog pad: buttons low then high byte, right stick, then left stick;
  // the last byte comes without /ACK.
  const uint32_t want[9] = {0xFF, 0x73, 0x5A, 0xF7, 0xBF, 0x80, 0x00, 0xFF, 0x100 + 0x80};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(guest.out(i), want[i]) << "byte " << i;
}

// The developer switch (read once per process, so in a child): player 1's
// slot is sampled without a device and merges every connected gamepad, and
// the gamepads opened only for that look, or for the policy's look, are
// closed again.
class DevPads : public Pads {
 protected:
  bool merged_and_closed() {
    setenv("PSX_DEV_INPUT", " Yes ", 1);
    const int a = vp.plug("Alpha Pad", 1);
    g_mod_controller_policy[0] = ControllerPolicy{policy, 1, 1};
    g_answer = 1;
    vp.button(a, 1, true);  // East: Circle
    vp.axis(a, 0, -32768);  // left stick full left
    sample_pad_into_sio();
    const Sticks left{0, 0x80, 0x80, 0x80};
    return dev_any_input_enabled() && sio_get_pad_buttons_slot(0) == (0xFFFFu & ~0x2000u) &&
           sticks(0) == left && g_seen.left_stick_deflected == 1 &&
           SDL_GameControllerFromInstanceID(vp.instance(a)) == nullptr;
  }
};

TEST_F(DevPads, DeveloperSwitchMergesEveryGamepadAndClosesWhatItOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exit(merged_and_closed() ? 0 : 1), testing::ExitedWithCode(0), "");
}
