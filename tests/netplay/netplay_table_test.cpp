// The launcher's netplay callback table without a server: which slots are
// set, the lobby settings' clamps, getters that read the host's caps, the
// member and chat records, match caps from the launcher's settings, and
// null records and bad indexes through the table.
#include <gtest/gtest.h>

#include <string>

#include "host/startup/front_settings.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/table/zu_np_table.h"

namespace {

// The table works on process-wide settings and one lobby client, so both are put into a known
// state around each test.
class NetplayTable : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_lobby_test_reset();
    zu_np_store_game_info_slots();
    t = zu_np_callbacks();
    g_lnch_lobby_input_delay = 6;
    g_lnch_lobby_input_prediction = 10;
    g_force_digital_pads = 0;
    g_lnch_multitap_analog = 1;
  }
  // Only these four settings are restored here. A test that changes the rollback, force-turn or
  // input-relay setting has to put it back itself, as SettingClamps does.
  void TearDown() override {
    psx_lobby_test_reset();
    g_force_digital_pads = 0;
    g_lnch_multitap_analog = 1;
    g_lnch_lobby_input_delay = 6;
    g_lnch_lobby_input_prediction = 10;
  }
  const VantleLauncherCNetplayCallbacks* t = nullptr;
};

TEST_F(NetplayTable, SlotsSetAndLeftNull) {
  // Lets the table be read as 112 pointers by index. Adding or removing a callback stops the build
  // here, a reminder to go over the null list, whose numbers are positions in the struct.
  static_assert(sizeof(VantleLauncherCNetplayCallbacks) == 112 * sizeof(void*));
  void* slots[112];
  memcpy(slots, t, sizeof slots);
  // Null: the context and slots nothing here serves.
  const int null_slots[] = {0,  46, 47, 48, 49, 50, 51, 52, 53, 54, 55,
                            56, 57, 58, 59, 60, 61, 62, 63, 89};
  bool want_null[112] = {};
  for (int s : null_slots) want_null[s] = true;
  // Checks both directions: the 20 listed slots must be null and the other 92 must be set, so a
  // callback wired up later fails until its number leaves the list.
  for (int i = 0; i < 112; ++i) EXPECT_EQ(slots[i] == nullptr, want_null[i]) << "slot " << i;
  EXPECT_EQ(psx_netplay_launcher_table(), t);  // the game-info fill's table is this one
}

TEST_F(NetplayTable, SettingClamps) {
  // Each row names a setter as a pointer to a table member, plus the global it should write, so
  // one loop can drive setters of different settings.
  struct Case {
    int (*VantleLauncherCNetplayCallbacks::*set)(void*, int);
    int arg;
    int32_t* setting;
    int want;
  } cases[] = {
      {&VantleLauncherCNetplayCallbacks::input_delay_set, 1, &g_lnch_lobby_input_delay, 2},
      {&VantleLauncherCNetplayCallbacks::input_delay_set, 50, &g_lnch_lobby_input_delay, 20},
      {&VantleLauncherCNetplayCallbacks::input_delay_set, 7, &g_lnch_lobby_input_delay, 7},
      {&VantleLauncherCNetplayCallbacks::input_prediction_set, 40, &g_lnch_lobby_input_prediction, 16},
      {&VantleLauncherCNetplayCallbacks::input_prediction_set, -3, &g_lnch_lobby_input_prediction, 2},
      {&VantleLauncherCNetplayCallbacks::rollback_set, 5, &g_lnch_rollback, 1},
      {&VantleLauncherCNetplayCallbacks::rollback_set, 0, &g_lnch_rollback, 0},
      {&VantleLauncherCNetplayCallbacks::force_turn_set, 9, &g_lnch_force_turn, 1},
      {&VantleLauncherCNetplayCallbacks::force_input_relay_set, -1, &g_lnch_force_input_relay, 1},
  };
  // The delay is held to 2..20 and the prediction to 2..16, so 50 becomes 20 and -3 becomes 2. The
  // switches store 1 for any of the non-zero arguments here, -1 included. The setters return 0
  // even when they clamp.
  for (const Case& c : cases) {
    EXPECT_EQ((t->*c.set)(nullptr, c.arg), 0);
    EXPECT_EQ(*c.setting, c.want) << c.arg;
  }
  // Relies on the order of the rows: 7 is what the last delay row stored.
  EXPECT_EQ(t->input_delay_get(nullptr), 7);  // no caps: the setting
  g_lnch_rollback = 1;
  g_lnch_force_turn = 0;
  g_lnch_force_input_relay = 0;
}

