// The interrupt check: delivery, EPC choice, handler address, the return
// rules, cooldowns, gates, escapes and the delivery ring, driven through a
// fake kernel whose handlers are C++ functions.
#include "core/machine/interrupt_check.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/cpu/instruction_timing.h"
#include "tests/core/guest_kernel.h"

using namespace guest_kernel;

namespace {

// A snapshot of what one handler run saw. `note` fills every field except `nested_gate` and
// `reentry_blocks`, which a handler that checks again from inside itself writes by hand.
struct Seen {
  int calls;
  uint32_t pc, sr, cause, epc, k0, in_exc, depth;
  int32_t phase;
  int16_t nested_gate;
  uint64_t reentry_blocks;
};
// Slot 3 doubles as scratch space: `handler_nesting` and `handler_im2_off` put the result of their
// inner check there. That works while a test makes at most three `note` calls, since a fourth
// would write the same slot.
Seen g_seen[4];
int g_nseen;

// Call this first in a handler, before it touches SR, CAUSE or the registers, so the slot shows
// the state that the delivery set up.
void note(CPUState* cpu) {
  if (g_nseen < 4) {
    Seen& s = g_seen[g_nseen];
    s.calls = 1;
    s.pc = cpu->pc;
    s.sr = cpu->cop0[PSX_COP0_SR];
    s.cause = cpu->cop0[PSX_COP0_CAUSE];
    s.epc = cpu->cop0[PSX_COP0_EPC];
    s.k0 = cpu->gpr[26];
    s.in_exc = psx_get_in_exception();
    s.depth = static_cast<uint32_t>(psx_exception_nest_depth());
    s.phase = g_exec_phase;
  }
  // The count goes on past the four slots, so an unexpected extra delivery still fails a test that
  // compares `g_nseen`.
  ++g_nseen;
}

// On I_STAT a written 0 bit acknowledges its line and a 1 bit leaves it alone, so writing 0
// acknowledges all lines at once.
void ack_all() { psx_write_word(0x1F801070u, 0); }

// The common handler: note, clobber v0, acknowledge, RFE and jump to EPC.
void handler_ack_rfe(CPUState* cpu) {
  note(cpu);
  // The value marks v0 as the handler's: if the test finds 0xDEAD afterwards, the registers were
  // not put back.
  cpu->gpr[2] = 0xDEADu;
  ack_all();
  guest_rfe_and_return(cpu);
}

// I_STAT is left alone, so the line that caused the delivery is still pending after the return.
// That is what brings on the long cooldown.
void handler_keep_pending_rfe(CPUState* cpu) {
  note(cpu);
  guest_rfe_and_return(cpu);
}

// Fixture for the tests below. Each starts with `handler_ack_rfe` at `kHandler`; a test that needs
// another handler calls `on` with the same PC, which replaces the function in the existing slot.
class InterruptCheck : public GuestKernel {
 protected:
  void SetUp() override {
    // The base set-up has to run first: it zeroes the whole `World`, handler slots included, and
    // would wipe out a handler registered before it.
    GuestKernel::SetUp();
    g_nseen = 0;
    std::memset(g_seen, 0, sizeof g_seen);
    on(kHandler, handler_ack_rfe);
  }
  // Raises vblank with everything enabled.
  void raise_vblank(uint32_t sr = 0x401) {
    // 0x401 is IEc (bit 0) plus IM2 (bit 10), the least that lets a hardware line through. Passing
    // 0x400 keeps the mask bit but turns interrupts off.
    cpu()->cop0[PSX_COP0_SR] = sr;
    psx_i_mask |= 1;
    psx_irq_raise(0, 0);
  }
  // Lets any cooldown run out.
  static void pass_time() { psx_advance_cycles(9000); }
};

TEST_F(InterruptCheck, DeliversWithCauseSrPushEpcAndRestoresOnReturn) {
  CPUState* c = cpu();
  c->cop0[PSX_COP0_CAUSE] = 0x7Cu;  // a stale exception code
  c->gpr[2] = 0x1111u;
  // `g_irqctx_seq` is the number the next record will get, so the value read before the check also
  // finds that record in the ring afterwards.
  const uint64_t seq = g_irqctx_seq;
  const uint64_t vblanks = g_vblank_deliver_count;
  raise_vblank();
  psx_check_interrupts_at(c, 0x80010040u);

  ASSERT_EQ(g_nseen, 1);
  EXPECT_EQ(g_seen[0].pc, kHandler);
  // Exception entry shifts the three IE/KU pairs left by two bits: 0x401 has 000001 in its low six
  // bits, which becomes 000100, giving 0x404. The RFE shifts it back, which is why SR reads 0x401
  // again after the check.
  EXPECT_EQ(g_seen[0].sr, 0x404u) << "mode stack pushed";
  EXPECT_EQ(g_seen[0].cause & 0x7Cu, 0u) << "code 0: interrupt";
  EXPECT_TRUE(g_seen[0].cause & 0x400u);
  EXPECT_EQ(g_seen[0].epc, 0x80010040u);
  EXPECT_EQ(g_seen[0].k0, kHandler) << "the vector's register receives the handler";
  EXPECT_EQ(g_seen[0].in_exc, 1u);
  EXPECT_EQ(g_seen[0].phase, 3);

  EXPECT_EQ(c->cop0[PSX_COP0_SR], 0x401u);
  EXPECT_EQ(c->gpr[2], 0x1111u) << "same PC after the handler: registers put back";
  EXPECT_EQ(psx_irq_gate_code(), 0x100);
  EXPECT_EQ(psx_get_in_exception(), 0u);
  EXPECT_EQ(psx_exception_nest_depth(), 0);
  EXPECT_EQ(g_exec_phase, 0);
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u) << "put back after the check";
  EXPECT_EQ(psx_last_irq_check_pc(), 0x80010040u);

