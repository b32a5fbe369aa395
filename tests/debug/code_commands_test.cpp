// Run-time code commands through the dispatch seam: the dispatch and BIOS
// call logs on rings the test fills, the freeze and watch arguments, and the
// interpreter statistics.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/machine/bios_hle.h"
#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/fntrace.h"
#include "core/machine/interrupt_check.h"
#include "core/timing/psx_cycles.h"
#include "debug/crash_trace.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "host/frame/present_ring.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"

namespace {

// Hands one JSON request straight to the command dispatcher and returns the raw reply, so a test
// needs no socket. The tests change the globals and rings directly, then ask to see what a command
// makes of them.
std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

// Cuts a value out of the reply by text search, not by parsing. It takes the first place where the
// quoted key and its colon stand, skips key.size() + 3 characters (two quotes and the colon) and
// stops at the next comma, brace or bracket. String values keep their quotes, so callers compare
// with "\"0x00012340\"", while numbers come back bare. A string value that holds a comma would be
// cut short, and a nested member of the same name wins if it comes first.
std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}' && reply[e] != ']') ++e;
  return reply.substr(v, e - v);
}

// Steps one character past the start of each match, so overlapping matches count too: "aa" is
// found twice in "aaa". The tests use it on a key such as "seq": to learn how many records a reply
// lists.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// Puts the sequence and the distinct table back to zero but leaves the ring's old records in
// place. The tests then expect their own first record to be number 0 and totals to count from
// there, so call it before recording.
void empty_unknown_log() {
  g_unknown_dispatch_seq = 0;
  std::memset(g_unknown_dispatch_distinct, 0, sizeof g_unknown_dispatch_distinct);
  g_unknown_dispatch_distinct_count = 0;
}

// Three records are held and five are asked for, so the reply's tail is expected to be 3, not 5.
// Address 0x80000000 is recorded twice, which leaves two distinct entries for three records.
TEST(UnknownDispatchLog, TailListsWhatIsHeldOldestFirst) {
  empty_unknown_log();
  psx_unknown_dispatch_record(0x80000000u, 0, 0x80010010u, 1, 2);
  psx_unknown_dispatch_record(0x80001000u, 0x1000, 0x80010020u, 3, 4);
  psx_unknown_dispatch_record(0x80000000u, 0, 0x80010030u, 5, 6);
  const std::string r = ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":1,\"tail\":5}");
  EXPECT_EQ(field(r, "tail"), "3");
  EXPECT_EQ(field(r, "total"), "3");
  EXPECT_EQ(count_of(r, "\"seq\":"), 3u);
  EXPECT_LT(r.find("\"seq\":0"), r.find("\"seq\":2"));
  EXPECT_NE(r.find("\"ra\":\"0x80010030\""), std::string::npos);
  // The tail reads; it does not reset the distinct table.
  EXPECT_EQ(g_unknown_dispatch_distinct_count, 2u);
}

// Physical address 0 is a real key here, not the mark of an empty slot: it is recorded twice and
// must appear with count 2, next to 0x1000 with count 1.
TEST(UnknownDispatchLog, SummaryRebuildsFromTheRingAndCountsAddressZero) {
  empty_unknown_log();
  psx_unknown_dispatch_record(0x80000000u, 0, 0, 0, 0);
  psx_unknown_dispatch_record(0x80001000u, 0x1000, 0, 0, 0);
  psx_unknown_dispatch_record(0x80000000u, 0, 0, 0, 0);
  const char* want =
      "\"unique\":2,\"summary\":[{\"phys\":\"0x00000000\",\"count\":2},{\"phys\":\"0x00001000\",\"count\":1}]}";
  // The summary is asked for twice because it rebuilds the table. A rebuild that added to the old
  // counts would show 4 and 2 in the second round instead of 2 and 1.
  for (int round = 0; round < 2; ++round) {
    const std::string r = ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":2}");
    EXPECT_NE(r.find(want), std::string::npos) << round << " " << r;
    EXPECT_EQ(g_unknown_dispatch_distinct_count, 2u);
  }
  // A table that drifted from the ring is set right by a summary.
  g_unknown_dispatch_distinct[7].phys = 0x7777;
  g_unknown_dispatch_distinct[7].count = 99;
  // The reply to this request is not looked at. The checks read the next one, so what they demand
  // is that the stray slot is gone and the counts are right by then.
  ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":3}");
  const std::string r = ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":4}");
  EXPECT_EQ(r.find("0x00007777"), std::string::npos) << r;
  EXPECT_NE(r.find(want), std::string::npos) << r;
}

