// The debug server's memory-access, function and thread traces: the I/O
// store and load rings fed by the bus, the read ranges, watchpoints, the
// capture-freeze marker and the RAM read watch on a fresh bus; the boot,
// all-writes and transition logs, the function rings and the thread and
// restore traces filled through their feeders; the dispatch trace filled
// by the core's own recorder; the freeze-dump writers read back by Python.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/fntrace.h"
#include "core/machine/memory.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "debug/crash_trace.h"
#include "debug/debug_cpu.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "debug/fn_trace.h"
#include "debug/freeze_heartbeat.h"
#include "debug/io_trace.h"
#include "debug/thread_trace.h"
#include "debug/write_logs.h"
#include "debug/write_trace.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// Hands one JSON request to the server's dispatcher and returns its reply, with no socket in
// between.
std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

// args is raw JSON without a leading comma, so a caller writes the quotes itself and can leave
// members out or malformed on purpose.
std::string cmd(const std::string& name, int id, const std::string& args = "") {
  return "{\"cmd\":\"" + name + "\",\"id\":" + std::to_string(id) + (args.empty() ? "" : "," + args) + "}";
}

// Returns the raw text of the first member called key, quotes included, so a string value must be
// compared with its quotes. Lists and objects come back whole, because a comma ends the value only
// outside brackets. A comma inside a string would end it too.
std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  // The 3 skips the two quotes and the colon around the key.
  const size_t v = p + key.size() + 3;
  size_t e = v;
  int depth = 0;
  while (e < reply.size()) {
    const char c = reply[e];
    if (c == '[' || c == '{') ++depth;
    // The depth is tested before it is lowered, so a bracket opened inside the value passes and
    // the closing one of the enclosing object stops the scan.
    if ((c == ']' || c == '}') && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
    ++e;
  }
  return reply.substr(v, e - v);
}

// The decimal or quoted hexadecimal values of key, in reply order.
std::vector<uint64_t> values(const std::string& text, const std::string& key) {
  std::vector<uint64_t> v;
  const std::string k = "\"" + key + "\":";
  for (size_t p = text.find(k); p != std::string::npos; p = text.find(k, p + 1)) {
    const char* s = text.c_str() + p + k.size();
    // A quoted value is read as hexadecimal from behind its quote, with or without 0x. Words such
    // as true give 0, so for those just the number of results is of use.
    v.push_back(*s == '"' ? std::strtoull(s + 1, nullptr, 16) : std::strtoull(s, nullptr, 10));
  }
  return v;
}

// Half open: range(35, 40) is 35 to 39.
std::vector<uint64_t> range(uint64_t lo, uint64_t hi, bool down = false) {
  std::vector<uint64_t> v;
  for (uint64_t i = lo; i < hi; ++i) v.push_back(i);
  if (down) std::reverse(v.begin(), v.end());
  return v;
}

// What Python's json module reads from a freeze-dump writer's output:
// the expression expr over the parsed value e.
template <class Writer>
std::string python_reads(const fs::path& file, Writer writer, uint32_t max, const std::string& expr) {
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "<open>";
  // The writer gets a bare descriptor, a limit on entries, and reports success with 0.
  const int rc = writer(fd, max);
  close(fd);
  if (rc != 0) return "<write>";
  // The script stands in single quotes for the shell, so expr must use double quotes, as in
  // x["seq"]. Standard error is joined to the output, so a parse failure appears in the failed
  // comparison.
  const std::string check = "python3 -c 'import json,sys\ne=json.load(open(sys.argv[1]))\nprint(" + expr + ")' " +
                            file.string() + " 2>&1";
  FILE* py = popen(check.c_str(), "r");
  std::string out;
  char line[512];
  while (py && std::fgets(line, sizeof line, py)) out += line;
  if (py) pclose(py);
  // placeholder
  return out;
}

// The text a freeze-dump writer writes.
template <class Writer>
std::string written(const fs::path& file, Writer writer, uint32_t max) {
  // Used where the exact bytes matter, such as the "[]" of an empty trace.
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "<open>";
  const int rc = writer(fd, max);
  close(fd);
  return rc == 0 ? tw_test::read_text(file) : "<write>";
}

// Each test gets a fresh bus and a newly started trace, while the rings and counters behind them
// are global. Tests that need a ring to be empty clear it themselves.
class Traces : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test::write_file(dir.path() / "bios.bin", tw_test::make_bios());
    tw_test::attach_fresh_bus(cpu, (dir.path() / "bios.bin").c_str());
    write_trace_start();
  }
  void TearDown() override {
    // The server holds a pointer to the fixture's cpu, so it must let go before that member is
    // destroyed.
    debug_server_set_cpu(nullptr);
    write_trace_stop();
  }
  tw_test::TempDir dir;
  CPUState cpu{};
};

// ---- I/O rings, ranges, watchpoints, capture freeze -------------------------

