// The interpreter and its dispatcher: instruction tables run through
// dirty_ram_dispatch, the cycle contract, the dirty rules and the run guards.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/cpu/instruction_timing.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "core/machine/traps.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

// The overlay loader's resident CRC, scripted while g_crc.on is set: each
// query answers the next value and alternates the flag that comes with it.
struct CrcScript {
  bool on;
  uint32_t calls, last_pc;
} g_crc;
extern "C" uint32_t __real_psx_overlay_resident_crc_at(uint32_t pc, uint32_t* known);
extern "C" uint32_t __wrap_psx_overlay_resident_crc_at(uint32_t pc, uint32_t* known) {
  if (!g_crc.on) return __real_psx_overlay_resident_crc_at(pc, known);
  ++g_crc.calls;
  g_crc.last_pc = pc;
  if (known) *known = g_crc.calls & 1u;
  return 0xC0DE0000u + g_crc.calls;
}

namespace {

using namespace tw_test;

using Words = std::vector<uint32_t>;

constexpr uint32_t B = 0x80100000u;  // code (above the overlay floor: dirty)
constexpr uint32_t D = 0x80180000u;  // data

uint32_t R(uint32_t funct, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
  return (rs << 21) | (rt << 16) | (rd << 11) | (sa << 6) | funct;
}
uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
uint32_t J(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t NOP = 0;

class Interp : public ::testing::Test {
 protected:
  CPUState cpu{};
  void SetUp() override {
    cpu = CPUState{};
    write_file(dir_ / "bios.bin", make_bios(3));
    unsetenv("PSX_RELAX_ALIGNMENT");
    unsetenv("PSX_FORCE_INTERP");
    unsetenv("PSX_RECURSION_LIMIT");
    interp_machine_reset(cpu, dir_ / "bios.bin");
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    g_psx_load_delay = 1;
    g_dirty_interp_chain_target = 0;
  }
  void TearDown() override { memory_set_sr_ptr(nullptr); }

  void put(uint32_t addr, const Words& w) {
    for (size_t i = 0; i < w.size(); ++i) psx_write_word(addr + 4 * uint32_t(i), w[i]);
  }
  uint32_t word(uint32_t addr) { return psx_read_word(addr); }

  TempDir dir_;
};

struct Case {
  const char* name;
  Words code;
  std::vector<std::pair<int, uint32_t>> regs;  // initial registers
  std::vector<std::pair<uint32_t, uint32_t>> mem;  // initial words
  uint32_t stop_index;
  std::vector<std::pair<int, uint32_t>> want_regs;
  std::vector<std::pair<uint32_t, uint32_t>> want_mem;
  uint32_t want_pc;  // 0: the stop address
  uint32_t want_hi = 0, want_lo = 0;
  bool check_hilo = false;
};

TEST_F(Interp, InstructionTable) {
  const uint32_t bytes[2] = {0x44332211u, 0x88776655u};
  const std::vector<std::pair<uint32_t, uint32_t>> data = {{D, bytes[0]}, {D + 4, bytes[1]}};
  const uint32_t r = 0xAABBCCDDu;
  const std::vector<Case> cases = {
      {"add wraps without a trap", {R(0x20, 1, 2, 3), I(0x08, 1, 4, 1), R(0x22, 5, 2, 6)},
       {{1, 0x7FFFFFFF}, {2, 1}, {5, 0x80000000u}}, {}, 3,
       {{3, 0x80000000u}, {4, 0x80000000u}, {6, 0x7FFFFFFF}}, {}, 0},
      {"shifts", {R(0x00, 0, 1, 2, 4), R(0x02, 0, 1, 3, 4), R(0x03, 0, 1, 4, 4), R(0x04, 5, 1, 6),
                  R(0x06, 5, 1, 7), R(0x07, 5, 1, 8)},
       {{1, 0x80000010u}, {5, 33}}, {}, 6,
       {{2, 0x00000100u}, {3, 0x08000001u}, {4, 0xF8000001u}, {6, 0x00000020u}, {7, 0x40000008u},
        {8, 0xC0000008u}}, {}, 0},
      {"compares and logic", {R(0x2A, 1, 2, 3), R(0x2B, 1, 2, 4), I(0x0A, 1, 5, 0xFFFF), I(0x0B, 2, 6, 0xFFFF),
                              I(0x0F, 0, 7, 0x1234), I(0x0D, 7, 7, 0x5678), I(0x0C, 7, 8, 0xFF00),
                              I(0x0E, 7, 9, 0xFFFF), R(0x27, 1, 0, 10), R(0x20, 0, 0, 0)},
       {{1, 0xFFFFFFFEu}, {2, 3}}, {}, 10,
       {{3, 1}, {4, 0}, {5, 1}, {6, 1}, {7, 0x12345678}, {8, 0x5600}, {9, 0x1234A987}, {10, 1}, {0, 0}}, {}, 0},
      {"div and divu special results",
       {R(0x1A, 1, 0, 0), R(0x12, 0, 0, 10), R(0x10, 0, 0, 11), R(0x1A, 2, 0, 0), R(0x12, 0, 0, 12),
        R(0x10, 0, 0, 13), R(0x1A, 3, 4, 0), R(0x12, 0, 0, 14), R(0x10, 0, 0, 15), R(0x1B, 1, 0, 0),
        R(0x12, 0, 0, 16), R(0x10, 0, 0, 17), R(0x1A, 2, 5, 0), R(0x12, 0, 0, 18), R(0x10, 0, 0, 19)},
       {{1, 7}, {2, uint32_t(-7)}, {3, 0x80000000u}, {4, 0xFFFFFFFFu}, {5, 2}}, {}, 15,
       {{10, 0xFFFFFFFFu}, {11, 7}, {12, 1}, {13, uint32_t(-7)}, {14, 0x80000000u}, {15, 0},
        {16, 0xFFFFFFFFu}, {17, 7}, {18, uint32_t(-3)}, {19, uint32_t(-1)}}, {}, 0},
      {"mult and multu", {R(0x18, 1, 2, 0), R(0x12, 0, 0, 3), R(0x10, 0, 0, 4), R(0x19, 5, 6, 0)},
       {{1, uint32_t(-2)}, {2, 3}, {5, 0xFFFFFFFFu}, {6, 2}}, {}, 4,
       {{3, uint32_t(-6)}, {4, 0xFFFFFFFFu}}, {}, 0, 1, 0xFFFFFFFEu, true},
      {"taken beq runs its slot and skips", {I(0x04, 0, 0, 2), I(0x09, 0, 1, 1), I(0x09, 0, 2, 2), I(0x09, 0, 3, 3)},
       {}, {}, 4, {{1, 1}, {2, 0}, {3, 3}}, {}, 0},
      {"untaken bne runs slot and fall-through", {I(0x05, 0, 0, 5), I(0x09, 0, 1, 1), I(0x09, 0, 2, 2)},
       {}, {}, 3, {{1, 1}, {2, 2}}, {}, 0},
      {"bltzal links even when not taken", {I(0x01, 1, 16, 5), NOP}, {{1, 5}}, {}, 2, {{31, B + 8}}, {}, 0},
      {"bgez on zero is taken", {I(0x01, 0, 1, 2), NOP, I(0x09, 0, 2, 2), NOP}, {}, {}, 4, {{2, 0}}, {}, 0},
      {"jal into dirty code returns through jr",
       {J(0x03, B + 16), I(0x09, 0, 4, 4), NOP, NOP, R(0x08, 31, 0, 0), I(0x09, 0, 6, 6)}, {}, {}, 2,
       {{31, B + 8}, {4, 4}, {6, 6}}, {}, 0},
      {"jalr with rd 0 links r31", {R(0x09, 7, 0, 0), NOP, NOP, NOP, R(0x08, 31, 0, 0), NOP}, {{7, B + 16}}, {}, 2,
       {{31, B + 8}}, {}, 0},
      {"special 0x0f is a no-op", {0x0000000Fu, I(0x09, 0, 1, 9)}, {}, {}, 2, {{1, 9}}, {}, 0},
      {"byte and half loads extend", {I(0x20, 1, 2, 3), I(0x24, 1, 3, 3), I(0x21, 1, 4, 2), I(0x25, 1, 5, 2)},
       {{1, D}}, {{D, 0x8000FF00u}}, 4, {{2, 0xFFFFFF80u}, {3, 0x80}, {4, 0xFFFF8000u}, {5, 0x8000}}, {}, 0},
      {"lwl at four offsets", {I(0x22, 1, 2, 0), I(0x22, 1, 3, 1), I(0x22, 1, 4, 2), I(0x22, 1, 5, 3)},
       {{1, D}, {2, r}, {3, r}, {4, r}, {5, r}}, data, 4,
       {{2, 0x11BBCCDDu}, {3, 0x2211CCDDu}, {4, 0x332211DDu}, {5, 0x44332211u}}, {}, 0},
      {"lwr at four offsets", {I(0x26, 1, 2, 0), I(0x26, 1, 3, 1), I(0x26, 1, 4, 2), I(0x26, 1, 5, 3)},
       {{1, D}, {2, r}, {3, r}, {4, r}, {5, r}}, data, 4,
       {{2, 0x44332211u}, {3, 0xAA443322u}, {4, 0xAABB4433u}, {5, 0xAABBCC44u}}, {}, 0},
      {"lwr/lwl pair reads an unaligned word", {I(0x26, 1, 2, 1), I(0x22, 1, 2, 4)}, {{1, D}}, data, 2,
       {{2, 0x55443322u}}, {}, 0},
      {"swl at four offsets", {I(0x2A, 1, 2, 0), I(0x2A, 1, 2, 5), I(0x2A, 1, 2, 10), I(0x2A, 1, 2, 15)},
       {{1, D}, {2, r}}, {{D, bytes[0]}, {D + 4, bytes[0]}, {D + 8, bytes[0]}, {D + 12, bytes[0]}}, 4, {},
       {{D, 0x443322AAu}, {D + 4, 0x4433AABBu}, {D + 8, 0x44AABBCCu}, {D + 12, 0xAABBCCDDu}}, 0},
      {"swr at four offsets", {I(0x2E, 1, 2, 0), I(0x2E, 1, 2, 5), I(0x2E, 1, 2, 10), I(0x2E, 1, 2, 15)},
       {{1, D}, {2, r}}, {{D, bytes[0]}, {D + 4, bytes[0]}, {D + 8, bytes[0]}, {D + 12, bytes[0]}}, 4, {},
       {{D, 0xAABBCCDDu}, {D + 4, 0xBBCCDD11u}, {D + 8, 0xCCDD2211u}, {D + 12, 0xDD332211u}}, 0},
      {"stores of all widths", {I(0x28, 1, 2, 1), I(0x29, 1, 2, 2), I(0x2B, 1, 2, 4)}, {{1, D}, {2, r}}, {}, 3, {},
       {{D, 0xCCDDDD00u}, {D + 4, r}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    put(B, c.code);
    for (auto [a, v] : c.mem) psx_write_word(a, v);
    for (auto [i, v] : c.regs) cpu.gpr[i] = v;
    const uint32_t stop = B + 4 * c.stop_index;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, stop), 1);
    EXPECT_EQ(cpu.pc, c.want_pc ? c.want_pc : stop);
    for (auto [i, v] : c.want_regs) EXPECT_EQ(cpu.gpr[i], v) << "r" << i;
    for (auto [a, v] : c.want_mem) EXPECT_EQ(word(a), v) << std::hex << a;
    if (c.check_hilo) {
      EXPECT_EQ(cpu.hi, c.want_hi);
      EXPECT_EQ(cpu.lo, c.want_lo);
    }
    EXPECT_EQ(g_unsupported_seen, 0);
  }
}

// A word changed in place runs as its new instruction the next time it runs,
// whatever wrote it: the running code's own store, the bus, or a write
// straight into RAM (as DMA and a loaded state make, with no store seen by
// the dispatcher). A word elsewhere whose address has the same low bits (a
// ROM word run through the exported executor) leaves the RAM word running as
// itself.
TEST_F(Interp, ChangedWordsRunAsWrittenWhateverWroteThem) {
  enum Writer { kOwnStore, kBus, kRamDirect, kAliasElsewhere };
  struct C {
    const char* name;
    Writer writer;
    uint32_t want_r1;
  };
  const uint32_t first = I(0x09, 0, 1, 1), second = I(0x09, 0, 1, 2);  // ADDIU r1, r0, 1 / 2
  const uint32_t target = B + 12;
  for (const C& c : {C{"its own store", kOwnStore, 2}, C{"the bus", kBus, 2}, C{"RAM written directly", kRamDirect, 2},
                     C{"a ROM word with the same low bits ran", kAliasElsewhere, 1}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    // SW r2, 0(r3); NOP; NOP; then the word that changes.
    put(B, {I(0x2B, 3, 2, 0), NOP, NOP, first});
    cpu.gpr[3] = D;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 16), 1);
    ASSERT_EQ(cpu.gpr[1], 1u);
    cpu.gpr[1] = 0;
    switch (c.writer) {
      case kOwnStore:
        cpu.gpr[2] = second;
        cpu.gpr[3] = target;
        break;
      case kBus: psx_write_word(target, second); break;
      case kRamDirect: std::memcpy(memory_get_ram_ptr() + (target & 0x1FFFFFu), &second, 4); break;
      case kAliasElsewhere: {
        uint32_t next = 0;
        ASSERT_EQ(exec_one_fetched(&cpu, 0xBFC00000u | (target & 0x1FFFFFu), I(0x09, 0, 4, 7), &next, nullptr), 0);
        ASSERT_EQ(cpu.gpr[4], 7u);
        break;
      }
    }
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 16), 1);
    EXPECT_EQ(cpu.pc, B + 16);
    EXPECT_EQ(cpu.gpr[1], c.want_r1);
  }
}

