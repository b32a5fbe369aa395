// Session slot planning, the session BIOS token, the launch record the
// launcher collects from an online lobby's launch, and the automatch slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/startup/frontend_state.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/adapters/zu_np_automatch.h"
#include "netplay/table/zu_np_launch.h"
#include "netplay/table/zu_np_table.h"

namespace {

// Checks how lobby, automatch and LAN data becomes the launch record and its slot numbers. Most of
// the tests feed server messages as JSON to the lobby client's test entry points and read the
// outcome through the zu_np functions, so no socket is needed. An online launch takes a room
// message first, then the launch message, then the fill, then the clear that drops it. The client
// and the g_lnch variables are process-wide, so a test that leaves a value behind would change
// what a later one reads.
TEST(LaunchPlanning, SlotPlans) {
  struct Case {
    std::vector<int32_t> seats;
    int host_seat, local_seat;
    bool local_is_host;
    // The seats left after the host's seat, negative seats and repeats are dropped, in rising
    // order. {1, 1, -1, 2} with host seat 0 gives {1, 2}. In the nine-seat row the first eight are
    // taken as given and then sorted, which is why 9 stays and 8 does not.
    std::vector<int32_t> slot_seats;
    // The count is the planned seats plus one for the host, and at least 2; the mask has that many
    // low bits set, so 3 gives 7 and 9 gives 511. The local index is the seat's place in the list
    // plus one: seat 5 in {3, 5} is slot 2. It is -1 for a guest whose seat was not planned.
    int count, mask, local;
  } cases[] = {
      {{3, 0, 5}, 0, 5, false, {3, 5}, 3, 7, 2},
      {{1, 1, -1, 2}, 0, 2, false, {1, 2}, 3, 7, 2},
      {{}, 0, 1, false, {}, 2, 3, -1},
      {{}, 0, 0, true, {}, 2, 3, 0},
      {{0, 1, 2}, 0, 1, true, {1, 2}, 3, 7, 0},  // a host is always slot 0
      // Eight seats at most: the ninth (the local one here) is not planned.
      {{7, 6, 5, 4, 3, 2, 1, 9, 8}, -1, 8, false, {1, 2, 3, 4, 5, 6, 7, 9}, 9, 511, -1},
  };
  for (const Case& c : cases) {
    ZuSlotPlan plan;
    // For the rows without seats data() may be null, so the planner has to go by the count of 0
    // and not read the pointer.
    zu_np_plan_session_slots(c.seats.data(), int(c.seats.size()), c.host_seat, c.local_seat, c.local_is_host, &plan);
    std::vector<int32_t> got;
    // Entries that hold no seat are negative. The test is >= 0 and not > 0 because 0 is a real
    // seat number.
    for (int32_t s : plan.slot_seats)
      if (s >= 0) got.push_back(s);
    EXPECT_EQ(got, c.slot_seats);
    EXPECT_EQ(plan.slot_count, c.count);
    EXPECT_EQ(plan.slot_mask, c.mask);
    EXPECT_EQ(plan.local_index, c.local);
    // The host seat is passed through unchanged, even the -1 of the last row.
    EXPECT_EQ(plan.host_seat, c.host_seat);
  }
}

TEST(LaunchPlanning, SessionBiosToken) {
  struct Case {
    const char* token;
    const char* kept;
  } cases[] = {{"openbios", "openbios"}, {"scph1001", "scph1001"}, {"scph5501", ""}, {"", ""}, {nullptr, ""},
               {"openbios ", ""}};
  for (const Case& c : cases) {
    // Starts each case from a token that is set, so a refused one is seen to clear the old value
    // and not merely leave it.
    g_lnch_session_bios = "scph1001";
    // The match is exact: "openbios" with a trailing space is refused like an unknown name, and
    // null counts as empty.
    zu_np_set_session_bios_token(c.token);
    EXPECT_EQ(g_lnch_session_bios, c.kept);
  }
  g_lnch_session_bios.clear();
}

class LaunchRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_lobby_test_reset();
    g_lnch_session_bios.clear();
  }
  // Drops the pending launch before the room, so neither can answer a later test's
  // zu_np_launch_pending.
  void TearDown() override {
    zu_np_clear_launch_pending(nullptr);
    psx_lobby_test_reset();
    g_lnch_session_bios.clear();
  }
  // A two-player room with p1 hosting seat 0 and p2 in seat 1, launched.
  void launch_as(const char* me, bool host, const std::string& extra_slots = "") {
    // The messages do not say which player is the local one, so the id has to be known before the
    // slots are read.
    psx_lobby_test_set_player_id(me);
    psx_lobby_test_set_local_bind(host ? "0.0.0.0:7777" : "0.0.0.0:7778");
    // The session id, player count and match caps are given in this room message alone. The launch
    // message below repeats just the endpoints and slots, so the record's delay of 4 and session 7
    // must come from the room.
    std::string room = std::string(R"({"op":")") + (host ? "created" : "joined") +
                       R"(","lobby_id":"L","session_id":7,"host_player_id":"p1","player_count":2,"max_slots":2,)"
                       R"("host_endpoint":"10.0.0.1:7777","guest_endpoint":"10.0.0.2:7778","local_slot":)" +
                       (host ? "0" : "1") +
                       R"(,"match_caps":{"input_delay":4,"input_prediction":8,"rollback":true,"session_bios":"scph1001"},)"
                       R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"})" +
                       extra_slots + "]}";
    psx_lobby_test_handle_json(room.c_str());
    psx_lobby_test_handle_json((R"({"op":"launch","host_endpoint":"10.0.0.1:7777","guest_endpoint":"10.0.0.2:7778",)"
                                R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"})" +
                                extra_slots + "]}")
                                   .c_str());
  }
};