  ASSERT_EQ(g_irqctx_seq, seq + 1);
  const PsxIrqCtxRecord& r = g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE];
  EXPECT_EQ(r.seq, seq);
  EXPECT_EQ(r.i_stat, 1u);
  EXPECT_EQ(r.i_mask, 1u);
  EXPECT_EQ(r.sr, 0x401u);
  EXPECT_EQ(r.vblank, 1u);
  EXPECT_EQ(r.resume_pc, 0x80010040u);
  EXPECT_EQ(r.epc, 0x80010040u);
  EXPECT_EQ(r.exit_pc, 0x80010040u);
  EXPECT_EQ(r.reason, 1u);
  EXPECT_EQ(r.restored, 1u);
  // The record holds v0 from both sides of the restore: the handler's 0xDEAD at exit and the
  // interrupted code's 0x1111, which is the value put back.
  EXPECT_EQ(r.v0_exit, 0xDEADu);
  EXPECT_EQ(r.v0_saved, 0x1111u);
  EXPECT_EQ(g_vblank_deliver_count, vblanks + 1);
  ::testing::internal::CaptureStderr();
  interrupts_log_last_vblank_irqctx("t");
  char line[256];
  // The handler does not write v1, so its exit value and its saved value are the same and the
  // current `gpr[3]` serves for both.
  std::snprintf(line, sizeof line,
                "tarnwheel: rb irqctx t vb seq=%llu cyc=%llu restored=1 same_thr=0 reason=1 "
                "exit_pc=80010040 epc=80010040 v0_exit=0000dead v0_saved=00001111 "
                "v1_exit=%08x v1_saved=%08x\n",
                static_cast<unsigned long long>(seq), static_cast<unsigned long long>(r.cycle),
                c->gpr[3], c->gpr[3]);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);

  // Interrupts off in SR: the fast path, nothing delivered.
  pass_time();
  raise_vblank(0x400);
  uint64_t fast_sr0 = 0, fast_sr = 0;
  psx_interrupt_check_path_diag(nullptr, &fast_sr0, nullptr, nullptr, nullptr, nullptr);
  psx_check_interrupts_at(c, 0x80010040u);
  psx_interrupt_check_path_diag(nullptr, &fast_sr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(g_nseen, 1);
  EXPECT_EQ(fast_sr, fast_sr0 + 1);
  // No handler ran to acknowledge it, so the vblank stays pending for a later check.
  EXPECT_EQ(psx_i_stat, 1u);
}

TEST_F(InterruptCheck, EpcIsTheResumePcOnlyWhereCodeCanBeReEntered) {
  struct Case {
    uint32_t resume;
    uint32_t top_level;
    uint32_t cpu_pc;
    uint32_t want;
  };
  // The accepted addresses are word-aligned RAM through each of the three segments, and BIOS ROM.
  // The refused ones are a misaligned PC, the first word past 2 MB of RAM, the first past 512 KB
  // of ROM, and one in neither area. With a resume PC of 0, `cpu->pc` stands in for it when the
  // top-level flag is set, and must pass the same alignment test.
  const Case cases[] = {
      {0x80010000u, 0, 0, 0x80010000u},  {0x00010000u, 0, 0, 0x00010000u},
      {0xA01FFFFCu, 0, 0, 0xA01FFFFCu},  {0xBFC00100u, 0, 0, 0xBFC00100u},
      {0x80010002u, 0, 0, kSentinel},    {0x80200000u, 0, 0, kSentinel},
      {0xBFC80000u, 0, 0, kSentinel},    {0x9F000000u, 0, 0, kSentinel},
      {0, 0, 0x80012340u, kSentinel},    {0, 1, 0x80012340u, 0x80012340u},
      {0, 1, 0x80012342u, kSentinel},
  };
  CPUState* c = cpu();
  for (const Case& k : cases) {
    g_nseen = 0;
    // The marker shows whether the delivery wrote to the sentinel address: 0, a MIPS no-op,
    // replaces it when the sentinel becomes EPC, and it survives when a real PC does.
    wr(kSentinel, 0x12345678u);
    g_sched_top_level_resume = k.top_level;
    c->pc = k.cpu_pc;
    c->gpr[2] = 0x3333u;
    raise_vblank();
    psx_check_interrupts_at(c, k.resume);
    ASSERT_EQ(g_nseen, 1) << std::hex << k.resume;
    EXPECT_EQ(g_seen[0].epc, k.want) << std::hex << k.resume;
    const PsxIrqCtxRecord& r = g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_RING_SIZE];
    if (k.want == kSentinel) {
      EXPECT_EQ(rd(kSentinel), 0u) << "a no-op is stored at the sentinel";
      // With EPC at the sentinel, `guest_rfe_and_return` leaves through `psx_unknown_dispatch`,
      // and the record shows reason 3 where a return to a real EPC shows 1.
      EXPECT_EQ(r.reason, 3u);
      EXPECT_EQ(r.restored, 1u);
      EXPECT_EQ(c->gpr[2], 0x3333u) << "the sentinel always restores";
    } else {
      EXPECT_EQ(rd(kSentinel), 0x12345678u);
    }
    // Without this the cooldown left by the acknowledged vblank would hold back the next case's
    // delivery.
    pass_time();
  }
  g_sched_top_level_resume = 0;
}