// Address errors: where the exception lands and what COP0 holds.
TEST_F(Interp, AddressErrors) {
  struct E {
    const char* name;
    Words code;
    uint32_t sr;
    uint32_t fault_index;  // instruction whose address goes into EPC
    uint32_t bad, code_no, vector;
    bool bd;
  };
  const std::vector<E> cases = {
      {"lw misaligned", {NOP, I(0x23, 1, 2, 2)}, 0x401, 1, D + 2, 4, 0x80000080u, false},
      {"lw misaligned with BEV", {I(0x23, 1, 2, 2)}, 0x400401, 0, D + 2, 4, 0xBFC00180u, false},
      {"lh misaligned", {I(0x21, 1, 2, 1)}, 0x1, 0, D + 1, 4, 0x80000080u, false},
      {"sw misaligned", {I(0x2B, 1, 2, 1)}, 0x1, 0, D + 1, 5, 0x80000080u, false},
      {"sh misaligned", {I(0x29, 1, 2, 3)}, 0x1, 0, D + 3, 5, 0x80000080u, false},
      {"jr to a misaligned target skips its slot", {R(0x08, 3, 0, 0), I(0x09, 0, 9, 1)}, 0x1, 0, B + 2, 4,
       0x80000080u, false},
      {"jalr to a misaligned target does not link", {R(0x09, 3, 0, 31), I(0x09, 0, 9, 1)}, 0x1, 0, B + 2, 4,
       0x80000080u, false},
      // In a branch delay slot the exception belongs to the branch.
      {"lw misaligned in a delay slot", {I(0x04, 0, 0, 4), I(0x23, 1, 2, 2)}, 0x1, 0, D + 2, 4, 0x80000080u, true},
  };
  for (const E& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    put(B, c.code);
    cpu.gpr[1] = D;
    cpu.gpr[3] = B + 2;
    cpu.gpr[31] = 0x1234;
    cpu.cop0[PSX_COP0_SR] = c.sr;
    cpu.cop0[PSX_COP0_CAUSE] = 0x300;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, 0), 1);
    EXPECT_EQ(cpu.pc, c.vector);
    EXPECT_EQ(cpu.cop0[14], B + 4 * c.fault_index);
    EXPECT_EQ(cpu.cop0[8], c.bad);
    EXPECT_EQ((cpu.cop0[13] >> 2) & 31, c.code_no);
    EXPECT_EQ(cpu.cop0[13] >> 31, c.bd ? 1u : 0u);
    EXPECT_EQ(cpu.cop0[13] & 0x300, 0x300u);
    EXPECT_EQ(cpu.cop0[12] & 0x3F, (c.sr << 2) & 0x3C);
    EXPECT_EQ(cpu.cop0[12] & ~0x3Fu, c.sr & ~0x3Fu);
    EXPECT_EQ(cpu.gpr[9], 0u);
    EXPECT_EQ(cpu.gpr[31], 0x1234u);
  }
}

