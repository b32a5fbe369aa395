// The operands the interpreter hands PGXP's arithmetic hook for each
// instruction form that calls it, and that it calls it only while PGXP is
// active: one instruction at a time through dirty_ram_dispatch.
#include <gtest/gtest.h>

#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {
struct AluCall {
  uint32_t instruction, result, operand1, operand2;
};
std::vector<AluCall> g_alu_calls;
}  // namespace

extern "C" void __real_psx_pgxp_alu(CPUState*, uint32_t, uint32_t, uint32_t, uint32_t);
extern "C" void __wrap_psx_pgxp_alu(CPUState* cpu, uint32_t instruction, uint32_t result, uint32_t operand1,
                                    uint32_t operand2) {
  g_alu_calls.push_back({instruction, result, operand1, operand2});
  __real_psx_pgxp_alu(cpu, instruction, result, operand1, operand2);
}

namespace {

using namespace tw_test;

constexpr uint32_t B = 0x80100000u;

uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu);
}
uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return rs << 21 | rt << 16 | rd << 11 | sa << 6 | funct;
}

class InterpPgxp : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(3));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    g_psx_load_delay = 1;
  }
  void TearDown() override {
    pgxp_set_enabled(0);
    pgxp_set_cpu_mode(0);
    memory_set_sr_ptr(nullptr);
  }
  // The word the store programs write to.
  static constexpr uint32_t D = 0x80180000u;
  // Runs r8 = 0x00320064 (LUI, ORI), then `middle`, then stores register
  // `stored` to D.
  void run_store_program(uint32_t middle, uint32_t stored) {
    const uint32_t prog[] = {I(0x0F, 0, 8, 0x0032), I(0x0D, 8, 8, 0x0064), middle, I(0x0F, 0, 10, 0x8018),
                             I(0x2B, 10, stored, 0), 0};
    for (uint32_t i = 0; i < 6; ++i) psx_write_word(B + 4 * i, prog[i]);
    dirty_ram_mark_executable_range(B & 0x1FFFFF, 0x1000);
    EXPECT_EQ(dirty_ram_dispatch(&cpu, B, B + 20), 1);
  }
  // Runs one instruction with r1, r2, r5, HI and LO set; returns the hook
  // calls it made.
  std::vector<AluCall> step(uint32_t instruction) {
    psx_write_word(B, instruction);
    psx_write_word(B + 4, 0);
    dirty_ram_mark_executable_range(B & 0x1FFFFF, 0x1000);
    cpu.gpr[1] = 0x00050010u;
    cpu.gpr[2] = 0x00030004u;
    cpu.gpr[5] = 48;
    cpu.hi = 0x11112222u;
    cpu.lo = 0x33334444u;
    g_alu_calls.clear();
    EXPECT_EQ(dirty_ram_dispatch(&cpu, B, B + 4), 1);
    return g_alu_calls;
  }
};

