// The interpreter meeting the BIOS kernel: interpreted kernel code hands
// back to native code where a verified kernel body starts, and a program
// built with the cross toolchain makes kernel event calls that the BIOS
// high-level emulation answers, the way translated BIOS code offers them.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "core/machine/bios_hle.h"
#include "core/hooks/cpu_state.h"
#include "core/machine/kernel_patch_ranges.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

const std::vector<std::string> kMipsFlags = {"-march=r3000", "-mabi=32", "-mfp32", "-msoft-float", "-mno-abicalls", "-fno-pic", "-G0"};

class KernelCalls : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;
  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  }
  void TearDown() override {
    psx_bios_hle_configure(0, 0);
    psx_bios_active = nullptr;
    memory_set_sr_ptr(nullptr);
  }
  // The raw bytes of a section of an object or program.
  Bytes section_bytes(const fs::path& file, const char* section) {
    std::string out;
    const fs::path bin = dir_ / "section.bin";
    EXPECT_EQ(run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "-j", section, file.string(), bin.string()},
                          &out),
              0)
        << out;
    return read_file(bin);
  }
  uint32_t symbol(const fs::path& elf, const std::string& name) {
    std::string out;
    if (run_program({"mipsel-linux-gnu-nm", elf.string()}, &out) != 0) return 0;
    std::istringstream lines(out);
    std::string addr, kind, sym;
    while (lines >> addr >> kind >> sym)
      if (sym == name) return uint32_t(std::stoull(addr, nullptr, 16));
    return 0;
  }
};

// ---- Hand-back at the end of a patch range

constexpr uint32_t kWinLo = 0x1000, kWinHi = 0x1100, kRomOff = 0x20000;
constexpr uint32_t kReturn = 0x80170000u;
const PsxKernelBody kBody[] = {{0x1010, 0x1010, 0x1020}};
const PsxKernelPatchRange kPatch[] = {{0x1000, 0x1010}};
const PsxBiosImage kKernelImage = {kWinLo, kWinHi, kRomOff, 0, 0, 524288, 0, 0, "", "kernel-window", 0};
const PsxBiosBackend kKernelBackend = {&kKernelImage, nullptr, nullptr, kBody, 1, kPatch, 1};

TEST_F(KernelCalls, InterpretedKernelCodeHandsBackWhileItsBodyIsVerified) {
  std::string out;
  const fs::path obj = dir_ / "kernel.o";
  std::vector<std::string> cc = {"mipsel-linux-gnu-gcc"};
  cc.insert(cc.end(), kMipsFlags.begin(), kMipsFlags.end());
  cc.insert(cc.end(), {"-c", (source_dir() / "tests/guest/kernel_window.S").string(), "-o", obj.string()});
  ASSERT_EQ(run_program(cc, &out), 0) << out;
  const Bytes kernel = section_bytes(obj, ".text");
  ASSERT_EQ(kernel.size(), 0x20u);

  // The ROM holds the kernel; the BIOS copies it with word stores and then
  // rewrites the patch range.
  Bytes bios = make_bios(5);
  std::memcpy(bios.data() + kRomOff, kernel.data(), kernel.size());
  write_file(dir_ / "bios.bin", bios);
  interp_machine_reset(cpu, dir_ / "bios.bin");
  ASSERT_TRUE(psx_bios_activate(&kKernelBackend));
  for (uint32_t a = kWinLo; a < kWinHi; a += 4)
    psx_write_word(0x80000000u | a, load_le32(bios.data() + kRomOff + a - kWinLo));
  for (uint32_t a = 0x1000; a < 0x1010; a += 4) psx_write_word(0x80000000u | a, 0x24840001u);  // addiu a0,a0,1

  cpu.gpr[31] = kReturn;
  const uint64_t handoffs = g_dirty_ram_native_handoffs;
  ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, kReturn), 1);
  EXPECT_EQ(cpu.pc, 0x80001010u);  // native code takes the body
  EXPECT_EQ(cpu.gpr[4], 4u);
  EXPECT_EQ(cpu.gpr[2], 0u);
  EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs + 1);

  // The guest rewrites an instruction of the body: it no longer matches the
  // ROM, so the interpreter runs it.
  psx_write_word(0x80001014u, 0x24630003u);  // addiu v1,v1,3
  ASSERT_EQ(dirty_ram_dispatch(&cpu, 0x80001000u, kReturn), 1);
  EXPECT_EQ(cpu.pc, kReturn);
  EXPECT_EQ(cpu.gpr[4], 8u);
  EXPECT_EQ(cpu.gpr[2], 1u);
  EXPECT_EQ(cpu.gpr[3], 3u);
  EXPECT_EQ(g_dirty_ram_native_handoffs, handoffs + 1);
  PsxKernelBlessStats s{};
  psx_kernel_bless_stats(&s);
  EXPECT_EQ(s.mismatch, 1u);
}

// ---- Kernel event calls from a cross-compiled program

