// Real guest programs, built with the MIPS cross toolchain at test time, run
// through the interpreter's dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/cpu_state.h"
#include "core/dirty_ram.h"
#include "core/interrupt_check.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/instruction_timing.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLoad = 0x80010000u;
constexpr uint32_t kReturn = 0x80170000u;  // the program's return address and stop
constexpr uint32_t kOut = 0x80180000u;

class Guest : public ::testing::Test {
 protected:
  CPUState cpu{};
  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
    write_file(dir_ / "bios.bin", make_bios(5));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    g_psx_load_delay = 1;
  }
  void TearDown() override { memory_set_sr_ptr(nullptr); }

  // Builds the program, loads its image at the link address and marks it as
  // code written at run time, so only the interpreter may run it.
  void load(const std::string& source) {
    std::string out;
    const auto elf = dir_ / "prog.elf", bin = dir_ / "prog.bin";
    ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                           (dir_ / "prog.exe").string(), "--elf", elf.string(),
                           (source_dir() / "tests/guest" / source).string()},
                          &out),
              0)
        << out;
    ASSERT_EQ(run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss", elf.string(),
                           bin.string()},
                          &out),
              0)
        << out;
    ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", elf.string()}, &out), 0) << out;
    ASSERT_NE(out.find("80010000 T _start"), std::string::npos) << out;
    const Bytes image = read_file(bin);
    ASSERT_GT(image.size(), 16u);
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image.data(), image.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image.size()) + 0x1000);
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
  }

  // Runs from the entry the way the translated code's dispatch loop would:
  // re-entering wherever a run hands control back, until the program returns.
  int run(uint32_t* runs = nullptr) {
    uint32_t pc = kLoad, n = 0;
    while (pc != kReturn && n < 1000) {
      if (dirty_ram_dispatch(&cpu, pc, kReturn) != 1) return -1;
      ++n;
      if (cpu.pc == 0 || (cpu.pc & 0x1FFF0000u) == 0) break;  // an exception vector or no continuation
      pc = cpu.pc;
    }
    if (runs) *runs = n;
    return 0;
  }
  uint32_t out(int i) { return psx_read_word(kOut + 4u * uint32_t(i)); }

  // Address of a symbol of the last program built (0 when absent).
  uint32_t symbol(const std::string& name) {
    std::string out;
    if (run_program({"mipsel-linux-gnu-nm", (dir_ / "prog.elf").string()}, &out) != 0) return 0;
    std::istringstream lines(out);
    std::string addr, kind, sym;
    while (lines >> addr >> kind >> sym)
      if (sym == name) return uint32_t(std::stoull(addr.substr(addr.size() - 8), nullptr, 16));
    return 0;
  }

  TempDir dir_;
};

TEST_F(Guest, IntegerArithmeticAndBranches) {
  load("interp_arith.c");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(cpu.pc, kReturn);
  volatile int a = -7, b = 2;
  volatile unsigned ua = 100000, ub = 7;
  const long long p = (long long)0x12345678 * 0x09ABCDEF;
  unsigned s = 0;
  for (unsigned i = 0; i < 1000; i++) s += (i * i) ^ (i >> 3);
  EXPECT_EQ(out(0), 610u);
  EXPECT_EQ(out(1), uint32_t(a / b));
  EXPECT_EQ(out(2), uint32_t(a % b));
  EXPECT_EQ(out(3), ua / ub);
  EXPECT_EQ(out(4), ua % ub);
  EXPECT_EQ(out(5), uint32_t(a * 123456));
  EXPECT_EQ(out(6), uint32_t(p));
  EXPECT_EQ(out(7), uint32_t(uint64_t(p) >> 32));
  EXPECT_EQ(out(8), s);
  EXPECT_EQ(out(9), (unsigned(a) >> 3) ^ unsigned(a >> 3) ^ (ua << 5));
  EXPECT_EQ(out(10), 1u + 0u + 0u);
  EXPECT_EQ(cpu.gpr[29], 0x801FFF00u);  // the stack is balanced
}

