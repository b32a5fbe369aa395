// Run-control commands through the dispatch seam, and the server's entry
// points before it was ever started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "debug/debug_commands.h"
#include "debug/debug_cpu.h"
#include "debug/debug_server.h"
#include "host/hooks/debug_input_hooks.h"
#include "host/frame/frame_body.h"

namespace {

// The rows run in order against one shared turbo flag, so they can't be shuffled: id 5 sets it, id
// 6 reads the 1 back, id 7 clears it through the alternative key "on", and id 8 names neither key
// and is refused.
TEST(DebugCommands, RunControlReplies) {
  // Replies are compared whole, so the echoed id, the key order and the closing newline are all
  // part of what clients can rely on. An empty request gets no reply at all, not even an error.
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
  // Still the 0 from id 7, which shows that the refused request with id 8 changed nothing.
  EXPECT_EQ(debug_server_turbo_enabled(), 0);
}

// Polling and shutting down must work with no start before them, and a second shutdown must be
// harmless too.
TEST(DebugCommands, NothingListensBeforeAStart) {
  debug_server_poll();
  debug_server_shutdown();
  debug_server_shutdown();
  // Each variable starts at a value other than the expected one, so a status call that leaves an
  // output unwritten fails the test.
  int listening = 1, port = 0, err = 1;
  debug_server_get_status(&listening, &port, &err);
  EXPECT_EQ(listening, 0);
  // The port is reported even though nothing listens on it, so a caller has to look at the
  // listening flag and not at the port.
  EXPECT_EQ(port, 4370);
  EXPECT_EQ(err, 0);
  // Reply output outside a command goes nowhere.
  send_ok(1);
  // An empty request produces no text of its own. An empty result therefore shows that the output
  // of the stray send_ok was not kept and handed to the next command.
  EXPECT_EQ(debug_server_dispatch_for_test(""), "");
}

std::string ask(const std::string& request) { return debug_server_dispatch_for_test(request.c_str()); }

// Cuts one value out of a reply by plain text search, without parsing. The first match of the key
// counts, at any depth, and the value ends at the first comma or closing brace. Strings keep their
// quotes, so expected values must include them, and a list with several items would be cut after
// its first. An empty list comes back whole as [].
std::string field(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  // A marker that no expected value equals, so a missing key shows up as a mismatch and not as an
  // empty value.
  if (p == std::string::npos) return "<absent>";
  // The 3 covers the two quotes and the colon around the key: for total, the eight characters of
  // "total": are skipped.
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}') ++e;
  return reply.substr(v, e - v);
}

// The recorders with a registered CPU record: the counter advances once per
// recorded frame, the fingerprints follow the frames, the break fires once.
class Recorders : public ::testing::Test {
 protected:
  // By MIPS convention registers 4 to 6 are a0 to a2, 29 is the stack pointer and 31 the return
  // address. The values all differ, so a reply built from the wrong register can't pass by chance.
  void SetUp() override {
    cpu_.gpr[4] = 0x11;
    cpu_.gpr[5] = 0x90;
    cpu_.gpr[6] = 0xA0;
    cpu_.gpr[29] = 0x801FFF00;
    cpu_.gpr[31] = 0x80010234;
  }
  // The server keeps the address of the registered record, and cpu_ dies with the fixture, so it
  // has to be unregistered here. This also runs after tests that never started the recorders or
  // registered a record, so both calls must cope with that.
  void TearDown() override {
    debug_commands_stop();
    debug_server_set_cpu(nullptr);
  }
  CPUState cpu_{};
};

