// Host audio output and its pump (see the header).
#include "host/audio/psx_host_audio.h"

#include <stdlib.h>
#include <string.h>

#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "devices/audio/audio_trace.h"
#include "devices/audio/spu.h"
#include "host/hooks/device_hooks.h"
#include "host/audio/psx_sdl_audio.h"
#include "host/audio/rab_resampler.h"

namespace {

constexpr int kSpuRate = 44100;
constexpr uint64_t kCyclesPerFrame = 768;  // 33,868,800 Hz / 44,100 Hz
constexpr int kChunk = 2048;
constexpr int kFade = 1764;                // 40 ms
constexpr int kQueueCap = 35281;           // over 200 ms of 44.1 kHz stereo bytes
constexpr int kTapHost = 2;
enum { EV_PUMP = 2, EV_SKIP = 3, EV_UNDERRUN = 4, EV_MUTE = 5, EV_UNMUTE = 6, EV_SINK = 10 };
enum { GATE_NORMAL = 0, GATE_MUTED = 1, GATE_SINK = 2 };

int s_legacy = -1;
uint32_t s_device = 0;
RabState s_rab;
int s_rab_ready = 0;
uint64_t s_prev_cycles = 0;
bool s_have_baseline = false;
uint64_t s_cycle_rem = 0;
int16_t s_buf[kChunk * 2];
int s_muted = 0;
int s_hangover = 0;
int s_gate = GATE_NORMAL;
int s_sink_was_active = 0;
int s_queued_before = 0;
uint64_t s_seen_underruns = 0;

bool legacy_mode() {
  if (s_legacy < 0) {
    const char* v = getenv("TARNWHEEL_AUDIO_LEGACY");
    s_legacy = (v && *v && *v != '0') ? 1 : 0;
  }
  return s_legacy == 1;
}

int volume() {
  int v = host_volume_get();
  return v < 0 ? 0 : (v > 100 ? 100 : v);
}

void scale(int16_t* s, int n, int vol) {
  for (int i = 0; i < n * 2; ++i) s[i] = static_cast<int16_t>(s[i] * vol / 100);
}

// Hands frames to the device: under the lock into the ring, or queued.
void output(const int16_t* frames, int n) {
  if (legacy_mode()) {
    audio_trace_pcm(kTapHost, frames, n);
    psx_sdl_audio_queue(s_device, frames, n * 4);
    s_queued_before = 1;
  } else if (s_rab_ready) {
    psx_sdl_audio_lock(s_device);
    rab_push(&s_rab, frames, n);
    psx_sdl_audio_unlock(s_device);
  }
}

void sdl_drc_callback(void*, uint8_t* buffer, int bytes) {
  const int frames = bytes / 4;
  if (!s_rab_ready) {
    memset(buffer, 0, static_cast<size_t>(bytes));
    return;
  }
  int16_t* out = reinterpret_cast<int16_t*>(buffer);
  rab_pull(&s_rab, out, frames);
  audio_trace_pcm(kTapHost, out, frames);
}

void pump(bool sink) {
  bool hold = false;  // render but hand nothing on
  if (s_device && !sink) {
    if (legacy_mode()) {
      const int queued = psx_sdl_audio_queued_size();
      if (queued > 0 && queued >= kQueueCap) {
        hold = true;
        audio_trace_event(EV_SKIP, static_cast<uint32_t>(queued), 0);
      } else if (queued == 0 && s_queued_before) {
        g_legacy_underruns++;
        audio_trace_event(EV_UNDERRUN, static_cast<uint32_t>(g_legacy_underruns), 0);
      }
    } else if (s_rab_ready) {
      psx_sdl_audio_lock(s_device);
      const uint64_t underruns = s_rab.underruns;
      psx_sdl_audio_unlock(s_device);
      if (g_audio_unmute_resync) {
        g_audio_unmute_resync = 0;
      } else if (underruns > s_seen_underruns) {
        audio_trace_event(EV_UNDERRUN, static_cast<uint32_t>(underruns - s_seen_underruns), 0);
      }
      s_seen_underruns = underruns;
    } else {
      hold = true;
    }
  }

  const uint64_t now = psx_get_cycle_count();
  if (g_audio_cycle_resync) {
    // A load jumped guest time: the gap is not audio to catch up on. The
    // samples count from the guest clock's sample boundaries, as they did in
    // the run that saved the state (its save rendered what was due), so the
    // loaded machine renders the same samples at the same guest moments as
    // that run went on to.
    s_prev_cycles = now;
    s_have_baseline = true;
    s_cycle_rem = now % kCyclesPerFrame;
    g_audio_cycle_resync = 0;
    if (s_device && legacy_mode()) psx_sdl_audio_clear();
    else if (!legacy_mode()) g_audio_unmute_resync = 1;
    return;
  }
  if (!s_have_baseline || now < s_prev_cycles) {
    // First call, or guest time restarted (a new session resets the cycle
    // counter): a new baseline, not an unsigned wrap into endless audio,
    // on the guest clock's sample boundaries.
    s_prev_cycles = now;
    s_have_baseline = true;
    s_cycle_rem = now % kCyclesPerFrame;
    return;
  }
  const uint64_t elapsed = now - s_prev_cycles + s_cycle_rem;
  s_prev_cycles = now;
  uint64_t due = elapsed / kCyclesPerFrame;
  s_cycle_rem = elapsed % kCyclesPerFrame;
  if (due == 0) return;
  if (due > kChunk && !psx_netplay_active()) {
    // The whole frames past the chunk are dropped; the remainder stays, so
    // samples keep falling on the guest clock's boundaries.
    due = kChunk;
  }
  int last = 0;
  while (due > 0) {
    const int n = due > kChunk ? kChunk : static_cast<int>(due);
    audio_trace_event(EV_PUMP, static_cast<uint32_t>(n),
                      static_cast<uint32_t>(s_device && legacy_mode() ? psx_sdl_audio_queued_size() : 0));
    spu_render(s_buf, n);
    if (sink) {
      g_turbo_audio_sink_frames += static_cast<uint64_t>(n);
      audio_trace_event(EV_SINK, static_cast<uint32_t>(n), 0);
    }
    due -= static_cast<uint64_t>(n);
    last = n;
  }
  if (sink || !s_device || hold) return;
  if (sdl_audio_fadein_left > 0) {
    const int used = last < sdl_audio_fadein_left ? last : sdl_audio_fadein_left;
    for (int k = 0; k < used; ++k) {
      const int num = kFade - (sdl_audio_fadein_left - k);  // gain = num / kFade
      s_buf[2 * k] = static_cast<int16_t>(s_buf[2 * k] * num / kFade);
      s_buf[2 * k + 1] = static_cast<int16_t>(s_buf[2 * k + 1] * num / kFade);
    }
    sdl_audio_fadein_left -= used;
  }
  const int vol = volume();
  if (vol < 100) scale(s_buf, last, vol);
  output(s_buf, last);
}

}  // namespace

