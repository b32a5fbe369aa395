// PGXP through integer arithmetic: encoded instruction words with operand
// shadows, checked against the destination's shadow, with CPU mode on and
// off.
#include <gtest/gtest.h>

#include <string>

#include "core/gte/pgxp.h"
#include "core/gte/pgxp_shadow.h"

using namespace Tarnwheel::Pgxp;

namespace {

// Only the immediate is masked, so a value wider than 16 bits cannot spill into rt; the register
// numbers and opcode must already fit their fields.
uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu);
}
// The opcode field stays zero, which leaves funct to select the operation.
uint32_t rtype(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa, uint32_t funct) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}
// x takes the low half and y the high half. Going through uint16_t keeps the sign bits of a
// negative x out of y.
uint32_t pack(int x, int y) { return uint32_t(uint16_t(y)) << 16 | uint16_t(x); }
// Converts to 16.16 fixed point: 100.25 becomes 6569984. The coordinates used below are multiples
// of a quarter, so nothing is lost to truncation.
int32_t fx(double v) { return int32_t(v * 65536.0); }
// x and y are given apart from the word because they carry the fraction the packed integers lack.
// A z of 0 means no depth, giving flags 3 (both halves) instead of 7.
PGXPValue precise(uint32_t word, double x, double y, uint16_t z = 0) {
  return PGXPValue{fx(x), fx(y), z, uint16_t(z ? 7 : 3), word, s_gen};
}

constexpr uint32_t ADDIU = 0x09, ADDI = 0x08, ORI = 0x0D, LUI = 0x0F, ANDI = 0x0C, XORI = 0x0E, SLTI = 0x0A,
                   SLTIU = 0x0B;

class PgxpAlu : public ::testing::Test {
 protected:
  // Suppression is a global nesting count, and psx_pgxp_alu writes nothing while it is raised, so
  // any leftover depth is unwound before the tests run.
  void SetUp() override {
    while (pgxp_test_suppress_depth() > 0) pgxp_suppress_end();
    pgxp_set_enabled(1);
    pgxp_invalidate_all();
  }
  // The mode is global and SetUp does not set it, so it is put back here for whatever runs next.
  void TearDown() override { pgxp_set_cpu_mode(0); }
};

// Flags must match exactly, while x, y and z are compared only when their bit is set. Zeros beside
// a clear bit are therefore just fillers.
struct Expect {
  uint16_t flags;  // 0xFFFF: only "current with no valid half" is checked
  int32_t x, y;
  uint16_t z;
};

// Runs instruction with the operand shadows seeded in r8 (rs) and r9 (rt),
// destination r10 (stale before), and checks r10's shadow.
void check(const char* what, uint32_t instruction, uint32_t result, uint32_t op1, uint32_t op2,
           const PGXPValue* rs_shadow, const PGXPValue* rt_shadow, const Expect& e) {
  SCOPED_TRACE(what);
  // Makes every register stale first, so an operand passed as null has no usable shadow and r10
  // cannot pass on what an earlier case left there.
  pgxp_invalidate_all();
  if (rs_shadow) {
    s_gpr[8] = *rs_shadow;
    // The seed may have been built under an earlier generation, so it is stamped with the present
    // one to count as current.
    s_gpr[8].gen = s_gen;
  }
  if (rt_shadow) {
    s_gpr[9] = *rt_shadow;
    s_gpr[9].gen = s_gen;
  }
  psx_pgxp_alu(nullptr, instruction, result, op1, op2);
  const PGXPValue& d = s_gpr[10];
  // Required even when no half is valid: the ALU hook must still write the destination. A failure
  // here leaves only this helper, and the caller goes on to its next case.
  ASSERT_TRUE(current(d));
  EXPECT_EQ(d.value, result);
  EXPECT_EQ(d.flags, e.flags);
  if (e.flags & kX) {
    EXPECT_EQ(d.x, e.x);
  }
  if (e.flags & kY) {
    EXPECT_EQ(d.y, e.y);
  }
  if (e.flags & kZ) {
    EXPECT_EQ(d.z, e.z);
  }
}

