// The lobby client's services against the scripted test lobby server on
// 127.0.0.1: chat rings, reports and blocks, the ICE signal relay and its
// sender check, TURN credentials, automatch with a UDP echo responder as
// probe endpoint, host-endpoint advertising through coturn, and the
// lobby-list probe's candidates (recorded through wraps of the probe calls).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/platform/vnet_address.h"
#include "net/lobby/vnet_chat_filter.h"
#include "net/link/vnet_rtt_probe.h"
#include "net/ice/vnet_stun.h"
#include "net/ice/vnet_ice_agent.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/session/psx_netplay.h"
#include "tests/host/host_env.h"
#include "tests/netplay/net/bare_peer.h"
#include "tests/support/lobby_server.h"

// ---- Seams: both clocks move by an offset the test sets; the STUN default
// configuration, the interface list and the list probe's calls can be
// scripted (pass-through while unscripted).
static std::atomic<int64_t> g_wall_offset_ms{0};
// Added to the real monotonic clock by the wrap below. Raising it ages running time-outs at once:
// 2001 stands for two seconds of waiting in the automatch probe test.
static std::atomic<int64_t> g_mono_offset_ms{0};
static int g_stun_default_port = 0;  // 0: unscripted
// Addresses the interface wrap reports. Empty means the machine's real list is used, so a test
// that depends on subnets has to fill it.
static std::vector<std::string> g_interfaces;
static bool g_record_probe = false;
// Peers in the order they were set, which is how a test checks candidate order. The ping count
// beside it covers successful sends, so the two can differ when a send fails.
static std::vector<std::string> g_probe_peers;
static int g_probe_pings = 0;

// These pairs follow the linker's --wrap scheme: a call to the mangled name lands in the __wrap_
// function, and the __real_ name reaches the original. The text after the prefix must equal the
// mangled signature, so a changed parameter type in a header needs a new name here and in the link
// options. References resolved inside the defining object file are not redirected.
extern "C" uint64_t __real__Z15vnet_os_wall_msv();
// A negative offset works too: the cast wraps modulo 2^64 and the unsigned sum comes out lower, so
// 100 plus an offset of -5 gives 95.
extern "C" uint64_t __wrap__Z15vnet_os_wall_msv() { return __real__Z15vnet_os_wall_msv() + uint64_t(g_wall_offset_ms.load()); }
extern "C" uint64_t __real__Z20vnet_os_monotonic_msv();
extern "C" uint64_t __wrap__Z20vnet_os_monotonic_msv() {
  return __real__Z20vnet_os_monotonic_msv() + uint64_t(g_mono_offset_ms.load());
}
extern "C" void __real__Z30vnet_external_ipv4_config_initP14VNetStunConfig(VNetStunConfig* config);
// The real initialiser runs first, so the remaining fields keep their defaults and just the host
// and port are replaced. In the other order the defaults would overwrite the scripted server.
extern "C" void __wrap__Z30vnet_external_ipv4_config_initP14VNetStunConfig(VNetStunConfig* config) {
  __real__Z30vnet_external_ipv4_config_initP14VNetStunConfig(config);
  if (g_stun_default_port) {
    snprintf(config->host, sizeof config->host, "127.0.0.1");
    config->port = uint16_t(g_stun_default_port);
  }
}
extern "C" int __real__Z19vnet_ipv4_enumerateP13VNetIpv4Entryi(VNetIpv4Entry* out, int capacity);
// Writes at most `capacity` entries but returns the number of scripted addresses. With three
// addresses and room for two, two entries are filled and the result is 3, so a caller can see that
// the list was cut.
extern "C" int __wrap__Z19vnet_ipv4_enumerateP13VNetIpv4Entryi(VNetIpv4Entry* out, int capacity) {
  if (g_interfaces.empty()) return __real__Z19vnet_ipv4_enumerateP13VNetIpv4Entryi(out, capacity);
  int n = 0;
  for (const std::string& a : g_interfaces) {
    if (n >= capacity) break;
    VNetIpv4Entry e{};
    snprintf(e.address, sizeof e.address, "%s", a.c_str());
    snprintf(e.name, sizeof e.name, "eth%d", n);
    out[n++] = e;
  }
  return int(g_interfaces.size());
}
extern "C" int __real__Z23vnet_rtt_probe_set_peerP12VNetRttProbePKc(VNetRttProbe* p, const char* peer);
// The peer is noted before the real call, so one that the probe then refuses is still recorded. A
// null peer becomes an empty string, because a std::string cannot be built from a null pointer.
extern "C" int __wrap__Z23vnet_rtt_probe_set_peerP12VNetRttProbePKc(VNetRttProbe* p, const char* peer) {
  if (g_record_probe) g_probe_peers.push_back(peer ? peer : "");
  return __real__Z23vnet_rtt_probe_set_peerP12VNetRttProbePKc(p, peer);
}
extern "C" int __real__Z22vnet_rtt_probe_ping_tsP12VNetRttProbePm(VNetRttProbe* p, uint64_t* sent);
// The last letters of the name, Pm, encode a pointer to unsigned long. That matches uint64_t on
// 64-bit Linux; where uint64_t is unsigned long long the symbol would be spelled differently and
// this wrap would not apply.
extern "C" int __wrap__Z22vnet_rtt_probe_ping_tsP12VNetRttProbePm(VNetRttProbe* p, uint64_t* sent) {
  int rc = __real__Z22vnet_rtt_probe_ping_tsP12VNetRttProbePm(p, sent);
  if (g_record_probe && rc == 0) ++g_probe_pings;
  return rc;
}

namespace {

using tw_test::LobbyServer;

// Drives the client from the test's thread and checks the condition after each pump. The deadline
// comes from steady_clock directly, so moving the scripted clocks neither shortens nor stretches
// it. With a condition that stays false and a short time-out it serves as "pump for this long";
// callers then ignore the result.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    psx_lobby_pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Searches the server's record of received texts for an exact match, field order included. A text
// that was already sent earlier satisfies it at once, so a test for a repeated text has to compare
// count_text before and after.
bool wait_text(const LobbyServer& server, const std::string& text, int timeout_ms = 5000) {
  return pump_until(
      [&] {
        for (const std::string& t : server.texts())
          if (t == text) return true;
        return false;
      },
      timeout_ms);
}

size_t count_text(const LobbyServer& server, const std::string& text) {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const std::string& t : server.texts()) n += t == text;
  return n;
}

// Sends one server text and pumps until the dispatcher took `n` texts.
void deliver(LobbyServer& server, const std::string& text) {
  // Discards what was counted for earlier texts, so the sum below starts from zero. The wait ends
  // once one text was taken; after a burst sent with send_text, a test that needs the whole burst
  // can wait on its own condition, as ChatRings does for 62 lines. A failed ASSERT here leaves
  // this helper, not the calling test.
  psx_lobby_test_handled_count();
  ASSERT_TRUE(server.send_text("p1", text));
  int taken = 0;
  ASSERT_TRUE(pump_until([&] { return (taken += psx_lobby_test_handled_count()) >= 1; })) << text;
}

