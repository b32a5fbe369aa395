// The SDL audio stream wrapper (see the header). The feed runs on SDL's
// audio thread with the device locked and hands the callback at most
// 16384 bytes at a time.
#include "host/audio/psx_sdl_audio.h"

#include <string.h>

#include "host/platform/sdl_compat.h"

namespace {

// Zero means that no stream is open. Calls that take a device id must match this value, so the id
// of a closed stream does nothing.
SDL_AudioDeviceID s_device = 0;
PsxSdlAudioCallback s_callback = nullptr;
void* s_userdata = nullptr;

void feed(void*, uint8_t* buffer, int len) {
  int done = 0;
  // A 40000 byte request reaches the callback as 16384, 16384 and 7232 bytes.
  while (s_callback && done < len) {
    const int n = len - done < 16384 ? len - done : 16384;
    s_callback(s_userdata, buffer + done, n);
    done += n;
  }
  // Without a callback the loop never runs, so the whole buffer becomes silence.
  if (done < len) memset(buffer + done, 0, static_cast<size_t>(len - done));
}

bool is_open(uint32_t device) { return s_device != 0 && device == s_device; }

}  // namespace

extern "C" {

uint32_t psx_sdl_audio_open(const PsxSdlAudioSpec* request, PsxSdlAudioSpec* obtained) {
  if (!request || s_device != 0) return 0;
  // Registered before the device opens, so feed finds its callback from its very first run; a
  // failed open takes both back.
  s_callback = request->callback;
  s_userdata = request->userdata;
  const SDL_AudioDeviceID dev = psx_sdl_audio_device_open(
      request->freq, request->channels, request->samples, request->callback ? feed : nullptr,
      nullptr, request->queue_freq > 0 ? request->queue_freq : request->freq);
  if (dev == 0) {
    s_callback = nullptr;
    s_userdata = nullptr;
    return 0;
  }
  s_device = dev;
  // Echoes the request rather than asking the device, so the caller's resampler output rate is the
  // requested freq.
  if (obtained) *obtained = *request;
  return dev;
}

int psx_sdl_audio_resume(uint32_t device, int) {
  return is_open(device) ? psx_sdl_audio_device_resume(s_device) : -1;
}

void psx_sdl_audio_close(uint32_t device) {
  if (!is_open(device)) return;
  psx_sdl_audio_device_close(s_device);
  // Cleared only after the device is closed, because feed reads the callback on the audio thread.
  s_device = 0;
  s_callback = nullptr;
  s_userdata = nullptr;
}

void psx_sdl_audio_clear(void) {
  if (s_device) psx_sdl_audio_device_clear(s_device);
}

int psx_sdl_audio_queued_size(void) {
  if (!s_device) return 0;
  // A negative answer counts as an empty queue.
  const int n = psx_sdl_audio_device_queued(s_device);
  return n < 0 ? 0 : n;
}

int psx_sdl_audio_queue(uint32_t device, const void* data, int bytes) {
  if (!is_open(device) || !data || bytes < 0) return -1;
  return psx_sdl_audio_device_queue(s_device, data, bytes);
}

void psx_sdl_audio_lock(uint32_t device) {
  if (is_open(device)) psx_sdl_audio_device_lock(s_device);
}

void psx_sdl_audio_unlock(uint32_t device) {
  if (is_open(device)) psx_sdl_audio_device_unlock(s_device);
}

}  // extern "C"