// Unlike `handler_ack_rfe` it leaves v0 alone. The test registers it at whichever address each
// case expects to be reached.
void record_handler(CPUState* cpu) {
  note(cpu);
  ack_all();
  guest_rfe_and_return(cpu);
}

TEST_F(InterruptCheck, HandlerAddressFromBevOrTheVectorPair) {
  struct Case {
    uint32_t sr, hi, lo, rt, want;
  };
  // In the first row BEV (bit 22) is set while the RAM vector pair would give 0x80003000, so
  // reaching 0xBFC00180 proves that BEV wins. In the third, LUI gives 0x80000000 and ADDIU adds
  // 0x9000 sign-extended to 0xFFFF9000, making 0x7FFF9000. In the last, the address is still
  // worked out in full although the pair names register 0.
  const Case cases[] = {
      {0x401u | (1u << 22), 0x8000, 0x3000, 26, 0xBFC00180u},
      {0x401u, 0x8000, 0x1234, 26, 0x80001234u},
      {0x401u, 0x8000, 0x9000, 27, 0x7FFF9000u},  // sign-extended
      {0x401u, 0x8001, 0x0010, 0, 0x80010010u},   // register 0 stays 0
  };
  CPUState* c = cpu();
  for (const Case& k : cases) {
    g_nseen = 0;
    install_vector(k.hi, k.lo, k.rt);
    on(k.want, record_handler);
    // The marker shows which register the delivery wrote: with BEV set the vector pair is not
    // followed and k0 must still hold 0x5555 inside the handler.
    c->gpr[26] = c->gpr[27] = 0x5555u;
    raise_vblank(k.sr);
    psx_check_interrupts_at(c, 0x80010000u);
    ASSERT_EQ(g_nseen, 1) << std::hex << k.want;
    EXPECT_EQ(g_seen[0].pc, k.want);
    if (k.sr & (1u << 22)) {
      EXPECT_EQ(g_seen[0].k0, 0x5555u);
    } else if (k.rt == 26) {
      EXPECT_EQ(g_seen[0].k0, k.want);
    }
    EXPECT_EQ(c->gpr[0], 0u);
    pass_time();
  }
}

void handler_ack_bit7(CPUState* cpu) {
  note(cpu);
  psx_write_word(0x1F801070u, ~0x80u);
  guest_rfe_and_return(cpu);
}

TEST_F(InterruptCheck, CooldownAfterTheHandlerAndItsGate) {
  struct Case {
    GuestFn handler;
    uint32_t line;
    uint64_t cooldown;
  };
  const Case cases[] = {
      {handler_keep_pending_rfe, 0, 8192},  // same I_STAT still pending
      {handler_ack_rfe, 0, 128},
      {handler_ack_bit7, 7, 0},  // controller and memory card: none
  };
  CPUState* c = cpu();
  for (const Case& k : cases) {
    // The first case leaves its vblank pending on purpose, so I_STAT is cleared before the next
    // line is raised.
    psx_i_stat = 0;
    on(kHandler, k.handler);
    c->cop0[PSX_COP0_SR] = 0x401;
    psx_i_mask = 1u << k.line;
    psx_irq_raise(static_cast<int32_t>(k.line), 0);
    psx_check_interrupts_at(c, 0x80010000u);
    const uint64_t until = psx_post_exception_cooldown_until();
    // An end time of 0 means that no cooldown is set. It is tested first because subtracting the
    // cycle count from 0 would wrap round to a huge unsigned number.
    EXPECT_EQ(until ? until - psx_get_cycle_count() : 0, k.cooldown) << k.line;
    pass_time();
  }
  // The 8192 cooldown holds the next delivery back with gate 0x202.
  g_nseen = 0;
  psx_i_stat = 0;
  on(kHandler, handler_keep_pending_rfe);
  raise_vblank();
  psx_check_interrupts_at(c, 0x80010000u);
  ASSERT_EQ(g_nseen, 1);
  // The vblank is still pending and enabled here, so the cooldown is what stops a second delivery.
  psx_check_interrupts_at(c, 0x80010000u);
  EXPECT_EQ(g_nseen, 1);
  EXPECT_EQ(psx_irq_gate_code(), 0x202);
  EXPECT_FALSE(psx_interrupt_delivery_needed(c));
  // Exactly the length of the cooldown: delivery opens again once the cycle count reaches the end
  // time, with no further cycle needed.
  psx_advance_cycles(8192);
  EXPECT_TRUE(psx_interrupt_delivery_needed(c));
  psx_check_interrupts_at(c, 0x80010000u);
  EXPECT_EQ(g_nseen, 2);
}