// The script maps a client op to the server's replies. Here a request for TURN credentials is
// turned down with the error "off", which leaves the client without credentials and puts "(off)"
// into the log line that TurnCredentials looks for.
const char kNoTurn[] = R"({"replies":{"get_turn_credentials":[{"op":"turn_credentials","ok":false,"error":"off"}]}})";

// The lobby client is reached through free functions without a handle, so its state outlives a
// test. The fixture resets that state and the seams on both sides of a test, and offers the two
// usual starting points: a connected session, and a room with a second member. two_member_room
// needs open_session first.
class LobbyServices : public ::testing::Test {
 protected:
  // The filter variable is removed before the filter is loaded again, so that a value from the
  // surrounding shell is gone by then; ChatRings depends on which words are masked.
  void SetUp() override {
    psx_lobby_test_reset();
    unsetenv("VNET_CHAT_FILTER");
    vnet_chat_filter_test_load(nullptr);
    g_wall_offset_ms = 0;
    g_mono_offset_ms = 0;
    g_stun_default_port = 0;
    g_interfaces.clear();
    g_record_probe = false;
    g_probe_peers.clear();
    g_probe_pings = 0;
  }
  // Runs after the test body's locals are gone, so a LobbyServer declared there has already been
  // destroyed when the client is reset. The recorded peers and pings may stay, since recording is
  // switched off and SetUp clears them.
  void TearDown() override {
    psx_lobby_test_reset();
    g_wall_offset_ms = 0;
    g_mono_offset_ms = 0;
    g_stun_default_port = 0;
    g_interfaces.clear();
    g_record_probe = false;
  }
  // Connects (the server answering get_turn_credentials as the script says)
  // and waits for the answers to welcome.
  void open_session(LobbyServer& server, const std::string& script = kNoTurn) {
    // The name and game identity are set before connecting, as later expected texts carry game "G"
    // and version "1.0". Waiting for three client texts puts the connect exchange, including the
    // credentials request, behind the test before it starts to count texts.
    LobbyServer::Options o;
    o.script_json = script;
    ASSERT_TRUE(server.start(o)) << server.log();
    psx_lobby_set_display_name("Ann");
    psx_lobby_set_game_identity("G", "1.0");
    ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return server.texts().size() >= 3; })) << server.log();
  }
  // A room the local player (p1) hosts with p2 beside it, told by the server.
  void two_member_room(LobbyServer& server) {
    // The client must be in the room before the update is sent, hence the wait between the two.
    // Slot 0 is p1, the local player, and slot 1 is p2, so p2 is member index 1 in the latency
    // checks.
    ASSERT_EQ(psx_lobby_create("R", nullptr, nullptr, "", nullptr, nullptr), 0);
    ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; }));
    deliver(server,
            R"({"op":"lobby_update","host_player_id":"p1","player_count":2,"max_slots":2,)"
            R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
    ASSERT_EQ(psx_lobby_member_count(), 2);
  }
};

// Both strings are pasted into the JSON unescaped, so a quote in them must already carry its
// backslash. `extra` is appended after the last field and therefore has to begin with a comma.
std::string chat_op(const std::string& text, const std::string& from, const std::string& extra = "") {
  return R"({"op":"chat","text":")" + text + R"(","from_player_id":")" + from + R"(","from":"F","mid":"m")" +
         R"(,"from_account":"acc")" + extra + "}";
}

TEST_F(LobbyServices, ChatRings) {
  LobbyServer server;
  open_session(server);
  two_member_room(server);

  // Own line through the server's relay: back with own 1 and a message id.
  ASSERT_EQ(psx_lobby_send_chat("hi \"all\""), 0);
  ASSERT_TRUE(wait_text(server, R"({"op":"chat","text":"hi \"all\""})"));
  ASSERT_TRUE(pump_until([] { return psx_lobby_chat_count() == 1; }));
  PsxLobbyChatLine line;
  ASSERT_EQ(psx_lobby_chat_get(0, &line), 1);
  EXPECT_STREQ(line.text, "hi \"all\"");
  EXPECT_EQ(line.own, 1);
  EXPECT_EQ(line.system, 0);
  EXPECT_STRNE(line.mid, "");
  EXPECT_EQ(line.seq, 1);

  // A player's line is filtered; a system line is not and is never own.
  deliver(server, chat_op("oh shit", "p2"));
  deliver(server, chat_op("oh shit", "p1", R"(,"system":true)"));
  ASSERT_EQ(psx_lobby_chat_count(), 3);
  psx_lobby_chat_get(1, &line);
  // The mask keeps the word's length: four letters become four asterisks. The system line below
  // carries the same words and comes through unchanged.
  EXPECT_STREQ(line.text, "oh ****");
  EXPECT_EQ(line.own, 0);
  EXPECT_STREQ(line.from_account, "acc");
  psx_lobby_chat_get(2, &line);
  EXPECT_STREQ(line.text, "oh shit");
  EXPECT_EQ(line.system, 1);
  EXPECT_EQ(line.own, 0);
  // The op did carry the id "m" and the account "acc"; the client drops both for a system line,
  // although the sender id was the local player's.
  EXPECT_STREQ(line.mid, "");
  EXPECT_STREQ(line.from_account, "");

  // 65 lines: the ring keeps the last 64; the newest has seq 65.
  psx_lobby_chat_clear();
  EXPECT_EQ(psx_lobby_chat_count(), 0);
  for (int i = 1; i <= 62; ++i) ASSERT_TRUE(server.send_text("p1", chat_op("line " + std::to_string(i), "p2")));
  deliver(server, chat_op("", "p2"));  // an empty text is ignored
  ASSERT_TRUE(pump_until([] { return psx_lobby_chat_count() == 62; }));
  // The ring holds 62 lines at this point, so index 64 lies beyond both the content and the
  // capacity. A bad index or a null target gives 0.
  EXPECT_EQ(psx_lobby_chat_get(64, &line), 0);
  EXPECT_EQ(psx_lobby_chat_get(-1, &line), 0);
  EXPECT_EQ(psx_lobby_chat_get(0, nullptr), 0);
  ASSERT_EQ(psx_lobby_chat_get(0, &line), 1);
  EXPECT_STREQ(line.text, "line 1");
  EXPECT_EQ(line.seq, 4);  // the counter went on through the clear
  // Clearing the chat kept the counter running; the reset starts it again at 1, which the seq 65
  // check below relies on.
  psx_lobby_test_reset();

  LobbyServer fresh;
  open_session(fresh);
  two_member_room(fresh);
  for (int i = 1; i <= 65; ++i) ASSERT_TRUE(fresh.send_text("p1", chat_op("line " + std::to_string(i), "p2")));
  ASSERT_TRUE(pump_until([] {
    PsxLobbyChatLine l;
    return psx_lobby_chat_get(63, &l) && l.seq == 65;
  }));
  EXPECT_EQ(psx_lobby_chat_count(), 64);
  psx_lobby_chat_get(0, &line);
  EXPECT_STREQ(line.text, "line 2");
  psx_lobby_chat_get(63, &line);
  EXPECT_STREQ(line.text, "line 65");

  // Server chat: its own ring, its own counter, kept when the room ends.
  ASSERT_EQ(psx_lobby_send_server_chat("yo"), 0);
  ASSERT_TRUE(wait_text(fresh, R"({"op":"server_chat","game_name":"G","text":"yo"})"));
  // The sender is p1, so the line counts as own, and it is masked all the same: the filter also
  // covers the local player's server chat.
  ASSERT_TRUE(fresh.send_text("p1", R"({"op":"server_chat","text":"wanker","from_player_id":"p1","from":"A"})"));
  ASSERT_TRUE(pump_until([] { return psx_lobby_server_chat_count() == 1; }));
  psx_lobby_server_chat_get(0, &line);
  EXPECT_STREQ(line.text, "******");
  EXPECT_EQ(line.own, 1);
  EXPECT_EQ(line.seq, 1);
  // The server closing the room empties the room's ring and leaves the server ring alone. After
  // this a room line is refused, and an empty server line is refused for its text.
  deliver(fresh, R"({"op":"lobby_closed"})");
  EXPECT_EQ(psx_lobby_chat_count(), 0);
  EXPECT_EQ(psx_lobby_server_chat_count(), 1);
  EXPECT_EQ(psx_lobby_send_chat("x"), -1);  // not in a room
  EXPECT_EQ(psx_lobby_send_server_chat(""), -1);
}

