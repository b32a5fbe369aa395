// Host audio output: the pump on a scripted guest cycle counter with the
// real SPU and SDL's dummy audio driver, watched through the trace events
// and the frames handed to the resampler ring.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <vector>

#include "core/timing/psx_cycles.h"
#include "host/audio/psx_host_audio.h"
#include "host/audio/rab_resampler.h"
#include "tests/host/session_fakes.h"
#include "tests/host/spu_tone.h"

using namespace tw_test;

namespace {

// Drives the audio pump by moving the guest cycle counter by hand and checks how many sample
// frames come out, and how loud they are. Two link-time wrappers record the trace events and the
// bursts bound for the resampler ring, then pass each call on to the real function. The fixture
// opens the device, starts a tone and takes a baseline, so each test advances the clock, pumps,
// and reads the two shared logs. Those logs are globals and must be cleared between phases.
struct Event {
  uint32_t type, value, level;
};
std::vector<Event> g_events;
std::vector<std::vector<int16_t>> g_pushes;

}  // namespace

extern "C" {
// The linker's --wrap option sends calls for the plain name to the __wrap_ version and binds
// __real_ to the original.
void __real_audio_trace_event(uint32_t, uint32_t, uint32_t);
void __wrap_audio_trace_event(uint32_t type, uint32_t value, uint32_t level) {
  g_events.push_back({type, value, level});
  __real_audio_trace_event(type, value, level);
}
void __real_rab_push(RabState*, const int16_t*, int);
void __wrap_rab_push(RabState* s, const int16_t* samples, int frames) {
  // Copies the interleaved stereo samples, two per frame, so a burst can be inspected after the
  // caller reuses its buffer. Empty pushes are not logged but are still forwarded.
  if (frames > 0) g_pushes.emplace_back(samples, samples + 2 * frames);
  __real_rab_push(s, samples, frames);
}
}

namespace {

// Guest cycles per sample frame: 3386880 cycles are 100 ms, or 4410 frames, and 3386880 / 4410 =
// 768.
constexpr uint64_t kFrame = 768;

class HostAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // The final 0 keeps a driver already chosen in the environment.
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_AUDIO), 0) << SDL_GetError();
    psx_cycle_count = 1000000;
    ASSERT_EQ(psx_host_audio_open(48000), 48000);
    spu_start_tone();
    psx_host_audio_reset_fadein();
    sdl_audio_update(0, 0);  // the baseline
    // Drops whatever the setup itself logged, so a test sees only its own events and bursts.
    clear();
  }
  void TearDown() override {
    psx_host_audio_close();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    // The netplay flag outlives the fixture; left at 1 it would lift the burst cap for the next
    // test.
    session_fakes::S().netplay = -1;
  }
  static void clear() {
    g_events.clear();
    g_pushes.clear();
  }
  static std::vector<int> pushed() {
    std::vector<int> v;
    for (const auto& p : g_pushes) v.push_back(int(p.size() / 2));
    return v;
  }
  static int count(uint32_t type) {
    int n = 0;
    for (const Event& e : g_events) n += e.type == type;
    return n;
  }
  // Loudest sample of either channel in frames [from, to); the range must lie within the burst.
  static int peak(const std::vector<int16_t>& s, size_t from, size_t to) {
    int m = 0;
    for (size_t i = 2 * from; i < 2 * to; ++i) m = std::max(m, std::abs(int(s[i])));
    return m;
  }
};

}  // namespace

TEST_F(HostAudio, FramesFollowGuestCyclesWithTheRemainderKept) {
  psx_cycle_count += 100 * kFrame + 500;
  sdl_audio_pump_midframe();
  psx_cycle_count += 300;  // 800 left over: one more frame, 32 kept
  sdl_audio_update(0, 0);
  psx_cycle_count += 736;
  sdl_audio_pump_midframe();
  psx_cycle_count += 10;
  sdl_audio_pump_midframe();  // nothing due
  EXPECT_EQ(pushed(), (std::vector<int>{100, 1, 1}));
  EXPECT_GT(peak(g_pushes[0], 0, 100), 1000) << "the tone is rendered";
}

TEST_F(HostAudio, StallsAreCappedOutsideNetplayOnly) {
  psx_cycle_count += 3386880;  // 100 ms of guest time
  sdl_audio_pump_midframe();
  // 4410 frames are due but 2048 come out; the other 2362 are lost, not deferred.
  EXPECT_EQ(pushed(), (std::vector<int>{2048}));
  psx_cycle_count += kFrame;  // the remainder was dropped
  sdl_audio_pump_midframe();
  EXPECT_EQ(pushed(), (std::vector<int>{2048, 1}));

  clear();
  session_fakes::S().netplay = 1;
  psx_cycle_count += 3386880;  // 4410 frames: three chunks, the last one output
  sdl_audio_pump_midframe();
  // All 4410 frames are rendered, as 2048 + 2048 + 314, with one type 2 event per chunk.
  EXPECT_EQ(count(2), 3);
  EXPECT_EQ(pushed(), (std::vector<int>{314}));
}

TEST_F(HostAudio, AGuestClockThatStartsOverIsANewBaseline) {
  session_fakes::S().netplay = 1;  // where nothing caps a burst
  // The counter drops from 1000000 to 5000; an unsigned difference would wrap to an enormous frame
  // count.
  psx_cycle_count = 5000;
  sdl_audio_pump_midframe();
  EXPECT_TRUE(g_pushes.empty());
  psx_cycle_count += 3 * kFrame;
  sdl_audio_pump_midframe();
  EXPECT_EQ(pushed(), (std::vector<int>{3}));
}