TEST_F(PgxpAlu, MovesAndConstantsAreFollowedInEitherMode) {
  const uint32_t w = pack(100, 50);
  const PGXPValue p = precise(w, 100.25, 50.5, 300);
  for (int mode : {0, 1}) {
    pgxp_set_cpu_mode(mode);
    SCOPED_TRACE(mode ? "CPU mode" : "moves only");
    check("LUI", itype(LUI, 0, 10, 0x1234), 0x12340000u, 0, 0, nullptr, nullptr, {3, 0, 0x12340000, 0});
    check("ADDIU 0 keeps the depth", itype(ADDIU, 8, 10, 0), w, w, 0, &p, nullptr, {7, fx(100.25), fx(50.5), 300});
    check("ADDI 0 of a stale register", itype(ADDI, 8, 10, 0), w, w, 0, nullptr, nullptr, {0, 0, 0, 0});
    check("ADDU rd, rs, r0", rtype(8, 0, 10, 0, 0x21), w, w, 0, &p, nullptr, {7, fx(100.25), fx(50.5), 300});
    check("OR rd, r0, rt", rtype(0, 9, 10, 0, 0x25), w, 0, w, nullptr, &p, {7, fx(100.25), fx(50.5), 300});
    check("SUBU rd, rs, r0", rtype(8, 0, 10, 0, 0x23), w, w, 0, &p, nullptr, {7, fx(100.25), fx(50.5), 300});
    check("SUBU rd, r0, rt negates: no move", rtype(0, 9, 10, 0, 0x23), 0u - w, 0, w, nullptr, &p, {0, 0, 0, 0});
    check("ORI 0 copies the halves, not the depth", itype(ORI, 8, 10, 0), w, w, 0, &p, nullptr,
          {3, fx(100.25), fx(50.5), 0});
    // The low half 0xFFF8 is -8. Adding 0x10 gives 8 and carries 1 into the high half, so the
    // halves can no longer be followed separately.
    const PGXPValue minus8 = precise(0x0000FFF8u, -7.75, 0.0);
    check("ADDIU 0x10 with a carry out of the low half", itype(ADDIU, 8, 10, 0x10), 0x00010008u, 0x0000FFF8u,
          0x10, &minus8, nullptr, {0, 0, 0, 0});
    for (uint32_t op : {ANDI, XORI, SLTI, SLTIU})
      check("ANDI/XORI/SLTI/SLTIU", itype(op, 8, 10, 0xFF), 0x64, w, 0xFF, &p, nullptr, {0, 0, 0, 0});
    // Both operands are precise, yet neither mode may leave a valid half.
    for (uint32_t funct : {0x24u, 0x26u, 0x27u, 0x2Au, 0x2Bu})
      check("AND/XOR/NOR/SLT/SLTU", rtype(8, 9, 10, 0, funct), 1, w, w, &p, &p, {0, 0, 0, 0});
  }
}

TEST_F(PgxpAlu, ArithmeticIsFollowedOnlyInCpuMode) {
  const uint32_t w = pack(100, 50), v = pack(10, 20);
  const PGXPValue p = precise(w, 100.25, 50.5, 300), q = precise(v, 10.5, 20.25);
  const PGXPValue high = precise(pack(0, 50), 0.0, 50.5);
  // The halves add to (110, 70) and subtract to (90, 30) with no carry or borrow between them,
  // which is what lets each be followed alone.
  const uint32_t sum = w + v, diff = w - v;
  // A null rs or rt means a stale operand. With one stale operand, ADDU uses its integer halves:
  // 100.25 + 10 gives 110.25 and 50.5 + 20 gives 70.5. For ADDIU, 100 - 16 stays within the low
  // half, but 100 - 512 borrows from y and invalidates both. SLLV passes 48 because only the low
  // five bits count, making a shift of 16.
  struct Case {
    const char* what;
    uint32_t instruction, result, op1, op2;
    const PGXPValue *rs, *rt;
    Expect on;  // CPU mode; without it every case is invalid
  } cases[] = {
      {"ORI on a LUI constant", itype(ORI, 8, 10, 0x0140), 0x00F00140u, 0x00F00000u, 0x0140, nullptr, nullptr,
       {3, 0x0140 << 16, 0x00F00000, 0}},
      {"ADDIU +16", itype(ADDIU, 8, 10, 16), w + 16, w, 16, &p, nullptr, {3, fx(116.25), fx(50.5), 0}},
      {"ADDIU -16", itype(ADDIU, 8, 10, 0xFFF0), w - 16, w, 0xFFFFFFF0u, &p, nullptr, {3, fx(84.25), fx(50.5), 0}},
      {"ADDIU below 0 borrows", itype(ADDIU, 8, 10, 0xFE00), w - 512, w, 0xFFFFFE00u, &p, nullptr, {0, 0, 0, 0}},
      {"ADDIU of a stale register", itype(ADDIU, 8, 10, 16), w + 16, w, 16, nullptr, nullptr, {0, 0, 0, 0}},
      {"ADDU of two precise words", rtype(8, 9, 10, 0, 0x21), sum, w, v, &p, &q, {3, fx(110.75), fx(70.75), 0}},
      {"ADDU with one precise word", rtype(8, 9, 10, 0, 0x21), sum, w, v, &p, nullptr, {3, fx(110.25), fx(70.5), 0}},
      {"SUBU", rtype(8, 9, 10, 0, 0x23), diff, w, v, &p, &q, {3, fx(89.75), fx(30.25), 0}},
      {"SUBU with a borrow", rtype(8, 9, 10, 0, 0x23), v - w, v, w, &q, &p, {0, 0, 0, 0}},
      {"ADDU of two stale words", rtype(8, 9, 10, 0, 0x21), sum, w, v, nullptr, nullptr, {0, 0, 0, 0}},
      {"OR of disjoint halves", rtype(8, 9, 10, 0, 0x25), pack(100, 50), pack(100, 0), pack(0, 50), &p, &high,
       {1 | 2, fx(100.25), fx(50.5), 0}},
      {"OR with common bits", rtype(8, 9, 10, 0, 0x25), w | v, w, v, &p, &q, {0, 0, 0, 0}},
      {"SRL 16 moves y into x", rtype(0, 9, 10, 16, 0x02), w >> 16, w, 16, nullptr, &p, {3, fx(50.5), 0, 0}},
      {"SRA 16 of a negative y", rtype(0, 9, 10, 16, 0x03), 0xFFFFFFFFu, 0xFFFF0005u, 16, nullptr, nullptr,
       {0, 0, 0, 0}},
      {"SLL 16 moves x into y", rtype(0, 9, 10, 16, 0x00), w << 16, w, 16, nullptr, &p, {3, 0, fx(100.25), 0}},
      {"SLLV by 16", rtype(8, 9, 10, 0, 0x04), w << 16, w, 48, nullptr, &p, {3, 0, fx(100.25), 0}},
      {"SRLV by 8", rtype(8, 9, 10, 0, 0x06), w >> 8, w, 8, nullptr, &p, {0, 0, 0, 0}},
      {"SLL by 8", rtype(0, 9, 10, 8, 0x00), w << 8, w, 8, nullptr, &p, {0, 0, 0, 0}},
  };
  // Each row runs in both modes with the same operands, so only the mode can account for a
  // different outcome.
  for (const auto& c : cases) {
    for (int mode : {1, 0}) {
      pgxp_set_cpu_mode(mode);
      const std::string what = std::string(c.what) + (mode ? " (CPU mode)" : " (moves only)");
      PGXPValue pr{}, qr{};
      if (c.rs) pr = *c.rs;
      if (c.rt) qr = *c.rt;
      // The LUI constant case seeds rs itself.
      PGXPValue lui{0, int32_t(0x00F00000u), 0, 3, 0x00F00000u, 0};
      // The top six bits hold the opcode, so a null rs is replaced only in the ORI row; other rows
      // with a null rs stay stale. The zero generation in the constant is overwritten by check.
      const PGXPValue* rs = c.rs ? &pr : (c.instruction >> 26) == ORI ? &lui : nullptr;
      const Expect off{0, 0, 0, 0};
      check(what.c_str(), c.instruction, c.result, c.op1, c.op2, rs, c.rt ? &qr : nullptr, mode ? c.on : off);
    }
  }
}