TEST_F(InterpPgxp, EachFormPassesItsOperands) {
  const uint32_t r1 = 0x00050010u, r2 = 0x00030004u, hi = 0x11112222u, lo = 0x33334444u;
  struct Case {
    const char* what;
    uint32_t instruction, result, operand1, operand2;
  } cases[] = {
      {"ADDIU: rs value and immediate", I(0x09, 1, 3, 0xFFFC), r1 - 4, r1, 0xFFFFFFFCu},
      {"ADDI", I(0x08, 1, 3, 0x0010), r1 + 16, r1, 0x10},
      {"ORI: the zero-extended immediate", I(0x0D, 1, 3, 0x8000), r1 | 0x8000, r1, 0x8000},
      {"LUI: 0 and 0", I(0x0F, 0, 3, 0x1234), 0x12340000u, 0, 0},
      {"ADD", R(0x20, 1, 2, 3), r1 + r2, r1, r2},
      {"ADDU", R(0x21, 1, 2, 3), r1 + r2, r1, r2},
      {"SUB", R(0x22, 1, 2, 3), r1 - r2, r1, r2},
      {"SUBU", R(0x23, 1, 2, 3), r1 - r2, r1, r2},
      {"OR", R(0x25, 1, 2, 3), r1 | r2, r1, r2},
      {"SLL: rt value and sa", R(0x00, 0, 1, 3, 16), r1 << 16, r1, 16},
      {"SRL", R(0x02, 0, 1, 3, 16), r1 >> 16, r1, 16},
      {"SRA", R(0x03, 0, 1, 3, 4), r1 >> 4, r1, 4},
      {"SLLV: rt value and rs value", R(0x04, 5, 1, 3), r1 << 16, r1, 48},
      {"SRLV", R(0x06, 5, 1, 3), r1 >> 16, r1, 48},
      {"SRAV", R(0x07, 5, 1, 3), r1 >> 16, r1, 48},
      {"MFHI: the value and 0", R(0x10, 0, 0, 3), hi, hi, 0},
      {"MFLO", R(0x12, 0, 0, 3), lo, lo, 0},
      {"MTHI", R(0x11, 1, 0, 0), r1, r1, 0},
      {"MTLO", R(0x13, 1, 0, 0), r1, r1, 0},
      // The forms that never keep a precise half still reach the hook, which
      // drops the destination's old shadow.
      {"AND", R(0x24, 1, 2, 3), r1 & r2, r1, r2},
      {"XOR", R(0x26, 1, 2, 3), r1 ^ r2, r1, r2},
      {"NOR", R(0x27, 1, 2, 3), ~(r1 | r2), r1, r2},
      {"SLT", R(0x2A, 2, 1, 3), 1, r2, r1},
      {"SLTU", R(0x2B, 1, 2, 3), 0, r1, r2},
      {"ANDI", I(0x0C, 1, 3, 0x8010), r1 & 0x8010, r1, 0x8010},
      {"XORI", I(0x0E, 1, 3, 0x8010), r1 ^ 0x8010, r1, 0x8010},
      {"SLTI: the sign-extended immediate", I(0x0A, 1, 3, 0xFFFF), 0, r1, 0xFFFFFFFFu},
      {"SLTIU", I(0x0B, 1, 3, 0xFFFF), 1, r1, 0xFFFFFFFFu},
  };
  pgxp_set_enabled(1);
  pgxp_set_cpu_mode(1);
  ASSERT_EQ(g_pgxp_active, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto calls = step(c.instruction);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].instruction, c.instruction);
    EXPECT_EQ(calls[0].result, c.result);
    EXPECT_EQ(calls[0].operand1, c.operand1);
    EXPECT_EQ(calls[0].operand2, c.operand2);
  }
  // PGXP off: no calls.
  pgxp_set_enabled(0);
  EXPECT_TRUE(step(R(0x21, 1, 2, 3)).empty());
}

// Through the interpreter, a screen word built with LUI/ORI, copied with
// ADDIU and offset in CPU mode keeps exact halves into memory.
TEST_F(InterpPgxp, ConstantsBuiltInRegistersReachMemoryPrecise) {
  pgxp_set_enabled(1);
  pgxp_set_cpu_mode(1);
  // r8 = 0x00320064, r9 = r8 + 0x10, stored.
  run_store_program(I(0x09, 8, 9, 0x0010), 9);
  ASSERT_EQ(psx_read_word(D), 0x00320074u);
  int32_t x = 0, y = 0;
  EXPECT_EQ(pgxp_get_precise_vertex(D & 0x1FFFFFu, 0x00320074u, 0x74, 0x32, &x, &y, nullptr), 2);
  EXPECT_EQ(x, 0x74 << 16);
  EXPECT_EQ(y, 0x32 << 16);
}

// A bitwise result is never a precise coordinate: AND of a precise word
// with itself leaves the same bits, but the store must not carry the old
// shadow along.
TEST_F(InterpPgxp, BitwiseResultsDropThePreciseShadow) {
  pgxp_set_enabled(1);
  pgxp_set_cpu_mode(1);
  // r8 = 0x00320064, r8 &= r8, stored.
  run_store_program(R(0x24, 8, 8, 8), 8);
  ASSERT_EQ(psx_read_word(D), 0x00320064u);
  int32_t x = 0, y = 0;
  EXPECT_EQ(pgxp_get_precise_vertex(D & 0x1FFFFFu, 0x00320064u, 0x64, 0x32, &x, &y, nullptr), 0);
}

}  // namespace
