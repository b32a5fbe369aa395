// The savestate input guards on a scripted millisecond clock: the hold guard
// over sequences of pad words, the input guard's 90 ms floor and 700 ms cap
// with Return held, and the trace ring's folding and JSON.
#include "ui/psx_savestate_host.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Replaces the savestate clock with a settable counter and scripts SDL's keyboard array, so the
// guards can be stepped to an exact millisecond without waiting. The fixture resets the guard
// globals before each test, then the tests arm a guard, move the counter or the keys, and query
// again. The trace ring is not reset by the fixture, so the folding test reads only its newest
// entries, and the test that needs exact totals runs in a child process.
uint32_t g_now = 5000;
uint32_t test_clock() { return g_now; }

class Guards : public ::testing::Test {
 protected:
  void SetUp() override {
    g_savestate_clock_ms = test_clock;
    g_now = 5000;
    g_savestate_hold_pending = 0;
    g_savestate_hold_mask[0] = g_savestate_hold_mask[1] = 0;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    keys()[SDL_SCANCODE_RETURN] = 0;
  }
  // The key array belongs to SDL and outlives the test, so a Return left down would prolong guards
  // armed later.
  void TearDown() override { keys()[SDL_SCANCODE_RETURN] = 0; }
  // SDL's keyboard state (no video needed to read or script it).
  static Uint8* keys() { return const_cast<Uint8*>(SDL_GetKeyboardState(nullptr)); }
  // A result of 0 or less becomes an empty string, which is how the tests see a refused write.
  static std::string json(int count, size_t size = 65536) {
    std::string buf(size, '\0');
    const int n = psx_savestate_trace_json(buf.data(), buf.size(), count);
    buf.resize(n > 0 ? size_t(n) : 0);
    return buf;
  }
};

// Pad words are active low: a clear bit is a pressed button, and 0xFFFF is an idle pad.
constexpr uint16_t kNone = 0xFFFF, kCross = 0xBFFF, kCrossCircle = 0x9FFF, kCircle = 0xDFFF;

}  // namespace

TEST_F(Guards, HoldGuardMasksWhatWasHeldUntilReleasedOnce) {
  // The order matters, since each step depends on the mask left before. Cross held gives mask
  // 0x4000, so 0x9FFF reads as 0x9FFF | 0x4000 = 0xDFFF, Circle alone.
  struct Step {
    int pad;
    uint16_t in, want;
    const char* what;
  } steps[] = {
      {0, kCross, kNone, "Cross held through the load reads released"},
      {0, kCross, kNone, "still held"},
      {0, kCrossCircle, kCircle, "a new press (Circle) goes through"},
      {0, kNone, kNone, "released once"},
      {0, kCross, kCross, "pressed again: a press"},
      {1, kCircle, kNone, "pad 2 of the pair took its own mask"},
      {2, kCross, kCross, "a multitap pad is never guarded"},
  };
  // Arming reads no pad: each of the two guarded pads takes its mask from its first word
  // afterwards, so pad 1 still masks Circle after pad 0 has finished.
  savestate_hold_guard_arm();
  for (const Step& s : steps) EXPECT_EQ(savestate_hold_guard_apply(s.pad, s.in), s.want) << s.what;
}

TEST_F(Guards, InputGuardLastsNinetyMillisecondsOrWhileReturnIsHeldUpTo700) {
  EXPECT_EQ(savestate_input_guard_active(), 0) << "never armed";
  savestate_input_guard_arm();
  g_now += 89;
  EXPECT_EQ(savestate_input_guard_active(), 1);
  g_now += 1;
  EXPECT_EQ(savestate_input_guard_active(), 0) << "nothing held: ends at 90 ms";
  keys()[SDL_SCANCODE_RETURN] = 1;
  EXPECT_EQ(savestate_input_guard_active(), 0) << "once ended it stays off";

  savestate_input_guard_arm();
  // 400 ms is well past the 90 ms floor, so only the held key keeps the guard on.
  g_now += 400;
  EXPECT_EQ(savestate_input_guard_active(), 1) << "Return held";
  keys()[SDL_SCANCODE_RETURN] = 0;
  EXPECT_EQ(savestate_input_guard_active(), 0) << "ends at Return's release";

  keys()[SDL_SCANCODE_RETURN] = 1;
  savestate_input_guard_arm();
  g_now += 699;
  EXPECT_EQ(savestate_input_guard_active(), 1);
  g_now += 1;
  EXPECT_EQ(savestate_input_guard_active(), 0) << "700 ms at the most";

  g_now = 0xFFFFFFF0u;  // the tick wraps inside the window
  keys()[SDL_SCANCODE_RETURN] = 0;
  savestate_input_guard_arm();
  // 64 ms have passed and the clock reads 0x30; the 90 ms floor falls at 0x4A, also past the wrap.
  g_now += 0x40;
  EXPECT_EQ(savestate_input_guard_active(), 1);
}

