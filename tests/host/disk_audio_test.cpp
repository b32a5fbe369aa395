// End to end: a guest program keys an SPU tone on, the pump renders it as
// guest time advances, and SDL's disk audio driver records what the sound
// card would play at 48 kHz. The recording must carry the tone's pitch and
// no gap once output has started, in both output modes (queue mode runs in
// a child process: the mode is chosen once per process).
#include <gtest/gtest.h>

#include <SDL.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/timing/psx_cycles.h"
#include "devices/audio/spu.h"
#include "host/audio/psx_host_audio.h"
#include "tests/host/guest_program.h"
#include "tests/host/spu_tone.h"

using namespace tw_test;

namespace {

struct Recording {
  std::string why;  // empty when the recording passed
  double freq = 0;
};

Recording record_tone(bool queue_mode) {
  Recording r;
  TempDir dir;
  const fs::path wav = dir / "out.raw";
  if (queue_mode) setenv("TARNWHEEL_AUDIO_LEGACY", "1", 1);
  setenv("SDL_AUDIODRIVER", "disk", 1);
  setenv("SDL_DISKAUDIOFILE", wav.c_str(), 1);
  // 20 ms per 21 ms buffer: the card runs about as fast as real time, so the
  // producer may lose the processor for some 170 ms (a loaded two-core
  // machine running tests side by side) before the card catches up.
  setenv("SDL_DISKAUDIODELAY", "20", 1);

  GuestProgram guest;
  spu_init();
  spu_set_bus_gains(100, 100, 100);
  if (!guest.load("spu_tone.c", &r.why)) return r;
  if (!guest.run()) return {"the guest program did not return"};
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return {std::string("SDL audio: ") + SDL_GetError()};
  if (psx_host_audio_open(48000) != 48000) return {"the device did not open at 48000 Hz"};
  psx_host_audio_reset_fadein();
  sdl_audio_update(0, 0);

  // Emulation ahead of the sound card by the ring's target (resampler) or
  // about 180 ms of queue, one 10 ms slice at a time.
  const double keep_ms = queue_mode ? 180 : 181;
  const size_t want_bytes = 48000 * 4 * 3 / 2;  // 1.5 s
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (fs::file_size(wav, ec) < want_bytes + 65536) {
    if (std::chrono::steady_clock::now() > give_up) return {"the recording did not grow"};
    double fill = 0;
    psx_audio_out_stats(&fill, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (fill < keep_ms) {
      psx_cycle_count += 441 * 768;
      sdl_audio_update(0, 0);
    } else {
      std::this_thread::yield();
    }
  }
  uint64_t underruns = 0;
  psx_audio_out_stats(nullptr, nullptr, &underruns, nullptr, nullptr, nullptr, nullptr);
  psx_host_audio_close();
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (!queue_mode && underruns != 0) return {"underruns after priming: " + std::to_string(underruns)};

  // Left channel from the first sound on, after 50 ms of fade-in.
  const Bytes raw = read_file(wav);
  std::vector<double> x;
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) x.push_back(int16_t(load_le16(&raw[i])));
  size_t start = 0;
  while (start < x.size() && std::fabs(x[start]) < 500) ++start;
  start += 2400;
  const size_t n = 48000;
  if (start + n > x.size()) return {"recording too short"};
  // No gap: every 128 samples (two periods) reach half the tone's peak.
  double peak = 0;
  for (size_t i = start; i < start + n; ++i) peak = std::max(peak, std::fabs(x[i]));
  for (size_t w = start; w + 128 <= start + n; w += 64) {
    double m = 0;
    for (size_t i = w; i < w + 128; ++i) m = std::max(m, std::fabs(x[i]));
    if (m < peak / 2) {
      std::ostringstream s;
      s << "gap at sample " << w << " (peak " << m << " of " << peak << ")";
      return {s.str()};
    }
  }
  // Pitch from rising zero crossings, interpolated.
  double first = -1, last = 0;
  int crossings = 0;
  for (size_t i = start + 1; i < start + n; ++i)
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      ++crossings;
    }
  r.freq = (crossings - 1) / ((last - first) / 48000.0);
  if (std::fabs(r.freq / kSpuToneHz - 1) > 0.001) {
    std::ostringstream s;
    s << "pitch " << r.freq << " Hz, want " << kSpuToneHz;
    r.why = s.str();
  }
  return r;
}

}  // namespace

TEST(DiskAudio, ResamplerModeRecordsTheGuestToneWithoutGaps) {
  const Recording r = record_tone(false);
  if (r.why.find("cross compiler") != std::string::npos) GTEST_SKIP() << r.why;
  EXPECT_EQ(r.why, "");
}

TEST(DiskAudio, QueueModePlaysAtThePlayersRate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  EXPECT_EXIT(
      {
        const Recording r = record_tone(true);
        fprintf(stderr, "%s\n", r.why.c_str());
        exit(r.why.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