extern "C" {

int g_audio_host_rate = 0;
int g_audio_cycle_resync = 0;
int g_audio_unmute_resync = 0;
uint64_t g_legacy_underruns = 0;
int g_turbo_audio_sink_active = 0;
uint64_t g_turbo_audio_sink_frames = 0;
int sdl_audio_fadein_left = 0;

int psx_host_audio_open(int rate) {
  const bool legacy = legacy_mode();
  PsxSdlAudioSpec want{};
  want.freq = rate;
  want.format = 0x8010;  // signed 16-bit little-endian
  want.channels = 2;
  want.samples = 1024;
  // Queued frames are the SPU's 44.1 kHz; SDL converts them to the
  // player's rate.
  want.queue_freq = kSpuRate;
  if (!legacy) want.callback = sdl_drc_callback;
  PsxSdlAudioSpec have{};
  const uint32_t dev = psx_sdl_audio_open(&want, &have);
  if (dev == 0) return 0;
  s_device = dev;
  s_queued_before = 0;
  s_seen_underruns = 0;
  if (!legacy) {
    RabConfig c;
    rab_config_defaults(&c);
    c.channels = 2;
    c.in_rate = kSpuRate;
    c.out_rate = have.freq;
    psx_sdl_audio_lock(dev);
    s_rab_ready = rab_init(&s_rab, &c) == 0;
    psx_sdl_audio_unlock(dev);
  }
  g_audio_host_rate = have.freq;
  audio_trace_set_tap_rate(kTapHost, legacy ? kSpuRate : have.freq);
  psx_sdl_audio_resume(dev, have.freq);
  return have.freq;
}

void psx_host_audio_close(void) {
  if (s_device) {
    psx_sdl_audio_clear();
    psx_sdl_audio_close(s_device);  // the audio thread has stopped when this returns
    s_device = 0;
  }
  if (s_rab_ready) {
    rab_free(&s_rab);
    s_rab_ready = 0;
  }
}

void sdl_audio_update(int mute, int sink) {
  audio_trace_note_frame(s_frame_count);
  if (mute) {
    if (!s_muted) {
      // 40 ms fading out so the cut does not click.
      int16_t* buf = s_buf;
      spu_render(buf, kFade);
      const double g0 = (1.0 - static_cast<double>(sdl_audio_fadein_left) / kFade) * volume() / 100.0;
      for (int k = 0; k < kFade; ++k) {
        const double g = g0 * (kFade - k) / kFade;
        buf[2 * k] = static_cast<int16_t>(buf[2 * k] * g);
        buf[2 * k + 1] = static_cast<int16_t>(buf[2 * k + 1] * g);
      }
      sdl_audio_fadein_left = 0;
      audio_trace_event(EV_MUTE, 0, 0);
      if (s_device) output(buf, kFade);
      s_muted = 1;
    }
    s_gate = GATE_MUTED;
    s_hangover = 8;
    return;
  }
  if (s_muted) {
    if (s_hangover > 0) {
      s_hangover--;
      return;
    }
    s_muted = 0;
    sdl_audio_fadein_left = kFade;
    audio_trace_event(EV_UNMUTE, 0, 0);
    g_audio_unmute_resync = 1;
  }
  if (sink) {
    if (!s_sink_was_active) {
      audio_trace_event(EV_MUTE, 0, 2);
      s_sink_was_active = 1;
    }
    g_turbo_audio_sink_active = 1;
    s_gate = GATE_SINK;
    pump(true);
    return;
  }
  g_turbo_audio_sink_active = 0;
  if (s_sink_was_active) {
    s_sink_was_active = 0;
    sdl_audio_fadein_left = kFade;
    audio_trace_event(EV_UNMUTE, 0, 2);
    g_audio_unmute_resync = 1;
  }
  s_gate = GATE_NORMAL;
  pump(false);
}

void sdl_audio_pump_midframe(void) {
  if (s_gate == GATE_MUTED) return;
  pump(s_gate == GATE_SINK);
}

void psx_host_audio_request_resync(void) { g_audio_cycle_resync = 1; }
void psx_host_audio_reset_fadein(void) { sdl_audio_fadein_left = 0; }

int psx_audio_set_target_ms(int ms) {
  if (legacy_mode() || !s_rab_ready) return 0;
  psx_sdl_audio_lock(s_device);
  double t = ms < 20 ? 20 : ms;
  const double hi = s_rab.config.max_ms - 40;
  if (t > hi) t = hi;
  s_rab.config.target_ms = t;
  psx_sdl_audio_unlock(s_device);
  return 1;
}

int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns,
                        uint64_t* overflows, double* correction, int* legacy, int* device_rate) {
  const bool q = legacy_mode();
  if (legacy) *legacy = q ? 1 : 0;
  if (device_rate) *device_rate = g_audio_host_rate;
  if (q || !s_rab_ready) {
    if (fill_ms) *fill_ms = psx_sdl_audio_queued_size() / 176400.0 * 1000.0;
    if (target_ms) *target_ms = 0;
    if (underruns) *underruns = g_legacy_underruns;
    if (overflows) *overflows = 0;
    if (correction) *correction = 0;
    return s_device != 0;
  }
  psx_sdl_audio_lock(s_device);
  RabStats st;
  rab_get_stats(&s_rab, &st);
  const double fill = rab_fill_ms(&s_rab);
  const double target = s_rab.config.target_ms;
  psx_sdl_audio_unlock(s_device);
  if (fill_ms) *fill_ms = fill;
  if (target_ms) *target_ms = target;
  if (underruns) *underruns = st.underruns;
  if (overflows) *overflows = st.overflows;
  if (correction) *correction = st.correction;
  return 1;
}

}  // extern "C"
