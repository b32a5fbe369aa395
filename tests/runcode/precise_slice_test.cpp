// Precise slices: when a block is sliced, what the slice interprets, where
// it ends, and that an interrupt falling due inside a block is taken at the
// instruction where it falls due. Guest code is hand-assembled into RAM; the
// interrupt handler is guest code reached through the RAM exception vector,
// and the interrupt comes from a real root counter.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/hooks/cpu_state.h"
#include "core/timing/device_service.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/machine/timers.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/precise_slice.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kBlock = 0x80010000u;
constexpr uint32_t kHandler = 0x80001000u;
constexpr uint32_t kOut = 0x80180000u;  // +0 deliveries, +16 EPC, +20 t0 seen

uint32_t addiu(uint32_t rt, uint32_t rs, int imm) { return 0x24000000u | rs << 21 | rt << 16 | (uint32_t(imm) & 0xFFFF); }
constexpr uint32_t kNop = 0;
constexpr uint32_t kT0 = 8, kT1 = 9, kT2 = 10;

// What a slice request answers from inside the exception handler (-1: not
// asked).
int32_t g_request_in_handler = -1;
// A state load at the check: the handler's dispatch loads a state whose pc
// is kRestoredPc and escapes; what precise mode the restored code runs in.
constexpr uint32_t kRestoredPc = 0x80020000u;
bool g_restore_in_handler = false;
int32_t g_precise_after_restore = -1;

void interp_only_dispatch(CPUState* cpu, uint32_t pc) {
  if (pc == kHandler && g_restore_in_handler) {
    g_restore_in_handler = false;
    cpu->pc = kRestoredPc;
    psx_restore_state_escape();
  }
  if (pc == kRestoredPc) g_precise_after_restore = g_precise_mode;
  if (pc == kHandler) {
    // Only the exception stands in the way: the running slice is hidden.
    const int32_t precise = g_precise_mode;
    g_precise_mode = 0;
    g_request_in_handler = psx_slice_block_impl(cpu, kBlock, 0xFFFFFFFFu, 1);
    g_precise_mode = precise;
  }
  for (int i = 0; i < 100 && pc != 0; ++i) {
    if (dirty_ram_dispatch(cpu, pc, 0) != 1) return;
    pc = cpu->pc;
  }
}
const PsxBiosImage kImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "slice-test", 0};
const PsxBiosBackend kBackend = {&kImage, interp_only_dispatch, nullptr, nullptr, 0, nullptr, 0};

class Slice : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;

  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(5));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    setenv("PSX_PRECISE_SLICE", "1", 1);
    unsetenv("PSX_PRECISE_ALWAYS");
    unsetenv("PSX_PRECISE_MARGIN");
    psx_precise_slice_init_from_env();
    psx_precise_slice_reload_env();
    interrupts_init();
    timers_init();
    psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
    interrupt_check_reload_switches();
    ASSERT_TRUE(psx_bios_activate(&kBackend));
    cpu.cop0[PSX_COP0_SR] = 0x401;  // IEc and the interrupt line
    psx_i_mask = 0;
    cpu.gpr[29] = 0x801FFF00u;
    install_handler();
  }
  void TearDown() override {
    psx_bios_active = nullptr;
    psx_irq_set_cause_ptr(nullptr);
    memory_set_sr_ptr(nullptr);
    unsetenv("PSX_PRECISE_SLICE");
    unsetenv("PSX_PRECISE_ALWAYS");
    unsetenv("PSX_PRECISE_MARGIN");
    psx_precise_slice_init_from_env();
    psx_precise_slice_reload_env();
  }
  static void put(uint32_t a, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      psx_write_word(a, w);
      a += 4;
    }
  }
  // The handler counts the delivery, keeps EPC and t0, acknowledges every
  // interrupt and returns with RFE in the delay slot of its jump to EPC.
  static void install_handler() {
    put(0x80000080u, {0x3C1A0000u | (kHandler >> 16), 0x275A0000u | (kHandler & 0xFFFF)});
    put(kHandler, {0x3C1A8018u, 0x8F5B0000u, kNop, 0x277B0001u, 0xAF5B0000u, 0x401B7000u, kNop,
                   0xAF5B0010u, 0xAF480014u, 0x3C1B1F80u, 0xAF601070u, 0x401A7000u, kNop,
                   0x03400008u, 0x42000010u});
    for (uint32_t i = 0; i < 8; ++i) psx_write_word(kOut + 4 * i, 0);
  }
  // n increments of t0, then a jump back through ra.
  static void straight_block(uint32_t a, int n) {
    for (int i = 0; i < n; ++i) psx_write_word(a + 4u * uint32_t(i), addiu(kT0, kT0, 1));
    put(a + 4u * uint32_t(n), {0x03E00008u, kNop});
  }
  static uint32_t out(int i) { return psx_read_word(kOut + 4u * uint32_t(i)); }
};

