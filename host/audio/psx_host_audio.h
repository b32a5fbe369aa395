// Host audio output: renders SPU frames on the emulation thread in step with
// guest time (768 guest cycles per 44.1 kHz frame) and hands them to the
// sound card, either through the adaptive resampler ring that SDL's audio
// thread pulls (default) or, with TARNWHEEL_AUDIO_LEGACY on, by queueing
// them. State owned: the open device and its mode, the resampler, the cycle
// baseline and remainder, the render buffer, the mute/sink gate with its
// fade-in and hang-over, and the resync requests. Invariants: the ring is
// touched only under the device lock; one pump renders at most 2048 frames
// outside netplay; nothing here allocates after opening.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returns the stream rate, 0 on failure.
int psx_host_audio_open(int rate);
void psx_host_audio_close(void);
// Once per presented frame.
void sdl_audio_update(int mute, int sink);
// At vblank and SPU sample events.
void sdl_audio_pump_midframe(void);
void psx_host_audio_request_resync(void);
void psx_host_audio_reset_fadein(void);
// 1 when applied; 0 in queue mode or without a resampler.
int psx_audio_set_target_ms(int ms);
int psx_audio_out_stats(double* fill_ms, double* target_ms, uint64_t* underruns,
                        uint64_t* overflows, double* correction, int* legacy, int* device_rate);

extern int g_audio_host_rate;
extern int g_audio_cycle_resync;
extern int g_audio_unmute_resync;
extern uint64_t g_legacy_underruns;
extern int g_turbo_audio_sink_active;
extern uint64_t g_turbo_audio_sink_frames;
extern int sdl_audio_fadein_left;

#ifdef __cplusplus
}
#endif
