// The per-vblank frame body: the order of its steps (recorded through the
// scripted neighbours), headless frames, load acceleration, automatic movie
// skipping and controller rumble through an SDL virtual gamepad.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "devices/sio/sio.h"
#include "host/frame/player_input.h"
#include "tests/host/host_test_env.h"
#include "tests/support/testsupport.h"

namespace {

using host_test::SessionTest;
using session_fakes::S;
using Names = std::vector<std::string>;

// Writes to the same list as the scripted neighbours, which lets a test check where in the frame
// the mod hooks run.
void mod_hook() { session_fakes::S().calls.push_back("mod_hook"); }

class FrameBody : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The flag outlives a single test, so the hook is registered once per process although SetUp
    // runs for each test. Repeated registration could put mod_hook into the log more than once per
    // frame.
    static bool hooked = false;
    if (!hooked) {
      mod_register_frame_hook(nullptr);  // ignored
      mod_register_frame_hook(mod_hook);
      hooked = true;
    }
    S().clock = true;
    S().read_step = 50;  // 50 us per counter read keeps a spin short
    S().counter = 1000000;
    S().display_index = 0;
    // A refresh rate of zero means unknown, so pacing stays at the guest's own period.
    S().refresh_hz = 0;
  }
  // Steps named by the frame body's order; neighbours not listed are left out.
  Names steps() {
    Names out;
    // One name alone is filtered out. Another newly recorded step would show up here and change
    // the lists that the tests compare exactly.
    for (const std::string& c : S().calls)
      if (c != "runtime_perf_frame_begin") out.push_back(c);
    return out;
  }
};

TEST_F(FrameBody, WindowedFrameRunsItsStepsInOrder) {
  open_window();
  S().game_started = 1;
  // Recording starts after the window is open, so calls made while opening it stay out of the
  // list.
  S().record = true;
  sdl_vblank_present();
  EXPECT_EQ(s_frame_count, 1u);
  // The list is exact, including repeats. The pad is sampled once before the pacing wait and again
  // after it, followed by the input restamp, so the input used for the frame is not as old as the
  // wait.
  const Names want = {"psx_game_run_vblank_hooks", "stack_profile_sample", "overlay_autocapture_tick",
                      "frame_host_events", "sample_pad_into_sio", "psx_selfcheck_finish_frame",
                      "latency_ring_frame_begin", "cdrom_savestate_boost_vblank", "load_transition_note",
                      "sdl_audio_update", "fast_forward_frame", "frame_pacer_wait", "latency_ring_mark",
                      "sample_pad_into_sio", "latency_ring_restamp_input", "mod_hook", "adaptive_display_aspect_tick",
                      "refresh_widescreen_projection", "presentation_step", "runtime_perf_frame_end",
                      "post_load_probe_on_vblank", "psx_selfcheck_flush_load"};
  EXPECT_EQ(steps(), want);
  EXPECT_EQ(g_ws_engaged, 1);
  // The pair holds the acceleration flag first and the presented flag second: a normal frame that
  // was shown.
  EXPECT_EQ(S().probe_args, (std::vector<std::pair<int, int>>{{0, 1}}));
}

TEST_F(FrameBody, NetplayPacesLastAfterTheBarrier) {
  open_window();
  S().netplay = 1;
  S().record = true;
  sdl_vblank_present();
  // The filter also names sample_pad_into_sio and fast_forward_frame. Their absence from the
  // expected list shows that a netplay frame runs neither.
  const Names got = session_fakes::calls_of(
      {"sample_pad_into_sio", "psx_netplay_finish_frame", "fast_forward_frame", "presentation_step",
       "psx_selfcheck_flush_load", "netplay_barrier_admit", "psx_netplay_rb_flush_resume",
       "frame_pacer_wait", "latency_ring_mark"});
  EXPECT_EQ(got, (Names{"psx_netplay_finish_frame", "presentation_step", "psx_selfcheck_flush_load",
                        "netplay_barrier_admit", "psx_netplay_rb_flush_resume", "frame_pacer_wait",
                        "latency_ring_mark"}));
}

