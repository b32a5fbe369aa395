// BIOS high-level emulation: the host's plan, the B0 event calls on an EvCB
// table the guest kernel keeps in RAM, the handler call, the call ring and
// the shell skip.
#include <gtest/gtest.h>

#include <cstring>

#include "core/machine/bios_hle.h"
#include "core/machine/bios_hle_plan.h"
#include "core/machine/fntrace.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Every one of the 64 inputs against the rules as the front end states
// them: HLE asked for runs the kernel calls exactly when the image has the
// DeliverEvent return; the intro is skipped when HLE is asked for without
// keeping it, or when fast boot is asked for, provided the game entry is
// known; a skip that is wanted needs the shell entry.
TEST(BiosHlePlan, AllInputs) {
  for (int bits = 0; bits < 64; ++bits) {
    const int hle = bits & 1, keep = (bits >> 1) & 1, fast = (bits >> 2) & 1;
    const int has_deliver = (bits >> 3) & 1, has_shell = (bits >> 4) & 1, has_entry = (bits >> 5) & 1;
    const PsxBiosHlePlan p = psx_bios_hle_plan(hle, keep, fast, has_deliver, has_shell, has_entry);
    bool wants_skip;
    if (hle && keep && !fast) wants_skip = false;
    else if (!hle && !fast) wants_skip = false;
    else wants_skip = has_entry;
    EXPECT_EQ(p.call_hle, hle && has_deliver) << bits;
    EXPECT_EQ(p.call_hle_refused, hle && !has_deliver) << bits;
    EXPECT_EQ(p.boot_skip, wants_skip && has_shell) << bits;
    EXPECT_EQ(p.boot_skip_refused, wants_skip && !has_shell) << bits;
  }
}

constexpr uint32_t kTable = 0x80008000u;
constexpr uint32_t kEntries = 4;
constexpr uint32_t kDeliverRet = 0xBFC01234u;
constexpr uint32_t kShell = 0x00030000u;
constexpr uint32_t kHandler = 0x80040000u;

// What the BIOS's dispatch_call saw.
struct CallSeen {
  int calls;
  uint32_t target, ret, ra, phase;
} g_call;

void record_call(CPUState* cpu, uint32_t target, uint32_t ret) {
  ++g_call.calls;
  g_call.target = target;
  g_call.ret = ret;
  g_call.ra = cpu->gpr[31];
  g_call.phase = uint32_t(g_exec_phase);
  cpu->gpr[4] = 0xDEAD;  // handlers clobber argument registers
}

PsxBiosImage g_image = {0, 0, 0, kShell, kDeliverRet, 524288, 0, 0, "", "hle-test", 0};
PsxBiosBackend g_backend = {&g_image, nullptr, record_call, nullptr, 0, nullptr, 0};

class BiosHle : public ::testing::Test {
 protected:
  TempDir dir_;
  CPUState cpu{};
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(3));
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
    attach_bus_accessors(cpu);
    psx_cycles_reset_for_boot();
    psx_next_service_cycle = ~0ull;
    g_image = PsxBiosImage{0, 0, 0, kShell, kDeliverRet, 524288, 0, 0, "", "hle-test", 0};
    ASSERT_TRUE(psx_bios_activate(&g_backend));
    fntrace_set_game_range(0, 0);
    g_call = CallSeen{};
    psx_write_word(0xA0000120u, kTable);
    psx_write_word(0xA0000124u, kEntries * 28);
    ASSERT_NE(psx_bios_hle_configure(1, 1), nullptr);
  }
  void TearDown() override {
    psx_bios_hle_configure(0, 0);
    psx_bios_active = nullptr;
  }
  uint32_t evcb(uint32_t i, uint32_t field) { return psx_read_word(kTable + i * 28 + field); }
  void set_evcb(uint32_t i, uint32_t cls, uint32_t status, uint32_t event, uint32_t mode, uint32_t handler) {
    const uint32_t a = kTable + i * 28;
    psx_write_word(a, cls);
    psx_write_word(a + 4, status);
    psx_write_word(a + 8, event);
    psx_write_word(a + 12, mode);
    psx_write_word(a + 16, handler);
  }
  // One B0 call: (handled, v0, cycles charged).
  struct Result {
    int32_t handled;
    uint32_t v0;
    uint64_t cost;
  };
  Result b0(uint32_t fn, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    cpu.gpr[9] = fn;
    cpu.gpr[4] = a0, cpu.gpr[5] = a1, cpu.gpr[6] = a2, cpu.gpr[7] = a3;
    cpu.gpr[2] = 0x5555u;
    cpu.gpr[31] = 0x80012340u;
    const uint64_t t0 = psx_get_cycle_count();
    const int32_t h = g_psx_bios_hle_hook(&cpu, 0xB0);
    return Result{h, cpu.gpr[2], psx_get_cycle_count() - t0};
  }
  const PsxHleRecord* last() { return psx_hle_ring_entry(psx_hle_ring_seq() - 1); }
};

