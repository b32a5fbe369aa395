// The debug server's reports fed by the running machine rather than by
// their feeders: guest stores into the boot, all-writes and transition
// logs; the scheduler's context saves and restores into the thread and
// saved-register traces; the interpreter's calls and returns into the
// function entry, exit and call-focus rings and freeze_check's histogram.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/dirty_ram.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "debug/debug_cpu.h"
#include "debug/debug_server.h"
#include "debug/write_trace.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

std::string cmd(const std::string& name, int id, const std::string& args = "") {
  return "{\"cmd\":\"" + name + "\",\"id\":" + std::to_string(id) + (args.empty() ? "" : "," + args) + "}";
}

// The decimal or quoted hexadecimal values of key, in reply order.
std::vector<uint64_t> values(const std::string& text, const std::string& key) {
  std::vector<uint64_t> v;
  const std::string k = "\"" + key + "\":";
  for (size_t p = text.find(k); p != std::string::npos; p = text.find(k, p + 1)) {
    const char* s = text.c_str() + p + k.size();
    v.push_back(*s == '"' ? std::strtoull(s + 1, nullptr, 16) : std::strtoull(s, nullptr, 10));
  }
  return v;
}

using V = std::vector<uint64_t>;

uint32_t I(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF);
}
uint32_t J(uint32_t op, uint32_t target) { return (op << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t kJrRa = 0x03E00008u, NOP = 0;

class Producers : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test::write_file(dir_.path() / "bios.bin", tw_test::make_bios(3));
    tw_test::interp_machine_reset(cpu, dir_.path() / "bios.bin");
    g_text_image_lo = 0x10000;
    g_overlay_region_floor = 0x98000;
    g_psx_load_delay = 1;
    g_dirty_interp_chain_target = 0;
    debug_server_set_cpu(&cpu);
    write_trace_start();
    for (const char* c : {"sreg_trace_clear", "thread_trace_clear", "restore_trace_clear", "fn_clear", "call_focus_reset"})
      ask(cmd(c, 0));
  }
  void TearDown() override {
    ask(cmd("fn_disable", 0));
    write_trace_stop();
    debug_server_set_cpu(nullptr);
    memory_set_sr_ptr(nullptr);
  }
  tw_test::TempDir dir_;
  CPUState cpu{};
};

// A counter stored three times (twice the same value) and a store beside the
// range: every selected store reaches the boot log and the all-writes ring,
// only the changes reach the transition ring, with the stack words.
TEST_F(Producers, GuestStoresFeedTheBootAllWritesAndTransitionLogs) {
  ask(cmd("wtrace_range", 1, "\"lo\":\"0x1FF004\",\"hi\":\"0x1FF008\""));
  cpu.gpr[29] = 0x801FFE00u;
  psx_write_word(0x801FFE20u, 0xABCD0020u);
  psx_write_word(0x801FFE40u, 0xABCD0040u);
  cpu.gpr[16] = 0x5050u;
  for (uint32_t v : {1u, 1u, 2u}) psx_write_word(0x801FF004u, v);
  psx_write_word(0x801FF008u, 9);  // beside the range
  const std::string all = ask(cmd("wtrace_all_dump", 2));
  EXPECT_EQ(values(all, "new"), (V{1, 1, 2})) << all;
  EXPECT_EQ(values(all, "addr"), (V{0x1FF004, 0x1FF004, 0x1FF004}));
  const std::string boot = ask(cmd("wtrace_boot_dump", 3));
  EXPECT_EQ(values(boot, "new"), (V{1, 1, 2})) << boot;
  EXPECT_EQ(values(boot, "old"), (V{0, 1, 1}));
  const std::string trans = ask(cmd("wtrace_trans_dump", 4));
  EXPECT_EQ(values(trans, "old"), (V{0, 1})) << trans;
  EXPECT_EQ(values(trans, "new"), (V{1, 2}));
  EXPECT_EQ(values(trans, "s0"), (V{0x5050, 0x5050}));
  EXPECT_EQ(values(trans, "stk20"), (V{0xABCD0020u, 0xABCD0020u}));
  EXPECT_EQ(values(trans, "stk40"), (V{0xABCD0040u, 0xABCD0040u}));
  EXPECT_EQ(values(trans, "frame"), (V{uint32_t(s_frame_count), uint32_t(s_frame_count)}));
}