TEST_F(FrameBody, NetplayEscapeEndsTheFrameWithNothingElse) {
  open_window();
  S().netplay = 1;
  // A result of 1 from the host events step ends the frame there. The three closing steps still
  // run, but pads, audio, pacing and presentation do not.
  S().host_events_result = 1;
  S().record = true;
  sdl_vblank_present();
  EXPECT_EQ(steps(), (Names{"psx_game_run_vblank_hooks", "stack_profile_sample",
                            "overlay_autocapture_tick", "frame_host_events", "runtime_perf_frame_end",
                            "post_load_probe_on_vblank", "psx_selfcheck_flush_load"}));
}

TEST_F(FrameBody, HeadlessNeverPresentsOrPacesAndReleasesBothPads) {
  g_headless = true;
  // Pad bits are active low, so these values hold some buttons down on both slots. The later
  // 0xFFFF checks then prove a real release and not merely an untouched default.
  sio_set_pad_state_slot(0, 0x1234);
  sio_set_pad_state_slot(1, 0x0F0F);
  S().record = true;
  for (int i = 0; i < 5; ++i) sdl_vblank_present();
  EXPECT_EQ(s_frame_count, 5u);
  EXPECT_TRUE(session_fakes::calls_of({"presentation_step", "frame_pacer_wait", "frame_host_events",
                                       "sample_pad_into_sio", "fast_forward_frame"})
                  .empty());
  EXPECT_EQ(sio_get_pad_buttons_slot(0) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(sio_get_pad_buttons_slot(1) & 0xFFFF, 0xFFFFu);
  EXPECT_EQ(session_fakes::calls_of({"sdl_audio_update"}).size(), 5u);
}

// Frame n (1-based) of a run with a load on frames [load_from, load_to].
struct AccelRun {
  // Entry i belongs to frame i + 1. Both vectors hold 0 or 1, while waits is the total over the
  // run.
  std::vector<int> turbo, presented;
  uint64_t waits = 0;
};

// Drives the frame body with the loading flag up for an inclusive range of frames. release is how
// many frames acceleration continues after the load ends; a wall_mult of zero means that
// accelerated frames which are not shown do not wait.
AccelRun run_load(int frames, int load_from, int load_to, int release, int wall_mult) {
  g_turbo_loads_enabled = 1;
  g_turbo_load_release_frames = release;
  g_turbo_load_wall_multiplier = wall_mult;
  S().game_started = 1;
  AccelRun r;
  for (int n = 1; n <= frames; ++n) {
    S().loading = n >= load_from && n <= load_to;
    // Cleared before the call so that at(0) is this frame's report. If the frame reported nothing,
    // at() throws instead of giving an old value.
    S().probe_args.clear();
    const uint64_t w = S().waits;
    sdl_vblank_present();
    r.waits += S().waits - w;
    r.turbo.push_back(S().probe_args.at(0).first);
    r.presented.push_back(S().probe_args.at(0).second);
  }
  return r;
}

TEST_F(FrameBody, LoadAccelerationFromTheFourthFrameShowsOneInThirty) {
  open_window();
  const AccelRun r = run_load(60, 1, 40, 5, 0);
  for (int n = 1; n <= 60; ++n) {
    // Three loading frames pass at normal speed and the fourth accelerates. The load ends at frame
    // 40 and the release of 5 carries acceleration through frame 45.
    const bool want_turbo = (n >= 4 && n <= 45);
    EXPECT_EQ(r.turbo[n - 1], want_turbo ? 1 : 0) << n;
    // The 30th accelerated frame (frame 33) is the only one shown.
    const bool want_shown = !want_turbo || n == 33;
    EXPECT_EQ(r.presented[n - 1], want_shown ? 1 : 0) << n;
  }
  // Frames 4 to 45 inclusive make 42. Of the 60 frames, those that wait are the first 3, the shown
  // frame 33 and the 15 normal frames 46 to 60, 19 in total.
  EXPECT_EQ(g_turbo_loads_frames, 42u);
  // Without a wall multiplier only presented frames wait.
  EXPECT_EQ(r.waits, uint64_t(3 + 1 + 15));
}

TEST_F(FrameBody, LoadAccelerationWallMultiplierWaitsEveryAcceleratedFrame) {
  open_window();
  // The load covers the whole run and there is no release tail, so the count is 3 normal waits
  // plus 17 shortened ones.
  const AccelRun r = run_load(20, 1, 20, 0, 4);
  // Frames 1..3 wait a normal period; frames 4..20 wait a quarter period each
  // (the presented one does not wait again).
  EXPECT_EQ(r.waits, 20u);
}

TEST_F(FrameBody, ReleaseTailAcceleratesANewLoadAtOnce) {
  open_window();
  const AccelRun r = run_load(10, 1, 5, 4, 0);
  // Load frames 4,5 accelerate; the tail runs 6..9; a load on 8 joins at once.
  frame_body_reset_state();
  g_turbo_load_release_frames = 4;
  std::vector<int> turbo;
  // Acceleration begins on the fourth entry, and its tail would cover entries 5 to 8. The load on
  // entry 7 falls inside that tail, so it needs no new three-frame delay and starts a fresh tail,
  // entries 8 to 11. Entry 12 is normal again.
  const int load[] = {1, 1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0};
  for (int l : load) {
    S().loading = l;
    S().probe_args.clear();
    sdl_vblank_present();
    turbo.push_back(S().probe_args.at(0).first);
  }
  EXPECT_EQ(turbo, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(r.turbo, (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 0}));
}

// Adds guest memory to the frame fixture, because one way of skipping writes into guest RAM and
// the tests read it back.
class MovieSkip : public FrameBody {
 protected:
  void SetUp() override {
    FrameBody::SetUp();
    tw_test::write_file(dir_ / "bios.bin", tw_test::make_bios(3));
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
    g_auto_skip_fmv = 1;
    S().mdec_count = 0;
  }
  // Runs one frame with the decoder count and XA state given; 1 when skipped.
  int frame(int decode_count, int xa) {
    S().mdec_count = decode_count;
    S().xa = xa;
    S().audio_update_args.clear();
    sdl_vblank_present();
    // The skip flag sits above the lowest bit of the recorded argument, so the shift removes bit 0
    // and leaves the flag.
    return S().audio_update_args.at(0) >> 1;
  }
  tw_test::TempDir dir_;
};

TEST_F(MovieSkip, WithATableRewritesTheCurrentMoviesTotal) {
  g_headless = true;
  g_fmv_skip_total_table = int(0x80100000);
  g_fmv_skip_movie_id = int(0x80100100);
  g_fmv_skip_end_total = 0x1234;
  // The table holds halfwords indexed by the movie id. Id 2 selects 0x80100000 + 2 * 2 =
  // 0x80100004, the address that the test fills and checks.
  psx_write_byte(0x80100100u, 2);
  psx_write_half(0x80100004u, 7);
  struct Step {
    int count, xa, skip;
  };
  // A decoded frame with XA audio holds the skip 4 frames; without XA and
  // without the no-XA switch nothing is skipped.
  const Step steps[] = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 0},
                        {2, 0, 0}, {3, 1, 1}, {3, 0, 0}, {3, 0, 0}};
  int n = 0;
  // The count rises to 1 on the first step and then stands still, so the hold covers steps 0 to 3
  // and step 4 is free. The new count of 2 comes without XA and does nothing. Count 3 with XA
  // skips again, but the hold ends at once when XA stops on the next step.
  for (const Step& s : steps) {
    // A skipped frame overwrites this entry. Putting 7 back each time makes the check below show
    // what this one frame did.
    psx_write_half(0x80100004u, 7);
    EXPECT_EQ(frame(s.count, s.xa), s.skip) << n;
    EXPECT_EQ(psx_read_half(0x80100004u), s.skip ? 0x1234u : 7u) << n;
    ++n;
  }
}

