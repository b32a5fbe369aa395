// Run-control commands through the dispatch seam, and the server's entry
// points before it was ever started.
#include <gtest/gtest.h>

#include <string>

#include "core/diag_hooks.h"
#include "debug/debug_commands.h"
#include "debug/debug_cpu.h"
#include "debug/debug_server.h"
#include "host/frame_body.h"

namespace {

TEST(DebugCommands, RunControlReplies) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"{\"cmd\":\"pause\",\"id\":1}",
       "{\"id\":1,\"ok\":false,\"error\":\"pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, "
       "gpu_frame_dump, etc.) instead of synthesizing a snapshot\"}\n"},
      {"{\"cmd\":\"continue\",\"id\":2}",
       "{\"id\":2,\"ok\":false,\"error\":\"continue is removed (pause is removed; nothing to resume)\"}\n"},
      {"{\"cmd\":\"step\",\"id\":3}",
       "{\"id\":3,\"ok\":false,\"error\":\"step is removed; query a ring buffer over the window of interest "
       "instead of advancing N frames synchronously\"}\n"},
      {"{\"cmd\":\"run_to_frame\",\"id\":4}",
       "{\"id\":4,\"ok\":false,\"error\":\"run_to_frame is removed; use frame_range / read_frame_ram against the "
       "live frame ring buffer instead\"}\n"},
      {"{\"cmd\":\"turbo\",\"id\":5,\"enabled\":1}", "{\"id\":5,\"ok\":true,\"enabled\":1}\n"},
      {"{\"cmd\":\"turbo_state\",\"id\":6}", "{\"id\":6,\"ok\":true,\"enabled\":1}\n"},
      {"{\"cmd\":\"turbo\",\"id\":7,\"on\":0}", "{\"id\":7,\"ok\":true,\"enabled\":0}\n"},
      {"{\"cmd\":\"turbo\",\"id\":8}", "{\"id\":8,\"ok\":false,\"error\":\"missing enabled\"}\n"},
      {"{\"cmd\":\"no\\\"such\",\"id\":9}", "{\"id\":9,\"ok\":false,\"error\":\"unknown command\"}\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_server_dispatch_for_test(c.request), c.reply) << c.request;
  EXPECT_EQ(debug_server_turbo_enabled(), 0);
}

TEST(DebugCommands, NothingListensBeforeAStart) {
  debug_server_poll();
  debug_server_shutdown();
  debug_server_shutdown();
  int listening = 1, port = 0, err = 1;
  debug_server_get_status(&listening, &port, &err);
  EXPECT_EQ(listening, 0);
  EXPECT_EQ(port, 4370);
  EXPECT_EQ(err, 0);
  // Reply output outside a command goes nowhere.
  send_ok(1);
  EXPECT_EQ(debug_server_dispatch_for_test(""), "");
}

std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}') ++e;
  return reply.substr(v, e - v);
}

// The recorders with a registered CPU record: the counter advances once per
// recorded frame, the fingerprints follow the frames, the break fires once.
class Recorders : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_.gpr[4] = 0x11;
    cpu_.gpr[5] = 0x90;
    cpu_.gpr[6] = 0xA0;
    cpu_.gpr[29] = 0x801FFF00;
    cpu_.gpr[31] = 0x80010234;
  }
  void TearDown() override {
    debug_commands_stop();
    debug_server_set_cpu(nullptr);
  }
  CPUState cpu_{};
};

TEST_F(Recorders, FramesAreRecordedOnceAndFingerprintedInOrder) {
  const uint64_t before = s_frame_count;
  EXPECT_EQ(debug_server_record_frame(), 0);  // no buffers yet: the caller counts
  debug_commands_start();
  EXPECT_EQ(debug_server_record_frame(), 0);  // no CPU record yet
  EXPECT_EQ(s_frame_count, before);
  EXPECT_EQ(debug_server_dispatch_for_test("{\"cmd\":\"frame_fingerprint\",\"id\":1}"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n");
  debug_server_set_cpu(&cpu_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(debug_server_record_frame(), 1);
  EXPECT_EQ(s_frame_count, before + 5);
  const FrameHistoryEntry* e = debug_history_entry(before + 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->frame, uint32_t(before + 2));
  EXPECT_EQ(e->verify, -1);
  EXPECT_EQ(e->gpr[5], 0x90u);
  EXPECT_EQ(debug_history_entry(before + 5), nullptr);

  const std::string all = debug_server_dispatch_for_test("{\"cmd\":\"frame_fingerprint\",\"id\":2}");
  EXPECT_EQ(field(all, "total"), "5");
  for (uint64_t k = 1; k <= 5; ++k)
    EXPECT_NE(all.find("{\"frame\":" + std::to_string(before + k) + ","), std::string::npos) << all;
  const std::string some = ask(
      "{\"cmd\":\"frame_fingerprint\",\"id\":3,\"count\":2,\"frame_lo\":" + std::to_string(before + 2) + "}");
  EXPECT_NE(some.find("{\"frame\":" + std::to_string(before + 2) + ","), std::string::npos) << some;
  EXPECT_NE(some.find("{\"frame\":" + std::to_string(before + 3) + ","), std::string::npos) << some;
  EXPECT_EQ(some.find("{\"frame\":" + std::to_string(before + 4) + ","), std::string::npos) << some;
}

TEST_F(Recorders, TheDirtyBreakFiresOncePerArming) {
  struct Case {
    const char* request;
    const char* reply;
  } errors[] = {
      {"{\"cmd\":\"dirty_break_range\",\"id\":1,\"hi\":\"0x80010000\"}", "{\"id\":1,\"ok\":false,\"error\":\"missing lo\"}\n"},
      {"{\"cmd\":\"dirty_break_range\",\"id\":2,\"lo\":\"0x80010000\"}", "{\"id\":2,\"ok\":false,\"error\":\"missing hi\"}\n"},
      {"{\"cmd\":\"dirty_break_range\",\"id\":3,\"lo\":\"80010000\",\"hi\":\"80010000\"}",
       "{\"id\":3,\"ok\":false,\"error\":\"invalid range\"}\n"},
  };
  for (const auto& c : errors) EXPECT_EQ(debug_server_dispatch_for_test(c.request), c.reply);
  EXPECT_EQ(g_debug_break_armed, 0u);
  EXPECT_EQ(debug_server_dispatch_for_test(
                "{\"cmd\":\"dirty_break_range\",\"id\":4,\"lo\":\"0x80010000\",\"hi\":\"0x80010100\"}"),
            "{\"id\":4,\"ok\":true,\"active\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010100\"}\n");
  EXPECT_EQ(g_debug_break_armed, 1u);
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010100, &cpu_), 0);  // the range is half-open
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010040, &cpu_), 1);
  cpu_.gpr[5] = 0x1234;
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010040, &cpu_), 0);  // fired already
  EXPECT_EQ(g_debug_break_armed, 0u);
  const std::string st = debug_server_dispatch_for_test("{\"cmd\":\"dirty_break_state\",\"id\":5}");
  EXPECT_EQ(field(st, "active"), "false");
  EXPECT_EQ(field(st, "hits"), "1");
  EXPECT_EQ(field(st, "target"), "\"0x80010040\"");
  EXPECT_EQ(field(st, "a1"), "\"0x00000090\"");
  EXPECT_EQ(field(st, "a2"), "\"0x000000A0\"");
  EXPECT_EQ(field(st, "ra"), "\"0x80010234\"");
  EXPECT_EQ(field(st, "paused"), "false");
}