// The filters narrow the listed rows but not the figures beside them. With (0xA0,0), (0xB0,0) and
// (0xB0,5) recorded, index 0 lists two rows while total stays 3, and adding table 0xB0 lists one
// while unique stays 3. An index of 0 has to act as a filter and not as "none given". The table
// may also be written in decimal: "176" is 0xB0.
TEST(BiosCallDump, FiltersByIndexAndTable) {
  g_bioscall_seq = 0;
  std::memset(g_bioscall_distinct, 0, sizeof g_bioscall_distinct);
  g_bioscall_distinct_count = 0;
  psx_bioscall_record(0xA0, 0, 0xBFC01000u, 0, 0, 0, 0, 0);
  psx_bioscall_record(0xB0, 0, 0xBFC02000u, 0, 0, 0, 0, 0);
  psx_bioscall_record(0xB0, 5, 0xBFC03000u, 0, 0, 0, 0, 0);
  struct Case {
    const char* args;
    const char* key;
    const char* value;
    size_t listed;
  } cases[] = {
      {"", "unique", "3", 3},
      {",\"index\":0", "total", "3", 2},
      {",\"index\":0,\"table\":\"0xB0\"", "unique", "3", 1},
      {",\"table\":\"0xB0\"", "unique", "3", 2},
      {",\"tail\":10", "tail", "3", 3},
      {",\"tail\":10,\"table\":\"176\"", "tail", "3", 2},
      {",\"tail\":1", "tail", "1", 1},
  };
  for (const auto& c : cases) {
    const std::string r = ask(std::string("{\"cmd\":\"bioscall_dump\",\"id\":5") + c.args + "}");
    EXPECT_EQ(field(r, c.key), c.value) << c.args << " " << r;
    EXPECT_EQ(count_of(r, "\"index\":"), c.listed) << c.args << " " << r;
  }
}

