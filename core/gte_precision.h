// What the GTE command code shares with its precision, geometry-correction
// and widescreen hooks (core/gte_precision.cpp), for core/ only: the
// attach-point state and the three hooks the commands call. The commands
// test g_gte_precision_hooks once and call a hook only when its bit is set.
#pragma once

#include <stdint.h>

#include "core/gte.h"
#include "core/session_hooks.h"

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
extern uint32_t g_gte_precision_hooks;
// Recomputes g_gte_precision_hooks after a switch changed (PGXP's included).
void precision_hooks_refresh();

// The widescreen engine's precise n-clip wish, asked once per frame (at the
// frame's first NCLIP) and kept for the rest of it.
extern uint64_t s_nclip_wish_frame;
extern int s_nclip_wish;
void nclip_wish_refresh();

// Projection step: the horizontal product IR1 * n after widescreen scaling.
int64_t ws_scale_projection_hook(int64_t p, uint16_t sz3);
// Projection step: remembers the precise position behind the new SXY2.
void geom_cache_note(int64_t x, int64_t y, uint32_t sxy2);
// NCLIP: the facing sign from precise coordinates, when asked for.
void nclip_precise(const GTEState* s);
inline void nclip_hook(const GTEState* s) {
  if (__builtin_expect(s_frame_count != s_nclip_wish_frame, 0)) nclip_wish_refresh();
  if (__builtin_expect(s_nclip_wish, 0)) nclip_precise(s);
}
// Advances the geometry generation (clearing the cache on wrap-around).
void geom_generation_advance();

}  // namespace GTE
}  // namespace Tarnwheel
