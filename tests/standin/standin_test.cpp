// The stand-in's own contract: the identity its backend records state, the
// registry lookups over them, and dispatch into ROM and RAM code that
// returns at the return address with the dispatch depth kept.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <zlib.h>

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "standin/standin.h"
#include "tests/runcode/interp_machine.h"
#include "tests/standin/machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// R3000 words for the hand-made ROM functions below.
constexpr uint32_t addiu(int rt, int rs, int imm) { return 0x24000000u | rs << 21 | rt << 16 | (imm & 0xFFFF); }
constexpr uint32_t sw(int rt, int off, int base) { return 0xAC000000u | base << 21 | rt << 16 | (off & 0xFFFF); }
constexpr uint32_t lw(int rt, int off, int base) { return 0x8C000000u | base << 21 | rt << 16 | (off & 0xFFFF); }
constexpr uint32_t jal(uint32_t target) { return 0x0C000000u | ((target >> 2) & 0x3FFFFFFu); }
constexpr uint32_t kJrRa = 0x03E00008u, kNop = 0;
constexpr int V0 = 2, SP = 29, RA = 31;

// f: calls g (41 in v0), adds one, returns. Both live in ROM.
Bytes rom_with_functions() {
  Bytes rom = make_bios(3);
  const uint32_t f[] = {addiu(SP, SP, -8), sw(RA, 4, SP), jal(0xBFC00100u), kNop, lw(RA, 4, SP), kNop,
                        addiu(SP, SP, 8),  addiu(V0, V0, 1), kJrRa, kNop};
  const uint32_t g[] = {addiu(V0, 0, 41), kJrRa, kNop};
  std::memcpy(rom.data(), f, sizeof f);
  std::memcpy(rom.data() + 0x100, g, sizeof g);
  return rom;
}

class Standin : public ::testing::Test {
 protected:
  TempDir dir_;
  CPUState cpu{};
  PsxBiosImage image_{};
  PsxBiosBackend record_{};
  StandinImageId id_{};
  const PsxBiosBackend* registry_[1] = {&record_};

  void SetUp() override {
    const Bytes rom = rom_with_functions();
    write_file(dir_ / "rom.bin", rom);
    interp_machine_reset(cpu, dir_ / "rom.bin");
    interrupts_init();
    standin_image_id(rom.data(), rom.size(), &id_);
    standin_make_backend(&id_, "hand-made", 0, &image_, &record_);
    psx_bios_registry_set(registry_, 1);
    ASSERT_EQ(psx_bios_activate(&record_), 1);
    cpu.gpr[SP] = 0x801FFF00u;
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
  }
  void TearDown() override {
    psx_bios_registry_set(nullptr, 0);
    memory_set_sr_ptr(nullptr);
  }
};

TEST_F(Standin, RecordStatesTheImageIdentity) {
  const Bytes rom = rom_with_functions();
  EXPECT_EQ(id_.size, 524288u);
  EXPECT_EQ(id_.crc32, uint32_t(crc32(0, rom.data(), uInt(rom.size()))));
  EXPECT_EQ(id_.wordsum, memory_get_bios_checksum()) << "the bus's own sum of the loaded image";
  std::string out;
  ASSERT_EQ(run_program({"sha256sum", (dir_ / "rom.bin").string()}, &out), 0);
  EXPECT_EQ(std::string(id_.sha256), out.substr(0, 64));
  EXPECT_EQ(psx_bios_find("hand-made"), &record_);
  EXPECT_EQ(psx_bios_bundled(), nullptr);
  EXPECT_EQ(psx_bios_has_selectable(), 1);
  EXPECT_EQ(psx_bios_image.crc32, id_.crc32);
}

