// The crash trace's rings and run report, written in-process: unknown
// dispatch tails and the distinct table, the guest peeks around $ra, the
// report without a CPU record, the text builder's full buffer, the dump
// file name and the backend name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "core/machine/memory.h"
#include "debug/crash_trace.h"
#include "debug/diag_text.h"
#include "debug/freeze_heartbeat.h"
#include "debug/guest_peek.h"
#include "tests/debug/child_process.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using debug_test::json_members;

// Moves the process into a temporary folder, because the report is written to the current
// directory. The recorders are globals shared by the whole test program, so each test starts by
// clearing the ones it counts on.
class Report : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
    reset();
  }
  // The recorders as a fresh run has them.
  void reset() {
    // The sequence number, the distinct table and its count belong together: clearing one alone
    // would leave stale slots or a wrong count. The BIOS call counters are not touched here.
    g_unknown_dispatch_seq = 0;
    std::memset(g_unknown_dispatch_distinct, 0, sizeof g_unknown_dispatch_distinct);
    g_unknown_dispatch_distinct_count = 0;
    debug_cpu_ptr = nullptr;
  }
  void TearDown() override {
    // A test may have pointed this at a CPUState on its own stack, which is gone by now. The old
    // directory is restored before dir_ is destroyed, so the process does not stay in a deleted
    // folder.
    debug_cpu_ptr = nullptr;
    fs::current_path(old_);
  }
  // Writes a report and reads the named members back as JSON text, so strings keep their quotes. A
  // path that does not exist yields "<missing>", and a failed read shows as "<error>".
  std::map<std::string, std::string> dump(const std::vector<std::string>& paths) {
    psx_crash_trace_dump("test", 0);
    return json_members(dir_ / "psx_last_run_report.json", paths);
  }
  tw_test::TempDir dir_;
  fs::path old_;
};

TEST_F(Report, SeventyThousandUnknownDispatchesKeepTheLastFifty) {
  // Only eight addresses repeat, so the distinct count stays at 8 while the sequence reaches
  // 70000. Passing i as the return address lets each entry be recognised: 69999 is 0x1116F.
  for (uint32_t i = 0; i < 70000; ++i) psx_unknown_dispatch_record(0x80100000u + 4 * (i % 8), 0x100000u + 4 * (i % 8), i, 0, 0);
  EXPECT_EQ(crash_trace_unknown_seq_get(), 70000u);
  UnknownDispatchEntry e{};
  // Entries are asked for by their running sequence number, not by a ring slot.
  crash_trace_unknown_get(&e, 69999);
  EXPECT_EQ(e.seq, 69999u);
  EXPECT_EQ(e.ra, 69999u);
  auto m = dump({"unknown_dispatch_tail.total", "unknown_dispatch_tail.count", "unknown_dispatch_tail.entries.0.seq",
                 "unknown_dispatch_tail.entries.49.seq", "unknown_dispatch_tail.entries.49.ra",
                 "unknown_dispatch_tail.entries.50", "dispatch_tail.count", "dispatch_tail.addrs"});
  ASSERT_EQ(m.count("<error>"), 0u) << m["<error>"];
  EXPECT_EQ(m["unknown_dispatch_tail.total"], "70000");
  EXPECT_EQ(m["unknown_dispatch_tail.count"], "50");
  // The tail lists the oldest first: 70000 - 50 = 69950 up to 69999.
  EXPECT_EQ(m["unknown_dispatch_tail.entries.0.seq"], "69950");
  EXPECT_EQ(m["unknown_dispatch_tail.entries.49.seq"], "69999");
  EXPECT_EQ(m["unknown_dispatch_tail.entries.49.ra"], "\"0x0001116F\"");
  EXPECT_EQ(m["unknown_dispatch_tail.entries.50"], "<missing>");
  EXPECT_EQ(m["dispatch_tail.count"], "0");
  EXPECT_EQ(m["dispatch_tail.addrs"], "[]");
  EXPECT_EQ(g_unknown_dispatch_distinct_count, 8u);
}

