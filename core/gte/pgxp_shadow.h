// The PGXP shadow sets and the rules every hook shares (current generation,
// validation against the integer word, invalid shadows), for the PGXP files
// of core/ only. State is owned by core/gte/pgxp.cpp.
#pragma once

#include <stdint.h>

#include "core/gte/pgxp.h"

namespace Tarnwheel {
namespace Pgxp {

constexpr uint16_t kX = 1, kY = 2, kZ = 4;
constexpr uint32_t kHi = 32, kLo = 33;

extern uint32_t s_gen;
extern int s_cpu_mode;
extern PGXPValue s_gpr[34];
// GTE data registers; SXY0-SXY2 (12-14) live in the ring s_sxy, whose slot
// s_sxy_head holds SXY0, and SXYP (15) reads as SXY2 until it is written on
// its own, so a projection writes one shadow instead of moving four (reach
// them through gte_shadow and gte_shadow_slot).
extern PGXPValue s_gte[32];
extern PGXPValue s_sxy[3];
extern uint32_t s_sxy_head;
extern int s_sxyp_own;
extern PgxpStats s_stats;

// The shadow of the word at a guest address, or null when it has none.
PGXPValue* memory_shadow(uint32_t address);

inline bool current(const PGXPValue& v) { return v.gen == s_gen; }

inline PGXPValue invalid(uint32_t word) { return PGXPValue{0, 0, 0, 0, word, s_gen}; }

// The shadow as it describes word now: a half whose integer part changed
// loses its precise value (and the depth with it).
inline PGXPValue validated(PGXPValue v, uint32_t word) {
  const uint32_t diff = v.value ^ word;
  if ((v.flags & kX) && (diff & 0xFFFFu)) v.flags = uint16_t(v.flags & ~(kX | kZ));
  if ((v.flags & kY) && (diff >> 16)) v.flags = uint16_t(v.flags & ~(kY | kZ));
  v.value = word;
  return v;
}

// A current shadow copied for word, else the invalid shadow of word.
inline PGXPValue copy_or_invalid(const PGXPValue& v, uint32_t word) {
  return current(v) ? validated(v, word) : invalid(word);
}

inline PGXPValue& sxy_slot(uint32_t k) {
  const uint32_t slot = s_sxy_head + k;
  return s_sxy[slot >= 3 ? slot - 3 : slot];
}

// The shadow of GTE data register reg, to read.
inline const PGXPValue& gte_shadow(uint32_t reg) {
  const uint32_t k = reg - 12;
  if (k < 3) return sxy_slot(k);
  if (reg == 15 && !s_sxyp_own) return sxy_slot(2);
  return s_gte[reg & 31];
}

// The shadow of GTE data register reg, to write.
inline PGXPValue& gte_shadow_slot(uint32_t reg) {
  const uint32_t k = reg - 12;
  if (k < 3) return sxy_slot(k);
  if (reg == 15) s_sxyp_own = 1;
  return s_gte[reg & 31];
}

// A projected vertex enters the screen FIFO: SXY0 takes SXY1, SXY1 takes
// SXY2, and SXY2 and SXYP describe the new word. Inline: every RTPS and
// RTPT vertex comes here, PGXP on or off.
inline void push_sxy(int32_t x, int32_t y, uint16_t z, uint32_t word) {
  ++s_stats.produced;
  const uint32_t h = s_sxy_head;
  const PGXPValue v{x, y, z, uint16_t(z ? kX | kY | kZ : kX | kY), word, s_gen};
  s_sxy[h] = v;
  s_sxyp_own = 0;
  s_sxy_head = h == 2 ? 0 : h + 1;
}

// A half of a word as a 16.16 value with no fraction.
inline int32_t lo_exact(uint32_t word) { return int32_t(uint32_t(word << 16)); }
inline int32_t hi_exact(uint32_t word) { return int32_t(word & 0xFFFF0000u); }

}  // namespace Pgxp
}  // namespace Tarnwheel
