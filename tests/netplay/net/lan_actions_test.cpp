// Member actions on 127.0.0.1: this process hosts a four-seat lobby whose
// guests are raw sockets, or plays a guest of a raw-socket host.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "netplay/table/zu_np_member_actions.h"
#include "tests/netplay/lan_fixture.h"

namespace {

// Binding with port 0 lets the kernel pick a free port, which addr_of reads back. Tests running
// side by side therefore do not compete for a number.
int raw_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

sockaddr_in addr_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return a;
}

// Collects whole datagrams until 30 ms pass without one. An empty result therefore means 30 ms of
// silence, which is how the tests show that nothing was sent.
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

std::vector<std::string> tags(const std::vector<std::string>& ds) {
  std::vector<std::string> t;
  // A datagram without a line feed is kept whole, since find then gives npos and substr takes
  // everything.
  for (const std::string& d : ds) t.push_back(d.substr(0, d.find('\n')));
  return t;
}

// Host in seat 0; guests "Bo" in seat 1 and "Cy" in seat 2; seat 3 free.
class LanActionsHost : public LanBed {
 protected:
  void SetUp() override {
    LanBed::SetUp();
    ZuLanLobbyState st;
    st.lobby_name = "Den";
    st.endpoint = "0.0.0.0:7777";
    st.slot_count = 4;
    st.slot_names[0] = "Ann";
    // Seat 0 carries this process's own player id, which marks it as the local player's seat; the
    // guests get ids that belong to nobody here.
    st.slot_ids[0] = zu_np_lan_local_player_id();
    st.slot_names[1] = "Bo";
    st.slot_ids[1] = "bo-id";
    st.slot_names[2] = "Cy";
    st.slot_ids[2] = "cy-id";
    ASSERT_TRUE(zu_np_write_lan_state(st));
    ASSERT_TRUE(zu_np_lan_udp_ensure(false, 0));
    g_lnch_hosting_lan = 1;
    g_lnch_lan_my_slot = 0;
    // The guests never go through a join. Their socket addresses are entered straight into the
    // peer table, with the seat number as index in both arrays, so what the host sends to seat i
    // arrives at guest_[i].
    for (int i = 1; i <= 2; ++i) {
      guest_[i] = raw_socket();
      g_lnch_lan_peers[i] = addr_of(guest_[i]);
      g_lnch_lan_peer_ok[i] = true;
    }
  }
  void TearDown() override {
    // gtest runs TearDown even after a failed assertion in SetUp, so sockets may not have been
    // opened yet. Entry 0 stays at -1 throughout, as the host seat has no raw socket.
    for (int fd : guest_)
      if (fd >= 0) close(fd);
    LanBed::TearDown();
  }
  int guest_[3] = {-1, -1, -1};
};

