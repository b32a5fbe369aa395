// Flash guard: softens sudden large changes of a frame's mean colour. State
// owned: one heap record with the last frame shown (packed rows), the means
// of the last input and shown frames, the flash state and the counters.
// Invariants: history holds at least width x height words once a size is
// stored; has_previous is 1 only when history and both means belong to a
// frame of that size; limit stays within 0..255.
#include "launcher/runtime/vantle_flash_guard.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace {

inline const uint32_t* row_of(const uint32_t* pixels, int32_t y, int32_t pitch) {
  return reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(pixels) + static_cast<size_t>(y) * pitch);
}

// Blue, green and red means over every fourth pixel of every second row.
// The sums are 64-bit: 32-bit ones wrap on very large frames.
void measure(const uint32_t* pixels, int32_t width, int32_t height, int32_t pitch, int32_t out[3]) {
  uint64_t sum[3] = {0, 0, 0};
  for (int32_t y = 0; y < height; y += 2) {
    const uint32_t* row = row_of(pixels, y, pitch);
    uint64_t b = 0, g = 0, r = 0;
    for (int32_t x = 0; x < width; x += 4) {
      const uint32_t p = row[x];
      b += p & 0xFF;
      g += (p >> 8) & 0xFF;
      r += (p >> 16) & 0xFF;
    }
    sum[0] += b;
    sum[1] += g;
    sum[2] += r;
  }
  const uint64_t samples = static_cast<uint64_t>((height + 1) / 2) * static_cast<uint64_t>((width - 1) / 4 + 1);
  for (int c = 0; c < 3; ++c) out[c] = static_cast<int32_t>(sum[c] / samples);
}

void copy_in(VantleFlashGuard* g, const uint32_t* pixels, int32_t pitch) {
  for (int32_t y = 0; y < g->height; ++y)
    memcpy(g->history + static_cast<size_t>(y) * g->width, row_of(pixels, y, pitch),
           static_cast<size_t>(g->width) * sizeof(uint32_t));
}

void forget(VantleFlashGuard* g) {
  g->has_previous = 0;
  g->limited_run = 0;
  g->last_direction = 0;
  g->hold_frames = 0;
}

}  // namespace

extern "C" {

VantleFlashGuard* vantle_flash_guard_create(void) {
  VantleFlashGuard* g = static_cast<VantleFlashGuard*>(calloc(1, sizeof(VantleFlashGuard)));
  if (g) g->limit = VANTLE_FLASH_GUARD_DEFAULT_LIMIT;
  return g;
}

void vantle_flash_guard_destroy(VantleFlashGuard* guard) {
  if (!guard) return;
  free(guard->history);
  free(guard);
}

void vantle_flash_guard_set_limit(VantleFlashGuard* guard, int32_t limit) {
  if (guard) guard->limit = std::clamp<int32_t>(limit, 0, 255);
}

int32_t vantle_flash_guard_get_limit(const VantleFlashGuard* guard) { return guard ? guard->limit : 0; }

void vantle_flash_guard_reset(VantleFlashGuard* guard) {
  if (guard) forget(guard);
}

void vantle_flash_guard_get_stats(const VantleFlashGuard* guard, VantleFlashGuardStats* out) {
  if (!out) return;
  memset(out, 0, sizeof *out);
  if (!guard) return;
  out->frames = guard->frames;
  out->limited_frames = guard->limited_frames;
  out->flash_events = guard->flash_events;
  out->peak_delta = guard->peak_delta;
  out->holding = guard->hold_frames > 0 ? 1 : 0;
}

int vantle_flash_guard_apply(VantleFlashGuard* g, uint32_t* pixels, int32_t width, int32_t height, int32_t pitch) {
  if (!g || !pixels || width <= 0 || height <= 0 || static_cast<int64_t>(pitch) < 4 * static_cast<int64_t>(width) ||
      g->limit == 0)
    return 0;
  if (!g->history || width != g->width || height != g->height) {
    const size_t need = static_cast<size_t>(width) * static_cast<size_t>(height);
    if (g->capacity < need) {
      uint32_t* grown = static_cast<uint32_t*>(realloc(g->history, need * sizeof(uint32_t)));
      if (!grown) return 0;
      g->history = grown;
      g->capacity = need;
    }
    g->width = width;
    g->height = height;
    forget(g);
  }
  ++g->frames;
  int32_t m[3];
  measure(pixels, width, height, pitch, m);
  if (!g->has_previous) {
    if (g->hold_frames > 0) --g->hold_frames;
    memcpy(g->input_mean, m, sizeof m);
    memcpy(g->shown_mean, m, sizeof m);
    copy_in(g, pixels, pitch);
    g->has_previous = 1;
    g->limited_run = 0;
    return 0;
  }

  // A swing against the last large one is a flash.
  int32_t big = 0, total = 0;
  for (int c = 0; c < 3; ++c) {
    const int32_t d = m[c] - g->input_mean[c];
    big = std::max(big, std::abs(d));
    total += d;
  }
  g->peak_delta = std::max(g->peak_delta, big);
  if (total != 0 && big >= g->limit) {
    const int32_t dir = total > 0 ? 1 : -1;
    if (g->last_direction != 0 && g->last_direction != dir) {
      if (g->hold_frames == 0) ++g->flash_events;
      g->hold_frames = VANTLE_FLASH_GUARD_HOLD_FRAMES;
    } else if (g->hold_frames > 0) {
      --g->hold_frames;
    }
    g->last_direction = dir;
  } else if (g->hold_frames > 0) {
    --g->hold_frames;
  }
  memcpy(g->input_mean, m, sizeof m);

  int32_t shown = 0;
  for (int c = 0; c < 3; ++c) shown = std::max(shown, std::abs(m[c] - g->shown_mean[c]));
  if (!(shown > g->limit && (g->limited_run <= 1 || g->hold_frames > 0))) {
    g->limited_run = 0;
    copy_in(g, pixels, pitch);
    memcpy(g->shown_mean, m, sizeof m);
    return 0;
  }

  const uint32_t w = static_cast<uint32_t>(std::clamp<int32_t>(g->limit * 256 / shown, 1, 255)), keep = 256 - w;
  for (int32_t y = 0; y < height; ++y) {
    uint32_t* __restrict row =
        reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + static_cast<size_t>(y) * pitch);
    uint32_t* __restrict hist = g->history + static_cast<size_t>(y) * width;
    for (int32_t x = 0; x < width; ++x) {
      // prev + ((in - prev) x w >> 8) is (prev x (256 - w) + in x w) >> 8:
      // red and blue in two 16-bit lanes of one word, green alone.
      const uint32_t in = row[x], prev = hist[x];
      const uint32_t rb = ((prev & 0x00FF00FFu) * keep + (in & 0x00FF00FFu) * w) >> 8 & 0x00FF00FFu;
      const uint32_t gr = ((prev & 0x0000FF00u) * keep + (in & 0x0000FF00u) * w) >> 8 & 0x0000FF00u;
      const uint32_t out = (in & 0xFF000000u) | rb | gr;
      row[x] = out;
      hist[x] = out;
    }
  }
  measure(pixels, width, height, pitch, g->shown_mean);
  ++g->limited_run;
  ++g->limited_frames;
  return 1;
}

}  // extern "C"
