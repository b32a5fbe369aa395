// The vertical-blank counter query's native replay as the game's loops call
// it: the calls it declines, the guest time it skips at registered sites
// while the CD-ROM loads, its site lists and its statistics text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#define CHECK_POINTS_DEFINE_WRAPS
#include "core/hooks/device_calls.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/interrupts.h"
#include "core/cpu/load_accel.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "tests/support/json_members.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/check_points.h"
#include "tests/support/testsupport.h"

// The CD-ROM as the accelerator sees it: loading or not, the distance to its
// next interrupt (asked with all lines enabled) and the distance the machine's
// next-event query gets from it (asked with I_MASK). Negative: the real one.
namespace cd_fake {
int loading = -1;
int64_t next_event = -1;
int64_t irq_any = -1;
}  // namespace cd_fake

extern "C" int __real_cdrom_load_in_progress(void);
extern "C" int __wrap_cdrom_load_in_progress(void) {
  return cd_fake::loading < 0 ? __real_cdrom_load_in_progress() : cd_fake::loading;
}
extern "C" uint32_t __real_cdrom_cycles_to_irq(uint32_t mask);
extern "C" uint32_t __wrap_cdrom_cycles_to_irq(uint32_t mask) {
  const int64_t v = mask == 0xFFFFFFFFu ? cd_fake::irq_any : cd_fake::next_event;
  return v < 0 ? __real_cdrom_cycles_to_irq(mask) : uint32_t(v);
}

namespace {

using namespace tw_test;

constexpr uint32_t kFunc = 0x80050000u;
constexpr uint32_t kGpuStatPtr = 0x80090010u, kTimer1Ptr = 0x80090014u, kTimer1Cache = 0x80090018u,
                   kCounter = 0x8009001Cu;
constexpr uint32_t kSp = 0x801FFF00u;

uint64_t stat(const char* name) { return stats_member_u64(psx_vsync_query_hle_stats_json, name); }

class VsyncQuery : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;
  void SetUp() override {
    cpu = CPUState{};
    write_file(dir_ / "bios.bin", make_bios(3));
    attach_fresh_bus(cpu, (dir_ / "bios.bin").c_str());
    psx_cycles_reset_for_boot();
    psx_next_service_cycle = ~0ull;
    g_psx_icache_active = 0;
    psx_i_mask = 0;  // only the scripted CD-ROM answers the next-event query
    cpu.load_last_reg = PSX_NO_REG;
    cpu.load_slot_reg = PSX_NO_REG;
    for (uint32_t i = 1; i < 32; ++i) cpu.gpr[i] = 0x1000u * i + 7;
    cpu.gpr[4] = 0xFFFFFFFFu;
    cpu.gpr[29] = kSp;
    cpu.gpr[31] = 0x80061234u;
    cpu.hi = 0x11;
    cpu.lo = 0x22;
    psx_write_word(kGpuStatPtr, 0x1F801814u);
    psx_write_word(kTimer1Ptr, 0x1F801110u);
    psx_write_word(kTimer1Cache, 0x4321u);
    psx_write_word(kCounter, 5u);
    psx_vsync_query_hle_configure(kFunc, kCounter, kGpuStatPtr, kTimer1Ptr, kTimer1Cache);
    psx_vsync_query_hle_set_enabled(1);
    psx_vsync_query_hle_set_horizon_enabled(1);
    psx_vsync_query_hle_set_extra_horizon_enabled(1);
    psx_vsync_query_hle_set_horizon_any(0);
    cd_fake::loading = 1;
    cd_fake::next_event = 0xFFFFFFFFu;
    cd_fake::irq_any = 0xFFFFFFFFu;
  }
  void TearDown() override {
    cd_fake::loading = cd_fake::next_event = cd_fake::irq_any = -1;
    g_precise_mode = 0;
    psx_vsync_query_hle_set_enabled(1);
    memory_set_sr_ptr(nullptr);
  }
  // Guest cycles of one call from the fixture's state.
  uint64_t call_cycles(uint32_t site) {
    cpu.gpr[31] = site;
    const uint64_t before = psx_get_cycle_count_inline();
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
    return psx_get_cycle_count_inline() - before;
  }
};

