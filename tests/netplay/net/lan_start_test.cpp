// The LAN host's start and the launcher table's LAN views on 127.0.0.1: this
// process hosts a lobby whose guest is a raw socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "netplay/session/psx_netplay.h"
#include "netplay/table/zu_np_lan_start.h"
#include "netplay/table/zu_np_member_actions.h"
#include "netplay/table/zu_np_launch.h"
#include "tests/netplay/lan_fixture.h"
#include "tests/support/net_fixtures.h"
#include "tests/support/wait_until.h"

namespace {

// The port is left at 0, so the kernel picks a free one when the socket is bound; host() reads it
// back with getsockname. Binding at once gives the socket an address before it has sent anything.
int raw_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

// Collects one string per datagram, so a test can count messages as well as read them. It returns
// after 30 ms without a new datagram, which means an empty result is a short wait for silence and
// not a single glance at the socket.
std::vector<std::string> drain(int fd) {
  std::vector<std::string> out;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 30) > 0) {
    char buf[4096];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) break;
    out.emplace_back(buf, size_t(n));
  }
  return out;
}

// Host "Ann" in seat 0 of `seats`; guest "Bo" (a raw socket) in seat 1.
class LanStartHost : public LanBed {
 protected:
  // Writes the lobby state first, then opens the UDP port, then sets the launcher globals that
  // mark this process as the host in seat 0. The raw socket is opened and its address stored even
  // without a guest; with_guest decides whether seat 1 is named and its peer entry counts as
  // present. A test without a guest can therefore still check that nothing was sent to that
  // socket.
  void host(int seats, bool with_guest, uint32_t session = 1) {
    ZuLanLobbyState st;
    st.lobby_name = "Den";
    st.endpoint = "0.0.0.0:7800";
    st.slot_count = seats;
    st.session_id = session;
    st.slot_names[0] = "Ann";
    st.slot_ids[0] = zu_np_lan_local_player_id();
    if (with_guest) {
      st.slot_names[1] = "Bo";
      st.slot_ids[1] = "bo-id";
    }
    ASSERT_TRUE(zu_np_write_lan_state(st));
    ASSERT_TRUE(zu_np_lan_udp_ensure(false, 0));
    g_lnch_hosting_lan = 1;
    g_lnch_lan_my_slot = 0;
    guest_ = raw_socket();
    sockaddr_in a{};
    socklen_t l = sizeof a;
    // Reads the port the kernel gave the raw socket, which is what the host needs to send to it.
    getsockname(guest_, reinterpret_cast<sockaddr*>(&a), &l);
    g_lnch_lan_peers[1] = a;
    g_lnch_lan_peer_ok[1] = with_guest;
  }
  void TearDown() override {
    if (guest_ >= 0) close(guest_);
    LanBed::TearDown();
  }
  const VantleLauncherCNetplayCallbacks* table() {
    zu_np_store_game_info_slots();
    return zu_np_callbacks();
  }
  int guest_ = -1;
};

TEST_F(LanStartHost, SessionBiosSettlement) {
  // As the rows use them, a first number of 0 marks an offer as unknown, a second number of 1
  // prefers the open BIOS, and a last number of 1 means the retail BIOS is available.
  const ZuLanSlotBios none{0, 1, 1, 0}, retail{1, 0, 1, 1}, retail_open{1, 1, 1, 1}, open_only{1, 1, 1, 0};
  struct Case {
    const char* what;
    ZuLanSlotBios host, guest;
    bool guest_named;
    // The seat whose offer is read as the host's. The row with 9 keeps the retail offer in seat 0,
    // so scph1001 shows that an out-of-range seat falls back to that one.
    int host_slot;
    const char* token;
  } cases[] = {
      {"both offer retail", retail, retail, true, 0, "scph1001"},
      {"host prefers retail over a guest preferring the open BIOS", retail, retail_open, true, 0, "scph1001"},
      {"host prefers the open BIOS", retail_open, retail, true, 0, "openbios"},
      {"guest without retail", retail, open_only, true, 0, "openbios"},
      {"guest offer unknown", retail, none, true, 0, "openbios"},
      {"host alone", retail, none, false, 0, "scph1001"},
      {"host seat out of range reads seat 0", retail, retail_open, true, 9, "scph1001"},
  };
  for (const Case& c : cases) {
    ZuLanLobbyState st;
    st.host_slot = c.host_slot;
    st.slot_names[0] = "Ann";
    // The guest's offer is stored in each row but counts only when its seat is named. The same
    // unknown offer gives openbios with Bo seated and scph1001 when the host is alone.
    if (c.guest_named) st.slot_names[1] = "Bo";
    g_lnch_lan_slot_bios[0] = c.host;
    g_lnch_lan_slot_bios[1] = c.guest;
    EXPECT_STREQ(zu_np_lan_settle_session_bios(st), c.token) << c.what;
  }
  // The offers of the last row are still in the globals and both include retail, so openbios here
  // comes from a lobby with nobody in it.
  ZuLanLobbyState empty;
  EXPECT_STREQ(zu_np_lan_settle_session_bios(empty), "openbios");
}