// Recording needs both the buffers from debug_commands_start and a registered CPU record. With
// either one absent the call returns 0 and leaves the counter alone; with both it returns 1 and
// has advanced the counter itself, so a caller must count only on 0.
TEST_F(Recorders, FramesAreRecordedOnceAndFingerprintedInOrder) {
  // The counter is global and other tests move it, so all frame numbers below are relative to this
  // starting value.
  const uint64_t before = s_frame_count;
  EXPECT_EQ(debug_server_record_frame(), 0);  // no buffers yet: the caller counts
  debug_commands_start();
  EXPECT_EQ(debug_server_record_frame(), 0);  // no CPU record yet
  EXPECT_EQ(s_frame_count, before);
  // With nothing recorded the command still succeeds, with an empty list. This reply ends in two
  // newlines, where the run-control replies end in one.
  EXPECT_EQ(debug_server_dispatch_for_test("{\"cmd\":\"frame_fingerprint\",\"id\":1}"),
            "{\"id\":1,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n\n");
  debug_server_set_cpu(&cpu_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(debug_server_record_frame(), 1);
  EXPECT_EQ(s_frame_count, before + 5);
  // History entries are filed under the counter's value before it advances. From a start of 100,
  // the five calls fill frames 100 to 104 and leave the counter at 105.
  const FrameHistoryEntry* e = debug_history_entry(before + 2);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->frame, uint32_t(before + 2));
  EXPECT_EQ(e->verify, -1);
  // The entry carries the registers of the record that was registered at the time, here the a1
  // value from SetUp.
  EXPECT_EQ(e->gpr[5], 0x90u);
  // This is the number the next recording would get, so the lookup has to answer null and not an
  // older entry.
  EXPECT_EQ(debug_history_entry(before + 5), nullptr);

  const std::string all = debug_server_dispatch_for_test("{\"cmd\":\"frame_fingerprint\",\"id\":2}");
  EXPECT_EQ(field(all, "total"), "5");
  // Fingerprints carry the counter's value after it advanced, one higher than the history entry of
  // the same call: from a start of 100 they read 101 to 105. The comma in the searched text keeps
  // frame 10 from matching frame 101.
  for (uint64_t k = 1; k <= 5; ++k)
    EXPECT_NE(all.find("{\"frame\":" + std::to_string(before + k) + ","), std::string::npos) << all;
  // With a lower bound, count takes frames upward from that bound and not the newest ones: from a
  // start of 100, a bound of 102 and a count of 2 give 102 and 103, and 104 is left out.
  const std::string some = ask(
      "{\"cmd\":\"frame_fingerprint\",\"id\":3,\"count\":2,\"frame_lo\":" + std::to_string(before + 2) + "}");
  EXPECT_NE(some.find("{\"frame\":" + std::to_string(before + 2) + ","), std::string::npos) << some;
  EXPECT_NE(some.find("{\"frame\":" + std::to_string(before + 3) + ","), std::string::npos) << some;
  EXPECT_EQ(some.find("{\"frame\":" + std::to_string(before + 4) + ","), std::string::npos) << some;
}

TEST_F(Recorders, TheDirtyBreakFiresOncePerArming) {
  // The third row has equal ends, which makes an empty range and is refused. It also leaves out
  // the 0x prefix, so its digits must be read as hexadecimal either way.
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
  // A refused request must not arm the break, not even when one of the two bounds was valid.
  EXPECT_EQ(g_debug_break_armed, 0u);
  EXPECT_EQ(debug_server_dispatch_for_test(
                "{\"cmd\":\"dirty_break_range\",\"id\":4,\"lo\":\"0x80010000\",\"hi\":\"0x80010100\"}"),
            "{\"id\":4,\"ok\":true,\"active\":true,\"lo\":\"0x80010000\",\"hi\":\"0x80010100\"}\n");
  EXPECT_EQ(g_debug_break_armed, 1u);
  // An address equal to hi is outside and returns 0 without using up the break, which the next
  // call still needs.
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010100, &cpu_), 0);  // the range is half-open
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010040, &cpu_), 1);
  // Changes a1 after the hit, so that the state reply below can show whether the registers were
  // copied at the hit or are read live.
  cpu_.gpr[5] = 0x1234;
  EXPECT_EQ(debug_server_dirty_break_maybe_pause(0x80010040, &cpu_), 0);  // fired already
  EXPECT_EQ(g_debug_break_armed, 0u);
  // The state outlives the disarming, so a client can ask long after the hit. It shows one hit
  // although the address was offered twice.
  const std::string st = debug_server_dispatch_for_test("{\"cmd\":\"dirty_break_state\",\"id\":5}");
  EXPECT_EQ(field(st, "active"), "false");
  EXPECT_EQ(field(st, "hits"), "1");
  EXPECT_EQ(field(st, "target"), "\"0x80010040\"");
  // Still 0x90 and not the 0x1234 written later: the registers are those of the moment the break
  // fired.
  EXPECT_EQ(field(st, "a1"), "\"0x00000090\"");
  EXPECT_EQ(field(st, "a2"), "\"0x000000A0\"");
  EXPECT_EQ(field(st, "ra"), "\"0x80010234\"");
  // A hit is only noted down; despite the function's name, the state does not report the program
  // as paused.
  EXPECT_EQ(field(st, "paused"), "false");
}