TEST_F(LaunchRecord, HostAndGuestRecords) {
  struct Case {
    const char* me;
    bool host;
    int local_slot;
    const char* bind;
    const char* peer;
  } cases[] = {{"p1", true, 0, "0.0.0.0:7777", "10.0.0.2:7778"}, {"p2", false, 1, "0.0.0.0:7778", "10.0.0.1:7777"}};
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, so the guest's case needs its own reset or it would
    // still see the host's room.
    psx_lobby_test_reset();
    g_lnch_session_bios.clear();
    launch_as(c.me, c.host);
    ASSERT_EQ(zu_np_launch_pending(nullptr), 1) << c.me;
    // Both records start zeroed, so a field the fill does not write cannot make the memcmp below
    // differ.
    VantleLauncherCNetplayLaunch a{}, b{};
    ASSERT_EQ(zu_np_fill_launch(nullptr, &a), 1) << c.me;
    // Filling does not use up the pending launch; it stays until it is cleared.
    ASSERT_EQ(zu_np_fill_launch(nullptr, &b), 1);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);  // twice the same
    EXPECT_EQ(a.valid, 1);
    EXPECT_EQ(a.local_slot, c.local_slot);
    EXPECT_EQ(a.input_player, -1);
    EXPECT_STREQ(a.bind, c.bind);
    // Each side's peer is the other side's endpoint: the host gets guest_endpoint, the guest
    // host_endpoint.
    EXPECT_STREQ(a.peer, c.peer);
    EXPECT_EQ(a.session_id, 7u);
    EXPECT_EQ(a.input_delay, 4);
    EXPECT_EQ(a.input_prediction, 8);
    EXPECT_EQ(a.rollback, 1);
    EXPECT_EQ(a.player_count, 2);
    EXPECT_EQ(a.seat_count, 2);
    // Slots 0 and 1 are taken: 1 + 2 = 3.
    EXPECT_EQ(a.slot_mask, 3u);
    EXPECT_EQ(a.slot_map_valid, 1);
    // Here the host's own seat is entry 0, unlike in the slot plan, whose list leaves the host
    // out. Entries past the last player are -1.
    EXPECT_EQ(a.slot_seats[0], 0);
    EXPECT_EQ(a.slot_seats[1], 1);
    EXPECT_EQ(a.slot_seats[2], -1);
    EXPECT_EQ(a.force_input_relay, 0);
    // The token was cleared before the launch, so it was set from the session_bios of the room's
    // match caps.
    EXPECT_EQ(g_lnch_session_bios, "scph1001");
  }
  zu_np_clear_launch_pending(nullptr);
  EXPECT_EQ(zu_np_launch_pending(nullptr), 0);
}

