// Real guest programs, built with the MIPS cross toolchain at test time, run
// through the interpreter's dispatcher.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <unistd.h>

#include "core/hooks/cpu_state.h"
#include "core/timing/device_service.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/psx_scheduler.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/traps.h"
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

// Whole programs of the kind a game runs (sorting, a table-driven CRC, a
// sieve, block moves): the interpreter's results equal those of the same C
// built for the host.
TEST_F(Guest, RealProgramsGiveTheHostsResults) {
  if (!have_program("cc")) GTEST_SKIP() << "host C compiler not installed";
  for (const char* name : {"interp_sort.c", "interp_crc.c", "interp_sieve.c", "interp_memory.c"}) {
    SCOPED_TRACE(name);
    std::string host_out;
    const auto driver = dir_ / "driver.c", decl = dir_ / "out_words.h", host = dir_ / "host_prog";
    const std::string decl_text = "extern unsigned out_words[4];\n";
    const std::string driver_text =
        "#undef main\n#include <stdio.h>\nunsigned out_words[4];\nint guest_main(void);\n"
        "int main(void) { guest_main(); printf(\"%u %u\\n\", out_words[0], out_words[1]); return 0; }\n";
    write_file(decl, Bytes(decl_text.begin(), decl_text.end()));
    write_file(driver, Bytes(driver_text.begin(), driver_text.end()));
    ASSERT_EQ(run_program({"cc", "-O2", "-include", decl.string(), "-DOUT=out_words", "-Dmain=guest_main", "-o",
                           host.string(), (source_dir() / "tests/guest" / name).string(), driver.string()},
                          &host_out),
              0)
        << host_out;
    ASSERT_EQ(run_program({host.string()}, &host_out), 0);
    load(name);
    psx_write_word(kOut, 0);
    psx_write_word(kOut + 4, 0);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(cpu.pc, kReturn);
    EXPECT_EQ(std::to_string(out(0)) + " " + std::to_string(out(1)) + "\n", host_out);
  }
}

// Code that rewrites itself while it runs: a store patches an instruction
// later in the same straight run and the loop branch's delay slot, in every
// pass; the same loop run through KSEG0 and through the uncached KSEG1
// alias. Each pass runs the word its own store left, with the instruction
// cache's timing model off and on (the model times fetches; the word run is
// the one in RAM).
TEST_F(Guest, CodePatchedWhileRunningTakesEffectAtItsNextFetch) {
  unsigned straight = 0, slot = 0;
  for (unsigned i = 0; i < 100; ++i) {
    straight += i;
    slot += 3 * i;
  }
  for (const int icache : {0, 1}) {
    for (const char* name : {"interp_patch_loop.S", "interp_uncached_code.S"}) {
      SCOPED_TRACE(std::string(name) + (icache ? ", instruction cache on" : ", instruction cache off"));
      load(name);
      psx_icache_reset();
      g_psx_icache_active = icache;
      for (int i = 0; i < 5; ++i) psx_write_word(kOut + 4u * uint32_t(i), 0xDEADBEEFu);
      const int rc = run();
      g_psx_icache_active = 0;
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(cpu.pc, kReturn);
      EXPECT_EQ(out(0), straight);
      EXPECT_EQ(out(1), slot);
      if (std::string(name) == "interp_uncached_code.S") {
        EXPECT_EQ(out(2), straight) << "the uncached pass";
        EXPECT_EQ(out(3), slot) << "the uncached pass";
        EXPECT_EQ(out(4), (symbol("here") & 0x1FFFFFFFu) | 0xA0000000u) << "ran in KSEG1";
      }
      EXPECT_EQ(cpu.gpr[29], 0x801FFF00u);
    }
  }
}

// A device that copies new code over a function as the CD-ROM's DMA writes
// RAM (word stores through the bus, the range marked as code), at a set
// cycle while the guest is running.
struct CodeDma {
  uint64_t pos, due;
  uint32_t dest;
  bool done;
  uint32_t calls_stored;  // results the guest had stored when the copy landed
} g_code_dma;
uint32_t code_dma_to_event() {
  const CodeDma& d = g_code_dma;
  return d.done ? 0xFFFFFFFFu : d.due > d.pos ? uint32_t(d.due - d.pos) : 0;
}
uint32_t code_dma_to_irq(uint32_t) { return 0xFFFFFFFFu; }
void code_dma_advance(uint32_t cycles) {
  CodeDma& d = g_code_dma;
  d.pos += cycles;
  if (d.done || d.pos < d.due) return;
  const uint32_t code[] = {0x34020002u /* ori v0, zero, 2 */, 0x03E00008u /* jr ra */, 0};
  for (uint32_t i = 0; i < 3; ++i) psx_write_word(d.dest + 4 * i, code[i]);
  dirty_ram_mark_executable_range(d.dest & 0x1FFFFFu, sizeof code);
  d.done = true;
  uint32_t n = 0;
  while (n < 2000 && psx_read_word(kOut + 4 + 4 * n) != 0) ++n;
  d.calls_stored = n;
}
void code_dma_events() {}

