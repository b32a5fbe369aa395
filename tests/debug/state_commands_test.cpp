// The accelerator, counter and history reports through the dispatch seam:
// switches take only 0 and 1, the transfer histories keep their full counts
// and stay well-formed when full, and the word-array appender never runs
// past its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/timing/psx_cycles.h"
#include "debug/debug_commands.h"
#include "debug/debug_server.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/core/gpu_diag.h"

namespace {

std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

// Returns the raw text after the first occurrence of the key, up to the next comma or closing
// brace, so string values keep their quotes and an array is cut at its first comma. The quote put
// before the key keeps "enabled" from matching inside "horizon_enabled".
std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}') ++e;
  return reply.substr(v, e - v);
}

// The search moves on by one character after a hit; the pieces counted below cannot overlap
// themselves, so each occurrence counts once.
size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// Each switch command in turn: 1 and 0 apply, -1 (absent), 2 and 65536
// leave the state the reply then shows.
TEST(StateCommands, SwitchesTakeOnlyZeroAndOne) {
  const int32_t idle_before = g_idle_skip_enabled;
  // The rows build on each other, so their order matters. The 2 arrives while idle_skip is on and
  // the 65536 while it is off, where taking any nonzero value as on would show 1. The refused
  // extra of 7 is checked two rows later, by a query expecting the 1 that switch held before the
  // table ran.
  struct Step {
    const char* request;
    const char* key;
    const char* value;
  } steps[] = {
      {"{\"cmd\":\"idle_skip\",\"id\":1,\"enable\":1}", "enabled", "1"},
      {"{\"cmd\":\"idle_skip\",\"id\":1,\"enable\":2}", "enabled", "1"},
      {"{\"cmd\":\"idle_skip\",\"id\":1}", "enabled", "1"},
      {"{\"cmd\":\"idle_skip\",\"id\":1,\"enable\":0}", "enabled", "0"},
      {"{\"cmd\":\"idle_skip\",\"id\":1,\"enable\":65536}", "enabled", "0"},
      {"{\"cmd\":\"vsync_query_hle\",\"id\":1,\"enable\":1,\"horizon\":0,\"extra\":7}", "enabled", "1"},
      {"{\"cmd\":\"vsync_query_hle\",\"id\":1}", "horizon_enabled", "0"},
      {"{\"cmd\":\"vsync_query_hle\",\"id\":1}", "extra_horizon_enabled", "1"},
      {"{\"cmd\":\"vsync_query_hle\",\"id\":1,\"enable\":-1,\"horizon\":1,\"extra\":0}", "horizon_enabled", "1"},
      {"{\"cmd\":\"vsync_query_hle\",\"id\":1}", "extra_horizon_enabled", "0"},
      {"{\"cmd\":\"vsync_query_hle\",\"id\":1,\"enable\":0,\"extra\":1}", "enabled", "0"},
      {"{\"cmd\":\"data_shards\",\"id\":1,\"enable\":1}", "enabled", "1"},
      {"{\"cmd\":\"data_shards\",\"id\":1,\"enable\":5}", "enabled", "1"},
      {"{\"cmd\":\"data_shards\",\"id\":1,\"enable\":0}", "enabled", "0"},
  };
  for (const Step& s : steps) {
    const std::string r = ask(s.request);
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.rfind("{\"id\":1,\"ok\":true,", 0), 0u) << r;
    EXPECT_EQ(field(r, s.key), s.value) << s.request << " -> " << r;
  }
  // The getters' members come whole, last ones included.
  EXPECT_NE(field(ask("{\"cmd\":\"vsync_query_hle\",\"id\":2}"), "extra_horizon_cycles"), "<absent>");
  EXPECT_NE(field(ask("{\"cmd\":\"data_shards\",\"id\":2}"), "poison_stale"), "<absent>");
  // The switch is a global shared by the whole test process, so it gets its earlier value back.
  g_idle_skip_enabled = idle_before;
}

TEST(StateCommands, ReportsCarryTheirMembers) {
  // Values are not compared for these keys, only that each appears somewhere in the reply, nested
  // objects included.
  struct Case {
    const char* cmd;
    std::vector<const char*> keys;
  } cases[] = {
      {"unaligned_stats", {"relaxed", "loads", "stores", "last_pc", "last_addr"}},
      {"cycles_to_next_event", {"i_stat", "i_mask", "cycles_to_next_event", "timers", "cdrom", "dma", "sio"}},
      {"vblank_rate", {"cycle_paced_raise", "delivered", "pollhack_raise", "doff_min", "doff_max", "doff_cnt"}},
      {"kernel_bless",
       {"entries", "clean", "mismatch", "native_hits", "verifies", "invalidations", "patch_ranges", "patch_skips"}},
      {"idle_skip", {"enabled", "skips", "cycles_skipped", "last_pc", "last_quantum"}},
      {"pad_devices", {"sdl_joysticks", "devices", "players"}},
      {"input_lag", {"vsync", "low_latency_input", "samples"}},
      {"savestate_input_trace", {"total", "available", "entries"}},
  };
  for (const Case& c : cases) {
    const std::string r = ask(std::string("{\"cmd\":\"") + c.cmd + "\",\"id\":3}");
    EXPECT_EQ(r.rfind("{\"id\":3,\"ok\":true,", 0), 0u) << r;
    // A reply cut short would lose its closing brace and newline.
    EXPECT_EQ(r.substr(r.size() - 2), "}\n") << r;
    for (const char* k : c.keys) EXPECT_NE(field(r, k), "<absent>") << c.cmd << " " << k << ": " << r;
  }
  EXPECT_EQ(ask("{\"cmd\":\"input_lag\",\"id\":4,\"reset\":1}"), "{\"id\":4,\"ok\":true,\"reset\":true}\n");
  // With every interrupt masked, nothing is pending.
  EXPECT_EQ(field(ask("{\"cmd\":\"cycles_to_next_event\",\"id\":5}"), "i_mask"), "\"0x00000000\"");
  // 4294967295 is the largest 32-bit value and stands for no event ahead; it depends on the zero
  // mask checked just before.
  EXPECT_EQ(field(ask("{\"cmd\":\"cycles_to_next_event\",\"id\":5}"), "cycles_to_next_event"), "4294967295");
}