TEST(CodeCommands, FreezeAndWatchArguments) {
  // The rows share the server's state and must run in this order. Row 6 gives no address and still
  // expects the one set by row 1, and row 11 sets hi while lo stays from row 10. The freeze
  // address is reduced to 0x00012340, but the freeze target keeps its upper bits. For
  // s3_smear_watch, hi alone leaves the window as it was, while lo alone starts a new one in which
  // the omitted hi and excl read back as zero.
  struct Case {
    const char* request;
    const char* key;
    const char* value;
  } cases[] = {
      {"{\"cmd\":\"insn_freeze\",\"id\":1,\"addr\":\"0x80012340\",\"nth\":3}", "freeze_addr", "\"0x00012340\""},
      {"{\"cmd\":\"insn_freeze_status\",\"id\":2}", "freeze_addr", "\"0x00012340\""},
      {"{\"cmd\":\"insn_freeze_status\",\"id\":3}", "nth", "3"},
      {"{\"cmd\":\"insn_freeze_status\",\"id\":4}", "frozen", "0"},
      {"{\"cmd\":\"insn_freeze\",\"id\":5}", "nth", "1"},
      {"{\"cmd\":\"insn_freeze\",\"id\":6}", "freeze_addr", "\"0x00012340\""},
      {"{\"cmd\":\"insn_freeze_target\",\"id\":7,\"target\":\"8001ABCD\"}", "freeze_on_target", "\"0x8001ABCD\""},
      {"{\"cmd\":\"insn_freeze_snapshot\",\"id\":8}", "target", "\"0x8001ABCD\""},
      {"{\"cmd\":\"insn_freeze_snapshot\",\"id\":9}", "valid", "0"},
      {"{\"cmd\":\"dirty_insn_gate\",\"id\":10,\"lo\":\"0x100\"}", "gate_lo", "\"0x00000100\""},
      {"{\"cmd\":\"dirty_insn_gate\",\"id\":11,\"hi\":\"200\"}", "gate_lo", "\"0x00000100\""},
      {"{\"cmd\":\"dirty_insn_gate\",\"id\":12}", "gate_hi", "\"0x00000200\""},
      {"{\"cmd\":\"s3_smear_watch\",\"id\":13,\"lo\":\"0x2000\",\"hi\":\"0x1000\"}", "armed", "false"},
      {"{\"cmd\":\"s3_smear_watch\",\"id\":14,\"lo\":\"0x1000\",\"hi\":\"0x2000\",\"excl\":\"5\"}", "armed", "true"},
      {"{\"cmd\":\"s3_smear_watch\",\"id\":15,\"hi\":\"0x0\"}", "hi", "\"0x00002000\""},
      {"{\"cmd\":\"s3_smear_watch\",\"id\":16,\"lo\":\"0x3000\"}", "hi", "\"0x00000000\""},
      {"{\"cmd\":\"s3_smear_watch\",\"id\":17}", "excl", "\"0x00000000\""},
      {"{\"cmd\":\"ra_load_watch\",\"id\":18,\"value\":\"0x80055555\"}", "watch", "\"0x80055555\""},
      {"{\"cmd\":\"ra_load_watch\",\"id\":19}", "ra", "\"0x00000000\""},
  };
  for (const auto& c : cases) EXPECT_EQ(field(ask(c.request), c.key), c.value) << c.request;
  EXPECT_EQ(g_insn_freeze_addr, 0x00012340u);
  const std::string regs = ask("{\"cmd\":\"ra_load_watch\",\"id\":20}");
  EXPECT_NE(regs.find("\"regs\":{\"zero\":\"0x00000000\",\"at\":"), std::string::npos) << regs;
  // Counts the members whose value is a quoted hex number: the 32 registers plus five others in
  // the reply. A new hex member in this reply changes the sum.
  EXPECT_EQ(count_of(regs, "\":\"0x"), 32u + 5u);
}

TEST(CodeCommands, HleDumpStartsAtTheOldestHeldRecord) {
  const std::string plain = ask("{\"cmd\":\"hle_dump\",\"id\":1}");
  EXPECT_EQ(field(plain, "backend"), std::string("\"") + psx_bios_hle_backend_name() + "\"");
  EXPECT_EQ(field(plain, "start"), "<absent>");
  const uint64_t total = psx_hle_ring_seq();
  // The ring is not reset here, so the expected start is worked out from the current sequence.
  // Once more records were written than fit, the oldest one held is total minus the ring size; ten
  // past full gives 10. Before that it is 0, and the comparison keeps the unsigned subtraction
  // from wrapping. Asking since 0 must be raised to this number.
  const uint64_t oldest = total > PSX_HLE_RING_SIZE ? total - PSX_HLE_RING_SIZE : 0;
  const std::string since = ask("{\"cmd\":\"hle_dump\",\"id\":2,\"tail\":4,\"since\":0}");
  EXPECT_EQ(field(since, "start"), std::to_string(oldest)) << since;
  EXPECT_EQ(field(since, "truncated"), "0");
}

// The reply's names differ from the struct's: "hits" carries entries (7) and "entries" carries
// fresh_entries (3). The slot is filled by hand and emptied again afterwards, so later tests do
// not find it in the table.
TEST(CodeCommands, StatisticsListUsedPerPcSlots) {
  DirtyPcStat& s = g_dirty_ram_pc_table[12];
  s = DirtyPcStat{};
  s.pc = 0x00012340;
  s.entries = 7;
  s.insns = 70;
  s.fresh_entries = 3;
  const std::string r = ask("{\"cmd\":\"dirty_ram_stats\",\"id\":1}");
  EXPECT_NE(r.find("{\"pc\":\"0x00012340\",\"hits\":7,\"insns\":70,\"entries\":3,"), std::string::npos) << r;
  // Expects 16 * 3 + 4 = 52 quoted hex strings from the bitmap member to the end of the reply. If
  // that member were absent, find would give npos and substr would throw, which also fails the
  // test.
  EXPECT_EQ(count_of(r.substr(r.find("\"dirty_bitmap_words\"")), "\"0x"), 16u * 3u + 4u);
  s = DirtyPcStat{};
  EXPECT_EQ(field(ask("{\"cmd\":\"dirty_ram_unsupported\",\"id\":2}"), "midblock"),
            std::to_string(g_dirty_ram_unsupported_midblock));
}

