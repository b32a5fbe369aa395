// The LAN lobby pump on 127.0.0.1: this process hosts (its pump serves raw
// UDP sockets playing guests), then joins (a raw socket plays the host).
// Datagrams are compared byte for byte.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/netplay/lan_fixture.h"

namespace {

using tw_test::write_text;

int raw_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

uint16_t free_port() {
  int fd = raw_socket();
  const uint16_t p = port_of(fd);
  close(fd);
  return p;
}

void send_to(int fd, uint16_t port, const std::string& text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            ssize_t(text.size()));
}

// Everything waiting on fd (the pump has sent before this is called).
std::vector<std::string> drain(int fd, sockaddr_in* from = nullptr) {
  std::vector<std::string> out;
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, 30) > 0) {
    char buf[4096];
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&a), &l);
    if (n < 0) break;
    out.emplace_back(buf, size_t(n));
    if (from) *from = a;
  }
  return out;
}

std::string tag_of(const std::string& d) { return d.substr(0, d.find('\n')); }
std::vector<std::string> tags(const std::vector<std::string>& ds) {
  std::vector<std::string> t;
  for (const std::string& d : ds) t.push_back(tag_of(d));
  return t;
}
const std::vector<std::string> kTrio = {"KELB3 UPDATE", "KELB4 UPDATE", "KELB5 UPDATE"};

class LanHost : public LanBed {
 protected:
  void SetUp() override {
    LanBed::SetUp();
    port_ = free_port();
    g1_ = raw_socket();
    g2_ = raw_socket();
    g3_ = raw_socket();
  }
  void TearDown() override {
    close(g1_);
    close(g2_);
    close(g3_);
    LanBed::TearDown();
  }
  void host(int seats, const std::string& password = "", bool started = false) {
    ZuLanLobbyState st;
    st.endpoint = "0.0.0.0:" + std::to_string(port_);
    st.slot_count = seats;
    st.password = password;
    st.started = started;
    st.slot_names[0] = "Host";
    st.slot_ids[0] = zu_np_lan_local_player_id();
    ASSERT_TRUE(zu_np_write_lan_state(st));
    g_lnch_hosting_lan = 1;
    zu_np_lan_udp_pump();  // binds the lobby port
  }
  ZuLanLobbyState state() {
    ZuLanLobbyState st;
    EXPECT_TRUE(zu_np_read_lan_state(&st));
    return st;
  }
  std::vector<std::string> ask(int fd, const std::string& text) {
    send_to(fd, port_, text);
    zu_np_lan_udp_pump();
    return drain(fd);
  }
  std::string join(const std::string& id, const std::string& name, const std::string& pw,
                   const std::string& tail = "openbios\n1\n0\n0\n0\n") {
    return "KELB3 JOIN\n" + id + "\n" + name + "\n" + pw + "\n" + tail;
  }

  uint16_t port_ = 0;
  int g1_ = -1, g2_ = -1, g3_ = -1;
};

TEST_F(LanHost, BeaconPingAndBrowse) {
  // No state file: nothing opens, nothing is read.
  g_lnch_hosting_lan = 1;
  zu_np_lan_udp_pump();
  EXPECT_EQ(g_lnch_lan_udp, -1);
  EXPECT_EQ(g_lnch_lan_beacon_announce_ms, 0u);

  host(2);
  zu_np_lan_udp_pump();
  EXPECT_EQ(g_lnch_lan_beacon_announce_ms, 1000u);
  for (uint32_t t : {2999u, 3000u, 4999u}) {
    zu_np_launcher_clock_test_set(true, t);
    zu_np_lan_udp_pump();
  }
  EXPECT_EQ(g_lnch_lan_beacon_announce_ms, 3000u);
  EXPECT_EQ(ask(g1_, "KELB1 PING"), std::vector<std::string>{"KELB1 PONG\n"});
  const std::string beacon =
      "KELB1 BEACON\nLAN Lobby\nPSX\n0.0.0.0:" + std::to_string(port_) + "\n1\n2\n0\n1\n6\n10\n1\n";
  EXPECT_EQ(ask(g1_, "KELB1 BROWSE"), std::vector<std::string>{beacon});

  host(2, "", true);  // started: no beacon, BROWSE unanswered, PING still answered
  zu_np_launcher_clock_test_set(true, 9000);
  zu_np_lan_udp_pump();
  EXPECT_EQ(g_lnch_lan_beacon_announce_ms, 3000u);
  EXPECT_TRUE(ask(g1_, "KELB1 BROWSE").empty());
  EXPECT_EQ(ask(g1_, "KELB1 PING"), std::vector<std::string>{"KELB1 PONG\n"});
  // An accepted JOIN clears started again.
  ask(g1_, join("b", "Bo", ""));
  EXPECT_FALSE(state().started);
}