TEST_F(LaunchRecord, Refusals) {
  // A spectator without a relay slot.
  psx_lobby_test_set_player_id("p3");
  // The player sits in spectator seat 64 and the message has no spectator_relay_base, so there is
  // no slot number to launch under.
  psx_lobby_test_handle_json(
      R"({"op":"joined","lobby_id":"L","host_player_id":"p1","player_count":2,"host_endpoint":"10.0.0.1:7777",)"
      R"("slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}],"spectators":[{"slot":64,"player_id":"p3"}],)"
      R"("match_caps":{}})");
  psx_lobby_test_handle_json(
      R"({"op":"launch","host_endpoint":"10.0.0.1:7777","slots":[{"slot":0,"player_id":"p1"},)"
      R"({"slot":1,"player_id":"p2"}],"spectators":[{"slot":64,"player_id":"p3"}]})");
  VantleLauncherCNetplayLaunch rec{};
  // gtest allows one stderr capture at a time, so each one is read back before the next begins.
  testing::internal::CaptureStderr();
  EXPECT_EQ(zu_np_fill_launch(nullptr, &rec), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("netplay: refusing to launch as a spectator - the host published no spectator relay slot"),
            std::string::npos)
      << err;
  // A guest missing from the seat table.
  psx_lobby_test_reset();
  psx_lobby_test_set_player_id("p9");
  // local_slot names seat 4 while the table lists seats 0 and 1, so the player's place in the
  // match cannot be found.
  psx_lobby_test_handle_json(
      R"({"op":"joined","lobby_id":"L","host_player_id":"p1","player_count":2,"local_slot":4,)"
      R"("host_endpoint":"10.0.0.1:7777","slots":[{"slot":0,"player_id":"p1"},{"slot":1,"player_id":"p2"}],)"
      R"("match_caps":{}})");
  psx_lobby_test_handle_json(
      R"({"op":"launch","host_endpoint":"10.0.0.1:7777","slots":[{"slot":0,"player_id":"p1"},)"
      R"({"slot":1,"player_id":"p2"}]})");
  testing::internal::CaptureStderr();
  EXPECT_EQ(zu_np_fill_launch(nullptr, &rec), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("netplay: this peer (seat 4) is not in the start's seat table - refusing to launch\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(zu_np_fill_launch(nullptr, nullptr), 0);
  // Without this reset the last call would be refused for the missing seat again, not for the
  // missing room.
  psx_lobby_test_reset();
  EXPECT_EQ(zu_np_fill_launch(nullptr, &rec), 0);  // no room
}

}  // namespace

namespace {

// Rulesets and offers are read from server messages and need no connection, while queueing and
// accepting must send something and give -1 without one.
TEST(AutomatchSlots, RecordsAndRefusals) {
  psx_lobby_test_reset();
  EXPECT_EQ(zu_np_automatch_available(nullptr), 0);  // not connected
  EXPECT_EQ(zu_np_automatch_queue(nullptr, "r1"), -1);
  psx_lobby_test_handle_json(
      R"({"op":"automatch_rulesets_ok","rulesets":[{"id":"r1","label":"Quick","caps_summary":"delay 2",)"
      R"("game_version":"1.0","max_slots":0}]})");
  EXPECT_EQ(zu_np_automatch_ruleset_count(nullptr), 1);
  VantleLauncherCNetplayRuleset r;
  ASSERT_EQ(zu_np_automatch_ruleset_get(nullptr, 0, &r), 1);
  EXPECT_STREQ(r.id, "r1");
  EXPECT_STREQ(r.caps_summary, "delay 2");
  // The server's max_slots of 0 is read as the least room size, 2.
  EXPECT_EQ(r.max_slots, 2);
  EXPECT_EQ(zu_np_automatch_ruleset_get(nullptr, 1, &r), 0);
  EXPECT_EQ(zu_np_automatch_ruleset_get(nullptr, 0, nullptr), 0);
  VantleLauncherCNetplayFound f;
  EXPECT_EQ(zu_np_automatch_found_get(nullptr, &f), 0);  // no offer
  psx_lobby_test_handle_json(
      R"({"op":"automatch_found","match_id":"M","opponent":{"handle":"Bo","discord_username":"bo","country":"SWE"},)"
      R"("ruleset_label":"Quick","est_rtt_ms":40,"accept_secs":15})");
  ASSERT_EQ(zu_np_automatch_found_get(nullptr, &f), 1);
  // The opponent's name comes from "handle" ("Bo"), not from "discord_username" ("bo").
  EXPECT_STREQ(f.opponent, "Bo");
  EXPECT_STREQ(f.country, "SWE");
  EXPECT_STREQ(f.ruleset_label, "Quick");
  EXPECT_EQ(f.est_rtt_ms, 40);
  EXPECT_EQ(f.secs_left, 15);
  EXPECT_EQ(zu_np_automatch_state(nullptr), 2);
  EXPECT_EQ(zu_np_automatch_accept(nullptr, 1), -1);  // not connected
  EXPECT_EQ(zu_np_automatch_found_get(nullptr, nullptr), 0);
  psx_lobby_test_reset();
}

}  // namespace

