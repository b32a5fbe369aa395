// PGXP through integer arithmetic: keeps the precise shadows of packed
// screen coordinates alive across moves (always) and across LUI/ORI
// constants, immediate and register additions, OR of disjoint halves,
// 16-bit shifts and HI/LO moves (in CPU mode). State: none of its own; it
// writes the register shadows owned by core/gte/pgxp.cpp. Invariant: every
// instruction it is called for leaves its destination with a current shadow
// (possibly the invalid one); r0's shadow is never written.
#include <stdint.h>

#include "core/gte/pgxp.h"
#include "core/gte/pgxp_shadow.h"

namespace Tarnwheel {
namespace Pgxp {
namespace {

// An operand's halves as 16.16 values: the shadow's precise value where it
// is current, valid and still describes that half of value, else the
// integer half; valid marks the precise ones (kX, kY).
struct Halves {
  int32_t x, y;
  uint32_t value;
  uint16_t valid;
};

inline Halves operand(uint32_t reg, uint32_t value) {
  Halves h{lo_exact(value), hi_exact(value), value, 0};
  const PGXPValue& s = s_gpr[reg];
  if (reg != 0 && current(s)) {
    const uint32_t diff = s.value ^ value;
    if ((s.flags & kX) && !(diff & 0xFFFFu)) {
      h.x = s.x;
      h.valid |= kX;
    }
    if ((s.flags & kY) && !(diff >> 16)) {
      h.y = s.y;
      h.valid |= kY;
    }
  }
  return h;
}

// A move: the other operand's shadow when current, else invalid.
inline PGXPValue moved(uint32_t reg, uint32_t result) {
  return reg != 0 ? copy_or_invalid(s_gpr[reg], result) : invalid(result);
}

// ADD/ADDU/SUB/SUBU of two non-zero registers in CPU mode.
inline PGXPValue add_halves(const Halves& a, const Halves& b, bool sub, uint32_t result) {
  const int32_t la = int32_t(a.value & 0xFFFFu), lb = int32_t(b.value & 0xFFFFu);
  const int32_t low = sub ? la - lb : la + lb;
  if (low < 0 || low > 0xFFFF || !(a.valid | b.valid)) return invalid(result);
  PGXPValue v{0, 0, 0, kX | kY, result, s_gen};
  if (sub) {
    v.x = int32_t(uint32_t(a.x) - uint32_t(b.x));
    v.y = int32_t(uint32_t(a.y) - uint32_t(b.y));
  } else {
    v.x = int32_t(uint32_t(a.x) + uint32_t(b.x));
    v.y = int32_t(uint32_t(a.y) + uint32_t(b.y));
  }
  return v;
}

// OR of two registers with no common bits: each half from the operand
// that holds it.
inline PGXPValue or_disjoint(const Halves& a, const Halves& b, uint32_t result) {
  PGXPValue v = invalid(result);
  if (a.value & b.value) return v;
  if ((result & 0xFFFFu) == 0) {
    v.flags |= kX;
  } else {
    const Halves& s = (a.value & 0xFFFFu) ? a : b;
    if (s.valid & kX) {
      v.x = s.x;
      v.flags |= kX;
    }
  }
  if ((result >> 16) == 0) {
    v.flags |= kY;
  } else {
    const Halves& s = (a.value >> 16) ? a : b;
    if (s.valid & kY) {
      v.y = s.y;
      v.flags |= kY;
    }
  }
  return v;
}

// A shift by exactly 16 moves one half's precise value into the other.
inline PGXPValue shift16(uint32_t rt, uint32_t value, bool left, uint32_t result) {
  PGXPValue v = invalid(result);
  if (rt == 0 || !current(s_gpr[rt])) return v;
  const Halves s = operand(rt, value);
  if (left) {
    if (s.valid & kX) {
      v.y = s.x;
      v.x = 0;
      v.flags = kX | kY;
    }
  } else {
    v.y = hi_exact(result);
    v.flags = kY;
    if (s.valid & kY) {
      v.x = s.y;
      v.flags |= kX;
    }
  }
  return v;
}

PGXPValue immediate_form(uint32_t op, uint32_t rs, uint32_t imm, uint32_t result, uint32_t operand1) {
  switch (op) {
    case 0x0F:  // LUI
      return PGXPValue{0, hi_exact(result), 0, kX | kY, result, s_gen};
    case 0x08:
    case 0x09: {  // ADDI, ADDIU
      if (imm == 0) return moved(rs, result);
      if (!s_cpu_mode) return invalid(result);
      const Halves a = operand(rs, operand1);
      if (!a.valid) return invalid(result);
      const int32_t simm = int32_t(int16_t(imm));
      const int32_t low = int32_t(operand1 & 0xFFFFu) + simm;
      if (low < 0 || low > 0xFFFF) return invalid(result);
      return PGXPValue{int32_t(uint32_t(a.x) + (uint32_t(simm) << 16)), a.y, 0, kX | kY, result, s_gen};
    }
    case 0x0D: {  // ORI
      if (imm == 0) {
        if (rs == 0) return invalid(result);
        PGXPValue v = invalid(result);
        const PGXPValue& s = s_gpr[rs];
        if (current(s)) {
          if ((s.flags & kY) && (s.value >> 16) == (result >> 16)) {
            v.y = s.y;
            v.flags |= kY;
          }
          if ((s.flags & kX) && (s.value & 0xFFFFu) == (result & 0xFFFFu)) {
            v.x = s.x;
            v.flags |= kX;
          }
        }
        return v;
      }
      if (!s_cpu_mode || (operand1 & 0xFFFFu) != 0) return invalid(result);
      PGXPValue v{int32_t(imm << 16), 0, 0, kX, result, s_gen};
      const PGXPValue& s = s_gpr[rs];
      if (rs != 0 && current(s) && (s.flags & kY) && (s.value >> 16) == (result >> 16)) {
        v.y = s.y;
        v.flags |= kY;
      }
      return v;
    }
    default:
      return invalid(result);
  }
}

PGXPValue register_form(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t sa, uint32_t result,
                        uint32_t operand1, uint32_t operand2) {
  switch (funct) {
    case 0x20:
    case 0x21:  // ADD, ADDU
    case 0x25:  // OR
      if (rs == 0) return moved(rt, result);
      if (rt == 0) return moved(rs, result);
      if (!s_cpu_mode) return invalid(result);
      if (funct == 0x25) return or_disjoint(operand(rs, operand1), operand(rt, operand2), result);
      return add_halves(operand(rs, operand1), operand(rt, operand2), false, result);
    case 0x22:
    case 0x23:  // SUB, SUBU: only x - 0 is a move (0 - x negates)
      if (rt == 0) return moved(rs, result);
      if (rs == 0 || !s_cpu_mode) return invalid(result);
      return add_halves(operand(rs, operand1), operand(rt, operand2), true, result);
    case 0x00:
    case 0x02:
    case 0x03:
      if (!s_cpu_mode || sa != 16) return invalid(result);
      return shift16(rt, operand1, funct == 0x00, result);
    case 0x04:
    case 0x06:
    case 0x07:
      if (!s_cpu_mode || (operand2 & 0x1Fu) != 16) return invalid(result);
      return shift16(rt, operand1, funct == 0x04, result);
    case 0x10:  // MFHI
    case 0x12:  // MFLO
      if (!s_cpu_mode) return invalid(result);
      return copy_or_invalid(s_gpr[funct == 0x10 ? kHi : kLo], result);
    default:
      return invalid(result);
  }
}

}  // namespace
}  // namespace Pgxp
}  // namespace Tarnwheel