TEST_F(MovieSkip, WithoutATablePressesStartOnPadOneAndShowsOneInThirty) {
  open_window();
  // With this switch on, decoding alone is enough to skip, which is why the frames below can pass
  // zero for XA.
  g_fmv_skip_no_xa = 1;
  g_fmv_skip_no_xa_hold = 100;
  S().probe_args.clear();
  int shown = 0;
  for (int i = 1; i <= 60; ++i) {
    // The decoder count grows on each call, so each frame counts as a newly decoded one.
    EXPECT_EQ(frame(i, 0), 1) << i;
    // Only bit 3 is low in 0xFFF7, and a low bit means pressed, so Start is the single button
    // held.
    EXPECT_EQ(sio_get_pad_buttons_slot(0) & 0xFFFF, 0xFFF7u) << i;
    // frame() does not clear probe_args, so the latest report is at the back of a growing list.
    shown += S().probe_args.back().second;
  }
  EXPECT_EQ(shown, 2);  // frames 30 and 60
  // The no-XA hold of 100 frames is still running here. Switching the feature off has to end the
  // skip on the next frame anyway.
  g_auto_skip_fmv = 0;
  EXPECT_EQ(frame(61, 1), 0);
}

// A virtual gamepad whose rumble callback records every command.
struct RumbleLog {
  std::vector<std::vector<int>> commands;
};
RumbleLog g_rumble;
// Called by SDL as the virtual device's driver. Zero tells SDL that the command succeeded.
int rumble_cb(void*, Uint16 low, Uint16 high) {
  g_rumble.commands.push_back({low, high});
  return 0;
}