// A system call in a delay slot whose handler, interpreted in a nested run,
// faults: the fault is the handler's own, not the outer branch's.
void run_handler_once(CPUState* cpu, uint32_t pc) { dirty_ram_dispatch(cpu, pc, 0); }
const PsxBiosImage kOnceImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "handler-once", 0};
const PsxBiosBackend kOnceBackend = {&kOnceImage, run_handler_once, nullptr, nullptr, 0, nullptr, 0};

TEST_F(Interp, FaultInAHandlerCalledFromADelaySlotIsTheHandlers) {
  dirty_ram_mark_executable_range(0, 0x1000);
  put(0x80000080u, {I(0x23, 1, 2, 2), NOP});  // the handler: a misaligned LW
  put(B, {I(0x04, 0, 0, 2), 0x0000000Cu, NOP, NOP});  // BEQ with SYSCALL in its slot
  cpu.gpr[1] = D;
  cpu.gpr[4] = 0x10;  // not one of the calls the trap layer serves itself
  cpu.cop0[PSX_COP0_SR] = 0x1;
  ASSERT_TRUE(psx_bios_activate(&kOnceBackend));
  const int32_t rc = dirty_ram_dispatch(&cpu, B, 0);
  psx_bios_active = nullptr;
  ASSERT_EQ(rc, 1);
  EXPECT_EQ(cpu.pc, 0x80000080u);
  EXPECT_EQ(cpu.cop0[14], 0x80000080u);  // the handler's LW
  EXPECT_EQ(cpu.cop0[8], D + 2);
  EXPECT_EQ((cpu.cop0[13] >> 2) & 31, 4u);
  EXPECT_EQ(cpu.cop0[13] >> 31, 0u);  // not in a delay slot
}