// Depth 1 re-enables interrupts and checks with a CD-ROM line pending: a
// nested delivery. Depth 2 checks again: refused.
void handler_nesting(CPUState* cpu) {
  // Runs at both depths, because the nested delivery dispatches the same `kHandler`. The nesting
  // depth, read before any inner check, picks the branch.
  note(cpu);
  const int32_t depth = psx_exception_nest_depth();
  // Exception entry cleared IEc by pushing the mode stack (0x401 became 0x404). Setting it again
  // is what allows an inner check to get as far as the nesting rules.
  cpu->cop0[PSX_COP0_SR] |= 0x401u;
  if (depth == 1) {
    psx_i_mask |= 4;
    psx_irq_raise(2, 0);
    psx_check_interrupts_at(cpu, kHandler + 0x10);
  } else {
    psx_check_interrupts_at(cpu, kHandler + 0x20);
    // Read straight after the inner check, since the gate code is replaced when a later check or
    // the outer delivery finishes.
    g_seen[3].nested_gate = psx_irq_gate_code();
    uint64_t blocks = 0;
    psx_get_freeze_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &blocks);
    g_seen[3].reentry_blocks = blocks;
  }
  // The inner run returns with both lines still pending, and the outer run acknowledges them
  // before its own RFE.
  if (depth == 1) ack_all();
  guest_rfe_and_return(cpu);
}

TEST_F(InterruptCheck, NestedDeliveryAndRefusalAtDepthTwo) {
  on(kHandler, handler_nesting);
  const uint64_t nestgate = g_nestgate_depth;
  const uint64_t seq = g_irqctx_seq;
  raise_vblank();
  psx_check_interrupts_at(cpu(), 0x80010000u);
  ASSERT_EQ(g_nseen, 2);
  EXPECT_EQ(g_seen[0].depth, 1u);
  EXPECT_EQ(g_seen[1].depth, 2u);
  EXPECT_EQ(g_seen[1].epc, kHandler + 0x10);
  EXPECT_EQ(g_seen[3].nested_gate, 0x201);
  EXPECT_EQ(g_seen[3].reentry_blocks, 1u);
  // The refused check adds one to the depth gate's count and leaves no ring record, so the
  // sequence number moves by two, for the two deliveries that ran.
  EXPECT_EQ(g_nestgate_depth, nestgate + 1);
  EXPECT_EQ(g_irqctx_seq, seq + 2);
  EXPECT_EQ(psx_exception_nest_depth(), 0);
  EXPECT_EQ(psx_get_in_exception(), 0u);
}

// Stands for a snapshot loaded in the middle of a handler. The escape does not come back here:
// control returns to the delivery, which dispatches the new `cpu->pc` in the same frame. The
// failure line is reached if it does return.
void handler_restores_state(CPUState* cpu) {
  note(cpu);
  cpu->pc = 0x80004000u;  // as a state load would leave it
  psx_restore_state_escape();
  ADD_FAILURE() << "escape with 2 returned";
}

// Finishes the exception that the first handler abandoned. EPC still holds the interrupted PC, so
// this RFE ends the delivery in the usual way.
void restored_code(CPUState* cpu) {
  note(cpu);
  ack_all();
  guest_rfe_and_return(cpu);
}

TEST_F(InterruptCheck, StateRestoreInsideTheHandlerReDispatchesInPlace) {
  on(kHandler, handler_restores_state);
  on(0x80004000u, restored_code);
  const uint64_t seq = g_irqctx_seq;
  raise_vblank();
  psx_check_interrupts_at(cpu(), 0x80010000u);
  ASSERT_EQ(g_nseen, 2);
  EXPECT_EQ(g_seen[1].pc, 0x80004000u);
  EXPECT_EQ(g_seen[1].in_exc, 1u) << "still inside the handler frame";
  // Both handler runs belong to one delivery, so the re-dispatch is counted in that delivery's own
  // record.
  EXPECT_EQ(g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE].redispatches, 1u);
  EXPECT_EQ(psx_get_in_exception(), 0u);
}