TEST_F(Guest, CodeCopiedByDmaOverARunningFunctionRunsFromTheNextCall) {
  load("interp_code_swap.S");
  const uint32_t fn = symbol("swapped_fn");
  ASSERT_NE(fn, 0u);
  for (uint32_t i = 0; i <= 2000; ++i) psx_write_word(kOut + 4 * i, 0);
  static const PsxCycleDevice list[] = {
      {"code_dma", 0, nullptr, nullptr, code_dma_to_event, code_dma_to_irq, code_dma_advance}};
  static const PsxCycleDevices devices = {list, 1, code_dma_events, nullptr};
  psx_cycles_set_devices(&devices);
  g_code_dma = CodeDma{psx_cycle_count, psx_cycle_count + 9000, fn, false, 0};
  device_service_set_point_from_horizon();
  const int rc = run();
  psx_cycles_set_devices(nullptr);
  psx_next_service_cycle = ~0ull;
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(cpu.pc, kReturn);
  ASSERT_TRUE(g_code_dma.done);
  const uint32_t k = g_code_dma.calls_stored;
  ASSERT_GT(k, 0u) << "the copy landed before the loop began";
  ASSERT_LT(k, 1999u) << "the copy landed after the loop ended";
  // The call under way when the copy landed may have answered either way;
  // every call before it ran the old code, every later one the new.
  for (uint32_t i = 0; i < 2000; ++i) {
    const uint32_t want = i < k ? 1u : i > k ? 2u : out(1 + int(i));
    ASSERT_EQ(out(1 + int(i)), want) << "call " << i << " of 2000, copy landed at call " << k;
  }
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

// A guest machine with translated code around the interpreter: the backend
// runs a few addresses as native stand-ins (translated BIOS or game code) and
// interprets everything else, run after run, the way the translated code's
// dispatch loop would. A stand-in returns like a translated function.
using NativeFn = void (*)(CPUState* cpu);
struct NativeSite {
  uint32_t pc;
  NativeFn fn;
};
NativeSite g_natives[8];
int g_nnatives = 0;

void guest_dispatch(CPUState* cpu, uint32_t pc) {
  for (int i = 0; i < 1000 && pc != 0 && pc != kReturn; ++i) {
    for (int k = 0; k < g_nnatives; ++k) {
      if (g_natives[k].pc == pc) {
        cpu->pc = pc;
        g_natives[k].fn(cpu);
        return;
      }
    }
    if (dirty_ram_dispatch(cpu, pc, kReturn) != 1) return;
    pc = cpu->pc;
  }
}
const PsxBiosImage kGuestImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "guest-machine", 0};
const PsxBiosBackend kGuestBackend = {&kGuestImage, guest_dispatch, nullptr, nullptr, 0, nullptr, 0};

// The guest kernel's thread records: the process control block and a table
// of four TCBs in kernel RAM.
constexpr uint32_t kPcb = 0x80001000u;
constexpr uint32_t kTcbTable = 0x80002000u;
uint32_t tcb(uint32_t n) { return kTcbTable + n * PSX_TCB_SIZE; }

class GuestMachine : public Guest {
 protected:
  void SetUp() override {
    Guest::SetUp();
    if (IsSkipped()) return;
    g_nnatives = 0;
    interrupts_init();
    psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
    interrupt_check_reload_switches();
    psx_traps_reload_switches();
    psx_hle_scheduler_set_default(1);
    psx_hle_scheduler_reload();
    psx_sched_reset_threads();
    psx_clear_return_to_lobby();
    g_sched_escape = PsxSchedEscape{};
    ASSERT_TRUE(psx_bios_activate(&kGuestBackend));
    psx_write_word(PSX_KERNEL_PCB_PTR, kPcb);
    psx_write_word(PSX_KERNEL_TCB_TABLE, kTcbTable);
    psx_write_word(PSX_KERNEL_TCB_TABLE_SIZE, 4 * PSX_TCB_SIZE);
    for (uint32_t n = 0; n < 4; ++n) psx_write_word(tcb(n), PSX_TCB_FREE);
    psx_write_word(kPcb, tcb(0));
    psx_write_word(tcb(0), PSX_TCB_IN_USE);
  }
  void TearDown() override {
    psx_bios_active = nullptr;
    psx_irq_set_cause_ptr(nullptr);
    psx_clear_return_to_lobby();
    g_psx_dispatch_depth = 0;
    Guest::TearDown();
  }
  static void native(uint32_t pc, NativeFn fn) { g_natives[g_nnatives++] = NativeSite{pc, fn}; }
  // A thread that waits to run at resume, with its stack and return address.
  static void ready_thread(uint32_t n, uint32_t resume, uint32_t sp, uint32_t ra) {
    const uint32_t t = tcb(n);
    psx_write_word(t, PSX_TCB_IN_USE);
    for (uint32_t r = 1; r < 32; ++r) psx_write_word(t + 8 + 4 * r, 0);
    psx_write_word(t + 8 + 4 * 29, sp);
    psx_write_word(t + 8 + 4 * 31, ra);
    psx_write_word(t + 136, resume);
    psx_write_word(t + 148, 0x404u);  // SR 0x401, stored with its mode stack pushed
    psx_write_word(t + 152, 0);
  }
};

