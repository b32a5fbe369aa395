// The CLUT override: up to 16 replacement palettes, each installed into
// one spare VRAM row when a textured primitive uses the palette it replaces
// (its CLUT field is redirected there), and the row's own pixels put back
// before anything else may read or draw over them.
//
// State owned here: the override table, the claimed row with its saved
// pixels and the owner of each 16-pixel group. Invariants: while the row is
// claimed, s_clut_ov_saved[lo, hi) holds the guest's pixels there; a
// restore happens before any command that could see the row (a draw over
// it, a copy, a transfer, the vblank, a snapshot), and a VRAM clear or load
// drops the claim without writing back.
#include "gpu/shared/gpu_interface.h"

#include <algorithm>
#include <cstring>

#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"

using namespace gpu_core;

namespace {

struct ClutOverride {
  uint8_t active;
  uint8_t is_8bit;
  uint16_t clut;
  uint16_t dest_x;
  uint16_t count;
  uint32_t page_mask;
  uint16_t colours[256];
};
ClutOverride s_clut_ov[16];
int s_clut_ov_row;
int s_clut_ov_lo, s_clut_ov_hi;
uint16_t s_clut_ov_saved[1024];
int8_t s_clut_ov_owner[64];
uint64_t s_clut_ov_hits, s_clut_ov_installs, s_clut_ov_restores;

}  // namespace

namespace gpu_core {

int s_clut_ov_used;
int s_clut_ov_claimed;

// Writes the saved pixels back over the installed palettes.
void clut_ov_restore() {
  if (!s_clut_ov_claimed) return;
  ++s_clut_ov_restores;
  s_clut_ov_claimed = 0;
  const int lo = s_clut_ov_lo, hi = s_clut_ov_hi;
  if (hi > lo) gr_vram_transfer_in(lo, s_clut_ov_row, hi - lo, 1, s_clut_ov_saved + lo);
}

// VRAM was replaced wholesale (cleared, or loaded from a state): the saved
// pixels belong to a picture that is gone, so they must not be written back.
void clut_ov_drop_claim() {
  s_clut_ov_claimed = 0;
  std::memset(s_clut_ov_owner, -1, sizeof s_clut_ov_owner);
}

}  // namespace gpu_core

namespace {

inline bool spans_overlap(int a0, int a1, int b0, int b1) { return a0 < b1 && b0 < a1; }  // [a0,a1) vs [b0,b1)

// Claims the row (saving the pixels the entries may cover) and installs the
// entry's colours unless its groups already hold them.
void clut_ov_install(int index) {
  const ClutOverride& e = s_clut_ov[index];
  if (!s_clut_ov_claimed) {
    int lo = kVramW, hi = 0;
    for (const ClutOverride& o : s_clut_ov) {
      if (!o.active) continue;
      lo = std::min(lo, static_cast<int>(o.dest_x));
      hi = std::max(hi, o.dest_x + o.count);
    }
    s_clut_ov_lo = lo;
    s_clut_ov_hi = hi;
    if (hi > lo) gr_vram_transfer_out(lo, s_clut_ov_row, hi - lo, 1, s_clut_ov_saved + lo);
    s_clut_ov_claimed = 1;
    std::memset(s_clut_ov_owner, -1, sizeof s_clut_ov_owner);
  }
  bool changed = false;
  for (int g = e.dest_x / 16; g < (e.dest_x + e.count) / 16; ++g) {
    if (s_clut_ov_owner[g] != index) {
      s_clut_ov_owner[g] = static_cast<int8_t>(index);
      changed = true;
    }
  }
  if (changed) {
    ++s_clut_ov_installs;
    gr_vram_transfer_in(e.dest_x, s_clut_ov_row, e.count, 1, e.colours);
  }
}

}  // namespace

