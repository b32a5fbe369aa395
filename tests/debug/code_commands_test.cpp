// Run-time code commands through the dispatch seam: the dispatch and BIOS
// call logs on rings the test fills, the freeze and watch arguments, and the
// interpreter statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/bios_hle.h"
#include "debug/crash_trace.h"
#include "debug/debug_server.h"
#include "runcode/interp_stats.h"

namespace {

std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}' && reply[e] != ']') ++e;
  return reply.substr(v, e - v);
}

size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

void empty_unknown_log() {
  g_unknown_dispatch_seq = 0;
  std::memset(g_unknown_dispatch_distinct, 0, sizeof g_unknown_dispatch_distinct);
  g_unknown_dispatch_distinct_count = 0;
}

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

TEST(UnknownDispatchLog, SummaryRebuildsFromTheRingAndCountsAddressZero) {
  empty_unknown_log();
  psx_unknown_dispatch_record(0x80000000u, 0, 0, 0, 0);
  psx_unknown_dispatch_record(0x80001000u, 0x1000, 0, 0, 0);
  psx_unknown_dispatch_record(0x80000000u, 0, 0, 0, 0);
  const char* want =
      "\"unique\":2,\"summary\":[{\"phys\":\"0x00000000\",\"count\":2},{\"phys\":\"0x00001000\",\"count\":1}]}";
  for (int round = 0; round < 2; ++round) {
    const std::string r = ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":2}");
    EXPECT_NE(r.find(want), std::string::npos) << round << " " << r;
    EXPECT_EQ(g_unknown_dispatch_distinct_count, 2u);
  }
  // A table that drifted from the ring is set right by a summary.
  g_unknown_dispatch_distinct[7].phys = 0x7777;
  g_unknown_dispatch_distinct[7].count = 99;
  ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":3}");
  const std::string r = ask("{\"cmd\":\"unknown_dispatch_log\",\"id\":4}");
  EXPECT_EQ(r.find("0x00007777"), std::string::npos) << r;
  EXPECT_NE(r.find(want), std::string::npos) << r;
}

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
  EXPECT_EQ(count_of(regs, "\":\"0x"), 32u + 5u);
}

TEST(CodeCommands, HleDumpStartsAtTheOldestHeldRecord) {
  const std::string plain = ask("{\"cmd\":\"hle_dump\",\"id\":1}");
  EXPECT_EQ(field(plain, "backend"), std::string("\"") + psx_bios_hle_backend_name() + "\"");
  EXPECT_EQ(field(plain, "start"), "<absent>");
  const uint64_t total = psx_hle_ring_seq();
  const uint64_t oldest = total > PSX_HLE_RING_SIZE ? total - PSX_HLE_RING_SIZE : 0;
  const std::string since = ask("{\"cmd\":\"hle_dump\",\"id\":2,\"tail\":4,\"since\":0}");
  EXPECT_EQ(field(since, "start"), std::to_string(oldest)) << since;
  EXPECT_EQ(field(since, "truncated"), "0");
}

TEST(CodeCommands, StatisticsListUsedPerPcSlots) {
  DirtyPcStat& s = g_dirty_ram_pc_table[12];
  s = DirtyPcStat{};
  s.pc = 0x00012340;
  s.entries = 7;
  s.insns = 70;
  s.fresh_entries = 3;
  const std::string r = ask("{\"cmd\":\"dirty_ram_stats\",\"id\":1}");
  EXPECT_NE(r.find("{\"pc\":\"0x00012340\",\"hits\":7,\"insns\":70,\"entries\":3,"), std::string::npos) << r;
  EXPECT_EQ(count_of(r.substr(r.find("\"dirty_bitmap_words\"")), "\"0x"), 16u * 3u + 4u);
  s = DirtyPcStat{};
  EXPECT_EQ(field(ask("{\"cmd\":\"dirty_ram_unsupported\",\"id\":2}"), "midblock"),
            std::to_string(g_dirty_ram_unsupported_midblock));
}

}  // namespace