TEST_F(LanStartHost, StartMarksTheLobbyAndSendsStart) {
  host(2, true, 4);
  // 25 and 1 lie outside the range a start sends out: the START line below carries 20 for the
  // delay and 2 for the prediction.
  g_lnch_lobby_input_delay = 25;
  g_lnch_lobby_input_prediction = 1;
  g_lnch_rollback = 0;
  g_lnch_lan_slot_memcard[1] = ZuLanSlotMemcard{1, 1, 1};
  const VantleLauncherCNetplayCallbacks* t = table();
  testing::internal::CaptureStdout();
  ASSERT_EQ(t->request_start(nullptr, nullptr), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tarnwheel: LAN settled session BIOS = openbios\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tarnwheel: LAN guest memcard (P2 card as slot 2) = on\n"), std::string::npos) << out;

  ZuLanLobbyState st;
  // Reads the state back from disk, since the start has to raise the session id from 4 to 5 both
  // there and in the global.
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_TRUE(st.started);
  EXPECT_EQ(st.session_id, 5u);
  EXPECT_EQ(g_lnch_lan_session_id, 5u);
  std::vector<std::string> got = drain(guest_);
  // Order matters here: the update goes out before START, and START is the last datagram. The 19
  // characters compared are the update's first four lines; the rest of it is left unchecked.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].substr(0, 19), "KELB5 UPDATE\n2\n0\n1\n");
  EXPECT_EQ(got[3], "KELB1 START\n5\n20\n2\n0\nopenbios\n1\n");

  // The launch is taken over in two steps, first asking whether one is pending and then filling
  // it. The checks on the session's peer and the closed lobby port come after both.
  ASSERT_EQ(t->launch_pending(nullptr), 1);
  VantleLauncherCNetplayLaunch r{};
  ASSERT_EQ(t->fill_launch(nullptr, &r), 1);
  EXPECT_STREQ(r.bind, "0.0.0.0:7800");
  EXPECT_STREQ(r.peer, "");
  // The host's session learns its peer only from the guest's host.
  EXPECT_STREQ(psx_netplay_expected_peer_host(), "127.0.0.1");
  EXPECT_EQ(r.session_id, 5u);
  EXPECT_EQ(r.local_slot, 0);
  EXPECT_EQ(r.guest_memcard_active, 1);
  EXPECT_EQ(g_lnch_lan_udp, -1);  // the port is the session's now
}

TEST_F(LanStartHost, StartRefusals) {
  host(2, false);
  const VantleLauncherCNetplayCallbacks* t = table();
  EXPECT_EQ(t->request_start(nullptr, nullptr), -1);  // nobody to play with
  ZuLanLobbyState st;
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_FALSE(st.started);
  // The raw socket's address is in the peer table but not marked present, so a refused start that
  // still sent to it would show up here.
  EXPECT_TRUE(drain(guest_).empty());
  g_lnch_hosting_lan = 0;
  g_lnch_joined_lan = 1;
  g_lnch_remote_lan = 1;
  EXPECT_EQ(t->request_start(nullptr, nullptr), -1);  // a guest cannot start
  // Puts the host flags back, so that the last refusal has the removed state file as its one
  // cause.
  g_lnch_joined_lan = 0;
  g_lnch_remote_lan = 0;
  g_lnch_hosting_lan = 1;
  std::error_code ec;
  std::filesystem::remove(state_path(), ec);
  EXPECT_EQ(t->request_start(nullptr, nullptr), -1);  // the lobby is gone
}

// The card share is off: the guest card stays out of the match, and the
// session id wraps past the largest value to 1.
TEST_F(LanStartHost, GuestCardOffAndSessionWrap) {
  // Adding 1 to 0xFFFFFFFF gives 0 in 32 bits, and the start has to step over 0 to 1. START
  // carries that id on its second line.
  host(2, true, 0xFFFFFFFFu);
  // Known and present but not shared. The final 0 of the START line is this card staying out.
  g_lnch_lan_slot_memcard[1] = ZuLanSlotMemcard{1, 1, 0};
  testing::internal::CaptureStdout();
  ASSERT_EQ(zu_np_lan_request_start(nullptr), 0);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("= off\n"), std::string::npos);
  EXPECT_EQ(g_lnch_lan_session_id, 1u);
  std::vector<std::string> got = drain(guest_);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "KELB1 START\n1\n6\n10\n1\nopenbios\n0\n");
}

