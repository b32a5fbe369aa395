// Always-on recorder of the audio path: four PCM taps (rings of stereo
// 16-bit frames with level statistics) and an event ring with the host
// pump's counters. Tap 2 may be written from the host's audio thread while
// the emulation thread reads; everything else is emulation-thread only.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Taps: 0 SPU output, 1 CD audio pushed into the SPU, 2 host output,
// 3 SPU dry voice sums.
#define AUDIO_TRACE_TAPS 4
// 2^20 frames per tap, about 24 s at 44.1 kHz: the taps are touched as they
// fill, so this is what an hour of play costs in resident memory.
#define AUDIO_TRACE_TAP_FRAMES 1048576u
#define AUDIO_TRACE_EVENTS 65536u        // 2^16 events

// Recording switch, on by default. Off, every recorder returns after one
// test of this flag (the readers keep working on what was recorded).
extern int32_t g_audio_trace_on;

typedef struct AudioTraceEvent {
  uint64_t seq;
  uint64_t tap0_frames;  // tap 0's total when recorded
  uint32_t frame;        // host frame last noted
  uint16_t type;
  uint16_t reserved;
  uint32_t value;
  uint32_t level;
} AudioTraceEvent;

typedef struct AudioTraceStats {
  uint64_t tap_frames[AUDIO_TRACE_TAPS];
  uint64_t tap_nonzero[AUDIO_TRACE_TAPS];
  uint64_t tap_loud[AUDIO_TRACE_TAPS];
  int32_t tap_peak[AUDIO_TRACE_TAPS];
  uint64_t pump_calls;
  uint64_t pump_skips;
  uint64_t underruns;
  uint32_t queue_high;
  uint32_t queue_low;  // 0 when no pump was seen
  uint64_t mutes;
  uint64_t unmutes;
  uint64_t events;
} AudioTraceStats;

void audio_trace_pcm(int tap, const int16_t* frames, int n);
void audio_trace_event(uint32_t type, uint32_t value, uint32_t level);
// Resets the taps' totals and statistics, the event ring and the pump
// counters (the ring contents stay).
void audio_trace_init(void);
// The frame number later events carry.
void audio_trace_note_frame(uint64_t frame);
// Ignored for a bad tap or a rate of 0 or less.
void audio_trace_set_tap_rate(int tap, int rate);
int audio_trace_tap_rate(int tap);  // 44,100 for a bad tap

void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_tap_total(int tap);
uint64_t audio_trace_events_total(void);
// The most recent min(n, recorded, ring) events, oldest first.
int audio_trace_events_get(AudioTraceEvent* out, int n);
// Writes frames of a tap as a 16-bit stereo WAV file: start < 0 begins at
// the oldest kept frame, max_frames < 1 takes all from there. Returns the
// frames written or -1.
int64_t audio_trace_dump_wav(int tap, const char* path, int64_t start, int64_t max_frames);

#ifdef __cplusplus
}

static_assert(sizeof(AudioTraceEvent) == 32, "event record");
static_assert(sizeof(AudioTraceStats) == 168, "statistics record");
#endif