TEST_F(LanHost, JoinAnswers) {
  host(2, "pw");
  EXPECT_EQ(ask(g1_, join("b", "Bo", "nope")), std::vector<std::string>{"KELB1 ERR\nbad_password\n"});
  std::vector<std::string> got = ask(g1_, join("b", "Bo", "pw"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "KELB3 UPDATE\n2\n0\n0\n1\nhost-id-0001\nHost\nb\nBo\n");
  EXPECT_EQ(tags(got), (std::vector<std::string>{"KELB3 UPDATE", "KELB4 UPDATE", "KELB5 UPDATE", "KELB5 CHAT"}));
  EXPECT_EQ(got[3], "KELB5 CHAT\n\n\nBo has joined.\n");
  EXPECT_EQ(state().slot_names[1], "Bo");
  EXPECT_STREQ(g_lnch_lan_chat[0].text, "Bo has joined.");
  // The 400 ms pulse: one trio, no chat line.
  EXPECT_EQ(tags(ask(g1_, join("b", "Bo", "pw"))), kTrio);
  EXPECT_EQ(g_lnch_lan_chat_count, 1);
  // The right password into a full lobby.
  EXPECT_EQ(ask(g2_, join("c", "Cy", "pw")), std::vector<std::string>{"KELB1 ERR\nfull\n"});
  // A JOIN for Bo's id from another address is not Bo's.
  const uint64_t drops = zu_np_lan_foreign_drops();
  EXPECT_TRUE(ask(g2_, join("b", "Mallory", "pw")).empty());
  EXPECT_EQ(zu_np_lan_foreign_drops(), drops + 1);
  EXPECT_EQ(state().slot_names[1], "Bo");
  // Malformed JOINs: no answer.
  EXPECT_TRUE(ask(g3_, "KELB3 JOIN\nid-only").empty());
  EXPECT_TRUE(ask(g3_, "KELB3 JOIN").empty());
}

TEST_F(LanHost, JoinOffers) {
  host(2);
  struct Case {
    std::string tail;
    ZuLanSlotBios bios;
    ZuLanSlotMemcard card;
  } cases[] = {
      {"scph1001\n0\n1\n1\n1\n", {1, 0, 0, 1}, {1, 1, 1}},
      {"openbios\n1\n0\n", {1, 1, 1, 0}, {0, 0, 0}},        // no card pair: zeroed
      {"pal\n1\n1\n1\n0\n", {0, 1, 1, 0}, {1, 1, 0}},       // unknown token: BIOS entry reset
      {"openbios\n1\n0\n1\nx\n", {1, 1, 1, 0}, {0, 0, 0}},  // not a number
      {"openbios\n1\n0\n1\n0", {1, 1, 1, 0}, {1, 1, 0}},    // last LF may be missing
      {"openbios\n1", {0, 1, 1, 0}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    ask(g1_, join("b", "Bo", "", c.tail));
    const ZuLanSlotBios& b = g_lnch_lan_slot_bios[1];
    const ZuLanSlotMemcard& m = g_lnch_lan_slot_memcard[1];
    EXPECT_EQ(b.known, c.bios.known) << c.tail;
    EXPECT_EQ(b.prefer_openbios, c.bios.prefer_openbios) << c.tail;
    EXPECT_EQ(b.can_openbios, c.bios.can_openbios) << c.tail;
    EXPECT_EQ(b.can_scph1001, c.bios.can_scph1001) << c.tail;
    EXPECT_EQ(m.known, c.card.known) << c.tail;
    EXPECT_EQ(m.has_card, c.card.has_card) << c.tail;
    EXPECT_EQ(m.share, c.card.share) << c.tail;
  }
  // Without a password line's LF the tail counts as absent.
  ask(g1_, "KELB3 JOIN\nb\nBo\n");
  EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 0);
  // An older guest's JOIN: refused when full; else seated under an id made
  // of its address and port, without offers.
  EXPECT_EQ(ask(g2_, "KELB1 JOIN\nOld\n"), std::vector<std::string>{"KELB1 ERR\nfull\n"});
  host(3, "pw");
  EXPECT_EQ(ask(g2_, "KELB1 JOIN\nOld\nbad"), std::vector<std::string>{"KELB1 ERR\nbad_password\n"});
  g_lnch_lan_slot_bios[1] = ZuLanSlotBios{1, 0, 0, 1};
  EXPECT_EQ(tags(ask(g2_, "KELB1 JOIN\nOld\npw")),
            (std::vector<std::string>{"KELB3 UPDATE", "KELB4 UPDATE", "KELB5 UPDATE", "KELB5 CHAT"}));
  char id[32];
  snprintf(id, sizeof id, "kelb1-%08x-%04x", unsigned(INADDR_LOOPBACK), unsigned(port_of(g2_)));
  EXPECT_EQ(state().slot_ids[1], id);
  EXPECT_EQ(g_lnch_lan_slot_bios[1].known, 0);
}

TEST_F(LanHost, SeatMovesAndSwaps) {
  host(4);
  ZuLanLobbyState st = state();
  st.slot_names[3] = "Cy";  // seated without a known address
  st.slot_ids[3] = "c";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  ask(g1_, join("b", "Bo", ""));
  EXPECT_EQ(tags(ask(g1_, "KELB5 SEATMOVE\nb\n2\n")), kTrio);  // a free seat
  EXPECT_EQ(state().slot_ids[2], "b");
  EXPECT_TRUE(ask(g1_, "KELB5 SEATMOVE\nb\n3\n").empty());  // occupied, no peer
  EXPECT_EQ(state().slot_ids[3], "c");
  EXPECT_TRUE(ask(g1_, "KELB5 SEATMOVE\nb\n0\n").empty());  // the host's seat
  EXPECT_EQ(g_lnch_lan_swap.pending, 1);
  EXPECT_STREQ(g_lnch_lan_swap.asker_id, "b");
  EXPECT_STREQ(g_lnch_lan_swap.asker_name, "Bo");
  EXPECT_EQ(g_lnch_lan_swap.asker_slot, 2);
  for (const char* bad : {"KELB5 SEATMOVE\nb\n2\n", "KELB5 SEATMOVE\nb\n4\n", "KELB5 SEATMOVE\nb\n-1\n",
                          "KELB5 SEATMOVE\nnobody\n1\n", "KELB5 SEATMOVE\nb"})
    EXPECT_TRUE(ask(g1_, bad).empty()) << bad;
  // Someone else speaking for Bo is dropped.
  const uint64_t drops = zu_np_lan_foreign_drops();
  EXPECT_TRUE(ask(g3_, "KELB5 SEATMOVE\nb\n1\n").empty());
  EXPECT_EQ(zu_np_lan_foreign_drops(), drops + 1);
  EXPECT_EQ(state().slot_ids[2], "b");

  // Di joins seat 1; Bo asks for it, Di says yes.
  ask(g2_, join("d", "Di", ""));
  drain(g1_);
  ask(g1_, "KELB5 SEATMOVE\nb\n1\n");
  std::vector<std::string> to_di = drain(g2_);
  EXPECT_EQ(to_di, std::vector<std::string>{"KELB5 SWAPASK\nb\nBo\n2\n"});
  EXPECT_TRUE(ask(g3_, "KELB5 SWAPANS\nd\nb\n1\n").empty());  // not from Di's address
  EXPECT_EQ(state().slot_ids[1], "d");
  send_to(g2_, port_, "KELB5 SWAPANS\nd\nb\n1\n");
  zu_np_lan_udp_pump();
  std::vector<std::string> to_bo = drain(g1_);
  ASSERT_FALSE(to_bo.empty());
  EXPECT_EQ(to_bo.back(), "KELB5 SWAPRES\n1\n");
  EXPECT_EQ(state().slot_ids[1], "b");
  EXPECT_EQ(state().slot_ids[2], "d");
  // Addresses moved with their members: Di asking for Bo's seat reaches Bo.
  drain(g2_);
  EXPECT_TRUE(ask(g2_, "KELB5 SEATMOVE\nd\n1\n").empty());
  EXPECT_EQ(drain(g1_), std::vector<std::string>{"KELB5 SWAPASK\nd\nDi\n2\n"});
}

TEST_F(LanHost, ChatCardsAndLeaving) {
  vnet_chat_filter_test_load("darn\n");
  host(4);
  ask(g1_, join("b", "Bo", ""));
  ask(g2_, join("d", "Di", ""));
  drain(g1_);
  send_to(g1_, port_, "KELB5 CHATREQ\nb\nhi darn\t\n");
  zu_np_lan_udp_pump();
  const std::vector<std::string> echo = {"KELB5 CHAT\nb\nBo\nhi darn\n"};
  EXPECT_EQ(drain(g1_), echo);
  EXPECT_EQ(drain(g2_), echo);
  const ZuLanChatLine& line = g_lnch_lan_chat[(g_lnch_lan_chat_head + g_lnch_lan_chat_count - 1) % 64];
  EXPECT_STREQ(line.text, "hi ****");
  EXPECT_STREQ(line.name, "Bo");
  EXPECT_TRUE(ask(g3_, "KELB5 CHATREQ\nb\nforged\n").empty());
  // A CR is a blank and so text; TAB and other control bytes are dropped.
  EXPECT_EQ(ask(g1_, "KELB5 CHATREQ\nb\n\t\r"), std::vector<std::string>{"KELB5 CHAT\nb\nBo\n \n"});
  drain(g2_);
  EXPECT_TRUE(ask(g1_, "KELB5 CHATREQ\nb\n\t\x01").empty());

  EXPECT_EQ(tags(ask(g1_, "KELB5 MEMCARD\nb\n1\n7\n")), kTrio);
  EXPECT_EQ(g_lnch_lan_slot_memcard[1].known, 1);
  EXPECT_EQ(g_lnch_lan_slot_memcard[1].share, 1);
  EXPECT_TRUE(ask(g3_, "KELB5 MEMCARD\nd\n1\n1\n").empty());
  EXPECT_EQ(g_lnch_lan_slot_memcard[2].has_card, 0);
  drain(g2_);

  // An empty LEAVE from someone else than the lowest guest is dropped.
  EXPECT_TRUE(ask(g2_, "KELB3 LEAVE\n\n").empty());
  EXPECT_EQ(state().slot_names[1], "Bo");
  // Bo leaves with an empty body: the lowest guest seat empties.
  send_to(g1_, port_, "KELB3 LEAVE\n");
  zu_np_lan_udp_pump();
  std::vector<std::string> to_di = drain(g2_);
  EXPECT_EQ(tags(to_di), (std::vector<std::string>{"KELB3 UPDATE", "KELB4 UPDATE", "KELB5 UPDATE", "KELB5 CHAT"}));
  EXPECT_EQ(to_di.back(), "KELB5 CHAT\n\n\nBo has left.\n");
  EXPECT_TRUE(drain(g1_).empty());
  EXPECT_TRUE(state().slot_names[1].empty());
  EXPECT_EQ(g_lnch_lan_slot_memcard[1].known, 0);
  // A LEAVE is taken only from the member it names: one naming nobody, or
  // naming Di from elsewhere, is dropped and counted, and a started match
  // stays started.
  ZuLanLobbyState st = state();
  st.started = true;
  zu_np_write_lan_state(st);
  const struct {
    int* from;
    const char* text;
  } refused[] = {
      {&g2_, "KELB1 LEAVE\nNobody"}, {&g3_, "KELB1 LEAVE\nNobody"}, {&g3_, "KELB3 LEAVE\nnobody"},
      {&g3_, "KELB1 LEAVE\nDi"},     {&g3_, "KELB3 LEAVE\nd"},      {&g1_, "KELB3 LEAVE\nd"},
  };
  for (const auto& r : refused) {
    const uint64_t drops = zu_np_lan_foreign_drops();
    EXPECT_TRUE(ask(*r.from, r.text).empty()) << r.text;
    EXPECT_EQ(zu_np_lan_foreign_drops(), drops + 1) << r.text;
    EXPECT_TRUE(state().started) << r.text;
    EXPECT_EQ(state().slot_names[2], "Di") << r.text;
  }
  drain(g2_);
  // Di leaves by id.
  send_to(g2_, port_, "KELB3 LEAVE\nd");
  zu_np_lan_udp_pump();
  EXPECT_TRUE(state().slot_names[2].empty());
  EXPECT_FALSE(g_lnch_lan_peer_ok[2]);
  vnet_chat_filter_test_load(nullptr);
}

// The table's card slots reach the guests: the host's setting and offer go
// out as an UPDATE trio.
TEST_F(LanHost, TableCardSlotsSendTheLobby) {
  zu_np_store_game_info_slots();
  const VantleLauncherCNetplayCallbacks* t = zu_np_callbacks();
  host(2);
  ask(g1_, join("b", "Bo", ""));
  drain(g1_);
  EXPECT_EQ(t->guest_memcard_set(nullptr, 0), 0);
  std::vector<std::string> got = drain(g1_);
  ASSERT_EQ(tags(got), kTrio);
  EXPECT_EQ(got[2].substr(0, 23), "KELB5 UPDATE\n2\n0\n0\n1\n0\n");
  EXPECT_EQ(t->memcard_offer_set(nullptr, 1, 1), 0);
  EXPECT_EQ(tags(drain(g1_)), kTrio);
  EXPECT_EQ(g_lnch_lan_slot_memcard[0].has_card, 1);
}

TEST_F(LanHost, AtMost64DatagramsPerCall) {
  host(2);
  zu_np_lan_udp_pump();
  for (int i = 0; i < 70; ++i) send_to(g1_, port_, "KELB1 PING");
  zu_np_lan_udp_pump();
  EXPECT_EQ(drain(g1_).size(), 64u);
  zu_np_lan_udp_pump();
  EXPECT_EQ(drain(g1_).size(), 6u);
}

// ---- the guest side against a raw host

class LanGuest : public LanBed {
 protected:
  void SetUp() override {
    LanBed::SetUp();
    psx_lobby_test_set_player_id("guest-id");
    zu_np_lan_test_reset_player_id(nullptr);
    h_ = raw_socket();
    other_ = raw_socket();
    g_lnch_joined_lan = 1;
    g_lnch_remote_lan = 1;
    g_lnch_lan_endpoint = "127.0.0.1:" + std::to_string(port_of(h_));
    g_lnch_remote_lan_state.endpoint = g_lnch_lan_endpoint;
    g_lnch_remote_lan_state.password = "pw";
    g_lnch_remote_lan_state.session_id = 4;
    zu_np_lan_udp_pump();  // the first JOIN tells the raw host where the guest is
    std::vector<std::string> got = drain(h_, &guest_);
    EXPECT_EQ(got, std::vector<std::string>{"KELB3 JOIN\nguest-id\nPlayer\npw\nopenbios\n1\n0\n0\n0\n"});
  }
  void TearDown() override {
    close(h_);
    close(other_);
    LanBed::TearDown();
  }
  void deliver(const std::string& text, int fd = -1) {
    const int s = fd < 0 ? h_ : fd;
    ASSERT_EQ(sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&guest_), sizeof guest_),
              ssize_t(text.size()));
    zu_np_lan_udp_pump();
  }

  int h_ = -1, other_ = -1;
  sockaddr_in guest_{};
};