TEST_F(HostAudio, ResyncRendersNothingForTheTimeSpentLoading) {
  psx_host_audio_request_resync();
  psx_cycle_count += 50000000;
  sdl_audio_pump_midframe();
  EXPECT_TRUE(g_pushes.empty());
  // An empty push log could also mean rendered and discarded; no type 2 event shows nothing was
  // rendered.
  EXPECT_EQ(count(2), 0);
  psx_cycle_count += 10 * kFrame;
  sdl_audio_pump_midframe();
  EXPECT_EQ(pushed(), (std::vector<int>{10}));
}

// A state loaded in the middle of a sample: the sample whose boundary comes
// next is rendered at that boundary, as in the run that saved the state
// (which rendered one sample at every boundary), not one boundary later.
TEST_F(HostAudio, AfterALoadSamplesFallOnTheGuestClocksBoundaries) {
  for (const uint64_t into_sample : {uint64_t(0), uint64_t(1), uint64_t(500), kFrame - 1}) {
    SCOPED_TRACE(into_sample);
    clear();
    // Rounds down to a boundary, moves on 1000 frames, then steps into the sample. With 500, the
    // next boundary is 268 cycles away, so a baseline taken at the raw count would yield no frame
    // there.
    psx_cycle_count = (psx_cycle_count / kFrame + 1000) * kFrame + into_sample;
    psx_host_audio_request_resync();
    sdl_audio_pump_midframe();
    EXPECT_TRUE(g_pushes.empty());
    psx_cycle_count += kFrame - into_sample;  // the next boundary
    sdl_audio_pump_midframe();
    EXPECT_EQ(pushed(), (std::vector<int>{1}));
  }
}

TEST_F(HostAudio, MuteFadesOutHoldsEightFramesAndFadesBackIn) {
  // No guest time has passed since the baseline, so these 1764 frames come from the mute itself.
  sdl_audio_update(1, 0);
  ASSERT_EQ(pushed(), (std::vector<int>{1764}));
  const auto& fade = g_pushes[0];
  EXPECT_GT(peak(fade, 0, 100), 1500);
  EXPECT_LT(peak(fade, 1744, 1764), peak(fade, 0, 100) / 50);
  EXPECT_EQ(count(5), 1);
  clear();
  psx_cycle_count += 735 * kFrame;
  sdl_audio_update(1, 0);  // still muted: nothing more
  for (int i = 0; i < 8; ++i) {
    psx_cycle_count += 735 * kFrame;
    sdl_audio_pump_midframe();  // the gate is shut while muted
    sdl_audio_update(0, 0);
  }
  EXPECT_TRUE(g_pushes.empty()) << "eight silent frames of hang-over";
  psx_cycle_count += 735 * kFrame;
  sdl_audio_update(0, 0);
  EXPECT_EQ(count(6), 1);
  ASSERT_EQ(g_pushes.size(), 1u);
  EXPECT_LT(peak(g_pushes[0], 0, 20), 200) << "fades back in";
  // The clock has moved 10 * 735 = 7350 frames since the mute, so this burst is the capped 2048
  // and reaches past the end of the fade.
  EXPECT_GT(peak(g_pushes[0], 1800, 2048), 1500);
  EXPECT_EQ(sdl_audio_fadein_left, 0);
}

TEST_F(HostAudio, SinkRendersAndDiscards) {
  const uint64_t before = g_turbo_audio_sink_frames;
  psx_cycle_count += 735 * kFrame;
  sdl_audio_update(0, 1);
  psx_cycle_count += 100 * kFrame;
  // The pump takes no sink argument; it keeps discarding because the last update turned the sink
  // on.
  sdl_audio_pump_midframe();
  EXPECT_TRUE(g_pushes.empty());
  // The counter is a running total, hence the difference: 735 + 100 = 835.
  EXPECT_EQ(g_turbo_audio_sink_frames - before, 835u);
  EXPECT_EQ(count(10), 2);
  EXPECT_EQ(g_turbo_audio_sink_active, 1);
  psx_cycle_count += 735 * kFrame;
  sdl_audio_update(0, 0);
  EXPECT_EQ(g_turbo_audio_sink_active, 0);
  ASSERT_EQ(pushed(), (std::vector<int>{735}));
  EXPECT_LT(peak(g_pushes[0], 0, 20), 200) << "leaving the sink fades in";
}

TEST_F(HostAudio, TargetAndStatistics) {
  EXPECT_EQ(psx_audio_set_target_ms(500), 1);
  // The outputs checked below start at values other than the expected ones, so a call that wrote
  // nothing would fail.
  double fill = -1, target = 0, corr = 1;
  uint64_t under = 1, over = 1;
  int legacy = -1, rate = 0;
  EXPECT_EQ(psx_audio_out_stats(&fill, &target, &under, &over, &corr, &legacy, &rate), 1);
  // Requests are clamped to 20 to 240 ms: 500 becomes 240 here, and 5 becomes 20 below.
  EXPECT_EQ(target, 240);
  EXPECT_EQ(legacy, 0);
  EXPECT_EQ(rate, 48000);
  psx_audio_set_target_ms(5);
  psx_audio_out_stats(nullptr, &target, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(target, 20);
}