TEST_F(Guards, TraceFoldsRepeatsAndWritesJson) {
  const std::string before = json(0);
  ASSERT_FALSE(before.empty());
  // Folding: 300 identical samples are one entry, 70000 are two.
  for (int i = 0; i < 300; ++i) savestate_diag_note("cap", 0, 0xBFFF, 0xBFFF, 0);
  EXPECT_NE(json(1).find("\"tag\":\"cap\",\"slot\":0,\"raw\":\"BFFF\",\"out\":\"BFFF\",\"win\":0,"
                         "\"mask\":\"0000\",\"rep\":300,"),
            std::string::npos)
      << json(1);
  // The repeat count stops at 65535, so 70000 samples leave a second entry with 70000 - 65535 =
  // 4465.
  for (int i = 0; i < 70000; ++i) savestate_diag_note("sio", 1, 0xEFFF, 0xFFFF, 1);
  const std::string two = json(2);
  EXPECT_NE(two.find("\"tag\":\"sio\",\"slot\":1,\"raw\":\"EFFF\",\"out\":\"FFFF\",\"win\":1,\"mask\":\"0000\","
                     "\"rep\":65535,"),
            std::string::npos)
      << two;
  EXPECT_NE(two.find("\"rep\":4465,"), std::string::npos) << two;
  savestate_diag_note("cap", 0, 0xFFFF, 0xFFFF, 0);
  // The whole text is compared, now_ms included, so the clock must not move between the two calls.
  EXPECT_EQ(json(2), two) << "an idle pad adds nothing";

  // Arm events and their names.
  g_now = 7000;
  savestate_diag_arm("notify-load");
  savestate_diag_arm("notify-save");
  savestate_diag_arm("menu");
  // Tag 9 has no name and prints as "?".
  savestate_trace_push(9, 0, 0xFFFF, 0xFFFF, 0);
  const std::string arms = json(4);
  size_t at = 0;
  for (const char* tag : {"arm-load", "arm-save", "arm-hold", "?"}) {
    // Each search starts at the previous match, which proves the order; after one miss the later
    // ones miss too.
    at = arms.find(std::string("\"tag\":\"") + tag + "\"", at);
    EXPECT_NE(at, std::string::npos) << tag << " in order: " << arms;
  }
  EXPECT_NE(arms.find("\"now_ms\":7000,\"entries\":[{"), std::string::npos) << arms;
  EXPECT_EQ(arms.back(), ']');

  // A buffer one byte short of the text gives 0.
  const std::string all = json(0);
  // The text alone would fit in this size, but the writer needs one byte more.
  EXPECT_EQ(json(0, all.size()), "");
  EXPECT_EQ(psx_savestate_trace_json(nullptr, 100, 0), 0);
}

TEST_F(Guards, JsonListsWhatIsAvailableWhenMoreIsAsked) {
  // The ring lives for the process: checked in a fresh one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the binary again for the child, so its ring starts empty; a plain
  // fork would inherit earlier entries. Arming the hold guard adds the third entry.
  EXPECT_EXIT(
      {
        savestate_diag_note("cap", 0, 0xBFFF, 0xBFFF, 0);
        savestate_diag_note("sio", 0, 0xBFFF, 0xFFFF, 0);
        savestate_hold_guard_arm();
        const std::string text = json(10);
        int entries = 0;
        for (size_t at = text.find("{\"tag\""); at != std::string::npos; at = text.find("{\"tag\"", at + 1))
          ++entries;
        const bool ok = entries == 3 && text.rfind("\"total\":3,\"available\":3,", 0) == 0;
        if (!ok) std::fprintf(stderr, "%s\n", text.c_str());
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