TEST_F(LanGuest, JoinPulse) {
  for (uint32_t t : {1399u, 1400u, 1700u, 1801u}) {
    zu_np_launcher_clock_test_set(true, t);
    zu_np_lan_udp_pump();
  }
  EXPECT_EQ(drain(h_).size(), 2u);  // at 1400 and 1801
}

TEST_F(LanGuest, Updates) {
  const std::string good =
      "KELB5 UPDATE\n2\n0\n0\n9\n0\nhost\nHost\n1\n0\n0\n1\n1\n1\n0\nguest-id\nPlayer\n0\n1\n1\n0\n0\n0\n0\n";
  g_lnch_memcard_offer = ZuMemcardOffer{1, 1, 1};
  deliver(good);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  EXPECT_EQ(g_lnch_remote_lan_state.session_id, 9u);
  EXPECT_EQ(g_lnch_remote_lan_state.slot_names[0], "Host");
  EXPECT_EQ(g_lnch_remote_lan_state.endpoint, g_lnch_lan_endpoint);
  EXPECT_EQ(g_lnch_lan_guest_memcard_allow, 0);
  EXPECT_EQ(g_lnch_lan_slot_bios[0].can_scph1001, 1);
  EXPECT_EQ(g_lnch_lan_slot_memcard[0].has_card, 1);
  EXPECT_EQ(g_lnch_lan_slot_memcard[1].share, 1);  // the local offer fills the own seat
  // The host's view lacked the local card offer: it is sent.
  EXPECT_EQ(drain(h_), std::vector<std::string>{"KELB5 MEMCARD\nguest-id\n1\n1\n"});

  // One seat line missing: record kept, tables reset.
  deliver("KELB5 UPDATE\n2\n0\n1\n12\n1\nhost\nHost\n1\n0\n0\n1\n1\n1\n0\nguest-id\nPlayer\n0\n1\n1\n0\n0\n0\n");
  EXPECT_EQ(g_lnch_remote_lan_state.session_id, 9u);
  EXPECT_FALSE(g_lnch_remote_lan_state.started);
  EXPECT_EQ(g_lnch_lan_slot_bios[0].known, 0);
  EXPECT_EQ(g_lnch_lan_slot_memcard[0].known, 0);
  EXPECT_EQ(g_lnch_joined_lan, 1);

  // From another sender nothing counts.
  const uint64_t drops = zu_np_lan_foreign_drops();
  deliver("KELB1 KICK\n", other_);
  deliver("KELB3 UPDATE\n2\n0\n1\n3\nhost\nHost\nx\nX\n", other_);
  EXPECT_EQ(zu_np_lan_foreign_drops(), drops + 2);
  EXPECT_EQ(g_lnch_joined_lan, 1);

  // A KELB3 body missing the LF after an id leaves the kept record.
  deliver("KELB3 UPDATE\n2\n1\n1\n3\nguest-id\nMe\nhost");
  EXPECT_EQ(g_lnch_remote_lan_state.session_id, 9u);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  deliver("KELB3 UPDATE\n2\n1\n1\n3\nguest-id\nMe\nhost\nHost");
  EXPECT_EQ(g_lnch_lan_my_slot, 0);
  EXPECT_EQ(g_lnch_remote_lan_state.host_slot, 1);
  EXPECT_TRUE(g_lnch_remote_lan_state.started);

  // An UPDATE that no longer lists the guest: dropped.
  deliver("KELB4 UPDATE\n2\n0\n0\n3\nhost\nHost\n1\n1\n1\n0\nx\nX\n0\n1\n1\n0\n");
  EXPECT_EQ(g_lnch_joined_lan, 0);
  EXPECT_EQ(g_lnch_remote_lan, 0);
  EXPECT_EQ(g_lnch_lan_my_slot, -1);
  EXPECT_EQ(g_lnch_lan_udp, -1);
  EXPECT_TRUE(g_lnch_lan_endpoint.empty());
  EXPECT_EQ(g_lnch_remote_lan_state.slot_names[1], "X");  // the record just received stays
}

