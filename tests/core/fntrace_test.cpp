// Function trace and game-start detection: what one call of the hook
// reaches, in order, the game start through the hook and through the
// interpreter's dispatcher, the stack-domain ring, the instruction-log
// freeze and the arm list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/machine/bios_hle.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/hooks/session_hooks.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/interp_stats.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

// The neighbours the hook calls, logged while a test listens; otherwise
// they pass through (other tests of this program call some of them).
namespace {
// Gate for the wrappers below: note() appends only while this is true, so calls made during SetUp,
// TearDown or other tests leave nothing in g_log.
bool g_listen = false;
// 0 or 1 replaces the answer of parity_trace_is_armed, which lets a test bring the parity record
// into the log or keep it out.
int g_parity_armed = -1;  // -1: the real answer
std::vector<std::string> g_log;
void note(const std::string& s) {
  if (g_listen) g_log.push_back(s);
}
}  // namespace

extern "C" {
// The __real_/__wrap_ pairs follow the linker's --wrap option: a reference to the plain name lands
// in the wrapper, and __real_ reaches the original function. Wrappers that log do so before they
// forward, so g_log holds the order of entry.
void __real_mod_runtime_on_dispatch(uint32_t target);
void __wrap_mod_runtime_on_dispatch(uint32_t target) {
  note("mod");
  __real_mod_runtime_on_dispatch(target);
}
void __real_text_xlate_on_dispatch(CPUState* cpu, uint32_t target);
void __wrap_text_xlate_on_dispatch(CPUState* cpu, uint32_t target) {
  note("xlate");
  __real_text_xlate_on_dispatch(cpu, target);
}
int __real_parity_trace_is_armed(void);
int __wrap_parity_trace_is_armed(void) {
  return g_parity_armed < 0 ? __real_parity_trace_is_armed() : g_parity_armed;
}
void __real_parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t extra,
                                parity_trace_reader reader, CPUState* cpu);
void __wrap_parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t extra,
                                parity_trace_reader reader, CPUState* cpu) {
  // Calling the reader that came with the record shows that it reads guest memory through cpu:
  // with 77 stored at 0x80000100 the entry becomes "parity 0 77". The text is built before note()
  // tests g_listen, so the read happens even while nobody listens.
  note("parity " + std::to_string(kind) + " " + std::to_string(reader(cpu, 0x80000100u)));
  __real_parity_trace_record(kind, pc, ra, sp, extra, reader, cpu);
}
void __real_psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp);
void __wrap_psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t wild_pc, uint32_t guest_sp) {
  note("bail");
  __real_psx_bail_record(site_ra, site_sp, wild_pc, guest_sp);
}
void __real_dirty_ram_clear_image_baseline(void);
void __wrap_dirty_ram_clear_image_baseline(void) {
  note("baseline");
  __real_dirty_ram_clear_image_baseline();
}
void __real_memory_clear_low_boot_scratch(void);
void __wrap_memory_clear_low_boot_scratch(void) {
  note("scratch");
  __real_memory_clear_low_boot_scratch();
}
void __real_cdrom_notify_game_started(void);
void __wrap_cdrom_notify_game_started(void) {
  note("cdrom");
  __real_cdrom_notify_game_started();
}
void __real_boot_state_trigger_capture(CPUState* cpu);
void __wrap_boot_state_trigger_capture(CPUState* cpu) {
  note("capture");
  __real_boot_state_trigger_capture(cpu);
}
}  // extern "C"

