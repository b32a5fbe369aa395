// The one SDL audio stream of the process: opened on the default playback
// device either with a fill callback (SDL's audio thread pulls) or as a plain
// queue. State owned: the open device and the registered callback. With no
// stream open every call does nothing and answers 0 or -1.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*PsxSdlAudioCallback)(void* userdata, uint8_t* buffer, int bytes);

typedef struct PsxSdlAudioSpec {
  int32_t freq;       // Hz of the stream
  uint16_t format;    // SDL audio format code; signed 16-bit little-endian here
  uint8_t channels;
  uint16_t samples;   // buffer size hint in frames, carried through
  PsxSdlAudioCallback callback;  // null: queue mode
  void* userdata;
  // Queue mode: the rate of the frames queued (0: freq); SDL converts them
  // to freq.
  int32_t queue_freq;
} PsxSdlAudioSpec;

// Device id, 0 on failure or when a stream is already open.
uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* request, PsxSdlAudioSpec* obtained);
int psx_sdl_audio_resume(uint32_t device, int rate);
void psx_sdl_audio_close(uint32_t device);
void psx_sdl_audio_clear(void);
int psx_sdl_audio_queued_size(void);
int psx_sdl_audio_queue(uint32_t device, const void* data, int bytes);
void psx_sdl_audio_lock(uint32_t device);
void psx_sdl_audio_unlock(uint32_t device);

#ifdef __cplusplus
}
#endif