TEST_F(LanStartHost, MembersSeatsAndSwapsThroughTheTable) {
  host(4, false);
  ZuLanLobbyState st;
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  // Seat 1 stays empty on purpose. Members are numbered over the occupied seats, so index 1 has to
  // give seat 2, and the count is 2 although the lobby has 4 seats.
  st.slot_names[2] = "Cy";
  st.slot_ids[2] = "cy-id";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  g_lnch_lan_slot_memcard[2] = ZuLanSlotMemcard{1, 1, 0};
  const VantleLauncherCNetplayCallbacks* t = table();
  EXPECT_EQ(t->in_lobby(nullptr), 1);
  EXPECT_EQ(t->member_count(nullptr), 2);
  EXPECT_EQ(t->lobby_max_slots(nullptr), 4);
  VantleLauncherCNetplayMember m{};
  ASSERT_EQ(t->member_get(nullptr, 1, &m), 1);
  EXPECT_EQ(m.seat, 2);
  EXPECT_STREQ(m.display_name, "Cy");
  EXPECT_EQ(m.ready, 1);
  EXPECT_EQ(m.is_host, 0);
  EXPECT_EQ(m.is_local, 0);
  EXPECT_EQ(m.latency_ms, -1);
  EXPECT_EQ(m.memcard_offer_known, 1);
  EXPECT_EQ(m.has_card, 1);
  EXPECT_EQ(m.share, 0);
  ASSERT_EQ(t->member_get(nullptr, 0, &m), 1);
  EXPECT_EQ(m.seat, 0);
  EXPECT_EQ(m.is_host, 1);
  EXPECT_EQ(m.is_local, 1);
  EXPECT_EQ(m.bios_offer_known, 1);  // the local entry is brought up to date
  // Index 2 equals the member count and is the first one past the end. It is refused with 0, as
  // are a negative index and a null result pointer.
  EXPECT_EQ(t->member_get(nullptr, 2, &m), 0);
  EXPECT_EQ(t->member_get(nullptr, -1, &m), 0);
  EXPECT_EQ(t->member_get(nullptr, 0, nullptr), 0);

  // Swaps: the waiting request, our own request's outcome, and clearing it.
  char name[8] = "x";
  int seat = -5;
  // With no request waiting the call returns 0 and leaves the caller's name buffer as it was.
  EXPECT_EQ(t->seat_swap_incoming(nullptr, name, sizeof name, &seat), 0);
  EXPECT_STREQ(name, "x");
  g_lnch_lan_swap.pending = 1;
  snprintf(g_lnch_lan_swap.asker_name, sizeof g_lnch_lan_swap.asker_name, "%s", "Cyrillus Long");
  g_lnch_lan_swap.asker_slot = 2;
  EXPECT_EQ(t->seat_swap_incoming(nullptr, name, sizeof name, &seat), 1);
  // The buffer holds 8 bytes, so the 13-character name is cut to 7 and a terminator.
  EXPECT_STREQ(name, "Cyrillu");
  EXPECT_EQ(seat, 2);
  EXPECT_EQ(t->seat_swap_incoming(nullptr, nullptr, 0, nullptr), 1);
  // 1 is a request still waiting for its answer, and clearing must leave it alone. 2 and -1 are
  // outcomes, which clearing resets to 0.
  for (int outgoing : {1, 2, -1}) {
    g_lnch_lan_swap.outgoing = outgoing;
    EXPECT_EQ(t->seat_swap_outgoing(nullptr), outgoing);
    t->seat_swap_clear(nullptr);
    EXPECT_EQ(t->seat_swap_outgoing(nullptr), outgoing == 1 ? 1 : 0);
  }

  // With the state gone the host is no longer in a lobby; the count stays 1.
  std::error_code ec;
  std::filesystem::remove(state_path(), ec);
  EXPECT_EQ(t->in_lobby(nullptr), 0);
  EXPECT_EQ(t->member_count(nullptr), 1);
}