TEST_F(VsyncQuery, DeclinedCallsChangeNothingButTheirCounter) {
  struct Case {
    const char* name;
    void (*arrange)(CPUState&);
    const char* counter;
  };
  const Case cases[] = {
      {"a real wait (r4 = 0)", [](CPUState& c) { c.gpr[4] = 0; }, "fallback_mode"},
      {"switched off", [](CPUState&) { psx_vsync_query_hle_set_enabled(0); }, "fallback_mode"},
      {"precise mode", [](CPUState&) { g_precise_mode = 1; }, "fallback_diagnostic"},
      {"GPUSTAT pointer not set up", [](CPUState&) { psx_write_word(kGpuStatPtr, 0); }, "fallback_layout"},
      {"root counter pointer not set up", [](CPUState&) { psx_write_word(kTimer1Ptr, 0x1F801100u); },
       "fallback_layout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(cpu);
    const CPUState before = cpu;
    uint8_t stack[32];
    std::memcpy(stack, memory_get_ram_ptr() + ((kSp - 32) & 0x1FFFFF), 32);
    const uint64_t cycles = psx_get_cycle_count_inline();
    const uint64_t calls = stat("calls"), n = stat(c.counter), handled = stat("handled");
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 0);
    EXPECT_EQ(std::memcmp(&cpu, &before, sizeof cpu), 0);
    EXPECT_EQ(std::memcmp(stack, memory_get_ram_ptr() + ((kSp - 32) & 0x1FFFFF), 32), 0);
    EXPECT_EQ(psx_get_cycle_count_inline(), cycles);
    EXPECT_EQ(stat("calls"), calls + 1);
    EXPECT_EQ(stat(c.counter), n + 1);
    EXPECT_EQ(stat("handled"), handled);
    TearDown();
  }
  // Another function's entry is not the query at all.
  const uint64_t calls = stat("calls");
  EXPECT_EQ(psx_vsync_query_hle_try(&cpu, kFunc + 4), 0);
  EXPECT_EQ(stat("calls"), calls);
}

TEST_F(VsyncQuery, HandledCallLeavesTheGuestPathsEffects) {
  const CPUState before = cpu;
  check_points() = {};
  check_points().on = true;
  ASSERT_EQ(psx_vsync_query_hle_try(&cpu, kFunc), 1);
  check_points().on = false;
  EXPECT_EQ(cpu.pc, before.gpr[31]);
  EXPECT_EQ(cpu.gpr[2], 5u);
  EXPECT_EQ(cpu.gpr[3], 0x4321u);
  for (uint32_t i = 0; i < 32; ++i)
    if (i != 2 && i != 3) {
      EXPECT_EQ(cpu.gpr[i], before.gpr[i]) << "r" << i;
    }
  EXPECT_EQ(cpu.hi, before.hi);
  EXPECT_EQ(cpu.lo, before.lo);
  EXPECT_EQ(psx_read_word(kSp - 8), before.gpr[31]);
  EXPECT_EQ(psx_read_word(kSp - 12), before.gpr[17]);
  EXPECT_EQ(psx_read_word(kSp - 16), before.gpr[16]);
  EXPECT_EQ(check_points().pcs(), (std::vector<uint32_t>{kFunc + 64, kFunc + 304, before.gpr[31]}));
}