// Escape scenarios for the register-restore rules.
int g_scenario;
// Scenarios 0 and 1 run the same code here; they differ in whether the test makes a thread
// current. v0 is clobbered in each scenario so that the test can see whether it was restored.
void handler_for_rules(CPUState* cpu) {
  cpu->gpr[2] = 0xDEADu;
  ack_all();
  switch (g_scenario) {
    case 0:  // RFE back to EPC
    case 1:
      guest_rfe_and_return(cpu);
      break;
    case 2: {  // plain return from the handler with the PC at EPC
      uint32_t sr = cpu->cop0[PSX_COP0_SR];
      cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
      cpu->pc = cpu->cop0[PSX_COP0_EPC];
      return;
    }
    default: {  // RFE, but the code continues somewhere else
      uint32_t sr = cpu->cop0[PSX_COP0_SR];
      cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
      psx_rfe_mark_escape();
      // 0x80011110 is not the EPC of 0x80010000, so the escape is taken with the PC somewhere
      // other than the interrupted code.
      cpu->pc = 0x80011110u;
      psx_rfe_escape_check(cpu);
    }
  }
}

TEST_F(InterruptCheck, RegisterRestoreRules) {
  // Scenarios: 0 RFE to EPC, same thread; 1 RFE to EPC, no thread; 2 plain
  // return at EPC, same thread; 3 RFE elsewhere, same thread.
  const bool want[4][4] = {
      // rule 0  rule 1  rule 2  rule 3
      {false, true, true, true},
      {false, true, false, false},
      {false, true, true, false},
      {false, false, false, true},
  };
  on(kHandler, handler_for_rules);
  psx_hle_scheduler_set_default(0);  // a thread may be current, no switch is made
  psx_hle_scheduler_reload();
  CPUState* c = cpu();
  for (int rule = 0; rule < 4; ++rule) {
    setenv("PSX_SAME_THREAD_RESTORE", std::to_string(rule).c_str(), 1);
    interrupt_check_reload_switches();
    for (int s = 0; s < 4; ++s) {
      g_scenario = s;
      // The first word of the process control block points at the current thread's TCB, and 0
      // there means that no thread is current.
      wr(kPcb, s == 1 ? 0 : tcb(0));
      wr(tcb(0), PSX_TCB_IN_USE);
      c->gpr[2] = 0x2222u;
      raise_vblank();
      psx_check_interrupts_at(c, 0x80010000u);
      // v0 still 0x2222 means the registers were put back; 0xDEAD means the handler's values were
      // kept.
      EXPECT_EQ(c->gpr[2] == 0x2222u, want[s][rule]) << "rule " << rule << " scenario " << s;
      EXPECT_EQ(psx_irq_gate_code(), 0x100);
      pass_time();
    }
  }
  // Default outside netplay: rule 1.
  unsetenv("PSX_SAME_THREAD_RESTORE");
  interrupt_check_reload_switches();
  // Scenario 1 is the one that identifies the default: in its row of the table, rule 1 is the
  // single rule that restores.
  g_scenario = 1;
  wr(kPcb, 0);
  c->gpr[2] = 0x2222u;
  raise_vblank();
  psx_check_interrupts_at(c, 0x80010000u);
  EXPECT_EQ(c->gpr[2], 0x2222u);
}

void handler_software(CPUState* cpu) {
  note(cpu);
  // Software interrupts live in CAUSE bits 8 and 9, not in I_STAT, so they have to be cleared here
  // to stop being pending.
  cpu->cop0[PSX_COP0_CAUSE] &= ~0x300u;
  guest_rfe_and_return(cpu);
}

// Inside the handler, interrupts on in IEc but IM2 off: gate 0x204.
void handler_im2_off(CPUState* cpu) {
  note(cpu);
  // SR goes from 0x404 to 0x005. The vblank has not been acknowledged yet, so the mask is what
  // refuses the inner check.
  cpu->cop0[PSX_COP0_SR] = (cpu->cop0[PSX_COP0_SR] | 1u) & ~0x400u;
  psx_check_interrupts_at(cpu, kHandler + 8);
  g_seen[3].nested_gate = psx_irq_gate_code();
  // RFE pops the mode bits but leaves the mask bits as they are, so IM2 must be put back by hand:
  // 0x405 then pops to the interrupted code's 0x401.
  cpu->cop0[PSX_COP0_SR] |= 0x400u;
  ack_all();
  guest_rfe_and_return(cpu);
}

