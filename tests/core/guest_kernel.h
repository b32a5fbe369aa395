// A fake BIOS backend for the safe point, scheduler and trap tests. Its
// dispatch runs small C++ "guest handlers" registered per guest PC over a
// guest kernel laid out in RAM the way the BIOS lays it out: the process
// control block pointer at 0x108, the TCB table at 0x110/0x114 and the
// exception vector words at 0x80000080.
//
// Guest handlers are jumped over by escapes exactly like translated code, so
// they keep only trivially destructible locals.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "core/hooks/cpu_state.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader.h"
#include "tests/support/bus_accessors.h"

namespace guest_kernel {

using GuestFn = void (*)(CPUState* cpu);

constexpr uint32_t kPcb = 0x80001000u;
constexpr uint32_t kTcbTable = 0x80002000u;
constexpr uint32_t kTcbCount = 4;
constexpr uint32_t kHandler = 0x80003000u;  // where the vector pair points
constexpr uint32_t kSentinel = PSX_EXC_SENTINEL;

inline uint32_t tcb(uint32_t n) { return kTcbTable + n * PSX_TCB_SIZE; }

struct Slot {
  uint32_t pc;
  GuestFn fn;
};

struct World {
  CPUState cpu;
  Slot slots[64];
  int nslots;
  uint32_t dispatched[256];  // every dispatch, in order
  int ndispatched;
  int unknown;  // dispatches nobody registered
};

inline World& world() {
  static World w;
  return w;
}

inline void on(uint32_t pc, GuestFn fn) {
  World& w = world();
  for (int i = 0; i < w.nslots; ++i) {
    if (w.slots[i].pc == pc) {
      w.slots[i].fn = fn;
      return;
    }
  }
  w.slots[w.nslots++] = Slot{pc, fn};
}

inline void fake_dispatch(CPUState* cpu, uint32_t pc) {
  World& w = world();
  if (w.ndispatched < 256) w.dispatched[w.ndispatched++] = pc;
  for (int i = 0; i < w.nslots; ++i) {
    if (w.slots[i].pc == pc) {
      cpu->pc = pc;
      w.slots[i].fn(cpu);
      return;
    }
  }
  ++w.unknown;
}

inline const PsxBiosImage kImage = {0, 0, 0, 0, 0, 524288, 0, 0, "", "fake-kernel", 0};
inline const PsxBiosBackend kBackend = {&kImage, fake_dispatch, nullptr, nullptr, 0, nullptr, 0};

inline uint32_t rd(uint32_t a) { return psx_read_word(a); }
inline void wr(uint32_t a, uint32_t v) { psx_write_word(a, v); }

// What translated code does for RFE followed by the jump to EPC.
inline void guest_rfe_and_return(CPUState* cpu) {
  uint32_t sr = cpu->cop0[PSX_COP0_SR];
  cpu->cop0[PSX_COP0_SR] = (sr & ~0xFu) | ((sr >> 2) & 0xFu);
  psx_rfe_mark_escape();
  cpu->pc = cpu->cop0[PSX_COP0_EPC];
  if (cpu->pc == kSentinel) psx_unknown_dispatch(cpu, cpu->pc, cpu->pc & 0x1FFFFFFFu);
  psx_rfe_escape_check(cpu);
}

// Installs the vector pair LUI rt,hi / ADDIU rt,rt,lo at 0x80000080.
inline void install_vector(uint32_t hi, uint32_t lo, uint32_t rt = 26) {
  wr(0x80000080u, 0x3C000000u | (rt << 16) | hi);
  wr(0x80000084u, 0x24000000u | (rt << 21) | (rt << 16) | lo);
}

inline void write_tcb(uint32_t t, uint32_t status, uint32_t resume, uint32_t reg_seed) {
  wr(t, status);
  for (uint32_t r = 1; r < 32; ++r) wr(t + 8 + 4 * r, reg_seed + r);
  wr(t + 136, resume);
  wr(t + 140, reg_seed + 100);
  wr(t + 144, reg_seed + 101);
  wr(t + 148, 0x404u);  // pushed form of 0x401
  wr(t + 152, 0);
}

class GuestKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fatal traps write psx_crash.txt into the working folder, which tests
    // running side by side share: each test gets a folder of its own, named
    // after it so that a death test's re-executed child finds it too.
    const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info();
    work_ = std::filesystem::path(TARNWHEEL_BINARY_DIR) / "testwork" / "crash_reports" /
            (std::string(t->test_suite_name()) + "." + t->name());
    std::filesystem::create_directories(work_);
    ASSERT_TRUE(getcwd(old_cwd_, sizeof old_cwd_));
    ASSERT_EQ(chdir(work_.c_str()), 0);
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    World& w = world();
    std::memset(&w, 0, sizeof w);
    CPUState& cpu = w.cpu;
    tw_test::attach_bus_accessors(cpu);
    cpu.load_slot_reg = PSX_NO_REG;
    cpu.load_last_reg = PSX_NO_REG;
    memory_set_sr_ptr(nullptr);
    psx_cycles_reset_for_boot();
    interrupts_init();
    psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
    interrupt_check_reload_switches();
    psx_traps_reload_switches();
    psx_hle_scheduler_set_default(1);
    psx_hle_scheduler_reload();
    psx_sched_reset_threads();
    psx_clear_return_to_lobby();
    psx_scheduler_top_level_resume_clear();
    g_sched_escape = PsxSchedEscape{};
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    g_precise_mode = 0;
    g_call_unit_depth = 0;
    g_ls_suppress_record = 0;
    g_dirty_safe_resume_pc = 0;
    g_async_rfe_resume_pc = 0;
    psx_bios_registry_set(&registry_entry_, 1);
    psx_bios_activate(&kBackend);

    // The kernel: one process control block and a table of four TCBs.
    wr(PSX_KERNEL_PCB_PTR, kPcb);
    wr(kPcb, 0);
    wr(PSX_KERNEL_TCB_TABLE, kTcbTable);
    wr(PSX_KERNEL_TCB_TABLE_SIZE, kTcbCount * PSX_TCB_SIZE);
    for (uint32_t n = 0; n < kTcbCount; ++n) wr(tcb(n), PSX_TCB_FREE);
    install_vector(0x8000, 0x3000);
    psx_i_mask = 0;
    psx_i_stat = 0;
  }
  void TearDown() override {
    psx_irq_set_cause_ptr(nullptr);
    psx_sched_reset_threads();
    psx_bios_registry_set(nullptr, 0);
    psx_bios_active = nullptr;
    unsetenv("PSX_SAME_THREAD_RESTORE");
    unsetenv("PSX_DEFER_SWITCH");
    unsetenv("PSX_HLE_SCHEDULER");
    unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
    interrupt_check_reload_switches();
    psx_traps_reload_switches();
    psx_hle_scheduler_reload();
    interrupts_init();
    if (chdir(old_cwd_) != 0) ADD_FAILURE() << "could not go back to " << old_cwd_;
    std::error_code ec;
    std::filesystem::remove_all(work_, ec);
  }
  CPUState* cpu() { return &world().cpu; }
  static std::string crash_text();

 private:
  const PsxBiosBackend* registry_entry_ = &kBackend;
  std::filesystem::path work_;
  char old_cwd_[4096] = {};
};

inline std::string GuestKernel::crash_text() {
  std::FILE* f = std::fopen("psx_crash.txt", "rb");
  if (!f) return "(no psx_crash.txt)";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace guest_kernel