TEST(PcProbes, ArmBuildsTheSetFromListsAndText) {
  // Builds a quoted JSON string of twenty different decimal addresses, 4096, 8192 and so on up to
  // 81920. That is more than the probe set takes, and the case below expects 16.
  std::string twenty = "\"";
  for (int i = 1; i <= 20; ++i) twenty += std::to_string(0x1000 * i) + (i < 20 ? "," : "");
  twenty += "\"";
  // The first row shows that spaces and commas both separate, and that a repeated address and a
  // zero are dropped, leaving one. The intro numbers 9 and -1, both outside the 1..5 named in the
  // error text, give a set of the same size. The sample limit is 32 when n is omitted and is held
  // between 1 and 64, so 500 becomes 64 and 0 becomes 1.
  struct Case {
    std::string args;
    const char* n_pcs;
    const char* sample_max;
  } cases[] = {
      {",\"pcs\":\"0x80044580 0x80044580,0\"", "1", "32"},
      {",\"pcs\":" + twenty, "16", "32"},
      {",\"sarn_intro\":2,\"pcs\":\"0x80044580\"", "8", "32"},
      {",\"sarn_intro\":9", "9", "32"},
      {",\"sarn_intro\":-1,\"n\":500", "9", "64"},
      {",\"sarn_intro\":3,\"n\":0", "8", "1"},
  };
  for (const auto& c : cases) {
    const std::string r = ask("{\"cmd\":\"pc_probe_arm\",\"id\":1" + c.args + "}");
    EXPECT_EQ(field(r, "n_pcs"), c.n_pcs) << c.args << " " << r;
    EXPECT_EQ(field(r, "sample_max"), c.sample_max) << c.args;
  }
  ask("{\"cmd\":\"pc_probe_arm\",\"id\":2,\"pcs\":\"0x80044580,0x80044580\"}");
  EXPECT_NE(ask("{\"cmd\":\"pc_probe_dump\",\"id\":3}").find("\"pc\":\"0x00044580\""), std::string::npos);
  ask("{\"cmd\":\"pc_probe_arm\",\"id\":4,\"n\":500,\"sarn_intro\":1}");
  // Clearing empties the probe set but keeps the sample limit, so the dump that follows still
  // shows the 64 from the arm before it. The refused arm after that must leave the probes disarmed
  // with no addresses.
  EXPECT_EQ(ask("{\"cmd\":\"pc_probe_clear\",\"id\":5}"), "{\"id\":5,\"ok\":true}\n");
  EXPECT_EQ(field(ask("{\"cmd\":\"pc_probe_dump\",\"id\":6}"), "sample_max"), "64");
  EXPECT_EQ(ask("{\"cmd\":\"pc_probe_arm\",\"id\":7}"),
            "{\"id\":7,\"ok\":false,\"error\":\"pc_probe_arm needs pcs=... and/or sarn_intro=1..5\"}\n");
  const std::string after = ask("{\"cmd\":\"pc_probe_dump\",\"id\":8}");
  EXPECT_EQ(field(after, "armed"), "0");
  EXPECT_EQ(field(after, "n_pcs"), "0");
}

// The interpreter's call notes reach the cycle watch through the break hook.
void observe_at(uint32_t target, uint64_t cycle) {
  // Set before the hook runs, because the cycle values checked in the dumps are this counter's
  // value at the time of the call.
  psx_cycle_count = cycle;
  debug_server_dirty_break_maybe_pause(target, nullptr);
}

