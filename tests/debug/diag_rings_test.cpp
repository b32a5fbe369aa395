// The event, latency, parity and device rings, the memory-card diagnostics
// and the serial-port commands, read back through the debug command
// dispatch as a client reads them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/hooks/diag_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "debug/card_diag.h"
#include "debug/debug_cpu.h"
#include "debug/debug_server.h"
#include "debug/event_ring.h"
#include "debug/parity_trace.h"
#include "debug/sio_diag.h"
#include "debug/store_hooks.h"
#include "debug/freeze_heartbeat.h"
#include "debug/write_trace.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "tests/devices/sio_guest.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;

// The dispatcher gets the raw JSON line and hands back the raw reply, so tests can compare whole
// replies byte for byte, closing newline included.
std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

// Returns the raw JSON text of the first occurrence of key, quotes included for strings, so
// callers compare against forms such as "\"MC\"". It tracks bracket depth but not quoting, so it
// suits values whose strings hold no commas or brackets. Because nested objects come back whole, a
// result can be passed in again, as the latency test does with frame_period and then n.
std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  // The 3 steps over the two quotes and the colon around the key.
  const size_t v = p + key.size() + 3;
  size_t e = v;
  int depth = 0;
  while (e < reply.size()) {
    const char c = reply[e];
    if (c == '[' || c == '{') ++depth;
    // A closing bracket met at depth 0 belongs to the enclosing object, so the value ends there.
    // Otherwise the same expression lowers the depth and the scan goes on.
    if ((c == ']' || c == '}') && depth-- == 0) break;
    if (c == ',' && depth == 0) break;
    ++e;
  }
  return reply.substr(v, e - v);
}