TEST_F(Slice, WhenABlockIsSliced) {
  straight_block(kBlock, 8);
  const uint32_t e = cycles_to_next_event();
  ASSERT_EQ(e, 0xFFFFFFFFu) << "no interrupt can come";

  unsetenv("PSX_PRECISE_SLICE");
  psx_precise_slice_init_from_env();
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 0xFFFFFFFFu, 1), 0) << "slicing off";
  setenv("PSX_PRECISE_SLICE", "1", 1);
  psx_precise_slice_init_from_env();

  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 100, 0), 0) << "within budget";
  EXPECT_EQ(psx_slice_block_impl(&cpu, 0xBFC00000u, 100, 1), 0) << "outside RAM";
  EXPECT_EQ(psx_slice_block_impl(&cpu, 0xC0000000u, 100, 1), 0) << "outside RAM";
  g_precise_mode = 1;
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 100, 1), 0) << "a slice already runs";
  g_precise_mode = 0;
  // The cost saturates instead of wrapping under the margin.
  setenv("PSX_PRECISE_MARGIN", "10", 1);
  psx_precise_slice_reload_env();
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 0xFFFFFFFBu, 0), 1) << "saturated cost meets 'none'";
  cpu.gpr[kT0] = 0;

  // A root counter makes the next event near.
  timers_write(0x1F801128, 1000);
  timers_write(0x1F801124, 0x10);
  psx_i_mask = 0x40;
  const uint32_t near = cycles_to_next_event();
  ASSERT_LT(near, 2000u);
  setenv("PSX_PRECISE_MARGIN", "-5", 1);
  psx_precise_slice_reload_env();
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, near - 1, 0), 0) << "-5 acts as 0";
  const uint64_t fired = g_slice_fired;
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, near, 0), 1);
  EXPECT_EQ(g_slice_fired, fired + 1);
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 1, 1), 1) << "forced";
  setenv("PSX_PRECISE_ALWAYS", "1", 1);
  psx_precise_slice_reload_env();
  EXPECT_EQ(psx_slice_block_impl(&cpu, kBlock, 1, 0), 1) << "always";
  EXPECT_EQ(g_precise_mode, 0);
  EXPECT_EQ(g_dirty_interp_active, 0);
}

TEST_F(Slice, BlockEndsAtItsBranchAndAtTheEndOfRam) {
  // Straight-line code ending in a taken branch with a delay slot.
  put(kBlock, {addiu(kT0, kT0, 1), addiu(kT0, kT0, 1), 0x10000010u /* beq zero,zero,+16 */,
               addiu(kT1, kT1, 1)});
  ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 1, 1), 1);
  EXPECT_EQ(cpu.pc, kBlock + 8 + 4 + 16 * 4);
  EXPECT_EQ(cpu.gpr[kT0], 2u);
  EXPECT_EQ(cpu.gpr[kT1], 1u) << "the delay slot ran";
  EXPECT_EQ(g_slice_exit_reason, 1);
  EXPECT_EQ(g_slice_exit_want, 1);
  EXPECT_EQ(g_slice_exit_iter, 2);
  EXPECT_EQ(g_slice_exit_pc, cpu.pc);
  EXPECT_EQ(g_slice_last_block, kBlock);
  EXPECT_EQ(g_slice_last_first_insn, addiu(kT0, kT0, 1));
  EXPECT_EQ(g_slice_exit_dispatchable, 1);
  EXPECT_EQ(g_slice_entry_deliverable, 0);

  // A jump out of RAM ends the slice with pc at its target.
  cpu.gpr[kT2] = 0xBFC00100u;
  put(kBlock, {addiu(kT0, kT0, 1), 0x01400008u /* jr t2 */, kNop});
  ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 1, 1), 1);
  EXPECT_EQ(cpu.pc, 0xBFC00100u);
  EXPECT_EQ(g_slice_exit_reason, 1);

  // Falling off the last mirror of RAM ends the slice there; nothing past
  // the array is fetched.
  cpu.gpr[kT0] = 0;
  put(0x801FFFF8u, {addiu(kT0, kT0, 1), addiu(kT0, kT0, 1)});
  ASSERT_EQ(psx_slice_block_impl(&cpu, 0x807FFFF8u, 1, 1), 1);
  EXPECT_EQ(cpu.pc, 0x80800000u);
  EXPECT_EQ(cpu.gpr[kT0], 2u);
  EXPECT_EQ(g_slice_exit_reason, 1);
  EXPECT_EQ(g_slice_exit_want, 0);
}