// What the thread stand-ins saw, in order.
struct SeenLog {
  uint32_t v[16];
  int n;
  void add(uint32_t x) {
    if (n < 16) v[n++] = x;
  }
} g_seen;

constexpr uint32_t kThread1 = 0x80030000u;  // thread 1: translated code
constexpr uint32_t kThread2 = 0x80031000u;  // thread 2: translated code

// Thread 1 starts after the switch made from inside the interpreter. Its
// own interrupt must be delivered at its own resume PC, and a switch its
// handler makes while translated code is nested must complete at the next
// check.
void thread1_after_switch(CPUState* cpu) {
  g_seen.add(psx_irq_resume_context_snapshot_pc());
  g_seen.add(psx_irq_resume_context_snapshot_site());
  g_seen.add(uint32_t(g_dirty_interp_active));
  g_seen.add(uint32_t(g_exec_phase));
  psx_advance_cycles(10000);  // past the last delivery's cooldown
  g_psx_dispatch_depth = 1;
  psx_irq_raise(0, 0);
  psx_check_interrupts_at(cpu, kThread1 + 0x40);
  g_seen.add(psx_deferred_switch(nullptr, nullptr));
  psx_check_interrupts_at(cpu, kThread1 + 0x80);  // completes the switch to thread 2
  g_seen.add(0xBAD);
  psx_request_return_to_lobby();
}
void thread2_runs(CPUState* cpu) {
  g_seen.add(cpu->pc);
  g_seen.add(psx_sched_current_tcb(cpu));
  psx_request_return_to_lobby();
}

TEST_F(GuestMachine, ThreadSwitchTakenInsideInterpretedCodeLeavesNoInterpreterStateBehind) {
  load("interp_thread_switch.c");
  const uint32_t handler = symbol("irq_handler");
  const uint32_t loop_lo = symbol("main");
  ASSERT_NE(handler, 0u);
  ASSERT_NE(loop_lo, 0u);
  psx_write_word(0x80000080u, 0x3C1A0000u | ((handler + 0x8000u) >> 16));
  psx_write_word(0x80000084u, 0x275A0000u | (handler & 0xFFFFu));
  native(kThread1, thread1_after_switch);
  native(kThread2, thread2_runs);
  g_seen = SeenLog{};
  ready_thread(0, kLoad, 0x801FFF00u, kReturn);
  ready_thread(1, kThread1, 0x801FEF00u, 0);
  ready_thread(2, kThread2, 0x801FDF00u, 0);
  psx_write_word(kOut + 4 * 17, tcb(1));  // the first delivery picks thread 1
  psx_write_word(kOut + 4 * 18, tcb(2));  // the second, thread 2
  psx_i_mask = 0;
  psx_irq_raise(0, 0);  // pending, masked until thread 0 unmasks it

  psx_scheduler_run(&cpu);

  EXPECT_TRUE(psx_return_to_lobby_requested());
  ASSERT_EQ(out(0), 2u) << "two deliveries";
  const uint32_t epc0 = out(1);
  EXPECT_GE(epc0, loop_lo) << std::hex << epc0;
  EXPECT_LT(epc0, loop_lo + 0x40u) << "thread 0 was interrupted in its loop";
  EXPECT_EQ(out(2), kThread1 + 0x40) << "thread 1's interrupt returns to thread 1";
  const uint32_t want[] = {0, 0, 0, 0, 1, kThread2, tcb(2)};
  ASSERT_EQ(g_seen.n, 7);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(g_seen.v[i], want[i]) << i;
  EXPECT_EQ(psx_read_word(tcb(1) + 136), kThread1 + 0x80) << "thread 1 saved where the switch completed";
}