namespace {

using namespace tw_test;

constexpr uint32_t kEntry = 0x80010000u;
constexpr uint32_t kShell = 0x00030000u;
const PsxBiosImage kImage = {0, 0, 0, kShell, 0, 524288, 0, 0, "", "fntrace-test", 0};
const PsxBiosBackend kBackend = {&kImage, nullptr, nullptr, nullptr, 0, nullptr, 0};

// Nearly all state under test is global to the process, so SetUp puts it into a known state and
// TearDown undoes it for the tests that follow.
class FnTrace : public ::testing::Test {
 protected:
  TempDir dir_;
  CPUState cpu{};
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(2));
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
    attach_bus_accessors(cpu);
    psx_cycles_reset_for_boot();
    // The largest 64-bit value, so the few cycles a test advances never reach the next service
    // point.
    psx_next_service_cycle = ~0ull;
    ASSERT_TRUE(psx_bios_activate(&kBackend));
    unsetenv("PSX_FNTRACE_ALL");
    unsetenv("PSX_FNTRACE_ARM");
    // Environment changes are picked up by this call. The variables are unset first, so a value
    // inherited from the shell cannot switch recording on.
    fntrace_reload_switches();
    fntrace_arm_clear();
    fntrace_clear();
    // Setting the range also forgets that a game has started, so a start seen by an earlier test
    // does not carry over.
    fntrace_set_game_range(kEntry, 0);
    g_insn_log_frozen = 0;
    g_log.clear();
    // Listening begins only after the setup calls above, some of which could reach a wrapped
    // neighbour.
    g_listen = true;
    g_parity_armed = -1;
    // Registers 29 and 31 are the MIPS stack pointer and return address; the records are compared
    // with these two values.
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = 0x80012345u;
  }
  void TearDown() override {
    g_listen = false;
    g_parity_armed = -1;
    fntrace_arm_clear();
    fntrace_set_game_range(0, 0);
    g_insn_log_frozen = 0;
    psx_bios_hle_configure(0, 0);
    psx_bios_active = nullptr;
    unsetenv("PSX_FNTRACE_ALL");
    unsetenv("PSX_FNTRACE_ARM");
    fntrace_reload_switches();
  }
};

TEST_F(FnTrace, OneCallInOrder) {
  g_parity_armed = 1;
  psx_write_word(0x80000100u, 77);
  // The hook reports a bail when this count differs from the one it last saw, so one increment
  // gives one "bail" entry, in the first call only.
  ++g_psx_bail_flattened;
  // Taken before the call: the sequence number keeps rising while the ring wraps, so the new entry
  // sits at tail % PSX_DISP_TAIL_SIZE.
  const uint64_t tail = g_disp_tail_seq;
  psx_advance_cycles(123);
  fntrace_record(&cpu, 0x80020000u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"mod", "xlate", "parity 0 77", "bail"}));
  ASSERT_EQ(g_disp_tail_seq, tail + 1);
  const DispatchTailEntry& d = g_disp_tail[tail % PSX_DISP_TAIL_SIZE];
  EXPECT_EQ(d.target, 0x80020000u);
  EXPECT_EQ(d.ra, 0x80012345u);
  EXPECT_EQ(d.sp, 0x801FFF00u);
  EXPECT_EQ(d.cycle, psx_get_cycle_count());
  // The bail count is seen once per change.
  g_log.clear();
  g_parity_armed = 0;
  fntrace_record(&cpu, 0x80020000u);
  EXPECT_EQ(g_log, (std::vector<std::string>{"mod", "xlate"}));
  EXPECT_FALSE(fntrace_is_game_started());
}

TEST_F(FnTrace, GameStartsOnceAtItsEntry) {
  // Non-zero filler in the first 16 bytes of RAM, so that their clearing at the game start can be
  // seen.
  for (uint32_t i = 0; i < 16; i += 4) psx_write_word(0x80000000u + i, 0xA5A5A5A5u);
  psx_bios_hle_configure(0, 1);
  EXPECT_TRUE(psx_bios_hle_boot_turbo_active());
  fntrace_record(&cpu, 0x80020000u);
  EXPECT_FALSE(fntrace_is_game_started());
  g_log.clear();
  // 0xA0000000 | 0x00010000 gives 0xA0010000, which differs from kEntry only in the top three
  // bits; the comparison must ignore those.
  fntrace_record(&cpu, 0xA0000000u | (kEntry & 0x1FFFFFFFu));  // any segment of the entry
  EXPECT_TRUE(fntrace_is_game_started());
  EXPECT_EQ(g_log, (std::vector<std::string>{"mod", "xlate", "baseline", "scratch", "cdrom", "capture"}));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(memory_get_ram_ptr()[i], 0u) << i;
  EXPECT_FALSE(psx_bios_hle_boot_turbo_active());
  g_log.clear();
  // Three ways to start the game again: the hook, the unconditional mark and the conditional one.
  // Only the hook's own "mod" and "xlate" may appear, so the started state has to block all three.
  fntrace_record(&cpu, kEntry);
  fntrace_mark_game_started(&cpu);
  fntrace_maybe_mark_game_started(&cpu, kEntry);
  EXPECT_EQ(g_log, (std::vector<std::string>{"mod", "xlate"}));
  // A new game range starts over.
  fntrace_set_game_range(kEntry, 0);
  EXPECT_FALSE(fntrace_is_game_started());
  // Without a game entry nothing starts the game.
  fntrace_set_game_range(0, 0);
  // Target 0 equals the entry 0, so a bare comparison would match; an entry of 0 has to mean that
  // there is none.
  fntrace_record(&cpu, 0);
  fntrace_maybe_mark_game_started(&cpu, 0);
  EXPECT_FALSE(fntrace_is_game_started());
}