TEST_F(NetplayTable, OnlineGettersReadHostCaps) {
  // This client is p2 and the message names p1 as host, so the getters below answer for a guest.
  psx_lobby_test_set_player_id("p2");
  psx_lobby_test_handle_json(
      R"({"op":"joined","lobby_id":"L","host_player_id":"p1","local_slot":1,"match_caps":{"input_delay":30,)"
      R"("input_prediction":1,"rollback":false,"force_turn":true,"multitap_analog":true,"guest_memcard":false},)"
      R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}]})");
  // The host's numbers pass through the same ranges as local settings: its delay of 30 reads as 20
  // and its prediction of 1 as 2.
  EXPECT_EQ(t->input_delay_get(nullptr), 20);
  EXPECT_EQ(t->input_prediction_get(nullptr), 2);
  EXPECT_EQ(t->rollback_get(nullptr), 0);
  EXPECT_EQ(t->force_turn_get(nullptr), 1);
  EXPECT_EQ(t->guest_memcard_get(nullptr), 0);
  EXPECT_EQ(t->multitap_analog_get(nullptr), 1);
  EXPECT_EQ(g_lnch_lobby_input_delay, 6);  // the local setting stays
  // Pads forced digital: analog is off whatever the caps say, and a set
  // stores 0.
  g_force_digital_pads = 1;
  EXPECT_EQ(t->multitap_analog_get(nullptr), 0);
  EXPECT_EQ(t->multitap_analog_set(nullptr, 1), 0);
  EXPECT_EQ(g_lnch_multitap_analog, 0);
  // A guest may not change the guest-card permission.
  EXPECT_EQ(t->guest_memcard_set(nullptr, 1), -1);
  EXPECT_EQ(t->is_host(nullptr), 0);
  EXPECT_EQ(t->in_lobby(nullptr), 1);
  EXPECT_EQ(t->host_can_spectate(nullptr), 0);
}

TEST_F(NetplayTable, MembersAndHostFallback) {
  struct Case {
    const char* host_id;
    int is_host0, is_host1;
  } cases[] = {{"p1", 1, 0}, {"p2", 0, 1}, {"", 1, 0}};  // no host id: seat 0 hosts
  // The host is found by comparing each member's player id with host_player_id, not by seat: with
  // "p2" named, seat 1 is the host.
  for (const Case& c : cases) {
    psx_lobby_test_reset();
    psx_lobby_test_set_player_id("p2");
    psx_lobby_test_handle_json((std::string(R"({"op":"joined","lobby_id":"L","host_player_id":")") + c.host_id +
                                R"(","slots":[{"slot":0,"player_id":"p1","display_name":"Ann"},)"
                                R"({"slot":1,"player_id":"p2","display_name":"Bo","ready":true}]})")
                                   .c_str());
    ASSERT_EQ(t->member_count(nullptr), 2);
    VantleLauncherCNetplayMember m[2];
    ASSERT_EQ(t->member_get(nullptr, 0, &m[0]), 1);
    ASSERT_EQ(t->member_get(nullptr, 1, &m[1]), 1);
    EXPECT_EQ(m[0].is_host, c.is_host0) << c.host_id;
    EXPECT_EQ(m[1].is_host, c.is_host1) << c.host_id;
    EXPECT_STREQ(m[1].display_name, "Bo");
    // The message carries no local_slot, so the local member is recognised by the player id set
    // above.
    EXPECT_EQ(m[1].is_local, 1);
    EXPECT_EQ(m[0].is_local, 0);
    // No latency has been measured for this member, and -1 says so where 0 would look like a
    // perfect connection.
    EXPECT_EQ(m[0].latency_ms, -1);
  }
}

TEST_F(NetplayTable, ChatLinesKeepSequence) {
  psx_lobby_test_set_player_id("p2");
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L","slots":[{"slot":0,"player_id":"p1"}]})");
  psx_lobby_test_handle_json(R"({"op":"chat","from":"Ann","from_player_id":"p1","mid":"m1","text":"hi"})");
  psx_lobby_test_handle_json(R"({"op":"chat","from":"Bo","from_player_id":"p2","mid":"m2","text":"yo"})");
  ASSERT_EQ(t->chat_count(nullptr), 2);
  VantleLauncherCNetplayChatMessage a, b;
  ASSERT_EQ(t->chat_get(nullptr, 0, &a), 1);
  ASSERT_EQ(t->chat_get(nullptr, 1, &b), 1);
  EXPECT_STREQ(a.from_name, "Ann");
  EXPECT_STREQ(a.message_id, "m1");
  EXPECT_STREQ(b.text, "yo");
  // Ownership follows from_player_id, which equals the local id p2 only for the second line.
  EXPECT_EQ(b.own, 1);
  EXPECT_EQ(a.own, 0);
  // Only the step between neighbours is checked, so the test does not depend on where the
  // numbering starts.
  EXPECT_EQ(b.seq, a.seq + 1);
}