// With a limit of three, the calls at cycles 1000, 2000 and 3000 are hits. The second call names
// the same physical address without the upper bits and at the same cycle, so it adds nothing, and
// 0x80020000 is not the anchor.
TEST(CycleWatch, PointModeStampsAnchorHitsOncePerCycle) {
  EXPECT_EQ(ask("{\"cmd\":\"cyc_watch\",\"id\":1}"), "{\"id\":1,\"ok\":false,\"error\":\"cyc_watch requires pc\"}\n");
  EXPECT_EQ(field(ask("{\"cmd\":\"cyc_watch\",\"id\":2,\"pc\":\"0x80010000\",\"n\":0}"), "max_hits"), "1");
  const std::string r = ask("{\"cmd\":\"cyc_watch\",\"id\":3,\"pc\":\"0x80010000\",\"n\":3}");
  EXPECT_EQ(field(r, "region"), "0");
  EXPECT_EQ(field(r, "anchor_phys"), "\"0x00010000\"");
  // Arming the watch also raises the break flag, and the third hit has to lower it again, which is
  // checked after the dump.
  EXPECT_EQ(g_debug_break_armed, 1u);
  observe_at(0x80010000, 1000);
  observe_at(0x00010000, 1000);  // the same observation again
  observe_at(0x80020000, 1500);
  observe_at(0x80010000, 2000);
  observe_at(0x80010000, 3000);
  observe_at(0x80010000, 4000);  // the watch disarmed itself at three
  const std::string d = ask("{\"cmd\":\"cyc_watch_dump\",\"id\":4}");
  EXPECT_EQ(field(d, "hits"), "3") << d;
  EXPECT_EQ(field(d, "armed"), "0");
  EXPECT_NE(d.find("\"hit_index\":0,\"pc\":\"0x00010000\",\"cycles\":1000}"), std::string::npos) << d;
  EXPECT_NE(d.find("\"hit_index\":2,\"pc\":\"0x00010000\",\"cycles\":3000}"), std::string::npos) << d;
  EXPECT_EQ(g_debug_break_armed, 0u);
  // Clearing resets the hits and the anchor but keeps the limit, so max_hits still reads 3.
  ask("{\"cmd\":\"cyc_watch_clear\",\"id\":5}");
  const std::string cleared = ask("{\"cmd\":\"cyc_watch_dump\",\"id\":6}");
  EXPECT_EQ(field(cleared, "max_hits"), "3");
  EXPECT_EQ(field(cleared, "hits"), "0");
  EXPECT_EQ(field(cleared, "anchor"), "\"0x00000000\"");
}

// A hit holds the cycles from the first anchor to the end address and is listed under the end's
// address. The first is 1400 - 1000 = 400; had the second anchor at 1100 moved the start, it would
// be 300. The second is 2050 - 2000 = 50, and reaching the limit of two disarms the watch.
TEST(CycleWatch, RegionModeMeasuresAnchorToEnd) {
  const std::string r = ask("{\"cmd\":\"cyc_watch\",\"id\":1,\"pc\":\"0x80010000\",\"end\":\"0x80020000\",\"n\":2}");
  EXPECT_EQ(field(r, "region"), "1");
  observe_at(0x80020000, 500);   // an end before any anchor records nothing
  observe_at(0x80010000, 1000);
  observe_at(0x80010000, 1100);  // already inside: the start stays
  observe_at(0x80020000, 1400);
  observe_at(0x80010000, 2000);
  observe_at(0x80020000, 2050);
  const std::string d = ask("{\"cmd\":\"cyc_watch_dump\",\"id\":2}");
  EXPECT_EQ(field(d, "hits"), "2") << d;
  EXPECT_NE(d.find("{\"hit_index\":0,\"pc\":\"0x00020000\",\"cycles\":400}"), std::string::npos) << d;
  EXPECT_NE(d.find("{\"hit_index\":1,\"pc\":\"0x00020000\",\"cycles\":50}"), std::string::npos) << d;
  EXPECT_EQ(field(d, "armed"), "0");
}

