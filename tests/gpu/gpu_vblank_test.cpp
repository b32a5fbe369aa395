// The vblank tick and the present hand-off: the per-frame bookkeeping, the
// order of the neighbours' turns, presents outside and inside netplay, and
// that a present callback leaving by longjmp cannot stall presents for good.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "gpu/shared/gpu_interface.h"
#include "tests/core/guest_kernel.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/gpu_vblank_fakes.h"

namespace {

using vblank_fakes::st;

int g_presents = 0;
void present() {
  ++g_presents;
  st().log.push_back("present");
}

class GpuVblank : public gpu_test::GpuTest {
 protected:
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    vblank_fakes::reset();
    g_presents = 0;
    gpu_set_vblank_callback(present);
  }
  void TearDown() override {
    gpu_set_vblank_callback(nullptr);
    gpu_vblank_clear_deferred_present();
    vblank_fakes::release();
    gpu_test::GpuTest::TearDown();
  }
};

TEST_F(GpuVblank, OutsideNetplayEachTickPresentsOnceAfterTheInterrupt) {
  gpu_vblank_tick();
  const std::vector<std::string> want = {"mods", "sio", "irq(0,0)", "present"};
  EXPECT_EQ(st().log, want);
  gpu_vblank_tick();
  gpu_vblank_tick();
  EXPECT_EQ(g_presents, 3);
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 3);

  gpu_set_vblank_callback(nullptr);
  st().log.clear();
  gpu_vblank_tick();  // the interrupt is raised without a callback too
  EXPECT_EQ(st().log, (std::vector<std::string>{"mods", "sio", "irq(0,0)"}));
}

TEST_F(GpuVblank, LineFlagAndInterlaceField) {
  auto lcf = [] { return gpu_read_gpustat() >> 31; };
  auto field = [] { return (gpu_read_gpustat() >> 13) & 1; };
  EXPECT_EQ(lcf(), 0u);
  gpu_vblank_tick();
  EXPECT_EQ(lcf(), 1u);
  EXPECT_EQ(field(), 0u);  // interlace off: the field stays
  gpu_vblank_tick();
  EXPECT_EQ(lcf(), 0u);
  EXPECT_EQ(field(), 0u);
  gp1(0x08000024);  // 480 lines, interlaced
  gpu_vblank_tick();  // field takes the flag before the toggle: 0
  EXPECT_EQ(lcf(), 1u);
  EXPECT_EQ(field(), 0u);
  gpu_vblank_tick();
  EXPECT_EQ(lcf(), 0u);
  EXPECT_EQ(field(), 1u);
}

TEST_F(GpuVblank, DrawingOffsetStatisticsCloseAtVblank) {
  auto offset = [](int y) { return 0xE5000000u | (uint32_t(y) & 0x7FF) << 11; };
  gp0({offset(-8), offset(30), offset(12)});
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 3);
  EXPECT_EQ(g_doff_min_last, -8);
  EXPECT_EQ(g_doff_max_last, 30);
  EXPECT_EQ(g_doff_cnt_this, 0);
  EXPECT_EQ(g_doff_min_this, 2147483647);
  EXPECT_EQ(g_doff_max_this, -2147483647);
  gpu_vblank_tick();  // a frame without offsets keeps the last ones
  EXPECT_EQ(g_doff_cnt_last, 3);
  EXPECT_EQ(g_doff_min_last, -8);
  gp0({offset(5)});
  gpu_vblank_tick();
  EXPECT_EQ(g_doff_cnt_last, 1);
  EXPECT_EQ(g_doff_min_last, 5);
  EXPECT_EQ(g_doff_max_last, 5);
}

TEST_F(GpuVblank, NetplayOwesOnePresentAndFlushesItAtASafePoint) {
  st().netplay = 1;
  gpu_vblank_tick();
  gpu_vblank_tick();
  EXPECT_EQ(g_presents, 0);
  EXPECT_EQ(gpu_vblank_present_pending(), 1);
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 1);  // two ticks owe one present
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 1);
}