TEST_F(Recorders, TheAccessRecorderKeepsOneFrameAndTheReadsDumpOnlyIoReads) {
  debug_commands_start();
  // Arms the recorder for the counter's present value, so the accesses that follow fall into the
  // armed frame.
  const std::string armed = ask(
      "{\"cmd\":\"record_frame\",\"id\":1,\"frame\":" + std::to_string(s_frame_count) + "}");
  EXPECT_EQ(field(armed, "armed_frame"), std::to_string(s_frame_count));
  // The first argument is the kind of access: 3 comes back as mmior, 4 as ramr, and 9 has no name.
  // These four calls become entries 0 to 3.
  debug_access_record(3, 0x1F801070, 1, 0x80010000, 0);
  debug_access_record(4, 0x00001000, 2, 0x80010004, 0);
  debug_access_record(3, 0x1F801074, 3, 0x80010008, 0);
  debug_access_record(9, 0x00002000, 4, 0x8001000C, 0);
  const std::string reads =
      debug_server_dispatch_for_test("{\"cmd\":\"record_reads_dump\",\"id\":2,\"offset\":1}");
  // Only entries 0 and 2 are I/O reads, and offset 1 passes over entry 0. The field i stays the
  // position in the whole recording, and total counts all four accesses, not just the listed ones.
  EXPECT_EQ(reads,
            "{\"id\":2,\"ok\":true,\"frame\":" + std::to_string(s_frame_count) +
                ",\"total\":4,\"offset\":1,\"entries\":[{\"i\":2,\"addr\":\"0x1F801074\",\"val\":\"0x00000003\","
                "\"pc\":\"0x80010008\"}]}\n\n");
  // A kind filter drops the other entries but does not renumber the rest, so the RAM read keeps
  // index 1.
  const std::string ram = debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":3,\"kind\":4}");
  EXPECT_NE(ram.find("{\"i\":1,\"kind\":\"ramr\",\"addr\":\"0x00001000\""), std::string::npos) << ram;
  EXPECT_EQ(ram.find("mmior"), std::string::npos) << ram;
  // Without a filter the unnamed kind 9 is listed too, as a question mark, and is not dropped.
  const std::string every = debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":4}");
  EXPECT_NE(every.find("\"kind\":\"?\""), std::string::npos) << every;
  // Another frame is not recorded.
  ++s_frame_count;
  debug_access_record(3, 0x1F801070, 5, 0, 0);
  // The counter has moved past the armed frame, so the access just offered is ignored and the
  // total stays at 4.
  EXPECT_EQ(field(debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":5}"), "total"), "4");
  // A negative frame is reported back as -1, whichever negative number was sent.
  debug_server_dispatch_for_test("{\"cmd\":\"record_frame\",\"id\":6,\"frame\":-5}");
  EXPECT_EQ(field(debug_server_dispatch_for_test("{\"cmd\":\"record_frame_dump\",\"id\":7}"), "frame"), "-1");
}