TEST_F(InterruptCheck, GateCodesForSoftwareInterruptsAndMasks) {
  CPUState* c = cpu();
  on(kHandler, handler_software);
  // A software interrupt with IEc clear: the maintenance path refuses.
  c->cop0[PSX_COP0_SR] = 0x100u;
  // Bit 8 is the first software interrupt in both registers: pending in CAUSE and enabled in SR.
  // Only IEc, bit 0 of SR, is missing.
  c->cop0[PSX_COP0_CAUSE] = 0x100u;
  psx_check_interrupts_at(c, 0x80010000u);
  EXPECT_EQ(g_nseen, 0);
  EXPECT_EQ(psx_irq_gate_code(), 0x203);
  // With IEc set it is delivered even without IM2.
  c->cop0[PSX_COP0_SR] = 0x101u;
  psx_check_interrupts_at(c, 0x80010000u);
  EXPECT_EQ(g_nseen, 1);
  EXPECT_EQ(psx_irq_gate_code(), 0x100);
  EXPECT_EQ(c->cop0[PSX_COP0_CAUSE] & 0x300u, 0u);
  // Nothing pending at all.
  pass_time();
  c->cop0[PSX_COP0_SR] = 0x401u;
  psx_i_mask = 1;
  psx_i_stat = 1;
  on(kHandler, handler_im2_off);
  psx_check_interrupts_at(c, 0x80010000u);
  EXPECT_EQ(g_seen[3].nested_gate, 0x204);
}

// A handler that changes every run flag and leaves by an escape.
void handler_dirty_flags(CPUState* cpu) {
  g_exec_phase = 1;
  g_dirty_interp_active = 1;
  g_precise_mode = 1;
  g_call_unit_depth = 3;
  g_ls_suppress_record += 5;
  g_psx_dispatch_depth = 9;
  ack_all();
  guest_rfe_and_return(cpu);
}

TEST_F(InterruptCheck, EscapesPutRunFlagsBack) {
  on(kHandler, handler_dirty_flags);
  // The phase and the dispatch depth start at 3 and 2 rather than 0, so merely zeroing the flags
  // after an escape would fail the test; they must return to their values at entry.
  g_exec_phase = 3;
  g_dirty_interp_active = 1;
  g_call_unit_depth = 0;
  g_psx_dispatch_depth = 2;
  raise_vblank();
  psx_check_interrupts_at(cpu(), 0x80010000u);
  EXPECT_EQ(psx_irq_gate_code(), 0x100);
  EXPECT_EQ(g_exec_phase, 3);
  EXPECT_EQ(g_dirty_interp_active, 1);
  EXPECT_EQ(g_precise_mode, 0);
  EXPECT_EQ(g_call_unit_depth, 0);
  EXPECT_EQ(g_ls_suppress_record, 0);
  EXPECT_EQ(g_psx_dispatch_depth, 2);
}

TEST_F(InterruptCheck, DeliveryRingKeepsTheLast4096) {
  on(kHandler, handler_ack_rfe);
  const uint64_t seq = g_irqctx_seq;
  const uint64_t delivered = g_irq_deliver_count;
  for (int i = 0; i < 4100; ++i) {
    raise_vblank();
    psx_check_interrupts_at(cpu(), 0x80010000u + 4u * static_cast<uint32_t>(i % 64));
    // The handler acknowledges its interrupt, so the cooldown is 128 cycles, and 200 are enough to
    // let the next round deliver.
    psx_advance_cycles(200);
  }
  const uint64_t last = seq + 4099;
  EXPECT_EQ(g_irqctx_seq, seq + 4100);
  EXPECT_EQ(g_irqctx_ring[last % PSX_IRQCTX_RING_SIZE].seq, last);
  // With 4096 slots, the one after the newest record holds the oldest: number `seq` + 4100 would
  // land there, and 4096 before that is `seq` + 4.
  EXPECT_EQ(g_irqctx_ring[(last + 1) % PSX_IRQCTX_RING_SIZE].seq, seq + 4) << "oldest kept";
  // 4099 % 64 is 3, so the last record must hold 0x8001000C.
  EXPECT_EQ(g_irqctx_ring[last % PSX_IRQCTX_RING_SIZE].resume_pc, 0x80010000u + 4u * (4099 % 64));
  EXPECT_EQ(g_irq_deliver_count, delivered + 4100);
}

