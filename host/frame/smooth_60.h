// Two optional picture filters of the software presentation path, applied
// to the staging image in place before upload: 60 FPS smoothing (a picture
// the guest showed twice is followed by one 50/50 in-between frame) and the
// software frame blend (every picture mixed 50/50 with the previous one).
#pragma once

#include <stdint.h>

extern "C" {
// pixels: a writable w x h ARGB image, or null. allow: smoothing may act on
// this frame; otherwise (or with a null image) the store is reset.
void smooth_60_present(uint32_t* pixels, int w, int h, int allow);
// Empties the store (as a state load does); the activation line stays printed.
void smooth_60_reset(void);
// The frame blend over n pixels (PSX_FRAME_BLEND=1); the caller checks the
// other conditions (software, not wide, not 24-bit, scale 1, no smoothing).
void sw_frame_blend(uint32_t* pixels, int n);
// 1 when PSX_FRAME_BLEND starts with '1' (read once).
int sw_frame_blend_enabled(void);
}

// 50/50 mix of two ARGB pixels, alpha opaque.
inline uint32_t argb_half_mix(uint32_t a, uint32_t b) {
  return (((a >> 1) & 0x7F7F7Fu) + ((b >> 1) & 0x7F7F7Fu)) | 0xFF000000u;
}