TEST_F(Traces, IoStoresAndLoadsInTheReadRanges) {
  // The ra value in the dump below is the one put into this CPU's register 31.
  debug_server_set_cpu(&cpu);
  cpu.gpr[31] = 0x80011110;
  for (uint32_t v = 1; v <= 3; ++v) psx_write_word(0x1F8010A8, v);  // DMA channel 2 control
  psx_write_word(0x1F801074, 0x5);                                  // interrupt mask
  psx_read_word(0x1F801070);                                        // status: a default read range
  psx_read_word(0x1F801074);
  psx_read_word(0x1F801814);  // GPU status: outside the read ranges
  const std::string st = ask(cmd("mmio_dump", 1, "\"addr\":\"0x1F8010A8\""));
  // total counts the whole ring, including the mask store that the address filter leaves out of
  // the entries.
  EXPECT_EQ(field(st, "total"), "4") << st;
  EXPECT_EQ(values(st, "val"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_NE(st.find("\"ra\":\"0x80011110\""), std::string::npos) << st;
  // Sequence 3 is the mask store and 2 is the last of the three channel stores.
  EXPECT_EQ(values(ask(cmd("mmio_dump", 2, "\"newest\":1,\"count\":2")), "seq"), (std::vector<uint64_t>{3, 2}));
  const std::string rd = ask(cmd("rtrace_dump", 3));
  EXPECT_EQ(values(rd, "addr"), (std::vector<uint64_t>{0x1F801070, 0x1F801074})) << rd;
  // Both loads come after the mask store, so both records carry its value 5, whatever register was
  // read.
  EXPECT_EQ(values(rd, "i_mask"), (std::vector<uint64_t>{5, 5}));
  EXPECT_EQ(ask(cmd("rtrace_stats", 4)),
            "{\"id\":4,\"ok\":true,\"total\":2,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":1,\"ranges\":2}\n");
  // The records are from a frame below 1, so this filter drops them all.
  EXPECT_EQ(field(ask(cmd("mmio_dump", 5, "\"frame_lo\":1")), "emitted"), "0");
  EXPECT_EQ(ask(cmd("mmio_clear", 6)), "{\"id\":6,\"ok\":true}\n");
  EXPECT_EQ(ask(cmd("mmio_dump", 7)), "{\"id\":7,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n");
  EXPECT_EQ(ask(cmd("rtrace_clear", 8)), "{\"id\":8,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("rtrace_stats", 9)), "total"), "0");
  // The server stopped: nothing more is recorded.
  write_trace_stop();
  psx_write_word(0x1F8010A8, 9);
  EXPECT_EQ(field(ask(cmd("mmio_dump", 10)), "total"), "0");
}

// The read trace starts with two ranges in an eight-slot table. The test fills the other six, is
// refused a ninth, and sees the defaults return at the next start.
TEST_F(Traces, ReadRangeTableAndItsLimit) {
  EXPECT_EQ(ask(cmd("rtrace_ranges", 1)),
            "{\"id\":1,\"ok\":true,\"count\":2,\"ranges\":[\n{\"slot\":0,\"lo\":\"0x1F801800\",\"hi\":\"0x1F801804\"}\n,\n"
            "{\"slot\":1,\"lo\":\"0x1F801070\",\"hi\":\"0x1F801078\"}\n]}\n");
  struct Case {
    std::string args, reply;
  } cases[] = {
      {"\"hi\":\"0x10\"", "{\"id\":2,\"ok\":false,\"error\":\"missing lo\"}\n"},
      {"\"lo\":\"0x10\"", "{\"id\":2,\"ok\":false,\"error\":\"missing hi\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(cmd("rtrace_arm", 2, c.args)), c.reply) << c.args;
  // Equal ranges are not merged: the same bounds take slots 2 to 7. The addresses are read as
  // hexadecimal without a 0x prefix.
  for (int slot = 2; slot < 8; ++slot)
    EXPECT_EQ(ask(cmd("rtrace_arm", 3, "\"lo\":\"1F801810\",\"hi\":\"1F801818\"")),
              "{\"id\":3,\"ok\":true,\"slot\":" + std::to_string(slot) + ",\"lo\":\"0x1F801810\",\"hi\":\"0x1F801818\"}\n");
  EXPECT_EQ(ask(cmd("rtrace_arm", 4, "\"lo\":\"1F801810\",\"hi\":\"1F801818\"")),
            "{\"id\":4,\"ok\":false,\"error\":\"max ranges reached\"}\n");
  EXPECT_EQ(field(ask(cmd("rtrace_stats", 5)), "ranges"), "8");
  // Six armed ranges hold this address, yet the load gives a single record.
  psx_read_word(0x1F801814);  // now inside an armed range
  EXPECT_EQ(values(ask(cmd("rtrace_dump", 6)), "addr"), (std::vector<uint64_t>{0x1F801814}));
  // A new server start restores the two defaults.
  write_trace_start();
  EXPECT_EQ(field(ask(cmd("rtrace_stats", 7)), "ranges"), "2");
}

// Slots are handed out lowest first, duplicates included, and a freed slot is used again before
// any higher one. The steps depend on the slots left by the steps before.
TEST_F(Traces, WatchpointSlots) {
  // Stored before the watch is set, so that the slot's starting value can be seen to come from
  // memory.
  psx_write_byte(0x80001003, 0x5A);
  EXPECT_EQ(ask(cmd("watch", 1)), "{\"id\":1,\"ok\":false,\"error\":\"missing addr\"}\n");
  EXPECT_EQ(ask(cmd("watch", 2, "\"addr\":\"0x80001003\"")), "{\"id\":2,\"ok\":true,\"slot\":0,\"addr\":\"0x80001003\"}\n");
  EXPECT_EQ(s_watchpoints[0].last, 0x5Au);
  EXPECT_EQ(ask(cmd("watch", 3, "\"addr\":\"0x80001003\"")), "{\"id\":3,\"ok\":true,\"slot\":1,\"addr\":\"0x80001003\"}\n");
  for (int slot = 2; slot < 8; ++slot)
    EXPECT_EQ(field(ask(cmd("watch", 4, "\"addr\":\"0x8000200" + std::to_string(slot) + "\"")), "slot"),
              std::to_string(slot));
  EXPECT_EQ(ask(cmd("watch", 5, "\"addr\":\"0x80003000\"")),
            "{\"id\":5,\"ok\":false,\"error\":\"all watchpoint slots full (max 8)\"}\n");
  // The lower of the two slots watching the same byte goes first.
  EXPECT_EQ(ask(cmd("unwatch", 6, "\"addr\":\"0x80001003\"")), "{\"id\":6,\"ok\":true}\n");
  // Slot 1 still watches the byte, so one unwatch frees one slot and not every match.
  EXPECT_EQ(s_watchpoints[0].active, 0u);
  EXPECT_EQ(s_watchpoints[1].active, 1u);
  EXPECT_EQ(field(ask(cmd("watch", 7, "\"addr\":\"0x80003000\"")), "slot"), "0");
  EXPECT_EQ(ask(cmd("unwatch", 8, "\"addr\":\"0x80004000\"")), "{\"id\":8,\"ok\":false,\"error\":\"watchpoint not found\"}\n");
  EXPECT_EQ(ask(cmd("unwatch", 9)), "{\"id\":9,\"ok\":false,\"error\":\"missing addr\"}\n");
  // A watch on an I/O register does not read the device.
  EXPECT_EQ(ask(cmd("unwatch", 10, "\"addr\":\"0x80001003\"")), "{\"id\":10,\"ok\":true}\n");
  // The address below lies in a default read range, so a load made by the watch command would be
  // recorded. Emptying the ring first makes the zero total prove there was none.
  ask(cmd("rtrace_clear", 11));
  EXPECT_EQ(field(ask(cmd("watch", 12, "\"addr\":\"0x1F801070\"")), "slot"), "1");
  EXPECT_EQ(field(ask(cmd("rtrace_stats", 13)), "total"), "0");
}

TEST_F(Traces, CaptureFreezeMarker) {
  // The frame counter is global and other tests read it, so it is put back at the end.
  const uint64_t saved = s_frame_count;
  s_frame_count = 10;
  // The rows share one marker and must run in order. Frame 12 is still ahead of frame 10, so
  // nothing is frozen; a request without a frame just reports; frame 10 freezes at once; a
  // negative frame changes nothing; and 0 removes the marker again.
  struct Case {
    std::string args, reply;
  } cases[] = {
      {"\"frame\":0", "{\"id\":1,\"ok\":true,\"freeze_frame\":0,\"cur_frame\":10,\"frozen\":0}\n"},
      {"\"frame\":12", "{\"id\":1,\"ok\":true,\"freeze_frame\":12,\"cur_frame\":10,\"frozen\":0}\n"},
      {"", "{\"id\":1,\"ok\":true,\"freeze_frame\":12,\"cur_frame\":10,\"frozen\":0}\n"},
      {"\"frame\":10", "{\"id\":1,\"ok\":true,\"freeze_frame\":10,\"cur_frame\":10,\"frozen\":1}\n"},
      {"\"frame\":-5", "{\"id\":1,\"ok\":true,\"freeze_frame\":10,\"cur_frame\":10,\"frozen\":1}\n"},
      {"\"frame\":0", "{\"id\":1,\"ok\":true,\"freeze_frame\":0,\"cur_frame\":10,\"frozen\":0}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(cmd("capture_freeze", 1, c.args)), c.reply) << c.args;
  s_frame_count = saved;
}

TEST_F(Traces, RamReadWatchFeedsTheRecordedFrameOnly) {
  // The fixture has already started the trace without the variable. It is stopped here so that the
  // start below can read the new setting.
  write_trace_stop();
  setenv("PSX_READ_WATCH", "0xF00C,0xF010", 1);
  debug_commands_start();
  // The setting is taken at the start, so the watch stays on after the variable is removed, and
  // later tests do not inherit it.
  unsetenv("PSX_READ_WATCH");
  ASSERT_NE(g_ram_read_watch_active, nullptr);
  psx_write_word(0x8000F00C, 0x77);
  const uint64_t f = s_frame_count;
  // Selects the current frame for recording, so the loads that follow are kept until the frame
  // counter moves on.
  ask(cmd("record_frame", 1, "\"frame\":" + std::to_string(f)));
  EXPECT_EQ(psx_read_word(0x8000F00C), 0x77u);
  // The window is half open: 0xF00C is inside, while 0xF010, its upper bound, is not.
  psx_read_word(0x8000F010);  // outside the window
  psx_read_word(0x8000F008);
  psx_read_half(0x8000F00C);  // only word reads are watched
  s_frame_count = f + 1;      // another frame
  psx_read_word(0x8000F00C);
  // Back to the recorded frame before the dump and the later tests.
  s_frame_count = f;
  const std::string r = ask(cmd("record_frame_dump", 2, "\"kind\":4"));
  EXPECT_EQ(field(r, "total"), "1") << r;
  // The address is reported in its physical form, without the 0x80000000 of the load.
  EXPECT_NE(r.find("{\"i\":0,\"kind\":\"ramr\",\"addr\":\"0x0000F00C\",\"val\":\"0x00000077\""), std::string::npos) << r;
  // The watched load goes to the frame record as kind 4, not to this separate list.
  EXPECT_EQ(field(ask(cmd("record_reads_dump", 3)), "entries"), "[]");
  debug_commands_stop();
  EXPECT_EQ(g_ram_read_watch_active, nullptr);
  // Without a comma, or with lo not below hi, the watch stays off.
  for (const char* v : {"0xF00C", "0xF010,0xF00C"}) {
    setenv("PSX_READ_WATCH", v, 1);
    write_trace_start();
    EXPECT_EQ(g_ram_read_watch_active, nullptr) << v;
    write_trace_stop();
  }
  unsetenv("PSX_READ_WATCH");
}

// The write check's page filter lets through every store its ranges hold,
// on each page they touch, in RAM and in the scratchpad.
TEST_F(Traces, WriteCheckSeesStoresOnEveryPageOfItsRanges) {
  // The range 0x3000 to 0x5001 reaches one byte into the word at 0x5000, so that store is kept and
  // the one at 0x5004 is not. A range may run past the end of RAM. Scratchpad and RAM addresses
  // with the same low bits stay apart, and a range with its bounds reversed holds nothing.
  struct Case {
    const char* lo;
    const char* hi;
    uint32_t store;
    bool kept;
  } cases[] = {
      {"0x3000", "0x5001", 0x80004FFC, true},    {"0x3000", "0x5001", 0x80005000, true},
      {"0x3000", "0x5001", 0x80005004, false},   {"0x3000", "0x5001", 0x80002FFC, false},
      {"0x1FFFF0", "0x300000", 0x801FFFFC, true}, {"0x1F800010", "0x1F800014", 0x1F800010, true},
      {"0x1F800010", "0x1F800014", 0x1F800014, false}, {"0x1F800010", "0x1F800014", 0x80000010, false},
      {"0x5000", "0x3000", 0x80004000, false},
  };
  for (const auto& c : cases) {
    // Emptied for each row, so that the total is 1 or 0 for the single store.
    ask(cmd("wtrace_clear", 1));
    // This replaces the range of the row before: the last store, 0x80004000, would have been kept
    // by the first range.
    ask(cmd("wtrace_range", 2, std::string("\"lo\":\"") + c.lo + "\",\"hi\":\"" + c.hi + "\""));
    psx_write_word(c.store, 0x1234);
    EXPECT_EQ(field(ask(cmd("wtrace_stats", 3)), "total"), c.kept ? "1" : "0") << c.lo << " " << std::hex << c.store;
  }
}

// Several ranges at once, some sharing a page: a store is kept exactly when
// one of them holds it, whichever slot that range took.
TEST_F(Traces, WriteCheckWithSeveralRangesKeepsTheStoresOfEach) {
  // The ranges already armed would otherwise keep stores that the table expects to be dropped.
  ask(cmd("wtrace_disarm_all", 1));
  for (const char* r : {"\"lo\":\"0x3000\",\"hi\":\"0x3010\"", "\"lo\":\"0x5000\",\"hi\":\"0x4000\"",
                        "\"lo\":\"0x3100\",\"hi\":\"0x3104\"", "\"lo\":\"0x7FF0\",\"hi\":\"0x9004\"",
                        "\"lo\":\"0x1F800100\",\"hi\":\"0x1F800104\""})
    ask(cmd("wtrace_add", 2, r));
  // The first and third ranges share a page, and the stores at 0x3010 and 0x3104 fall just behind
  // each. The store at 0x4800 lies between the bounds of the reversed range, which must not hold
  // it. The store at 0x8800 is on the middle page of a range that spans three.
  const struct {
    uint32_t store;
    bool kept;
  } cases[] = {{0x8000300C, true},  {0x80003010, false}, {0x80003100, true},  {0x80003104, false},
               {0x80004800, false}, {0x80007FEC, false}, {0x80007FF0, true},  {0x80008800, true},
               {0x80009000, true},  {0x80009004, false}, {0x1F800100, true},  {0x1F800104, false}};
  for (const auto& c : cases) {
    ask(cmd("wtrace_clear", 3));
    psx_write_word(c.store, 0x1234);
    // total is 1 for a kept store even when several ranges are armed.
    EXPECT_EQ(field(ask(cmd("wtrace_stats", 4)), "total"), c.kept ? "1" : "0") << std::hex << c.store;
  }
  ask(cmd("wtrace_disarm_all", 5));
}

// ---- Boot, all-writes and transition logs ------------------------------------

WriteTraceEntry boot_entry(uint32_t addr, uint32_t value) {
  // The other members stay zero, and no sequence number is given: the dumps number the entries in
  // the order they were fed, from 0.
  WriteTraceEntry e{};
  e.addr = addr;
  e.new_value = value;
  // A pc that differs with the value, so entries can be told apart.
  e.pc = 0x80010000 + value;
  e.w = 4;
  return e;
}

// The summary groups the log by address, and the dump lists single writes. Both are checked
// against the same thirteen entries, with sequences 0 to 11 at 0x100 and 12 at 0x200.
TEST_F(Traces, BootLogDumpAndSummary) {
  EXPECT_EQ(ask(cmd("wtrace_boot_summary", 1)),
            "{\"id\":1,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}\n");
  // 0x100 takes 0, 1, ..., 9, 9, 0xFF; 0x200 one write of 0xFFFF.
  for (uint32_t v = 0; v < 10; ++v) {
    const WriteTraceEntry e = boot_entry(0x100, v);
    write_logs_feed_boot(&e);
  }
  for (uint32_t v : {9u, 0xFFu}) {
    const WriteTraceEntry e = boot_entry(0x100, v);
    write_logs_feed_boot(&e);
  }
  const WriteTraceEntry other = boot_entry(0x200, 0xFFFF);
  write_logs_feed_boot(&other);
  const std::string s = ask(cmd("wtrace_boot_summary", 2));
  EXPECT_EQ(field(s, "distinct"), "2") << s;
  EXPECT_EQ(values(s, "writes"), (std::vector<uint64_t>{12, 1}));
  // The first write counts as a transition even though its value is 0, and the repeated 9 does
  // not: twelve writes give eleven. The list below holds just the first eight values while the
  // count goes on.
  EXPECT_EQ(values(s, "transition_count"), (std::vector<uint64_t>{11, 1}));
  EXPECT_NE(s.find("\"transitions\":[\"0x00000000\",\"0x00000001\",\"0x00000002\",\"0x00000003\",\"0x00000004\","
                   "\"0x00000005\",\"0x00000006\",\"0x00000007\"]"),
            std::string::npos)
      << s;
  // The values are true and false, which the helper cannot read, so this only counts the two
  // address groups.
  EXPECT_EQ(values(s, "has_ff").size(), 2u);
  EXPECT_NE(s.find("\"or_new\":\"0x000000FF\",\"has_ff\":true,\"has_ffff\":false,\"first_nonzero_seq\":1,"), std::string::npos);
  // has_ff and has_ffff each go by the full value: 0xFFFF sets the second and not the first. Its
  // sequence is 12 because the numbering runs across addresses.
  EXPECT_NE(s.find("\"has_ff\":false,\"has_ffff\":true,\"first_nonzero_seq\":12,"), std::string::npos);
  // Of the twelve writes to 0x100 one is zero, which leaves eleven.
  EXPECT_EQ(values(s, "nonzero_writes"), (std::vector<uint64_t>{11, 1}));
  // When there are more addresses than max_addrs allows, the rest are dropped and overflow tells
  // of it.
  const std::string one = ask(cmd("wtrace_boot_summary", 3, "\"max_addrs\":1"));
  EXPECT_EQ(field(one, "distinct"), "1");
  EXPECT_EQ(field(one, "overflow"), "true");
  EXPECT_EQ(field(ask(cmd("wtrace_boot_summary", 4, "\"addr_lo\":\"0x101\"")), "distinct"), "1");
  // The first store ever to an address: no first_nonzero members.
  EXPECT_EQ(field(ask(cmd("wtrace_boot_summary", 5, "\"addr_hi\":\"0x101\",\"max_addrs\":1")), "first_nonzero_new"),
            "\"0x00000001\"");

  // A count of 0 still gives one entry. The lower bound is inclusive and the upper one exclusive,
  // so addr_hi 0x200 leaves out the write to 0x200.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"count\":0", {0}},
      {"\"count\":3,\"newest\":1", {12, 11, 10}},
      {"\"addr_lo\":\"0x200\"", {12}},
      {"\"addr_lo\":\"0x80000200\"", {12}},  // masked to the physical address
      {"\"addr_hi\":\"0x200\",\"count\":2", {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("wtrace_boot_dump", 6, c.args)), "seq"), c.seqs) << c.args;
  EXPECT_EQ(ask(cmd("wtrace_boot_stats", 7)),
            "{\"id\":7,\"ok\":true,\"total\":13,\"stored\":13,\"capacity\":262144,\"newest_seq\":12,\"ranges\":1,"
            "\"full\":false}\n");
  EXPECT_EQ(ask(cmd("wtrace_boot_reset", 8)), "{\"id\":8,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("wtrace_boot_stats", 9)), "total"), "0");
}

// This log keeps its oldest entries. Once it is full, further writes are counted but not stored,
// so the newest stored sequence stays at the capacity minus 1.
TEST_F(Traces, BootLogKeepsCountingWhenFull) {
  WriteTraceEntry e = boot_entry(0x300, 1);
  for (uint32_t i = 0; i < WTRACE_BOOT_CAP + 5; ++i) write_logs_feed_boot(&e);
  const std::string st = ask(cmd("wtrace_boot_stats", 1));
  EXPECT_EQ(field(st, "total"), std::to_string(WTRACE_BOOT_CAP + 5));
  EXPECT_EQ(field(st, "stored"), std::to_string(WTRACE_BOOT_CAP));
  EXPECT_EQ(field(st, "full"), "true");
  // A dump gives at most 1024 entries, however many are asked for.
  EXPECT_EQ(values(ask(cmd("wtrace_boot_dump", 2, "\"count\":5000")), "seq").size(), 1024u);
  EXPECT_EQ(values(ask(cmd("wtrace_boot_dump", 3, "\"newest\":1,\"count\":1")), "seq"),
            (std::vector<uint64_t>{WTRACE_BOOT_CAP - 1}));
}

// Unlike the boot log, this is a ring. The server's dump starts from the oldest entry unless
// newest is set, while the freeze writer gives the last entries, oldest first.
TEST_F(Traces, AllWritesRingDumpsAndFreezeWriter) {
  EXPECT_EQ(ask(cmd("wtrace_all_stats", 1)),
            "{\"id\":1,\"ok\":true,\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0}\n");
  EXPECT_EQ(written(dir.path() / "all.json", debug_server_freeze_dump_wtrace_all_json, 10), "[]");
  for (uint32_t i = 0; i < 3000; ++i) {
    WriteTraceAllEntry e{};
    // Even sequences go to 0x1000 and odd ones to 0x1004, which makes the address filters visible
    // in the sequences.
    e.addr = 0x1000 + 4 * (i % 2);
    e.new_value = i;
    e.w = 4;
    write_logs_feed_all(&e);
  }
  // The limit on count applies to matches, not to entries looked at: three matches for 0x1004 are
  // 1, 3 and 5.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"count\":0", {0}},
      {"\"count\":4,\"newest\":1", {2999, 2998, 2997, 2996}},
      {"\"count\":3,\"addr_lo\":\"0x1004\"", {1, 3, 5}},
      {"\"count\":2,\"addr_hi\":\"0x1004\",\"newest\":1", {2998, 2996}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("wtrace_all_dump", 2, c.args)), "seq"), c.seqs) << c.args;
  const std::string big = ask(cmd("wtrace_all_dump", 3, "\"count\":5000"));
  // One reply is limited to 2048 entries, while available still gives the 3000 in the ring.
  EXPECT_EQ(values(big, "seq"), range(0, 2048));
  EXPECT_EQ(field(big, "available"), "3000");
  EXPECT_EQ(python_reads(dir.path() / "all.json", debug_server_freeze_dump_wtrace_all_json, 3,
                         "[(x[\"seq\"], x[\"new\"], x[\"w\"]) for x in e]"),
            "[(2997, '0x00000BB5', 4), (2998, '0x00000BB6', 4), (2999, '0x00000BB7', 4)]\n");
  EXPECT_EQ(ask(cmd("wtrace_all_reset", 4)), "{\"id\":4,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("wtrace_all_dump", 5)), "available"), "0");
}

// Feeds forty entries and checks which of them a starting sequence, a direction and an address
// filter select.
TEST_F(Traces, TransitionRingWindow) {
  EXPECT_EQ(ask(cmd("wtrace_trans_stats", 1)),
            "{\"id\":1,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":1}\n");
  for (uint32_t i = 0; i < 40; ++i) {
    WriteTraceTransEntry e{};
    e.addr = 0x2000;
    e.old = i;
    e.new_value = i + 1;
    // Set while stk20 stays zero, so that a mix-up of the two would show in the dump.
    e.stk40 = 0xABC;
    write_logs_feed_trans(&e);
  }
  // seq_lo is text read as hexadecimal with 0x and as decimal without: "0x10" is 16 and "20" is
  // 20. A start beyond the newest entry gives an empty list, and with newest set the walk goes
  // down from 39.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"seq_lo\":\"0x10\",\"count\":3", {16, 17, 18}},
      {"\"seq_lo\":\"20\",\"count\":2", {20, 21}},
      {"\"seq_lo\":\"99\"", {}},
      {"\"seq_lo\":\"0x10\",\"newest\":1,\"count\":2", {39, 38}},
      {"\"addr_lo\":\"0x2001\"", {}},
      {"\"count\":0", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("wtrace_trans_dump", 2, c.args)), "seq"), c.seqs) << c.args;
  EXPECT_NE(ask(cmd("wtrace_trans_dump", 3, "\"count\":1")).find("\"stk20\":\"0x00000000\",\"stk40\":\"0x00000ABC\""),
            std::string::npos);
  EXPECT_EQ(field(ask(cmd("wtrace_trans_stats", 4)), "newest_seq"), "39");
  EXPECT_EQ(ask(cmd("wtrace_trans_reset", 5)), "{\"id\":5,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("wtrace_trans_dump", 6)), "emitted"), "0");
}

// ---- Function traces --------------------------------------------------------

TEST_F(Traces, DispatchTraceArmListAndDump) {
  // The target list and the ring belong to the core, so what an earlier test left there is removed
  // before anything is counted.
  ask(cmd("fntrace_arm_clear", 1));
  ask(cmd("fntrace_clear", 2));
  EXPECT_EQ(ask(cmd("fntrace_arm", 3)), "{\"id\":3,\"ok\":false,\"error\":\"missing target\"}\n");
  EXPECT_EQ(ask(cmd("fntrace_arm", 4, "\"target\":\"80010000\"")),
            "{\"id\":4,\"ok\":true,\"target\":\"0x80010000\",\"armed\":1}\n");
  ask(cmd("fntrace_arm", 5, "\"target\":\"80020000\""));
  EXPECT_EQ(ask(cmd("fntrace_armed", 6)),
            "{\"id\":6,\"ok\":true,\"count\":2,\"targets\":[\"0x80010000\",\"0x80020000\"]}\n");
  cpu.gpr[29] = 0x801FFF00;
  // Twelve calls leave six records, since the target 0x80030000 is not armed. Even sequences
  // belong to 0x80010000 and odd ones to 0x80020000.
  for (uint32_t i = 0; i < 6; ++i) {
    cpu.gpr[4] = i;
    fntrace_record(&cpu, i % 2 ? 0x80020000 : 0x80010000);
    fntrace_record(&cpu, 0x80030000);  // not armed
  }
  // With no sequence bound the newest come first; giving either bound turns the list to rising
  // order. A seq_hi of 0 stands for the end of the ring, and target_hi is exclusive.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"", {5, 4, 3, 2, 1, 0}},
      {"\"seq_lo\":\"0\"", {0, 1, 2, 3, 4, 5}},
      {"\"seq_hi\":\"0\",\"count\":2", {0, 1}},
      {"\"seq_lo\":\"2\",\"seq_hi\":\"4\"", {2, 3}},
      {"\"seq_lo\":\"9\"", {}},
      {"\"target_lo\":\"80020000\"", {5, 3, 1}},
      {"\"target_hi\":\"80020000\",\"seq_lo\":\"0\"", {0, 2, 4}},
      {"\"count\":0", {5}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("fntrace_dump", 7, c.args)), "seq"), c.seqs) << c.args;
  const std::string d = ask(cmd("fntrace_dump", 8, "\"count\":1"));
  // The comparison stops inside the first entry, after its sequence, so that the filter values
  // echoed in the header are checked without the whole entry.
  EXPECT_EQ(d.substr(0, 150),
            "{\"id\":8,\"ok\":true,\"total\":6,\"available\":6,\"seq_lo\":0,\"seq_hi\":0,\"target_lo\":\"0x00000000\","
            "\"target_hi\":\"0xFFFFFFFF\",\"armed\":2,\"entries\":[{\"seq\":5,\"targe");
  EXPECT_NE(d.find("\"a0\":\"0x00000005\""), std::string::npos) << d;
  EXPECT_NE(d.find("\"sp\":\"0x801FFF00\""), std::string::npos) << d;
  EXPECT_EQ(d.substr(d.size() - 3), "}\n\n");
  // The reply shows the bound really used: 0 has been replaced by the total, 6.
  EXPECT_EQ(field(ask(cmd("fntrace_dump", 9, "\"seq_hi\":\"0\"")), "seq_hi"), "6");
  // A 33rd distinct target is not taken; target 0 empties the list.
  for (uint32_t i = 0; i < 40; ++i) {
    // Two targets are armed already, so the first thirty of these forty fill the list to its limit
    // of 32.
    char a[64];
    std::snprintf(a, sizeof a, "\"target\":\"%08X\"", 0x80100000u + 4 * i);
    ask(cmd("fntrace_arm", 10, a));
  }
  EXPECT_EQ(field(ask(cmd("fntrace_armed", 11)), "count"), "32");
  EXPECT_EQ(ask(cmd("fntrace_arm", 12, "\"target\":\"0\"")), "{\"id\":12,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("fntrace_armed", 13)), "count"), "0");
  EXPECT_EQ(ask(cmd("fntrace_clear", 14)), "{\"id\":14,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("fntrace_dump", 15)), "total"), "0");
}

// Covers the address filter, the set of dispatched addresses and the statistics. The requests run
// in table order because a filter left by one row is seen by the next.
TEST_F(Traces, FunctionFilterStatsAndDispatchSet) {
  struct Case {
    // The second fn_filter gives only hi and keeps the lo of the first, even though the filter was
    // disabled in between. Address 0 is reported as not found although it is fed below.
    std::string request, reply;
  } cases[] = {
      {cmd("fn_filter", 1, "\"lo\":\"80010000\",\"hi\":\"80020000\""),
       "{\"id\":1,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80020000\",\"active\":1}\n\n"},
      {cmd("fn_disable", 2), "{\"id\":2,\"ok\":true,\"active\":0}\n\n"},
      {cmd("fn_filter", 3, "\"hi\":\"80030000\""),
       "{\"id\":3,\"ok\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80030000\",\"active\":1}\n\n"},
      {cmd("fn_disable", 4), "{\"id\":4,\"ok\":true,\"active\":0}\n\n"},
      {cmd("dispatch_check", 5, "\"addr\":\"0\""),
       "{\"id\":5,\"ok\":true,\"addr\":\"0x00000000\",\"found\":false,\"total\":0}\n\n"},
      {cmd("dispatch_check", 6, "\"addr\":\"0x80044580\""),
       "{\"id\":6,\"ok\":true,\"addr\":\"0x80044580\",\"found\":true,\"total\":0}\n\n"},
      {cmd("dispatch_check", 7, "\"addr\":\"0x80044584\""),
       "{\"id\":7,\"ok\":true,\"addr\":\"0x80044584\",\"found\":false,\"total\":0}\n\n"},
      // Same start slot as 0x80044580, one slot further on.
      {cmd("dispatch_check", 8, "\"addr\":\"0x80048580\""),
       "{\"id\":8,\"ok\":true,\"addr\":\"0x80048580\",\"found\":true,\"total\":0}\n\n"},
      {cmd("dispatch_tail", 9, "\"count\":\"5\""), "{\"id\":9,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[\n]}\n\n"},
  };
  // Fed before the table runs. The first two addresses collide in the set, so finding both shows
  // that the search goes on past an occupied slot.
  fn_trace_feed_dispatch(0x80044580);
  fn_trace_feed_dispatch(0x80048580);
  fn_trace_feed_dispatch(0);
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  const std::string st = ask(cmd("fn_stats", 10));
  EXPECT_EQ(field(st, "filter_hi"), "\"0x80030000\"") << st;
  // Disabling keeps the bounds and clears just the active flag, so the old upper bound is still
  // reported.
  EXPECT_EQ(field(st, "active"), "0");
  EXPECT_EQ(field(st, "entry_capacity"), "262144");
  // The unknown-dispatch counts of the crash trace.
  const uint64_t before = crash_trace_unknown_seq_get();
  // Goes through the core's own recorder. The total is compared with the count taken before, as
  // earlier tests may have raised it.
  psx_unknown_dispatch_record(0x80077770, 0x77770, 0, 0, 0);
  const std::string ds = ask(cmd("dispatch_stats", 11));
  EXPECT_EQ(field(ds, "miss_total"), std::to_string(before + 1)) << ds;
  EXPECT_EQ(field(ds, "miss_unique"), std::to_string(g_unknown_dispatch_distinct_count));
  EXPECT_EQ(field(ds, "static_hits"), std::to_string(g_dispatch_static_hits));
  // The filter from the environment at server start.
  setenv("PSX_FN_FILTER", " 0x80001000 - 0x80002000 tail", 1);
  // The variable is read at the start. Spaces around the bounds and the text after them do not
  // stop it from being accepted.
  write_trace_start();
  unsetenv("PSX_FN_FILTER");
  const std::string env = ask(cmd("fn_stats", 12));
  EXPECT_EQ(field(env, "filter_lo"), "\"0x80001000\"");
  EXPECT_EQ(field(env, "active"), "1");
}

// Entries and exits go into separate rings that share the same dump logic, with sequences numbered
// from 0 after a clear.
TEST_F(Traces, FunctionEntryAndExitRings) {
  ask(cmd("fn_clear", 1));
  EXPECT_EQ(ask(cmd("fn_entry_tail", 2)), "{\"id\":2,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}\n");
  for (uint32_t i = 0; i < 10; ++i) {
    FnEntryRecord e{};
    e.func = 0x80010000 + 0x100 * i;
    // Starting at 100 keeps this link apart from the entry's own sequence, so a dump that mixed
    // the two would fail.
    e.exit_seq = 100 + i;
    fn_trace_feed_entry(&e);
    FnExitRecord x{};
    x.func = e.func;
    x.v0 = i;
    fn_trace_feed_exit(&x);
  }
  // Equal bounds give an empty window, and a seq_hi beyond the end is cut to it. addr_hi is
  // exclusive, so 80010700 leaves out entry 7. The tail gives the last entries in rising order,
  // and a count of 0 there still gives one.
  struct Case {
    std::string name, args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"fn_entry_dump", "", range(0, 10)},
      {"fn_entry_dump", "\"seq_lo\":\"0\",\"seq_hi\":\"3\"", {0, 1, 2}},
      {"fn_entry_dump", "\"seq_lo\":\"4\",\"seq_hi\":\"4\"", {}},
      {"fn_entry_dump", "\"seq_hi\":\"99\",\"count\":2", {0, 1}},
      {"fn_entry_dump", "\"addr_lo\":\"80010500\",\"addr_hi\":\"80010700\"", {5, 6}},
      {"fn_exit_dump", "\"seq_lo\":\"8\"", {8, 9}},
      {"fn_entry_tail", "\"count\":1000", range(0, 10)},
      {"fn_entry_tail", "\"count\":3", {7, 8, 9}},
      {"fn_entry_tail", "\"count\":0", {9}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd(c.name, 3, c.args)), "seq"), c.seqs) << c.name << c.args;
  const std::string d = ask(cmd("fn_entry_dump", 4, "\"seq_lo\":\"4\",\"seq_hi\":\"4\""));
  EXPECT_EQ(d, "{\"id\":4,\"ok\":true,\"total\":10,\"oldest\":0,\"seq_lo\":4,\"seq_hi\":4,\"entries\":[],\"emitted\":0}\n");
  EXPECT_NE(ask(cmd("fn_entry_dump", 5, "\"count\":1")).find("\"depth\":0,\"frame\":0,\"exit_seq\":100}"),
            std::string::npos);
  // The exit record was cleared and its entry link not set, so 0 is expected.
  EXPECT_EQ(values(ask(cmd("fn_exit_dump", 6, "\"count\":1")), "entry_seq"), (std::vector<uint64_t>{0}));
  EXPECT_EQ(field(ask(cmd("fn_stats", 7)), "entry_total"), "10");
  // A limit of 2 keeps the two newest entries, written oldest first.
  EXPECT_EQ(python_reads(dir.path() / "fn.json", debug_server_freeze_dump_fn_entry_json, 2,
                         "[(x[\"seq\"], x[\"func\"]) for x in e]"),
            "[(8, '0x80010800'), (9, '0x80010900')]\n");
  EXPECT_EQ(ask(cmd("fn_clear", 8)), "{\"id\":8,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("fn_stats", 9)), "entry_total"), "0");
  EXPECT_EQ(written(dir.path() / "fn.json", debug_server_freeze_dump_fn_entry_json, 2), "[]");
}

TEST_F(Traces, EntryRingPastItsCapacity) {
  ask(cmd("fn_clear", 1));
  FnEntryRecord e{};
  // Ten more than the ring holds, so sequences 0 to 9 are overwritten and 10 is the oldest left.
  for (uint32_t i = 0; i < FN_TRACE_CAP + 10; ++i) fn_trace_feed_entry(&e);
  // The requested start, 3, is already gone, so the dump begins at the oldest entry and not in a
  // slot that now holds a later one.
  const std::string d = ask(cmd("fn_entry_dump", 2, "\"seq_lo\":\"3\",\"count\":2"));
  EXPECT_EQ(field(d, "oldest"), "10");
  EXPECT_EQ(values(d, "seq"), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(values(ask(cmd("fn_entry_tail", 3, "\"count\":2")), "seq"),
            (std::vector<uint64_t>{FN_TRACE_CAP + 8, FN_TRACE_CAP + 9}));
}

TEST_F(Traces, CallFocusRing) {
  ask(cmd("call_focus_reset", 1));
  EXPECT_EQ(ask(cmd("call_focus_stats", 2)),
            "{\"id\":2,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0}\n");
  for (uint32_t i = 0; i < 12; ++i) {
    CallFocusEntry e{};
    // Every third entry, from 0, gets the lower address; the others are four bytes above, which
    // the func_lo row separates.
    e.func = i % 3 ? 0x80044584 : 0x80044580;
    e.frame = i;
    // obj35 is printed in decimal and obj3c in hexadecimal, so each is checked in its own form.
    e.obj35 = 200;
    e.obj3c = 0x1234;
    fn_trace_feed_call_focus(&e);
  }
  // frame_hi is exclusive in this ring: 5 to 8 gives 5, 6 and 7. The saved-register and thread
  // traces further down include theirs.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"func\":\"80044580\"", {0, 3, 6, 9}},
      {"\"func_lo\":\"80044581\"", {1, 2, 4, 5, 7, 8, 10, 11}},
      {"\"frame_lo\":\"5\",\"frame_hi\":\"8\"", {5, 6, 7}},
      {"\"newest\":1,\"count\":2", {11, 10}},
      {"\"seq_lo\":\"10\",\"seq_hi\":\"99\"", {10, 11}},
      {"\"count\":0", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("call_focus_dump", 3, c.args)), "seq"), c.seqs) << c.args;
  const std::string d = ask(cmd("call_focus_dump", 4, "\"count\":1"));
  EXPECT_NE(d.find("\"obj34\":0,\"obj35\":200,"), std::string::npos) << d;
  EXPECT_NE(d.find("\"obj3c\":\"0x00001234\""), std::string::npos) << d;
  EXPECT_EQ(field(d, "available"), "12");
  EXPECT_EQ(field(ask(cmd("call_focus_stats", 5)), "newest_seq"), "11");
}

TEST_F(Traces, DirtyBlockLogInTheFreezeDump) {
  EXPECT_EQ(written(dir.path() / "blk.json", debug_server_freeze_dump_dirty_block_json, 10), "[]");
  DirtyBlockLogEntry e{};
  e.target = 0x80012340;
  e.sp = 0x801FFF00;
  fn_trace_feed_dirty_block(&e);
  fn_trace_feed_dirty_block(&e);
  EXPECT_EQ(python_reads(dir.path() / "blk.json", debug_server_freeze_dump_dirty_block_json, 10,
                         "[(x[\"seq\"], x[\"target\"], x[\"sp\"]) for x in e]"),
            "[(1, '0x80012340', '0x801FFF00')]\n");
  // For this writer a limit of 0 gives an empty list, unlike a count of 0 in many of the server's
  // dumps, which gives one entry.
  EXPECT_EQ(written(dir.path() / "blk.json", debug_server_freeze_dump_dirty_block_json, 0), "[]");
}

// ---- Thread, saved-register and restore traces --------------------------------

class ThreadTraces : public Traces {
 protected:
  // The base class has to start the trace first. The three rings are then emptied, because the
  // tests expect sequences from 0.
  void SetUp() override {
    Traces::SetUp();
    for (const char* c : {"sreg_trace_clear", "thread_trace_clear", "restore_trace_clear"}) ask(cmd(c, 0));
  }
};

TEST_F(ThreadTraces, SavedRegisterDumpAndFind) {
  EXPECT_EQ(ask(cmd("sreg_trace_find", 1)), "{\"id\":1,\"ok\":true,\"found\":false,\"total\":0,\"entries\":[]}\n");
  // Entry 300 alone has this func and a zero s0, and as an even entry it belongs to 0x800B0000.
  // The searches below depend on that.
  for (uint32_t i = 0; i < 500; ++i) {
    SregTraceEntry e{};
    e.tcb = i % 2 ? 0x800A0000 : 0x800B0000;
    e.func = i == 300 ? 0x800171D4 : 0x80050000;
    e.s0 = i == 300 ? 0 : 7;
    e.frame = i;
    thread_trace_feed_sreg(&e);
  }
  EXPECT_EQ(ask(cmd("sreg_trace_stats", 2)), "{\"id\":2,\"ok\":true,\"total\":500,\"available\":500,\"capacity\":262144}\n");
  // A plain count gives the latest entries in rising order. A filter or a starting sequence makes
  // the walk begin at the old end instead, so tcb 800A0000 with count 2 gives 1 and 3. frame_hi is
  // inclusive.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"count\":3", {497, 498, 499}},
      {"\"count\":2,\"newest\":1", {499, 498}},
      {"\"seq_lo\":\"10\",\"count\":2", {10, 11}},
      {"\"frame_hi\":\"3\"", {0, 1, 2, 3}},
      {"\"tcb\":\"800A0000\",\"count\":2", {1, 3}},
      {"\"func_lo\":\"80017000\",\"func_hi\":\"80018000\"", {300}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("sreg_trace_dump", 3, c.args)), "seq"), c.seqs) << c.args;
  const std::string f = ask(cmd("sreg_trace_find", 4, "\"window\":500"));
  EXPECT_EQ(field(f, "match_seq"), "300") << f.substr(0, 300);
  EXPECT_EQ(field(f, "match_frame"), "300");
  // The window of 500 is limited to 80 on either side of the match, which gives 220 to 380.
  EXPECT_EQ(values(f, "seq"), range(220, 381));
  // With a tcb filter the window is counted in entries of that tcb, so it reaches 298 and 302 and
  // skips the odd ones between.
  EXPECT_EQ(values(ask(cmd("sreg_trace_find", 5, "\"window\":2,\"tcb\":\"800B0000\"")), "seq"),
            (std::vector<uint64_t>{298, 300, 302}));
  // The one matching entry has the other tcb, so the filter leaves nothing to find.
  EXPECT_EQ(field(ask(cmd("sreg_trace_find", 6, "\"tcb\":\"800A0000\"")), "found"), "false");
  // With both conditions switched off any entry matches, and newest makes the search take the last
  // one.
  EXPECT_EQ(field(ask(cmd("sreg_trace_find", 7, "\"yield_only\":0,\"zero\":0,\"newest\":1,\"window\":0")), "match_seq"),
            "499");
}

TEST_F(ThreadTraces, ThreadTraceFiltersAndTheContextRing) {
  EXPECT_EQ(written(dir.path() / "t.json", debug_server_freeze_dump_thread_trace_json, 10), "[]");
  for (uint32_t i = 0; i < 30; ++i) {
    ThreadTraceEntry e{};
    // Kind 1 falls on sequences divisible by three, and the rest are kind 8.
    e.kind = i % 3 ? 8 : 1;
    // The tcbs go round in a cycle of four, with the target one step ahead. So 0x800A0100 is the
    // target in entry 0 and the current one in entry 1.
    e.current_tcb = 0x800A0000 + 0x100 * (i % 4);
    e.target_tcb = 0x800A0000 + 0x100 * ((i + 1) % 4);
    e.frame = i;
    e.saved_sr = 0x404;
    thread_trace_feed_thread(&e);
  }
  // A negative count gives nothing. Without a filter the last entries are taken, while a kind or
  // tcb filter starts from the oldest unless newest is set. frame_hi is inclusive.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"count\":-1", {}},
      {"\"count\":3", {27, 28, 29}},
      {"\"count\":3,\"newest\":1", {29, 28, 27}},
      {"\"seq_lo\":\"28\",\"count\":5", {28, 29}},
      {"\"kind\":\"1\",\"count\":3", {0, 3, 6}},
      {"\"kind\":\"1\",\"count\":2,\"newest\":1", {27, 24}},
      // tcb 0x800A0100 stands on either side.
      {"\"tcb\":\"0x800A0100\",\"count\":4", {0, 1, 4, 5}},
      {"\"current_tcb\":\"0x800A0100\",\"count\":2", {1, 5}},
      {"\"target_tcb\":\"0x800A0100\",\"count\":2", {0, 4}},
      {"\"frame_lo\":\"10\",\"frame_hi\":\"11\"", {10, 11}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("thread_trace", 1, c.args)), "seq"), c.seqs) << c.args;
  const std::string one = ask(cmd("thread_trace", 2, "\"count\":1"));
  // Entry 29 has 29 % 4 = 1, hence the current tcb 0x800A0100, and 29 % 3 = 2, hence kind 8.
  EXPECT_NE(one.find("{\"seq\":29,\"kind\":8,\"name\":\"switch_to\",\"current_tcb\":\"0x800A0100\","), std::string::npos)
      << one;
  EXPECT_NE(one.find("\"saved_sr\":\"0x00000404\""), std::string::npos);
  EXPECT_EQ(one.substr(one.size() - 30), "],\"emitted\":1,\"oldest_seq\":0}\n");
  EXPECT_EQ(python_reads(dir.path() / "t.json", debug_server_freeze_dump_thread_trace_json, 2,
                         "[(x[\"seq\"], x[\"name\"], x[\"target_tcb\"]) for x in e]"),
            "[(28, 'switch_to', '0x800A0100'), (29, 'switch_to', '0x800A0200')]\n");
  // The kinds have gaps: 14 lies between known numbers and still has to give "unknown", as does 0.
  struct Name {
    uint32_t kind;
    const char* name;
  } names[] = {{1, "save"}, {13, "fiber_dispatch_exit"}, {26, "fiber_dispatch_exit_in_exc"},
               {33, "deferred_switch_stale"}, {14, "unknown"}, {0, "unknown"}};
  for (const auto& n : names) EXPECT_STREQ(thread_kind_name(n.kind), n.name);

  // The core's context ring, newest last.
  const uint64_t seq0 = g_thread_ctx_ring_seq;
  for (uint32_t i = 0; i < 3; ++i) {
    // Fills the ring by hand: the slot is the sequence modulo the ring size, and the sequence is
    // raised after the record is complete.
    PsxThreadCtxRecord& r = g_thread_ctx_ring[g_thread_ctx_ring_seq % PSX_SCHED_RING_SIZE];
    r = PsxThreadCtxRecord{};
    r.seq = static_cast<uint32_t>(g_thread_ctx_ring_seq);
    r.kind = static_cast<uint8_t>(i % 2);
    r.tcb = 0x800C0000 + i;
    ++g_thread_ctx_ring_seq;
  }
  const std::string ctx = ask(cmd("thread_ctx_ring", 3, "\"count\":2"));
  // Two of the three records are asked for, and the last two come back in rising order. The middle
  // one has kind 1, which is shown as a restore.
  EXPECT_EQ(values(ctx, "seq"), (std::vector<uint64_t>{seq0 + 1, seq0 + 2}));
  EXPECT_NE(ctx.find("\"op\":\"restore\",\"tcb\":\"0x800C0001\""), std::string::npos) << ctx;
  EXPECT_EQ(ctx.substr(ctx.size() - 4), "]}\n\n");
}