// The search resumes one character after each hit, so overlapping occurrences count separately.
size_t count_of(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// Collects the number after every occurrence of key in text order, at any nesting level, so a
// header field with the same name comes first in the result. strtoull stops at the first
// non-digit; a quoted value would therefore read as 0, and only bare numbers are usable here.
std::vector<uint64_t> numbers_after(const std::string& text, const std::string& key) {
  std::vector<uint64_t> v;
  const std::string k = "\"" + key + "\":";
  for (size_t p = text.find(k); p != std::string::npos; p = text.find(k, p + 1))
    v.push_back(std::strtoull(text.c_str() + p + k.size(), nullptr, 10));
  return v;
}

// args is a ready-made list of JSON members without braces. When it is empty no comma is added,
// which keeps the request valid JSON and lets the command use its defaults.
std::string cmd(const std::string& name, int id, const std::string& args = "") {
  return "{\"cmd\":\"" + name + "\",\"id\":" + std::to_string(id) + (args.empty() ? "" : "," + args) + "}";
}

// ---- Event ring ------------------------------------------------------------

TEST(EventRing, SeventyThousandEventsWrapAndReadBack) {
  event_ring_clear();
  // The ring holds 65536 entries, so 70000 events overwrite the oldest 70000 - 65536 = 4464.
  // Sequence numbers start at 0 after the clear, which leaves 4464 to 69999 in the dump.
  for (int i = 0; i < 70000; ++i) event_ring_record_aux(5, 2, static_cast<uint32_t>(i));
  tw_test::TempDir dir;
  const std::string path = (dir / "ring.json").string();
  ASSERT_EQ(event_ring_dump_file(path.c_str()), 65536);
  const std::string file = tw_test::read_text(path);
  const auto seqs = numbers_after(file, "seq");
  ASSERT_EQ(seqs.size(), 65536u);
  EXPECT_EQ(seqs.front(), 4464u);
  EXPECT_EQ(seqs.back(), 69999u);
  EXPECT_EQ(file.substr(0, 2), "[{");
  EXPECT_EQ(file.substr(file.size() - 3), "}]\n");

  // The count n is limited at both ends: 0 and -7 act as 1, and 5000 is cut to 4000, giving 70000
  // - 4000 = 66000 as the first sequence number. With no n the tail is 64 events, starting at
  // 69936.
  struct Case {
    const char* args;
    size_t events;
    uint64_t first;
  } cases[] = {
      {"\"n\":10", 10, 69990},
      {"\"n\":0", 1, 69999},
      {"\"n\":-7", 1, 69999},
      {"\"n\":5000", 4000, 66000},
      {"", 64, 69936},
  };
  for (const auto& c : cases) {
    const std::string r = ask(cmd("event_ring_tail", 1, c.args));
    const auto s = numbers_after(r, "seq");
    ASSERT_EQ(s.size(), c.events) << c.args;
    EXPECT_EQ(s.front(), c.first) << c.args;
    EXPECT_EQ(s.back(), 69999u) << c.args;
    // The total counts events recorded since the clear, overwritten ones included, not the entries
    // still held.
    EXPECT_EQ(field(r, "total"), "70000");
    EXPECT_NE(r.find("\"kind\":\"DMA_KICK\",\"mode\":\"STATIC\""), std::string::npos);
  }
  // Kind 12 has no name of its own.
  event_ring_record(12, 0);
  EXPECT_NE(ask(cmd("event_ring_tail", 2, "\"n\":1")).find("\"kind\":\"NONE\""), std::string::npos);

  // Clearing restarts the total as well as emptying the ring, so the next tail reports total 0.
  EXPECT_EQ(ask(cmd("event_ring_clear", 3)), "{\"id\":3,\"ok\":true,\"cleared\":true}\n");
  EXPECT_EQ(ask(cmd("event_ring_tail", 4)), "{\"id\":4,\"ok\":true,\"ring\":{\"total\":0,\"events\":[]}}\n");
}

// Dump names are taken relative to the debug folder under the current directory. Parent steps and
// absolute paths are refused before a file is opened, while a name below a folder that does not
// exist gets as far as the open and fails there.
TEST(EventRing, DumpCommandKeepsToTheWorkingFolder) {
  tw_test::TempDir dir;
  const fs::path was = fs::current_path();
  // The working directory belongs to the whole process, so it must be put back before the
  // temporary folder goes away. The checks in between are EXPECTs, so a failed one still reaches
  // the restore at the end.
  fs::current_path(dir.path());
  event_ring_clear();
  // Kind 1 is the one read back from the dump as IRQ_DELIVER. One event is enough for entries to
  // be 1 in both successful dumps, which also shows that dumping does not empty the ring.
  event_ring_record_aux(1, 0, 0x80010000);
  struct Case {
    const char* args;
    const char* reply;
  } cases[] = {
      {"", "{\"id\":5,\"ok\":true,\"file\":\"debug/event_ring.json\",\"entries\":1}\n"},
      {"\"path\":\"sub.json\"", "{\"id\":5,\"ok\":true,\"file\":\"debug/sub.json\",\"entries\":1}\n"},
      {"\"path\":\"../out.json\"", "{\"id\":5,\"ok\":false,\"error\":\"path outside the working folder\"}\n"},
      {"\"path\":\"/tmp/out.json\"", "{\"id\":5,\"ok\":false,\"error\":\"path outside the working folder\"}\n"},
      {"\"path\":\"missing/x.json\"", "{\"id\":5,\"ok\":false,\"error\":\"event_ring file open failed\"}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(cmd("event_ring_dump", 5, c.args)), c.reply) << c.args;
  // The refused parent path would have landed beside the temporary folder, so that spot is checked
  // on disk as well as in the reply.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "out.json"));
  EXPECT_NE(tw_test::read_text(dir / "debug" / "event_ring.json").find("\"kind\":\"IRQ_DELIVER\""), std::string::npos);
  fs::current_path(was);
}

// ---- Latency ring ------------------------------------------------------------

TEST(LatencyRing, StatisticsFromStamps) {
  // The ring is fresh in this program: fewer than two frames give no period.
  latency_ring_set_backend("opengl-with-a-long-name");
  // The four stamps are input, paced, swap begin and swap end in nanoseconds, while replies use
  // microseconds. Input to swap runs to swap begin: 3000000 - 1000000 ns gives 2000.0. No clear is
  // issued first, so the frame counts below need this to be the first test that adds latency
  // frames.
  latency_ring_inject_for_test(1000000, 2000000, 3000000, 4000000);
  std::string r = ask(cmd("latency", 1));
  // The backend name is kept to its first 15 characters.
  EXPECT_EQ(field(r, "backend"), "\"opengl-with-a-l\"");
  EXPECT_EQ(field(r, "frame_period"),
            "{\"mean_us\":0.0,\"min_us\":0.0,\"max_us\":0.0,\"p50_us\":0.0,\"p95_us\":0.0,\"n\":0}");
  EXPECT_EQ(field(r, "input_to_swap"),
            "{\"mean_us\":2000.0,\"min_us\":2000.0,\"max_us\":2000.0,\"p50_us\":2000.0,\"p95_us\":2000.0,\"n\":1}");

  // Frame 1: present skipped (no marks 2 and 3); frames 2..20 every 16 ms.
  latency_ring_inject_for_test(17000000, 18000000, 0, 0);
  for (uint64_t i = 2; i <= 20; ++i) {
    const uint64_t t = 1000000 + i * 16000000;
    // Swap begin drifts by 1 us per frame, so input to swap is 2000 + i microseconds. That spreads
    // the samples enough for the order of min, p50, p95 and max to mean something, with 2020.0 at
    // frame 20.
    latency_ring_inject_for_test(t, t + 1000000, t + 2000000 + i * 1000, t + 3000000);
  }
  // Marks outside 1..3 stamp nothing.
  latency_ring_mark(0);
  latency_ring_mark(4);
  r = ask(cmd("latency", 2, "\"raw\":1,\"count\":3"));
  EXPECT_EQ(field(r, "frames"), "21");
  const std::string period = field(r, "frame_period");
  // Periods are differences between neighbouring inputs, so 21 frames give 20 of them.
  EXPECT_EQ(field(period, "n"), "20");
  EXPECT_EQ(field(period, "p50_us"), "16000.0");
  const std::string swap = field(r, "input_to_swap");
  EXPECT_EQ(field(swap, "n"), "20");  // 19 presented + frame 0
  const double mn = std::stod(field(swap, "min_us")), p50 = std::stod(field(swap, "p50_us")),
               p95 = std::stod(field(swap, "p95_us")), mx = std::stod(field(swap, "max_us"));
  EXPECT_LE(mn, p50);
  EXPECT_LE(p50, p95);
  EXPECT_LE(p95, mx);
  EXPECT_EQ(mx, 2020.0);
  // The reply uses the key frames twice: first for the counter, then for the raw list. field()
  // finds the counter, here the two characters 21, so the list has to be located by its opening
  // bracket.
  EXPECT_EQ(field(r, "frames").size(), 2u);
  const size_t raw = r.find("\"frames\":[");
  ASSERT_NE(raw, std::string::npos) << r;
  // The last 3 of 21 frames are 18, 19 and 20, printed oldest first. The 10 skips the text from
  // the key to the opening bracket.
  EXPECT_EQ(r.substr(raw + 10, 8), "{\"f\":18,");
  // Raw times are relative to the input of the oldest frame shown. Frame 20 comes two periods
  // after frame 18, hence 32000.0, and its swap begin adds 2000 plus the drift of 20, giving
  // 34020.0.
  EXPECT_NE(r.find("{\"f\":20,\"input\":32000.0,\"paced\":33000.0,\"swap_begin\":34020.0,\"swap_end\":35000.0}"),
            std::string::npos)
      << r;

  // A stamp of 0 means the mark was not reached and prints as -1.0. The frame's own input prints
  // as 0.0 because, as the only frame shown, it is also the time base.
  latency_ring_inject_for_test(400000000, 0, 0, 0);
  r = ask(cmd("latency", 3, "\"raw\":1,\"count\":1"));
  EXPECT_NE(r.find("{\"f\":21,\"input\":0.0,\"paced\":-1.0,\"swap_begin\":-1.0,\"swap_end\":-1.0}"), std::string::npos)
      << r;

  // 10,000 frames: the raw dump of 5,000 stops near 16 KB, the first object
  // without a comma.
  for (int i = 0; i < 10000; ++i) latency_ring_inject_for_test(1000 + i, 0, 0, 0);
  r = ask(cmd("latency", 4, "\"raw\":1,\"count\":5000"));
  const size_t at = r.find("\"frames\":[");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(r[at + 10], '{');
  // The length is measured from the raw list, leaving out the statistics before it. The lower
  // bound shows the output filled its space, and the check of the last four characters shows the
  // JSON is still closed after the cut.
  const size_t raw_len = r.size() - at;
  EXPECT_GT(raw_len, 15800u);
  EXPECT_LT(raw_len, 16400u);
  EXPECT_EQ(r.substr(r.size() - 4), "}]}\n");
}

// Nothing in this program feeds these rings. The frame_perf command answers an empty ring with an
// error, while the other two return an empty list, even for an oversized count with a kind filter.
TEST(LatencyRing, FramePerfAndEmptyRings) {
  EXPECT_EQ(ask(cmd("frame_perf", 1)),
            "{\"id\":1,\"ok\":false,\"error\":\"no frame_perf samples (GL timer queries unavailable, or no GL frames "
            "yet)\"}\n");
  EXPECT_EQ(ask(cmd("starv_ring", 2, "\"count\":99999,\"kind\":3")),
            "{\"id\":2,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}\n");
  EXPECT_EQ(ask(cmd("vk_perf", 3)), "{\"id\":3,\"ok\":true,\"vk_perf\":[]}\n");
}

// ---- Parity trace ------------------------------------------------------------

std::map<uint32_t, uint32_t> g_mem;
// Stands in for guest memory when the parity trace follows kernel pointers. The count() test keeps
// a read of an unset address from inserting an entry; such addresses read as 0. Addresses are
// looked up exactly as given, without masking.
uint32_t fake_read(CPUState*, uint32_t a) { return g_mem.count(a) ? g_mem[a] : 0; }

// The parity trace is global state, so the fixture arms and empties it before each test, then
// disarms it and drops the watched words afterwards so that later tests do not inherit its store
// hook.
class Parity : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mem.clear();
    parity_trace_arm(1);
    parity_trace_reset();
  }
  void TearDown() override {
    parity_trace_arm(0);
    parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
    parity_trace_reset();
  }
  // The current thread is found through two reads: the word at 0x108 points to 0x500, and the word
  // there is the thread's address. Setting 0x108 to 0 therefore means that there is no current
  // thread.
  static void current(uint32_t tcb) {
    g_mem[0x108] = 0x500;
    g_mem[0x500] = tcb;
  }
  // The record is zeroed first, so an empty trace yields zeros rather than stale data.
  static ParityTraceRecord last() {
    ParityTraceRecord r{};
    parity_trace_get(&r, 1);
    return r;
  }
};

TEST_F(Parity, WritesOverlappingAWatchedWord) {
  const uint32_t watch[6] = {0x80001000, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000};
  // The count of 9 exceeds the six addresses supplied, so this call relies on the configuration
  // reading no more than six.
  parity_trace_config(0, 0, 0x88, 0, watch, 9);
  // Configuring watched words while armed sets the store hook bit, through which guest stores
  // reach the trace.
  EXPECT_NE(g_debug_store_hooks & DEBUG_STORE_HOOK_PARITY, 0u);
  // The first watched word covers 0x1000 to 0x1003 once the segment bits are dropped, so addresses
  // in any segment compare alike. In the last case, 4 bytes from 0xFFE reach 0x1001 and overlap
  // the word's first two bytes, although the store starts before it.
  struct Case {
    uint32_t addr, len;
    bool touches;
  } cases[] = {
      {0x00000FFC, 4, false},  // ends just before the word
      {0x00001003, 1, true},   // its last byte
      {0xA0001004, 1, false},  // just after
      {0x00000FFF, 0, false},  // length 0 counts as one byte, before the word
      {0x00001000, 0, true},
      {0x00000FFE, 4, true},
  };
  uint32_t pc = 0x80010000;
  for (const auto& c : cases) {
    // Each case gets its own pc and thread, so a writer left over from an earlier case cannot pass
    // for the new one. The first case uses pc 0x80010001 and thread 0x80017701.
    const uint32_t thread = 0x7700 + ++pc;
    current(thread);
    parity_trace_record(0, 0, 0, 0, 1, fake_read, nullptr);  // sets the current thread
    parity_trace_note_write(c.addr, c.len, pc);
    // A noted write only updates the last writer kept for the word. Another record is needed to
    // copy that writer into an entry that last() can read.
    parity_trace_record(0, 0, 0, 0, 1, fake_read, nullptr);
    const ParityTraceRecord r = last();
    if (c.touches) {
      EXPECT_EQ(r.wwpc[0], pc) << std::hex << c.addr;
      EXPECT_EQ(r.wwt[0], thread);
    } else {
      // A store that misses leaves the previous writer in place, so the field need not be 0 here,
      // only different from this pc.
      EXPECT_NE(r.wwpc[0], pc) << std::hex << c.addr;
    }
  }
}

// One trace is carried through the whole test, so each total builds on the records before it: two
// for all threads, one for the watched thread, three more dispatches and the trigger make 7.
TEST_F(Parity, ThreadsTriggerAndCollapse) {
  const uint32_t watch[1] = {0x9000};
  g_mem[0x9000] = 0x55;
  // All threads: cur_tcb is the current one, 0 when the kernel has none.
  parity_trace_config(0, 0, 0x88, 0, watch, 1);
  current(0x1234);
  parity_trace_record(0, 0x80011111, 2, 3, 4, fake_read, nullptr);
  EXPECT_EQ(last().cur_tcb, 0x1234u);
  EXPECT_EQ(last().epc, 0u);
  EXPECT_EQ(last().w[0], 0x55u);
  g_mem[0x108] = 0;
  parity_trace_record(0, 0, 0, 0, 4, fake_read, nullptr);
  EXPECT_EQ(last().cur_tcb, 0u);
  EXPECT_EQ(parity_trace_total(), 2u);

  // A watched thread that is not current: not recorded, but remembered as
  // the writer's thread.
  parity_trace_config(0x1000, 0xBEEF, 0x88, 0x10, watch, 1);
  g_mem[0x1088] = 0xAAAA;
  g_mem[0x1010] = 3;
  current(0x2000);
  parity_trace_record(0, 0, 0, 0, 5, fake_read, nullptr);
  EXPECT_EQ(parity_trace_total(), 2u);
  parity_trace_note_write(0x9000, 4, 0x80020000);
  current(0x1000);
  parity_trace_record(0, 0, 0, 0, 5, fake_read, nullptr);
  EXPECT_EQ(parity_trace_total(), 3u);
  // The write came while 0x2000 was current. Its dispatch was filtered out of the trace, yet it
  // still updated the thread to which writes are credited.
  EXPECT_EQ(last().wwt[0], 0x2000u);
  EXPECT_EQ(last().epc, 0xAAAAu);
  EXPECT_EQ(last().state, 3u);

  // Three identical dispatches and a yield collapse into two entries.
  parity_trace_record(0, 0, 0, 0, 5, fake_read, nullptr);
  parity_trace_record(0, 0, 0, 0, 5, fake_read, nullptr);
  parity_trace_record(3, 0, 0, 0, 5, fake_read, nullptr);
  // The count picks the newest four records before collapsing: three equal dispatches, then the
  // yield. Hence count is 4, emitted is 2 and the repeat counts are 3 and 1. Without transitions
  // the same four are printed singly.
  std::string r = ask(cmd("parity_dump", 1, "\"count\":4,\"transitions\":1"));
  EXPECT_EQ(field(r, "count"), "4");
  EXPECT_EQ(field(r, "emitted"), "2");
  EXPECT_EQ(numbers_after(r, "reps"), (std::vector<uint64_t>{3, 1}));
  EXPECT_NE(r.find("\"kind\":\"yield\""), std::string::npos);
  r = ask(cmd("parity_dump", 2, "\"count\":4"));
  EXPECT_EQ(field(r, "emitted"), "4");

  // The trigger freezes the trace; later transitions and writes are ignored.
  parity_trace_record(0, 0, 0, 0, 0xBEEF, fake_read, nullptr);
  EXPECT_TRUE(parity_trace_is_frozen());
  EXPECT_EQ(last().kind, 6u);
  // Freezing also clears the hook bit, so guest stores stop reaching the trace although it is
  // still armed.
  EXPECT_EQ(g_debug_store_hooks & DEBUG_STORE_HOOK_PARITY, 0u);
  parity_trace_record(0, 0, 0, 0, 1, fake_read, nullptr);
  EXPECT_EQ(parity_trace_total(), 7u);
  EXPECT_NE(ask(cmd("parity_dump", 3, "\"count\":1")).find("\"kind\":\"trigger\""), std::string::npos);

  // The steps run in order on one state. Any non-zero arm value is stored as 1, arming does not
  // lift a freeze, and reset clears both the freeze and the total while leaving the trace armed.
  struct Ctl {
    const char* args;
    const char* reply;
  } ctl[] = {
      {"\"arm\":5", "{\"id\":4,\"ok\":true,\"armed\":1,\"frozen\":1,\"total\":7}\n"},
      {"\"reset\":1", "{\"id\":4,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n"},
      {"\"arm\":0", "{\"id\":4,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n"},
      {"\"arm\":1", "{\"id\":4,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n"},
  };
  for (const auto& c : ctl) EXPECT_EQ(ask(cmd("parity_ctl", 4, c.args)), c.reply) << c.args;
}

// With five records more than the capacity, sequence numbers 0 to 4 are overwritten and the oldest
// one left is 5. The output is oldest first, so the last slot holds the pc of the final call, n -
// 1.
TEST_F(Parity, RingWrapsKeepingTheNewest) {
  parity_trace_config(0, 0, 0x88, 0, nullptr, 0);
  current(0x1);
  const uint32_t n = PARITY_TRACE_CAP + 5;
  for (uint32_t i = 0; i < n; ++i) parity_trace_record(0, i, 0, 0, i, fake_read, nullptr);
  EXPECT_EQ(parity_trace_total(), n);
  // The buffer is larger than the ring, so the returned count shows the limit set by the ring and
  // not by the caller. A null buffer or a capacity of 0 returns 0.
  std::vector<ParityTraceRecord> recs(PARITY_TRACE_CAP + 10);
  ASSERT_EQ(parity_trace_get(recs.data(), PARITY_TRACE_CAP + 10), PARITY_TRACE_CAP);
  EXPECT_EQ(recs[0].seq, 5u);
  EXPECT_EQ(recs[PARITY_TRACE_CAP - 1].pc, n - 1);
  EXPECT_EQ(parity_trace_get(nullptr, 4), 0u);
  EXPECT_EQ(parity_trace_get(recs.data(), 0), 0u);
}

TEST(DeviceTrace, WindowAndSource) {
  device_trace_arm(1);
  device_trace_reset();
  // The arguments are the source number and a detail value. Source 2 appears as cdrom in the dump,
  // and its details 7 and 9 show that the filter keeps the recording order.
  device_trace_note(0, 0);  // before any cycle moves, all at the same cycle
  device_trace_note(2, 7);
  device_trace_note(7, 1);
  device_trace_note(2, 9);
  std::string r = ask(cmd("devtrace_dump", 1, "\"src\":2"));
  EXPECT_EQ(field(r, "emitted"), "2");
  EXPECT_EQ(numbers_after(r, "detail"), (std::vector<uint64_t>{7, 9}));
  EXPECT_NE(r.find("\"srcn\":2,\"src\":\"cdrom\""), std::string::npos);
  const std::string cyc = std::to_string(numbers_after(r, "cycle")[0]);
  // Since the four notes share one cycle, the bounds can be tested exactly: the lower one includes
  // that cycle and the upper one excludes it. An upper bound of 0 is a real limit, not a missing
  // one, and a count of 0 acts as 1.
  struct Case {
    std::string args;
    const char* emitted;
  } cases[] = {
      {"\"cyc_lo\":\"" + cyc + "\",\"cyc_hi\":\"" + cyc + "\"", "0"},  // [lo, hi) is empty
      {"\"cyc_lo\":\"" + cyc + "\"", "4"},
      {"\"cyc_hi\":\"0x0\"", "0"},
      {"\"count\":2", "2"},
      {"\"count\":0", "1"},
      {"\"src\":10", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(ask(cmd("devtrace_dump", 2, c.args)), "emitted"), c.emitted) << c.args;
  EXPECT_EQ(ask(cmd("devtrace_ctl", 3, "\"arm\":0,\"reset\":1")), "{\"id\":3,\"ok\":true,\"armed\":0,\"total\":0}\n");
  // The note after disarming must leave the total at the 0 set by the reset.
  device_trace_note(0, 0);
  EXPECT_EQ(device_trace_total(), 0u);
}

// ---- Memory cards ------------------------------------------------------------

class CardDiag : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test::write_file(dir / "bios.bin", tw_test::make_bios());
    // The BIOS file has to exist before the bus is attached, because the bus gets its path here.
    tw_test::attach_fresh_bus(cpu, (dir / "bios.bin").c_str());
    sio_init();
    psx_i_stat = 0;
    MemcardSlotConfig cfg{nullptr, 1, nullptr, 0};
    memcard_init_slots(dir.str().c_str(), &cfg);
    card_read_summary_reset();
    card_data_writes_reset();
  }
  // Runs before the fixture's members are destroyed, so the cards are flushed while their
  // temporary folder still exists.
  void TearDown() override { memcard_flush_all(); }
  tw_test::TempDir dir;
  CPUState cpu{};
  sio_test::Guest g;
};