// A thread's context saved to its control block and restored from it: the
// thread trace holds both with the block's words, and each is a
// saved-register snapshot that remembers the thread's previous s0..s3.
TEST_F(Producers, ContextSavesAndRestoresFeedTheThreadAndSavedRegisterTraces) {
  constexpr uint32_t kTcb = 0x800A0000u;
  psx_write_word(kTcb, 0x4000u);  // the block's status word
  cpu.gpr[4] = 0x11u;
  cpu.gpr[16] = 0x22u;
  cpu.gpr[29] = 0x801FFF00u;
  cpu.gpr[31] = 0x80012345u;
  psx_save_context_to_tcb(&cpu, kTcb, 0x80010ABCu);
  cpu.gpr[16] = 0x33u;
  psx_save_context_to_tcb(&cpu, kTcb, 0x80010AC0u);
  cpu.gpr[4] = 0;
  psx_restore_context_from_tcb(&cpu, kTcb);
  const std::string t = ask(cmd("thread_trace", 1));
  EXPECT_EQ(values(t, "kind"), (V{1, 1, 2})) << t;
  EXPECT_NE(t.find("\"name\":\"save\""), std::string::npos);
  EXPECT_NE(t.find("\"name\":\"restore\""), std::string::npos);
  EXPECT_EQ(values(t, "target_tcb"), (V{kTcb, kTcb, kTcb}));
  EXPECT_EQ(values(t, "target_pc"), (V{0x80010ABCu, 0x80010AC0u, 0x80010AC0u}));
  EXPECT_EQ(values(t, "saved_pc"), (V{0x80010ABCu, 0x80010AC0u, 0x80010AC0u}));
  EXPECT_EQ(values(t, "saved_s0"), (V{0x22, 0x33, 0x33}));
  EXPECT_EQ(values(t, "target_state"), (V{0x4000, 0x4000, 0x4000}));
  EXPECT_EQ(values(t, "a0"), (V{0x11, 0x11, 0x11}));  // restored from the block
  const std::string s = ask(cmd("sreg_trace_dump", 2));
  EXPECT_EQ(values(s, "tcb"), (V{kTcb, kTcb, kTcb})) << s;
  EXPECT_EQ(values(s, "s0"), (V{0x22, 0x33, 0x33}));
  EXPECT_EQ(values(s, "prev_s0"), (V{0, 0x22, 0x33}));
  EXPECT_EQ(values(s, "reason"), (V{1, 1, 2}));
  EXPECT_EQ(values(s, "ra"), (V{0x80012345u, 0x80012345u, 0x80012345u}));
}

TEST_F(Producers, RestoreEventsCarryTheCpuRegisters) {
  cpu.pc = 0x80040000u;
  cpu.gpr[2] = 0x77u;
  cpu.cop0[PSX_COP0_EPC] = 0x80040010u;
  debug_server_log_restore_event(1, cpu.pc, 2);
  debug_server_log_restore_event(4, cpu.pc, 1);
  const std::string r = ask(cmd("restore_trace", 1));
  EXPECT_EQ(values(r, "kind"), (V{1, 4})) << r;
  EXPECT_NE(r.find("\"name\":\"restore_escape\""), std::string::npos);
  EXPECT_NE(r.find("\"name\":\"rfe_resume\""), std::string::npos);
  EXPECT_EQ(values(r, "jmp"), (V{2, 1}));
  EXPECT_EQ(values(r, "cpu_pc"), (V{0x80040000u, 0x80040000u}));
  EXPECT_EQ(values(r, "v0"), (V{0x77, 0x77}));
  EXPECT_EQ(values(r, "epc"), (V{0x80040010u, 0x80040010u}));
}

