// The vertical-blank counter query's native replay against the guest code
// it stands for: the mode -1 path written in assembly, built with the cross
// toolchain and interpreted to its return, from the same CPU record, RAM and
// cycle count, with the instruction cache and the load-delay model each on
// and off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#define CHECK_POINTS_DEFINE_WRAPS
#define CHECK_POINTS_WRAP_PLAIN
#include "core/machine/dirty_ram.h"
#include "core/cpu/instruction_timing.h"
#include "core/cpu/load_accel.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/runcode/guest_build.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/check_points.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kFunc = 0x80050000u;  // 16-byte aligned
constexpr uint32_t kGpuStatPtr = 0x80090010u, kTimer1Ptr = 0x80090014u, kTimer1Cache = 0x80090018u,
                   kCounter = 0x8009001Cu;
constexpr uint32_t kRet = 0x80060000u, kSp = 0x801FFE00u;

struct Outcome {
  CPUState cpu;
  uint32_t stack[8];
  uint64_t cycles;
  std::vector<uint32_t> checks;
};

class VsyncReplay : public ::testing::Test {
 protected:
  TempDir dir_;
  GuestImage image_;
  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
    ASSERT_TRUE(build_guest_image(dir_.path(), source_dir() / "tests/guest/vsync_query.S", kFunc, 0x80058000u,
                                  &image_));
    ASSERT_EQ(image_.symbols["vsync_query"], kFunc);
    ASSERT_GE(image_.text.size(), 328u);
    write_file(dir_ / "bios.bin", make_bios(9));
    setenv("PSX_DIRTY_ENTRY_POLL", "0", 1);  // check points only where the code has them
  }
  void TearDown() override {
    unsetenv("PSX_DIRTY_ENTRY_POLL");
    dirty_ram_interp_reset_env_cache();
    g_psx_load_delay = -1;
    g_psx_icache_active = 0;
    memory_set_sr_ptr(nullptr);
  }

  // The same machine every time: code and the library's variables in RAM,
  // a CPU record with every register distinct, some cycles elapsed.
  void prepare(CPUState& cpu, int icache, int load_delay) {
    cpu = CPUState{};
    interp_machine_reset(cpu, dir_ / "bios.bin");
    for (size_t i = 0; i < image_.text.size(); i += 4)
      psx_write_word(kFunc + uint32_t(i), load_le32(image_.text.data() + i));
    dirty_ram_mark_executable_range(kFunc & 0x1FFFFFu, uint32_t(image_.text.size()));
    psx_write_word(kGpuStatPtr, 0x1F801814u);
    psx_write_word(kTimer1Ptr, 0x1F801110u);
    psx_write_word(kTimer1Cache, 0x2468u);
    psx_write_word(kCounter, 1234u);
    for (uint32_t i = 1; i < 32; ++i) cpu.gpr[i] = 0x01010101u * i;
    cpu.gpr[4] = 0xFFFFFFFFu;
    cpu.gpr[29] = kSp;
    cpu.gpr[31] = kRet;
    cpu.hi = 0x55;
    cpu.lo = 0x66;
    cpu.cop0[PSX_COP0_SR] = 0;  // interrupts masked: the check points deliver nothing
    psx_advance_cycles(1000);
    g_psx_icache_active = icache;
    psx_icache_reset();
    g_psx_load_delay = load_delay;
    dirty_ram_interp_reset_env_cache();
    check_points() = {};
    check_points().on = true;
  }
  Outcome finish(const CPUState& cpu) {
    check_points().on = false;
    Outcome o{};
    o.cpu = cpu;
    for (uint32_t i = 0; i < 8; ++i) o.stack[i] = psx_read_word(kSp - 32 + 4 * i);
    o.cycles = psx_get_cycle_count_inline();
    o.checks = check_points().pcs();
    return o;
  }
};

TEST_F(VsyncReplay, MatchesTheInterpretedGuestPath) {
  psx_vsync_query_hle_configure(kFunc, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache);
  for (int icache : {0, 1}) {
    for (int load_delay : {1, 0}) {
      SCOPED_TRACE(testing::Message() << "icache " << icache << " load delay " << load_delay);
      CPUState cpu;
      prepare(cpu, icache, load_delay);
      const uint64_t start = psx_get_cycle_count_inline();
      ASSERT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
      const Outcome hle = finish(cpu);

      prepare(cpu, icache, load_delay);
      ASSERT_EQ(psx_get_cycle_count_inline(), start);
      ASSERT_EQ(dirty_ram_dispatch(&cpu, kFunc, kRet), 1);
      ASSERT_EQ(cpu.pc, kRet);
      const Outcome guest = finish(cpu);

      for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(hle.cpu.gpr[i], guest.cpu.gpr[i]) << "r" << i;
      EXPECT_EQ(hle.cpu.hi, guest.cpu.hi);
      EXPECT_EQ(hle.cpu.lo, guest.cpu.lo);
      EXPECT_EQ(hle.cpu.pc, guest.cpu.pc);
      for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(hle.stack[i], guest.stack[i]) << "stack word " << i;
      EXPECT_EQ(hle.cycles, guest.cycles);
      EXPECT_GT(hle.cycles, start + 20);
      EXPECT_EQ(hle.cpu.gpr[2], 1234u);
      EXPECT_EQ(hle.cpu.gpr[3], 0x2468u);
      EXPECT_EQ(hle.stack[6], kRet);
      const std::vector<uint32_t> want = {kFunc + 64, kFunc + 304, kRet};
      EXPECT_EQ(hle.checks, want);
      EXPECT_EQ(guest.checks, want);
    }
  }
}

}  // namespace