TEST_F(LanGuest, SendToHostReportsTheSend) {
  EXPECT_TRUE(zu_np_lan_send_to_host("KELB5 SEATMOVE\nguest-id\n1\n"));
  EXPECT_EQ(drain(h_), std::vector<std::string>{"KELB5 SEATMOVE\nguest-id\n1\n"});
  EXPECT_FALSE(zu_np_lan_send_to_host(std::string(70000, 'x').c_str()));  // larger than a datagram
  g_lnch_lan_endpoint = "lobby.example:7777";
  EXPECT_FALSE(zu_np_lan_send_to_host("KELB3 LEAVE\nguest-id\n"));
  g_lnch_lan_endpoint = "127.0.0.1:" + std::to_string(port_of(h_));
  g_lnch_remote_lan = 0;
  EXPECT_FALSE(zu_np_lan_send_to_host("KELB3 LEAVE\nguest-id\n"));
  EXPECT_TRUE(drain(h_).empty());
}

TEST_F(LanGuest, TableCardOfferGoesToTheHost) {
  zu_np_store_game_info_slots();
  g_lnch_lan_my_slot = 1;
  EXPECT_EQ(zu_np_callbacks()->memcard_offer_set(nullptr, 1, 0), 0);
  EXPECT_EQ(drain(h_), std::vector<std::string>{"KELB5 MEMCARD\nguest-id\n1\n0\n"});
  EXPECT_EQ(g_lnch_lan_slot_memcard[1].known, 1);
}