TEST_F(Guest, LoadsAndStoresAcrossAlignments) {
  load("interp_loadstore.c");
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(cpu.pc, kReturn);
  unsigned char buf[64];
  unsigned sum = 0;
  for (int i = 0; i < 64; i++) buf[i] = (unsigned char)(i * 7 + 1);
  for (int off = 0; off < 4; off++) {
    uint32_t w;
    uint16_t h;
    std::memcpy(&w, buf + off + 1, 4);
    std::memcpy(&h, buf + off + 5, 2);
    const int8_t sc = int8_t(buf[off + 7]);
    sum = sum * 31 + w;
    sum = sum * 31 + h;
    sum = sum * 31 + unsigned(int(sc));
    w = 0xA5A50000u + unsigned(off) * 0x1111u;
    h = uint16_t(0xBEEF + off);
    std::memcpy(buf + off + 1, &w, 4);
    std::memcpy(buf + off + 5, &h, 2);
  }
  EXPECT_EQ(out(0), sum);
  for (int i = 0; i < 16; i++) {
    uint32_t w;
    std::memcpy(&w, buf + 4 * i, 4);
    EXPECT_EQ(out(1 + i), w) << i;
  }
}

TEST_F(Guest, SyscallContinuesAndMisalignedLoadRaisesAnAddressError) {
  load("interp_exceptions.c");
  cpu.cop0[PSX_COP0_SR] = 0x401;
  ASSERT_EQ(run(), 0);
  EXPECT_EQ(out(0), 1u);
  EXPECT_EQ(out(1), 2u);  // execution continued after the system call
  EXPECT_EQ(out(3), 0u);  // nothing ran after the faulting load
  EXPECT_EQ(cpu.pc, 0x80000080u);
  EXPECT_EQ(cpu.cop0[8], 0x80180042u);
  EXPECT_EQ((cpu.cop0[13] >> 2) & 31, 4u);
  // The critical section cleared IEc before the fault, so the push leaves 0.
  EXPECT_EQ(cpu.cop0[12] & 0x3F, 0x00u);
  const uint32_t epc = cpu.cop0[14];
  EXPECT_EQ(psx_read_word(epc) >> 26, 0x23u) << std::hex << epc;  // EPC holds the LW
}

TEST_F(Guest, LongLoopCrossesTheBudgetAndInterruptChecks) {
  load("interp_longloop.c");
  const uint64_t yields = g_dirty_ram_guard_yields;
  uint32_t runs = 0;
  ASSERT_EQ(run(&runs), 0);
  EXPECT_EQ(cpu.pc, kReturn);
  unsigned s = 1;
  for (unsigned i = 0; i < 600000; i++) s = s * 1664525u + 1013904223u + (s >> 7);
  EXPECT_EQ(out(0), s);
  EXPECT_GE(g_dirty_ram_guard_yields - yields, 2u);
  EXPECT_GE(runs, 3u);
  EXPECT_LE(g_dirty_pump_max_gap_insns, 4096u);  // every loop branch is a check point
}

// The translated code's dispatch loop as the interrupt check reaches it to
// run a handler: here every address goes to the interpreter.
void interp_only_dispatch(CPUState* cpu, uint32_t pc) {
  for (int i = 0; i < 100 && pc != 0; ++i) {
    if (dirty_ram_dispatch(cpu, pc, 0) != 1) return;
    pc = cpu->pc;
  }
}
const PsxBiosImage kInterpImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "interp-only", 0};
const PsxBiosBackend kInterpBackend = {&kInterpImage, interp_only_dispatch, nullptr, nullptr, 0, nullptr, 0};

