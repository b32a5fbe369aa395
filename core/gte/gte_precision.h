// What the GTE command code shares with its precision, geometry-correction
// and widescreen hooks (core/gte/gte_precision.cpp), for core/ only: the
// attach-point state and the three hooks the commands call. The commands
// test g_gte_precision_hooks once and call a hook only when its bit is set.
#pragma once

#include <stdint.h>

#include "core/gte/gte.h"
#include "core/hooks/session_hooks.h"

namespace Tarnwheel {
namespace GTE {

extern int s_replay_sandbox;
extern uint32_t s_gte_caller_ra;
extern uint32_t s_gte_replay_saved_caller_ra;

extern uint32_t s_geom_generation;
extern int s_speculative_depth;
extern int s_speculative_timeline_invalidated;

extern int32_t s_nclip_last_native;
extern int s_nclip_last_precise_valid;
extern int s_nclip_last_precise_sign;

// Bits of g_gte_precision_hooks.
constexpr uint32_t kHookWidescreen = 1;  // projected X may be scaled or probed
constexpr uint32_t kHookGeomCache = 2;   // projections feed the correction cache
constexpr uint32_t kHookPgxpPush = 4;    // projections push the screen FIFO's shadows
constexpr uint32_t kHookNclip = 8;       // NCLIP computes the precise facing sign
extern uint32_t g_gte_precision_hooks;
// Recomputes g_gte_precision_hooks after a switch changed (PGXP's included).
void precision_hooks_refresh();

// The widescreen engine's precise n-clip wish, asked once per frame (at the
// frame's first projection) and kept for the rest of it.
extern uint64_t s_nclip_wish_frame;
extern int s_nclip_wish;
void nclip_wish_refresh();
inline void nclip_wish_note_projection() {
  if (__builtin_expect(s_frame_count != s_nclip_wish_frame, 0)) nclip_wish_refresh();
}

// Projection step: the horizontal product IR1 * n after widescreen scaling.
int64_t ws_scale_projection_hook(int64_t p, uint16_t sz3);
// The geometry-correction cache: 2048 x 2048 cells, one per integer screen
// position in -1024..1023, counting only in the current generation.
struct GeomCell {
  int32_t x, y;
  uint32_t gen;
  uint32_t ambiguous;
};
extern GeomCell* s_geom_cache;

// Projection step (kHookGeomCache set, so correction is on and the cache
// exists; outside the replay sandbox): remembers the precise position behind
// a new SXY2. Positions on the saturation edges are not kept (no cell); a
// position reached twice from different precise ones in a generation turns
// ambiguous. Nothing is kept inside a speculative section.
inline GeomCell* geom_cache_cell(uint32_t sxy2) {
  const int32_t sx = int16_t(sxy2 & 0xFFFFu), sy = int16_t(sxy2 >> 16);
  if (uint32_t(sx + 1023) > 2045u || uint32_t(sy + 1023) > 2045u || s_speculative_depth > 0) return nullptr;
  return &s_geom_cache[size_t(sy + 1024) * 2048 + size_t(sx + 1024)];
}
inline void geom_cache_note(GeomCell* c, int64_t x, int64_t y) {
  if (!c) return;
  const int32_t px = int32_t(x), py = int32_t(y);
  if (c->gen == s_geom_generation) {
    if (c->x != px || c->y != py) c->ambiguous = 1;
  } else {
    *c = GeomCell{px, py, s_geom_generation, 0};
  }
}
// After an NCLIP (kHookNclip set): the facing sign from the precise
// coordinates of the screen words SXY0-SXY2.
void nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2);
// Advances the geometry generation (clearing the cache on wrap-around).
void geom_generation_advance();

}  // namespace GTE
}  // namespace Tarnwheel