// Compares whole JSON texts, so a changed field order or a new field in these ops needs a change
// here too.
TEST_F(LobbyServices, ReportAndBlocksTexts) {
  LobbyServer server;
  open_session(server);
  two_member_room(server);
  // Three ids go in and two come out: the empty one is skipped and the quote in the last is
  // escaped. The null reason is sent as "other". With no usable id left, as in the call below, the
  // report is refused with -1.
  const char* mids[] = {"m1", "", "m\"2"};
  ASSERT_EQ(psx_lobby_report_chat(mids, 3, nullptr, "rude"), 0);
  ASSERT_TRUE(wait_text(server,
                        R"({"op":"chat_report","v":1,"reason":"other","note":"rude","game":"G","game_version":"1.0",)"
                        R"("platform":"psx","server":"127.0.0.1","lobby":"L1","scope":"lobby","mids":["m1","m\"2"]})"));
  const char* none[] = {""};
  EXPECT_EQ(psx_lobby_report_chat(none, 1, "spam", ""), -1);

  // These straddle the length limit: an account of 40 characters is dropped, one of 39 is kept.
  // The cases place the long one at the end and in the middle, so that skipping it must not lose
  // its neighbours. Empty pieces between semicolons are skipped too.
  std::string id40(40, 'x'), id39(39, 'y');
  struct Case {
    std::string list;
    std::string text;
  } cases[] = {
      {"a;b;;" + id40, R"({"op":"set_blocks","accounts":["a","b"]})"},
      {"a;" + id40 + ";c", R"({"op":"set_blocks","accounts":["a","c"]})"},
      {id39 + ";q\"", R"({"op":"set_blocks","accounts":[")" + id39 + R"(","q\""]})"},
      {"", R"({"op":"set_blocks","accounts":[]})"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(psx_lobby_set_blocks(c.list.c_str()), 0);
    EXPECT_TRUE(wait_text(server, c.text)) << c.list;
  }
  // A null list sends an empty array too (the same text once more).
  size_t before = count_text(server, R"({"op":"set_blocks","accounts":[]})");
  ASSERT_EQ(psx_lobby_set_blocks(nullptr), 0);
  EXPECT_TRUE(pump_until([&] { return count_text(server, R"({"op":"set_blocks","accounts":[]})") == before + 1; }));
  // A huge list stays one whole op inside a send slot.
  std::string many;
  // The list comes to 4690 characters: ten pieces of 6, ninety of 7 and five hundred of 8. The
  // checks look at the start and the end of the op, not at how many accounts fit.
  for (int i = 0; i < 600; ++i) many += "acct" + std::to_string(i) + ";";
  ASSERT_EQ(psx_lobby_set_blocks(many.c_str()), 0);
  ASSERT_TRUE(pump_until([&] {
    auto t = server.texts();
    return !t.empty() && t.back().rfind(R"({"op":"set_blocks","accounts":["acct0",)", 0) == 0;
  }));
  std::string last = server.texts().back();
  // A closing quote, bracket and brace at the end mean that any shortening happened between two
  // accounts, not inside a name.
  EXPECT_EQ(last.substr(last.size() - 3), "\"]}");
}