TEST_F(NetplayTable, NullRecordsAndBadIndexes) {
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L","slots":[{"slot":0,"player_id":"p1"}]})");
  psx_lobby_test_handle_json(R"({"op":"chat","from":"Ann","text":"hi"})");
  // One member and one chat line exist, so 1 is the first index past the end. The lobby list,
  // online list and server chat are empty here, so they must refuse these indexes as well.
  for (int index : {-1, 1, 1 << 30}) {
    VantleLauncherCNetplayMember m{};
    // A marker value: a getter that cleared or partly filled the record before checking the index
    // would change it.
    m.seat = 77;
    EXPECT_EQ(t->member_get(nullptr, index, &m), 0);
    EXPECT_EQ(m.seat, 77);  // nothing filled
    VantleLauncherCNetplayChatMessage c{};
    EXPECT_EQ(t->chat_get(nullptr, index, &c), 0);
    VantleLauncherCNetplayLobby l{};
    EXPECT_EQ(t->list_get(nullptr, index, &l), 0);
    EXPECT_EQ(t->online_get(nullptr, index, nullptr), 0);
    EXPECT_EQ(t->server_chat_get(nullptr, index, &c), 0);
  }
  // Index 0 is valid for members and chat, so here the null record alone is the reason for the 0.
  EXPECT_EQ(t->member_get(nullptr, 0, nullptr), 0);
  EXPECT_EQ(t->chat_get(nullptr, 0, nullptr), 0);
  EXPECT_EQ(t->fill_launch(nullptr, nullptr), 0);
  EXPECT_EQ(t->automatch_found_get(nullptr, nullptr), 0);
  EXPECT_EQ(t->automatch_ruleset_get(nullptr, -1, nullptr), 0);
  // Not connected: server chat is refused.
  EXPECT_EQ(t->server_chat_send(nullptr, "hello"), -1);
  EXPECT_EQ(t->server_chat_send(nullptr, nullptr), -1);
  EXPECT_EQ(t->request_start(nullptr, nullptr), -1);  // not the host
  EXPECT_EQ(t->spectator_slot(nullptr, 99), -1);
}

TEST_F(NetplayTable, LastErrorAndMaxSlots) {
  EXPECT_EQ(t->last_error(nullptr), nullptr);
  EXPECT_EQ(t->lobby_max_slots(nullptr), 0);  // not in a lobby
  psx_lobby_test_handle_json(R"({"op":"error","code":"lobby_full","message":"full"})");
  // The error is kept until it is cleared, and the text reported is the message's code, not its
  // "message" field.
  ASSERT_NE(t->last_error(nullptr), nullptr);
  EXPECT_STREQ(t->last_error(nullptr), "lobby_full");
  t->clear_last_error(nullptr);
  EXPECT_EQ(t->last_error(nullptr), nullptr);
  psx_lobby_test_handle_json(R"({"op":"joined","lobby_id":"L","max_slots":4,"slots":[{"slot":0,"player_id":"p1"}]})");
  EXPECT_EQ(t->lobby_max_slots(nullptr), 4);
}

// Runs without the fixture, so it sets the globals itself and puts settings back at the end. The
// values are out of range on purpose: 40 must come out as 20, 1 as 2 and a rollback of 3 as 1.
TEST(NetplayCaps, FromSettings) {
  g_lnch_lobby_input_delay = 40;
  g_lnch_lobby_input_prediction = 1;
  g_lnch_rollback = 3;
  g_lnch_guest_memcard = 1;
  g_lnch_multitap_analog = 0;
  struct Case {
    int aspect;  // -1: no settings
    int num, den;
    int turbo, skip, multitap;
  } cases[] = {{-1, 4, 3, 0, 0, 0}, {0, 4, 3, 1, 1, 1}, {1, 16, 9, 1, 1, 1}, {2, 21, 9, 1, 1, 1}, {7, 4, 3, 1, 1, 1}};
  for (const Case& c : cases) {
    VantleLauncherCSettings s{};
    s.aspect = c.aspect;
    s.turbo_loads = 5;
    s.skip_fmv = 2;
    // The global is 0 at this point, so a 1 in the caps shows that a given settings record
    // decides, reduced to 0 or 1 like the other two switches.
    s.multitap_analog = 9;
    PsxLobbyMatchCaps caps = zu_netplay_caps_from_settings(c.aspect < 0 ? nullptr : &s);
    EXPECT_EQ(caps.v, 1);
    EXPECT_EQ(caps.aspect_num, c.num) << c.aspect;
    EXPECT_EQ(caps.aspect_den, c.den);
    EXPECT_EQ(caps.turbo_loads, c.turbo);
    EXPECT_EQ(caps.auto_skip_fmv, c.skip);
    EXPECT_EQ(caps.multitap_analog, c.multitap);
    // The delay, prediction, rollback and guest-card values come from the globals, so they are the
    // same in every row, the one with null settings too.
    EXPECT_EQ(caps.input_delay, 20);
    EXPECT_EQ(caps.input_prediction, 2);
    EXPECT_EQ(caps.rollback, 1);
    EXPECT_EQ(caps.guest_memcard, 1);
    EXPECT_EQ(caps.guest_memcard_active, 0);
    EXPECT_EQ(caps.bios_hle, 0);
    EXPECT_STREQ(caps.session_bios, "");
  }
  g_lnch_lobby_input_delay = 6;
  g_lnch_lobby_input_prediction = 10;
  g_lnch_rollback = 1;
  g_lnch_multitap_analog = 1;
}

}  // namespace