TEST_F(VsyncQuery, EventHorizonSkipsToTheNextEventWithinItsBounds) {
  constexpr uint32_t kSite = 0x80070010u;
  psx_vsync_query_hle_add_event_horizon_site(int(kSite));
  cd_fake::loading = 0;
  const uint64_t base = call_cycles(kSite);  // the replay alone
  struct Case {
    int loading;
    int64_t next_event, irq_any;
    uint64_t skipped;
  };
  const Case cases[] = {
      {1, 65, 0xFFFFFFFF, 65},
      {1, 1200000, 0xFFFFFFFF, 1200000},
      {1, 1200001, 0xFFFFFFFF, 0},
      {1, 64, 1200000, 1200000},  // the next event is too close: the CD-ROM's own interrupt
      {1, 64, 65, 65},
      {1, 64, 64, 0},
      {1, 50, 2000000, 0},
      {1, 64, 1200001, 0},
      {0, 5000, 0xFFFFFFFF, 0},  // no load in progress: handled, nothing skipped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "next " << c.next_event << " irq " << c.irq_any << " loading " << c.loading);
    SetUp();
    cd_fake::loading = c.loading;
    cd_fake::next_event = c.next_event;
    cd_fake::irq_any = c.irq_any;
    uint64_t hits = 0, cycles = 0;
    psx_vsync_query_hle_horizon_totals(&hits, &cycles);
    const uint64_t handled = stat("handled");
    EXPECT_EQ(call_cycles(kSite), base + c.skipped);
    EXPECT_EQ(stat("handled"), handled + 1);
    uint64_t hits2 = 0, cycles2 = 0;
    psx_vsync_query_hle_horizon_totals(&hits2, &cycles2);
    EXPECT_EQ(hits2, hits + (c.skipped ? 1 : 0));
    EXPECT_EQ(cycles2, cycles + c.skipped);
  }
}

TEST_F(VsyncQuery, ExtraSitesAndAnySiteFollowTheirSwitches) {
  constexpr uint32_t kExtra = 0x80070020u, kOther = 0x80070030u;
  psx_vsync_query_hle_add_extra_event_horizon_site(int(kExtra));
  cd_fake::loading = 0;
  const uint64_t base = call_cycles(kOther);
  cd_fake::next_event = 1000;
  struct Case {
    uint32_t site;
    int extra_on, any, horizon_on;
    uint64_t skipped;
    const char* counter;  // the hit counter that grows
  };
  const Case cases[] = {
      {kExtra, 1, 0, 1, 1000, "extra_horizon_hits"},
      {kExtra, 0, 0, 1, 0, nullptr},
      {kExtra, 0, 1, 1, 1000, "extra_horizon_hits"},
      {kOther, 1, 0, 1, 0, nullptr},
      {kOther, 1, 1, 1, 1000, "horizon_hits"},
      {kOther, 1, 1, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.site << " extra " << c.extra_on << " any " << c.any);
    SetUp();
    cd_fake::next_event = 1000;
    EXPECT_EQ(psx_vsync_query_hle_set_extra_horizon_enabled(c.extra_on * 7), c.extra_on);
    EXPECT_EQ(psx_vsync_query_hle_set_horizon_any(c.any), c.any);
    psx_vsync_query_hle_set_horizon_enabled(c.horizon_on);
    const uint64_t main_hits = stat("horizon_hits"), extra_hits = stat("extra_horizon_hits");
    EXPECT_EQ(call_cycles(c.site), base + c.skipped);
    const bool main_grew = c.counter && std::string(c.counter) == "horizon_hits";
    const bool extra_grew = c.counter && std::string(c.counter) == "extra_horizon_hits";
    EXPECT_EQ(stat("horizon_hits"), main_hits + (main_grew ? 1 : 0));
    EXPECT_EQ(stat("extra_horizon_hits"), extra_hits + (extra_grew ? 1 : 0));
  }
}