TEST_F(LobbyServices, SignalRelayAndLatencyReports) {
  LobbyServer server;
  open_session(server);
  two_member_room(server);
  // Builds a relayed signal as the server would send it, with the sender's id chosen by the
  // caller. The text is not escaped.
  auto sig = [](int type, const std::string& text, const std::string& from) {
    return R"({"op":"signal","type":)" + std::to_string(type) + R"(,"flag":1,"text":")" + text +
           R"(","from_player_id":")" + from + "\"}";
  };
  // Latency reports (type 102) from p2 (seat 1).
  struct Lat {
    const char* text;
    int expect;
  } lats[] = {{"70000", -1}, {"-5", -1}, {"abc", -1}, {"40", 40}, {"30", 40}, {"60000", 60000}};
  for (const Lat& l : lats) {
    deliver(server, sig(102, l.text, "p2"));
    EXPECT_EQ(psx_lobby_member_latency_ms(1), l.expect) << l.text;
  }
  // Not accepting: dropped. Accepting: the last 32 of 33 stay, in order.
  psx_lobby_set_ice_signal_accept(0);
  deliver(server, sig(3, "c", "p2"));
  int type = 0, flag = 0;
  char text[64];
  EXPECT_EQ(psx_lobby_poll_signal(&type, &flag, text, sizeof text), 0);
  psx_lobby_set_ice_signal_accept(1);
  // Signals 1 to 32 have type 3 and the last has type 1, so the type left over after the loop also
  // tells that the newest one came out last. With room for 32, the 33rd pushes out cand1.
  for (int i = 1; i <= 32; ++i) ASSERT_TRUE(server.send_text("p1", sig(3, "cand" + std::to_string(i), "p2")));
  deliver(server, sig(1, "cand33", "p2"));  // frames arrive in order: all 33 are in
  int n = 0;
  std::string first, lastt;
  while (psx_lobby_poll_signal(&type, &flag, text, sizeof text)) {
    if (n == 0) first = text;
    lastt = text;
    EXPECT_EQ(flag, 1);
    ++n;
  }
  EXPECT_EQ(n, 32);
  EXPECT_EQ(first, "cand2");
  EXPECT_EQ(lastt, "cand33");
  EXPECT_EQ(type, 1);
  // Types 100 and 101 are ignored; a sender outside the room, or the local
  // player's own id, never reaches the ring and is counted.
  deliver(server, sig(100, "x", "p2"));
  deliver(server, sig(4, "evil", "p9"));
  deliver(server, sig(4, "echo", "p1"));
  deliver(server, sig(4, "anon", ""));
  EXPECT_EQ(psx_lobby_poll_signal(nullptr, nullptr, nullptr, 0), 0);
  // The three rejected ones are p9, who is not in the room, p1, who is the local player, and the
  // empty sender. The type 100 signal came from p2 and does not count as rejected.
  EXPECT_EQ(psx_lobby_signal_rejected_count(), 3);
  deliver(server, sig(4, "ok", "p2"));
  // Two letters and the terminator fill this buffer exactly. The null type and flag pointers show
  // that a caller may leave out the outputs it does not want.
  char small[3];
  EXPECT_EQ(psx_lobby_poll_signal(nullptr, nullptr, small, sizeof small), 1);
  EXPECT_STREQ(small, "ok");

  // Sending: the op goes out at once, with the room id.
  ASSERT_EQ(psx_lobby_send_signal(3, 0, "a=\"b\""), 0);
  EXPECT_TRUE(wait_text(
      server, R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":3,"flag":0,"text":"a=\"b\""})"));
  // Leave empties the ring and stops accepting.
  deliver(server, sig(4, "late", "p2"));
  // A signal is waiting in the ring when the room is left. The poll below must find nothing, so
  // that a signal from one room cannot show up in the next.
  ASSERT_EQ(psx_lobby_leave(), 0);
  EXPECT_EQ(psx_lobby_poll_signal(nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(psx_lobby_ice_signal_accept(), 0);
  EXPECT_EQ(psx_lobby_send_signal(3, 0, "x"), -1);
}

// The wall clock offset ages the credentials, while both output streams are captured from the
// first answer to the last. That way a single search at the end covers the log lines of the good,
// the failed and the incomplete answer.
TEST_F(LobbyServices, TurnCredentials) {
  LobbyServer server;
  open_session(server);
  // A complete answer with a short ttl; the password is never printed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  deliver(server,
          R"({"op":"turn_credentials","ok":true,"stun_host":"","turn_host":"t.example","username":"u1",)"
          R"("password":"s3cret-pw","ttl_secs":100})");
  // The answer named no STUN port, so 3478, the standard one, is filled in. Its empty STUN host
  // appears as "(none)" in the log line checked below.
  const PsxLobbyTurnCredentials* t = psx_lobby_turn_credentials();
  EXPECT_EQ(t->ok, 1u);
  EXPECT_EQ(t->stun_port, 3478);
  EXPECT_STREQ(t->password, "s3cret-pw");
  // 50 s later: still returned, but a new request is queued (50 + 60 >= 100).
  size_t asked = count_text(server, R"({"op":"get_turn_credentials"})");
  g_wall_offset_ms = 50 * 1000;
  EXPECT_EQ(psx_lobby_turn_credentials()->ok, 1u);
  EXPECT_EQ(psx_lobby_request_turn_credentials(), 0);
  EXPECT_TRUE(pump_until([&] { return count_text(server, R"({"op":"get_turn_credentials"})") == asked + 1; }));
  // The scripted server answers with a failure: the record is cleared.
  ASSERT_TRUE(pump_until([] { return psx_lobby_turn_credentials()->ok == 0; }));

  // Fresh credentials with a long ttl are not asked again.
  deliver(server,
          R"({"op":"turn_credentials","ok":true,"turn_host":"t","username":"u","password":"s3cret-pw","ttl_secs":1000})");
  asked = count_text(server, R"({"op":"get_turn_credentials"})");
  EXPECT_EQ(psx_lobby_request_turn_credentials(), 0);
  // Gives an unwanted request 100 ms to reach the server before the count is compared.
  pump_until([] { return false; }, 100);
  EXPECT_EQ(count_text(server, R"({"op":"get_turn_credentials"})"), asked);
  // Past the ttl, or with the clock behind the fetch, they are gone.
  g_wall_offset_ms = 50 * 1000 + 1000 * 1000;
  EXPECT_EQ(psx_lobby_turn_credentials()->ok, 0u);

  // An empty password: the incomplete-fields line and ok stays 0.
  deliver(server,
          R"({"op":"turn_credentials","ok":true,"turn_host":"t","username":"u","password":"","ttl_secs":1000})");
  EXPECT_EQ(psx_lobby_turn_credentials()->ok, 0u);
  // Both captures end before the log checks, so that a failure message from those checks reaches
  // the terminal and not the captured text.
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("psx_lobby: turn_credentials ok but incomplete fields\n"), std::string::npos) << err;
  EXPECT_NE(err.find("psx_lobby: turn_credentials failed (off) \xe2\x80\x94 online ICE requires Coturn"),
            std::string::npos);
  EXPECT_NE(out.find("psx_lobby: turn_credentials ok stun=(none):3478 turn=t.example:3478 user=u1 ttl=100s\n"),
            std::string::npos)
      << out;
  // Searching the joined streams for the start of the password also catches a partly printed one.
  EXPECT_EQ((out + err).find("s3cret"), std::string::npos);
}

// A UDP echo responder on 127.0.0.1: every datagram goes back to its
// sender after `delay_ms`, unless it is silent.
class UdpEcho {
 public:
  // The port is left at 0 for the system to choose and read back with getsockname, so parallel
  // runs do not collide. The thread starts last, once the socket it reads from is bound.
  explicit UdpEcho(bool silent, int delay_ms = 20) : silent_(silent), delay_ms_(delay_ms) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  // The thread is joined before the socket is closed; otherwise run() could poll a closed
  // descriptor, or one whose number had been given to something else. The wait is short, as the
  // loop looks at stop_ again after at most 20 ms of silence.
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int received() const { return received_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[128];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      // Counted before the silent check, so a test can tell that a probe arrived even when nothing
      // is sent back.
      ++received_;
      if (silent_) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
      // A short datagram first: it must be ignored.
      sendto(fd_, buf, 9, 0, reinterpret_cast<sockaddr*>(&from), len);
      sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  bool silent_;
  int delay_ms_;
  // The flag and the counter are shared between the test's thread and run(), hence atomic. The
  // other members are set before the thread starts.
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

// Lists one ruleset with an empty id and then r1 to r`count`. The client skips the one without an
// id, which is why index 0 is r1. The probe endpoint points at the given loopback port.
std::string rulesets_ok(int count, int probe_port) {
  std::string t = R"({"op":"automatch_rulesets_ok","probe":{"endpoint":"127.0.0.1:)" + std::to_string(probe_port) +
                  R"(","magic":1234,"type":7},"rulesets":[{"id":"","label":"no id"})";
  for (int i = 1; i <= count; ++i)
    t += R"(,{"id":"r)" + std::to_string(i) + R"(","label":"Ruleset )" + std::to_string(i) +
         R"(","caps_summary":"delay 2","game_version":"1.0"})";
  return t + "]}";
}

