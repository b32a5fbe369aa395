// Finding LAN lobbies on 127.0.0.1: the test plays the hosts, sending beacons
// straight to the browse socket's port, and steps the launcher clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/netplay/lan_fixture.h"

namespace {

// Reads the port back from the open browse socket, so it can only be called while a browse is
// running.
uint16_t browse_port() {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(g_lan_browse_sock, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

// Sends `text` from a fresh loopback socket to the running browse.
void beacon(const std::string& text) {
  ASSERT_GE(g_lan_browse_sock, 0);
  // Each call has a new source port, so two beacons for one endpoint come from different ports.
  // The loopback source address is what replaces a wildcard endpoint.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(browse_port());
  ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            ssize_t(text.size()));
  // Closing at once loses nothing: on loopback the datagram is already queued at the browse
  // socket.
  close(fd);
}

// The tests that use this text look at names, endpoints, times and the number of entries, so its
// numeric lines are not checked there.
std::string ten(const std::string& name, const std::string& endpoint, const std::string& tail = "6\n1\n0\n") {
  return "KELB1 BEACON\n" + name + "\nGame\n" + endpoint + "\n1\n2\n0\n" + tail + "4\n12\n0\n";
}

class LanBrowse : public LanBed {};

// `listed` is also the number of entries expected after the beacon; the fields after it are
// compared only when it is 1.
struct BeaconCase {
  const char* what;
  std::string text;
  int listed;  // 0: skipped
  const char* endpoint;
  int slots, delay, prediction, rollback;
  uint32_t session;
};

TEST_F(LanBrowse, BeaconsReadAsListedEntries) {
  // Each listed case adds the endpoint and the numbers. The seventh line after the tag is the
  // session; delay, prediction and rollback may follow and otherwise read 6, 10 and 1. Values are
  // forced into range: in the case of 12 seats, delay 99 reads 20, prediction 1 reads 2 and
  // rollback 7 reads 1, while delay -5 in the next case reads 2 and prediction 99 reads 16.
  const std::string h = "KELB1 BEACON\nRoom\nGame\n";
  const BeaconCase cases[] = {
      {"wildcard endpoint takes the sender", h + "0.0.0.0:7790\n1\n2\n0\n5\n4\n12\n0\n", 1, "127.0.0.1:7790", 2, 4,
       12, 0, 5},
      {"no port is 7777", h + "0.0.0.0\n1\n2\n0\n5\n4\n12\n0\n", 1, "127.0.0.1:7777", 2, 4, 12, 0, 5},
      {"port out of range is 7777", h + "x:70000\n1\n2\n0\n5\n", 1, "127.0.0.1:7777", 2, 6, 10, 1, 5},
      {"seven lines: delay 6, prediction 10, rollback 1", h + "0.0.0.0:7791\n1\n2\n1\n9\n", 1, "127.0.0.1:7791", 2,
       6, 10, 1, 9},
      {"line seven ends the datagram", h + "0.0.0.0:7792\n1\n2\n1\n9", 1, "127.0.0.1:7792", 2, 6, 10, 1, 9},
      {"12 seats read 8, session 0 reads 1", h + "0.0.0.0:7793\n1\n12\n0\n0\n99\n1\n7\n", 1, "127.0.0.1:7793", 8, 20,
       2, 1, 1},
      {"one seat reads 2, negative delay 2", h + "0.0.0.0:7794\n1\n1\n0\n3\n-5\n99\n1\n", 1, "127.0.0.1:7794", 2, 2,
       16, 1, 3},
      {"six lines are too few", h + "0.0.0.0:7795\n1\n2\n", 0, "", 0, 0, 0, 0, 0},
      {"not a beacon", "KELB1 PONG\n", 0, "", 0, 0, 0, 0, 0},
      {"tag without its LF", "KELB1 BEACON", 0, "", 0, 0, 0, 0, 0},
  };
  for (const BeaconCase& c : cases) {
    SCOPED_TRACE(c.what);
    zu_np_lan_browse_reset();
    // The clock has to be set before the browse starts, as the round trip is counted from that
    // start: 5042 - 5000 gives the 42 checked below. The same 42 ms are well inside the 300 ms
    // window.
    zu_np_launcher_clock_test_set(true, 5000);
    zu_np_lan_browse_start(300);
    ASSERT_GE(g_lan_browse_sock, 0);
    beacon(c.text);
    zu_np_launcher_clock_test_set(true, 5042);
    zu_np_lan_browse_pump();
    ASSERT_EQ(g_lnch_lan_discovered_n, c.listed);
    EXPECT_GE(g_lan_browse_sock, 0);  // the window is still open
    if (!c.listed) continue;
    const ZuLanDiscovered& e = g_lnch_lan_discovered[0];
    EXPECT_STREQ(e.endpoint, c.endpoint);
    EXPECT_STREQ(e.lobby_name, "Room");
    EXPECT_STREQ(e.game, "Game");
    EXPECT_EQ(e.slot_count, c.slots);
    EXPECT_EQ(e.input_delay, c.delay);
    EXPECT_EQ(e.input_prediction, c.prediction);
    EXPECT_EQ(e.rollback, c.rollback);
    EXPECT_EQ(e.session_id, c.session);
    EXPECT_EQ(e.rtt_ms, 42);
    EXPECT_EQ(e.last_seen_ms, 5042u);
  }
}

TEST_F(LanBrowse, OneHostHeardTwiceIsOneRefreshedEntry) {
  zu_np_lan_browse_start(300);
  beacon(ten("First", "0.0.0.0:7790"));
  beacon(ten("Other", "0.0.0.0:7791"));
  zu_np_lan_browse_pump();
  // The second beacon for port 7790 is read 100 ms after the browse began at 1000. It updates
  // name, round trip and last-seen time in place, so the entry keeps index 0 and the list does not
  // grow.
  zu_np_launcher_clock_test_set(true, 1100);
  beacon(ten("Renamed", "0.0.0.0:7790"));
  zu_np_lan_browse_pump();
  ASSERT_EQ(g_lnch_lan_discovered_n, 2);
  EXPECT_STREQ(g_lnch_lan_discovered[0].lobby_name, "Renamed");
  EXPECT_EQ(g_lnch_lan_discovered[0].rtt_ms, 100);
  EXPECT_EQ(g_lnch_lan_discovered[0].last_seen_ms, 1100u);
  EXPECT_STREQ(g_lnch_lan_discovered[1].lobby_name, "Other");
}

TEST_F(LanBrowse, SeventeenthReplacesTheOldest) {
  // Fills the table to its 16 entries directly, without sockets. Apart from 5 and 9 the times run
  // from 1000 to 1015, so entry 5 has to be the one that gives way.
  for (int i = 0; i < 16; ++i) {
    ZuLanDiscovered e{};
    snprintf(e.endpoint, sizeof e.endpoint, "10.0.0.%d:7777", i);
    // Entry 5 and 9 share the oldest time: the lower index goes.
    e.last_seen_ms = i == 5 || i == 9 ? 100u : 1000u + static_cast<uint32_t>(i);
    zu_np_lan_discovered_upsert(e);
  }
  ZuLanDiscovered last{};
  snprintf(last.endpoint, sizeof last.endpoint, "10.0.0.99:7777");
  last.last_seen_ms = 2000;
  zu_np_lan_discovered_upsert(last);
  ASSERT_EQ(g_lnch_lan_discovered_n, 16);
  EXPECT_STREQ(g_lnch_lan_discovered[5].endpoint, "10.0.0.99:7777");
  EXPECT_STREQ(g_lnch_lan_discovered[9].endpoint, "10.0.0.9:7777");
}

TEST_F(LanBrowse, EntriesLastForEightSeconds) {
  for (uint32_t age : {8000u, 8001u}) {
    SCOPED_TRACE(age);
    zu_np_lan_browse_reset();
    zu_np_launcher_clock_test_set(true, 0xFFFFF000u);  // the clock wraps within the window
    zu_np_lan_browse_start(300);
    beacon(ten("Room", "0.0.0.0:7790"));
    zu_np_lan_browse_pump();
    ASSERT_EQ(g_lnch_lan_discovered_n, 1);
    // 0xFFFFF000 is 4096 below the wrap, so adding 8000 leaves the clock at 3904. Age has to be
    // taken as an unsigned difference, which is still 8000 and keeps the entry; 8001 drops it. The
    // deadline, 300 past the start, is not wrapped, so a plain comparison with 3904 would leave
    // the browse open.
    zu_np_launcher_clock_test_set(true, 0xFFFFF000u + age);
    zu_np_lan_browse_pump();
    EXPECT_EQ(g_lan_browse_sock, -1);
    EXPECT_EQ(g_lnch_lan_discovered_n, age <= 8000 ? 1 : 0);
  }
}

TEST_F(LanBrowse, WindowEndsAtTheDeadline) {
  zu_np_lan_browse_start(300);
  const int sock = g_lan_browse_sock;
  zu_np_lan_browse_start(300);  // a running browse is not restarted
  EXPECT_EQ(g_lan_browse_sock, sock);
  // The window opened at 1000, so 1299 is its last millisecond and 1300 already ends it. The
  // second start did not move the deadline.
  zu_np_launcher_clock_test_set(true, 1299);
  zu_np_lan_browse_pump();
  EXPECT_EQ(g_lan_browse_sock, sock);
  zu_np_launcher_clock_test_set(true, 1300);
  zu_np_lan_browse_pump();
  EXPECT_EQ(g_lan_browse_sock, -1);
  EXPECT_EQ(g_lan_browse_deadline, 0u);
}

// The taken seats are 0 and 2 with a gap between them, so the member count of 2 has to come from
// counting names. Session 0 is there to be listed as 1.
ZuLanLobbyState file_lobby(bool started) {
  ZuLanLobbyState st;
  st.lobby_name = "Den";
  st.game = "Game";
  st.endpoint = "0.0.0.0:7777";
  st.password = "pw";
  st.started = started;
  st.slot_count = 4;
  st.session_id = 0;
  st.slot_names[0] = "Host";
  st.slot_names[2] = "Guest";
  return st;
}

TEST_F(LanBrowse, HostingRescanListsItsOwnLobby) {
  ASSERT_TRUE(zu_np_write_lan_state(file_lobby(false)));
  g_lnch_hosting_lan = 1;
  // The file lobby sets no delay; the 7 expected in the entry comes from this launcher setting.
  g_lnch_lobby_input_delay = 7;
  const VantleLauncherCNetplayCallbacks* t = zu_np_callbacks();
  g_lnch_list_scope = 1;
  // A host does not browse for its own lobby: the entry is there as soon as the call returns, with
  // a round trip of 0 and without a pump.
  t->request_list(nullptr);
  EXPECT_EQ(g_lnch_lan_latency_ms, 0);
  ASSERT_EQ(g_lnch_lan_discovered_n, 1);
  const ZuLanDiscovered& e = g_lnch_lan_discovered[0];
  EXPECT_STREQ(e.endpoint, "0.0.0.0:7777");
  EXPECT_EQ(e.rtt_ms, 0);
  EXPECT_EQ(e.members, 2);
  EXPECT_EQ(e.slot_count, 4);
  EXPECT_EQ(e.has_password, 1);
  EXPECT_EQ(e.session_id, 1u);
  EXPECT_EQ(e.input_delay, 7);
  ASSERT_EQ(t->list_count(nullptr), 1);
  VantleLauncherCNetplayLobby row{};
  ASSERT_EQ(t->list_get(nullptr, 0, &row), 1);
  // The row's id is the endpoint behind "lan:", and its name is the lobby name behind "LAN - ".
  EXPECT_STREQ(row.lobby_id, "lan:0.0.0.0:7777");
  EXPECT_STREQ(row.name, "LAN - Den");
  EXPECT_EQ(row.rtt_ms, 0);
  EXPECT_EQ(t->list_get(nullptr, 1, &row), 0);
  // The scope is a global, so it is set back for whatever runs next; the tests below do the same.
  g_lnch_list_scope = 0;
}

TEST_F(LanBrowse, StateFileLobbyListedWhenTheBrowseEnds) {
  ASSERT_TRUE(zu_np_write_lan_state(file_lobby(false)));
  EXPECT_TRUE(zu_np_lan_list_visible());
  // Without hosting, the rescan only notes that a file lobby exists and opens the browse. The
  // lobby is listed when the window ends at 1300, with -1 for a round trip that was never
  // measured.
  zu_np_lan_rescan();
  EXPECT_EQ(g_lan_browse_file_pending, 1);
  EXPECT_EQ(g_lnch_lan_discovered_n, 0);
  zu_np_launcher_clock_test_set(true, 1300);
  zu_np_lan_browse_pump();
  EXPECT_EQ(g_lan_browse_file_pending, 0);
  ASSERT_EQ(g_lnch_lan_discovered_n, 1);
  EXPECT_EQ(g_lnch_lan_discovered[0].rtt_ms, -1);
  EXPECT_EQ(g_lnch_lan_latency_ms, -1);
  EXPECT_STREQ(g_lnch_lan_discovered[0].lobby_name, "Den");
}

TEST_F(LanBrowse, StartedLobbyIsNeitherListedNorVisible) {
  ASSERT_TRUE(zu_np_write_lan_state(file_lobby(true)));
  EXPECT_FALSE(zu_np_lan_list_visible());
  // Called directly, so the refusal is seen without running a browse to its end.
  zu_np_lan_file_promote_without_rtt();
  EXPECT_EQ(g_lnch_lan_discovered_n, 0);
  // The same holds for the host: its own rescan does not list a game that has started.
  g_lnch_hosting_lan = 1;
  zu_np_lan_rescan();
  EXPECT_EQ(g_lnch_lan_discovered_n, 0);
  g_lnch_hosting_lan = 0;
  g_lnch_list_scope = 1;
  EXPECT_EQ(zu_np_callbacks()->list_count(nullptr), 0);
  g_lnch_list_scope = 0;
}

TEST_F(LanBrowse, FileRowShownWhenNothingWasFound) {
  ASSERT_TRUE(zu_np_write_lan_state(file_lobby(false)));
  // No rescan runs here, so the discovered list is empty and the row is made from the state file
  // itself; its rtt_ms shows this -1.
  g_lnch_lan_latency_ms = -1;
  g_lnch_list_scope = 1;
  const VantleLauncherCNetplayCallbacks* t = zu_np_callbacks();
  ASSERT_EQ(t->list_count(nullptr), 1);
  VantleLauncherCNetplayLobby row{};
  ASSERT_EQ(t->list_get(nullptr, 0, &row), 1);
  EXPECT_STREQ(row.lobby_id, "lan:0.0.0.0:7777");
  EXPECT_STREQ(row.game_name, "Game");
  EXPECT_EQ(row.player_count, 2);
  EXPECT_EQ(row.max_slots, 2);
  EXPECT_EQ(row.rtt_ms, -1);
  // The file row belongs to scope 1; under scope 2 the same file gives no row.
  g_lnch_list_scope = 2;
  EXPECT_EQ(t->list_count(nullptr), 0);
  g_lnch_list_scope = 0;
}

}  // namespace
