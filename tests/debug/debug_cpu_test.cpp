// The registered CPU record reaches the diagnostics that read guest
// registers: a GPU transfer history entry carries the caller's registers.
#include <gtest/gtest.h>

#include "debug/debug_cpu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/core/gpu_diag.h"

namespace {

TEST(DebugCpu, TheRegisteredRecordFillsTheTransferHistoryRegisters) {
  CPUState cpu{};
  cpu.gpr[29] = 0x801FFE00u;
  cpu.gpr[31] = 0x80012344u;
  cpu.gpr[17] = 0x11u;
  debug_server_set_cpu(&cpu);
  ASSERT_EQ(debug_cpu_ptr, &cpu);
  EXPECT_EQ(debug_server_cpu(), &cpu);

  const int before = gpu_get_a0_count();
  gpu_a0_history_start(0, 0, 16, 16);
  ASSERT_EQ(gpu_get_a0_count(), before + 1);
  uint32_t func = 0, sp = 0, ra = 0, s1 = 0, stk[10] = {};
  ASSERT_EQ(gpu_get_a0_extra(before, &func, &sp, &ra, &s1, stk), 1);
  EXPECT_EQ(ra, 0x80012344u);
  EXPECT_EQ(sp, 0x801FFE00u);
  EXPECT_EQ(s1, 0x11u);

  debug_server_set_cpu(nullptr);
  EXPECT_EQ(debug_cpu_ptr, nullptr);
}

}  // namespace