// One long session walks through the automatch states. As the checks show, 0 is idle, 1 queued, 2
// an open offer, 3 an accepted offer and 4 an error with a text. Later blocks build on the state
// left by earlier ones, so order matters when adding a step.
TEST_F(LobbyServices, AutomatchStates) {
  LobbyServer server;
  // Queueing is refused without a disc fingerprint, as AutomatchLocalRefusals shows, so it is set
  // before anything else.
  psx_lobby_set_disc_fp(std::string(64, 'f').c_str());
  open_session(server);
  UdpEcho silent(true);
  ASSERT_EQ(psx_lobby_automatch_request_rulesets(), 0);
  ASSERT_TRUE(wait_text(server, R"({"op":"automatch_rulesets","game_name":"G"})"));
  EXPECT_EQ(psx_lobby_automatch_request_rulesets(), 0);  // asked once per connection
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  deliver(server, rulesets_ok(10, silent.port()));
  // Ten usable rulesets were sent and eight are kept, which makes index 8 the first invalid one.
  EXPECT_EQ(psx_lobby_automatch_ruleset_count(), 8);
  EXPECT_EQ(psx_lobby_automatch_available(), 1);
  PsxAutomatchRuleset r;
  ASSERT_EQ(psx_lobby_automatch_ruleset_get(0, &r), 1);
  EXPECT_STREQ(r.id, "r1");
  // The op names no slot count, so 2 is the client's own default.
  EXPECT_EQ(r.max_slots, 2);
  EXPECT_EQ(psx_lobby_automatch_ruleset_get(8, &r), 0);
  // The probe went to the named endpoint; nobody answers: time-out after 2 s.
  ASSERT_TRUE(pump_until([&] { return silent.received() == 1; }));
  g_mono_offset_ms = 2001;
  pump_until([] { return false; }, 20);
  EXPECT_EQ(psx_lobby_automatch_rtt_ms(), -1);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("psx_lobby: automatch 8 ruleset(s) for \"G\"\n"), std::string::npos) << out;
  EXPECT_NE(err.find("psx_lobby: automatch probe timed out (127.0.0.1:" + std::to_string(silent.port()) +
                     ") -- queueing without a latency estimate\n"),
            std::string::npos)
      << err;

  // Queue: the text, then a second quick call is refused.
  ASSERT_EQ(psx_lobby_automatch_queue("r2", 1, "mod a;;mod\"b\n"), 0);
  EXPECT_EQ(psx_lobby_automatch_queue("r2", 0, nullptr), -1);
  std::string fp(64, 'f');
  ASSERT_TRUE(wait_text(server, R"({"op":"automatch_queue","titles":[{"game_name":"G","game_version":"1.0","disc_fp":")" +
                                    fp + R"(","ruleset_id":"r2","max_slots":2}],"mods_enabled":true,)"
                                    R"("mod_exempt":["mod a","mod\"b"]})"));
  deliver(server, R"({"op":"automatch_queued","ticket_id":"T1","titles":[{"pool":5}]})");
  EXPECT_EQ(psx_lobby_automatch_state(), 1);
  EXPECT_EQ(psx_lobby_automatch_pool(), 5);
  deliver(server, R"({"op":"automatch_status","queued_secs":12,"titles":[{"pool":7}]})");
  EXPECT_EQ(psx_lobby_automatch_queued_secs(), 12);
  EXPECT_EQ(psx_lobby_automatch_pool(), 7);

  // An offer: seconds left round up, 0 past the deadline.
  deliver(server, R"({"op":"automatch_found","match_id":"M\"1","opponent":{"handle":"Bo","discord_username":"bo#1",)"
                  R"("country":"SE"},"ruleset_label":"Ruleset 2","est_rtt_ms":33,"accept_secs":15})");
  EXPECT_EQ(psx_lobby_automatch_state(), 2);
  PsxAutomatchFound f;
  // 14.2 s are left and read as 15. The next step adds 14.3 s, which puts the clock 15.1 s after
  // the offer, so 0 is shown and not a negative number.
  g_mono_offset_ms += 800;  // 14.2 s before the deadline
  ASSERT_EQ(psx_lobby_automatch_found_get(&f), 1);
  EXPECT_EQ(f.accept_secs, 15);
  EXPECT_STREQ(f.opponent, "Bo");
  EXPECT_STREQ(f.opponent_account, "bo#1");
  EXPECT_EQ(f.est_rtt_ms, 33);
  g_mono_offset_ms += 14300;
  ASSERT_EQ(psx_lobby_automatch_found_get(&f), 1);
  EXPECT_EQ(f.accept_secs, 0);
  // The client still sends the answer with its local countdown at 0; the server's reply decides
  // what follows. The quote in the match id has to be escaped on the way out.
  ASSERT_EQ(psx_lobby_automatch_accept(1), 0);
  ASSERT_TRUE(wait_text(server, R"({"op":"automatch_accept","match_id":"M\"1","accept":true})"));
  EXPECT_EQ(psx_lobby_automatch_state(), 3);
  deliver(server, R"({"op":"automatch_accept_ok"})");
  EXPECT_EQ(psx_lobby_automatch_state(), 3);
  // Being put back into the queue returns the state to 1 and drops the offer, so found_get has
  // nothing to give.
  deliver(server, R"({"op":"automatch_requeue","titles":[{"pool":3}]})");
  EXPECT_EQ(psx_lobby_automatch_state(), 1);
  EXPECT_EQ(psx_lobby_automatch_found_get(&f), 0);

  // Cancellations.
  struct Cancel {
    const char* op;
    int state;
    const char* error;
  } cancels[] = {
      {R"({"op":"automatch_cancelled","reason":"declined","cooldown_secs":30})", 4, "30 Second Cooldown For Declining"},
      {R"({"op":"automatch_cancelled","reason":"declined"})", 0, ""},
      {R"({"op":"automatch_cancelled","reason":"timeout"})", 4, "The offer lapsed before you answered"},
      {R"({"op":"automatch_cancelled","reason":"player"})", 0, ""},
      {R"({"op":"automatch_requeue","queued":false})", 4, "The server is out of rooms -- try again shortly"},
  };
  for (const Cancel& c : cancels) {
    // Queued again for each row, because the row before ended in state 0 or 4.
    deliver(server, R"({"op":"automatch_queued","ticket_id":"T2"})");
    ASSERT_EQ(psx_lobby_automatch_state(), 1);
    deliver(server, c.op);
    EXPECT_EQ(psx_lobby_automatch_state(), c.state) << c.op;
    EXPECT_STREQ(psx_lobby_automatch_error(), c.error) << c.op;
  }

  // Error codes while queued; bad_password stays a lobby error.
  struct Err {
    const char* code;
    const char* text;
  } errs[] = {
      {"need_account", "Sign in to use automatch"},
      {"automatch_off", "This server has no automatch queues"},
      {"already_queued", "This account is already in a queue"},
      {"already_in_lobby", "Leave the room first"},
      {"unknown_ruleset", "That queue type is gone -- refresh"},
      {"need_disc_fp", "The server needs a disc fingerprint this build did not send"},
      {"version_not_pooled", "This release is not the one this queue pools"},
      {"mods_not_pooled", "Turn off sim-affecting mods to queue"},
      {"mod_not_approved", "A mod exemption is not on this queue's approved list"},
      {"slots_not_pooled", "Automatch is two-player only"},
      {"queue_full", "The queue is full -- try again shortly"},
  };
  // Each code arrives while queued, which is what routes it to the automatch text. The cooldown
  // code is tested apart, since its text depends on whether retry_secs is present.
  for (const Err& e : errs) {
    deliver(server, R"({"op":"automatch_queued"})");
    deliver(server, std::string(R"({"op":"error","code":")") + e.code + "\"}");
    EXPECT_EQ(psx_lobby_automatch_state(), 4) << e.code;
    EXPECT_STREQ(psx_lobby_automatch_error(), e.text);
  }
  deliver(server, R"({"op":"automatch_queued"})");
  deliver(server, R"({"op":"error","code":"cooldown","retry_secs":9})");
  EXPECT_STREQ(psx_lobby_automatch_error(), "9 Second Cooldown For Declining");
  deliver(server, R"({"op":"automatch_queued"})");
  deliver(server, R"({"op":"error","code":"cooldown"})");
  EXPECT_STREQ(psx_lobby_automatch_error(), "Cooldown For Declining");
  deliver(server, R"({"op":"automatch_queued"})");
  deliver(server, R"({"op":"error","code":"bad_password"})");
  // The queue is untouched by this code: the state stays 1 and the text goes to the join
  // information instead.
  EXPECT_EQ(psx_lobby_automatch_state(), 1);
  EXPECT_STREQ(psx_lobby_join_info()->last_error, "bad_password");

  // Joining from a found match marks the room; by hand while idle it does not.
  deliver(server, R"({"op":"automatch_found","match_id":"M2"})");
  deliver(server, R"({"op":"joined","lobby_id":"L7"})");
  EXPECT_EQ(psx_lobby_automatch_room(), 1);
  EXPECT_EQ(psx_lobby_automatch_state(), 0);
  deliver(server, R"({"op":"left"})");
  EXPECT_EQ(psx_lobby_automatch_room(), 0);
  ASSERT_EQ(psx_lobby_automatch_cancel(), 0);
  EXPECT_TRUE(wait_text(server, R"({"op":"automatch_cancel"})"));
}

