// Audio trace: four PCM taps and an event ring, recorded on the audio path
// and read by the debug server and the performance line. State: the taps
// (ring, totals, level statistics, rate), the event ring with its head and
// the pump counters. Invariants: frame k of a tap's history sits at
// k mod AUDIO_TRACE_TAP_FRAMES; event k at k mod AUDIO_TRACE_EVENTS. Each
// tap has one writer at a time; tap 2's writer may be the host's audio
// thread, so a tap's totals and statistics are atomics stored after the
// frames they cover. Recording never influences emulation.
#include "devices/audio/audio_trace.h"

#include "core/util/big_table.h"

#include <atomic>
#include <cstdio>
#include <cstring>

extern "C" {
int32_t g_audio_trace_on = 1;
}

namespace {

constexpr uint32_t kTapMask = AUDIO_TRACE_TAP_FRAMES - 1;
constexpr uint32_t kEventMask = AUDIO_TRACE_EVENTS - 1;
constexpr int kDefaultRate = 44100;

// Frames of every tap, one ring after the other; left in the low half.
BigTable<uint32_t, size_t(AUDIO_TRACE_TAPS) * AUDIO_TRACE_TAP_FRAMES> s_tap_frames("the audio taps");

inline uint32_t* tap_ring(int tap) { return s_tap_frames.data() + size_t(tap) * AUDIO_TRACE_TAP_FRAMES; }

struct Tap {
  std::atomic<uint64_t> total;
  std::atomic<uint64_t> nonzero;
  std::atomic<uint64_t> loud;
  std::atomic<int32_t> peak;
  std::atomic<int32_t> rate;
};

Tap s_taps[AUDIO_TRACE_TAPS];

BigTable<AudioTraceEvent, AUDIO_TRACE_EVENTS> s_events("the audio event ring");
uint64_t s_event_head = 0;
uint32_t s_noted_frame = 0;

uint64_t s_pump_calls = 0, s_pump_skips = 0, s_underruns = 0, s_mutes = 0, s_unmutes = 0;
uint32_t s_queue_high = 0, s_queue_low = 0xFFFFFFFFu;

inline bool bad_tap(int tap) { return tap < 0 || tap >= AUDIO_TRACE_TAPS; }

inline int32_t tap_rate(int tap) {
  const int32_t r = s_taps[tap].rate.load(std::memory_order_relaxed);
  return r > 0 ? r : kDefaultRate;
}

// Level statistics over a run of frames.
struct Levels {
  uint64_t nonzero = 0, loud = 0;
  int32_t peak = 0;
};

// Written so the compiler keeps it branch-free and vectorises it: the
// taps take the SPU's whole output. (GCC vectorises at -O2 only when asked;
// clang does on its own.)
#if defined(__GNUC__) && !defined(__clang__)
#define AUDIO_TRACE_VECTORISE __attribute__((optimize("tree-vectorize")))
#else
#define AUDIO_TRACE_VECTORISE
#endif
AUDIO_TRACE_VECTORISE void measure(const int16_t* f, uint32_t n, Levels* lv) {
  uint32_t nz = 0, loud = 0;
  int32_t peak = lv->peak;
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t l = f[2 * i], r = f[2 * i + 1];
    const int32_t al = l < 0 ? -l : l, ar = r < 0 ? -r : r;
    const int32_t m = al > ar ? al : ar;
    nz += m != 0;
    loud += m > 256;
    peak = m > peak ? m : peak;
  }
  lv->nonzero += nz;
  lv->loud += loud;
  lv->peak = peak;
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace

extern "C" {

void audio_trace_pcm(int tap, const int16_t* frames, int n) {
  if (!g_audio_trace_on) return;
  if (!frames || n < 1 || bad_tap(tap)) return;
  Tap& t = s_taps[tap];
  const uint64_t total = t.total.load(std::memory_order_relaxed);
  // Only the last ring's worth of a very long append survives.
  uint32_t skip = 0, count = uint32_t(n);
  if (count > AUDIO_TRACE_TAP_FRAMES) {
    skip = count - AUDIO_TRACE_TAP_FRAMES;
    count = AUDIO_TRACE_TAP_FRAMES;
  }
  Levels lv;
  lv.peak = t.peak.load(std::memory_order_relaxed);
  if (skip) measure(frames, skip, &lv);
  const int16_t* src = frames + 2 * size_t(skip);
  uint32_t pos = uint32_t((total + skip) & kTapMask);
  for (uint32_t done = 0; done < count;) {
    const uint32_t room = AUDIO_TRACE_TAP_FRAMES - pos;
    const uint32_t run = count - done < room ? count - done : room;
    std::memcpy(&tap_ring(tap)[pos], src + 2 * size_t(done), size_t(run) * 4);
    measure(src + 2 * size_t(done), run, &lv);
    done += run;
    pos = (pos + run) & kTapMask;
  }
  t.nonzero.store(t.nonzero.load(std::memory_order_relaxed) + lv.nonzero, std::memory_order_relaxed);
  t.loud.store(t.loud.load(std::memory_order_relaxed) + lv.loud, std::memory_order_relaxed);
  t.peak.store(lv.peak, std::memory_order_relaxed);
  t.total.store(total + uint64_t(n), std::memory_order_release);
}

void audio_trace_event(uint32_t type, uint32_t value, uint32_t level) {
  if (!g_audio_trace_on) return;
  switch (type) {
    case 2:
      ++s_pump_calls;
      if (level > s_queue_high) s_queue_high = level;
      if (level < s_queue_low) s_queue_low = level;
      break;
    case 3:
      ++s_pump_skips;
      break;
    case 4:
      ++s_underruns;
      break;
    case 5:
      ++s_mutes;
      break;
    case 6:
      ++s_unmutes;
      break;
    default:
      break;
  }
  AudioTraceEvent& e = s_events[s_event_head & kEventMask];
  e.seq = s_event_head;
  e.tap0_frames = s_taps[0].total.load(std::memory_order_relaxed);
  e.frame = s_noted_frame;
  e.type = uint16_t(type);
  e.reserved = 0;
  e.value = value;
  e.level = level;
  ++s_event_head;
}

void audio_trace_init(void) {
  for (Tap& t : s_taps) {
    t.total.store(0, std::memory_order_release);
    t.nonzero.store(0, std::memory_order_relaxed);
    t.loud.store(0, std::memory_order_relaxed);
    t.peak.store(0, std::memory_order_relaxed);
  }
  s_event_head = 0;
  s_noted_frame = 0;
  s_pump_calls = s_pump_skips = s_underruns = s_mutes = s_unmutes = 0;
  s_queue_high = 0;
  s_queue_low = 0xFFFFFFFFu;
}

void audio_trace_note_frame(uint64_t frame) { s_noted_frame = uint32_t(frame); }

void audio_trace_set_tap_rate(int tap, int rate) {
  if (bad_tap(tap) || rate <= 0) return;
  s_taps[tap].rate.store(rate, std::memory_order_relaxed);
}

int audio_trace_tap_rate(int tap) { return bad_tap(tap) ? kDefaultRate : tap_rate(tap); }

void audio_trace_get_stats(AudioTraceStats* out) {
  if (!out) return;
  for (int i = 0; i < AUDIO_TRACE_TAPS; ++i) {
    const Tap& t = s_taps[i];
    out->tap_frames[i] = t.total.load(std::memory_order_acquire);
    out->tap_nonzero[i] = t.nonzero.load(std::memory_order_relaxed);
    out->tap_loud[i] = t.loud.load(std::memory_order_relaxed);
    out->tap_peak[i] = t.peak.load(std::memory_order_relaxed);
  }
  out->pump_calls = s_pump_calls;
  out->pump_skips = s_pump_skips;
  out->underruns = s_underruns;
  out->queue_high = s_queue_high;
  out->queue_low = s_queue_low == 0xFFFFFFFFu ? 0 : s_queue_low;
  out->mutes = s_mutes;
  out->unmutes = s_unmutes;
  out->events = s_event_head;
}

uint64_t audio_trace_tap_total(int tap) {
  return bad_tap(tap) ? 0 : s_taps[tap].total.load(std::memory_order_acquire);
}

uint64_t audio_trace_events_total(void) { return s_event_head; }

int audio_trace_events_get(AudioTraceEvent* out, int n) {
  if (!out || n <= 0) return 0;
  uint64_t k = uint64_t(n);
  if (k > s_event_head) k = s_event_head;
  if (k > AUDIO_TRACE_EVENTS) k = AUDIO_TRACE_EVENTS;
  const uint64_t first = s_event_head - k;
  for (uint64_t i = 0; i < k; ++i) out[i] = s_events[(first + i) & kEventMask];
  return int(k);
}

int64_t audio_trace_dump_wav(int tap, const char* path, int64_t start, int64_t max_frames) {
  if (bad_tap(tap) || !path || !path[0]) return -1;
  const Tap& t = s_taps[tap];
  const uint64_t total = t.total.load(std::memory_order_acquire);
  if (total == 0) return -1;
  const uint64_t kept = total < AUDIO_TRACE_TAP_FRAMES ? total : AUDIO_TRACE_TAP_FRAMES;
  const uint64_t oldest = total - kept;
  uint64_t first = oldest;
  if (start >= 0) {
    first = uint64_t(start) < oldest ? oldest : uint64_t(start);
    if (first >= total) return -1;
  }
  const uint64_t avail = total - first;
  uint64_t frames = (max_frames >= 1 && uint64_t(max_frames) <= avail) ? uint64_t(max_frames) : avail;
  if (frames > AUDIO_TRACE_TAP_FRAMES) frames = AUDIO_TRACE_TAP_FRAMES;

  std::FILE* f = std::fopen(path, "wb");
  if (!f) return -1;
  const uint32_t rate = uint32_t(tap_rate(tap));
  const uint32_t data = uint32_t(frames * 4);
  uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, 36 + data);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 2);
  put32(h + 24, rate);
  put32(h + 28, rate * 4);
  put16(h + 32, 4);
  put16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, data);
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
  // The ring holds little-endian frames already: runs go out as they lie.
  for (uint64_t done = 0; ok && done < frames;) {
    const uint32_t pos = uint32_t((first + done) & kTapMask);
    const uint64_t room = AUDIO_TRACE_TAP_FRAMES - pos;
    const uint64_t run = frames - done < room ? frames - done : room;
    ok = std::fwrite(&tap_ring(tap)[pos], 4, size_t(run), f) == size_t(run);
    done += run;
  }
  if (std::fclose(f) != 0) ok = false;
  return ok ? int64_t(frames) : -1;
}

}  // extern "C"