TEST_F(LanGuest, KickAndErr) {
  for (const char* out : {"KELB1 KICK\n", "KELB1 ERR\nfull\n"}) {
    g_lnch_lan_my_slot = 1;
    deliver(out);
    EXPECT_EQ(g_lnch_joined_lan, 0) << out;
    EXPECT_EQ(g_lnch_lan_udp, -1) << out;
    EXPECT_TRUE(g_lnch_remote_lan_state.endpoint.empty()) << out;
    EXPECT_EQ(g_lnch_lan_my_slot, 1) << out;
    // Join again for the next case.
    g_lnch_joined_lan = 1;
    g_lnch_remote_lan = 1;
    g_lnch_lan_endpoint = "127.0.0.1:" + std::to_string(port_of(h_));
    zu_np_launcher_clock_test_set(true, zu_np_launcher_ms() + 1000);
    zu_np_lan_udp_pump();
    drain(h_, &guest_);
  }
}

TEST_F(LanGuest, StartAndChat) {
  struct Case {
    std::string text;
    const char* token_before;
    uint32_t session;
    const char* token;
    int delay, prediction, rollback, active;
  } cases[] = {
      {"KELB1 START\n7\n", "scph1001", 7, "openbios", 6, 10, 1, 0},
      {"KELB1 START\n8", "scph1001", 8, "scph1001", 6, 10, 1, 0},
      {"KELB1 START\n9\n25\n1\n0\nscph1001\n1\n", "", 9, "scph1001", 20, 2, 0, 1},
      {"KELB1 START\n0\n5\n\nscph1001\n", "scph1001", 9, "openbios", 5, 2, 0, 0},
  };
  for (const Case& c : cases) {
    g_lnch_session_bios = c.token_before;
    g_lnch_lan_guest_memcard_active = 1;
    deliver(c.text);
    EXPECT_TRUE(g_lnch_remote_lan_state.started);
    EXPECT_EQ(g_lnch_lan_session_id, c.session) << c.text;
    EXPECT_EQ(g_lnch_session_bios, c.token) << c.text;
    EXPECT_EQ(g_lnch_lobby_input_delay, c.delay) << c.text;
    EXPECT_EQ(g_lnch_lobby_input_prediction, c.prediction) << c.text;
    EXPECT_EQ(g_lnch_rollback, c.rollback) << c.text;
    EXPECT_EQ(g_lnch_lan_guest_memcard_active, c.active) << c.text;
  }
  deliver("KELB5 CHAT\n\n\nBo has joined.\n");
  deliver("KELB5 CHAT\nb\nBo\nhello");
  deliver("KELB5 CHAT\nb\nBo\n");
  deliver("KELB5 CHAT\nb\nBo");
  ASSERT_EQ(g_lnch_lan_chat_count, 2);
  EXPECT_EQ(g_lnch_lan_chat[0].system, 1);
  EXPECT_STREQ(g_lnch_lan_chat[1].text, "hello");
  EXPECT_EQ(g_lnch_lan_chat[1].system, 0);
  deliver("KELB5 SWAPASK\nb\nBo\n2\n");
  EXPECT_EQ(g_lnch_lan_swap.pending, 1);
  EXPECT_EQ(g_lnch_lan_swap.asker_slot, 2);
  deliver("KELB5 SWAPRES\n1\n");
  EXPECT_EQ(g_lnch_lan_swap.outgoing, 2);
  deliver("KELB5 SWAPRES\n0");
  EXPECT_EQ(g_lnch_lan_swap.outgoing, -1);
}

}  // namespace