// Out-of-range windows are pulled to the nearest limit and not refused: 0 becomes 1, and 100000
// becomes 65536 for freeze_check. A window that is no number counts as absent and gives the
// default of 256. In ce_profile, 4294967295 is the unsigned 32-bit form of -1.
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
  // A search backwards from position 0 can match only at the very start, so this is a prefix test.
  // The profile figures after it are left unchecked.
  EXPECT_EQ(sp.rfind("{\"id\":2,\"ok\":true,\"sp\":{", 0), 0u) << sp;
}

// The words the host's pad sampling gets, one call per frame.
std::vector<int32_t> words(int n) {
  std::vector<int32_t> out;
  // Sampling is not a passive look: each call uses up one frame of a timed press or a running
  // route. A result of -1 means that nothing overrides the pad.
  for (int i = 0; i < n; ++i) out.push_back(debug_server_get_input_override());
  return out;
}

TEST(DebugInput, PressSetInputAndRouteSequences) {
  // Presses and routes are held in global state, so both are cleared before the counts below can
  // be relied on.
  ask("{\"cmd\":\"clear_input\",\"id\":0}");
  ask("{\"cmd\":\"input_route_clear\",\"id\":0}");
  EXPECT_EQ(ask("{\"cmd\":\"press\",\"id\":1,\"buttons\":16}"), "{\"id\":1,\"ok\":true}\n");
  // A press without a frames argument lasts two samples and then lets go.
  EXPECT_EQ(words(3), (std::vector<int32_t>{16, 16, -1}));
  ask("{\"cmd\":\"press\",\"id\":2,\"buttons\":16,\"frames\":0}");
  // Zero frames does not mean an instant release: the press is still held after four samples, and
  // the set_input below replaces it.
  EXPECT_EQ(words(4), (std::vector<int32_t>{16, 16, 16, 16}));
  ask("{\"cmd\":\"set_input\",\"id\":3,\"buttons\":16384}");  // bare decimal, read as hex text
  EXPECT_EQ(words(1), (std::vector<int32_t>{0x4000}));
  ask("{\"cmd\":\"set_input\",\"id\":3,\"buttons\":\"4000\",\"slot\":1,\"ry\":300}");
  // Quoted digits are hexadecimal as they stand, so "4000" gives the same word as the bare decimal
  // 16384 did. Unlike the plain press, the word is still there on the second sample.
  EXPECT_EQ(words(2), (std::vector<int32_t>{0x4000, 0x4000}));
  EXPECT_EQ(debug_server_get_input_slot(), 1);
  unsigned char st[4] = {};
  ASSERT_EQ(debug_server_get_axis_override(st), 1);
  // Axes that were not named rest at the centre value 128, and ry, the last of the four, is
  // limited from 300 to 255.
  EXPECT_EQ(std::vector<int>(st, st + 4), (std::vector<int>{128, 128, 128, 255}));
  ask("{\"cmd\":\"clear_input\",\"id\":4}");
  EXPECT_EQ(words(1), (std::vector<int32_t>{-1}));
  // clear_input drops the axis override along with the buttons.
  EXPECT_EQ(debug_server_get_axis_override(st), 0);

  // The order matters: the start has to come while the route is empty, and the last two rows build
  // the two-step route that is played below. The value 65536 is one more than fits in 16 bits, and
  // the refused appends add no step, as the count of 1 in the row after them shows.
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"{\"cmd\":\"press\",\"id\":5}", "{\"id\":5,\"ok\":false,\"error\":\"missing buttons\"}\n"},
      {"{\"cmd\":\"set_input\",\"id\":6}", "{\"id\":6,\"ok\":false,\"error\":\"missing buttons\"}\n"},
      {"{\"cmd\":\"input_route_start\",\"id\":7}", "{\"id\":7,\"ok\":false,\"error\":\"input route is empty\"}\n"},
      {"{\"cmd\":\"input_route_append\",\"id\":8,\"frames\":0,\"buttons\":1}",
       "{\"id\":8,\"ok\":false,\"error\":\"frames must be positive\"}\n"},
      {"{\"cmd\":\"input_route_append\",\"id\":9,\"frames\":1,\"buttons\":65536}",
       "{\"id\":9,\"ok\":false,\"error\":\"buttons must be a 16-bit pad word\"}\n"},
      {"{\"cmd\":\"input_route_append\",\"id\":10,\"frames\":3,\"buttons\":1}", "{\"id\":10,\"ok\":true,\"steps\":1}\n\n"},
      {"{\"cmd\":\"input_route_append\",\"id\":11,\"frames\":2,\"buttons\":2}", "{\"id\":11,\"ok\":true,\"steps\":2}\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(c.request), c.reply) << c.request;
  EXPECT_EQ(field(ask("{\"cmd\":\"input_route_start\",\"id\":12}"), "steps"), "2");
  // Steps can't be added while a route plays. The appends further down work only because the route
  // has ended by then.
  EXPECT_EQ(ask("{\"cmd\":\"input_route_append\",\"id\":13,\"frames\":1,\"buttons\":1}"),
            "{\"id\":13,\"ok\":false,\"error\":\"input route is active\"}\n");
  // Three samples of the first step, two of the second, then no override: the route stops by
  // itself and does not loop.
  EXPECT_EQ(words(6), (std::vector<int32_t>{1, 1, 1, 2, 2, -1}));
  // A finished route keeps its steps, and its index equals the step count, one past the last step.
  EXPECT_EQ(ask("{\"cmd\":\"input_route_status\",\"id\":14}"),
            "{\"id\":14,\"ok\":true,\"active\":false,\"steps\":2,\"index\":2,\"remaining\":0}\n\n");
  // Two steps are already there, so counting from 2 adds 4094 and brings the route to exactly
  // 4096, its limit.
  for (int i = 2; i < 4096; ++i) ask("{\"cmd\":\"input_route_append\",\"id\":15,\"frames\":1,\"buttons\":1}");
  EXPECT_EQ(ask("{\"cmd\":\"input_route_append\",\"id\":16,\"frames\":1,\"buttons\":1}"),
            "{\"id\":16,\"ok\":false,\"error\":\"input route is full\"}\n");
  // Empties the full route, so that it does not linger in the global state for other tests.
  ask("{\"cmd\":\"input_route_clear\",\"id\":17}");
}

