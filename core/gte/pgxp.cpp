// PGXP: precise-coordinate shadows beside the guest words that carry packed
// screen coordinates, the hooks that follow those words through loads,
// stores, multiply/divide and COP2 transfers, the GTE's pushes into the
// screen FIFO shadows, and the GPU's lookup of a vertex word's precise
// position (falling back to the GTE's geometry-correction cache).
//
// State (emulation thread only): the shadow sets (RAM, allocated on first
// enable and never freed; scratchpad; 32 GPRs with HI and LO; 32 GTE data
// registers), the generation, the switches, suppression depth and the
// statistics. Invariants: g_pgxp_active == (enabled && suppression depth 0);
// s_gen is never 0 (a shadow with gen 0 is never current); invalidation is a
// generation bump, and only its wrap clears the arrays; no memory shadow is
// read or written before the RAM shadows exist.
#include "core/gte/pgxp.h"

#include <cstring>

#include "core/gte/gte.h"
#include "core/gte/gte_precision.h"
#include "core/gte/pgxp_shadow.h"
#include "core/gte/precision_alloc.h"

namespace Tarnwheel {
namespace Pgxp {

uint32_t s_gen = 1;
int s_cpu_mode = 0;
PGXPValue s_gpr[34];
PGXPValue s_gte[32];
PGXPValue s_sxy[3];
uint32_t s_sxy_head = 0;
int s_sxyp_own = 0;
PgxpStats s_stats{};

namespace {

// One shadow per 32-bit word of 2 MiB of RAM: 524288 * 4 bytes.
constexpr uint32_t kRamShadows = 524288;
PGXPValue* s_ram = nullptr;
PGXPValue s_scratch[256];
int s_enabled = 0;
// Largest accepted distance, in pixels, of a precise position beyond its integer one; a negative
// value turns the test off.
float s_tolerance = 0.5f;
// Nesting depth, so only the outermost pgxp_suppress_end reactivates the hooks.
int s_suppress = 0;
int s_deferred_invalidate = 0;

// The shadow of the word at address, or null when it has none (and for
// every address until the RAM shadows exist).
inline PGXPValue* mem_shadow(uint32_t address) {
  if (!s_ram) return nullptr;
  // The mask ignores the top three address bits, so the segments share one shadow, and the index
  // wraps every 2 MiB. For example 0x80200010 passes the test and gives index 4, the same as
  // 0x00000010.
  if ((address & 0x1F800000u) == 0) return &s_ram[(address >> 2) & 0x7FFFFu];
  if ((address & 0x1FFFFC00u) == 0x1F800000u) return &s_scratch[(address >> 2) & 0xFFu];
  return nullptr;
}

inline uint32_t rt_of(uint32_t instruction) { return (instruction >> 16) & 31; }
inline uint32_t rd_of(uint32_t instruction) { return (instruction >> 11) & 31; }

// Makes every existing shadow stale at once by moving s_gen on. Inside a suppressed section it
// only leaves a request, which pgxp_suppress_end carries out.
void advance_generation() {
  if (s_suppress > 0) {
    s_deferred_invalidate = 1;
    return;
  }
  // Restarting at 1 would make shadows left from the first generations current again, so every
  // array is zeroed before the counter is reused.
  if (s_gen == 0xFFFFFFFFu) {
    if (s_ram) std::memset(s_ram, 0, sizeof(PGXPValue) * kRamShadows);
    std::memset(s_scratch, 0, sizeof s_scratch);
    std::memset(s_gpr, 0, sizeof s_gpr);
    std::memset(s_gte, 0, sizeof s_gte);
    std::memset(s_sxy, 0, sizeof s_sxy);
    s_sxyp_own = 0;
    s_gen = 1;
  } else {
    ++s_gen;
  }
}

inline void set_gpr(uint32_t r, const PGXPValue& v) {
  // Register 0 is hardwired to zero on the CPU, so a transfer into it must leave no shadow behind.
  if (r != 0) s_gpr[r] = v;
}

// Integer output of a vertex lookup that found nothing usable.
int native_vertex(int32_t sx, int32_t sy, int32_t* x, int32_t* y, uint16_t* z) {
  ++s_stats.native;
  // Converts to 16.16; the shift is done unsigned because sx may be negative. For example -3
  // becomes 0xFFFD0000, which is -3.0.
  if (x) *x = int32_t(uint32_t(sx) << 16);
  if (y) *y = int32_t(uint32_t(sy) << 16);
  if (z) *z = 0;
  return 0;
}

}  // namespace

PGXPValue* memory_shadow(uint32_t address) { return mem_shadow(address); }

}  // namespace Pgxp
}  // namespace Tarnwheel

using namespace Tarnwheel::Pgxp;