TEST_F(Standin, CallIntoRomReturnsAtTheReturnAddress) {
  cpu.gpr[RA] = 0x80001230u;
  psx_dispatch_call(&cpu, 0xBFC00000u, 0x80001230u);
  EXPECT_EQ(cpu.gpr[V0], 42u) << "f ran, called g through a nested call, and returned";
  EXPECT_EQ(cpu.pc, 0u) << "a finished call leaves no continuation";
  EXPECT_EQ(cpu.gpr[SP], 0x801FFF00u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  EXPECT_GT(g_standin_insns_run, 0u);
}

TEST_F(Standin, CallIntoDirtyRamGoesThroughTheInterpreter) {
  // f again, in RAM, calling g in ROM through a register.
  const uint32_t f[] = {addiu(SP, SP, -8), sw(RA, 4, SP), 0x3C08BFC0u /* lui t0 */, 0x35080100u /* ori t0 */,
                        0x0100F809u /* jalr t0 */, kNop, lw(RA, 4, SP), kNop, addiu(SP, SP, 8),
                        addiu(V0, V0, 1), kJrRa, kNop};
  std::memcpy(memory_get_ram_ptr() + 0x20000, f, sizeof f);
  dirty_ram_mark_executable_range(0x20000, sizeof f);
  const uint64_t before = g_dirty_ram_insns_run;
  cpu.gpr[RA] = 0x80001230u;
  psx_dispatch_call(&cpu, 0x80020000u, 0x80001230u);
  EXPECT_EQ(cpu.gpr[V0], 42u);
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  EXPECT_GT(g_dirty_ram_insns_run, before);
}

TEST_F(Standin, BailStopsTheRun) {
  g_psx_call_bail = 1;
  cpu.gpr[V0] = 7;
  psx_dispatch_call(&cpu, 0xBFC00000u, 0x80001230u);
  EXPECT_EQ(cpu.gpr[V0], 7u) << "nothing ran";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
  g_psx_call_bail = 0;
}

TEST_F(Standin, SystemCallHandlerReturnsToTheTrap) {
  // main: a0 = 7, SYSCALL, v0 = 9, return. The RAM exception vector jumps
  // to a handler in ROM that steps EPC past the SYSCALL and returns.
  const uint32_t main_code[] = {addiu(4, 0, 7), 0x0000000Cu, addiu(V0, 0, 9), kJrRa, kNop};
  const uint32_t handler[] = {0x401A7000u /* mfc0 k0, EPC */, addiu(26, 26, 4), 0x03400008u /* jr k0 */,
                              0x42000010u /* rfe */};
  Bytes rom = rom_with_functions();
  std::memcpy(rom.data() + 0x200, main_code, sizeof main_code);
  std::memcpy(rom.data() + 0x180, handler, sizeof handler);
  write_file(dir_ / "rom2.bin", rom);
  memory_init((dir_ / "rom2.bin").c_str());
  const uint32_t vector[] = {0x3C1ABFC0u /* lui k0 */, addiu(26, 26, 0x180), 0x03400008u /* jr k0 */, kNop};
  std::memcpy(memory_get_ram_ptr() + 0x80, vector, sizeof vector);
  cpu.cop0[PSX_COP0_SR] = 0;
  cpu.gpr[RA] = 0x80001230u;
  psx_dispatch_call(&cpu, 0xBFC00200u, 0x80001230u);
  EXPECT_EQ(cpu.gpr[V0], 9u) << "execution went on after the system call";
  EXPECT_EQ(cpu.pc, 0u);
  EXPECT_EQ(g_psx_dispatch_depth, 0) << "the handler's dispatch ended when it returned";
  EXPECT_EQ((cpu.cop0[PSX_COP0_CAUSE] >> 2) & 31, 8u);
}

// A system call in a branch delay slot whose handler, run by the stand-in,
// faults: the fault is the handler's own, taken outside any delay slot.
TEST_F(Standin, FaultInAHandlerCalledFromADelaySlotIsTheHandlers) {
  // main: BEQ with SYSCALL in its slot.
  const uint32_t main_code[] = {0x10000002u /* beq zero, zero, +2 */, 0x0000000Cu /* syscall */, kNop, kNop,
                                kJrRa, kNop};
  // The RAM vector. Entered by the system call, it makes a misaligned load;
  // entered by that fault, it keeps EPC and CAUSE in t1 and t2 and ends the
  // run (jumps to 0).
  const uint32_t vector[] = {0x401A6800u /* mfc0 k0, CAUSE */,
                             0x335A007Cu /* andi k0, k0, 0x7C */,
                             addiu(27, 0, 0x10) /* k1 = the address-error code << 2 */,
                             0x135B0003u /* beq k0, k1, +3 */,
                             kNop,
                             lw(8, 2, 1) /* lw t0, 2(at): misaligned */,
                             kNop,
                             0x40097000u /* mfc0 t1, EPC */,
                             0x400A6800u /* mfc0 t2, CAUSE */,
                             0x00000008u /* jr zero */,
                             kNop};
  Bytes rom = rom_with_functions();
  std::memcpy(rom.data() + 0x200, main_code, sizeof main_code);
  write_file(dir_ / "rom2.bin", rom);
  memory_init((dir_ / "rom2.bin").c_str());
  std::memcpy(memory_get_ram_ptr() + 0x80, vector, sizeof vector);
  cpu.cop0[PSX_COP0_SR] = 0;
  cpu.gpr[1] = 0x80010000u;
  cpu.gpr[4] = 0x10;  // not one of the calls the trap layer serves itself
  cpu.gpr[RA] = 0x80001230u;
  psx_dispatch_call(&cpu, 0xBFC00200u, 0x80001230u);
  EXPECT_EQ(cpu.gpr[9], 0x80000094u) << "EPC: the handler's load";
  EXPECT_EQ((cpu.gpr[10] >> 2) & 31, 4u) << "an address error on a load";
  EXPECT_EQ(cpu.gpr[10] >> 31, 0u) << "not in a delay slot";
  EXPECT_EQ(g_psx_dispatch_depth, 0);
}

#ifdef TW_BOOTROM

// Builds a guest program into root/PROG.EXE and a disc in dir that boots it.
std::string build_program_disc(const fs::path& dir, const fs::path& root, const std::string& source) {
  std::string out;
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                         (root / "PROG.EXE").string(), source},
                        &out),
            0)
      << out;
  write_text(root / "SYSTEM.CNF", "BOOT = cdrom:\\PROG.EXE;1\n");
  fs::remove(dir / "p.iso");
  EXPECT_EQ(run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (dir / "p.iso").string(),
                         "-padding", "0", "-map", root.string(), "/", "-commit"},
                        &out),
            0)
      << out;
  EXPECT_EQ(run_program({"python3", (source_dir() / "tools/mkdisc.py").string(), "--iso", (dir / "p.iso").string(),
                         "-o", (dir / "p.cue").string()},
                        &out),
            0)
      << out;
  return (dir / "p.cue").string();
}