TEST_F(Guest, InterruptTakenWhileInterpretingRunsTheHandlerAndResumes) {
  load("interp_interrupt.c");
  const uint32_t handler = symbol("irq_handler");
  ASSERT_NE(handler, 0u);
  // The RAM exception vector: LUI k0 / ADDIU k0 pointing at the handler.
  const uint32_t hi = (handler + 0x8000u) >> 16;
  psx_write_word(0x80000080u, 0x3C1A0000u | hi);
  psx_write_word(0x80000084u, 0x275A0000u | (handler & 0xFFFFu));
  interrupts_init();
  psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
  interrupt_check_reload_switches();
  ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
  cpu.cop0[PSX_COP0_SR] = 0x401;  // IEc and the interrupt line enabled
  psx_i_mask = 0;
  psx_irq_raise(0, 0);  // vblank pending, masked until the program unmasks it
  const uint64_t delivered = g_irq_deliver_count;
  const uint64_t seq = g_irqctx_seq;

  const int rc = run();
  psx_bios_active = nullptr;
  psx_irq_set_cause_ptr(nullptr);
  ASSERT_EQ(rc, 0);

  EXPECT_EQ(cpu.pc, kReturn);
  EXPECT_EQ(out(1), 0u) << "delivered while masked";
  EXPECT_EQ(out(3), 1u) << "handler runs";
  EXPECT_EQ(g_irq_deliver_count, delivered + 1);
  // What the handler saw: EPC inside the program where the interpreter
  // stood, interrupt cause with IP2 set, the mode stack pushed.
  const uint32_t epc = out(4);
  EXPECT_EQ(epc & 3, 0u);
  EXPECT_GE(epc, kLoad);
  EXPECT_LT(epc, handler + 0x1000u);
  EXPECT_EQ((out(5) >> 2) & 31, 0u);
  EXPECT_TRUE(out(5) & 0x400u);
  EXPECT_EQ(out(6) & 0x3Fu, 0x04u);
  // Back in the program: the result is the one a run without the interrupt
  // gives, RFE restored SR, the line is acknowledged, no handler runs.
  unsigned s = 1;
  for (unsigned i = 0; i < 500; i++) s = s * 3 + (i ^ (s >> 5));
  for (unsigned i = 0; i < 500; i++) s = s * 5 + (i ^ (s >> 5));
  EXPECT_EQ(out(2), s);
  EXPECT_EQ(cpu.cop0[PSX_COP0_SR], 0x401u);
  EXPECT_EQ(psx_i_stat & 1u, 0u);
  EXPECT_EQ(psx_get_in_exception(), 0u);
  EXPECT_EQ(g_dirty_interp_active, 0);
  EXPECT_EQ(g_exec_phase, 0);
  EXPECT_EQ(cpu.gpr[29], 0x801FFF00u);
  // The delivery came from the interpreter's check point after a control
  // transfer, resumed where it stood and put the registers back.
  ASSERT_EQ(g_irqctx_seq, seq + 1);
  const PsxIrqCtxRecord& r = g_irqctx_ring[seq % PSX_IRQCTX_RING_SIZE];
  EXPECT_EQ(r.resume_pc, epc);
  EXPECT_EQ(r.epc, epc);
  EXPECT_EQ(r.exit_pc, epc);
  EXPECT_EQ(r.pump_site, 1u);
  EXPECT_EQ(r.reason, 1u);
  EXPECT_EQ(r.restored, 1u);
}

TEST_F(Guest, BreakEndsTheRunWithTheTrapReport) {
  load("interp_break.c");
  const uint32_t site = symbol("brk_site");
  ASSERT_NE(site, 0u);
  const uint32_t word = psx_read_word(site);
  ASSERT_EQ(word & 0xFC00003Fu, 0x0000000Du) << std::hex << word;
  char text[64];
  std::snprintf(text, sizeof text, "BREAK @ PC=0x%08X, code=0x%05X", site, word >> 6);
  const std::string crash = (dir_ / "psx_crash.txt").string();
  EXPECT_EXIT(
      {
        if (chdir(dir_.str().c_str()) != 0) std::exit(2);
        run();
      },
      ::testing::ExitedWithCode(1), std::string("FATAL: ") + text);
  EXPECT_EQ(read_text(crash), std::string(text) + "\n");
}

}  // namespace
