// The self-check's switches: clamps and defaults of its environment, the
// mash generator's rate and seed, and when a window may open.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/fntrace.h"
#include "core/machine/psx_scheduler.h"
#include "gpu/shared/gpu_interface.h"
#include "tests/support/testsupport.h"
#include "ui/savestate.h"
#include "netplay/digest/psx_selfcheck.h"

namespace {

// Every variable that start() clears. One added to the self-check but not to this list would leak
// from one case into the next. The main switch is absent because start() always sets it.
const char* const kVars[] = {"PSX_RB_SELFCHECK_INTERVAL", "PSX_RB_SELFCHECK_SPAN", "PSX_RB_SELFCHECK_FAULT",
                             "PSX_RB_SELFCHECK_PRIME",    "PSX_RB_SELFCHECK_MASH", "PSX_RB_SELFCHECK_MASH_RATE",
                             "PSX_RB_SELFCHECK_MASH_SEED"};

// Shared by all tests here and static because the self-check is handed its address at init.
CPUState g_cpu;

// Starts the self-check under the given variables; its start-up line.
std::string start(const std::vector<std::pair<const char*, const char*>>& vars, const char* on = "1") {
  // Clearing first means that whatever a case does not name is tested at its default. All
  // variables must be in place before psx_selfcheck_init, which settles the values it prints.
  for (const char* v : kVars) unsetenv(v);
  for (const auto& [k, v] : vars) setenv(k, v, 1);
  setenv("PSX_HLE_SCHEDULER", "1", 1);
  psx_hle_scheduler_reload();
  setenv("PSX_RB_SELFCHECK", on, 1);
  testing::internal::CaptureStdout();
  psx_selfcheck_init(&g_cpu, 0, 0);
  std::string out = testing::internal::GetCapturedStdout();
  const size_t at = out.find("tarnwheel: selfcheck enabled ");
  // 29 is the length of the searched text, so only the settings remain. If the line is missing,
  // the whole output is returned and shows up in the failed comparison.
  return at == std::string::npos ? out : out.substr(at + 29);
}

TEST(Selfcheck, EnvironmentClampsAndDefaults) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> vars;
    const char* line;
  } cases[] = {
      {{}, "interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_INTERVAL", "5"}, {"PSX_RB_SELFCHECK_SPAN", "200"}},
       "interval=120 span=120 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_INTERVAL", "2000000"}, {"PSX_RB_SELFCHECK_SPAN", "1"}},
       "interval=1000000 span=4 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_PRIME", "0"}}, "interval=600 span=32 fault=0 prime=0 mash=0 rate=75 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_PRIME", "4"}}, "interval=600 span=32 fault=0 prime=4 mash=0 rate=75 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_PRIME", "9"}}, "interval=600 span=32 fault=0 prime=4 mash=0 rate=75 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_MASH_RATE", "0"}, {"PSX_RB_SELFCHECK_MASH", "7"}},
       "interval=600 span=32 fault=0 prime=1 mash=1 rate=1 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_MASH_RATE", "100"}, {"PSX_RB_SELFCHECK_FAULT", "2"}},
       "interval=600 span=32 fault=1 prime=1 mash=0 rate=100 seed=12648430\n"},
      {{{"PSX_RB_SELFCHECK_MASH_SEED", "0"}}, "interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=1\n"},
      {{{"PSX_RB_SELFCHECK_MASH_SEED", "4294967296"}},
       "interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=4294967295\n"},
      // Junk and empty values keep the default.
      {{{"PSX_RB_SELFCHECK_SPAN", "abc"}, {"PSX_RB_SELFCHECK_INTERVAL", ""}, {"PSX_RB_SELFCHECK_PRIME", "-3"}},
       "interval=600 span=32 fault=0 prime=1 mash=0 rate=75 seed=12648430\n"},
  };
  // Each call initialises the self-check again in the same process, so this also shows that
  // nothing is carried over from the case before.
  for (const auto& c : cases) EXPECT_EQ(start(c.vars), c.line);
  EXPECT_TRUE(psx_selfcheck_enabled());
}

// Draws a decision on each of n frame boundaries.
std::vector<uint16_t> mash_words(int n) {
  std::vector<uint16_t> out;
  for (int i = 0; i < n; i++) {
    uint16_t w = 0;
    EXPECT_EQ(psx_selfcheck_mash_override(&w), 1);
    out.push_back(w);
    // Ends the frame, so that the next turn of the loop draws for a new one.
    psx_selfcheck_finish_frame(0);
  }
  return out;
}