// Each action has to return -1 and leave no trace. With slot_count 4 the valid seats are 0 to 3,
// so seat 4 is the first one past the end.
TEST_F(LanActionsHost, RefusedActions) {
  struct {
    const char* what;
    int (*act)();
  } cases[] = {
      {"kick the host seat", [] { return zu_np_kick_member(nullptr, 0); }},
      {"kick a free seat", [] { return zu_np_kick_member(nullptr, 3); }},
      {"kick past the count", [] { return zu_np_kick_member(nullptr, 4); }},
      {"kick a negative seat", [] { return zu_np_kick_member(nullptr, -1); }},
      {"move to the same seat", [] { return zu_np_move_member(nullptr, 1, 1); }},
      {"move a negative seat", [] { return zu_np_move_member(nullptr, -1, 2); }},
      {"move past the count", [] { return zu_np_move_member(nullptr, 1, 4); }},
      {"answer with nothing pending", [] { return zu_np_seat_swap_respond(nullptr, 1); }},
      {"swap with a free seat", [] { return zu_np_seat_swap_request(nullptr, 3); }},
      {"swap with ourselves", [] { return zu_np_seat_swap_request(nullptr, 0); }},
      {"move self to an occupied seat", [] { return zu_np_seat_move_self(nullptr, 1); }},
      {"control characters only", [] { return zu_np_chat_send(nullptr, "\x01\t\x1f"); }},
      {"no text", [] { return zu_np_chat_send(nullptr, nullptr); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.act(), -1);
  }
  // Checked once after all the cases: a refused action that still sent something to a guest would
  // show up here.
  EXPECT_TRUE(drain(guest_[1]).empty());
  EXPECT_TRUE(drain(guest_[2]).empty());
  EXPECT_EQ(g_lnch_lan_chat_count, 0);
}

TEST_F(LanActionsHost, KickFreesTheSeatAndAnnounces) {
  // The seat's BIOS and memory card records are filled beforehand, so the checks on `known` below
  // see them being reset by the kick.
  g_lnch_lan_slot_bios[2] = ZuLanSlotBios{1, 0, 0, 1};
  g_lnch_lan_slot_memcard[2] = ZuLanSlotMemcard{1, 1, 1};
  ASSERT_EQ(zu_np_kick_member(nullptr, 2), 0);
  ZuLanLobbyState st;
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_TRUE(st.slot_names[2].empty());
  EXPECT_TRUE(st.slot_ids[2].empty());
  EXPECT_EQ(g_lnch_lan_slot_bios[2].known, 0);
  EXPECT_EQ(g_lnch_lan_slot_memcard[2].known, 0);
  EXPECT_FALSE(g_lnch_lan_peer_ok[2]);
  // The kicked guest gets this one datagram and nothing more; the update and the chat line go to
  // those who remain.
  EXPECT_EQ(tags(drain(guest_[2])), (std::vector<std::string>{"KELB1 KICK"}));
  const std::vector<std::string> bo = tags(drain(guest_[1]));
  // Bo's datagrams are searched and not compared as a list, so neither their order nor additional
  // ones matter here.
  EXPECT_NE(std::find(bo.begin(), bo.end(), "KELB5 UPDATE"), bo.end());
  EXPECT_NE(std::find(bo.begin(), bo.end(), "KELB5 CHAT"), bo.end());
  ASSERT_EQ(g_lnch_lan_chat_count, 1);
  // The announcement names the guest although the seat is empty by now, so the name has to be
  // taken before the seat is cleared.
  EXPECT_STREQ(g_lnch_lan_chat[0].text, "Cy was kicked.");
}

TEST_F(LanActionsHost, SwapRequestWaitsThenGivesUp) {
  ASSERT_EQ(zu_np_seat_swap_request(nullptr, 1), 0);
  EXPECT_EQ(tags(drain(guest_[1])), (std::vector<std::string>{"KELB5 SWAPASK"}));
  EXPECT_EQ(zu_np_seat_swap_request(nullptr, 2), -1);  // one waits already
  // The fixture's clock stands at 1000 when the request is made, and a request waits 10000 ms. At
  // 10999 it is still waiting (outgoing 1); at 11000 it is given up (outgoing -1), after which a
  // new request is accepted.
  zu_np_launcher_clock_test_set(true, 1000 + 9999);
  zu_np_lan_swap_expire();
  EXPECT_EQ(g_lnch_lan_swap.outgoing, 1);
  zu_np_launcher_clock_test_set(true, 1000 + 10000);
  zu_np_lan_swap_expire();
  EXPECT_EQ(g_lnch_lan_swap.outgoing, -1);
  EXPECT_EQ(zu_np_seat_swap_request(nullptr, 2), 0);
  // Leaving forgets the waiting request.
  zu_np_leave(nullptr);
  EXPECT_EQ(g_lnch_lan_swap.outgoing, 0);
}

// A tab is dropped, while a carriage return or line feed becomes one space: "a\tb\rc\nd" gives "ab
// c d". Text is cut at 255 bytes, and the two-byte UTF-8 letter passes through unchanged.
TEST_F(LanActionsHost, ChatLinesAreCleanedAndSent) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a\tb\rc\nd", "ab c d"},
      {std::string(300, 'x'), std::string(255, 'x')},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(zu_np_chat_send(nullptr, c.in.c_str()), 0);
    // The chat log is a ring of 64 lines, so the newest is at head + count - 1, wrapped. With head
    // 0 and three lines held, that is index 2.
    const ZuLanChatLine& l = g_lnch_lan_chat[(g_lnch_lan_chat_head + g_lnch_lan_chat_count - 1) % 64];
    EXPECT_EQ(std::string(l.text), c.out);
    EXPECT_STREQ(l.name, "Ann");
    const std::vector<std::string> got = drain(guest_[2]);
    // The socket is drained in every round, so one datagram is what this one line caused.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "KELB5 CHAT\n" + std::string(zu_np_lan_local_player_id()) + "\nAnn\n" + c.out + "\n");
  }
}