// Past 128 uploads and 32 reads the histories stop recording; the replies
// keep the full counts and list every held entry, closed.
TEST(StateCommands, TransferHistoriesWhenFull) {
  // Starting at the current count keeps i equal to the index of the entry being written, even when
  // entries were recorded earlier in the process. Entry 127 therefore gets x 127 and a first word
  // ending in 0x7F, and the calls for 128 to 139 find the history full.
  for (int i = gpu_get_a0_count(); i < 140; ++i) {
    gpu_a0_history_start(i & 1023, 7, 16, 2);
    gpu_a0_history_word(0x11110000u + uint32_t(i));
    gpu_a0_history_word(0x22220000u);
  }
  // The last held entry is 31, hence the first word 0xABCD001F expected below; the calls for 32 to
  // 39 add nothing.
  for (int i = gpu_get_c0_count(); i < 40; ++i) {
    gpu_c0_history_start(i, 9, 4, 4);
    gpu_c0_history_read(0xABCD0000u + uint32_t(i), 0);
    gpu_c0_history_read(0x12345678u, 1);
  }
  const std::string a0 = ask("{\"cmd\":\"a0_history\",\"id\":6}");
  EXPECT_EQ(a0.rfind("{\"id\":6,\"ok\":true,\"count\":128,\"uploads\":[{\"i\":0,", 0), 0u) << a0.substr(0, 200);
  EXPECT_EQ(occurrences(a0, "{\"i\":"), 128u);
  EXPECT_EQ(occurrences(a0, "\"stk\":[\"0x"), 128u);
  EXPECT_NE(a0.find("{\"i\":127,\"x\":127,\"y\":7,\"w\":16,\"h\":2,\"fw0\":\"0x1111007F\",\"fw1\":\"0x22220000\","),
            std::string::npos);
  // These brackets close, in order, the last stk list, its upload, the uploads list and the reply.
  EXPECT_EQ(a0.substr(a0.size() - 5), "]}]}\n");
  const std::string c0 = ask("{\"cmd\":\"c0_history\",\"id\":7}");
  EXPECT_EQ(c0.rfind("{\"id\":7,\"ok\":true,\"count\":32,\"reads\":[", 0), 0u) << c0.substr(0, 200);
  EXPECT_EQ(occurrences(c0, "{\"i\":"), 32u);
  EXPECT_NE(c0.find("\"fw0\":\"0xABCD001F\",\"fw1\":\"0x12345678\",\"reads\":2}]}\n"), std::string::npos) << c0;
}

TEST(StateCommands, WordArraysStayInsideTheirBuffer) {
  const uint32_t words[8] = {1, 2, 3, 0xDEADBEEF, 5, 6, 7, 8};
  // A word takes 12 characters, plus a comma between words. At size 40 the bracket and first word
  // use 13, the second word brings that to 26, past the limit of 24, and only the closing bracket
  // follows.
  struct Case {
    size_t size, start, count;
    const char* text;
  } cases[] = {
      {64, 0, 0, "[]"},
      {64, 2, 2, "xx[\"0x00000001\",\"0x00000002\"]"},
      {40, 0, 8, "[\"0x00000001\",\"0x00000002\"]"},  // stops once 24 characters are used
      {17, 0, 8, "[]"},
      {200, 0, 8, nullptr},
  };
  for (const Case& c : cases) {
    // Eight guard bytes follow the size the appender is told, so an overrun shows up as a changed
    // '#' instead of corrupting memory.
    std::vector<char> buf(c.size + 8, '#');
    std::memcpy(buf.data(), "xx", 2);
    size_t pos = c.start;
    append_word_array(buf.data(), c.size, &pos, words, c.count);
    const std::string text(buf.data(), pos);
    // A null text marks the case where only the bounds and the closing are checked.
    if (c.text) {
      EXPECT_EQ(text, c.text) << c.size;
    }
    EXPECT_EQ(text.back(), ']');
    // The position ends on the terminator without counting it, so a later append can continue from
    // there.
    EXPECT_EQ(buf[pos], '\0');
    EXPECT_LT(pos, c.size);
    for (size_t i = c.size; i < buf.size(); ++i) ASSERT_EQ(buf[i], '#') << "written past the buffer";
  }
}

}  // namespace