TEST_F(VsyncQuery, SiteListsIgnoreZeroDuplicatesAndA49thSite) {
  const uint64_t n0 = stat("horizon_sites");
  psx_vsync_query_hle_add_event_horizon_site(0);
  EXPECT_EQ(stat("horizon_sites"), n0);
  psx_vsync_query_hle_add_event_horizon_site(int(0x80071000u));
  psx_vsync_query_hle_add_event_horizon_site(int(0x80071000u));
  EXPECT_EQ(stat("horizon_sites"), n0 + 1);
  for (uint32_t i = 1; i < 100 && stat("horizon_sites") < 48; ++i) psx_vsync_query_hle_add_event_horizon_site(int(0x80071000u + 8 * i));
  constexpr uint32_t k49th = 0x80072FFCu;
  psx_vsync_query_hle_add_event_horizon_site(int(k49th));
  EXPECT_EQ(stat("horizon_sites"), 48u);
  // The 49th site was not taken: no skip there while loading.
  cd_fake::next_event = 1000;
  const uint64_t at_listed = call_cycles(0x80071000u);
  SetUp();
  cd_fake::next_event = 1000;
  EXPECT_EQ(call_cycles(k49th), at_listed - 1000);
  // The extra list is separate.
  const uint64_t e0 = stat("extra_horizon_sites");
  psx_vsync_query_hle_add_extra_event_horizon_site(int(k49th));
  psx_vsync_query_hle_add_extra_event_horizon_site(int(k49th));
  EXPECT_EQ(stat("extra_horizon_sites"), e0 + 1);
}

TEST_F(VsyncQuery, StatisticsTextAndTotals) {
  constexpr uint32_t kSite = 0x80073000u, kExtra = 0x80073010u;
  psx_vsync_query_hle_add_event_horizon_site(int(kSite));
  psx_vsync_query_hle_add_extra_event_horizon_site(int(kExtra));
  cd_fake::next_event = 700;
  call_cycles(kSite);
  SetUp();
  cd_fake::next_event = 900;
  call_cycles(kExtra);

  char buf[1024];
  const int n = psx_vsync_query_hle_stats_json(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(size_t(n), std::strlen(buf));
  const std::string text(buf);
  const char* keys[] = {"enabled", "horizon_enabled", "extra_horizon_enabled", "horizon_any", "calls", "handled",
                        "fallback_mode", "fallback_diagnostic", "fallback_layout", "horizon_sites", "horizon_hits",
                        "horizon_cycles", "extra_horizon_sites", "extra_horizon_hits", "extra_horizon_cycles"};
  size_t at = 0;
  for (const char* k : keys) {
    const size_t p = text.find("\"" + std::string(k) + "\":", at);
    ASSERT_NE(p, std::string::npos) << k;
    at = p + 1;
  }
  EXPECT_EQ(text.rfind("\"enabled\":1,\"horizon_enabled\":1,\"extra_horizon_enabled\":1,\"horizon_any\":0,", 0), 0u);
  EXPECT_EQ(text.front(), '"');  // members only, no braces
  uint64_t hits = 0, cycles = 0;
  psx_vsync_query_hle_horizon_totals(&hits, &cycles);
  EXPECT_EQ(hits, stat("horizon_hits") + stat("extra_horizon_hits"));
  EXPECT_EQ(cycles, stat("horizon_cycles") + stat("extra_horizon_cycles"));
  EXPECT_GE(stat("horizon_cycles"), 700u);
  EXPECT_GE(stat("extra_horizon_cycles"), 900u);
  psx_vsync_query_hle_horizon_totals(nullptr, &cycles);
  psx_vsync_query_hle_horizon_totals(&hits, nullptr);

  // A short buffer holds a cut text and nothing past its end.
  char small[24];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(psx_vsync_query_hle_stats_json(small, 16), 15);
  EXPECT_EQ(small[15], 0);
  for (size_t i = 16; i < sizeof small; ++i) EXPECT_EQ(small[i], 'x');
  EXPECT_EQ(psx_vsync_query_hle_stats_json(small, 0), 0);
  EXPECT_EQ(small[0], '"');
}

}  // namespace