TEST(Selfcheck, MashRateAndSeed) {
  start({{"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_RATE", "100"}});
  // Pad bits are 0 when pressed, so 0xFFFF means nothing is held. At rate 100 every frame must
  // press something.
  for (uint16_t w : mash_words(200)) EXPECT_NE(w, 0xFFFF);
  start({{"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "0"}});
  const auto zero = mash_words(100);
  start({{"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "1"}});
  // Seed 0 is stored as 1, so both runs must match. This also needs each start to rewind the
  // generator. Seed 2 below shows that the seed has an effect at all.
  EXPECT_EQ(mash_words(100), zero);
  start({{"PSX_RB_SELFCHECK_MASH", "1"}, {"PSX_RB_SELFCHECK_MASH_SEED", "2"}});
  EXPECT_NE(mash_words(100), zero);
  start({});
  uint16_t w = 0;
  EXPECT_EQ(psx_selfcheck_mash_override(&w), 0);
}

TEST(Selfcheck, OnlyANonZeroSwitchTurnsItOn) {
  for (const char* on : {"0", "00", "0yes"})
    EXPECT_EQ(start({}, on).find("enabled"), std::string::npos) << on;
}

}  // namespace

namespace {

// Frame ends until the self-check leaves idle (a window opened): how many,
// at most limit.
int frames_until_window(int limit, int block = 0) {
  // The count is 1-based: a window opened by the first frame end returns 1. The block argument
  // goes to every frame end alike, and -1 means the limit ran out.
  for (int i = 1; i <= limit; i++) {
    psx_selfcheck_finish_frame(block);
    if (psx_selfcheck_defer_present()) return i;
  }
  return -1;
}

TEST(Selfcheck, WindowGates) {
  gpu_init();
  fntrace_mark_game_started(&g_cpu);
  // Checked up front so that a -1 in the table below can only come from the gate its row is about.
  ASSERT_TRUE(fntrace_is_game_started());
  struct Case {
    const char* what;
    uint32_t display_mode;  // GP1(08h) word
    int block;
    int opens_at;  // frame end that opens the first window; -1: none within 1000
  };
  // The first window opens at frame end 900 although the interval is 120, so the limit of 1000
  // leaves room for it. Bit 4 of the display mode word (0x10) selects 24-bit colour.
  const Case cases[] = {
      {"15-bit display", 0x08000000u, 0, 900},
      {"24-bit display", 0x08000010u, 0, -1},
      {"more than two pads, no multitap", 0x08000000u, 1, -1},
  };
  for (const Case& k : cases) {
    // Starts the frame count afresh, since each opens_at is counted from the start.
    start({{"PSX_RB_SELFCHECK_INTERVAL", "120"}});
    gpu_write_gp1(k.display_mode);
    EXPECT_EQ(frames_until_window(1000, k.block), k.opens_at) << k.what;
  }
  // Leaving 24-bit mode lets the window open at the next frame end.
  start({{"PSX_RB_SELFCHECK_INTERVAL", "120"}});
  gpu_write_gp1(0x08000010u);
  // 950 frame ends go past the 900 at which a window is due, so the display mode alone is holding
  // it back.
  EXPECT_EQ(frames_until_window(950), -1);
  gpu_write_gp1(0x08000000u);
  EXPECT_EQ(frames_until_window(5), 1);
  // A window that finds no safe point gives up after ten frame ends, and the
  // next one opens an interval later.
  testing::internal::CaptureStdout();
  int ends = 0;
  // Nothing calls psx_selfcheck_poll in this loop, so no snapshot can be taken and the window has
  // to run out. The bound of 50 keeps a window that never closes from hanging the test.
  while (psx_selfcheck_defer_present() && ends < 50) {
    psx_selfcheck_finish_frame(0);
    ends++;
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // Ten frame ends pass with the window still open, and the eleventh closes it.
  EXPECT_EQ(ends, 11);
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 aborted (no BB-edge save opportunity)\n"), std::string::npos) << out;
  // The interval is counted from the frame end that gave up, not from the one that opened the
  // window.
  EXPECT_EQ(frames_until_window(200), 120);
}

}  // namespace

namespace {

TEST(Selfcheck, ASavestateKeepsWindowsShutAndAbortsARecording) {
  gpu_init();
  fntrace_mark_game_started(&g_cpu);
  start({{"PSX_RB_SELFCHECK_INTERVAL", "120"}});
  tw_test::TempDir dir;
  savestate_configure(dir.path().c_str(), 0, 0, "sc", 0);
  g_cpu.pc = 0x80010000u;
  ASSERT_EQ(savestate_request_save(3), 1);
  ASSERT_TRUE(savestate_pending());
  // The window would be due at 900, so reaching 1000 without one shows that the pending save holds
  // it shut.
  EXPECT_EQ(frames_until_window(1000), -1);
  savestate_poll(&g_cpu, 0x80010000u);  // served: the save is no longer pending
  ASSERT_FALSE(savestate_pending());
  // The frames spent waiting still counted: the overdue window opens at once and does not wait for
  // another interval.
  EXPECT_EQ(frames_until_window(5), 1);
  // A snapshot at a safe point starts the recording.
  g_cpu.pc = 0x80010000u;
  testing::internal::CaptureStdout();
  psx_selfcheck_poll(&g_cpu, 0x80010000u);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(psx_selfcheck_resim_active()) << out;
  // One frame end is recorded undisturbed, so the abort below can be put down to the save
  // requested after it.
  psx_selfcheck_finish_frame(0);
  ASSERT_EQ(savestate_request_save(3), 1);
  testing::internal::CaptureStdout();
  // The request itself aborts nothing. The next frame end finds the save pending and gives up the
  // recording.
  psx_selfcheck_finish_frame(0);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: selfcheck win#1 aborted (user savestate during record)\n"), std::string::npos) << out;
  EXPECT_FALSE(psx_selfcheck_defer_present());
  // The save must be served before the count, because a pending one would keep the next window
  // shut.
  savestate_poll(&g_cpu, 0x80010000u);
  EXPECT_EQ(frames_until_window(200), 120);
}

}  // namespace