// The summary stops at 32 entries and drops later ones instead of overwriting, so of 40 reads the
// last kept is number 31. Its bytes are 31 + k, which print as 1F to 2E.
TEST_F(CardDiag, ReadSummaryKeepsTheFirst32) {
  uint8_t data[16];
  for (int i = 0; i < 40; ++i) {
    for (int k = 0; k < 16; ++k) data[k] = static_cast<uint8_t>(i + k);
    card_read_summary_record(0, 0x52, static_cast<uint16_t>(i), 0x11, 128, data);
  }
  const std::string r = ask(cmd("card_read_summary", 1));
  EXPECT_EQ(field(r, "count"), "32");
  EXPECT_EQ(field(r, "cap"), "32");
  const auto seqs = numbers_after(r, "seq");
  ASSERT_EQ(seqs.size(), 32u);
  EXPECT_EQ(seqs.back(), 31u);
  EXPECT_NE(r.find("\"data_peek\":\"1F202122232425262728292A2B2C2D2E\"}]}"), std::string::npos) << r;
  EXPECT_EQ(ask(cmd("card_read_summary_reset", 2)), "{\"id\":2,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("card_read_summary", 3)), "count"), "0");
  // A read through the port lands in the summary.
  g.transfer(0, {0x81, 'R', 0, 0, 0, 3, 0, 0, 0, 0});
  std::vector<uint8_t> rd = {0x81, 'R', 0, 0, 0, 3};
  rd.resize(140, 0);
  g.transfer(0, rd);
  EXPECT_NE(ask(cmd("card_read_summary", 4)).find("\"cmd\":\"0x52\",\"sector\":3,"), std::string::npos);
}

TEST_F(CardDiag, DataWriteWatchRecordsOneMatchingStore) {
  EXPECT_EQ(ask(cmd("card_data_writes", 1)),
            "{\"id\":1,\"ok\":true,\"total_seq\":0,\"avail\":0,\"count\":0,\"entries\":[]}\n");
  EXPECT_EQ(g_debug_store_hooks & DEBUG_STORE_HOOK_CARD_DATA, 0u);
  // Arms a watch for a single store of the byte 0x5A. The other arguments are saved with the match
  // and come back as mc_state 10, mc_idx 7 and slot 1.
  card_data_writes_arm(0x5A, 10, 7, 1);
  EXPECT_NE(g_debug_store_hooks & DEBUG_STORE_HOOK_CARD_DATA, 0u);
  // Only the low byte of the stored value is compared, whatever the width, so the word 0x15A
  // matches. That match ends the watch, which is why the exact 0x5A after it leaves the total at
  // 1.
  struct Case {
    uint32_t addr, value;
    int width;
    uint64_t total_after;
  } cases[] = {
      {0x80040000, 0x12, 1, 0},
      {0x80040004, 0x15A, 4, 1},  // its low byte matches
      {0x80040008, 0x5A, 1, 1},   // disarmed by the first match
  };
  for (const auto& c : cases) {
    if (c.width == 1) psx_write_byte(c.addr, c.value);
    else psx_write_word(c.addr, c.value);
    uint64_t seq = 0;
    // Only the running total is wanted, so the other two outputs are passed as null.
    card_data_writes_get(nullptr, &seq, nullptr);
    EXPECT_EQ(seq, c.total_after) << std::hex << c.addr;
  }
  EXPECT_EQ(g_debug_store_hooks & DEBUG_STORE_HOOK_CARD_DATA, 0u);
  const std::string r = ask(cmd("card_data_writes", 2, "\"count\":0"));
  EXPECT_NE(r.find("\"count\":1,\"entries\":[{\"seq\":0,"), std::string::npos) << r;
  // The entry holds the physical address and the full stored word, not just the byte that matched.
  EXPECT_NE(r.find("\"addr\":\"0x00040004\",\"value\":\"0x0000015A\",\"width\":4,\"mc_state\":10,\"mc_idx\":7,\"slot\":1"),
            std::string::npos)
      << r;
  EXPECT_EQ(ask(cmd("card_data_writes_reset", 3)), "{\"id\":3,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("card_data_writes", 4)), "avail"), "0");
}

TEST_F(CardDiag, BufferDumpAndStatus) {
  // A card is 131072 bytes. That offset itself passes the range check and fails at the read, while
  // one more is a bad offset. Lengths running past the end are shortened, as in 131072 - 131000 =
  // 72, and the default length is 256.
  struct Case {
    const char* args;
    const char* error;
    int len;
  } cases[] = {
      {"\"slot\":2", "bad slot", 0},
      {"\"slot\":-1", "bad slot", 0},
      {"\"offset\":-1", "bad offset", 0},
      {"\"offset\":131073", "bad offset", 0},
      {"\"len\":0", "bad len", 0},
      {"\"offset\":131072", "slot empty or read failed", 0},
      {"\"slot\":1", "slot empty or read failed", 0},
      {"\"offset\":131000,\"len\":256", nullptr, 72},
      {"\"len\":999999", nullptr, 131072},
      {"", nullptr, 256},
  };
  for (const auto& c : cases) {
    const std::string r = ask(cmd("card_buffer_dump", 1, c.args));
    if (c.error) {
      EXPECT_EQ(r, std::string("{\"id\":1,\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.args;
    } else {
      EXPECT_EQ(field(r, "len"), std::to_string(c.len)) << c.args;
      // Two hex digits per byte, plus the two quotes that field() keeps.
      EXPECT_EQ(field(r, "hex").size(), static_cast<size_t>(2 * c.len + 2)) << c.args;
    }
  }
  // The card begins with the letters MC, bytes 4D 43. This command prints hex in lower case,
  // whereas mc_status below uses upper case.
  EXPECT_EQ(field(ask(cmd("card_buffer_dump", 2, "\"len\":2")), "hex"), "\"4d43\"");
  const std::string s = ask(cmd("mc_status", 3));
  const std::string s0 = field(s, "slot0"), s1 = field(s, "slot1");
  EXPECT_EQ(field(s0, "present"), "true");
  EXPECT_EQ(field(s0, "magic"), "\"MC\"");
  EXPECT_EQ(field(s0, "magic_hex"), "\"4D43\"");
  EXPECT_EQ(field(s1, "present"), "false");
  EXPECT_EQ(field(s1, "magic"), "\"??\"");
  EXPECT_EQ(field(s1, "magic_hex"), "\"0000\"");
}

TEST_F(CardDiag, TransactionsHandoffAndEmptyRings) {
  const std::string before = ask(cmd("card_txn_dump", 1));
  EXPECT_EQ(field(before, "open"), "false");
  // Other tests in the same program may already have closed transactions, so later checks are
  // relative to this count. The exact empty reply is compared only if there were none.
  const uint64_t closed = std::stoull(field(before, "total_closed"));
  if (closed == 0) {
    EXPECT_EQ(before, "{\"id\":1,\"ok\":true,\"total_closed\":0,\"open\":false,\"slot_filter\":-1,\"count\":0,"
                      "\"entries\":[],\"emitted\":0}\n");
  }
  g.transfer(0, {0x81, 'S', 0, 0, 0, 0, 0, 0, 0});
  // One open on slot 0: a filter for slot 1 shows nothing.
  g.select(0);
  g.xfer(0x81);
  g.xfer('S');
  std::string r = ask(cmd("card_txn_dump", 2, "\"slot\":1"));
  EXPECT_EQ(field(r, "emitted"), "0") << r;
  // The slot filter affects the entries only; the open flag and the closed total still cover both
  // slots.
  EXPECT_EQ(field(r, "open"), "true");
  EXPECT_EQ(field(r, "total_closed"), std::to_string(closed + 1));
  r = ask(cmd("card_txn_dump", 3, "\"count\":-5"));
  // A negative count is raised to 1 and limits the closed transactions only. The live one is
  // printed in addition, which makes 2 emitted.
  EXPECT_EQ(field(r, "count"), "1");
  EXPECT_EQ(field(r, "emitted"), "2") << r;
  EXPECT_EQ(count_of(r, "\"live\":true"), 1u);
  EXPECT_NE(r.find("\"cmd\":\"0x53\""), std::string::npos);
  EXPECT_NE(r.find("\"end_reason\":\"success\""), std::string::npos);
  // Ends the open transaction so that it does not carry over into a later test.
  g.deselect();
  EXPECT_EQ(field(ask(cmd("card_handoff", 4, "\"count\":-3")), "count"), "0");
  EXPECT_EQ(ask(cmd("card_trace_dump", 5, "\"addr_lo\":\"0x10\"")),
            "{\"id\":5,\"ok\":true,\"total\":0,\"count\":200,\"filtered\":1,\"entries\":[]}\n");
  EXPECT_EQ(ask(cmd("card_mgr_trace", 6)), "{\"id\":6,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n");
}

// Records are pushed straight into the ring, so the window logic is tested without running guest
// code. The first must get sequence number 0, so nothing may have been pushed earlier in the
// program.
TEST(CardMgr, WindowOverTheSeam) {
  for (uint32_t i = 0; i < 10; ++i) {
    CardMgrTraceRecord rec{};
    rec.func = 0x80000000 + i;
    rec.words[23] = i;
    card_mgr_trace_push_for_test(&rec);
  }
  // The before bound is exclusive and the window ends just under it: before 5 with count 2 gives 3
  // and 4. A bound past the end is pulled back to the newest record, 0 leaves nothing, and newest
  // reverses the order without changing the selection.
  struct Case {
    const char* args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"\"count\":3", {7, 8, 9}},
      {"\"count\":3,\"newest\":1", {9, 8, 7}},
      {"\"count\":2,\"before\":5", {3, 4}},
      {"\"count\":99,\"before\":99", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"\"count\":0,\"before\":0", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers_after(ask(cmd("card_mgr_trace", 1, c.args)), "seq"), c.seqs) << c.args;
  // The last of a record's 24 words is printed as the closing field, so this checks both the value
  // 9 and the end of the list.
  EXPECT_NE(ask(cmd("card_mgr_trace", 2, "\"count\":1")).find("\"s756c\":\"0x00000009\"}]}"), std::string::npos);
  EXPECT_EQ(ask(cmd("card_mgr_clear", 3)), "{\"id\":3,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("card_mgr_trace", 4)), "total"), "0");
}

// ---- Serial port -------------------------------------------------------------

TEST_F(CardDiag, SerialPortWindowsAndInterruptSources) {
  const SioIrqEntry* ring = nullptr;
  int32_t head = 0;
  // Refreshes the ring pointer and head on each call and returns the number of interrupts so far,
  // which the loops below use as their progress counter.
  auto irqs = [&] { return sio_get_irq_ring(&ring, &head); };
  sio_connect_pad(0);
  // Restarting the byte numbering gives the interrupts raised here low sequence numbers, which the
  // windows further down depend on.
  g_sio_byte_seq = 0;
  const uint32_t base = irqs();
  // Ten card interrupts, then ten pad interrupts.
  const std::vector<uint8_t> card = {0x81, 'S', 0, 0, 0, 0, 0, 0, 0}, pad = {0x01, 0x42, 0, 0, 0};
  // The targets are absolute counts, so the second round starts where the first ended. Commands
  // repeat until the target is reached, and the inner check stops mid-command to land on exactly
  // ten of each kind. The guard ends the test if interrupts stop coming.
  for (uint32_t want : {base + 10, base + 20}) {
    for (int guard = 0; irqs() < want; ++guard) {
      ASSERT_LT(guard, 20);
      g.select(0);
      for (uint8_t b : want == base + 10 ? card : pad)
        if (irqs() < want) g.xfer(b);
      g.deselect();
    }
  }
  ASSERT_EQ(irqs(), base + 20);
  std::string r = ask(cmd("sio_irq_dump", 1, "\"src\":2,\"count\":20"));
  // The shown field counts the entries looked at and emitted those that pass the source filter,
  // here 20 and 10. Source 2 is the pad and 1 the card.
  EXPECT_EQ(field(r, "shown"), "20");
  EXPECT_EQ(field(r, "emitted"), "10");
  EXPECT_EQ(count_of(r, "\"src\":\"pad\""), 10u);
  EXPECT_EQ(field(ask(cmd("sio_irq_dump", 2, "\"src\":1,\"count\":20")), "emitted"), "10");

  const uint32_t held = std::min<uint32_t>(irqs(), SIO_DIAG_RING);
  // Each range is byte_seq minus before to byte_seq plus after. In the first, 5 - 8 stops at 0
  // instead of wrapping, and the default after of 16 gives 21. Negative widths act as 0, so the
  // second covers byte 3 alone.
  struct Window {
    std::string args;
    uint64_t lo, hi;  // byte sequence range expected
  } windows[] = {
      {"\"byte_seq\":5,\"before\":8", 0, 21},  // starts at 0
      {"\"byte_seq\":3,\"before\":-3,\"after\":-1", 3, 3},  // ends at byte_seq
      {"\"byte_seq\":12,\"before\":2,\"after\":3", 10, 15},
  };
  for (const auto& w : windows) {
    r = ask(cmd("sio_irq_window", 3, w.args));
    const auto seen = numbers_after(r, "byte_seq");
    for (size_t k = 1; k < seen.size(); ++k) {  // [0] is the header's own
      const uint64_t b = seen[k];
      EXPECT_GE(b, w.lo) << w.args;
      EXPECT_LE(b, w.hi) << w.args;
    }
    size_t in = 0;
    // The ring may still hold interrupts from before this test, so the expected number is counted
    // from the ring itself. Unsigned subtraction and the mask find the oldest entry even when head
    // is smaller than held, which needs a power-of-two ring size.
    for (uint32_t i = 0; i < held; ++i) {
      const SioIrqEntry& e = ring[(uint32_t(head) - held + i) & (SIO_DIAG_RING - 1)];
      in += e.byte_seq >= w.lo && e.byte_seq <= w.hi;
    }
    // Without this, a window that matched nothing would pass the comparison below with 0 on both
    // sides.
    EXPECT_GT(in, 0u) << w.args;
    EXPECT_EQ(field(r, "emitted"), std::to_string(in)) << w.args;
  }
  for (const char* c : {"sio_irq_window", "sio_ctrl_reg_window", "sio_pc_window"})
    EXPECT_EQ(ask(cmd(c, 4, "\"byte_seq\":-1")), "{\"id\":4,\"ok\":false,\"error\":\"missing byte_seq\"}\n") << c;
  EXPECT_EQ(ask(cmd("sio_irq_window", 4)), "{\"id\":4,\"ok\":false,\"error\":\"missing byte_seq\"}\n");
  EXPECT_EQ(ask(cmd("sio_trace_window", 5)), "{\"id\":5,\"ok\":false,\"error\":\"missing seq\"}\n");

  // The byte trace: a window past the newest record ends there.
  const SioTraceEntry* tr = nullptr;
  const uint32_t bytes = sio_get_trace(&tr, &head);
  // The window starts 100 below the newest byte and ends well past it. Since the expected result
  // is the full trace, the check suits a run with at most 101 bytes traced.
  r = ask(cmd("sio_trace_window", 6, "\"seq\":" + std::to_string(bytes + 100) + ",\"before\":200"));
  EXPECT_EQ(field(r, "emitted"), std::to_string(bytes)) << r;
  r = ask(cmd("sio_trace", 7, "\"count\":3"));
  EXPECT_EQ(field(r, "count"), "3");
  EXPECT_EQ(numbers_after(r, "seq").back(), bytes);  // bytes are numbered from 1

  r = ask(cmd("sio_state", 8));
  EXPECT_NE(field(r, "mc_cmds"), "\"0\"");
  EXPECT_EQ(field(ask(cmd("pace_state", 9)), "sio_model"), "\"cycle_paced\"");
  // The burst counters stay at 0 throughout the run, so the reason for the last break is reported
  // as n/a.
  EXPECT_EQ(ask(cmd("sio_burst_stats", 10)),
            "{\"id\":10,\"ok\":true,\"calls\":0,\"iters_total\":0,\"iter_max\":0,\"break_idle\":0,\"break_mode_clear\":0,"
            "\"break_capped\":0,\"fires_in_burst\":0,\"last_iters\":0,\"last_break_reason\":\"n/a\"}\n");
  EXPECT_NE(field(ask(cmd("sio_arm_audit", 11)), "by_device").find("\"card\":{\"tx_total\":"), std::string::npos);
  for (const char* c : {"sio_pc_trace", "chain_trace"})
    EXPECT_EQ(ask(cmd(c, 12)), "{\"id\":12,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n") << c;
}

// Thirty pushed records carry byte numbers 0 to 29, so window sizes can be worked out by hand:
// byte 5 with 8 before and the default 16 after covers 0 to 21, which is 22 records.
TEST(SioCtrlReg, TraceAndWindowOverTheSeam) {
  EXPECT_EQ(ask(cmd("sio_ctrl_reg_trace", 1)), "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
  for (uint32_t i = 0; i < 30; ++i) {
    SioCtrlRegRecord rec{};
    rec.byte_seq = i;
    rec.value = 0x1000 + i;
    sio_ctrl_reg_push_for_test(&rec);
  }
  struct Case {
    const char* cmd;
    const char* args;
    const char* count_key;
    const char* count;
  } cases[] = {
      {"sio_ctrl_reg_trace", "\"count\":0", "available", "30"},
      {"sio_ctrl_reg_window", "\"byte_seq\":5,\"before\":8", "emitted", "22"},
      {"sio_ctrl_reg_window", "\"byte_seq\":29,\"after\":-1,\"before\":0", "emitted", "1"},
      {"sio_ctrl_reg_window", "\"byte_seq\":100", "emitted", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(field(ask(cmd(c.cmd, 2, c.args)), c.count_key), c.count) << c.args;
  // Unlike several other commands, this one takes a count of 0 literally: it reports 30 available
  // and prints no entries.
  EXPECT_EQ(count_of(ask(cmd("sio_ctrl_reg_trace", 3, "\"count\":0")), "\"value\""), 0u);
  EXPECT_EQ(count_of(ask(cmd("sio_ctrl_reg_trace", 3, "\"count\":5")), "\"value\""), 5u);
  EXPECT_EQ(ask(cmd("sio_ctrl_reg_clear", 4)), "{\"id\":4,\"ok\":true}\n");
  EXPECT_EQ(field(ask(cmd("sio_ctrl_reg_trace", 5)), "total"), "0");
}

TEST_F(CardDiag, EventControlBlocksAndImaskTrace) {
  // Without a CPU the snapshot has no guest memory to read, so it must answer with an error.
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(ask(cmd("evcb_snapshot", 1)), "{\"id\":1,\"ok\":false,\"error\":\"no cpu ptr\"}\n");
  debug_server_set_cpu(&cpu);
  // The word at 0x120 holds the table's address and the one at 0x124 its size in bytes. Forty
  // entries of seven words are filled with their own index, more than the snapshot prints, so the
  // limit shows up and not the end of the data.
  psx_write_word(0x80000120, 0x80003000);
  for (uint32_t i = 0; i < 40 * 7; ++i) psx_write_word(0x80003000 + 4 * i, i);
  // An entry takes 28 bytes and only whole ones count: 27 gives 0 and 923 / 28 gives 32. A size of
  // 2000 has room for 71 but is held to 32.
  struct Case {
    uint32_t size;
    size_t entries;
  } cases[] = {{2000, 32}, {923, 32}, {27, 0}, {28, 1}, {0, 0}};
  for (const auto& c : cases) {
    psx_write_word(0x80000124, c.size);
    const std::string r = ask(cmd("evcb_snapshot", 2));
    EXPECT_EQ(count_of(r, "\"fhandler\""), c.entries) << c.size;
    EXPECT_EQ(field(r, "evcb_base"), "\"0x80003000\"");
    if (c.entries) {
      EXPECT_NE(r.find("{\"i\":0,\"class\":\"0x00000000\",\"status\":\"0x00000001\""), std::string::npos);
    }
  }
  // The server keeps a bare pointer to the fixture's CPU, so it must be cleared before that object
  // is destroyed with the test.
  debug_server_set_cpu(nullptr);
  EXPECT_EQ(ask(cmd("evcb_walk_stats", 3)),
            "{\"id\":3,\"ok\":true,\"total\":0,\"entry_count\":0,\"exit_count\":0,\"unwound_count\":0,"
            "\"pending_active\":0,\"ring_cap\":4096,\"max_entries\":32}\n");

  std::string r = ask(cmd("imask_trace", 4));
  EXPECT_EQ(field(r, "total"), "0");
  EXPECT_EQ(field(r, "count"), "0");
  // 0x1F801074 is the interrupt mask register. The first store sets bit 7 and the second clears
  // it, so just one of the two entries passes the filter at the end.
  psx_write_word(0x1F801074, 0x81);
  psx_write_word(0x1F801074, 0x01);
  r = ask(cmd("imask_trace", 5, "\"count\":-1"));
  // A count of -1 becomes 1 and selects the newest change, from 0x081 to 0x001.
  EXPECT_EQ(field(r, "count"), "1");
  EXPECT_NE(r.find("\"old\":\"0x081\",\"new\":\"0x001\""), std::string::npos) << r;
  r = ask(cmd("imask_trace", 6, "\"only_b7c\":1"));
  EXPECT_EQ(count_of(r, "\"b7c\":1"), 1u);
  EXPECT_EQ(count_of(r, "\"old\""), 1u);
}

}  // namespace

// ---- Write trace ---------------------------------------------------------------

namespace {

// Runs each test on a fresh bus with the write trace started. Stopping it in teardown takes its
// store hook off again, so that tests on another bus are not traced.
class WriteTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    tw_test::write_file(dir / "bios.bin", tw_test::make_bios());
    tw_test::attach_fresh_bus(cpu, (dir / "bios.bin").c_str());
    write_trace_start();
  }
  void TearDown() override { write_trace_stop(); }
  tw_test::TempDir dir;
  CPUState cpu{};
};

TEST_F(WriteTrace, RangeTable) {
  // Starting the trace installs 22 ranges of its own, which is why the hook bit is already set
  // before a range is added.
  EXPECT_EQ(ask(cmd("wtrace_stats", 1)),
            "{\"id\":1,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,\"ranges\":22}\n");
  EXPECT_NE(g_debug_store_hooks & DEBUG_STORE_HOOK_WRITE_CHECK, 0u);
  // The requests run in order and share one table. An empty range, with lo equal to hi, replaces
  // the built-in ranges with none. Deleting slot 0 moves the later ranges down, so 0x300 becomes
  // slot 0 and slot 2 no longer exists. The arm and disarm names act like add and del.
  struct Case {
    std::string request;
    std::string reply;
  } cases[] = {
      {cmd("wtrace_range", 2, "\"lo\":\"0x80001000\",\"hi\":\"0x80001000\""),
       "{\"id\":2,\"ok\":true,\"lo\":\"0x00001000\",\"hi\":\"0x00001000\"}\n"},
      {cmd("wtrace_ranges", 3), "{\"id\":3,\"ok\":true,\"count\":0,\"ranges\":[]}\n"},
      {cmd("wtrace_add", 4, "\"lo\":\"0x10\""), "{\"id\":4,\"ok\":false,\"error\":\"missing hi\"}\n"},
      {cmd("wtrace_arm", 4, "\"hi\":\"0x10\""), "{\"id\":4,\"ok\":false,\"error\":\"missing lo\"}\n"},
      {cmd("wtrace_add", 5, "\"lo\":\"0x100\",\"hi\":\"0x200\""),
       "{\"id\":5,\"ok\":true,\"slot\":0,\"lo\":\"0x00000100\",\"hi\":\"0x00000200\"}\n"},
      {cmd("wtrace_add", 5, "\"lo\":\"0x300\",\"hi\":\"0x400\""),
       "{\"id\":5,\"ok\":true,\"slot\":1,\"lo\":\"0x00000300\",\"hi\":\"0x00000400\"}\n"},
      {cmd("wtrace_arm", 5, "\"lo\":\"0x500\",\"hi\":\"0x600\""),
       "{\"id\":5,\"ok\":true,\"slot\":2,\"lo\":\"0x00000500\",\"hi\":\"0x00000600\"}\n"},
      {cmd("wtrace_del", 6, "\"slot\":0"), "{\"id\":6,\"ok\":true}\n"},
      {cmd("wtrace_ranges", 7),
       "{\"id\":7,\"ok\":true,\"count\":2,\"ranges\":[{\"slot\":0,\"lo\":\"0x00000300\",\"hi\":\"0x00000400\"},"
       "{\"slot\":1,\"lo\":\"0x00000500\",\"hi\":\"0x00000600\"}]}\n"},
      {cmd("wtrace_disarm", 8, "\"slot\":2"), "{\"id\":8,\"ok\":false,\"error\":\"invalid slot\"}\n"},
      {cmd("wtrace_del", 8), "{\"id\":8,\"ok\":false,\"error\":\"invalid slot\"}\n"},
      {cmd("wtrace_disarm_all", 9), "{\"id\":9,\"ok\":true}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  // With the table empty there is nothing to compare stores against, so the hook bit goes off.
  EXPECT_EQ(g_debug_store_hooks & DEBUG_STORE_HOOK_WRITE_CHECK, 0u);
  // The table holds 64 ranges, and equal ones are not merged, so repeating the same request fills
  // it.
  for (int i = 0; i < 64; ++i) ask(cmd("wtrace_add", 10, "\"lo\":\"0x10\",\"hi\":\"0x20\""));
  EXPECT_EQ(ask(cmd("wtrace_add", 11, "\"lo\":\"0x10\",\"hi\":\"0x20\"")),
            "{\"id\":11,\"ok\":false,\"error\":\"max ranges reached\"}\n");
  EXPECT_EQ(field(ask(cmd("wtrace_ranges", 12)), "count"), "64");
  // Stopping removes the hook even though 64 ranges are still set.
  write_trace_stop();
  EXPECT_EQ(g_debug_store_hooks & DEBUG_STORE_HOOK_WRITE_CHECK, 0u);
}

TEST_F(WriteTrace, StoresInRangesAreRecordedInOrder) {
  EXPECT_EQ(ask(cmd("wtrace_dump", 1)), "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}\n");
  // The upper bound is exclusive and both bounds are reduced to physical addresses, so this range
  // is the single word at 0x1FF004.
  ask(cmd("wtrace_range", 2, "\"lo\":\"0x801FF004\",\"hi\":\"0x801FF008\""));
  // The trace takes the return address from register 31 of this CPU, so the pointer has to be set
  // before the stores.
  debug_server_set_cpu(&cpu);
  cpu.gpr[31] = 0x80012345;
  for (uint32_t v = 1; v <= 10; ++v) psx_write_word(0x801FF004, v);
  psx_write_word(0x801FF008, 99);  // outside the range
  // Uses the address without segment bits and hits the word's last byte, so it becomes record 10.
  // The store to 0x801FF008 takes no sequence number.
  psx_write_byte(0x001FF007, 0xAB);
  debug_server_set_cpu(nullptr);
  // Filters apply before the count. From 0x1FF005 upward only the byte store at 0x1FF007 remains,
  // and below it only the word stores, of which the first two are shown. A count of 0 acts as 1,
  // and newest lists from the latest backwards.
  struct Case {
    std::string args;
    std::vector<uint64_t> seqs;
  } cases[] = {
      {"", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"\"count\":0", {0}},
      {"\"count\":5000", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"\"count\":3,\"newest\":1", {10, 9, 8}},
      {"\"addr_lo\":\"0x1FF005\"", {10}},
      {"\"addr_hi\":\"0x1FF005\",\"count\":2", {0, 1}},
      {"\"frame_lo\":99999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(numbers_after(ask(cmd("wtrace_dump", 3, c.args)), "seq"), c.seqs) << c.args;
  const std::string r = ask(cmd("wtrace_dump", 4, "\"count\":2"));
  // The old value is the one left by the store before, so the second record goes from 1 to 2.
  EXPECT_NE(r.find("{\"seq\":1,\"addr\":\"0x001FF004\",\"old\":\"0x00000001\",\"new\":\"0x00000002\",\"ra\":\"0x80012345\""),
            std::string::npos)
      << r;
  // The newest record is the byte store, hence width 1, and a channel of -1 marks a store that did
  // not come from DMA.
  EXPECT_NE(ask(cmd("wtrace_dump", 5, "\"newest\":1,\"count\":1")).find("\"w\":1,\"dma_ch\":-1}"), std::string::npos);
  EXPECT_EQ(field(ask(cmd("wtrace_stats", 6)), "newest_seq"), "10");

  // The fatal freeze dump's writer: the entries as a JSON array.
  const fs::path out = dir / "wtrace.json";
  const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Writes the newest four records, 7 to 10, oldest first, so the last new value is the 0xAB of
  // the byte store.
  EXPECT_EQ(debug_server_freeze_dump_wtrace_json(fd, 4), 0);
  close(fd);
  // A real JSON parser reads the file, so a misplaced comma or bracket fails the test where a text
  // search might not notice. This needs python3 on the path.
  const std::string check = "python3 -c 'import json,sys\ne=json.load(open(sys.argv[1]))\nprint(len(e), e[0][\"seq\"], "
                            "e[-1][\"new\"])' " + out.string();
  FILE* py = popen(check.c_str(), "r");
  char line[128] = {};
  ASSERT_NE(py, nullptr);
  EXPECT_NE(std::fgets(line, sizeof line, py), nullptr);
  pclose(py);
  EXPECT_STREQ(line, "4 7 0x000000AB\n");

  EXPECT_EQ(ask(cmd("wtrace_clear", 7)), "{\"id\":7,\"ok\":true}\n");
  // Truncating removes the four earlier entries, so the file shows just what an empty trace
  // writes: a valid empty array.
  const int fd2 = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(debug_server_freeze_dump_wtrace_json(fd2, 4), 0);
  close(fd2);
  EXPECT_EQ(tw_test::read_text(out), "[]");
}

}  // namespace