constexpr uint32_t kLoad = 0x80010000u;
constexpr uint32_t kOut = 0x80180000u;
constexpr uint32_t kEvcbTable = 0x80008000u;
constexpr uint32_t kDeliverRet = 0x80000F00u;
int g_passed_to_bios = 0;

// Translated BIOS code at the kernel vectors offers the call to the HLE hook
// first; here the BIOS's own code is a stand-in that would answer 0xDEAD.
bool bios_vector(CPUState* cpu, uint32_t pc) {
  const uint32_t phys = pc & 0x1FFFFFFFu;
  if (phys != 0xA0u && phys != 0xB0u && phys != 0xC0u) return false;
  cpu->pc = pc;
  if (!(g_psx_bios_hle_hook && g_psx_bios_hle_hook(cpu, phys))) {
    ++g_passed_to_bios;
    cpu->gpr[2] = 0xDEADu;
  }
  return true;
}

// Runs guest code from pc until it reaches stop: kernel vectors as above,
// everything else interpreted.
void run_until(CPUState* cpu, uint32_t pc, uint32_t stop) {
  for (int i = 0; i < 10000 && pc != stop && pc != 0; ++i) {
    if (bios_vector(cpu, pc)) {
      pc = cpu->gpr[31];
      continue;
    }
    if (dirty_ram_dispatch(cpu, pc, stop) != 1) return;
    pc = cpu->pc;
  }
  cpu->pc = pc;
}
void guest_dispatch(CPUState* cpu, uint32_t pc) { run_until(cpu, pc, kReturn); }
void guest_call(CPUState* cpu, uint32_t target, uint32_t ret) { run_until(cpu, target, ret); }

const PsxBiosImage kEventImage = {0, 0, 0, 0, kDeliverRet, 524288, 0, 0, "", "event-calls", 0};
const PsxBiosBackend kEventBackend = {&kEventImage, guest_dispatch, guest_call, nullptr, 0, nullptr, 0};

TEST_F(KernelCalls, ProgramMakesEventCallsThroughB0) {
  std::string out;
  const fs::path elf = dir_ / "prog.elf";
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                         (dir_ / "prog.exe").string(), "--elf", elf.string(),
                         (source_dir() / "tests/guest/bios_events.c").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss", elf.string(),
                         (dir_ / "prog.bin").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(symbol(elf, "_start"), kLoad);
  const uint32_t handler = symbol(elf, "on_event");
  ASSERT_NE(handler, 0u);
  const Bytes image = read_file(dir_ / "prog.bin");

  write_file(dir_ / "bios.bin", make_bios(5));
  interp_machine_reset(cpu, dir_ / "bios.bin");
  std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image.data(), image.size());
  dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image.size()) + 0x1000);
  ASSERT_TRUE(psx_bios_activate(&kEventBackend));
  ASSERT_NE(psx_bios_hle_configure(1, 0), nullptr);
  // The kernel's EvCB table: four free blocks.
  psx_write_word(0xA0000120u, kEvcbTable);
  psx_write_word(0xA0000124u, 4 * 28);
  for (uint32_t i = 0; i < 4 * 28; i += 4) psx_write_word(kEvcbTable + i, 0);
  cpu.gpr[29] = 0x801FFF00u;
  cpu.gpr[31] = kReturn;
  g_passed_to_bios = 0;
  const uint64_t seq = psx_hle_ring_seq();

  psx_dispatch(&cpu, kLoad);
  EXPECT_EQ(cpu.pc, kReturn);
  EXPECT_EQ(g_passed_to_bios, 0);
  const auto at = [](uint32_t i) { return psx_read_word(kOut + 4 * i); };
  EXPECT_EQ(at(1), 0xF1000000u);
  EXPECT_EQ(at(2), 0xF1000001u);
  EXPECT_EQ(at(3), 0u);  // nothing delivered yet
  EXPECT_EQ(at(4), 1u);
  EXPECT_EQ(at(5), 0u);
  EXPECT_EQ(at(6), 3u);  // three deliveries counted; none while disabled
  EXPECT_EQ(at(0), 3u);
  EXPECT_EQ(at(7), 1u);
  EXPECT_EQ(at(8), 1u);
  EXPECT_EQ(psx_read_word(kEvcbTable + 4), 0u);  // closed
  EXPECT_EQ(psx_read_word(kEvcbTable + 16), handler);
  EXPECT_EQ(cpu.gpr[29], 0x801FFF00u);
  // Every call was handled; the three identical deliveries share a record.
  uint32_t calls = 0;
  for (uint64_t q = seq; q < psx_hle_ring_seq(); ++q) {
    const PsxHleRecord* r = psx_hle_ring_entry(q);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->outcome, PSX_HLE_HANDLED) << q;
    EXPECT_EQ(r->vector, 0xB0u) << q;
    calls += r->repeat;
    if (r->function == 0x07 && r->a0 == 0xF0000009u && r->repeat > 1) {
      EXPECT_EQ(r->repeat, 3u);
    }
  }
  EXPECT_EQ(calls, 15u);
}

}  // namespace