TEST_F(Report, DistinctTableCountsPhysicalZeroAndStopsAt1024) {
  // The number of different addresses recorded, zero included, and how many the table can hold of
  // them.
  struct Case {
    uint32_t distinct;
    uint32_t counted;
  } cases[] = {{1, 1}, {1100, 1024}};
  for (const Case& c : cases) {
    reset();
    psx_unknown_dispatch_record(0, 0, 0, 0, 0);
    psx_unknown_dispatch_record(0, 0, 0, 0, 0);
    for (uint32_t i = 1; i < c.distinct; ++i) psx_unknown_dispatch_record(0x80000000u | (i * 4), i * 4, 0, 0, 0);
    EXPECT_EQ(g_unknown_dispatch_distinct_count, c.counted);
    // Address 0 is recorded twice and each other address once, so 1100 addresses make 1101 calls.
    // The sequence goes on counting after the table is full at 1024.
    EXPECT_EQ(crash_trace_unknown_seq_get(), uint64_t(c.distinct) + 1);
    // Physical address 0 was counted twice in one slot.
    uint64_t zero_count = 0;
    // A nonzero count marks a slot as used. The address cannot do that, because an empty slot also
    // reads as physical address 0.
    for (const auto& d : g_unknown_dispatch_distinct)
      if (d.count && d.phys == 0) zero_count = d.count;
    EXPECT_EQ(zero_count, 2u);
  }
}

TEST(BiosCalls, RingAndDistinctCalls) {
  // The counters are global and not reset for this test, so it checks how far they move and not
  // their absolute values.
  const uint64_t before = g_bioscall_seq;
  const uint32_t distinct_before = g_bioscall_distinct_count;
  psx_bioscall_record(0xA0, 0x3F, 0xBFC01000u, 1, 2, 3, 4, 0x80012345u);
  psx_bioscall_record(0xA0, 0x3F, 0xBFC01000u, 1, 2, 3, 4, 0x80012345u);
  // The same number 0x3F under another table counts as a different call, while the exact repeat
  // above does not. Three records thus add two distinct calls.
  psx_bioscall_record(0xB0, 0x3F, 0xBFC02000u, 1, 2, 3, 4, 0x80012345u);
  EXPECT_EQ(g_bioscall_seq, before + 3);
  EXPECT_EQ(g_bioscall_distinct_count, distinct_before + 2);
  // The third record has sequence before + 2, and its ring slot is that number modulo the ring
  // size. Its func member holds the third argument, not 0x3F.
  const BiosCallRecord& r = g_bioscall_ring[(before + 2) % CRASH_TRACE_RING_SIZE];
  EXPECT_EQ(r.table, 0xB0u);
  EXPECT_EQ(r.func, 0xBFC02000u);
  EXPECT_EQ(r.a3, 4u);
}

// The mask turns a guest address into an offset in 2 MiB of RAM: 0x80040000 becomes 0x40000. The
// offset must be at most 0x1FFFFC, or the four bytes run past the end.
void put_word(uint32_t addr, uint32_t w) {
  uint8_t* ram = memory_get_ram_ptr();
  std::memcpy(ram + (addr & 0x1FFFFFu), &w, 4);
}