TEST_F(FnTrace, GameStartsOnceThroughTheInterpretersDispatch) {
  for (uint32_t i = 0; i < 16; i += 4) psx_write_word(0x80000000u + i, 0x5A5A5A5Au);
  psx_bios_hle_configure(0, 1);
  g_log.clear();
  // This path logs neither "mod" nor "xlate", so the start is detected without the hook. The
  // second dispatch must not repeat the start actions.
  dirty_ram_dispatch(&cpu, kEntry, 0);
  dirty_ram_dispatch(&cpu, kEntry, 0);
  EXPECT_TRUE(fntrace_is_game_started());
  EXPECT_EQ(g_log, (std::vector<std::string>{"baseline", "scratch", "cdrom", "capture"}));
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(memory_get_ram_ptr()[i], 0u) << i;
  EXPECT_FALSE(psx_bios_hle_boot_turbo_active());
  // The game start ends the turbo but leaves the boot skip setting on.
  EXPECT_TRUE(psx_bios_hle_boot_skip_enabled());
}

TEST_F(FnTrace, StackSwitchesBetweenBlocks) {
  // A chain of two pointers: the word at 0x80000108 leads to 0x80001000, and the word there,
  // 0x80002000, is the value expected in e.tcb.
  psx_write_word(0x80000108u, 0x80001000u);
  psx_write_word(0x80001000u, 0x80002000u);
  s_frame_count = 9;
  const uint32_t a = 0x801FFF00u, b = 0x801EF000u;
  cpu.gpr[29] = a;
  fntrace_record(&cpu, 0x80030000u);
  // Read after the first call, so it does not matter whether moving to a from an earlier test's
  // stack counted as a switch.
  const uint64_t seq = g_spdom_seq;
  // From a, the step to a - 0x40 stays in its block; b is switch 1, b - 0x80 stays, a is switch 2
  // and b is switch 3. Small moves within a stack must add no entry.
  const uint32_t sps[] = {a - 0x40, b, b - 0x80, a, b};  // three switches between blocks
  for (uint32_t sp : sps) {
    cpu.gpr[29] = sp;
    fntrace_record(&cpu, 0x80030000u);
  }
  // Reset ahead of the assertions, because a failing ASSERT leaves the test at once and would keep
  // the count set.
  s_frame_count = 0;
  ASSERT_EQ(g_spdom_seq, seq + 3);
  const SpDomainEntry& e = g_spdom_ring[seq % PSX_SPDOM_RING_SIZE];
  EXPECT_EQ(e.seq, seq);
  // The pointer seen in the call just before the switch, not the one with which the block was
  // entered.
  EXPECT_EQ(e.prev_sp, a - 0x40);
  EXPECT_EQ(e.new_sp, b);
  EXPECT_EQ(e.target, 0x80030000u);
  EXPECT_EQ(e.ra, 0x80012345u);
  EXPECT_EQ(e.tcb, 0x80002000u);
  EXPECT_EQ(e.frame, 9u);
  EXPECT_EQ(g_spdom_ring[(seq + 2) % PSX_SPDOM_RING_SIZE].new_sp, b);
}

TEST_F(FnTrace, CallBelow0x40FreezesTheLogAfterItsOwnRecord) {
  // -1 arms every target, so both addresses used below are recorded.
  fntrace_arm(-1);
  ASSERT_NE(g_fntrace_ring, nullptr);
  cpu.gpr[4] = 11, cpu.gpr[19] = 33;
  s_frame_count = 4;
  fntrace_record(&cpu, 0x80020000u);
  // 0xA0000030 & 0x1FFFFFFF is 0x30. The call is stored as record 1 before the freeze takes hold,
  // and the next call adds nothing, so the sequence stays at 2.
  fntrace_record(&cpu, 0xA0000030u);  // low 29 bits below 0x40
  EXPECT_EQ(g_insn_log_frozen, 1);
  fntrace_record(&cpu, 0x80020000u);
  s_frame_count = 0;
  ASSERT_EQ(g_fntrace_seq, 2u);
  const FnTraceRecord& r = g_fntrace_ring[1];
  EXPECT_EQ(r.target, 0xA0000030u);
  EXPECT_EQ(r.frame, 4u);
  EXPECT_EQ(r.a0, 11u);
  EXPECT_EQ(r.s3, 33u);
  EXPECT_EQ(r.sp, 0x801FFF00u);
  EXPECT_EQ(r.ra, 0x80012345u);
  fntrace_clear();
  EXPECT_EQ(g_fntrace_seq, 0u);
}

