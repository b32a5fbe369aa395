// The launcher's netplay callback table in a room of the scripted test lobby
// server on 127.0.0.1: setting changes of the host reach the server as match
// caps, server chat lines are cleaned and cut, a memory-card share change
// sends one set_ready, and the host's start goes out with the settled BIOS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "host/startup/frontend_state.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_table.h"
#include "tests/support/lobby_server.h"

namespace {

using tw_test::LobbyServer;

// The client is driven from the test's own thread: replies and state changes are looked for only
// after a pump, so a plain sleep would not do in its place. False means the time ran out, which
// the callers turn into a failure unless they only want a pumping window.
bool pump_until(const std::function<bool()>& done, int timeout_ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    psx_lobby_pump();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A text shorter than the prefix does not match, because compare then sees unequal lengths.
size_t count_prefix(const LobbyServer& server, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& t : server.texts()) n += t.compare(0, prefix.size(), prefix) == 0;
  return n;
}

bool has_text(const LobbyServer& server, const std::string& text) {
  for (const std::string& t : server.texts())
    if (t == text) return true;
  return false;
}

class NetplayTableRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client and the launcher globals outlive a fixture, so each test clears them before it
    // connects and again in TearDown.
    psx_lobby_test_reset();
    zu_np_store_game_info_slots();
    t = zu_np_callbacks();
    g_lnch_memcard_offer = ZuMemcardOffer{};
    g_lnch_session_bios.clear();
    ASSERT_TRUE(server.start()) << server.log();
    psx_lobby_set_display_name("Ann");
    psx_lobby_set_game_identity("G", "1.0");
    ASSERT_EQ(psx_lobby_connect(server.url().c_str()), 0);
    ASSERT_TRUE(pump_until([&] { return server.texts().size() >= 2; })) << server.log();
    ASSERT_EQ(psx_lobby_create("R", nullptr, nullptr, "", nullptr, nullptr), 0);
    // A result of 0 from the create call does not yet mean the room exists; membership shows up
    // only through later pumps.
    ASSERT_TRUE(pump_until([] { return psx_lobby_in_lobby() == 1; }));
  }
  void TearDown() override {
    psx_lobby_test_reset();
    g_lnch_memcard_offer = ZuMemcardOffer{};
    g_lnch_session_bios.clear();
    g_lnch_lobby_input_delay = 6;
  }
  LobbyServer server;
  const VantleLauncherCNetplayCallbacks* t = nullptr;
};

TEST_F(NetplayTableRoom, HostSettingsPushCaps) {
  ASSERT_EQ(t->is_host(nullptr), 1);
  EXPECT_EQ(t->host_can_spectate(nullptr), 1);
  // Counted first and compared as a difference, so caps sent while the room was set up do not
  // matter.
  size_t before = count_prefix(server, R"({"op":"set_match_caps")");
  // A delay of 50 is not refused: the call returns 0 and the value is held to 20, which the caps,
  // the getter and the sent text must all show.
  EXPECT_EQ(t->input_delay_set(nullptr, 50), 0);
  ASSERT_TRUE(pump_until([&] { return count_prefix(server, R"({"op":"set_match_caps")") == before + 1; }));
  EXPECT_EQ(psx_lobby_match_caps()->input_delay, 20);
  EXPECT_EQ(t->input_delay_get(nullptr), 20);
  bool sent = false;
  // The comma after 20 in the searched text keeps a value such as 200 from matching.
  for (const std::string& s : server.texts())
    sent = sent || (s.find(R"("input_delay":20,)") != std::string::npos && s.find("set_match_caps") != std::string::npos);
  EXPECT_TRUE(sent);
}

TEST_F(NetplayTableRoom, ServerChatCleanedAndCut) {
  // Control characters alone leave nothing to send, so the line fails just as the empty one does.
  EXPECT_EQ(t->server_chat_send(nullptr, "\x01\x02\t\x1f"), -1);
  EXPECT_EQ(t->server_chat_send(nullptr, ""), -1);
  // Carriage return and newline each become a space and the trailing \x07 is dropped, giving "a b
  // c".
  ASSERT_EQ(t->server_chat_send(nullptr, "a\rb\nc\x07"), 0);
  ASSERT_EQ(t->server_chat_send(nullptr, std::string(300, 'x').c_str()), 0);
  const std::string cut = R"({"op":"server_chat","game_name":"G","text":")" + std::string(255, 'x') + "\"}";
  // Waiting for the second line is enough: the shorter one was sent before it and is then checked
  // without a wait.
  ASSERT_TRUE(pump_until([&] { return has_text(server, cut); })) << server.log();
  EXPECT_TRUE(has_text(server, R"({"op":"server_chat","game_name":"G","text":"a b c"})"));
}

TEST_F(NetplayTableRoom, MemcardShareChangeSendsOneReady) {
  const std::string ready = R"({"op":"set_ready")";
  ASSERT_EQ(t->memcard_offer_set(nullptr, 1, 1), 0);
  ASSERT_TRUE(pump_until([&] { return count_prefix(server, ready) >= 1; }));
  size_t before = count_prefix(server, ready);
  ASSERT_EQ(t->memcard_offer_set(nullptr, 1, 0), 0);  // share changes
  ASSERT_EQ(t->memcard_offer_set(nullptr, 1, -1), 0);  // keep: no change
  ASSERT_TRUE(pump_until([&] { return count_prefix(server, ready) > before; }));
  // The condition never holds, so this pumps for the full 200 ms and gives a surplus set_ready
  // time to arrive; the false result is ignored on purpose.
  pump_until([] { return false; }, 200);
  EXPECT_EQ(count_prefix(server, ready), before + 1);
  EXPECT_EQ(g_lnch_memcard_offer.share, 0);
}

TEST_F(NetplayTableRoom, StartCarriesSettledBios) {
  VantleLauncherCSettings s{};
  s.aspect = 1;
  ASSERT_EQ(t->request_start(nullptr, &s), 0);
  ASSERT_TRUE(pump_until([&] { return count_prefix(server, R"({"op":"start",)") == 1; })) << server.log();
  std::string start;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  for (const std::string& x : server.texts())
    if (x.rfind(R"({"op":"start",)", 0) == 0) start = x;
  EXPECT_NE(start.find(R"("aspect_num":16,"aspect_den":9,)"), std::string::npos) << start;
  // The host alone offers nothing: only OpenBIOS is allowed.
  EXPECT_NE(start.find(R"("session_bios":"openbios")"), std::string::npos) << start;
  // The host's own launcher state must name the same BIOS as the message it sent.
  EXPECT_EQ(g_lnch_session_bios, "openbios");
}

}  // namespace