extern "C" {

int32_t g_pgxp_active = 0;

const PgxpHooksTable pgxp_hooks_table = {psx_pgxp_load, psx_pgxp_store, psx_pgxp_alu, psx_pgxp_muldiv,
                                         psx_pgxp_cop2};

// ---- memory hooks --------------------------------------------------------

void psx_pgxp_load(CPUState*, uint32_t instruction, uint32_t address, uint32_t value) {
  // g_pgxp_active already combines the switch and the suppression depth, so this one test is the
  // whole gate of each instruction hook.
  if (!g_pgxp_active) return;
  const uint32_t rt = rt_of(instruction);
  if (rt == 0) return;
  const PGXPValue* m = mem_shadow(address);
  switch (instruction >> 26) {
    case 0x23:  // LW
      s_gpr[rt] = m ? copy_or_invalid(*m, value) : invalid(value);
      return;
    case 0x21:
    case 0x25: {  // LH, LHU: the high half is exact, the low half may be precise
      PGXPValue v{0, hi_exact(value), 0, kY, value, s_gen};
      if (m && current(*m)) {
        // A halfword always lands in the low half of the register, so a precise Y read from
        // address + 2 becomes the register's X. The half remembered in the shadow must equal the
        // one loaded, otherwise memory changed without the shadow following.
        const bool high = (address & 2) != 0;
        const uint16_t bit = high ? kY : kX;
        const uint32_t half = high ? (m->value >> 16) : (m->value & 0xFFFFu);
        if ((m->flags & bit) && half == (value & 0xFFFFu)) {
          v.x = high ? m->y : m->x;
          v.flags = kX | kY;
        }
      }
      s_gpr[rt] = v;
      return;
    }
    default:
      s_gpr[rt] = invalid(value);
      return;
  }
}

void psx_pgxp_store(CPUState*, uint32_t instruction, uint32_t address, uint32_t value) {
  if (!g_pgxp_active) return;
  PGXPValue* m = mem_shadow(address);
  if (!m) return;
  const uint32_t rt = rt_of(instruction);
  switch (instruction >> 26) {
    // Register 0 is handled apart because no shadow is kept for it; the stored word is then simply
    // zero.
    case 0x2B:  // SW
      *m = rt != 0 ? copy_or_invalid(s_gpr[rt], value) : invalid(value);
      return;
    case 0x29: {  // SH
      const bool high = (address & 2) != 0;
      const uint32_t half = value & 0xFFFFu;
      const uint16_t bit = high ? kY : kX;
      // A stale shadow is restarted with only this half filled in, so nothing of the old
      // generation mixes with the new store. Two stores can build a whole vertex: 0x0064 at offset
      // 0, then 0x0032 at offset 2, give the value 0x00320064, with both flags set if both source
      // registers had a precise X.
      if (!current(*m)) {
        *m = PGXPValue{0, 0, 0, 0, high ? half << 16 : half, s_gen};
      } else {
        m->value = high ? (m->value & 0xFFFFu) | half << 16 : (m->value & 0xFFFF0000u) | half;
        // The written half loses its precision until the check below restores it, and the depth
        // goes too, since it belonged to the former whole position.
        m->flags = uint16_t(m->flags & ~(bit | kZ));
      }
      const PGXPValue& r = s_gpr[rt];
      if (rt != 0 && current(r) && (r.flags & kX) && (r.value & 0xFFFFu) == half) {
        if (high) m->y = r.x;
        else m->x = r.x;
        m->flags = uint16_t(m->flags | bit);
      }
      return;
    }
    case 0x28: {  // SB
      // Patches the remembered word so that its other half stays usable. With address & 3 equal to
      // 2 the shift is 16, bits 16-23 are replaced, and Y and depth are dropped while X survives.
      if (!current(*m)) return;
      const uint32_t shift = (address & 3) * 8;
      m->value = (m->value & ~(0xFFu << shift)) | (value & 0xFFu) << shift;
      m->flags = uint16_t(m->flags & ~((address & 2) ? kY | kZ : kX | kZ));
      m->z = 0;
      return;
    }
    default:  // SWL, SWR
      // Generation 0 is never current, so this drops the whole shadow without working out which
      // bytes were merged.
      m->gen = 0;
      return;
  }
}

void psx_pgxp_cop2(CPUState*, uint32_t instruction, uint32_t value, uint32_t address) {
  if (!g_pgxp_active) return;
  const uint32_t rt = rt_of(instruction), rd = rd_of(instruction);
  switch (instruction >> 26) {
    case 0x32: {  // LWC2
      const PGXPValue* m = mem_shadow(address);
      gte_shadow_slot(rt) = m ? copy_or_invalid(*m, value) : invalid(value);
      return;
    }
    case 0x3A:  // SWC2
      // Unlike a CPU register, GTE data register 0 is an ordinary register, so rt needs no special
      // case here.
      if (PGXPValue* m = mem_shadow(address)) *m = copy_or_invalid(gte_shadow(rt), value);
      return;
    case 0x12:
      // GTE commands share this opcode but have bit 25 set, so their field is 16 or more and they
      // fall to the default, as does CTC2.
      switch ((instruction >> 21) & 31) {
        case 0:  // MFC2
          set_gpr(rt, copy_or_invalid(gte_shadow(rd), value));
          return;
        case 2:  // CFC2
          // Control registers have no shadows, so nothing precise can come out of one.
          set_gpr(rt, invalid(value));
          return;
        case 4:  // MTC2
          gte_shadow_slot(rd) = rt != 0 ? copy_or_invalid(s_gpr[rt], value) : invalid(value);
          return;
        default:
          return;
      }
    default:
      return;
  }
}

void psx_pgxp_muldiv(CPUState*, uint32_t, uint32_t hi, uint32_t lo, uint32_t, uint32_t) {
  if (!g_pgxp_active) return;
  s_gpr[kHi] = invalid(hi);
  s_gpr[kLo] = invalid(lo);
}

// ---- GTE side --------------------------------------------------------------

void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t sz3, uint32_t sxy2_word) {
  push_sxy(x, y, sz3, sxy2_word);
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value) {
  // Tests suppression rather than g_pgxp_active: the screen FIFO's shadows are also pushed for the
  // precise facing test while PGXP is off, and a register write must replace them then too.
  if (s_suppress > 0 || reg > 31) return;
  gte_shadow_slot(reg) = invalid(value);
}