TEST_F(BiosHle, EventCallsOnTheTable) {
  // OpenEvent takes the first free block: the cost grows with its index.
  set_evcb(0, 0xF0000001u, 0x2000, 1, 0x2000, 0);
  Result r = b0(0x08, 0xF2000003u, 0x20, 0x2000, 0);
  EXPECT_EQ(r.handled, 1);
  EXPECT_EQ(r.v0, 0xF1000001u);
  EXPECT_EQ(r.cost, 40u + 6u * 2u);
  EXPECT_EQ(evcb(1, 0), 0xF2000003u);
  EXPECT_EQ(evcb(1, 4), 0x1000u);
  EXPECT_EQ(evcb(1, 8), 0x20u);
  EXPECT_EQ(evcb(1, 12), 0x2000u);
  EXPECT_EQ(evcb(1, 16), 0u);
  // Enabled, delivered in mark mode, tested twice.
  EXPECT_EQ(b0(0x0C, 0xF1000001u).v0, 1u);
  EXPECT_EQ(evcb(1, 4), 0x2000u);
  r = b0(0x07, 0xF2000003u, 0x20);
  EXPECT_EQ(r.handled, 1);
  EXPECT_EQ(r.v0, 0u);
  EXPECT_EQ(r.cost, 36u + 12u * kEntries);
  EXPECT_EQ(evcb(1, 4), 0x4000u);
  EXPECT_EQ(evcb(0, 4), 0x2000u);  // another class stays as it was
  r = b0(0x0B, 0xF1000001u);
  EXPECT_EQ(r.v0, 1u);
  EXPECT_EQ(r.cost, 40u);
  EXPECT_EQ(evcb(1, 4), 0x2000u);
  EXPECT_EQ(b0(0x0B, 0xF1000001u).v0, 0u);
  // Disable, then Enable of a free block: it stays free, the answer is 1.
  EXPECT_EQ(b0(0x0D, 0xF1000001u).v0, 1u);
  EXPECT_EQ(evcb(1, 4), 0x1000u);
  r = b0(0x0C, 0xF1000003u);
  EXPECT_EQ(r.v0, 1u);
  EXPECT_EQ(evcb(3, 4), 0u);
  // Close frees it.
  r = b0(0x09, 0xF1000001u);
  EXPECT_EQ(r.v0, 1u);
  EXPECT_EQ(r.cost, 36u);
  EXPECT_EQ(evcb(1, 4), 0u);
  // With every block taken OpenEvent answers -1.
  for (uint32_t i = 0; i < kEntries; ++i) set_evcb(i, 1, 0x1000, 1, 0x2000, 0);
  r = b0(0x08, 1, 2, 0x2000, 0);
  EXPECT_EQ(r.handled, 1);
  EXPECT_EQ(r.v0, 0xFFFFFFFFu);
  EXPECT_EQ(r.cost, 40u + 6u * kEntries);
  EXPECT_EQ(last()->outcome, PSX_HLE_HANDLED);
  EXPECT_EQ(last()->result, 0xFFFFFFFFu);
  EXPECT_EQ(last()->vector, 0xB0u);
  EXPECT_EQ(last()->function, 0x08u);
}