TEST_F(PgxpAlu, HiLoMovesFollowInCpuModeOnly) {
  const uint32_t w = pack(100, 50);
  const PGXPValue p = precise(w, 100.25, 50.5, 300);
  for (int mode : {1, 0}) {
    pgxp_set_cpu_mode(mode);
    pgxp_invalidate_all();
    s_gpr[8] = p;
    s_gpr[8].gen = s_gen;
    // HI and LO have shadows in the same array as the general registers. The MFHI below reads what
    // this call leaves, so the order matters.
    psx_pgxp_alu(nullptr, rtype(8, 0, 0, 0, 0x11), w, w, 0);  // MTHI r8
    EXPECT_EQ(s_gpr[kHi].flags, mode ? 7 : 0);
    psx_pgxp_alu(nullptr, rtype(0, 0, 10, 0, 0x10), w, w, 0);  // MFHI r10
    EXPECT_EQ(s_gpr[10].flags, mode ? 7 : 0);
    // With CPU mode off r10 has no valid half, but it must still have been written.
    EXPECT_TRUE(current(s_gpr[10]));
    psx_pgxp_alu(nullptr, rtype(8, 0, 0, 0, 0x13), w, w, 0);  // MTLO r8
    EXPECT_EQ(s_gpr[kLo].flags, mode ? 7 : 0);
  }
  // LUI then ORI in CPU mode: both halves exact.
  pgxp_set_cpu_mode(1);
  // r8 is not seeded here: the ORI has to pick up the shadow this LUI writes. 0x0032 gives y = 50
  // and 0x0064 gives x = 100.
  psx_pgxp_alu(nullptr, itype(LUI, 0, 8, 0x0032), 0x00320000u, 0, 0);
  psx_pgxp_alu(nullptr, itype(ORI, 8, 10, 0x0064), 0x00320064u, 0x00320000u, 0x64);
  EXPECT_EQ(s_gpr[10].flags, 3);
  EXPECT_EQ(s_gpr[10].x, 100 << 16);
  EXPECT_EQ(s_gpr[10].y, 50 << 16);
  // Nothing while inactive, nothing into r0.
  const PGXPValue before = s_gpr[10];
  pgxp_suppress_begin();
  psx_pgxp_alu(nullptr, itype(LUI, 0, 10, 1), 0x10000u, 0, 0);
  pgxp_suppress_end();
  // The suppressed LUI would have stored 0x10000 over 0x00320064, so an unchanged value shows that
  // nothing was written.
  EXPECT_EQ(s_gpr[10].value, before.value);
  psx_pgxp_alu(nullptr, itype(LUI, 0, 0, 1), 0x10000u, 0, 0);
  // r0 is never seeded in this test, so its shadow stays stale unless the LUI wrongly writes it.
  EXPECT_NE(s_gpr[0].gen, s_gen);
}

}  // namespace