TEST(DebugMemory, ChecksComeBeforeAnyWrite) {
  // Several rows sit one step past a limit. Two bytes at 0x801FFFFF run one byte over the end of
  // the 2 MiB main RAM, as do 257 bytes at 0xA01FFF00, which is the same RAM through another
  // address segment. A length of 1048577 is one over 1 MiB. The op "paths" shows that the whole
  // word must match and not just its beginning.
  struct Case {
    const char* request;
    const char* error;
  } cases[] = {
      {"{\"cmd\":\"write_mem\",\"id\":1,\"hex\":\"00\"}", "missing addr"},
      {"{\"cmd\":\"write_mem\",\"id\":1,\"addr\":\"0x80000000\"}", "missing hex"},
      {"{\"cmd\":\"write_mem\",\"id\":1,\"addr\":\"0x80000000\",\"hex\":12}", "missing hex"},
      {"{\"cmd\":\"write_mem\",\"id\":1,\"addr\":\"0x80000000\",\"hex\":\"abc\"}", "hex must be whole bytes"},
      {"{\"cmd\":\"write_mem\",\"id\":1,\"addr\":\"0x801FFFFF\",\"hex\":\"0000\"}", "range outside main RAM"},
      {"{\"cmd\":\"fill_ram\",\"id\":1,\"addr\":\"0x80000000\"}", "missing len"},
      {"{\"cmd\":\"fill_ram\",\"id\":1,\"addr\":\"0x80000000\",\"len\":1048577}", "len too large"},
      {"{\"cmd\":\"fill_ram\",\"id\":1,\"addr\":\"0xA01FFF00\",\"len\":257}", "range outside main RAM"},
      {"{\"cmd\":\"read_ram\",\"id\":1}", "missing addr"},
      {"{\"cmd\":\"mem_words\",\"id\":1}", "missing addr"},
      {"{\"cmd\":\"write_ram\",\"id\":1,\"addr\":1}", "missing val"},
      {"{\"cmd\":\"ram_dump_file\",\"id\":1}", "missing path"},
      {"{\"cmd\":\"ram_dump_file\",\"id\":1,\"path\":\"/tmp/x.bin\"}", "path outside the working folder"},
      {"{\"cmd\":\"ram_dump_file\",\"id\":1,\"path\":\"a/../../x.bin\"}", "path outside the working folder"},
      {"{\"cmd\":\"savestate\",\"id\":1,\"op\":\"save\"}", "missing slot"},
      {"{\"cmd\":\"savestate\",\"id\":1,\"slot\":1}", "missing op"},
      {"{\"cmd\":\"savestate\",\"id\":1,\"slot\":1,\"op\":\"paths\"}", "op must be save|load|path"},
      {"{\"cmd\":\"frame_range\",\"id\":1,\"start\":10,\"end\":209}", "max 200 frames per request"},
      {"{\"cmd\":\"frame_range\",\"id\":1,\"start\":10}", "missing start/end"},
      {"{\"cmd\":\"get_frame\",\"id\":1}", "missing frame"},
      {"{\"cmd\":\"set_snapshot\",\"id\":1,\"slot\":4,\"addr\":1}", "invalid slot (0-3)"},
      {"{\"cmd\":\"set_snapshot\",\"id\":1,\"slot\":0}", "missing addr"},
  };
  // All rows use id 1, so one template can build the exact reply around each error text.
  for (const auto& c : cases)
    EXPECT_EQ(ask(c.request), std::string("{\"id\":1,\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.request;
  // This command answers with no text, whereas an unknown name would get an error reply.
  EXPECT_EQ(ask("{\"cmd\":\"synth_recurse\",\"id\":1}"), "");
  // An address that is no hexadecimal number, and I/O registers (whose
  // reads have side effects), are refused; a count beyond 32 bits is large.
  const struct {
    // 0x1F8003FE starts inside the 1 KiB scratchpad, but four bytes from there run two past its
    // end at 0x1F8003FF, so the whole range is refused. 0xBF801810 is I/O register 0x1F801810
    // through the uncached segment, so the check has to see past the segment bits.
    const char* request;
    const char* error;
  } reads[] = {
      {"{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"zz\"}", "missing addr"},
      {"{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x8001000G\"}", "missing addr"},
      {"{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x1F801070\",\"len\":4}", "range not readable without side effects"},
      {"{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x1F8003FE\",\"len\":4}", "range not readable without side effects"},
      {"{\"cmd\":\"ram_dump_file\",\"id\":1,\"addr\":\"0xBF801810\",\"len\":4,\"path\":\"io.bin\"}",
       "range not readable without side effects"},
      {"{\"cmd\":\"ram_dump_file\",\"id\":1,\"addr\":\"q\",\"path\":\"io.bin\"}", "missing addr"},
  };
  for (const auto& c : reads)
    EXPECT_EQ(ask(c.request), std::string("{\"id\":1,\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.request;
  // The length is 2 to the power 32 plus 1, which would shrink to 1 if it were cut to 32 bits. It
  // must instead count as too large and be limited to the 2097152 bytes of main RAM.
  const std::string big = ask("{\"cmd\":\"read_ram\",\"id\":2,\"addr\":\"0x80000000\",\"len\":4294967297}");
  EXPECT_EQ(big.rfind("{\"id\":2,\"ok\":true,\"addr\":\"0x80000000\",\"len\":2097152,\"hex\":\"", 0), 0u)
      << big.substr(0, 80);
  // The scratchpad lies close to the I/O registers in the address map but is plain memory, so it
  // stays readable.
  const std::string scratch = ask("{\"cmd\":\"read_ram\",\"id\":3,\"addr\":\"0x1F800000\",\"len\":2}");
  EXPECT_EQ(scratch.rfind("{\"id\":3,\"ok\":true,\"addr\":\"0x1F800000\",\"len\":2,\"hex\":\"", 0), 0u) << scratch;
  // A range that ends before it starts is an empty list and not an error.
  EXPECT_EQ(ask("{\"cmd\":\"frame_range\",\"id\":2,\"start\":10,\"end\":5}"), "{\"id\":2,\"ok\":true,\"frames\":[]}\n");
}

// The front-end and machine-state commands: their refusals, the switches
// they accept and refuse, an escaped toast, and a code poke read back.
TEST(DebugCommands, FrontEndKnobsAndMachineState) {
  // A null error marks a request that should succeed. In the vram_peek row, the width of 0 and the
  // absent height come back as 1 by 1.
  const struct {
    const char* request;
    const char* error;
  } refusals[] = {
      {"{\"cmd\":\"menu_click\",\"id\":1,\"x\":5}", "missing x/y"},
      {"{\"cmd\":\"menu_move\",\"id\":1,\"y\":5}", "missing x/y"},
      {"{\"cmd\":\"menu_key\",\"id\":1}", "missing key"},
      {"{\"cmd\":\"osd_toast\",\"id\":1,\"ms\":100}", "missing msg"},
      {"{\"cmd\":\"poke_code\",\"id\":1,\"val\":\"0\"}", "missing addr"},
      {"{\"cmd\":\"poke_code\",\"id\":1,\"addr\":\"0x80010000\"}", "missing val"},
      {"{\"cmd\":\"vram_peek\",\"id\":1,\"w\":0}", nullptr},  // clamped, not refused
  };
  for (const auto& c : refusals) {
    const std::string r = ask(c.request);
    if (c.error) EXPECT_EQ(r, std::string("{\"id\":1,\"ok\":false,\"error\":\"") + c.error + "\"}\n") << c.request;
    else EXPECT_NE(r.find("\"w\":1,\"h\":1,"), std::string::npos) << r;
  }
  // Switches: 0 and 1 set, anything else leaves the setting.
  EXPECT_NE(ask("{\"cmd\":\"turbo_audio_sink\",\"id\":2,\"n\":1}").find("\"ok\":true,\"enabled\":1,"), std::string::npos);
  // This has to follow the request that set 1: only then does an unchanged 1 prove that 7 was
  // ignored and not taken as "on" or "off".
  EXPECT_NE(ask("{\"cmd\":\"turbo_audio_sink\",\"id\":2,\"n\":7}").find("\"enabled\":1,"), std::string::npos);
  EXPECT_NE(ask("{\"cmd\":\"turbo_audio_sink\",\"id\":2,\"n\":0}").find("\"enabled\":0,"), std::string::npos);
  EXPECT_NE(ask("{\"cmd\":\"turbo_loads\",\"id\":3,\"n\":1}").find("\"enabled\":1,"), std::string::npos);
  EXPECT_NE(ask("{\"cmd\":\"turbo_loads\",\"id\":3,\"n\":2}").find("\"enabled\":1,"), std::string::npos);
  EXPECT_NE(ask("{\"cmd\":\"turbo_loads\",\"id\":3,\"n\":0}").find("\"enabled\":0,"), std::string::npos);
  EXPECT_EQ(ask("{\"cmd\":\"gl_wide_fast\",\"id\":4,\"on\":0}"), "{\"id\":4,\"ok\":true,\"on\":0}\n");
  // Without its argument the command only reports. The 0 is the one set just before, and the next
  // request turns the switch back on.
  EXPECT_EQ(ask("{\"cmd\":\"gl_wide_fast\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"on\":0}\n");
  EXPECT_EQ(ask("{\"cmd\":\"gl_wide_fast\",\"id\":4,\"on\":1}"), "{\"id\":4,\"ok\":true,\"on\":1}\n");
  // A toast's text comes back escaped.
  const std::string toast = ask("{\"cmd\":\"osd_toast\",\"id\":5,\"msg\":\"say \\\"hi\\\"\",\"ms\":100}");
  // The message is unescaped when the request is read and escaped again for the reply. If either
  // half were left out, the quotes would break the reply or gain extra backslashes.
  EXPECT_NE(toast.find("\"msg\":\"say \\\"hi\\\"\",\"ms\":100,"), std::string::npos) << toast;
  // Code poke: the word before and after the write.
  ask("{\"cmd\":\"write_mem\",\"id\":6,\"addr\":\"0x80010000\",\"hex\":\"78563412\"}");
  // Memory is little-endian, so the bytes 78 56 34 12 written above read back as the word
  // 0x12345678.
  EXPECT_EQ(ask("{\"cmd\":\"poke_code\",\"id\":7,\"addr\":\"0x80010000\",\"val\":\"0x24020001\"}"),
            "{\"id\":7,\"ok\":true,\"addr\":\"0x80010000\",\"before\":\"0x12345678\",\"after\":\"0x24020001\"}\n");
  // The counters as three objects; the BIOS image with its sums.
  const std::string timers = ask("{\"cmd\":\"timers_state\",\"id\":8}");
  for (const char* ch : {"{\"ch\":0,", "{\"ch\":1,", "{\"ch\":2,"}) EXPECT_NE(timers.find(ch), std::string::npos) << timers;
  const std::string bios = ask("{\"cmd\":\"bios_info\",\"id\":9}");
  for (const char* key : {"\"image_id\":", "\"crc32\":", "\"loaded_wordsum\":", "\"match\":"})
    EXPECT_NE(bios.find(key), std::string::npos) << bios;
  // The first 28 characters are exactly the expected prefix. The count has to change with it if
  // the id or the key gets longer.
  EXPECT_EQ(ask("{\"cmd\":\"xlate\",\"id\":11}").substr(0, 28), "{\"id\":11,\"ok\":true,\"xlate\":{");
  // These replies depend on the state of the program, so only the 19 characters up to the ok flag
  // are compared.
  for (const char* cmd : {"menu_state", "savestate_menu_state", "rewind_state", "pad_probe", "gl_ws_ablate", "gl_interp"})
    EXPECT_EQ(ask(std::string("{\"cmd\":\"") + cmd + "\",\"id\":10}").substr(0, 19), "{\"id\":10,\"ok\":true,") << cmd;
}

// The display ring costs nothing until a client asks for it: frames before
// the first ring command are not captured, frames after it are.
TEST(DebugDisplayRing, CapturesOnlyOnceAsked) {
  // Offered before any ring command, so this frame must not be kept. The test needs a ring that no
  // earlier test in the same process has touched.
  debug_display_ring_capture(5);
  // The request is refused, yet it is also what switches the ring on for the frames that come
  // after it.
  EXPECT_EQ(ask("{\"cmd\":\"display_ring_get\",\"id\":1,\"frame\":5,\"path\":\"r.png\"}"),
            "{\"id\":1,\"ok\":false,\"error\":\"display ring not started\"}\n");
  debug_display_ring_capture(6);
  // Checks only that the ring now counts as started; the rest of the reply is left open.
  EXPECT_NE(ask("{\"cmd\":\"display_ring_get\",\"id\":2,\"frame\":6,\"path\":\"r.png\"}"),
            "{\"id\":2,\"ok\":false,\"error\":\"display ring not started\"}\n");
}

}  // namespace