TEST(CallretWatch, ArmDisarmAndTheLoneLo) {
  // The rows run in order on one window. The third gives lo without hi, is refused, and must echo
  // the window armed by the second row. A lone lo of 0 is the exception and disarms. Replies are
  // compared whole, down to the line ends: those that arm, disarm or refuse end in two newlines,
  // the listing in one.
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {",\"lo\":\"80044580\",\"hi\":\"80044580\"",
       "{\"id\":1,\"ok\":true,\"lo\":\"0x80044580\",\"hi\":\"0x80044580\",\"armed\":false,\"note\":\"empty window "
       "(hi <= lo) - NOT recording\"}\n\n"},
      {",\"lo\":\"0x80010000\",\"hi\":\"0x80020000\"",
       "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"armed\":true}\n\n"},
      {",\"lo\":\"0x80030000\"",
       "{\"id\":1,\"ok\":false,\"error\":\"lo without hi\",\"armed\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\","
       "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}\n\n"},
      {",\"lo\":\"0\"",
       "{\"id\":1,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"note\":\"disarmed "
       "(legacy lo=0 spelling; prefer disarm=true)\"}\n\n"},
      {",\"lo\":\"0x10\",\"hi\":\"0x20\"", "{\"id\":1,\"ok\":true,\"lo\":\"0x00000010\",\"hi\":\"0x00000020\",\"armed\":true}\n\n"},
      {",\"disarm\":true", "{\"id\":1,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"}\n\n"},
      {"", "{\"id\":1,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\",\"total\":0,\"entries\":[]}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(std::string("{\"cmd\":\"callret_watch\",\"id\":1") + c.args + "}"), c.reply) << c.args;
}

TEST(ContextRings, WindowsAndFilters) {
  g_irqctx_seq = 0;
  for (uint32_t f = 10; f < 15; ++f) {
    // Writes the record the way the ring expects: the slot is the sequence modulo the ring size,
    // it is emptied first, and the sequence moves on only after its old value is stored. This
    // gives sequences 0 to 4 for frames 10 to 14.
    PsxIrqCtxRecord& e = g_irqctx_ring[g_irqctx_seq % PSX_IRQCTX_RING_SIZE];
    e = PsxIrqCtxRecord{};
    e.seq = g_irqctx_seq++;
    e.frame = f;
    e.vblank = 1;
  }
  // Both frame bounds are inclusive, so 11 to 12 emits two records. The count picks the newest
  // records before the frames are filtered: with count 2 those are frames 13 and 14, and none
  // falls in 10 to 12. A count of 0 is raised to 1.
  struct Case {
    const char* args;
    const char* emitted;
  } cases[] = {
      {"", "5"}, {",\"frame_lo\":12", "3"}, {",\"frame_lo\":11,\"frame_hi\":12", "2"}, {",\"frame_lo\":99", "0"},
      {",\"count\":2,\"frame_lo\":10,\"frame_hi\":12", "0"}, {",\"count\":0", "1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(field(ask(std::string("{\"cmd\":\"irqctx_ring\",\"id\":1") + c.args + "}"), "emitted"), c.emitted) << c.args;
  // Moves just the sequence and writes no records. The request for 500 is cut to 128, so the
  // listing must run from 130 - 128 = 2 up to 129.
  g_disp_tail_seq = 130;
  const std::string d = ask("{\"cmd\":\"disp_ring\",\"id\":2,\"count\":500}");
  EXPECT_EQ(count_of(d, "\"seq\":"), 128u);
  EXPECT_NE(d.find("\"seq\":2,"), std::string::npos);
  EXPECT_NE(d.find("\"seq\":129,"), std::string::npos);
  EXPECT_EQ(count_of(ask("{\"cmd\":\"disp_ring\",\"id\":3,\"count\":-1}"), "\"seq\":"), 1u);
  EXPECT_EQ(ask("{\"cmd\":\"probe_trace\",\"id\":4,\"count\":-5}"),
            "{\"id\":4,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
}