TEST_F(Report, PeeksAroundTheReturnAddress) {
  CPUState cpu{};
  debug_cpu_ptr = &cpu;
  // A jal holds its target as a word index: 0x80040000 >> 2, cut to 26 bits, is 0x10000, and the
  // whole word is 0x0C010000. The top four address bits come from where the call stands.
  const uint32_t jal = (3u << 26) | (0x80040000u >> 2 & 0x03FFFFFFu);
  // The target is in a register, so the word 0x0080F809 does not tell where the call went, and no
  // target peek is expected.
  const uint32_t jalr = (31u << 11) | (4u << 21) | 9u;  // jalr $a0
  put_word(0x80040000u, 0xDEADBEEFu);
  struct Case {
    const char* what;
    uint32_t ra;
    uint32_t call;  // word at ra - 8 (0: leave memory as it is)
    const char* ra_addr;
    const char* jal_addr;
    const char* jal_len;
  } cases[] = {
      {"ra below 8", 4, 0, "\"0x00000004\"", "\"0x00000000\"", "0"},
      {"ra 8..31", 20, 0, "\"0x00000014\"", "\"0x00000000\"", "0"},
      {"jal before ra", 0x80030108u, jal, "\"0x800300E8\"", "\"0x80040000\"", "64"},
      {"jalr before ra", 0x80030108u, jalr, "\"0x800300E8\"", "\"0x00000000\"", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // MIPS returns to the call plus 8, past the delay slot, so the call itself stands at ra - 8.
    // Rows with 0 skip the write; for ra 4 the subtraction would wrap below zero.
    if (c.call) put_word(c.ra - 8, c.call);
    cpu.gpr[31] = c.ra;
    cpu.gpr[16] = 0x80050010u;
    auto m = dump({"ram_peeks.ra.addr", "ram_peeks.ra.len", "ram_peeks.jal_target.addr",
                   "ram_peeks.jal_target.len", "ram_peeks.jal_target.hex", "ram_peeks.s0.addr",
                   "ram_peeks.scratchpad.len", "cpu.gpr.31"});
    ASSERT_EQ(m.count("<error>"), 0u) << m["<error>"];
    // The peek starts 32 bytes before ra, so 0x80030108 gives 0x800300E8. An ra under 32 has no
    // room for that and is used as it stands: 20 gives 0x14.
    EXPECT_EQ(m["ram_peeks.ra.addr"], c.ra_addr);
    EXPECT_EQ(m["ram_peeks.ra.len"], "64");
    EXPECT_EQ(m["ram_peeks.jal_target.addr"], c.jal_addr);
    EXPECT_EQ(m["ram_peeks.jal_target.len"], c.jal_len);
    if (std::string(c.jal_len) == "64") {
      // Skips the opening quote. The bytes appear in memory order, so 0xDEADBEEF reads efbeadde.
      EXPECT_EQ(m["ram_peeks.jal_target.hex"].substr(1, 8), "efbeadde");
    }
    EXPECT_EQ(m["ram_peeks.s0.addr"], "\"0x80050000\"");
    EXPECT_EQ(m["ram_peeks.scratchpad.len"], "1024");
  }
}

TEST_F(Report, WithoutACpuRecordTheCpuIsNullAndPeeksStartAtZero) {
  auto m = dump({"cpu", "ram_peeks.ra.addr", "ram_peeks.s0.addr", "ram_peeks.jal_target.len", "reason",
                 "interp_unsupported.reason", "recent_fn.count", "overlay_loader.loads_allowed",
                 "dirty_block_tail.count"});
  ASSERT_EQ(m.count("<error>"), 0u) << m["<error>"];
  EXPECT_EQ(m["cpu"], "null");
  EXPECT_EQ(m["ram_peeks.ra.addr"], "\"0x00000000\"");
  EXPECT_EQ(m["ram_peeks.s0.addr"], "\"0x00000000\"");
  EXPECT_EQ(m["ram_peeks.jal_target.len"], "0");
  EXPECT_EQ(m["reason"], "\"test\"");
  // reset() does not clear this recorder, so the zero also needs that no earlier test in the
  // process has recorded a function.
  EXPECT_EQ(m["recent_fn.count"], "0");
  EXPECT_EQ(m["overlay_loader.loads_allowed"], "1");
  EXPECT_EQ(m["dirty_block_tail.count"], "0");
}

TEST(DiagText, AFullBufferDropsWholePiecesAndStaysTerminated) {
  char buf[16];
  DiagText t;
  diag_text_init(&t, buf, sizeof buf);
  // The steps share one buffer of 16, which holds 15 characters and the terminator. After
  // "0123456789" a 10 character hex word is refused whole, yet five digits still fit and fill it
  // exactly. A refusal must leave the text unchanged.
  struct Step {
    int (*put)(DiagText*);
    int appended;
    const char* text;
  } steps[] = {
      {[](DiagText* x) { return diag_text_put(x, "0123456789"); }, 1, "0123456789"},
      {[](DiagText* x) { return diag_text_hex32(x, 0xABCDu); }, 0, "0123456789"},  // 10 bytes do not fit
      {[](DiagText* x) { return diag_text_u64(x, 12345); }, 1, "012345678912345"},
      {[](DiagText* x) { return diag_text_put(x, "x"); }, 0, "012345678912345"},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.put(&t), s.appended);
    EXPECT_STREQ(buf, s.text);
  }
  diag_text_init(&t, buf, sizeof buf);
  const uint8_t bytes[10] = {0xAB, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // Here the unit is one byte, not the whole run: seven pairs take 14 characters and an eighth
  // would need 16. The result is the number of bytes written.
  EXPECT_EQ(diag_text_hex_bytes(&t, bytes, sizeof bytes), 7u);  // stops where the buffer ends
  EXPECT_STREQ(buf, "ab010203040506");
  diag_text_init(&t, buf, sizeof buf);
  EXPECT_EQ(diag_text_escaped(&t, "a\"b\\c\nd", 100, 0), 1);
  EXPECT_STREQ(buf, "a\\\"b\\\\cd");
  diag_text_init(&t, buf, sizeof buf);
  // The last argument decides about control characters: with 1 the tab becomes a space, while with
  // 0 above the newline vanished.
  EXPECT_EQ(diag_text_escaped(&t, "a\tb", 100, 1), 1);
  EXPECT_STREQ(buf, "a b");
  diag_text_init(&t, buf, sizeof buf);
  EXPECT_EQ(diag_text_utc(&t, 951782400 + 86399), 0);  // 20 bytes do not fit in 16
  EXPECT_STREQ(buf, "");
  char wide[32];
  diag_text_init(&t, wide, sizeof wide);
  EXPECT_EQ(diag_text_utc(&t, 951782400 + 86399), 1);  // leap day 2000, last second
  EXPECT_STREQ(wide, "2000-02-29T23:59:59Z");
}

TEST(FreezeDumpName, FormatsAndRefusesWhatDoesNotFit) {
  char buf[128];
  EXPECT_EQ(freeze_dump_format_path(buf, sizeof buf, "psx-runtime", 1700000000LL, 3), 1);
  EXPECT_STREQ(buf, "psx_freeze_dump_psx-runtime_1700000000_3.json");
  // The full name would take 36 characters, so it is refused rather than cut. A null buffer, a
  // null backend and a size of 0 are refused too, while a negative time is simply printed.
  EXPECT_EQ(freeze_dump_format_path(buf, 20, "psx-runtime", 1, 0), 0);
  EXPECT_EQ(freeze_dump_format_path(nullptr, 20, "x", 1, 0), 0);
  EXPECT_EQ(freeze_dump_format_path(buf, sizeof buf, nullptr, 1, 0), 0);
  EXPECT_EQ(freeze_dump_format_path(buf, 0, "x", 1, 0), 0);
  EXPECT_EQ(freeze_dump_format_path(buf, sizeof buf, "x", -5, 0), 1);
  EXPECT_STREQ(buf, "psx_freeze_dump_x_-5_0.json");
}

TEST(FreezeHeartbeat, ResolvesTheFolderBesideTheExecutable) {
  // A null name must not stop the start from working out the folder.
  freeze_heartbeat_start(nullptr);
  char exe[1024] = {};
  // readlink adds no terminator. The zero-filled array and the size less one guarantee that the
  // path ends in a zero.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(fs::path(freeze_heartbeat_dir()), fs::path(exe).parent_path() / "diagnostics");
}

}  // namespace