TEST_F(FrameBody, RumbleCommandsReachAVirtualGamepad) {
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  SDL_VirtualJoystickDesc desc;
  // Clearing the whole structure leaves the callbacks that are not set below as null pointers.
  std::memset(&desc, 0, sizeof desc);
  // SDL checks this version number and refuses a description that does not carry it.
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = SDL_CONTROLLER_AXIS_MAX;
  desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  desc.name = "tarnwheel test pad";
  desc.Rumble = rumble_cb;
  const int index = SDL_JoystickAttachVirtualEx(&desc);
  ASSERT_GE(index, 0) << SDL_GetError();
  SDL_GameController* pad = SDL_GameControllerOpen(index);
  ASSERT_NE(pad, nullptr) << SDL_GetError();
  open_window();
  g_players[0].gamepad = pad;
  // Zero marks the last report as unknown, so the first frame is traced even with both motors off.
  // No command goes to the pad for it.
  g_players[0].rumble_known = 0;
  g_players[1].rumble_known = 0;
  S().rumble_scripted = true;
  setenv("PSX_RUMBLE_TRACE", "1", 1);

  struct Step {
    uint8_t small, large;
    std::vector<std::vector<int>> sent;
    const char* trace;
  };
  // The large motor's byte is repeated into both halves of the low-frequency word, so 0x40 becomes
  // 0x4040. The small motor is on or off and maps to 0xFFFF or 0 in the high-frequency word. sent
  // holds what reaches the driver in that frame.
  const Step steps[] = {
      {0, 0, {}, "tarnwheel rumble: slot=1 small=0 large=0\n"},        // first report, motors off
      {1, 0x40, {{0x4040, 0xFFFF}}, "tarnwheel rumble: slot=1 small=1 large=64\n"},
      // Sent again silently; SDL only extends the running command, so the
      // driver sees nothing new.
      {1, 0x40, {}, ""},
      {0, 0x80, {{0x8080, 0}}, "tarnwheel rumble: slot=1 small=0 large=128\n"},
      {0, 0, {{0, 0}}, "tarnwheel rumble: slot=1 small=0 large=0\n"},   // changed to off: stop
      {0, 0, {}, ""},
  };
  int n = 0;
  for (const Step& s : steps) {
    S().rumble_small[0] = s.small;
    S().rumble_large[0] = s.large;
    g_rumble.commands.clear();
    testing::internal::CaptureStdout();
    sdl_vblank_present();
    std::string all = testing::internal::GetCapturedStdout(), out;
    // Splits the captured output into lines and keeps those of the rumble trace, so other text
    // printed by a frame does not disturb the comparison.
    for (size_t at = 0; at < all.size();) {
      const size_t nl = all.find('\n', at);
      const std::string line = all.substr(at, nl - at + 1);
      if (line.rfind("tarnwheel rumble:", 0) == 0) out += line;
      at = nl + 1;
    }
    // Player 2 has no gamepad: its first report is traced once.
    const std::string p2 = "tarnwheel rumble: slot=2 small=0 large=0\n";
    if (n == 0) {
      EXPECT_NE(out.find(p2), std::string::npos);
      // Player 2's line is removed after the check, so the expected text of the first step needs
      // to describe slot 1 alone.
      out.erase(out.find(p2), p2.size());
    }
    EXPECT_EQ(g_rumble.commands, s.sent) << n;
    EXPECT_EQ(out, s.trace) << n;
    ++n;
  }
  unsetenv("PSX_RUMBLE_TRACE");
  // The player lets go of the pad before it is closed, and the device is detached after that, so
  // nothing is left pointing at a closed controller.
  g_players[0].gamepad = nullptr;
  SDL_GameControllerClose(pad);
  SDL_JoystickDetachVirtual(index);
  SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
}

}  // namespace