// Runs in a fresh working folder so the dumps land beside nothing else.
class OverlayDump : public ::testing::Test {
 protected:
  // Dumps go to paths relative to the working folder, so the test moves into a folder of its own.
  // The process id in its name keeps test processes running side by side apart. The old folder is
  // noted first because TearDown has to go back to it.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("ovldump." + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    uint32_t words[16] = {};
    // One bit stands for one 4096-byte page. Pages 1 and 2 form a run from 0x1000 of 0x2000 bytes,
    // and page 4 a run from 0x4000 of 0x1000 bytes; the unmarked page 3 keeps them apart.
    words[0] = (1u << 1) | (1u << 2) | (1u << 4);
    dirty_ram_set_bitmap_words(words, 16);
    uint8_t* ram = memory_get_ram_ptr();
    // The pattern repeats after 256 bytes, so these five pages hold the same content. What sets
    // the two dumped runs apart, and so their CRC names, is their length.
    for (uint32_t i = 0; i < 5 * 4096; ++i) ram[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  // Clears the dirty marks so that later tests do not see these pages, and leaves the temporary
  // folder before deleting it, so the process is not left in a folder that no longer exists.
  void TearDown() override {
    uint32_t words[16] = {};
    dirty_ram_set_bitmap_words(words, 16);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(OverlayDump, EachDirtyRunGoesToAFileNamedByItsCrc) {
  const uint8_t* ram = memory_get_ram_ptr();
  const uint32_t crc_a = crc32_compute(ram + 0x1000, 0x2000), crc_b = crc32_compute(ram + 0x4000, 0x1000);
  char name_a[16], name_b[16];
  // Eight hex digits, ".bin" and the closing zero take 13 of the 16 bytes. The first eight
  // characters are reused below as the crc32 value expected in the reply.
  std::snprintf(name_a, sizeof name_a, "%08X.bin", crc_a);
  std::snprintf(name_b, sizeof name_b, "%08X.bin", crc_b);
  const std::string r = ask("{\"cmd\":\"overlay_dump\",\"id\":1,\"lo\":\"0\",\"dir\":\"ovl/deep\"}");
  EXPECT_EQ(count_of(r, "\"addr\":"), 2u) << r;
  EXPECT_NE(r.find(std::string("{\"addr\":\"0x00001000\",\"size\":8192,\"crc32\":\"0x") + std::string(name_a, 8) +
                   "\",\"file\":\"" + name_a + "\",\"written\":true}"),
            std::string::npos)
      << r;
  EXPECT_NE(r.find("],\"dir\":\"debug/ovl/deep\"}"), std::string::npos) << r;
  // Written into the debug output folder.
  std::ifstream in(std::string("debug/ovl/deep/") + name_a, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(bytes.size(), 0x2000u);
  EXPECT_EQ(crc32_compute(bytes.data(), bytes.size()), crc_a);
  EXPECT_TRUE(std::filesystem::exists(std::string("debug/ovl/deep/") + name_b));

  // A lo of 0x2000 falls inside the first run and still lists two regions; 0x3000 is past it and
  // lists one. The value is not reduced to a physical address, so 0x80001000 lies above both runs
  // and lists none. Leaving lo out also lists none, unlike lo 0 above.
  struct Case {
    const char* args;
    size_t regions;
  } cases[] = {
      {",\"lo\":\"0x1000\",\"dir\":\"a\"", 2}, {",\"lo\":\"0x2000\",\"dir\":\"a\"", 2},
      {",\"lo\":\"0x3000\",\"dir\":\"a\"", 1}, {",\"lo\":\"0x80001000\",\"dir\":\"a\"", 0},
      {",\"dir\":\"a\"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(count_of(ask(std::string("{\"cmd\":\"overlay_dump\",\"id\":2") + c.args + "}"), "\"addr\":"), c.regions)
        << c.args;
}

TEST_F(OverlayDump, FoldersStayInsideTheWorkingFolderAndReachNoShell) {
  // After C++ and JSON unescaping the name holds a space, a semicolon and two quotes. Passed to a
  // shell, the part after the semicolon would create a file named pwned, so the test checks that
  // the whole text became one folder name and no such file appeared.
  const std::string odd = "x y;touch pwned \\\"q\\\"";
  const std::string r = ask("{\"cmd\":\"overlay_dump\",\"id\":1,\"lo\":\"0\",\"dir\":\"" + odd + "\"}");
  EXPECT_EQ(count_of(r, "\"written\":true"), 2u) << r;
  EXPECT_TRUE(std::filesystem::is_directory("debug/x y;touch pwned \"q\""));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // Covers a step up, an absolute path and a path that starts with a plain folder. In the last one
  // "a/.." cancels out and the second ".." still climbs, so looking at the first part alone would
  // not catch it.
  for (const char* dir : {"../escape", "/tmp/escape", "a/../../escape"})
    EXPECT_EQ(ask(std::string("{\"cmd\":\"overlay_dump\",\"id\":3,\"lo\":\"0\",\"dir\":\"") + dir + "\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"path outside the working folder\"}\n")
        << dir;
  // A file where the folder should be: the regions are listed, not written.
  std::ofstream("debug/blocker") << "x";
  // The debug folder exists by now because the first dump made it; opening a stream creates no
  // folders. Both runs must still be listed, with written false.
  const std::string blocked = ask("{\"cmd\":\"overlay_dump\",\"id\":4,\"lo\":\"0\",\"dir\":\"blocker\"}");
  EXPECT_EQ(count_of(blocked, "\"written\":false"), 2u) << blocked;
}

// The first argument flips between 0 and 1, so each call after the first differs from the one
// before it. The total may already be above zero, which is why its growth is checked. At most 512
// edges are listed, the newest numbered total - 1; a count of 0 gives one and no count gives 128.
TEST(LoadTransitionCommand, ListsTheHeldEdgesOfTheLastCount) {
  const uint64_t before = load_transition_total();
  for (int i = 0; i < 600; ++i) load_transition_note(i & 1, 0, 0, i);
  const uint64_t total = load_transition_total();
  ASSERT_GE(total - before, 512u);
  const std::string all = ask("{\"cmd\":\"load_transitions\",\"id\":1,\"count\":1000}");
  EXPECT_EQ(field(all, "total"), std::to_string(total));
  EXPECT_EQ(count_of(all, "\"seq\":"), 512u);
  EXPECT_NE(all.find("\"seq\":" + std::to_string(total - 1) + ","), std::string::npos);
  EXPECT_EQ(count_of(ask("{\"cmd\":\"load_transitions\",\"id\":2,\"count\":0}"), "\"seq\":"), 1u);
  EXPECT_EQ(count_of(ask("{\"cmd\":\"load_transitions\",\"id\":3}"), "\"seq\":"), 128u);
}

TEST(OverlaySwitches, ModesAndClamps) {
  // Kept because the last row turns native execution off for the whole process; the final line
  // puts the old setting back.
  const int native_before = overlay_loader_get_native_exec();
  // The mode is matched by exact case: "Conservative" is not refused but sets normal, which is why
  // the flag must read 0 after the loop. A missing mode is an error, and a rate limit of 0 is
  // raised to 1.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"{\"cmd\":\"overlay_native_event_granularity\",\"id\":1}",
       "{\"id\":1,\"ok\":false,\"error\":\"missing mode (conservative|normal)\"}\n"},
      {"{\"cmd\":\"overlay_native_event_granularity\",\"id\":2,\"mode\":\"conservative\"}",
       "{\"id\":2,\"ok\":true,\"event_granularity\":\"conservative\"}\n"},
      {"{\"cmd\":\"overlay_native_event_granularity\",\"id\":3,\"mode\":\"Conservative\"}",
       "{\"id\":3,\"ok\":true,\"event_granularity\":\"normal\"}\n"},
      {"{\"cmd\":\"overlay_irq_ratelimit\",\"id\":4,\"n\":0}", "{\"id\":4,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":1}\n"},
      {"{\"cmd\":\"overlay_irq_ratelimit\",\"id\":5,\"n\":7}", "{\"id\":5,\"ok\":true,\"irq_suppress\":1,\"ratelimit\":7}\n"},
      {"{\"cmd\":\"overlay_native_off\",\"id\":6}", "{\"id\":6,\"ok\":true,\"native_exec\":0}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  EXPECT_EQ(g_event_step_conservative, 0u);
  EXPECT_EQ(field(ask("{\"cmd\":\"overlay_irq_suppress_off\",\"id\":7}"), "irq_suppress"), "0");
  EXPECT_EQ(overlay_loader_get_native_exec(), 0);
  overlay_loader_set_native_exec(native_before);
}

}  // namespace