TEST_F(LanActionsHost, LeaveKicksEveryoneAndRemovesTheFile) {
  zu_np_leave(nullptr);
  // The host's socket is closed by now, but datagrams already delivered stay queued on the guests'
  // sockets and can still be read.
  EXPECT_EQ(tags(drain(guest_[1])), (std::vector<std::string>{"KELB1 KICK"}));
  EXPECT_EQ(tags(drain(guest_[2])), (std::vector<std::string>{"KELB1 KICK"}));
  EXPECT_FALSE(std::filesystem::exists(state_path()));
  EXPECT_EQ(g_lnch_hosting_lan, 0);
  EXPECT_EQ(g_lnch_lan_udp, -1);
  EXPECT_EQ(g_lnch_lan_my_slot, -1);
}

TEST_F(LanActionsHost, HostMovesItselfToAFreeSeat) {
  ASSERT_EQ(zu_np_seat_move_self(nullptr, 3), 0);
  ZuLanLobbyState st;
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  // The host's seat number in the file has to move along with the name, or the lobby would still
  // point at seat 0 as its host.
  EXPECT_EQ(st.host_slot, 3);
  EXPECT_EQ(st.slot_names[3], "Ann");
}

// This process is a guest joined over UDP; a raw socket is the host.
class LanActionsGuest : public LanBed {
 protected:
  void SetUp() override {
    LanBed::SetUp();
    // The raw socket comes first because the endpoint to join is built from the port it was given.
    host_ = raw_socket();
    g_lnch_lan_endpoint = "127.0.0.1:" + std::to_string(ntohs(addr_of(host_).sin_port));
    ASSERT_TRUE(zu_np_lan_udp_ensure(false, 0));
    g_lnch_joined_lan = 1;
    g_lnch_remote_lan = 1;
    g_lnch_lan_my_slot = 1;
    // Stands in for the lobby state a host would have sent: a remote guest works from this copy in
    // memory and not from a state file.
    g_lnch_remote_lan_state.endpoint = g_lnch_lan_endpoint;
    g_lnch_remote_lan_state.slot_names[0] = "Ann";
    g_lnch_remote_lan_state.slot_names[1] = "Bo";
  }
  void TearDown() override {
    close(host_);
    LanBed::TearDown();
  }
  int host_ = -1;
};

TEST_F(LanActionsGuest, RequestsGoToTheHost) {
  EXPECT_EQ(zu_np_seat_swap_respond(nullptr, 1), -1);  // nothing pending
  ASSERT_EQ(zu_np_seat_swap_request(nullptr, 0), 0);
  EXPECT_EQ(zu_np_seat_swap_request(nullptr, 0), -1);  // one waits already
  ASSERT_EQ(zu_np_chat_send(nullptr, "hi\n"), 0);
  EXPECT_EQ(g_lnch_lan_chat_count, 0);  // shown when the host echoes it
  const std::string me = zu_np_lan_local_player_id();
  // The whole list is compared, so this also shows that the two refused calls sent nothing. A
  // guest asks for a seat by sending its id and the wanted seat number. The line feed in "hi\n"
  // arrives as a space, as a real one would add a line to a message whose fields are lines.
  EXPECT_EQ(drain(host_), (std::vector<std::string>{"KELB5 SEATMOVE\n" + me + "\n0\n", "KELB5 CHATREQ\n" + me + "\nhi \n"}));
  zu_np_leave(nullptr);
  EXPECT_EQ(drain(host_), (std::vector<std::string>{"KELB3 LEAVE\n" + me + "\n"}));
  EXPECT_EQ(g_lnch_joined_lan, 0);
  EXPECT_EQ(g_lnch_lan_swap.outgoing, 0);
}

TEST_F(LanActionsGuest, LocalGuestCannotChatAndLeavesItsSeat) {
  // Turns the fixture's guest into one on the host's own machine: without a socket, the state file
  // is its only link to the lobby.
  g_lnch_remote_lan = 0;
  zu_np_lan_udp_close();
  ZuLanLobbyState st;
  st.endpoint = "0.0.0.0:7777";
  st.slot_count = 2;
  st.slot_names[0] = "Ann";
  st.slot_ids[0] = "ann-id";
  st.slot_names[1] = "Bo";
  st.slot_ids[1] = "someone-else";  // not our id: the remembered seat counts
  ASSERT_TRUE(zu_np_write_lan_state(st));
  EXPECT_EQ(zu_np_chat_send(nullptr, "hello"), -1);
  zu_np_leave(nullptr);
  // The file is still there with only the guest's seat emptied, unlike when the host leaves and
  // the file is removed.
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_TRUE(st.slot_names[1].empty());
  EXPECT_EQ(st.slot_names[0], "Ann");
}

}  // namespace