TEST_F(Recorders, TheAccessRecorderKeepsOneFrameAndTheReadsDumpOnlyIoReads) {
  debug_commands_start();
  const std::string armed = ask(
      "{\"cmd\":\"record_frame\",\"id\":1,\"frame\":" + std::to_string(s_frame_count) + "}");
  EXPECT_EQ(field(armed, "armed_frame"), std::to_string(s_frame_count));
  debug_access_record(3, 0x1F801070, 1, 0x80010000, 0);
  debug_access_record(4, 0x00001000, 2, 0x80010004, 0);
  debug_access_record(3, 0x1F801074, 3, 0x80010008, 0);
  debug_access_record(9, 0x00002000, 4, 0x8001000C, 0);
  const std::string reads =
      debug_server_dispatch_for_test("{\"cmd\":\"record_reads_dump\",\"id\":2,\"offset\":1}");
  EXPECT_EQ(reads,
            "{\"id\":2,\"ok\":true,\"frame\":" + std::to_string(s_frame_count) +
                ",\"total\":4,\"offset\":1,\"entries\":[{\"i\":2,\"addr\":\"0x1F801074\",\"val\":\"0x00000003\","
                "\"pc\":\"0x80010008\"}]}\n\n");
  const std::string ram = debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":3,\"kind\":4}");
  EXPECT_NE(ram.find("{\"i\":1,\"kind\":\"ramr\",\"addr\":\"0x00001000\""), std::string::npos) << ram;
  EXPECT_EQ(ram.find("mmior"), std::string::npos) << ram;
  const std::string every = debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":4}");
  EXPECT_NE(every.find("\"kind\":\"?\""), std::string::npos) << every;
  // Another frame is not recorded.
  ++s_frame_count;
  debug_access_record(3, 0x1F801070, 5, 0, 0);
  EXPECT_EQ(field(debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":5}"), "total"), "4");
  debug_server_dispatch_for_test("{\"cmd\":\"record_frame\",\"id\":6,\"frame\":-5}");
  EXPECT_EQ(field(debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":7}"), "frame"), "-1");
}

TEST(DebugCommands, ClampedArgumentsAndFixedProfiles) {
  struct Case {
    const char* request;
    const char* key;
    const char* value;
  } cases[] = {
      {"{\"cmd\":\"freeze_check\",\"id\":1,\"window\":0}", "window", "1"},
      {"{\"cmd\":\"freeze_check\",\"id\":1,\"window\":100000}", "window", "65536"},
      {"{\"cmd\":\"freeze_check\",\"id\":1,\"window\":\"x\"}", "window", "256"},
      {"{\"cmd\":\"freeze_check\",\"id\":1}", "paused", "0"},
      {"{\"cmd\":\"freeze_check\",\"id\":1}", "hist", "[]"},
      {"{\"cmd\":\"phase_profile\",\"id\":1,\"window\":100}", "window_s", "62"},
      {"{\"cmd\":\"phase_profile\",\"id\":1,\"window\":0}", "window_s", "1"},
      {"{\"cmd\":\"phase_hot\",\"id\":1,\"set\":\"static\",\"top\":0}", "set", "\"static\""},
      {"{\"cmd\":\"phase_hot\",\"id\":1}", "set", "\"native\""},
      {"{\"cmd\":\"ce_profile\",\"id\":1}", "cur_frame", "4294967295"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(field(debug_server_dispatch_for_test(c.request), c.key), c.value) << c.request;
  const std::string sp = debug_server_dispatch_for_test("{\"cmd\":\"stack_profile\",\"id\":2}");
  EXPECT_EQ(sp.rfind("{\"id\":2,\"ok\":true,\"sp\":{", 0), 0u) << sp;
}

}  // namespace