extern "C" {

void gpu_clut_override_gate(uint32_t op, uint32_t* cmd) {
  if (!s_clut_ov_used && !s_clut_ov_claimed) return;
  if (op <= 0x01 || (op >= 0xE1 && op <= 0xE6)) return;
  if (op < 0x20 || op >= 0x80) {
    clut_ov_restore();
    return;
  }
  const bool textured = (op & 0x04) && !(op >= 0x40 && op < 0x60);
  int page = 0, depth = 0, clut_x = 0, clut_y = 0;
  uint32_t clut = 0;
  if (textured) {
    clut = (cmd[2] >> 16) & 0x7FFF;
    clut_x = clut_x_of(clut);
    clut_y = clut_y_of(clut);
    if (op < 0x40) {
      const uint32_t tp = cmd[(op & 0x10) ? 5 : 4] >> 16;
      page = static_cast<int>(tp & 31);
      depth = static_cast<int>((tp >> 7) & 3);
    } else {
      page = texpage_y << 4 | texpage_x;
      depth = texpage_colors;
    }
    if (s_clut_ov_used > 0) {
      for (int i = 0; i < 16; ++i) {
        const ClutOverride& e = s_clut_ov[i];
        if (!e.active || e.clut != clut || e.is_8bit != depth || !(e.page_mask >> page & 1u)) continue;
        clut_ov_install(i);
        ++s_clut_ov_hits;
        cmd[2] = (cmd[2] & 0xFFFFu) |
                 static_cast<uint32_t>(s_clut_ov_row << 6 | e.dest_x >> 4) << 16;
        return;
      }
    }
  }
  if (!s_clut_ov_claimed) return;
  const int row = s_clut_ov_row, lo = s_clut_ov_lo, hi = s_clut_ov_hi;
  bool hit = draw_area_top <= row && row <= draw_area_bottom && draw_area_left < hi &&
             draw_area_right >= lo;
  if (!hit && textured) {
    const int px = page & 15, py = (page >> 4) & 1;
    const int x0 = 64 * px, x1 = x0 + (64 << std::min(depth, 2));
    hit = row >= 256 * py && row <= 256 * py + 255 && spans_overlap(x0, x1, lo, hi);
    if (!hit && depth <= 1)
      hit = clut_y == row && spans_overlap(clut_x, clut_x + (depth ? 256 : 16), lo, hi);
  }
  if (hit) clut_ov_restore();
}

int gpu_clut_override_set(int index, int clut_x, int clut_y, int bpp, uint32_t page_mask,
                          int dest_x, int dest_row, const uint16_t* colours, int count) {
  if (index < 0 || index > 15 || !colours || (bpp != 4 && bpp != 8) || (count != 16 && count != 256))
    return -1;
  if (!in_range(clut_y, 0, 511) || !in_range(dest_row, 0, 511) || !in_range(clut_x, 0, 1008) ||
      dest_x < 0 || (clut_x & 15) || (dest_x & 15) || dest_x + count > kVramW)
    return -1;
  ClutOverride& e = s_clut_ov[index];
  if (s_clut_ov_used > e.active && dest_row != s_clut_ov_row) return -1;
  clut_ov_restore();
  if (!e.active) ++s_clut_ov_used;
  s_clut_ov_row = dest_row;
  e.active = 1;
  e.is_8bit = bpp == 8;
  e.clut = static_cast<uint16_t>((clut_x >> 4) | clut_y << 6);
  e.dest_x = static_cast<uint16_t>(dest_x);
  e.count = static_cast<uint16_t>(count);
  e.page_mask = page_mask;
  std::memcpy(e.colours, colours, sizeof(uint16_t) * static_cast<size_t>(count));
  return 0;
}

void gpu_clut_override_clear(int index) {
  if (index < 0 || index > 15 || !s_clut_ov[index].active) return;
  clut_ov_restore();
  --s_clut_ov_used;
  s_clut_ov[index].active = 0;
}

void gpu_clut_override_stats(uint64_t* hits, uint64_t* installs, uint64_t* restores) {
  if (hits) *hits = s_clut_ov_hits;
  if (installs) *installs = s_clut_ov_installs;
  if (restores) *restores = s_clut_ov_restores;
}

}  // extern "C"