using namespace Tarnwheel::Pgxp;

extern "C" void psx_pgxp_alu(CPUState*, uint32_t instruction, uint32_t result, uint32_t operand1,
                             uint32_t operand2) {
  if (!g_pgxp_active) return;
  const uint32_t op = instruction >> 26;
  const uint32_t rs = (instruction >> 21) & 31, rt = (instruction >> 16) & 31;
  // Most arithmetic meets no operand with a precise half: then only LUI,
  // ORI, OR (exact zero halves), shifts (exact halves) and HI/LO moves can
  // leave anything but an invalid shadow.
  auto precise = [](const PGXPValue& v) { return current(v) && (v.flags & (kX | kY)) != 0; };
  if (op == 0) {
    const uint32_t funct = instruction & 63;
    if (funct >= 0x20 && funct != 0x25 && !precise(s_gpr[rs]) && !precise(s_gpr[rt])) {
      const uint32_t rd = (instruction >> 11) & 31;
      if (rd != 0) s_gpr[rd] = invalid(result);
      return;
    }
    if (funct == 0x11 || funct == 0x13) {  // MTHI, MTLO: the destination is HI or LO
      s_gpr[funct == 0x11 ? kHi : kLo] = s_cpu_mode ? moved(rs, operand1) : invalid(operand1);
      return;
    }
    const uint32_t rd = (instruction >> 11) & 31;
    if (rd == 0) return;
    s_gpr[rd] = register_form(funct, rs, rt, (instruction >> 6) & 31, result, operand1, operand2);
    return;
  }
  if (rt == 0) return;
  if (op != 0x0F && op != 0x0D && !precise(s_gpr[rs])) {
    s_gpr[rt] = invalid(result);
    return;
  }
  s_gpr[rt] = immediate_form(op, rs, instruction & 0xFFFFu, result, operand1);
}