TEST(BootRomCalls, ProgramOnADiscUsesTheKernelCalls) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  TempDir dir;
  const std::string cue =
      build_program_disc(dir.path(), dir / "root", (source_dir() / "tests/guest/bootrom_calls.c").string());
  Machine m;
  m.boot(TW_BOOTROM, cue, 90);
  const std::string tty = m.tty();
  EXPECT_NE(tty.find("calls 42 ok beef z%\n"), std::string::npos) << tty;
  EXPECT_NE(tty.find("boot: kernel call 1f not available"), std::string::npos) << tty;
  EXPECT_NE(tty.find("boot: the program returned 600d"), std::string::npos) << tty;
  const uint32_t want[] = {9, 1, 8, 1, 11, 'Q', 0xFFFFFFFFu, 0xE817u /* left the spin through the exit hook */};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.read32(0x80180000u + 4u * i), want[i]) << "OUT[" << i << "]";
}

// The interpreter tests' guest programs, booted from a disc through the boot
// ROM, leave the same results as when they are called directly.
TEST(GuestProgramsFromDisc, SameResultsAsACallThroughTheStandin) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  TempDir dir;
  for (const char* prog : {"interp_arith.c", "interp_loadstore.c", "interp_longloop.c"}) {
    SCOPED_TRACE(prog);
    const fs::path root = dir / "root";
    const std::string cue = build_program_disc(dir.path(), root, (source_dir() / "tests/guest" / prog).string());
    const Bytes exe = read_file(root / "PROG.EXE");

    // Direct: the payload at its load address, called like a function.
    CPUState cpu{};
    interp_machine_reset(cpu, TW_BOOTROM);
    interrupts_init();
    PsxBiosImage image;
    PsxBiosBackend record;
    StandinImageId id;
    const Bytes rom = read_file(TW_BOOTROM);
    standin_image_id(rom.data(), rom.size(), &id);
    standin_make_backend(&id, "bundled", 1, &image, &record);
    psx_bios_activate(&record);
    std::memcpy(memory_get_ram_ptr() + 0x10000, exe.data() + 2048, exe.size() - 2048);
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80170000u;
    g_psx_dispatch_depth = 0;
    psx_dispatch_call(&cpu, 0x80010000u, 0x80170000u);
    ASSERT_EQ(cpu.pc, 0u);
    std::vector<uint32_t> direct;
    for (int i = 0; i < 17; ++i) direct.push_back(load_le32(memory_get_ram_ptr() + 0x180000 + 4 * i));
    const uint32_t direct_result = cpu.gpr[2];
    memory_set_sr_ptr(nullptr);

    Machine m;
    m.boot(TW_BOOTROM, cue, 120);
    char want[64];
    std::snprintf(want, sizeof want, "boot: the program returned %x\n", direct_result);
    EXPECT_NE(m.tty().find(want), std::string::npos) << m.tty();
    for (int i = 0; i < 17; ++i) EXPECT_EQ(m.read32(0x80180000u + 4u * i), direct[size_t(i)]) << "OUT[" << i << "]";
  }
}

#endif

}  // namespace