TEST_F(Interp, RelaxedAlignmentLoadsAtTheAddressAndStaysInsideRam) {
  setenv("PSX_RELAX_ALIGNMENT", "1", 1);
  dirty_ram_interp_reset_env_cache();
  put(B, {I(0x23, 1, 2, 2), I(0x23, 3, 4, 0), I(0x21, 5, 6, 0)});
  psx_write_word(D, 0x44332211u);
  psx_write_word(D + 4, 0x88776655u);
  // The last bytes of RAM and the first: a misaligned access there wraps
  // inside the array instead of reading past it.
  psx_write_word(0x801FFFFCu, 0xDDCCBBAAu);
  psx_write_word(0x80000000u, 0x00000EE1u);
  cpu.gpr[1] = D;
  cpu.gpr[3] = 0x801FFFFEu;
  cpu.gpr[5] = 0x801FFFFFu;
  const uint64_t before = g_interp_unaligned_load;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 12), 1);
  EXPECT_EQ(cpu.gpr[2], 0x66554433u);
  EXPECT_EQ(cpu.gpr[4], 0x0EE1DDCCu);
  EXPECT_EQ(cpu.gpr[6], 0xFFFFE1DDu);
  EXPECT_EQ(g_interp_unaligned_load, before + 3);
  EXPECT_EQ(g_interp_unaligned_last_addr, 0x801FFFFFu);
  unsetenv("PSX_RELAX_ALIGNMENT");
  dirty_ram_interp_reset_env_cache();
}

// Loads of every width from addresses whose RAM-mirror bits are clear but
// which the bus does not map to RAM (KSEG2): the interpreter answers what the
// bus answers, not the RAM word underneath.
TEST_F(Interp, LoadsOutsideRamAnswerWhatTheBusAnswers) {
  psx_write_word(0x80001000u, 0x8899AABBu);
  psx_write_word(0x80002000u, 0xF1E2D3C4u);
  for (const uint32_t addr : {0xC0001000u, 0xE0002000u, 0xC0801000u}) {
    SCOPED_TRACE(addr);
    cpu = CPUState{};
    interp_machine_reset(cpu, dir_ / "bios.bin");
    put(B, {I(0x23, 1, 2, 0), I(0x21, 1, 3, 0), I(0x25, 1, 4, 0), I(0x20, 1, 5, 0), I(0x24, 1, 6, 0), NOP});
    cpu.gpr[1] = addr;
    const uint64_t ignored = g_kseg2_ignored_reads;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 24), 1);
    EXPECT_EQ(cpu.gpr[2], psx_read_word(addr));
    EXPECT_EQ(cpu.gpr[3], uint32_t(int32_t(int16_t(psx_read_half(addr)))));
    EXPECT_EQ(cpu.gpr[4], psx_read_half(addr));
    EXPECT_EQ(cpu.gpr[5], uint32_t(int32_t(int8_t(psx_read_byte(addr)))));
    EXPECT_EQ(cpu.gpr[6], psx_read_byte(addr));
    // Each of the interpreter's loads reached the bus (and the bus's own
    // reads above count too).
    EXPECT_EQ(g_kseg2_ignored_reads, ignored + 10u);
  }
}