TEST_F(GpuVblank, NetplayFlushWaitsForASafeGuestPosition) {
  st().netplay = 1;
  struct Case {
    const char* what;
    uint32_t in_exception, compiled, check, sticky;
    int card_hold;
    bool runs;
  } cases[] = {
      {"in exception", 1, 0x80010000, 0, 0, 0, false},
      {"card transfer", 0, 0x80010000, 0, 0, 1, false},
      {"compiled resume at a held site", 0, 0x800768C8, 0x80010000, 0, 0, false},
      {"check pc at a held site", 0, 0, 0x8006CD54, 0x80010000, 0, false},
      {"sticky pc at a held site", 0, 0, 0, 0x800768C8, 0, false},
      {"compiled resume wins over a held check pc", 0, 0x80010000, 0x8006CD54, 0, 0, true},
      {"no position known", 0, 0, 0, 0, 0, true},
      {"check pc elsewhere", 0, 0, 0x80020000, 0x800768C8, 0, true},
  };
  for (const Case& c : cases) {
    g_presents = 0;
    gpu_vblank_clear_deferred_present();
    gpu_vblank_tick();
    st().in_exception = c.in_exception;
    st().compiled_pc = c.compiled;
    st().check_pc = c.check;
    st().sticky_pc = c.sticky;
    st().card_hold = c.card_hold;
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, c.runs ? 1 : 0) << c.what;
    EXPECT_EQ(gpu_vblank_present_pending(), c.runs ? 0 : 1) << c.what;
  }
  // Once the guest moves on, the held present runs.
  st() = {};
  st().scripted = true;
  st().netplay = 1;
  st().compiled_pc = 0x80030000;
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 1);
}

TEST_F(GpuVblank, FlushWithoutCallbackDropsTheDebt) {
  EXPECT_EQ(gpu_vblank_arm_deferred_present(), 0);
  EXPECT_EQ(gpu_vblank_arm_deferred_present(), 1);
  EXPECT_EQ(gpu_vblank_present_pending(), 1);
  gpu_set_vblank_callback(nullptr);
  gpu_vblank_flush_present();
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
  gpu_set_vblank_callback(present);
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 0);
}

// A present that owes another (re-armed inside the callback) runs in the same
// flush; a flush requested from inside the callback returns at once.
int g_nested = 0;
void rearming_present() {
  ++g_presents;
  gpu_vblank_flush_present();
  if (++g_nested == 1) gpu_vblank_arm_deferred_present();
}

TEST_F(GpuVblank, FlushIsNotReentered) {
  g_nested = 0;
  gpu_set_vblank_callback(rearming_present);
  gpu_vblank_arm_deferred_present();
  gpu_vblank_flush_present();
  EXPECT_EQ(g_presents, 2);
  EXPECT_EQ(gpu_vblank_present_pending(), 0);
}

// A present callback that leaves by longjmp (a rollback or state load) keeps
// the flush guard set; every restore path must clear it.
std::jmp_buf g_escape;
void escaping_present() {
  ++g_presents;
  std::longjmp(g_escape, 1);
}

void escape_from_flush() {
  gpu_set_vblank_callback(escaping_present);
  gpu_vblank_arm_deferred_present();
  if (setjmp(g_escape) == 0) gpu_vblank_flush_present();
  gpu_set_vblank_callback(present);
}

TEST_F(GpuVblank, RestorePathsClearTheFlushGuardLeftByANonLocalExit) {
  std::vector<uint8_t> snap(static_cast<size_t>(gpu_snapshot_bytes()));
  gpu_snapshot_write(snap.data());
  struct Case {
    const char* what;
    void (*restore)(std::vector<uint8_t>&);
  } cases[] = {
      {"deferred present cleared", [](std::vector<uint8_t>&) { gpu_vblank_clear_deferred_present(); }},
      {"flush guard released", [](std::vector<uint8_t>&) { gpu_vblank_release_present_flush_guard(); }},
      {"snapshot loaded",
       [](std::vector<uint8_t>& s) { ASSERT_EQ(gpu_snapshot_read(s.data(), uint32_t(s.size())), 1); }},
      {"session start", [](std::vector<uint8_t>&) { gpu_init(); }},
      {"interrupt controller resync", [](std::vector<uint8_t>&) { interrupts_resync_after_restore(); }},
  };
  for (const Case& c : cases) {
    g_presents = 0;
    escape_from_flush();
    ASSERT_EQ(g_presents, 1) << c.what;
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 1) << c.what << ": the guard holds presents back";
    c.restore(snap);
    gpu_vblank_arm_deferred_present();
    gpu_vblank_flush_present();
    EXPECT_EQ(g_presents, 2) << c.what;
  }
}