void pgxp_store_gte_reg(uint32_t address, uint32_t reg) {
  PGXPValue* m = mem_shadow(address);
  const PGXPValue& g = gte_shadow(reg & 31);
  // With no current shadow in the register the memory shadow is left as it was; readers that
  // compare its value with the actual word then reject it if the word has changed.
  if (!m || !current(g)) return;
  ++s_stats.swc2_stores;
  *m = g;
}

// Index 0-3 selects data registers 12-15, SXY0 to SXYP. Both halves must be precise, and with
// check set the shadow must also describe exactly the given word.
int pgxp_get_gte_sxy_checked(uint32_t i, uint32_t word, int check, int32_t* x, int32_t* y) {
  if (i > 3) return 0;
  const PGXPValue& g = gte_shadow(12 + i);
  if (!current(g) || (g.flags & (kX | kY)) != (kX | kY)) return 0;
  if (check && g.value != word) return 0;
  if (x) *x = g.x;
  if (y) *y = g.y;
  return 1;
}

int pgxp_get_gte_sxy(uint32_t i, int32_t* x, int32_t* y) { return pgxp_get_gte_sxy_checked(i, 0, 0, x, y); }

// Succeeds only with a non-zero depth. A position without depth is still written to the outputs
// although the result is 0, so callers must go by the return value.
int pgxp_load_precise_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  if (!s_enabled) return 0;
  const PGXPValue* m = mem_shadow(address);
  if (!m || !current(*m) || m->value != word || (m->flags & (kX | kY)) != (kX | kY)) return 0;
  const uint16_t depth = (m->flags & kZ) ? m->z : 0;
  if (x) *x = m->x;
  if (y) *y = m->y;
  if (z) *z = depth;
  return depth != 0 ? 1 : 0;
}

// ---- the GPU's lookup --------------------------------------------------------

int pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t sx, int32_t sy, int32_t* x,
                            int32_t* y, uint16_t* z) {
  // Tries the shadow of the vertex's address first, then the correction cache, which is keyed by
  // screen position and supplies no depth. Returns 2 or 1 for these sources and 0 for the plain
  // integer position. It tests s_enabled, so a suppressed section does not stop it.
  ++s_stats.lookups;
  int32_t cx = 0, cy = 0;
  uint16_t cz = 0;
  int source = 0;
  if (s_enabled) {
    const PGXPValue* m = mem_shadow(address);
    if (m && current(*m) && (m->flags & (kX | kY))) {
      if (m->value == word && (m->flags & (kX | kY)) == (kX | kY)) {
        cx = m->x;
        cy = m->y;
        cz = (m->flags & kZ) ? m->z : 0;
        source = 2;
      } else {
        ++s_stats.value_mismatch;
      }
    }
  }
  if (source == 0) {
    if (!gte_geometry_correction_lookup(word, &cx, &cy)) return native_vertex(sx, sy, x, y, z);
    cz = 0;
    source = 1;
  }
  // The precise position must floor to the integer one the GPU is drawing. The arithmetic shift
  // rounds down, so -2.75 belongs to pixel -3.
  if ((cx >> 16) != sx || (cy >> 16) != sy) {
    ++s_stats.trunc_reject;
    return native_vertex(sx, sy, x, y, z);
  }
  // After the check above the fraction lies between 0 and 1, so only an upper bound is needed.
  // With a tolerance of 0.5, 100.25 is kept for pixel 100, while 100.75 is rejected and the vertex
  // becomes 100.0.
  if (s_tolerance >= 0.0f) {
    const float fx = float(int64_t(cx) - int64_t(sx) * 65536) / 65536.0f;
    const float fy = float(int64_t(cy) - int64_t(sy) * 65536) / 65536.0f;
    if (fx > s_tolerance || fy > s_tolerance) {
      ++s_stats.tolerance_reject;
      return native_vertex(sx, sy, x, y, z);
    }
  }
  if (source == 2) ++s_stats.dataflow_hit;
  else ++s_stats.fallback_hit;
  if (cz != 0) ++s_stats.w_valid;
  if (x) *x = cx;
  if (y) *y = cy;
  if (z) *z = cz;
  return source;
}