// These refusals are decided in the client, before anything is sent. A null ruleset needs a
// received list to pick from, while a named one is accepted without it, as the successful call
// with "r1" shows.
TEST_F(LobbyServices, AutomatchLocalRefusals) {
  LobbyServer server;
  open_session(server);
  ASSERT_EQ(psx_lobby_automatch_queue(nullptr, 0, nullptr), -1);  // no rulesets yet
  // No fingerprint.
  EXPECT_EQ(psx_lobby_automatch_queue("r1", 0, nullptr), -1);
  EXPECT_EQ(psx_lobby_automatch_state(), 4);
  EXPECT_STREQ(psx_lobby_automatch_error(), "this build cannot fingerprint its disc, so it cannot queue");
  // Too many exemptions; pieces of 160 characters or more are skipped.
  psx_lobby_set_disc_fp(std::string(64, 'a').c_str());
  std::string many;
  // Forty short names are more than one queue op may declare. The call is refused as a whole
  // rather than sent with a shortened list.
  for (int i = 0; i < 40; ++i) many += "exempt-mod-number-" + std::to_string(i) + ";";
  EXPECT_EQ(psx_lobby_automatch_queue("r1", 0, many.c_str()), -1);
  EXPECT_STREQ(psx_lobby_automatch_error(), "too many mod exemptions to declare");
  std::string skipped = std::string(160, 'z') + ";ok";
  // Succeeds right after refused calls, so a refusal does not trigger the limit on quick repeats
  // that AutomatchStates checks. It also clears the earlier error text.
  ASSERT_EQ(psx_lobby_automatch_queue("r1", 0, skipped.c_str()), 0);
  EXPECT_STREQ(psx_lobby_automatch_error(), "");
  std::string fp(64, 'a');
  EXPECT_TRUE(wait_text(server, R"({"op":"automatch_queue","titles":[{"game_name":"G","game_version":"1.0","disc_fp":")" +
                                    fp + R"(","ruleset_id":"r1","max_slots":2}],"mods_enabled":false,"mod_exempt":["ok"]})"));
}

TEST_F(LobbyServices, AutomatchProbeEcho) {
  LobbyServer server;
  psx_lobby_set_disc_fp(std::string(64, 'f').c_str());
  open_session(server);
  // Answers after 30 ms, which leaves time to queue before the round trip is known.
  UdpEcho echo(false, 30);
  testing::internal::CaptureStdout();
  deliver(server, rulesets_ok(1, echo.port()));
  // Queued before the answer came: the round trip follows as its own op.
  ASSERT_EQ(psx_lobby_automatch_queue(nullptr, 0, nullptr), 0);
  deliver(server, R"({"op":"automatch_queued","ticket_id":"T"})");
  ASSERT_TRUE(pump_until([] { return psx_lobby_automatch_rtt_ms() >= 0; }));
  int rtt = psx_lobby_automatch_rtt_ms();
  // The lower bound sits a little under the responder's 30 ms to allow for rounding to whole
  // milliseconds; the upper one equals the probe's time-out. The exact value differs between runs,
  // so the texts below are built from the measured one.
  EXPECT_GE(rtt, 25);
  EXPECT_LE(rtt, 2000);
  EXPECT_TRUE(wait_text(server, "{\"op\":\"automatch_rtt\",\"rtt_ms\":" + std::to_string(rtt) + "}"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("psx_lobby: automatch probe 127.0.0.1:" + std::to_string(echo.port()) +
                     " rtt=" + std::to_string(rtt) + " ms\n"),
            std::string::npos)
      << out;
  // One measurement is made from a single datagram; the short reply that came first did not cause
  // another send.
  EXPECT_EQ(echo.received(), 1);
  // A later queue carries the known round trip.
  deliver(server, R"({"op":"automatch_cancelled","reason":"player"})");
  ASSERT_EQ(psx_lobby_automatch_queue("r1", 0, nullptr), 0);
  std::string fp(64, 'f');
  EXPECT_TRUE(wait_text(server, R"({"op":"automatch_queue","titles":[{"game_name":"G","game_version":"1.0","disc_fp":")" +
                                    fp + R"(","ruleset_id":"r1","max_slots":2}],"mods_enabled":false,"mod_exempt":[],"rtt_ms":)" +
                                    std::to_string(rtt) + "}"));
}