TEST_F(Slice, DeliverableInterruptIsTakenBeforeTheFirstInstruction) {
  straight_block(kBlock, 8);
  psx_i_mask = 1;
  psx_irq_raise(0, 0);
  const uint64_t taken = g_slice_irq_taken;
  g_request_in_handler = -1;
  ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 1, 0), 1);
  EXPECT_EQ(g_request_in_handler, 0) << "no slice inside exception handling";
  EXPECT_EQ(g_slice_entry_deliverable, 1);
  EXPECT_EQ(out(0), 1u) << "the handler ran";
  EXPECT_EQ(out(4), kBlock) << "EPC";
  EXPECT_EQ(out(5), 0u);
  EXPECT_EQ(cpu.gpr[kT0], 0u) << "no instruction of the block ran";
  EXPECT_EQ(g_slice_exit_reason, 1);
  EXPECT_EQ(g_slice_exit_iter, 0);
  EXPECT_EQ(g_slice_irq_taken, taken + 1);
  EXPECT_EQ(g_slice_last_committed, kBlock);
  EXPECT_EQ(cpu.pc, kBlock);
  EXPECT_EQ(g_precise_mode, 0);
  EXPECT_EQ(psx_get_in_exception(), 0u);
}

TEST_F(Slice, StateRestoredAtACheckInsideASliceRunsOutsideIt) {
  straight_block(kBlock, 8);
  // The restored state's code: count, then return to nowhere.
  put(kRestoredPc, {addiu(kT1, kT1, 1), 0x00000008u /* jr zero */, kNop});
  dirty_ram_mark_executable_range(kRestoredPc & 0x1FFFFF, 12);
  psx_i_mask = 1;
  psx_irq_raise(0, 0);
  g_restore_in_handler = true;
  g_precise_after_restore = -1;
  ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 1, 0), 1);
  EXPECT_FALSE(g_restore_in_handler) << "the handler's dispatch was reached";
  EXPECT_EQ(g_precise_after_restore, 0) << "the restored machine runs no slice";
  EXPECT_EQ(cpu.gpr[kT1], 1u);
  EXPECT_EQ(g_precise_mode, 0);
  EXPECT_EQ(g_dirty_interp_active, 0);
  EXPECT_EQ(psx_get_in_exception(), 0u);
}

TEST_F(Slice, RootCounterInterruptIsTakenWhereItFallsDue) {
  straight_block(kBlock, 200);
  timers_write(0x1F801128, 60);  // counter 2, system clock, interrupt at target
  timers_write(0x1F801124, 0x10);
  psx_i_mask = 0x40;
  device_service_set_point_from_horizon();
  const uint32_t due = cycles_to_next_event();
  ASSERT_GT(due, 0u);
  ASSERT_LT(due, 200u);
  // Native code would charge 200 cycles in one step and see the interrupt
  // after the whole block; the slice takes it inside.
  ASSERT_EQ(psx_slice_block_impl(&cpu, kBlock, 200, 0), 1);
  EXPECT_EQ(g_slice_entry_deliverable, 0);
  ASSERT_EQ(out(0), 1u) << "the handler ran once";
  const uint32_t epc = out(4), ran = out(5);
  EXPECT_GT(ran, 0u);
  EXPECT_LT(ran, 200u);
  EXPECT_EQ(epc, kBlock + 4 * ran) << "EPC is the first instruction not yet run";
  EXPECT_EQ(g_slice_last_committed, epc);
  EXPECT_EQ(cpu.pc, epc) << "native code resumes where the interrupt came";
  EXPECT_EQ(g_slice_exit_reason, 1);
  EXPECT_EQ(g_timer_irq_fired[2] >= 1, true);
  // The rest of the block runs on without another interrupt.
  ASSERT_EQ(psx_slice_block_impl(&cpu, epc, 1, 1), 1);
  EXPECT_EQ(cpu.gpr[kT0], 200u);
  EXPECT_EQ(out(0), 1u);
}

}  // namespace
