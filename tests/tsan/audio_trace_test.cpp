// The audio trace's one cross-thread use under ThreadSanitizer: the host's
// audio thread appends to tap 2 while the emulation thread reads the
// statistics and the tap totals, and records events of its own.
#include "devices/audio/audio_trace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(AudioTraceThreads, Tap2WriterAndStatisticsReader) {
  audio_trace_init();
  audio_trace_set_tap_rate(2, 48000);
  constexpr int kChunks = 3000, kFrames = 480;
  std::atomic<int> written{0};
  std::thread host([&] {
    std::vector<int16_t> f(2 * kFrames);
    for (int i = 0; i < 2 * kFrames; ++i) f[size_t(i)] = int16_t(i * 37 - 9000);
    for (int i = 0; i < kChunks; ++i) {
      audio_trace_pcm(2, f.data(), kFrames);
      written.store(i + 1, std::memory_order_release);
    }
  });
  uint64_t last = 0;
  std::vector<int16_t> spu(2 * 64, 5);
  while (written.load(std::memory_order_acquire) < kChunks) {
    const uint64_t done = uint64_t(written.load(std::memory_order_acquire)) * kFrames;
    AudioTraceStats s;
    audio_trace_get_stats(&s);
    ASSERT_GE(s.tap_frames[2], done);
    ASSERT_GE(s.tap_frames[2], last);
    ASSERT_GE(audio_trace_tap_total(2), s.tap_frames[2]);
    last = s.tap_frames[2];
    audio_trace_pcm(0, spu.data(), 64);  // the emulation thread's own taps
    audio_trace_event(10, 64, 0);
  }
  host.join();
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.tap_frames[2], uint64_t(kChunks) * kFrames);
  EXPECT_EQ(s.tap_peak[2], (2 * kFrames - 1) * 37 - 9000) << "largest magnitude appended";
  EXPECT_EQ(audio_trace_tap_rate(2), 48000);
}

}  // namespace