TEST_F(Interp, Cop0MovesAndRfe) {
  put(B, {I(0x09, 0, 1, 0xFFFF), R(0, 0, 1, 13) | (0x10u << 26) | (4u << 21), (0x10u << 26) | (1u << 25) | 0x10,
          (0x10u << 26) | (0u << 21) | (2u << 16) | (13u << 11)});
  cpu.cop0[PSX_COP0_SR] = 0x3C;
  cpu.cop0[PSX_COP0_CAUSE] = 0x1000;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 16), 1);
  EXPECT_EQ(cpu.cop0[13], 0x1300u);  // only the software interrupt bits are writable
  EXPECT_EQ(cpu.cop0[12], 0x3Fu);    // the mode stack popped
  EXPECT_EQ(cpu.gpr[2], 0x1300u);
}

TEST_F(Interp, UnsupportedInstructions) {
  // First instruction: declined so the caller can fall back.
  put(B, {0x4C000000u});
  EXPECT_EQ(dirty_ram_dispatch(&cpu, B, 0), 0);
  EXPECT_STREQ(g_unsupported_reason, "primary opcode");
  // Later in a run: the run ends with pc 0 and the details are kept.
  const uint64_t mid = g_dirty_ram_unsupported_midblock, zero = g_pczero_count;
  put(B, {NOP, R(0x01, 0, 0, 0)});
  EXPECT_EQ(dirty_ram_dispatch(&cpu, B, 0), 1);
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(g_dirty_ram_unsupported_midblock, mid + 1);
  EXPECT_EQ(g_pczero_count, zero + 1);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "SPECIAL funct");
  EXPECT_EQ(g_dirty_ram_last_unsupported_pc, B + 4);
  // A jump in a branch delay slot.
  put(B, {NOP, I(0x04, 0, 0, 4), J(0x03, B)});
  EXPECT_EQ(dirty_ram_dispatch(&cpu, B, 0), 1);
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "control-transfer in delay slot");
  // LWC0 looks decodable but is not run.
  EXPECT_TRUE(dirty_ram_word_decodable(0xC0000000u));
  put(B, {0xC0000000u});
  EXPECT_EQ(dirty_ram_dispatch(&cpu, B, 0), 0);
  EXPECT_STREQ(g_unsupported_reason, "primary opcode");
}

TEST_F(Interp, LoadDelayOnlyInKernelRam) {
  const Words pair = {I(0x23, 1, 2, 0), R(0x21, 2, 0, 3), R(0x21, 2, 0, 4)};
  psx_write_word(D, 0x5555u);
  // Low 64 KiB: the next instruction still sees the old value.
  dirty_ram_mark_executable_range(0x1000, 0x1000);
  put(0x80001000u, pair);
  cpu.gpr[1] = D;
  cpu.gpr[2] = 7;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, 0x8000100Cu), 1);
  EXPECT_EQ(cpu.gpr[3], 7u);
  EXPECT_EQ(cpu.gpr[4], 0x5555u);
  // Game RAM: visible at once.
  put(B, pair);
  cpu.gpr[2] = 7;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 12), 1);
  EXPECT_EQ(cpu.gpr[3], 0x5555u);
}

TEST_F(Interp, LoadDelayCommitsLastAndLwlMergesTheLoadedValue) {
  dirty_ram_mark_executable_range(0x1000, 0x1000);
  psx_write_word(D, 0x44332211u);
  // The slot instruction writes r2 too: the loaded value wins.
  put(0x80001000u, {I(0x23, 1, 2, 0), I(0x09, 0, 2, 9), R(0x21, 2, 0, 3)});
  cpu.gpr[1] = D;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, 0x8000100Cu), 1);
  EXPECT_EQ(cpu.gpr[3], 0x44332211u);
  // LWR then LWL into the same register merge over the loaded value.
  psx_write_word(D + 4, 0x88776655u);
  put(0x80001000u, {I(0x26, 1, 2, 1), I(0x22, 1, 2, 4), NOP, NOP});
  cpu.gpr[2] = 0;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, 0x80001010u), 1);
  EXPECT_EQ(cpu.gpr[2], 0x55443322u);
}