namespace {

TEST(LanLaunch, RecordFromStartedState) {
  struct Case {
    bool hosting;
    // The guest's seat as the launcher knows it, -1 when it is unknown.
    int my_slot;
    int session_id;
    const char* endpoint;
    int seated[3];
    // The host takes slot 0 whatever my_slot says. A guest takes its own seat if that seat is
    // taken in the table, as seat 2 in {1, 1, 1}, and slot 1 otherwise.
    int local_slot;
    uint32_t session;
    // A host listens on all interfaces at the port of its own endpoint, or at 7777 if that names
    // none. A guest binds port 0, which lets the system choose a free one.
    const char* bind;
    // Empty for a host, which does not know its guests' addresses yet; a guest gets the host's
    // endpoint as it stands.
    const char* peer;
    // The number of seated players, but at least 2: {1, 0, 0} still launches as 2.
    int count;
  } cases[] = {
      {true, -1, 4, "192.168.1.5:7800", {1, 1, 0}, 0, 4, "0.0.0.0:7800", "", 2},
      {true, -1, 0, "lanhost", {1, 1, 0}, 0, 1, "0.0.0.0:7777", "", 2},  // no port; session 0 launches as 1
      {false, 2, 9, "192.168.1.5:7800", {1, 1, 1}, 2, 9, "0.0.0.0:0", "192.168.1.5:7800", 3},
      {false, -1, 9, "192.168.1.5:7800", {1, 1, 0}, 1, 9, "0.0.0.0:0", "192.168.1.5:7800", 2},  // seat unknown: 1
      {false, 5, 9, "10.0.0.1:7777", {1, 0, 0}, 1, 9, "0.0.0.0:0", "10.0.0.1:7777", 2},  // not seated: slot 1
  };
  for (const Case& c : cases) {
    ZuLanLaunchState st{};
    st.started = 1;
    st.session_id = c.session_id;
    st.host_slot = 0;
    st.slot_count = 3;
    for (int i = 0; i < 3; ++i) st.seated[i] = c.seated[i];
    snprintf(st.endpoint, sizeof st.endpoint, "%s", c.endpoint);
    // The builder takes the local seat from this global, not from the state passed to it.
    g_lnch_lan_my_slot = c.my_slot;
    ASSERT_EQ(zu_np_build_lan_launch(st, c.hosting), 1);
    // A reference to the pending record itself, so it has to be compared before the clear at the
    // end of the loop.
    const VantleLauncherCNetplayLaunch& r = g_lnch_pending_direct_launch;
    EXPECT_EQ(r.valid, 1);
    EXPECT_EQ(r.local_slot, c.local_slot) << c.endpoint << " " << c.my_slot;
    EXPECT_EQ(r.session_id, c.session);
    // The global follows the launched id, including the 1 that replaces a session id of 0.
    EXPECT_EQ(g_lnch_lan_session_id, c.session);
    EXPECT_STREQ(r.bind, c.bind);
    EXPECT_STREQ(r.peer, c.peer);
    EXPECT_EQ(r.player_count, c.count);
    EXPECT_EQ(r.seat_count, 2);
    EXPECT_EQ(r.input_player, -1);
    EXPECT_EQ(r.force_input_relay, 0);
    EXPECT_EQ(r.slot_seats[0], 0);
    // The pending LAN record is what fill_launch hands out, twice the same.
    VantleLauncherCNetplayLaunch a{}, b{};
    ASSERT_EQ(zu_np_fill_launch(nullptr, &a), 1);
    ASSERT_EQ(zu_np_fill_launch(nullptr, &b), 1);
    EXPECT_EQ(memcmp(&a, &r, sizeof a), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(zu_np_launch_pending(nullptr), 1);
    zu_np_clear_launch_pending(nullptr);
    EXPECT_EQ(zu_np_launch_pending(nullptr), 0);
  }
  // Puts back an unknown seat and session 1, so the last row's values do not reach other tests.
  g_lnch_lan_my_slot = -1;
  g_lnch_lan_session_id = 1;
}

// Hosting on the LAN without a started state is not a launch: the question falls through to the
// online lobby, which has none, and asking must not build a direct record.
TEST(LanLaunch, NoLanStateAnswersOnline) {
  psx_lobby_test_reset();
  g_lnch_hosting_lan = 1;
  EXPECT_EQ(zu_np_launch_pending(nullptr), 0);
  EXPECT_EQ(g_lnch_pending_direct_launch.valid, 0);
  g_lnch_hosting_lan = 0;
}

}  // namespace
