/* Frame blend for hosts that present from a CPU pixel buffer: each new frame
   is averaged with the one before it, which hides flicker that alternates
   every frame. Plain C interface; one thread uses a record at a time. */
#ifndef VANTLE_FRAME_BLEND_H
#define VANTLE_FRAME_BLEND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VantleFrameBlend {
  uint32_t* history; /* width x height words, rows packed; owned */
  size_t capacity;   /* words history can hold */
  int32_t width;
  int32_t height;
  int32_t has_history;
} VantleFrameBlend;

VantleFrameBlend* vantle_frame_blend_create(void);
void vantle_frame_blend_destroy(VantleFrameBlend* fb);
void vantle_frame_blend_reset(VantleFrameBlend* fb);
/* ARGB8888 pixels, rows pitch bytes apart, blended in place with the stored
   frame, which the input then replaces. 1 when a stored frame was used. */
int vantle_frame_blend_apply(VantleFrameBlend* fb, uint32_t* pixels, int32_t width, int32_t height, int32_t pitch);
/* As apply, but the stored frame stays: for presenting one frame again. */
int vantle_frame_blend_apply_holding(VantleFrameBlend* fb, uint32_t* pixels, int32_t width, int32_t height,
                                     int32_t pitch);

#ifdef __cplusplus
}
#endif

#endif