TEST_F(LobbyServices, HostAdvertisingThroughCoturn) {
  tw_test::Coturn coturn;
  ASSERT_TRUE(coturn.start());
  // Points the default STUN configuration at the local server, so no lookup in this test leaves
  // the machine even where the defaults are used.
  g_stun_default_port = coturn.port();
  std::string turn = R"({"replies":{"get_turn_credentials":[{"op":"turn_credentials","ok":true,"stun_host":"127.0.0.1",)"
                     R"("stun_port":)" +
                     std::to_string(coturn.port()) +
                     R"(,"turn_host":"127.0.0.1","username":"u","password":"p","ttl_secs":600}]}})";
  struct Case {
    const char* host_endpoint;
    bool stun;
  } cases[] = {{"localhost:7777", false}, {"10.1.2.3:7777", true}};
  for (const Case& c : cases) {
    // Each case gets a reset client and a new server, so the count of sent endpoints at the end
    // starts from zero.
    psx_lobby_test_reset();
    LobbyServer server;
    open_session(server, turn);
    ASSERT_TRUE(pump_until([] { return psx_lobby_turn_credentials()->ok == 1; }));
    // A known local port lets the test match the bind address in the retry message.
    int port = tw_test::free_udp_port();
    std::string bind = "127.0.0.1:" + std::to_string(port);
    psx_lobby_test_set_local_bind(bind.c_str());
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    deliver(server, std::string(R"({"op":"created","lobby_id":"L1","host_endpoint":")") + c.host_endpoint + "\"}");
    std::string sent = std::string(R"({"op":"set_host_endpoint","host_endpoint":")") + c.host_endpoint + "\"}";
    // The longer limit leaves room for the repeated STUN lookups, which come before the endpoint
    // is sent in the second case.
    EXPECT_TRUE(wait_text(server, sent, 15000)) << c.host_endpoint;
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    size_t retries = 0;
    // Counts the log lines by searching on from one character past the last hit. Four are expected
    // when STUN is used, and none for localhost.
    for (size_t at = err.find("psx_lobby: STUN mapped private 127.0.0.1:"); at != std::string::npos;
         at = err.find("psx_lobby: STUN mapped private 127.0.0.1:", at + 1))
      ++retries;
    EXPECT_EQ(retries, c.stun ? 4u : 0u) << err;
    EXPECT_EQ(err.find("(bind=" + bind + " stun=127.0.0.1) \xe2\x80\x94 retrying") != std::string::npos, c.stun);
    EXPECT_EQ(err.find("psx_lobby: STUN advertise failed (-1) \xe2\x80\x94 keeping 10.1.2.3:7777 (use LAN beacon for "
                       "local list RTT)\n") != std::string::npos,
              c.stun)
        << err;
    EXPECT_NE(out.find(std::string("psx_lobby: advertised host_endpoint=") + c.host_endpoint), std::string::npos);
    EXPECT_EQ(count_text(server, sent), 1u);
  }
}

// The probe wraps record which addresses are tried and in what order. The checks follow directly
// on deliver, so the probing has to happen in the pump that handles the list.
TEST_F(LobbyServices, ListProbeCandidates) {
  LobbyServer server;
  open_session(server);
  g_interfaces = {"192.168.1.9"};
  g_record_probe = true;
  // One row: the same-subnet LAN endpoint first, the other private one
  // next, a public one never, the host endpoint last.
  deliver(server,
          R"({"op":"lobby_list","lobbies":[{"lobby_id":"A","game_name":"G","game_version":"1.0",)"
          R"("host_endpoint":"198.51.100.7:7777","lan_endpoints":["10.0.0.5:7777","8.8.8.8:7777","192.168.1.20:7777",)"
          R"("10.0.0.5:7777"]}],"players":[]})");
  std::vector<std::string> want = {"192.168.1.20:7777", "10.0.0.5:7777", "198.51.100.7:7777"};
  EXPECT_EQ(g_probe_peers, want);
  EXPECT_EQ(g_probe_pings, 3);

  // 32 rows of 5 candidates: exactly 160 pings (once the first
  // measurement's window has closed).
  g_mono_offset_ms = 2000;
  pump_until([] { return false; }, 20);
  // Cleared after the pumping above, so that anything the first measurement still sent is not
  // counted with the second.
  g_probe_peers.clear();
  g_probe_pings = 0;
  // Kept short so the list fits one frame: no game name (the filter is off
  // without a local one) and a version-less row is listed as "dev".
  psx_lobby_set_game_identity("", "1.0");
  std::string rows;
  // Four LAN addresses and the host endpoint make 5 per row, and 32 rows make 160. The host
  // endpoint is the same in each row, so the total also shows that duplicates are removed within a
  // row and not across the list.
  for (int r = 0; r < 32; ++r) {
    if (r) rows += ",";
    rows += R"({"lobby_id":"R)" + std::to_string(r) + R"(","host_endpoint":"1.1.1.1:9","lan_endpoints":[)";
    for (int k = 0; k < 4; ++k)
      rows += std::string(k ? "," : "") + "\"10.9." + std::to_string(r) + "." + std::to_string(k + 1) + ":1\"";
    rows += "]}";
  }
  deliver(server, R"({"op":"lobby_list","lobbies":[)" + rows + R"(],"players":[]})");
  EXPECT_EQ(psx_lobby_list_count(), 32);
  EXPECT_EQ(g_probe_pings, 160);
  EXPECT_EQ(g_probe_peers.size(), 160u);
}

}  // namespace

namespace {

TEST_F(LobbyServices, MatchCapsAndStartTexts) {
  LobbyServer server;
  open_session(server);
  // Starts from zeros, so the switches not set here appear as false in the expected text.
  PsxLobbyMatchCaps caps{};
  caps.v = 1;
  caps.aspect_num = 4;
  caps.aspect_den = 3;
  caps.input_delay = 3;
  caps.input_prediction = 6;
  caps.rollback = 1;
  snprintf(caps.language, sizeof caps.language, "%s", "de");
  EXPECT_EQ(psx_lobby_set_match_caps(&caps), -1);  // not in a room
  EXPECT_EQ(psx_lobby_request_start(&caps), -1);
  ASSERT_EQ(psx_lobby_create("R", nullptr, nullptr, "", nullptr, nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; }));
  // The part shared by the set_match_caps and start texts. It stops before session_bios, the one
  // field in which they differ, and its trailing comma is needed by what is appended.
  std::string body =
      R"("match_caps":{"v":1,"aspect_num":4,"aspect_den":3,"turbo_loads":false,"bios_hle":false,"fast_boot":false,)"
      R"("auto_skip_fmv":false,"input_delay":3,"input_prediction":6,"force_input_relay":false,"force_turn":false,)"
      R"("rollback":true,"multitap_analog":false,"guest_memcard":false,"guest_memcard_active":false,"language":"de",)";
  ASSERT_EQ(psx_lobby_set_match_caps(&caps), 0);
  EXPECT_TRUE(wait_text(server, R"({"op":"set_match_caps",)" + body + R"("session_bios":""}})"));
  // The local copy is updated by the call itself, without waiting for an answer from the server.
  EXPECT_EQ(psx_lobby_match_caps()->input_delay, 3);
  ASSERT_EQ(psx_lobby_request_start(nullptr), 0);
  EXPECT_TRUE(wait_text(server, R"({"op":"start"})"));
  // Without a session BIOS the start carries the settled one: a member
  // without an offer allows only OpenBIOS.
  ASSERT_EQ(psx_lobby_request_start(&caps), 0);
  EXPECT_TRUE(wait_text(server, R"({"op":"start",)" + body + R"("session_bios":"openbios"}})"));
  // The settled value is written back to the client's own copy, not just to the text that was
  // sent.
  EXPECT_STREQ(psx_lobby_match_caps()->session_bios, "openbios");
  // A guest may not.
  deliver(server, R"({"op":"joined","lobby_id":"L2"})");
  EXPECT_EQ(psx_lobby_set_match_caps(&caps), -1);
  EXPECT_EQ(psx_lobby_request_start(&caps), -1);
}

}  // namespace

