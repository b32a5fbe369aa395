// The vblank tick and the present hand-off: the per-frame bookkeeping, the
// order of the neighbours' turns, presents outside and inside netplay, and
// that a present callback leaving by longjmp cannot stall presents for good.
#include <gtest/gtest.h>

#include <csetjmp>
#include <string>
#include <vector>

#include "core/interrupts.h"
#include "gpu/gpu.h"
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

}  // namespace
