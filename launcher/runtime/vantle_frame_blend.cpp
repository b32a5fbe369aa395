// Frame blend: averages each presented frame with the previous one. State
// owned: one heap record with the stored frame, packed without row gaps.
// Invariants: history holds at least width x height words once a size is
// stored; has_history is 1 only when history holds a frame of that size.
#include "launcher/runtime/vantle_frame_blend.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Floor of the mean of each of the four bytes, all at once.
inline uint32_t average(uint32_t a, uint32_t b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu); }

bool frame_ok(const VantleFrameBlend* fb, const uint32_t* pixels, int32_t width, int32_t height, int32_t pitch) {
  return fb && pixels && width > 0 && height > 0 && static_cast<int64_t>(pitch) >= 4 * static_cast<int64_t>(width);
}

// Makes room for a frame of the new size; false (record unchanged) when
// memory runs out.
bool resize(VantleFrameBlend* fb, int32_t width, int32_t height) {
  const size_t need = static_cast<size_t>(width) * static_cast<size_t>(height);
  if (fb->capacity < need) {
    uint32_t* grown = static_cast<uint32_t*>(realloc(fb->history, need * sizeof(uint32_t)));
    if (!grown) return false;
    fb->history = grown;
    fb->capacity = need;
  }
  fb->width = width;
  fb->height = height;
  fb->has_history = 0;
  return true;
}

inline uint32_t* row_of(uint32_t* pixels, int32_t y, int32_t pitch) {
  return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + static_cast<size_t>(y) * pitch);
}

}  // namespace

extern "C" {

VantleFrameBlend* vantle_frame_blend_create(void) {
  return static_cast<VantleFrameBlend*>(calloc(1, sizeof(VantleFrameBlend)));
}

void vantle_frame_blend_destroy(VantleFrameBlend* fb) {
  if (!fb) return;
  free(fb->history);
  free(fb);
}

void vantle_frame_blend_reset(VantleFrameBlend* fb) {
  if (fb) fb->has_history = 0;
}

int vantle_frame_blend_apply(VantleFrameBlend* fb, uint32_t* pixels, int32_t width, int32_t height, int32_t pitch) {
  if (!frame_ok(fb, pixels, width, height, pitch)) return 0;
  if (!fb->history || width != fb->width || height != fb->height) {
    if (!resize(fb, width, height)) return 0;
  }
  const int32_t had = fb->has_history;
  for (int32_t y = 0; y < height; ++y) {
    uint32_t* row = row_of(pixels, y, pitch);
    uint32_t* hist = fb->history + static_cast<size_t>(y) * width;
    if (had) {
      for (int32_t x = 0; x < width; ++x) {
        const uint32_t in = row[x];
        row[x] = average(in, hist[x]);
        hist[x] = in;
      }
    } else {
      memcpy(hist, row, static_cast<size_t>(width) * sizeof(uint32_t));
    }
  }
  fb->has_history = 1;
  return had;
}

int vantle_frame_blend_apply_holding(VantleFrameBlend* fb, uint32_t* pixels, int32_t width, int32_t height,
                                     int32_t pitch) {
  if (!frame_ok(fb, pixels, width, height, pitch)) return 0;
  if (!fb->history || width != fb->width || height != fb->height) {
    resize(fb, width, height);
    return 0;
  }
  if (!fb->has_history) return 0;
  for (int32_t y = 0; y < height; ++y) {
    uint32_t* row = row_of(pixels, y, pitch);
    const uint32_t* hist = fb->history + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) row[x] = average(row[x], hist[x]);
  }
  return 1;
}

}  // extern "C"