TEST_F(GuestMachine, ChangeThreadToTheRunningThreadContinuesAfterTheSystemCall) {
  load("interp_change_thread_self.c");
  const uint64_t yields = g_dirty_ram_guard_yields;
  const uint64_t insns = g_dirty_ram_insns_run;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, kLoad, kReturn), 1);
  EXPECT_EQ(cpu.pc, kReturn);
  EXPECT_EQ(out(0), 1u);
  EXPECT_EQ(out(1), 2u) << "after the plain system call";
  EXPECT_EQ(out(2), 0u) << "the branch owning the slot went to its target";
  EXPECT_EQ(out(3), 4u) << "after the one in a delay slot";
  EXPECT_EQ(g_dirty_ram_guard_yields, yields);
  EXPECT_LT(g_dirty_ram_insns_run - insns, 100u) << "each system call ran once";
  EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
}

// The BIOS's exception vector as translated code: keeps EPC and CAUSE,
// acknowledges software interrupts, returns from the exception (RFE) and
// continues at $t9 after a synchronous exception, at EPC after an interrupt.
struct ExcSeen {
  uint32_t epc, cause;
};
ExcSeen g_exc[16];
int g_nexc = 0;
void exception_vector(CPUState* cpu) {
  if (g_nexc < 16) g_exc[g_nexc++] = ExcSeen{cpu->cop0[PSX_COP0_EPC], cpu->cop0[PSX_COP0_CAUSE]};
  cpu->cop0[PSX_COP0_CAUSE] &= ~0x300u;
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  const bool irq = psx_get_in_exception() != 0;
  psx_rfe_mark_escape();
  cpu->pc = irq ? cpu->cop0[PSX_COP0_EPC] : cpu->gpr[25];
  psx_rfe_escape_check(cpu);
}

TEST_F(GuestMachine, ExceptionsInDelaySlotsAreReportedAtTheirBranch) {
  load("interp_slot_traps.c");
  native(0x80000080u, exception_vector);
  // Interrupts find the same code through the vector's LUI/ADDIU pair.
  psx_write_word(0x80000080u, 0x3C1A8000u);
  psx_write_word(0x80000084u, 0x275A0080u);
  cpu.cop0[PSX_COP0_SR] = 0x401;
  g_nexc = 0;
  for (int n = 0; n < 50 && cpu.pc != kReturn; ++n) guest_dispatch(&cpu, n ? cpu.pc : kLoad);
  ASSERT_EQ(cpu.pc, kReturn);
  EXPECT_EQ(out(0), 1u);
  EXPECT_EQ(out(1), 2u);
  EXPECT_EQ(out(2), 3u);
  EXPECT_EQ(out(4), 0u) << "a branch took control back from an exception in its slot";
  struct Want {
    const char* what;
    const char* epc_symbol;
    uint32_t code;
    bool bd;
  };
  const Want want[] = {
      {"system call", "sc_plain", 8, false},
      {"system call in the slot of a taken branch", "sc_beq", 8, true},
      {"system call in the slot of a branch not taken", "sc_bne", 8, true},
      {"system call in the slot of a jump", "sc_j", 8, true},
      {"misaligned load in the slot of a taken branch", "ae_beq", 4, true},
      {"software interrupt enabled in a slot", "sw_target", 0, false},
  };
  ASSERT_EQ(g_nexc, 6);
  for (int i = 0; i < 6; ++i) {
    const Want& w = want[i];
    EXPECT_EQ(g_exc[i].epc, symbol(w.epc_symbol)) << w.what;
    EXPECT_EQ((g_exc[i].cause >> 2) & 31u, w.code) << w.what;
    EXPECT_EQ((g_exc[i].cause >> 31) != 0, w.bd) << w.what;
  }
}

CPUState* g_break_cpu = nullptr;
void print_break_state() {
  std::fprintf(stderr, "EPC=%08X CAUSE=%08X\n", g_break_cpu->cop0[PSX_COP0_EPC],
               g_break_cpu->cop0[PSX_COP0_CAUSE] & 0x8000007Cu);
}

TEST_F(GuestMachine, BreakInADelaySlotIsReportedAtItsBranch) {
  load("interp_slot_traps.c");
  psx_write_word(kOut + 0x80, 1);  // MODE: the BREAK
  const uint32_t branch = symbol("brk_branch");
  ASSERT_NE(branch, 0u);
  char text[96];
  std::snprintf(text, sizeof text, "BREAK @ PC=0x%08X, code=0x%05X\nEPC=%08X CAUSE=80000024", branch + 4,
                (psx_read_word(branch + 4) >> 6) & 0xFFFFFu, branch);
  g_break_cpu = &cpu;
  EXPECT_EXIT(
      {
        if (chdir(dir_.str().c_str()) != 0) std::exit(2);
        std::atexit(print_break_state);
        guest_dispatch(&cpu, kLoad);
      },
      ::testing::ExitedWithCode(1), text);
}

}  // namespace