// Calls the BIOS must run itself: nothing changes, nothing is charged, the
// ring says so.
TEST_F(BiosHle, CallsPassedToTheBios) {
  struct Case {
    const char* what;
    uint32_t table, size, fn, a0;
    int call_hle;
  } cases[] = {
      {"table at 0", 0, kEntries * 28, 0x0B, 0xF1000000u, 1},
      {"no entries", kTable, 27, 0x0B, 0xF1000000u, 1},
      {"4097 entries", kTable, 4097 * 28, 0x0B, 0xF1000000u, 1},
      {"index past the table", kTable, kEntries * 28, 0x0B, 0xF1000000u | kEntries, 1},
      {"close past the table", kTable, kEntries * 28, 0x09, 0xF100FFFFu, 1},
      {"enable past the table", kTable, kEntries * 28, 0x0C, 0xF1000004u, 1},
      {"not an event call", kTable, kEntries * 28, 0x0A, 0, 1},
      {"call HLE off", kTable, kEntries * 28, 0x0B, 0xF1000000u, 0},
  };
  uint32_t n = 0;
  for (const Case& c : cases) {
    ++n;  // a1 differs from case to case, so no record folds into the last
    psx_bios_hle_configure(c.call_hle, 1);
    psx_write_word(0xA0000120u, c.table);
    psx_write_word(0xA0000124u, c.size);
    set_evcb(0, 1, 0x4000, 1, 0x2000, 0);
    const uint64_t seq = psx_hle_ring_seq();
    const Result r = b0(c.fn, c.a0, n);
    EXPECT_EQ(r.handled, 0) << c.what;
    EXPECT_EQ(r.v0, 0x5555u) << c.what;
    EXPECT_EQ(r.cost, 0u) << c.what;
    EXPECT_EQ(evcb(0, 4), 0x4000u) << c.what;
    ASSERT_EQ(psx_hle_ring_seq(), seq + 1) << c.what;
    EXPECT_EQ(last()->outcome, PSX_HLE_PASSED) << c.what;
    EXPECT_EQ(last()->function, c.fn) << c.what;
    EXPECT_EQ(last()->a0, c.a0) << c.what;
    EXPECT_EQ(last()->result, 0u) << c.what;
  }
  for (uint32_t vec : {0xA0u, 0xC0u}) {
    cpu.gpr[9] = 0x44;
    EXPECT_EQ(g_psx_bios_hle_hook(&cpu, vec), 0);
    EXPECT_EQ(last()->vector, vec);
    EXPECT_EQ(last()->function, 0x44u);
  }
}

TEST_F(BiosHle, HandlerModeCallsTheHandlerAsTheBiosWould) {
  set_evcb(0, 0xF0000009u, 0x2000, 0x20, 0x1000, kHandler);
  set_evcb(1, 0xF0000009u, 0x2000, 0x20, 0x1000, 0);  // no handler: nothing to call
  set_evcb(2, 0xF0000009u, 0x1000, 0x20, 0x1000, kHandler + 0x100);  // disabled
  g_exec_phase = 1;
  const Result r = b0(0x07, 0xF0000009u, 0x20);
  EXPECT_EQ(r.handled, 1);
  EXPECT_EQ(g_call.calls, 1);
  EXPECT_EQ(g_call.target, kHandler);
  EXPECT_EQ(g_call.ret, kDeliverRet);
  EXPECT_EQ(g_call.ra, kDeliverRet);
  EXPECT_EQ(g_call.phase, 3u);
  EXPECT_EQ(g_exec_phase, 1);
  EXPECT_EQ(cpu.gpr[31], 0x80012340u);
  EXPECT_EQ(evcb(0, 4), 0x2000u);
  g_exec_phase = 0;
}