TEST_F(ThreadTraces, RestoreTraceAndItsWindow) {
  EXPECT_EQ(ask(cmd("restore_trace", 1)), "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
  EXPECT_EQ(written(dir.path() / "r.json", debug_server_freeze_dump_restore_trace_json, 10), "[]");
  for (uint32_t i = 0; i < 40; ++i) {
    RestoreTraceEntry e{};
    // Kinds run from 1 to 5, one past the last that has a name here, so entry 39 with kind 5 is
    // shown as "unknown" and entry 38 with kind 4 as "rfe_resume".
    e.kind = 1 + i % 5;
    e.jmp = 2;
    // Equal to the entry's sequence, so a window around a byte position can be read off the
    // sequences directly.
    e.byte_seq = i;
    thread_trace_feed_restore(&e);
  }
  // By default the window reaches 16 entries past the match, so position 5 ends at 21, and it is
  // cut at 0 in front. A negative before or after counts as 0: 30 with before 2 and after -1 gives
  // 28 to 30.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"byte_seq\":5", range(0, 22)},
      {"\"byte_seq\":30,\"before\":2,\"after\":-1", {28, 29, 30}},
      {"\"byte_seq\":30,\"before\":-4,\"after\":1", {30, 31}},
  };
  for (const auto& c : cases) EXPECT_EQ(values(ask(cmd("restore_trace_window", 2, c.args)), "seq"), c.seqs) << c.args;
  // A negative position is treated like an absent one and gets the same error.
  for (const char* bad : {"", "\"byte_seq\":-1"})
    EXPECT_EQ(ask(cmd("restore_trace_window", 3, bad)), "{\"id\":3,\"ok\":false,\"error\":\"missing byte_seq\"}\n") << bad;
  const std::string w = ask(cmd("restore_trace_window", 4, "\"byte_seq\":5"));
  EXPECT_EQ(field(w, "byte_seq"), "5");
  EXPECT_EQ(field(w, "emitted"), "22");
  const std::string r = ask(cmd("restore_trace", 5, "\"count\":5"));
  EXPECT_EQ(values(r, "seq"), range(35, 40));
  EXPECT_NE(r.find("{\"seq\":39,\"kind\":5,\"name\":\"unknown\",\"jmp\":2,"), std::string::npos) << r;
  EXPECT_NE(r.find("\"kind\":4,\"name\":\"rfe_resume\""), std::string::npos);
  // A negative count gives an empty list here and does not fall back to a default.
  EXPECT_EQ(values(ask(cmd("restore_trace", 6, "\"count\":-3")), "seq"), (std::vector<uint64_t>{}));
  EXPECT_EQ(python_reads(dir.path() / "r.json", debug_server_freeze_dump_restore_trace_json, 1,
                         "[(x[\"seq\"], x[\"name\"], x[\"byte_seq\"]) for x in e]"),
            "[(39, 'unknown', 39)]\n");
  EXPECT_EQ(ask(cmd("restore_trace_clear", 7)), "{\"id\":7,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("restore_trace", 8)), "total"), "0");
}

}  // namespace