// ---- switches ------------------------------------------------------------------

void pgxp_set_enabled(int on) {
  on = on != 0;
  // The RAM shadows must exist before the switch goes on; if the allocation fails, PGXP stays off.
  if (on && !s_ram) {
    s_ram = static_cast<PGXPValue*>(precision_table_alloc(sizeof(PGXPValue) * kRamShadows));
    if (!s_ram) on = 0;
  }
  if (on == s_enabled) return;
  s_enabled = on;
  // Must follow the assignment, because the refresh reads the new state back through
  // pgxp_enabled().
  Tarnwheel::GTE::precision_hooks_refresh();
  if (s_suppress > 0) {
    s_deferred_invalidate = 1;
    g_pgxp_active = 0;
  } else {
    // Shadows are made stale before the hooks run again, since they did not follow the stores made
    // while tracking was off.
    advance_generation();
    g_pgxp_active = s_enabled;
  }
}

int pgxp_enabled(void) { return s_enabled; }

int pgxp_set_cpu_mode(int on) {
  s_cpu_mode = on != 0;
  return s_cpu_mode;
}

int pgxp_cpu_mode(void) { return s_cpu_mode; }
void pgxp_set_tolerance(float tolerance) { s_tolerance = tolerance; }
float pgxp_tolerance(void) { return s_tolerance; }

int pgxp_suppress_begin(void) {
  ++s_suppress;
  g_pgxp_active = (s_suppress == 0 && s_enabled) ? 1 : 0;
  return g_pgxp_active;
}

void pgxp_suppress_end(void) {
  if (s_suppress == 0) return;
  // The depth has to reach 0 before advance_generation is called, or the invalidation would only
  // be deferred again. An end without a begin is ignored above.
  if (--s_suppress == 0) {
    if (s_deferred_invalidate) {
      s_deferred_invalidate = 0;
      advance_generation();
    }
    g_pgxp_active = s_enabled;
  }
}

void pgxp_invalidate_all(void) { advance_generation(); }

void pgxp_get_stats(PgxpStats* out) {
  if (out) *out = s_stats;
}

// ---- test hooks ------------------------------------------------------------------

void pgxp_test_seed_gte_sxy(uint32_t i, uint32_t word, int32_t x, int32_t y, uint16_t z, int current_gen) {
  if (i > 3) return;
  // A zero z leaves the depth flag clear, and a zero current_gen seeds a shadow that is stale from
  // the start.
  gte_shadow_slot(12 + i) = PGXPValue{x, y, z, uint16_t(z ? kX | kY | kZ : kX | kY), word, current_gen ? s_gen : 0u};
}

void pgxp_test_get_gte_sxy(uint32_t i, uint32_t* word, int32_t* x, int32_t* y, uint16_t* z, int* valid) {
  if (i > 3) return;
  const PGXPValue& g = gte_shadow(12 + i);
  if (word) *word = g.value;
  if (x) *x = g.x;
  if (y) *y = g.y;
  if (z) *z = g.z;
  // One precise half is enough to count as valid here, whereas pgxp_get_gte_sxy demands both.
  if (valid) *valid = current(g) && (g.flags & (kX | kY)) ? 1 : 0;
}

uint32_t pgxp_test_generation(void) { return s_gen; }
// Sets the counter directly and clears nothing; 0xFFFFFFFF makes the next invalidation take the
// wrap path. Passing 0 would break the rule that generation 0 is never current.
void pgxp_test_set_generation(uint32_t g) { s_gen = g; }
int pgxp_test_suppress_depth(void) { return s_suppress; }
int pgxp_test_active(void) { return g_pgxp_active; }

}  // extern "C"
