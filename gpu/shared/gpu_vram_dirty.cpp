// Dirty rows of the 1x VRAM: a bit per row set by every write the GPU
// makes, taken and cleared by one consumer (the savestate writer's mirror).
// State: the 512-bit mask and the all-rows flag. Invariant: a row written
// since the last take is always reported (the all-rows flag makes the first
// take after tracking starts or resets a full one).
#include "gpu/shared/gpu_vram_dirty.h"

#include "core/util/env_switch.h"

#include <cstdlib>
#include <cstring>

extern "C" {

int g_psx_vram_dirty_tracking = 0;

}  // extern "C"

namespace {

// The all-rows flag makes the first copy after tracking starts (and after a
// reset) a full one, whatever the bits say.
int s_all = 1;
uint64_t s_mask[8] = {};
int s_verify = -1;

void set_all() {
  s_all = 1;
  std::memset(s_mask, 0xFF, sizeof s_mask);
}

void mark(int row) {
  unsigned r = static_cast<unsigned>(row) & 511u;
  s_mask[r >> 6] |= uint64_t{1} << (r & 63u);
}

}  // namespace

extern "C" {

void gpu_vram_dirty_set_tracking(int on) {
  if (on) {
    g_psx_vram_dirty_tracking = 1;
    set_all();
  } else {
    g_psx_vram_dirty_tracking = 0;
    s_all = 0;
    std::memset(s_mask, 0, sizeof s_mask);
  }
}

int gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking ? 1 : 0; }

void gpu_vram_dirty_mark_row_impl(int row) { mark(row); }

void gpu_vram_dirty_mark_rows(int first, int count) {
  if (!g_psx_vram_dirty_tracking || count <= 0) return;
  if (count >= 512) {
    set_all();
    return;
  }
  for (int i = 0; i < count; ++i) mark(first + i);
}

void gpu_vram_dirty_mark_rect(int /*x*/, int y, int w, int h) {
  if (!g_psx_vram_dirty_tracking || w <= 0 || h <= 0) return;
  if (h >= 512) {
    set_all();
    return;
  }
  for (int i = 0; i < h; ++i) mark(y + i);
}

void gpu_vram_dirty_mark_all(void) {
  if (g_psx_vram_dirty_tracking) set_all();
}

void gpu_vram_dirty_clear(void) {
  if (!g_psx_vram_dirty_tracking) return;
  s_all = 0;
  std::memset(s_mask, 0, sizeof s_mask);
}

int gpu_vram_dirty_any(void) {
  if (!g_psx_vram_dirty_tracking || s_all) return 1;
  for (uint64_t w : s_mask)
    if (w) return 1;
  return 0;
}

unsigned gpu_vram_dirty_row_count(void) {
  if (!g_psx_vram_dirty_tracking || s_all) return 512;
  unsigned n = 0;
  for (uint64_t w : s_mask) n += static_cast<unsigned>(__builtin_popcountll(w));
  return n;
}

const uint64_t* gpu_vram_dirty_mask(void) { return s_mask; }

int gpu_vram_dirty_verify_enabled(void) {
  if (s_verify < 0) {
    s_verify = env_switch_on("PSX_NET_VRAM_DIRTY_VERIFY");
  }
  return s_verify;
}

}  // extern "C"