// main: JAL f; ADDIU a0, r0, 5 (slot); then f's second call from the
// return; f: JR ra; ADDIU v0, r0, 7 (slot, the return value). With the
// filter on, each call opens an entry record and its return closes it;
// with the filter off nothing is recorded.
TEST_F(Producers, InterpretedCallsAndReturnsFeedTheFunctionRings) {
  constexpr uint32_t B = 0x80100000u, F = 0x80100040u;
  const std::vector<uint32_t> code = {J(3, F), I(0x09, 0, 4, 5), J(3, F), I(0x09, 0, 4, 6), NOP};
  for (size_t i = 0; i < code.size(); ++i) psx_write_word(B + 4 * uint32_t(i), code[i]);
  psx_write_word(F, kJrRa);
  psx_write_word(F + 4, I(0x09, 0, 2, 7));
  cpu.gpr[29] = 0x801FFF00u;

  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 20), 1);
  EXPECT_EQ(values(ask(cmd("fn_stats", 1)), "entry_total"), (V{0}));  // not armed

  ask(cmd("fn_filter", 2, "\"lo\":\"0x80100040\",\"hi\":\"0x80100080\""));
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 20), 1);
  const std::string entries = ask(cmd("fn_entry_dump", 3));
  EXPECT_EQ(values(entries, "func"), (V{F, F})) << entries;
  EXPECT_EQ(values(entries, "a0"), (V{5, 6}));
  EXPECT_EQ(values(entries, "ra"), (V{B + 8, B + 16}));
  EXPECT_EQ(values(entries, "exit_seq"), (V{0, 1}));
  const std::string exits = ask(cmd("fn_exit_dump", 4));
  EXPECT_EQ(values(exits, "entry_seq"), (V{0, 1})) << exits;
  EXPECT_EQ(values(exits, "v0"), (V{7, 7}));
  const std::string stats = ask(cmd("fn_stats", 5));
  EXPECT_EQ(values(stats, "stack_top"), (V{0})) << stats;
  EXPECT_EQ(values(stats, "unmatched_returns"), (V{0}));
  const std::string focus = ask(cmd("call_focus_dump", 6));
  EXPECT_EQ(values(focus, "func"), (V{F, F})) << focus.substr(0, 400);
  EXPECT_EQ(values(focus, "pc"), (V{B, B + 8}));
  const std::string fc = ask(cmd("freeze_check", 7));
  EXPECT_EQ(values(fc, "fn_entry_total"), (V{2})) << fc;
  EXPECT_EQ(values(fc, "recent_func_min"), (V{F}));
  EXPECT_EQ(values(fc, "recent_total"), (V{2}));
  EXPECT_NE(fc.find("\"hist\":[{\"func\":\"0x80100040\",\"count\":2}]}"), std::string::npos) << fc;
}

// The histogram over more distinct functions than it holds: the first
// sixteen entered twice fill it, later ones are not counted.
TEST_F(Producers, FreezeCheckHistogramKeepsTheMostEntered) {
  ask(cmd("fn_filter", 1, "\"lo\":\"0x80100000\",\"hi\":\"0x80200000\""));
  constexpr uint32_t B = 0x80100000u;
  // main: twenty pairs of calls to twenty functions f_i (JR ra; NOP).
  std::vector<uint32_t> code;
  for (uint32_t i = 0; i < 20; ++i) {
    const uint32_t f = B + 0x1000 + 16 * i;
    psx_write_word(f, kJrRa);
    psx_write_word(f + 4, NOP);
    for (int k = 0; k < 2; ++k) {
      code.push_back(J(3, f));
      code.push_back(NOP);
    }
  }
  for (size_t i = 0; i < code.size(); ++i) psx_write_word(B + 4 * uint32_t(i), code[i]);
  ASSERT_EQ(dirty_ram_dispatch(&cpu, B, B + 4 * uint32_t(code.size())), 1);
  const std::string fc = ask(cmd("freeze_check", 2, "\"window\":100"));
  EXPECT_EQ(values(fc, "recent_total"), (V{40})) << fc;
  const V counts = values(fc, "count");
  EXPECT_EQ(counts, V(16, 2)) << fc;
  const V funcs = values(fc, "func");
  ASSERT_EQ(funcs.size(), 16u);
  EXPECT_EQ(funcs.front(), B + 0x1000);
  EXPECT_EQ(funcs.back(), B + 0x1000 + 16 * 15);
}

}  // namespace