// The match's ICE signals ride the lobby: the session's signal_out sends them
// as signal ops, and the pump hands relayed ones to the session, draining the
// ring even when they are longer than a signal can hold.
TEST_F(LobbyServices, MatchSignalsRideTheLobbyRelay) {
  LobbyServer server;
  open_session(server);
  two_member_room(server);
  host_on_signal(nullptr, nullptr);  // ignored
  // Sent to the whole room: the recipient in the expected text is empty, and the room id comes
  // from the client, not from the signal.
  VNetSignal out{};
  out.type = 3;
  out.flag = 1;
  snprintf(out.text, sizeof out.text, "candidate:1 1 udp 1 127.0.0.1 9 typ relay");
  host_on_signal(&out, nullptr);
  EXPECT_TRUE(wait_text(server, R"({"op":"signal","lobby_id":"L1","to_player_id":"","type":3,"flag":1,)"
                                R"("text":"candidate:1 1 udp 1 127.0.0.1 9 typ relay"})"));

  psx_lobby_set_ice_signal_accept(1);
  auto sig = [](int type, const std::string& text) {
    return R"({"op":"signal","type":)" + std::to_string(type) + R"(,"flag":0,"text":")" + text +
           R"(","from_player_id":"p2"})";
  };
  deliver(server, sig(1, "v=0"));
  // Without a match nothing is taken from the ring.
  drain_lobby_signals();
  int type = 0;
  char text[8];
  ASSERT_EQ(psx_lobby_poll_signal(&type, nullptr, text, sizeof text), 1);
  EXPECT_EQ(type, 1);

  // The match is needed just so that the drain has a session to hand signals to. Direct UDP
  // between two local ports keeps ICE itself out of the test.
  PsxNetplayConfig c = bare_peer::driver_config(tw_test::two_free_udp_addresses());
  c.transport = 2;  // direct UDP even inside a lobby
  ASSERT_EQ(psx_netplay_start(&c), 0);
  deliver(server, sig(1, std::string(3000, 'a')));
  deliver(server, sig(3, "cand"));
  drain_lobby_signals();
  // An empty ring shows that the 3000-character signal did not stop the drain and that the one
  // behind it was taken too.
  EXPECT_EQ(psx_lobby_poll_signal(nullptr, nullptr, nullptr, 0), 0);
  psx_netplay_shutdown();
}

// Inside a lobby the server relay carries a match unless a transport is
// named: ICE asked for by name stays ICE there (its signals can only ride
// the lobby), while a forced input relay still takes the relay.
TEST_F(LobbyServices, IceAskedForInsideALobbyStaysIce) {
  LobbyServer server;
  open_session(server);
  two_member_room(server);
  // The TURN details come from the environment here, since open_session's script refuses
  // credentials, and an ICE start has to succeed in the second case.
  tw_test::EnvGuard env;
  env.unset("PSX_NET_FORCE_TURN");
  env.set("PSX_NET_STUN_HOST", "127.0.0.1");
  env.set("PSX_NET_TURN_HOST", "127.0.0.1");
  env.set("PSX_NET_TURN_USER", "u");
  env.set("PSX_NET_TURN_PASS", "p");
  struct Case {
    int transport, force_input_relay, rc;
    const char* line;
  };
  // The relay path is recognised by its failure: the defaults leave the peer empty, so it ends in
  // -4 with its own message. The first and third rows expect that, the second a running ICE start.
  // In the third, force_input_relay wins over the named transport.
  const Case cases[] = {
      {0, 0, -4, "psx_netplay: Kelb online / force_input_relay needs a peer or SFU endpoint (empty peer)"},
      {1, 0, 0, "psx_netplay: started transport=ice"},
      {1, 1, -4, "psx_netplay: Kelb online / force_input_relay needs a peer or SFU endpoint (empty peer)"},
  };
  for (const Case& k : cases) {
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    c.enabled = 1;
    c.transport = k.transport;
    c.force_input_relay = k.force_input_relay;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = psx_netplay_start(&c);
    const std::string all = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, k.rc) << k.transport << " " << all;
    EXPECT_NE(all.find(k.line), std::string::npos) << all;
    psx_netplay_shutdown();
  }
}

// An ICE start takes the lobby's STUN and TURN server unless the environment
// names one; the password shows in neither case.
TEST_F(LobbyServices, IceStartTakesTheLobbysTurnServerUnlessTheEnvironmentNamesOne) {
  LobbyServer server;
  open_session(server, R"({"replies":{"get_turn_credentials":[{"op":"turn_credentials","ok":true,)"
                       R"("stun_host":"127.0.0.9","stun_port":0,"turn_host":"127.0.0.9","turn_port":5349,)"
                       R"("username":"lobbyuser","password":"lobby-secret","ttl_secs":600}]}})");
  ASSERT_EQ(psx_lobby_create("R", nullptr, nullptr, "", nullptr, nullptr), 0);
  ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; }));
  struct Case {
    bool env_turn;
    const char* line;
  };
  // STUN and TURN are chosen separately: naming a TURN server in the environment leaves the
  // lobby's STUN host in place. The lobby's port 5349 is not carried over to the other server,
  // which gets 3478.
  const Case cases[] = {
      {false, "psx_netplay: ICE stun=127.0.0.9:3478 turn=127.0.0.9:5349 user=lobbyuser"},
      {true, "psx_netplay: ICE stun=127.0.0.9:3478 turn=127.0.0.1:3478 user=envuser"},
  };
  for (const Case& k : cases) {
    tw_test::EnvGuard env;
    // Unset in both cases, so that values from the surrounding shell cannot change the expected
    // line.
    for (const char* v : {"PSX_NET_FORCE_TURN", "PSX_NET_STUN_HOST", "PSX_NET_STUN_PORT", "PSX_NET_TURN_PORT"})
      env.unset(v);
    if (k.env_turn) {
      env.set("PSX_NET_TURN_HOST", "127.0.0.1");
      env.set("PSX_NET_TURN_USER", "envuser");
      env.set("PSX_NET_TURN_PASS", "env-secret");
    } else {
      for (const char* v : {"PSX_NET_TURN_HOST", "PSX_NET_TURN_USER", "PSX_NET_TURN_PASS"}) env.unset(v);
    }
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    c.enabled = 1;
    c.transport = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = psx_netplay_start(&c);
    const std::string all = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << all;
    EXPECT_NE(all.find(k.line), std::string::npos) << all;
    // Both passwords contain this word, so one search covers either source.
    EXPECT_EQ(all.find("secret"), std::string::npos) << all;
    psx_netplay_shutdown();
  }
}