// Time charged by the interpreter equals the core's step and timed loads
// applied to the same sequence. The second sequence loads one register twice
// in a row (the first load's cost then counts down in r0's entry) and names
// r0 as source and destination in that load's shadow: r0's entry keeps
// counting.
TEST_F(Interp, CyclesMatchTheStepContract) {
  struct Op {
    uint32_t word;
    bool load;
    uint32_t rt, mask;
  };
  const std::vector<std::vector<Op>> sequences = {
      {
          {I(0x23, 1, 2, 0), true, 2, 1u << 1},  {R(0x21, 4, 5, 3), false, 0, (1u << 3) | (1u << 4) | (1u << 5)},
          {R(0x21, 6, 7, 8), false, 0, (1u << 6) | (1u << 7) | (1u << 8)},
          {R(0x21, 2, 0, 9), false, 0, (1u << 2) | (1u << 9)},  {I(0x23, 1, 10, 4), true, 10, 1u << 1},
          {I(0x23, 1, 11, 8), true, 11, 1u << 1},  {I(0x2B, 1, 2, 12), false, 0, (1u << 1) | (1u << 2)},
          {I(0x0F, 0, 12, 1), false, 0, 1u << 12}, {R(0x00, 0, 12, 13, 2), false, 0, (1u << 12) | (1u << 13)},
          {I(0x21, 1, 14, 2), true, 14, 1u << 1},  {R(0x21, 14, 0, 15), false, 0, (1u << 14) | (1u << 15)},
      },
      {
          {I(0x23, 1, 2, 0), true, 2, 1u << 1},
          {I(0x23, 1, 2, 4), true, 2, 1u << 1},
          {R(0x21, 0, 0, 3), false, 0, (1u << 0) | (1u << 3)},
          {R(0x25, 2, 0, 0), false, 0, (1u << 2) | (1u << 0)},
          {I(0x09, 0, 4, 5), false, 0, (1u << 0) | (1u << 4)},
          {I(0x23, 1, 2, 8), true, 2, 1u << 1},
          {I(0x23, 1, 2, 12), true, 2, 1u << 1},
          {R(0x2A, 0, 2, 6), false, 0, (1u << 0) | (1u << 2) | (1u << 6)},
          {I(0x23, 1, 0, 16), true, 0, 1u << 1},
          {R(0x21, 0, 0, 7), false, 0, (1u << 0) | (1u << 7)},
          {R(0x21, 7, 0, 8), false, 0, (1u << 7) | (1u << 8)},
      },
  };
  for (size_t sq = 0; sq < sequences.size(); ++sq) {
    const std::vector<Op>& ops = sequences[sq];
    size_t loads = 0;
    for (const Op& o : ops) loads += o.load ? 1 : 0;
    for (int delay = 0; delay < 2; ++delay) {
      SCOPED_TRACE(testing::Message() << "sequence " << sq << " delay " << delay);
      SetUp();
      g_psx_load_delay = delay;
      Words code;
      for (const Op& o : ops) code.push_back(o.word);
      put(B, code);
      cpu.gpr[1] = D;
      const uint64_t t0 = psx_get_cycle_count();
      ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 4 * uint32_t(code.size())), 1);
      const uint64_t interp = psx_get_cycle_count() - t0;

      CPUState ref{};
      ref.load_last_reg = PSX_NO_REG;
      ref.load_slot_reg = PSX_NO_REG;
      psx_cycles_reset_for_boot();
      psx_cycles_resync_after_restore(&ref);
      psx_next_service_cycle = ~0ull;
      const uint64_t r0 = psx_get_cycle_count();
      for (const Op& o : ops) {
        if (o.load) psx_cyc_load_word_slow(&ref, D, o.rt, o.mask);
        else psx_cyc_step(&ref, o.mask);
      }
      EXPECT_EQ(interp, psx_get_cycle_count() - r0);
      EXPECT_EQ(0, memcmp(cpu.load_pending, ref.load_pending, sizeof ref.load_pending))
          << "the overlap scoreboard, r0's entry included";
      if (delay) EXPECT_GT(interp, ops.size());
      else EXPECT_EQ(interp, ops.size() - loads);  // loads charge nothing with the delay model off
    }
  }
}

TEST_F(Interp, InstructionGuardYields) {
  put(B, {I(0x04, 0, 0, 0xFFFF), NOP});  // b . with a nop slot
  const uint64_t yields = g_dirty_ram_guard_yields;
  const uint64_t insns = g_dirty_ram_insns_run;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, 0), 1);
  EXPECT_EQ(cpu.pc, B);
  EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
  EXPECT_EQ(g_dirty_ram_insns_run - insns, 2000000u);  // the branches and their slots
  EXPECT_STREQ(g_dirty_ram_last_unsupported_reason, "instruction guard");
  EXPECT_EQ(g_dirty_interp_chain_target, B);
  EXPECT_LE(g_dirty_pump_max_gap_insns, 4096u);  // every loop branch is a check point
}

// The guard falls on a straight-line instruction here, not on a transfer:
// three counted instructions a pass (the slot is not counted), so the
// millionth is the first ADDIU of pass 333,334 and the run yields before the
// second.
TEST_F(Interp, InstructionGuardYieldsInsideStraightLineCode) {
  put(B, {I(0x09, 2, 2, 1), I(0x09, 3, 3, 1), I(0x04, 0, 0, 0xFFFD), NOP});
  cpu.gpr[2] = 0;
  cpu.gpr[3] = 0;
  const uint64_t yields = g_dirty_ram_guard_yields;
  const uint64_t insns = g_dirty_ram_insns_run;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, 0), 1);
  EXPECT_EQ(g_dirty_ram_guard_yields, yields + 1);
  EXPECT_EQ(cpu.pc, B + 4);
  EXPECT_EQ(g_dirty_interp_chain_target, B + 4);
  EXPECT_EQ(cpu.gpr[2], 333334u);
  EXPECT_EQ(cpu.gpr[3], 333333u);
  EXPECT_EQ(g_dirty_ram_insns_run - insns, 1333333u);  // the slots counted too
  EXPECT_EQ(g_dirty_ram_last_unsupported_pc, B + 4);
}