TEST_F(BiosHle, IdenticalCallsFoldIntoOneRecord) {
  set_evcb(0, 5, 0x2000, 6, 0x2000, 0);
  const uint64_t seq = psx_hle_ring_seq();
  b0(0x07, 5, 6);
  const uint64_t first = last()->first_cycle;
  b0(0x07, 5, 6);
  ASSERT_EQ(psx_hle_ring_seq(), seq + 1);
  const PsxHleRecord* rec = psx_hle_ring_entry(seq);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->seq, seq);
  EXPECT_EQ(rec->repeat, 2u);
  EXPECT_EQ(rec->first_cycle, first);
  EXPECT_EQ(rec->last_cycle, psx_get_cycle_count());
  EXPECT_GT(rec->last_cycle, rec->first_cycle);
  b0(0x07, 5, 7);  // another event kind: a record of its own
  EXPECT_EQ(psx_hle_ring_seq(), seq + 2);
  EXPECT_EQ(psx_hle_ring_entry(seq + 2), nullptr);
}

TEST_F(BiosHle, ShellSkippedOnceAndNeverAfterTheGameStarted) {
  EXPECT_TRUE(psx_bios_hle_boot_turbo_active());
  cpu.gpr[2] = 7;
  EXPECT_EQ(g_psx_bios_hle_hook(&cpu, 0x80000000u | kShell), 1);
  EXPECT_EQ(cpu.gpr[2], 0u);
  EXPECT_EQ(last()->outcome, PSX_HLE_SHELL_SKIPPED);
  EXPECT_EQ(last()->vector, kShell);
  const uint64_t seq = psx_hle_ring_seq();
  EXPECT_EQ(g_psx_bios_hle_hook(&cpu, kShell), 0);
  EXPECT_EQ(g_psx_bios_hle_hook(&cpu, 0x1234u), 0);
  EXPECT_EQ(psx_hle_ring_seq(), seq);  // neither is recorded
  // A new configuration may skip again, until the game starts.
  psx_bios_hle_configure(0, 1);
  fntrace_set_game_range(0x80010000u, 0);
  fntrace_mark_game_started(&cpu);
  EXPECT_FALSE(psx_bios_hle_boot_turbo_active());
  EXPECT_EQ(g_psx_bios_hle_hook(&cpu, kShell), 0);
  EXPECT_TRUE(psx_bios_hle_boot_skip_enabled());
  EXPECT_FALSE(psx_bios_hle_enabled());
  fntrace_set_game_range(0, 0);
}

TEST_F(BiosHle, ConfigurationNeedsTheImageAnchors) {
  EXPECT_STREQ(psx_bios_hle_backend_name(), "HLE (LLE fallback)");
  g_image.deliver_event_ret = 0;
  ASSERT_TRUE(psx_bios_activate(&g_backend));
  EXPECT_EQ(g_psx_bios_hle_hook, nullptr);  // activation switched both off
  EXPECT_EQ(psx_bios_hle_configure(1, 0), nullptr);
  EXPECT_FALSE(psx_bios_hle_enabled());
  EXPECT_STREQ(psx_bios_hle_backend_name(), "LLE (recompiled BIOS)");
  EXPECT_NE(psx_bios_hle_configure(1, 1), nullptr);  // boot skip alone installs it
  EXPECT_FALSE(psx_bios_hle_enabled());
  EXPECT_EQ(b0(0x0B, 0xF1000000u).handled, 0);
  g_image.shell_entry_phys = 0;
  ASSERT_TRUE(psx_bios_activate(&g_backend));
  EXPECT_EQ(psx_bios_hle_configure(1, 1), nullptr);
  EXPECT_FALSE(psx_bios_hle_boot_skip_enabled());
}

}  // namespace
