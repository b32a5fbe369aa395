// The per-vblank frame body: once per guest vblank the front end's frame
// runs the speed governor, the game's vblank hooks, host events and menus,
// pads, rumble, load acceleration, automatic movie skipping, host audio,
// pacing and presentation, then (in netplay) the admission barrier and the
// netplay pacing point. This module fixes the order of those steps and when a
// frame is presented, skipped or held.
#pragma once

#include <stdint.h>

extern "C" {

// Host frame counter: one per vblank, 0 at session start.
extern uint64_t s_frame_count;
// Set after state loads: the next frame is presented even when a divider
// would skip it. Cleared by the present step once a picture is shown.
extern uint8_t s_force_present_after_load;
extern uint8_t s_disabled_frame_presented;
extern int32_t s_speed_present_skip;
extern uint32_t s_netplay_present_sim_watermark;

typedef struct VblankBodyResult {
  int32_t netplay;      // netplay was active after host events
  int32_t skip_pacing;  // the caller must not pace this vblank
  int32_t admit_pad;    // -1: the barrier samples the local pad itself
} VblankBodyResult;

// The GPU's vblank callback.
void sdl_vblank_present(void);
VblankBodyResult sdl_vblank_present_body(void);

// Appends a hook run every frame before presentation; null is ignored.
void mod_register_frame_hook(void (*hook)(void));

// Forgets the body's load, movie-skip and divider state (test and session
// helpers; the counters live for the process otherwise).
void frame_body_reset_state(void);

}  // extern "C"