TEST_F(FnTrace, OnlyArmedTargetsAreRecorded) {
  // The parameter is signed, which leaves room for -1 as "all"; a high address therefore needs the
  // cast. Matching is exact: a target 4 bytes further on is not recorded.
  fntrace_arm(int32_t(0x80020000u));
  fntrace_record(&cpu, 0x80020000u);
  fntrace_record(&cpu, 0x80020004u);
  EXPECT_EQ(g_fntrace_seq, 1u);
  setenv("PSX_FNTRACE_ALL", "1", 1);
  fntrace_reload_switches();
  fntrace_record(&cpu, 0x80020004u);
  EXPECT_EQ(g_fntrace_seq, 2u);
}

TEST_F(FnTrace, ArmListFromTheEnvironment) {
  std::string many;
  // 33 distinct targets, 16 to 528, to run past the end of the list.
  for (int i = 1; i <= 33; ++i) many += std::to_string(i * 16) + " ";
  // The rows fix the parsing rules: commas, semicolons and white space separate; "all" counts in
  // any letter case; 0 drops the targets before it, so "0x10 0 0x20" leaves 0x20; a leading 0
  // means octal, so "010" is 8; duplicates are kept once; "12abc" gives 12; values beyond 32 bits
  // are skipped.
  struct Case {
    const char* value;  // null: unset
    std::vector<uint32_t> targets;
    bool all;
  } cases[] = {
      {"0x80012345,all", {0x80012345u}, true},
      {"junk 0x10", {0x10}, false},
      {"bogus,0x10;ALL", {0x10}, true},
      {"allx 5 all5 All", {5}, true},
      {"-1", {}, true},
      {"0x10 0", {}, false},
      {"0x10 0 0x20", {0x20}, false},
      {"010 0x8 8", {8}, false},
      {"5\t\r\n6,5;7", {5, 6, 7}, false},
      {"12abc,13", {12, 13}, false},
      {"99999999999 0x100000000 4", {4}, false},
      {"", {}, false},
      {nullptr, {0x99}, false},  // unset: the list stays as it was
  };
  for (const Case& c : cases) {
    fntrace_arm_clear();
    if (c.value) {
      setenv("PSX_FNTRACE_ARM", c.value, 1);
    } else {
      unsetenv("PSX_FNTRACE_ARM");
      fntrace_arm(0x99);
    }
    fntrace_arm_from_env("PSX_FNTRACE_ARM");
    const std::string what = c.value ? c.value : "(unset)";
    ASSERT_EQ(fntrace_arm_count(), c.targets.size()) << what;
    for (uint32_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(fntrace_arm_get(i), c.targets[i]) << what;
    // The index just past the last target must answer 0.
    EXPECT_EQ(fntrace_arm_get(uint32_t(c.targets.size())), 0u) << what;
    // Record-all shows as a call to an unarmed target being recorded.
    const uint64_t seq = g_fntrace_seq;
    fntrace_record(&cpu, 0x80FFFFF0u);
    EXPECT_EQ(g_fntrace_seq - seq, c.all ? 1u : 0u) << what;
  }
  fntrace_arm_clear();
  setenv("PSX_FNTRACE_ARM", many.c_str(), 1);
  fntrace_arm_from_env("PSX_FNTRACE_ARM");
  EXPECT_EQ(fntrace_arm_count(), PSX_FNTRACE_ARM_MAX);
  EXPECT_EQ(fntrace_arm_get(31), 32u * 16u);
  // A full list ignores further targets, whether they come from the environment or from a direct
  // call.
  fntrace_arm(0x1234);
  EXPECT_EQ(fntrace_arm_count(), PSX_FNTRACE_ARM_MAX);
}

}  // namespace