TEST_F(Interp, DispatchDeclinesCleanCodeAndHandlesTheSentinel) {
  put(0x80020000u, {NOP});
  EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80020000u, 0), 0);  // game text, page not written
  EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80008000u, 0), 0);  // kernel RAM, page not written
  EXPECT_EQ(g_dirty_interp_active, 0);
  EXPECT_EQ(g_exec_phase, 0);
  cpu.pc = 0x1234;
  EXPECT_EQ(dirty_ram_dispatch(&cpu, 0x80000048u, 0), 1);
  EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(Interp, StatisticsCountFreshEntriesOnlyOffTheChain) {
  g_crc = CrcScript{true, 0, 0};
  put(B, {NOP, NOP});
  cpu.gpr[31] = 0x80012340u;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 8), 1);
  ASSERT_EQ(g_dirty_interp_chain_target, B + 8);
  EXPECT_EQ(g_crc.calls, 1u);
  EXPECT_EQ(g_crc.last_pc, B);
  put(B + 8, {NOP, NOP});
  cpu.gpr[31] = 0x80015670u;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B + 8, B + 16), 1);
  EXPECT_EQ(g_crc.calls, 1u) << "an entry on the chain keeps the record's resident CRC";
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B + 8, B + 16), 1);
  EXPECT_EQ(g_crc.calls, 2u);
  g_crc.on = false;
  auto record = [](uint32_t pc) -> const DirtyPcStat* {
    for (const DirtyPcStat& s : g_dirty_ram_pc_table)
      if (s.pc == (pc & 0x1FFFFFFFu)) return &s;
    return nullptr;
  };
  const DirtyPcStat* first = record(B);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->resident_crc, 0xC0DE0001u);
  EXPECT_EQ(first->resident_known, 1u);
  EXPECT_EQ(first->entry_ra, 0x80012340u);
  const DirtyPcStat* rec = record(B + 8);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->resident_crc, 0xC0DE0002u) << "refreshed at the fresh entry";
  EXPECT_EQ(rec->resident_known, 0u);
  EXPECT_EQ(rec->entry_ra, 0x80015670u);
  EXPECT_GE(rec->entries, 2u);
  EXPECT_EQ(rec->entries - rec->fresh_entries, 1u);
  EXPECT_EQ(rec->insns % 2, 0u);
  const uint32_t w = ((B + 8) & 0x1FFFFFu) >> 2;
  EXPECT_TRUE(g_dirty_ram_dispatch_pc_bitmap[w >> 5] & (1u << (w & 31)));
  const uint32_t x = ((B + 12) & 0x1FFFFFu) >> 2;
  EXPECT_TRUE(g_dirty_ram_exec_pc_bitmap[x >> 5] & (1u << (x & 31)));
}

TEST_F(Interp, RecursionGuardHaltsWithLimitAtLeast32) {
  put(B, {NOP});
  setenv("PSX_RECURSION_LIMIT", "5", 1);
  dirty_ram_interp_reset_env_cache();
  g_psx_dispatch_depth = 32;
  EXPECT_EQ(dirty_ram_dispatch(&cpu, B, B + 4), 1);  // 32 is within the limit
  EXPECT_EXIT(
      {
        g_psx_dispatch_depth = 33;
        dirty_ram_dispatch(&cpu, B, B + 4);
      },
      ::testing::ExitedWithCode(1), "dispatch recursion guard tripped");
  g_psx_dispatch_depth = 0;
  unsetenv("PSX_RECURSION_LIMIT");
  dirty_ram_interp_reset_env_cache();
}

// A store that escapes through a jump buffer (as the interrupt check and the
// traps do) must not leave the interpreter's run flags set.
std::jmp_buf g_escape;
void escaping_store(uint32_t, uint32_t) { std::longjmp(g_escape, 1); }

TEST_F(Interp, RunFlagsSurviveAJumpBufferEscape) {
  put(B, {NOP, I(0x2B, 1, 2, 0), NOP});
  cpu.gpr[1] = D;
  cpu.write_word = escaping_store;
  DirtyInterpFlags saved;
  dirty_ram_interp_flags_save(&saved);
  if (setjmp(g_escape) == 0) {
    dirty_ram_dispatch(&cpu, B, 0);
    FAIL() << "the store did not escape";
  }
  EXPECT_EQ(g_dirty_interp_active, 1);  // left set by the escape ...
  dirty_ram_interp_flags_restore(&saved);
  EXPECT_EQ(g_dirty_interp_active, 0);  // ... and put back by the jump-buffer owner
  EXPECT_EQ(g_exec_phase, 0);
  EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
}


