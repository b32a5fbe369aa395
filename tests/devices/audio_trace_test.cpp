// The audio trace taps and event ring as the debug server and the
// performance line read them: ring wrap, level statistics, WAV dumps read
// back with Python's wave module, the pump counters, and a host-thread
// writer of tap 2 racing the statistics reader.
#include "devices/audio/audio_trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "devices/audio/spu.h"
#include "tests/support/testsupport.h"

namespace {

using tw_test::Bytes;

// Interleaved stereo frames that identify themselves: the left sample is the low 16 bits of the
// frame number and the right its complement, so a shifted, lost or channel-swapped frame reads
// back wrong.
std::vector<int16_t> ramp(uint32_t first, uint32_t n) {
  std::vector<int16_t> f(2 * size_t(n));
  for (uint32_t i = 0; i < n; ++i) {
    f[2 * i] = int16_t(uint16_t(first + i));
    f[2 * i + 1] = int16_t(uint16_t(~(first + i)));
  }
  return f;
}

// Reads a WAV file with Python's wave module: "channels width rate frames"
// and the raw frames written to raw_out.
std::string py_wave(const std::string& path, const std::string& raw_out) {
  // Python serves as an independent reader, so a header and data that agree only with the writer's
  // own idea of the format would not pass.
  std::string out;
  const int rc = tw_test::run_program(
      {"python3", "-c",
       "import sys, wave\n"
       "w = wave.open(sys.argv[1], 'rb')\n"
       "open(sys.argv[2], 'wb').write(w.readframes(w.getnframes()))\n"
       "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\n",
       path, raw_out},
      &out);
  // This check does not stop the helper; after a failure the caller's comparison runs on whatever
  // was printed.
  EXPECT_EQ(rc, 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST(AudioTrace, TenFramesDumpAs84BytesAndLevelsCount) {
  audio_trace_init();
  tw_test::TempDir dir;
  // (-32768, 0) is loud with peak 32768; (0, 256) non-zero but not loud.
  std::vector<int16_t> f(20, 0);
  // Index 2n is the left and 2n + 1 the right sample of frame n, so these touch frames 0, 1 and 2.
  // All three count as non-zero, but 256 is not loud while 257 is. The peak of 32768 does not fit
  // in 16 bits, so the magnitude has to be taken in a wider type.
  f[0] = -32768;
  f[3] = 256;
  f[4] = 257;
  audio_trace_pcm(0, f.data(), 10);
  const std::string path = (dir / "tap0.wav").string();
  // A start of -1 means the oldest kept frame and a count of 0 means everything up to the newest.
  EXPECT_EQ(audio_trace_dump_wav(0, path.c_str(), -1, 0), 10);
  const Bytes wav = tw_test::read_file(path);
  ASSERT_EQ(wav.size(), 84u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes, 84 - 8 = 76; the data size at offset 40 is 10
  // frames of 4 bytes.
  EXPECT_EQ(tw_test::load_le32(&wav[4]), 76u);
  EXPECT_EQ(tw_test::load_le32(&wav[24]), 44100u);
  EXPECT_EQ(tw_test::load_le32(&wav[40]), 40u);

  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.tap_frames[0], 10u);
  EXPECT_EQ(s.tap_nonzero[0], 3u);
  EXPECT_EQ(s.tap_loud[0], 2u);
  EXPECT_EQ(s.tap_peak[0], 32768);
  EXPECT_EQ(s.queue_low, 0u) << "no pump seen";
}

TEST(AudioTrace, DumpsOfTheRenderedOutputReadBackEqual) {
  if (!tw_test::have_program("python3")) GTEST_SKIP() << "python3 missing";
  tw_test::TempDir dir;
  audio_trace_init();
  // A voice playing noise-like ADPCM through the SPU's real mix.
  spu_init();
  spu_set_bus_gains(100, 100, 100);
  uint8_t* ram = spu_get_ram_ptr();
  uint32_t x = 99;
  // Sixteen blocks of 28 samples give 448, far fewer than the 3000 frames rendered. The flags on
  // the first and last blocks make them loop, so the voice keeps sounding.
  for (int b = 0; b < 16; b++) {
    uint8_t* blk = ram + 0x2000 + 16 * b;
    blk[0] = 0x14;
    blk[1] = b == 0 ? 0x04 : (b == 15 ? 0x03 : 0x00);
    // The fixed seed and wrapping 32-bit arithmetic give the same noise on each run.
    for (int i = 2; i < 16; i++) blk[i] = uint8_t((x = x * 1103515245u + 12345u) >> 16);
  }
  spu_write(0x1F801DAA, 0xC000);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801C00, 0x3FFF);
  spu_write(0x1F801C02, 0x2000);
  spu_write(0x1F801C04, 0x0C00);
  // The start address register counts in units of 8 bytes.
  spu_write(0x1F801C06, 0x2000 / 8);
  spu_write(0x1F801C08, 0x00FF);
  spu_write(0x1F801C0A, 0x1FC0);
  // Key-on comes last, once the voice's volume, pitch, address and envelope are in place.
  spu_write(0x1F801D88, 1);
  std::vector<int16_t> rendered(2 * 3000);
  spu_render(rendered.data(), 1000);
  // Rendering in two calls checks that the tap joins them without a gap; 1000 stereo frames fill
  // 2000 samples, hence the offset.
  spu_render(rendered.data() + 2000, 2000);
  ASSERT_EQ(audio_trace_tap_total(0), 3000u);
  // Of the 6000 samples more than 4000 must be non-zero, or the comparisons below could pass on
  // near silence.
  ASSERT_GT(std::count_if(rendered.begin(), rendered.end(), [](int16_t v) { return v != 0; }), 4000)
      << "the voice sounds";

  const std::string path = (dir / "out.wav").string(), raw = (dir / "out.raw").string();
  ASSERT_EQ(audio_trace_dump_wav(0, path.c_str(), -1, 0), 3000);
  EXPECT_EQ(py_wave(path, raw), "2 2 44100 3000");
  Bytes want(rendered.size() * 2);
  std::memcpy(want.data(), rendered.data(), want.size());
  EXPECT_EQ(tw_test::read_file(raw), want);

  // A window from an absolute frame, and the rate the host set.
  audio_trace_set_tap_rate(0, 48000);
  ASSERT_EQ(audio_trace_dump_wav(0, path.c_str(), 1500, 700), 700);
  EXPECT_EQ(py_wave(path, raw), "2 2 48000 700");
  EXPECT_EQ(tw_test::read_file(raw), Bytes(want.begin() + 1500 * 4, want.begin() + 2200 * 4));
  audio_trace_set_tap_rate(0, 44100);
}

TEST(AudioTrace, RingKeepsTheLast1048576FramesAndOlderStartsMoveUp) {
  audio_trace_init();
  tw_test::TempDir dir;
  const uint32_t ring = AUDIO_TRACE_TAP_FRAMES, extra = 1000;
  // In uneven pieces across the wrap, then one append longer than the ring.
  const std::vector<int16_t> a = ramp(0, ring - 300);
  audio_trace_pcm(1, a.data(), int(a.size() / 2));
  // The first 300 of these 1300 frames fill the end of the ring and the other 1000 overwrite its
  // start, which leaves frame 1000 as the oldest.
  const std::vector<int16_t> b = ramp(ring - 300, 300 + extra);
  audio_trace_pcm(1, b.data(), int(b.size() / 2));
  EXPECT_EQ(audio_trace_tap_total(1), uint64_t(ring) + extra);

  const std::string path = (dir / "t.wav").string();
  // Frame 5 is gone: the dump starts at the oldest kept frame, 1000.
  ASSERT_EQ(audio_trace_dump_wav(1, path.c_str(), 5, 4), 4);
  Bytes w = tw_test::read_file(path);
  ASSERT_EQ(w.size(), 44u + 16u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(tw_test::load_le16(&w[44 + 4 * i]), uint16_t(extra + i));
  // The newest frames sit at the start of the ring now.
  ASSERT_EQ(audio_trace_dump_wav(1, path.c_str(), ring + extra - 2, 0), 2);
  w = tw_test::read_file(path);
  EXPECT_EQ(tw_test::load_le16(&w[44]), uint16_t(ring + extra - 2));
  EXPECT_EQ(tw_test::load_le16(&w[46]), uint16_t(~(ring + extra - 2)));

  const std::vector<int16_t> big = ramp(7, ring + 5);
  audio_trace_init();
  // Five frames more than the ring holds push out the values 7 to 11, so the oldest left is 12.
  audio_trace_pcm(1, big.data(), int(big.size() / 2));
  ASSERT_EQ(audio_trace_dump_wav(1, path.c_str(), -1, 1), 1);
  w = tw_test::read_file(path);
  EXPECT_EQ(tw_test::load_le16(&w[44]), uint16_t(7 + 5)) << "only the last ring's worth is kept";
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.tap_frames[1], uint64_t(ring) + 5);
  // The ramp passes through 0x8000, which is -32768 as a signed sample.
  EXPECT_EQ(s.tap_peak[1], 32768) << "statistics cover every frame appended";
}

TEST(AudioTrace, BadInputAnswersAndWritesNothing) {
  audio_trace_init();
  tw_test::TempDir dir;
  const std::string path = (dir / "x.wav").string(), deep = (dir / "no" / "such" / "dir.wav").string();
  EXPECT_EQ(audio_trace_dump_wav(0, path.c_str(), -1, 0), -1) << "no frames";
  const std::vector<int16_t> f = ramp(1, 8);
  audio_trace_pcm(0, nullptr, 8);
  audio_trace_pcm(0, f.data(), 0);
  audio_trace_pcm(0, f.data(), -3);
  audio_trace_pcm(4, f.data(), 8);
  audio_trace_pcm(-1, f.data(), 8);
  EXPECT_EQ(audio_trace_tap_total(0), 0u);
  EXPECT_EQ(audio_trace_tap_total(7), 0u);
  // With eight good frames in tap 0, numbered 0 to 7, the tap 0 cases below can fail only for the
  // reason they name.
  audio_trace_pcm(0, f.data(), 8);

  struct {
    int tap;
    const char* path;
    int64_t start;
    const char* what;
  } const cases[] = {
      {4, path.c_str(), -1, "bad tap"},
      {-1, path.c_str(), -1, "negative tap"},
      {0, "", -1, "empty path"},
      {0, nullptr, -1, "null path"},
      {0, path.c_str(), 8, "start at the end"},
      {0, path.c_str(), 100, "start past the end"},
      {0, deep.c_str(), -1, "uncreatable file"},
      {2, path.c_str(), -1, "tap without frames"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_trace_dump_wav(c.tap, c.path, c.start, 0), -1) << c.what;
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }
  audio_trace_set_tap_rate(0, 0);
  audio_trace_set_tap_rate(0, -5);
  audio_trace_set_tap_rate(9, 22050);
  // The refused rates leave 44100 in place, and a tap that does not exist also answers 44100.
  EXPECT_EQ(audio_trace_tap_rate(0), 44100);
  EXPECT_EQ(audio_trace_tap_rate(9), 44100);
  audio_trace_get_stats(nullptr);
  AudioTraceEvent e[2];
  EXPECT_EQ(audio_trace_events_get(nullptr, 2), 0);
  EXPECT_EQ(audio_trace_events_get(e, 0), 0);
  EXPECT_EQ(audio_trace_events_get(e, -1), 0);
}

TEST(AudioTrace, EventsCountThePumpAndComeBackOldestFirst) {
  audio_trace_init();
  audio_trace_note_frame(77);
  const std::vector<int16_t> f = ramp(1, 5);
  audio_trace_pcm(0, f.data(), 5);
  // The levels of the two type 2 events set the queue marks, 900 high and 300 low. The other types
  // carry levels such as 0 and 0x3FFF that must not move them.
  audio_trace_event(2, 512, 900);
  audio_trace_event(2, 512, 300);
  audio_trace_event(3, 4096, 0);
  audio_trace_event(4, 1, 0);
  audio_trace_event(5, 0, 2);
  audio_trace_event(6, 0, 2);
  audio_trace_event(6, 0, 0);
  audio_trace_event(1, 0x1F801C00, 0x3FFF);
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.pump_calls, 2u);
  EXPECT_EQ(s.pump_skips, 1u);
  EXPECT_EQ(s.underruns, 1u);
  EXPECT_EQ(s.mutes, 1u);
  EXPECT_EQ(s.unmutes, 2u);
  EXPECT_EQ(s.queue_high, 900u);
  EXPECT_EQ(s.queue_low, 300u);
  EXPECT_EQ(s.events, 8u);
  AudioTraceEvent e[3];
  ASSERT_EQ(audio_trace_events_get(e, 3), 3);
  // Eight events are numbered 0 to 7, so the newest three start at 5.
  EXPECT_EQ(e[0].seq, 5u);
  EXPECT_EQ(e[2].type, 1u);
  EXPECT_EQ(e[2].value, 0x1F801C00u);
  EXPECT_EQ(e[2].level, 0x3FFFu);
  EXPECT_EQ(e[2].frame, 77u);
  EXPECT_EQ(e[2].tap0_frames, 5u);

  // Past the ring only the newest 524,288 come back.
  for (uint32_t i = 0; i < AUDIO_TRACE_EVENTS; ++i) audio_trace_event(10, i, 0);
  std::vector<AudioTraceEvent> all(AUDIO_TRACE_EVENTS + 10);
  ASSERT_EQ(audio_trace_events_get(all.data(), int(all.size())), int(AUDIO_TRACE_EVENTS));
  EXPECT_EQ(all[0].seq, 8u);
  EXPECT_EQ(all[AUDIO_TRACE_EVENTS - 1].value, AUDIO_TRACE_EVENTS - 1);
  audio_trace_init();
  EXPECT_EQ(audio_trace_events_total(), 0u);
}

// The host's audio thread feeds tap 2 while the emulation thread reads the
// statistics: totals only ever grow and never pass what was written.
TEST(AudioTrace, HostThreadFeedsTap2WhileStatisticsAreRead) {
  audio_trace_init();
  constexpr int kChunks = 4000, kFrames = 256;
  std::atomic<int> written{0};
  std::thread host([&] {
    std::vector<int16_t> f = ramp(3, kFrames);
    for (int i = 0; i < kChunks; ++i) {
      audio_trace_pcm(2, f.data(), kFrames);
      // The release store follows the append, so a reader that sees i + 1 can count on that many
      // chunks being in the tap.
      written.store(i + 1, std::memory_order_release);
    }
  });
  uint64_t last = 0;
  int reads = 0;
  while (written.load(std::memory_order_acquire) < kChunks) {
    // This must be read before the statistics: the writer may add more in between, so it is a
    // lower bound, and the upper bound has to be the whole run's total.
    const uint64_t done = uint64_t(written.load(std::memory_order_acquire)) * kFrames;
    AudioTraceStats s;
    audio_trace_get_stats(&s);
    EXPECT_GE(s.tap_frames[2], done);
    EXPECT_GE(s.tap_frames[2], last);
    EXPECT_LE(s.tap_frames[2], uint64_t(kChunks) * kFrames);
    last = s.tap_frames[2];
    ++reads;
  }
  host.join();
  AudioTraceStats s;
  audio_trace_get_stats(&s);
  EXPECT_EQ(s.tap_frames[2], uint64_t(kChunks) * kFrames);
  // Every frame counts as non-zero, because the left samples run from 3 to 258.
  EXPECT_EQ(s.tap_nonzero[2], uint64_t(kChunks) * kFrames);
  // Fails if the writer finished before the loop ran, when none of the checks inside it would have
  // been made.
  EXPECT_GT(reads, 0);
}

}  // namespace