// In the running machine: the netplay present runs inside the interrupt check
// at a safe point, and the host's present may leave through the scheduler's
// jump buffer (a guest thread switch, a resume after a state load, a return
// to the lobby). The flush it was running is abandoned with its guard set;
// the next safe point must still present.
namespace in_machine {

using namespace guest_kernel;

constexpr uint32_t kMain = 0x80010000u;
constexpr uint32_t kThread1 = 0x80020000u;

int g_presents_seen;
void (*g_leave)();
bool g_left;
int g_thread1_presents;  // presents at thread 1's own safe point, -1 before it ran
bool g_main_came_back;

void present_and_leave() {
  ++g_presents_seen;
  if (g_left) return;
  g_left = true;
  g_leave();
}

void main_thread(CPUState* cpu) {
  gpu_vblank_arm_deferred_present();
  psx_check_interrupts_at(cpu, kMain + 0x40);  // the present leaves from here
  g_main_came_back = true;
  psx_request_return_to_lobby();
}

void thread1(CPUState* cpu) {
  const int before = g_presents_seen;
  gpu_vblank_arm_deferred_present();
  psx_check_interrupts_at(cpu, kThread1 + 0x40);
  g_thread1_presents = g_presents_seen - before;
  psx_request_return_to_lobby();
}

class GpuPresentEscape : public GuestKernel {
 protected:
  void SetUp() override {
    GuestKernel::SetUp();
    gr_set_backend_table(&gpu_test::RECORDING_BACKEND);
    gpu_init();
    vblank_fakes::reset();
    st().netplay = 1;
    gpu_set_vblank_callback(present_and_leave);
    write_tcb(tcb(0), PSX_TCB_IN_USE, kMain, 0x0000);
    write_tcb(tcb(1), PSX_TCB_IN_USE, kThread1, 0x1000);
    wr(kPcb, tcb(0));
    on(kMain, main_thread);
    on(kThread1, thread1);
  }
  void TearDown() override {
    gpu_set_vblank_callback(nullptr);
    gpu_vblank_clear_deferred_present();
    vblank_fakes::release();
    gr_set_backend(0);
    GuestKernel::TearDown();
  }
};

TEST_F(GpuPresentEscape, PresentsGoOnAfterAPresentLeftThroughTheScheduler) {
  const struct {
    const char* what;
    void (*leave)();
    bool thread1_runs;
  } cases[] = {
      {"thread switch",
       [] {
         wr(kPcb, tcb(1));  // the guest kernel picks thread 1
         psx_sched_escape_switch(tcb(1));
       },
       true},
      {"resume at a PC", [] { psx_scheduler_resume_at(kThread1); }, true},
      {"return to the lobby", [] { psx_request_return_to_lobby(); }, false},
  };
  for (const auto& c : cases) {
    g_presents_seen = 0;
    g_leave = c.leave;
    g_left = false;
    g_thread1_presents = -1;
    g_main_came_back = false;
    wr(kPcb, tcb(0));
    psx_clear_return_to_lobby();
    psx_scheduler_run(cpu());
    EXPECT_TRUE(g_left) << c.what;
    EXPECT_FALSE(g_main_came_back) << c.what;
    EXPECT_EQ(g_thread1_presents, c.thread1_runs ? 1 : -1) << c.what << ": the next safe point presents";
    // Play goes on (or the next session starts without a reset of the GPU):
    // a later safe point presents too.
    const int before = g_presents_seen;
    gpu_vblank_arm_deferred_present();
    psx_check_interrupts_at(cpu(), kMain + 0x80);
    EXPECT_EQ(g_presents_seen - before, 1) << c.what;
    EXPECT_EQ(gpu_vblank_present_pending(), 0) << c.what;
    gpu_vblank_clear_deferred_present();  // the next case starts clean
  }
}

}  // namespace in_machine

}  // namespace