// A switch the executor's build depends on (here the load-delay model)
// changed by a call that came back in line: the rest of the run charges
// loads under the new setting, in both directions, as a run started
// there with that setting does.
struct SwitchingCall {
  int32_t delay_after;
  uint64_t cycle_at_call;
} g_switching_call;
void switching_call(CPUState*, uint32_t, uint32_t) {
  g_switching_call.cycle_at_call = psx_get_cycle_count();
  g_psx_load_delay = g_switching_call.delay_after;
}
const PsxBiosImage kSwitchImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "switching-call", 0};
const PsxBiosBackend kSwitchBackend = {&kSwitchImage, nullptr, switching_call, nullptr, 0, nullptr, 0};

TEST_F(Interp, ASwitchChangedByACallThatReturnsInLineHoldsForTheRestOfTheRun) {
  constexpr uint32_t kClean = 0x80020000u;  // game text, page not written: a native call
  const Words rest = {I(0x23, 1, 2, 0), I(0x23, 1, 3, 4), R(0x21, 2, 3, 4), I(0x23, 1, 5, 8), R(0x21, 5, 0, 6)};
  for (int before = 0; before < 2; ++before) {
    const int32_t after = 1 - before;
    SCOPED_TRACE(testing::Message() << "load delay " << before << " then " << after);
    // The run from the first load on, with the new setting from the start.
    SetUp();
    g_psx_load_delay = after;
    put(B + 8, rest);
    put(D, {0x11u, 0x22u, 0x33u});
    cpu.gpr[1] = D;
    const uint64_t t0 = psx_get_cycle_count();
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B + 8, B + 28), 1);
    const uint64_t want = psx_get_cycle_count() - t0;
    const uint32_t want_r4 = cpu.gpr[4], want_r6 = cpu.gpr[6];

    // The same loads after a call that changes the setting.
    SetUp();
    g_psx_load_delay = before;
    ASSERT_TRUE(psx_bios_activate(&kSwitchBackend));
    g_switching_call = SwitchingCall{after, 0};
    put(B, {J(0x03, kClean), NOP});
    put(B + 8, rest);
    put(D, {0x11u, 0x22u, 0x33u});
    cpu.gpr[1] = D;
    const int32_t r = dirty_ram_dispatch(&cpu, B, B + 28);
    psx_bios_active = nullptr;
    ASSERT_EQ(r, 1);
    ASSERT_NE(g_switching_call.cycle_at_call, 0u) << "the call was made";
    EXPECT_EQ(cpu.pc, B + 28);
    EXPECT_EQ(cpu.gpr[4], want_r4);
    EXPECT_EQ(cpu.gpr[6], want_r6);
    EXPECT_EQ(psx_get_cycle_count() - g_switching_call.cycle_at_call, want);
  }
}

}  // namespace

namespace {

// The "watched" records of the execution probe's report: op, source,
// target and data of each, in order.
std::vector<std::string> xprobe_watched() {
  std::vector<char> buf(56000);
  dirty_ram_xprobe_json(buf.data(), int32_t(buf.size()));
  const std::string j(buf.data());
  const size_t from = j.find("\"watched\": ["), to = j.find("],", from);
  std::vector<std::string> out;
  for (size_t p = j.find("\"op\":", from); p < to; p = j.find("\"op\":", p + 1)) {
    const size_t s = j.find("\"src\":", p), t = j.find("\"tgt\":", p), d = j.find("\"ds\":", p);
    out.push_back(j.substr(p + 6, j.find('"', p + 6) - p - 6) + " " + j.substr(s + 7, 10) + " " +
                  j.substr(t + 7, 10) + " " + j.substr(d + 6, 10));
  }
  return out;
}

}  // namespace

// Interpreted calls, jumps and branches to a watched address are noted in
// the execution probe (after the delay slot, which sets the argument); the
// returns and the jump elsewhere are not, and nothing is noted unwatched.
TEST_F(Interp, ExecutionProbeNotesInterpretedTransfersToWatchedAddresses) {
  constexpr uint32_t F = B + 48, G = B + 40;
  put(B, {J(0x03, F), I(0x09, 0, 4, 7),           // JAL F, a0 = 7
          R(0x09, 25, 0, 31), I(0x09, 0, 4, 9),   // JALR t9, a0 = 9
          I(0x01, 0, 17, 7), I(0x09, 0, 4, 11),   // BGEZAL zero to F, a0 = 11
          J(0x02, G), NOP, NOP, NOP, NOP, NOP,    // J G (the stop)
          R(0x08, 31, 0, 0), NOP});               // F: JR ra
  const auto run = [&] {
    cpu.gpr[25] = F;
    ASSERT_EQ(dirty_ram_dispatch(&cpu, B, G), 1);
    EXPECT_EQ(cpu.gpr[4], 11u);
  };
  dirty_ram_xprobe_watch_set("0x80100030");  // F
  const size_t held = xprobe_watched().size();
  dirty_ram_xprobe_watch_set("0x80FFFFF0");
  run();
  dirty_ram_xprobe_watch_set("0x80100030");
  run();
  const std::vector<std::string> want = {"JAL 0x80100008 0x80100030 0x00000007",
                                         "JALR 0x80100010 0x80100030 0x00000009",
                                         "BR 0x80100018 0x80100030 0x0000000B"};
  const std::vector<std::string> got = xprobe_watched();
  ASSERT_EQ(got.size(), held + want.size());
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()), want);
  dirty_ram_xprobe_watch_set(nullptr);
}
