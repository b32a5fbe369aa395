// Traps: system calls, stubs followed without native code, the sentinel,
// the bail ledger, and every fatal trap with its psx_crash.txt text.
#include "core/machine/traps.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/core/guest_kernel.h"

using namespace guest_kernel;

namespace {

// Word aligned, so a dispatch here is not taken as a misaligned target. Its virtual and physical
// forms are both spelled out in kFailFast, so a change here must be made there too.
constexpr uint32_t kStub = 0x80050000u;

// The fixture gives the registers known values before each test, and the expected crash reports
// are written against them. Changing one value means changing the texts below that print it.
class Traps : public GuestKernel {
 protected:
  void SetUp() override {
    GuestKernel::SetUp();
    CPUState* c = cpu();
    // Numbering the registers shows that a report prints the right one: $a2 comes out as 6 and s0
    // as 0x10. The loop must run before the assignments below, which replace some of these
    // numbers.
    for (uint32_t r = 1; r < 32; ++r) c->gpr[r] = r;
    c->gpr[31] = 0x80010100u;
    c->gpr[2] = 0x22;
    c->gpr[4] = 0x44;
    c->gpr[5] = 0x55;
    c->gpr[25] = 0x99;
    // Reports show this pc, and the delay-slot rows expect EPC four bytes below it, 0x8001000C.
    c->pc = 0x80010010u;
  }
  // An unknown dispatch ends the process under fail-fast, so tests that go on after one call this
  // first. The variable has to be set before the reload, which is what makes the traps take it up.
  static void no_fail_fast() {
    setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    psx_traps_reload_switches();
  }
};

// The number in a0 selects the call. Function 1 clears bit 0 of SR and function 2 sets bits 0 and
// 10, both without entering guest code.
TEST_F(Traps, CriticalSectionsAreHandledNatively) {
  struct Case {
    uint32_t fn, sr, want_sr, want_v0;
  };
  // Function 1 turns 0x401 into 0x400 and returns 1, but returns 0 when bit 0 was already clear.
  // Function 2 ORs 0x401 in, so 0x404 becomes 0x405 with bit 2 kept, and v0 stays at 0x22.
  const Case cases[] = {
      {1, 0x401, 0x400, 1},
      {1, 0x400, 0x400, 0},
      {2, 0x000, 0x401, 0x22},
      {2, 0x404, 0x405, 0x22},
  };
  CPUState* c = cpu();
  for (const Case& k : cases) {
    // Function 1 overwrites v0, so it is set again for the rows that expect it untouched.
    c->gpr[2] = 0x22;
    c->gpr[4] = k.fn;
    c->cop0[PSX_COP0_SR] = k.sr;
    c->pc = 0x80010010u;
    // Cleared here so that the 3 checked below must come from this call.
    g_pc0_reason = 0;
    // A result of 0 means the call was finished natively; the next test gets 1 when the exception
    // vector is entered instead.
    EXPECT_EQ(psx_syscall(c), 0u);
    EXPECT_EQ(c->cop0[PSX_COP0_SR], k.want_sr) << k.fn << " " << k.sr;
    EXPECT_EQ(c->gpr[2], k.want_v0);
    EXPECT_EQ(c->pc, 0u);
    EXPECT_EQ(g_pc0_reason, 3u);
  }
}

uint32_t g_vec_seen[4];
// Stands in for the guest's exception handler. It copies the state found on entry into globals,
// which the test reads once psx_syscall has returned.
void vector_code(CPUState* cpu) {
  g_vec_seen[0] = cpu->pc;
  g_vec_seen[1] = cpu->cop0[PSX_COP0_EPC];
  g_vec_seen[2] = cpu->cop0[PSX_COP0_CAUSE];
  g_vec_seen[3] = cpu->cop0[PSX_COP0_SR];
}

// The same recorder sits at both vectors, and bit 22 of SR decides which one is entered: the RAM
// vector when clear, the ROM vector when set.
TEST_F(Traps, OtherSystemCallsEnterTheExceptionVector) {
  on(0x80000080u, vector_code);
  on(0xBFC00180u, vector_code);
  CPUState* c = cpu();
  struct Case {
    // bev holds the SR bit itself, not a flag, so it can be ORed in. In the third row 0x8000007C |
    // 0x100 becomes 0x120: BD and the old exception code go, code 8 enters as 0x20, and 0x100
    // stays.
    uint32_t bev, in_slot, cause_before, want_epc, want_cause;
  };
  // A system call in a branch delay slot is reported at its branch with
  // CAUSE.BD set; outside a slot BD is cleared.
  const Case cases[] = {
      {0, 0, 0x7Cu | 0x400u, 0x80010010u, 0x420u | 0x400u},
      {1u << 22, 0, 0x7Cu | 0x400u, 0x80010010u, 0x420u | 0x400u},
      {0, 0, 0x8000007Cu | 0x100u, 0x80010010u, 0x120u},
      {0, 1, 0x7Cu | 0x400u, 0x8001000Cu, 0x80000420u | 0x400u},
      {1u << 22, 1, 0x80000000u, 0x8001000Cu, 0x80000020u},
  };
  for (const Case& k : cases) {
    c->pc = 0x80010010u;
    // Any number handled natively, such as 1 or 2, would not reach the vector.
    c->gpr[4] = 0x10;
    // Exception entry shifts the low mode bits of SR left by two, so 0x401 is seen as 0x404 by the
    // handler; bit 10 and bit 22 are unchanged.
    c->cop0[PSX_COP0_SR] = 0x401u | k.bev;
    c->cop0[PSX_COP0_CAUSE] = k.cause_before;
    g_psx_trap_in_delay_slot = k.in_slot;
    EXPECT_EQ(psx_syscall(c), 1u);
    EXPECT_EQ(g_psx_trap_in_delay_slot, 0u) << "taken by the trap";
    EXPECT_EQ(g_vec_seen[0], k.bev ? 0xBFC00180u : 0x80000080u);
    EXPECT_EQ(g_vec_seen[1], k.want_epc) << k.in_slot;
    EXPECT_EQ(g_vec_seen[2], k.want_cause) << "code 8 in CAUSE, BD by the slot, other bits kept";
    EXPECT_EQ(g_vec_seen[3], 0x404u | k.bev);
  }
}

struct Stub {
  const char* what;
  uint32_t target;
  // Words a row leaves out are zero, which is a NOP, and all seven are written, so nothing of a
  // longer stub from an earlier row remains.
  uint32_t words[7];
  uint32_t want_pc;
};

// The J word 0x080048D0 holds 0x48D0, which times 4 is 0x12340, and the top four bits come from
// the stub's address. ADDIU extends the sign, so 0x80040000 plus 0xFFF0 gives 0x8003FFF0, while
// ORI does not and gives 0x80048010.
TEST_F(Traps, ShortStubsAreFollowed) {
  const Stub stubs[] = {
      {"J", kStub, {0x080048D0u}, 0x80012340u},
      {"J keeps the top bits", 0xA0050000u, {0x080048D0u}, 0xA0012340u},
      {"JR t1", kStub, {0x01200008u}, 0x80033330u},
      {"ADDIU/JR with a delay slot", kStub, {0x24029000u, 0x00400008u, 0x2404FFFFu}, 0xFFFF9000u},
      {"LUI/ADDIU/JR", kStub, {0x3C088004u, 0x2508FFF0u, 0x01000008u}, 0x8003FFF0u},
      {"LUI/ORI/JR", kStub, {0x3C088004u, 0x35088010u, 0x01000008u}, 0x80048010u},
      {"jump table",
       kStub,
       {0x3C088006u, 0x25080100u, 0x00054880u, 0x01094021u, 0x8D080000u, 0x01000008u},
       0x80071234u},
      {"jump table with a gap",
       kStub,
       {0x3C088006u, 0x25080100u, 0x00054880u, 0x01094021u, 0x8D080000u, 0, 0x01000008u},
       0x80071234u},
  };
  no_fail_fast();
  CPUState* c = cpu();
  wr(0x80060108u, 0x80071234u);  // table entry 2
  for (const Stub& s : stubs) {
    for (uint32_t i = 0; i < 7; ++i) wr(s.target + 4 * i, s.words[i]);
    // Set again for each row because the jump-table stubs also compute in t1.
    c->gpr[9] = 0x80033330u;
    // The table index: the stub shifts it left by 2 and adds 0x80060100, so it loads from
    // 0x80060108.
    c->gpr[5] = 2;
    c->pc = 0x80010010u;
    psx_unknown_dispatch(c, s.target, s.target & 0x1FFFFFFFu);
    EXPECT_EQ(c->pc, s.want_pc) << s.what;
  }
  // No later stub writes a0, so the value from the fourth row can still be checked after the loop.
  EXPECT_EQ(c->gpr[4], 0xFFFFFFFFu) << "the delay slot's ADDIU ran";
}

// With fail-fast off, a target that is no stub leaves pc at 0 and sets reason 4. The physical word
// 0xE10 is the exception: its reason stays at the 0 stored before the call.
TEST_F(Traps, UnknownTargetsWithoutFailFast) {
  no_fail_fast();
  CPUState* c = cpu();
  struct Case {
    const char* what;
    uint32_t target, physical, word, pc0_reason;
  };
  const Case cases[] = {
      {"an ordinary ALU instruction", kStub, 0x50000, 0x00851021u, 4},
      {"LUI followed by neither ADDIU nor ORI", kStub, 0x50000, 0x3C088004u, 4},
      {"address 0", 0, 0, 0, 4},
      {"the physical word 0xE10", 0x80000E10u, 0xE10, 0x00851021u, 0},
  };
  for (const Case& k : cases) {
    if (k.target) wr(k.target, k.word);
    // This word is an ADDU, so the LUI row finds neither of the instructions that would complete a
    // stub.
    wr(k.target + 4, 0x00851021u);
    c->pc = 0x80010010u;
    g_pc0_reason = 0;
    psx_unknown_dispatch(c, k.target, k.physical);
    EXPECT_EQ(c->pc, 0u) << k.what;
    EXPECT_EQ(g_pc0_reason, k.pc0_reason) << k.what;
  }
}

TEST_F(Traps, SentinelOutsideAHandler) {
  no_fail_fast();
  CPUState* c = cpu();
  // The counters are global and may already have counted, so the test compares differences.
  const uint64_t reach = g_sentinel_reach_traps, fire = g_async_rfe_fire_count;
  g_async_rfe_resume_pc = 0x80012000u;
  psx_unknown_dispatch(c, kSentinel, kSentinel & 0x1FFFFFFFu);
  EXPECT_EQ(c->pc, 0x80012000u);
  EXPECT_EQ(g_sentinel_reach_async, 0x80012000u);
  EXPECT_EQ(g_sentinel_reach_traps, reach + 1);
  EXPECT_EQ(g_async_rfe_fire_count, fire + 1);
  // No asynchronous resume: the zero word there is no stub, so it is unknown.
  g_async_rfe_resume_pc = 0;
  c->pc = 0x80010010u;
  psx_unknown_dispatch(c, kSentinel, kSentinel & 0x1FFFFFFFu);
  EXPECT_EQ(c->pc, 0u);
  // The reach is counted even without a resume address, whereas the fire count below stays where
  // it was.
  EXPECT_EQ(g_sentinel_reach_traps, reach + 2);
  EXPECT_EQ(g_async_rfe_fire_count, fire + 1);
}

TEST_F(Traps, BailLedgerAndReturnAddressTripwire) {
  uint64_t hits = 0;
  uint32_t unique = 0, ra = 0, pc = 0;
  psx_bail_ledger_top(&ra, &pc, nullptr, nullptr, &hits, &unique);
  // The ledger is shared by the whole process, so new pairs are counted from this base.
  const uint32_t unique0 = unique;
  // The first two records differ in their second and fourth arguments yet count as one pair, so a
  // pair is made of the first and third. The top entry is the one with most hits, here three
  // against one.
  psx_bail_record(0x80011000u, 0x7FFF0000u, 0x80099990u, 0x801FFF00u);
  psx_bail_record(0x80011000u, 0x7FFF0010u, 0x80099990u, 0x801FFF10u);
  psx_bail_record(0x80011000u, 0x7FFF0010u, 0x80099990u, 0x801FFF10u);
  psx_bail_record(0x80022000u, 0x7FFF0020u, 0x80088880u, 0x801FFE00u);
  psx_bail_ledger_top(&ra, &pc, nullptr, nullptr, &hits, &unique);
  EXPECT_EQ(ra, 0x80011000u);
  EXPECT_EQ(pc, 0x80099990u);
  EXPECT_GE(hits, 3u);
  EXPECT_EQ(unique, unique0 + 2) << "a pair seen again is not new";

  CPUState* c = cpu();
  // The latch is global and holds once set, so these checks can run only if nothing has tripped it
  // before.
  if (!g_ra_tw_latched) {
    c->gpr[31] = 1;
    psx_ra_tripwire(c, 1, 0x80010000u, 7);  // ra was 1 already: no latch
    EXPECT_EQ(g_ra_tw_latched, 0u);
    // The previous ra was a real address and is now 1, and this change is what latches. The call's
    // last argument is kept as the site.
    psx_ra_tripwire(c, 0x80010200u, 0x80010004u, 9);
    EXPECT_EQ(g_ra_tw_latched, 1u);
    EXPECT_EQ(g_ra_tw_site, 9u);
    EXPECT_EQ(g_ra_tw_prev_ra, 0x80010200u);
    psx_ra_tripwire(c, 0x80010300u, 0x80010008u, 11);
    EXPECT_EQ(g_ra_tw_site, 9u) << "latched once";
  }
}

// Fatal traps, each run in a child: the exit status, and the report.
struct Fatal {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture and reach the machine
  // through cpu or through globals.
  void (*run)(CPUState* cpu);
  std::string text;  // the whole of psx_crash.txt, without its final newline
};

// The report is cut at 255 bytes, inside its last sentence. The count is in bytes, and each dash
// takes three in UTF-8, so a longer or shorter text before the cut moves its place.
const std::string kFailFast =
    std::string(
        "FAIL-FAST unknown dispatch: addr=0x80050000 phys=0x00050000 ra=0x80010100 a0=0x00000044 "
        "a1=0x00000055 \u2014 see psx_last_run_report.json\n(recompiler discovery gap: if addr is "
        "BIOS ROM, seed it \u2014 recompiler/seeds/ \u2014 and regen; "
        "PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log instead)\n")
        .substr(0, 255);

// Each trap runs in a child process, so its changes to registers and memory do not reach the next
// row. The crash file on disk is what the parent can still read.
TEST_F(Traps, FatalTrapsWriteTheirReport) {
  const Fatal cases[] = {
      {"syscall without a vector",
       [](CPUState* c) {
         // A zero word at the vector is what counts as having no handler.
         wr(0x80000080u, 0);
         c->gpr[4] = 0x10;
         psx_syscall(c);
       },
       "SYSCALL 16 with no handler @ PC=0x80010010"},
      {"break", [](CPUState* c) { psx_break(c, 7, 0x80010020u); },
       "BREAK @ PC=0x80010020, code=0x00007"},
      {"overflow", [](CPUState* c) { psx_arith_overflow(c); }, "OVERFLOW @ PC=0x80010010"},
      {"load address error",
       [](CPUState* c) {
         // The eleven table words end at 0x800DFF08, and the mask is the word right after them.
         for (uint32_t i = 0; i <= 10; ++i) wr(0x800DFEE0u + 4 * i, 0x1000u + i);
         wr(0x800DFF0Cu, 0xBEEFu);
         psx_unaligned_access(c, 0x80100001u, 0x80010030u);
       },
       "ADEL: addr=0x80100001 PC=0x80010030 ra=0x80010100 v0=0x00000022 a0=0x00000044 "
       "t9=0x00000099 (hit #1)\n  Callback table at 0x800DFEE0: [0]=0x00001000 [1]=0x00001001 "
       "[2]=0x00001002 [3]=0x00001003 [4]=0x00001004 [5]=0x00001005 [6]=0x00001006 "
       "[7]=0x00001007 [8]=0x00001008 [9]=0x00001009 [10]=0x0000100A\n  Mask=0x0000BEEF "
       "s0=0x00000010 s1=0x00000011 s2=0x00000012"},
      {"unknown dispatch, fail-fast",
       [](CPUState* c) {
         wr(kStub, 0x00851021u);
         psx_unknown_dispatch(c, kStub, kStub & 0x1FFFFFFFu);
       },
       kFailFast},
  };
  for (const Fatal& k : cases) {
    // Removes the report of the row before, which could otherwise be taken for this one's.
    std::remove("psx_crash.txt");
    EXPECT_EXIT(k.run(cpu()), ::testing::ExitedWithCode(1), "FATAL") << k.what;
    EXPECT_EQ(crash_text(), k.text + "\n") << k.what;
  }
}

// The report searches RAM for both the target and its aligned form. One copy of the first and
// twenty of the second are planted, to show that the listing stops at sixteen.
TEST_F(Traps, MisalignedDispatchReport) {
  std::remove("psx_crash.txt");
  EXPECT_EXIT(
      {
        CPUState* c = cpu();
        c->cop0[PSX_COP0_EPC] = 0x80010004u;
        c->cop0[PSX_COP0_SR] = 0x401u;
        c->cop0[PSX_COP0_CAUSE] = 0x400u;
        wr(0x80000100u, 0x80077776u);
        for (uint32_t i = 0; i < 20; ++i) wr(0x80000400u + 4 * i, 0x80077774u);
        psx_unknown_dispatch(c, 0x80077776u, 0x00077776u);
      },
      ::testing::ExitedWithCode(1), "DISPATCH FATAL: misaligned target 0x80077776");
  const std::string text = crash_text();
  const std::string head =
      "DISPATCH FATAL: misaligned target 0x80077776\n  aligned form: 0x80077774\n"
      "  physical:     0x00077776\n  cpu->pc:      0x80010010\n  $ra:          0x80010100\n"
      "  $t9:          0x00000099\n  $v0:          0x00000022\n  $a0:          0x00000044\n"
      "  $a1:          0x00000055\n  $a2:          0x00000006\n  $a3:          0x00000007\n"
      "  COP0_EPC:     0x80010004\n  COP0_SR:      0x00000401\n  COP0_Cause:   0x00000400\n"
      "\n  dispatch_tail (last 0 of 0):\n"
      "\n  RAM scan for 0x80077776:\n    RAM[0x80000100] = 0x80077776\n"
      "\n  RAM scan for 0x80077774:\n";
  ASSERT_EQ(text.substr(0, head.size()), head);
  std::string scan = text.substr(head.size());
  std::string want;
  // The expected matches run upwards from 0x80000400 to 0x8000043C, so the four highest copies are
  // the ones left out.
  for (uint32_t i = 0; i < 16; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "    RAM[0x%08X] = 0x80077774\n", 0x80000400u + 4 * i);
    want += line;
  }
  EXPECT_EQ(scan, want + "\n") << "at most 16 matches";
}

// Neither 0x80066662 nor its aligned form 0x80066660 is planted, and the check looks at the
// message for the aligned one.
TEST_F(Traps, MisalignedDispatchReportSaysWhenAValueIsNowhere) {
  std::remove("psx_crash.txt");
  EXPECT_EXIT(psx_unknown_dispatch(cpu(), 0x80066662u, 0x00066662u), ::testing::ExitedWithCode(1),
              "DISPATCH FATAL");
  EXPECT_NE(crash_text().find("  RAM scan for 0x80066660:\n    (not found in 2MB PSX RAM)\n"),
            std::string::npos);
}

}  // namespace
