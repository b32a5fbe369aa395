// The rules both hardware renderers use for their queues of CPU-written
// VRAM rectangles awaiting upload: how a rectangle merges into the queue
// (any inclusive rectangle type with int x0, y0, x1, y1 fields; the caller
// owns the array, its count and its capacity), and which transfers are
// movie frames onto the displayed 24-bit band. No state of its own.
#pragma once

#include <algorithm>
#include <cstdint>

#include "gpu/shared/gpu_interface.h"

namespace up_queue {

// Whether a lies inside b.
template <class R>
inline bool inside(const R& a, const R& b) {
  return a.x0 >= b.x0 && a.y0 >= b.y0 && a.x1 <= b.x1 && a.y1 <= b.y1;
}

// Folds r (clipped to VRAM, not empty) into q[0..*n): dropped when an entry
// holds it, replacing an entry it holds, or joined to an entry it continues
// exactly in height or width; otherwise appended. Answers 1, leaving the
// queue alone, when r needs a new entry and the queue already holds cap.
template <class R>
inline int add(R* q, int* n, int cap, const R& r) {
  for (int i = 0; i < *n; ++i) {
    R& e = q[i];
    if (inside(r, e)) return 0;
    if (inside(e, r)) {
      e = r;
      return 0;
    }
    if (r.x0 == e.x0 && r.x1 == e.x1 && r.y0 <= e.y1 + 1 && r.y1 >= e.y0 - 1) {
      e.y0 = std::min(e.y0, r.y0);
      e.y1 = std::max(e.y1, r.y1);
      return 0;
    }
    if (r.y0 == e.y0 && r.y1 == e.y1 && r.x0 <= e.x1 + 1 && r.x1 >= e.x0 - 1) {
      e.x0 = std::min(e.x0, r.x0);
      e.x1 = std::max(e.x1, r.x1);
      return 0;
    }
  }
  if (*n >= cap) return 1;
  q[(*n)++] = r;
  return 0;
}

// A transfer that looks like a movie frame written onto the displayed
// 24-bit band.
inline bool scanout_frame(int x, int y, int w, int h) {
  if (!gpu_display_is_depth24() || w <= 0 || h <= 0) return false;
  GpuDisplayInfo d{};
  gpu_get_display_info(&d);
  const int bw = std::max(8, (3 * d.width + 1) >> 1);
  const int bh = std::max(d.height, 1);
  const int dx = d.display_x & 1023, dy = d.display_y & 511;
  const int64_t tx = x & 1023, ty = y & 511;
  const bool big = w > 256 || h > 256;
  const bool over = dx < tx + w && tx < dx + bw && dy < ty + h && ty < dy + bh;
  const bool frame_like = (h >= bh - 8 && h <= bh + 16 && w >= (3 * bw) >> 2) ||
                          int64_t{w} * h >= (int64_t{bw} * bh) >> 1;
  return big && over && frame_like;
}

}  // namespace up_queue