TEST_F(InterruptCheck, DispatchEntrySkipsARepeatAtTheSameCycleAndPc) {
  CPUState* c = cpu();
  c->cop0[PSX_COP0_SR] = 0x101u;  // a software interrupt waits, IM2 off
  c->cop0[PSX_COP0_CAUSE] = 0;
  uint64_t base = 0, entries = 0;
  psx_interrupt_check_path_diag(&base, nullptr, nullptr, nullptr, nullptr, nullptr);
  psx_check_interrupts_dispatch_entry(c, 0x80010000u);  // nothing: fast path
  psx_interrupt_check_path_diag(&entries, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(entries, base + 1);
  // The maintenance path takes the check point; a repeat is skipped.
  c->cop0[PSX_COP0_SR] = 0x100u;
  c->cop0[PSX_COP0_CAUSE] = 0x100u;
  // The first call was at this same cycle and PC, but its fast answer left no check point behind,
  // so this one runs in full and leaves one.
  psx_check_interrupts_dispatch_entry(c, 0x80010000u);
  EXPECT_TRUE(psx_interrupts_checked_at_current_cycle(0xA0010000u)) << "low 29 bits compared";
  psx_check_interrupts_dispatch_entry(c, 0x80010000u);
  psx_interrupt_check_path_diag(&entries, nullptr, nullptr, nullptr, nullptr, nullptr);
  // Three calls, two entries: the skipped repeat is not counted.
  EXPECT_EQ(entries, base + 2);
  // A single cycle is enough to make the check point stale, so the same PC is checked again.
  psx_advance_cycles(1);
  psx_check_interrupts_dispatch_entry(c, 0x80010000u);
  psx_interrupt_check_path_diag(&entries, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(entries, base + 3);
}

// The fast answers are counted without an entry count of their own, and
// their slow services run on a countdown: every count still adds up, across
// several poll periods and answers from either path, and restarts with a
// restore.
TEST_F(InterruptCheck, CheckCountsAddUpAcrossPollPeriods) {
  CPUState* c = cpu();
  // The fixture does not reset this switch, so the test keeps the old value and puts it back for
  // the tests that follow.
  const int32_t idle = g_idle_skip_enabled;
  struct Kind {
    uint32_t sr, cause, i_stat;
    int32_t idle_skip;
    int fast_none, fast_sr;  // what one check adds
  };
  const Kind kinds[] = {
      {0x401u, 0, 0, 0, 1, 0},        // nothing pending: fast answer
      {0x400u, 0, 1, 0, 0, 1},        // vblank waits, IEc off: fast answer
      {0x401u, 0, 0, 1, 1, 0},        // nothing pending, idle skipper on: the slow path's answer
      {0x101u, 0x100u, 0, 0, 0, 0},   // a software interrupt, IM2 off: maintenance
  };
  uint64_t e0 = 0, sr0 = 0, none0 = 0;
  psx_interrupt_check_path_diag(&e0, &sr0, &none0, nullptr, nullptr, nullptr);
  const int32_t m0 = psx_interrupt_fast_maintenance();
  const int n = 3 * 16384 + 11;
  uint64_t want_none = 0, want_sr = 0;
  // Most rounds alternate between kinds 0 and 1 by parity. Each multiple of 97 takes one of the
  // other two in turn: `i` = 0 gives kind 2, 97 gives kind 3, 194 gives kind 2 again.
  for (int i = 0; i < n; ++i) {
    // Mostly fast answers, with the others mixed in now and then.
    const Kind& k = kinds[(i % 97 == 0) ? 2 + (i / 97) % 2 : i % 2];
    c->cop0[PSX_COP0_SR] = k.sr;
    c->cop0[PSX_COP0_CAUSE] = k.cause;
    psx_i_mask = 1;
    psx_i_stat = k.i_stat;
    g_idle_skip_enabled = k.idle_skip;
    psx_check_interrupts(c);
    want_none += k.fast_none;
    want_sr += k.fast_sr;
  }
  g_idle_skip_enabled = idle;
  psx_i_stat = 0;
  uint64_t e = 0, sr = 0, none = 0;
  psx_interrupt_check_path_diag(&e, &sr, &none, nullptr, nullptr, nullptr);
  EXPECT_EQ(e - e0, static_cast<uint64_t>(n));
  EXPECT_EQ(none - none0, want_none);
  EXPECT_EQ(sr - sr0, want_sr);
  // The maintenance count covers both sorts of fast answer, so it must grow by their sum; the
  // software interrupt rounds add nothing to it.
  EXPECT_EQ(psx_interrupt_fast_maintenance() - m0, static_cast<int32_t>(want_none + want_sr));
  interrupt_check_resync_after_restore();
  EXPECT_EQ(psx_interrupt_fast_maintenance(), 0);
  // The CPU still holds the registers of the last round, which was kind 0 (49162 is even and no
  // multiple of 97). Nothing is pending, so this check adds one fast answer to the cleared count.
  psx_check_interrupts(c);
  EXPECT_EQ(psx_interrupt_fast_maintenance(), 1);
}

// Cycles still waiting in the batch are charged before the check looks for
// a pending interrupt: a vblank they reach is delivered at this check, not
// at a later one.
TEST_F(InterruptCheck, AVblankReachedByTheWaitingBatchIsDeliveredAtThisCheck) {
  CPUState* c = cpu();
  const int32_t idle = g_idle_skip_enabled;
  g_idle_skip_enabled = 0;  // the fast answers are open
  c->cop0[PSX_COP0_SR] = 0x401u;
  psx_i_mask |= 1u;
  const uint32_t to_vblank = interrupts_cycles_to_vblank();
  ASSERT_GT(to_vblank, 1u);
  // A deferred batch only grows, past the service point too.
  g_psx_cyc_bb_defer = 1;
  for (uint32_t i = 0; i < to_vblank; ++i) psx_cyc_charge_instruction_cycle();
  // Ending the deferral does not charge the batch by itself: the whole distance to the vblank is
  // still waiting, and I_STAT does not show it until the check below charges it.
  g_psx_cyc_bb_defer = 0;
  ASSERT_EQ(g_psx_cyc_batch, to_vblank);
  EXPECT_EQ(psx_i_stat & 1u, 0u) << "the vblank waits in the batch";
  const uint64_t before = g_vblank_deliver_count;
  psx_check_interrupts_at(c, 0x80010000u);
  g_idle_skip_enabled = idle;
  EXPECT_EQ(g_psx_cyc_batch, 0u);
  EXPECT_EQ(g_vblank_deliver_count, before + 1);
  EXPECT_EQ(g_nseen, 1);
}

TEST_F(InterruptCheck, SnapshotSafetyByPumpSite) {
  struct Case {
    int32_t site;
    int32_t depth;
    uint32_t safe_pc, pc;
    int want;
  };
  // Site 0 is accepted even at depth 5 with no PC. Sites 3 and 6 pass with an aligned, non-zero PC
  // that matches the safe PC in its low 29 bits, at depth 1 or 0. Sites 5 and 7 are refused with a
  // matching PC, and the site 1 rows each break one condition: depth 2, a different PC, a
  // misaligned PC, and no PC.
  const Case cases[] = {
      {0, 5, 0, 0, 1},
      {3, 1, 0x80010000u, 0x80010000u, 1},
      {6, 0, 0x80010000u, 0xA0010000u, 1},
      {5, 0, 0x80010000u, 0x80010000u, 0},
      {7, 0, 0x80010000u, 0x80010000u, 0},
      {1, 2, 0x80010000u, 0x80010000u, 0},
      {1, 0, 0x80010000u, 0x80010004u, 0},
      {1, 0, 0x80010002u, 0x80010002u, 0},
      {1, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    g_cosim_dirty_pump_site = k.site;
    g_psx_dispatch_depth = k.depth;
    g_dirty_safe_resume_pc = k.safe_pc;
    EXPECT_EQ(psx_irq_resume_context_snapshot_safe_at(k.pc), k.want) << k.site << " " << std::hex << k.pc;
  }
  g_cosim_dirty_pump_site = 3;
  g_psx_dispatch_depth = 0;
  g_dirty_safe_resume_pc = 0x80010000u;
  EXPECT_TRUE(psx_irq_resume_context_snapshot_safe());
  // An open call unit makes the context unfit for a snapshot even though site, depth and PC all
  // still pass.
  g_call_unit_depth = 1;
  EXPECT_FALSE(psx_irq_resume_context_snapshot_safe());
  g_call_unit_depth = 0;
  // The fixture's set-up does not clear the pump site, so it is put back to 0 here for later
  // tests.
  g_cosim_dirty_pump_site = 0;
  g_dirty_safe_resume_pc = 0;
}

TEST_F(InterruptCheck, ResetsBringEverythingOutsideAHandler) {
  on(kHandler, handler_keep_pending_rfe);
  raise_vblank();
  psx_check_interrupts_at(cpu(), 0x80010000u);
  // Makes sure that there is a cooldown to clear, which the handler brings about by leaving the
  // vblank pending; otherwise the check for 0 below would prove nothing.
  ASSERT_NE(psx_post_exception_cooldown_until(), 0u);
  g_dirty_safe_resume_pc = 0x80010000u;
  g_ls_suppress_record = 3;
  interrupts_resync_after_restore();
  EXPECT_EQ(psx_post_exception_cooldown_until(), 0u);
  EXPECT_EQ(psx_last_irq_check_pc(), 0u);
  // All ones stands for no check so far. Cycle 0 could not, since it is a real cycle count.
  EXPECT_EQ(psx_last_irq_check_cycle(), ~0ull);
  EXPECT_EQ(psx_interrupt_total_checks(), 0u);
  EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
  EXPECT_EQ(g_ls_suppress_record, 0);
  EXPECT_EQ(psx_i_stat, 1u) << "the snapshot's I_STAT stays";
  psx_irq_arm_compiled_resume_pc(0x80010002u);
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u) << "unaligned: ignored";
  psx_irq_arm_compiled_resume_pc(0x80010008u);
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0x80010008u);
  // Arming a resume PC also moves the last-check PC, which the resync had cleared to 0.
  EXPECT_EQ(psx_last_irq_check_pc(), 0x80010008u);
  interrupts_init();
  EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
  // A full initialisation clears I_STAT too, unlike the resync above, which has to keep what the
  // snapshot brought.
  EXPECT_EQ(psx_i_stat, 0u);
}

TEST_F(InterruptCheck, EscapeWithNoHandlerRunningHalts) {
  // The halt happens in a child process, which writes its crash report into this test's own
  // working folder. The parent runs in the same folder, so it can read the text back afterwards.
  EXPECT_EXIT(psx_exception_longjmp(), ::testing::ExitedWithCode(1), "no guest exception handler");
  EXPECT_EQ(crash_text(), "exception escape with no guest exception handler running\n");
}

}  // namespace