// A guest sharing the host's state file finds its seat again after the
// host moved it, by id first, then by its name.
TEST_F(LanStartHost, SameMachineGuestFindsItsSeat) {
  ZuLanLobbyState st;
  st.endpoint = "0.0.0.0:7777";
  st.slot_count = 4;
  st.slot_names[0] = "Ann";
  st.slot_ids[0] = "ann-id";
  st.slot_names[3] = "Bo";
  st.slot_ids[3] = zu_np_lan_local_player_id();
  ASSERT_TRUE(zu_np_write_lan_state(st));
  g_lnch_joined_lan = 1;
  // Starts on an empty seat, so a result of 3 has to come from the search that in_lobby makes.
  g_lnch_lan_my_slot = 1;
  const VantleLauncherCNetplayCallbacks* t = table();
  EXPECT_EQ(t->in_lobby(nullptr), 1);
  EXPECT_EQ(g_lnch_lan_my_slot, 3);
  // With seat 3 emptied no id matches any more, and the name in seat 2 is all that is left to
  // find.
  st.slot_ids[3] = "";
  st.slot_names[3] = "";
  st.slot_names[2] = "Player";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  EXPECT_EQ(t->in_lobby(nullptr), 1);
  EXPECT_EQ(g_lnch_lan_my_slot, 2);
  st.slot_names[2] = "";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  // Losing the seat does not end the lobby: the call still returns 1 while the seat becomes -1.
  EXPECT_EQ(t->in_lobby(nullptr), 1);
  EXPECT_EQ(g_lnch_lan_my_slot, -1);
}

// A kicked guest's JOIN repeat that was under way does not seat it again;
// the same player coming back from a new socket is seated.
TEST_F(LanStartHost, KickSticksAgainstRepeatsButNotARejoin) {
  host(2, true);
  const std::string join = "KELB3 JOIN\nbo-id\nBo\n\n";
  const int port = tw_test::free_udp_port();
  // Copied before the port is closed and put back once it is open again, so that the kick has a
  // peer to send to. The reopening is needed to give the lobby a port number the raw sockets can
  // aim at.
  const sockaddr_in guest_addr = g_lnch_lan_peers[1];
  zu_np_lan_udp_close();
  ASSERT_TRUE(zu_np_lan_udp_ensure(true, port));
  g_lnch_lan_peers[1] = guest_addr;
  g_lnch_lan_peer_ok[1] = true;
  // Both sockets send the same bytes, so the source port is the one thing that tells a repeat from
  // a rejoin. The 20 ms pause lets the datagram arrive before the single pump.
  auto send_from = [&](int fd) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, join.data(), join.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    usleep(20000);
    zu_np_lan_udp_pump();
  };
  ASSERT_EQ(zu_np_kick_member(nullptr, 1), 0);
  EXPECT_EQ(drain(guest_), std::vector<std::string>{"KELB1 KICK\n"});
  send_from(guest_);
  ZuLanLobbyState st;
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_EQ(st.slot_names[1], "");
  // The repeat is also left unanswered. The KICK datagram was drained above and cannot be mistaken
  // for a reply.
  EXPECT_TRUE(drain(guest_).empty());
  const int fresh = raw_socket();
  send_from(fresh);
  // Keeps pumping in case the one pump in send_from came too early. The state is read and checked
  // again afterwards, which is what fails the test if the wait ran out.
  tw_test::wait_until([&] {
    zu_np_lan_udp_pump();
    return zu_np_read_lan_state(&st) && st.slot_names[1] == "Bo";
  });
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_EQ(st.slot_names[1], "Bo");
  EXPECT_FALSE(drain(fresh).empty());
  close(fresh);
}

}  // namespace
