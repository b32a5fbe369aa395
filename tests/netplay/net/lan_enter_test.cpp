// Creating and joining lobbies inside a private network namespace (so the
// lobby ports are ours): a thread with a raw socket on 127.0.0.1 plays the
// LAN host for the join cases.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "netplay/table/zu_np_lan_browse.h"
#include "netplay/table/zu_np_lan_enter.h"
#include "tests/netplay/lan_fixture.h"
#include "tests/netplay/net/netns_thread.h"

namespace {

using tw_test::InNamespace;
using tw_test::NetNamespace;

// Returns a UDP socket bound to the given port (host byte order), or -1 with the descriptor
// already closed when the bind fails. Port 0 lets the kernel pick a free port, which port_of then
// reads back.
int bound(uint16_t port, uint32_t addr = INADDR_ANY) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  return ntohs(a.sin_port);
}

class LanEnter : public LanBed {
 protected:
  void SetUp() override {
    LanBed::SetUp();
    ASSERT_TRUE(ns_.ok());
    ASSERT_EQ(ns_.ip({"link", "set", "lo", "up"}), 0);
    in_ = std::make_unique<InNamespace>(ns_);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    // The host thread polls a descriptor listed in fds_, so it has to end before the loop below
    // closes them. This can wait out the thread's 2.5 s deadline.
    if (host_.joinable()) host_.join();
    for (int fd : fds_) close(fd);
    LanBed::TearDown();  // closes the lobby socket while still inside
    in_.reset();
  }
  // Hands fd to the fixture, which closes it in TearDown, and returns it so the call can wrap
  // bound(). A -1 is stored too; closing it only returns an error.
  int keep(int fd) {
    fds_.push_back(fd);
    return fd;
  }

  // Plays a host on a loopback socket: answers PING with PONG (when
  // `pong`), and answers JOIN with `answer` sent from `answer_fd` (or the
  // host socket itself when -1). Records the tags it received.
  void play_host(bool pong, std::string answer, int answer_fd = -1) {
    // The socket is bound before the thread starts, so target_ is valid once play_host returns and
    // early datagrams queue until the first poll.
    host_fd_ = keep(bound(0, INADDR_LOOPBACK));
    target_ = "127.0.0.1:" + std::to_string(port_of(host_fd_));
    host_ = std::thread([this, pong, answer, answer_fd] {
      // The deadline lets join() finish even if no JOIN ever arrives; the 20 ms poll below keeps
      // it checked.
      const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
      while (std::chrono::steady_clock::now() < end) {
        pollfd p{host_fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const ssize_t n = recvfrom(host_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n <= 0) continue;
        const std::string d(buf, size_t(n));
        // Keeps only the first line: "KELB3 JOIN\nid\n..." is recorded as "KELB3 JOIN". Without an
        // LF, find gives npos and the whole datagram is kept.
        got_.push_back(d.substr(0, d.find('\n')));
        // Whatever is not a PING gets `answer`. An empty reply means silence, but the tag has been
        // recorded by then.
        const std::string reply = d.rfind("KELB1 PING", 0) == 0 ? (pong ? "KELB1 PONG\n" : "") : answer;
        if (!reply.empty())
          sendto(answer_fd >= 0 && reply != "KELB1 PONG\n" ? answer_fd : host_fd_, reply.data(), reply.size(), 0,
                 reinterpret_cast<sockaddr*>(&from), l);
        // A non-empty answer is given once and ends the thread. With an empty answer it runs to
        // the deadline, so one host can serve several joins.
        if (reply == answer && !answer.empty()) return;
      }
    });
  }
  // The thread fills got_ without a lock, so it must be joined before the list is read.
  std::vector<std::string> host_got() {
    if (host_.joinable()) host_.join();
    return got_;
  }

  // Declared before in_, so it is destroyed after it.
  NetNamespace ns_{"tw_lanent"};
  std::unique_ptr<InNamespace> in_;
  std::vector<int> fds_;
  std::thread host_;
  int host_fd_ = -1;
  std::string target_;
  std::vector<std::string> got_;
};

TEST_F(LanEnter, LanCreateHostsOnTheDefaultPort) {
  psx_lobby_set_display_name("Ann");
  // The endpoint buffer is both input and output: left empty, it comes back holding the address
  // chosen. The empty lobby name likewise becomes "LAN Lobby".
  char ep[96] = "";
  ASSERT_EQ(zu_np_create(nullptr, "", ep, nullptr, nullptr, 1, 0), 0);
  EXPECT_STREQ(ep, "0.0.0.0:7777");
  EXPECT_EQ(g_lnch_hosting_lan, 1);
  EXPECT_GE(g_lnch_lan_udp, 0);
  ZuLanLobbyState st;
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_EQ(st.lobby_name, "LAN Lobby");
  EXPECT_EQ(st.slot_count, 2);
  EXPECT_EQ(st.host_slot, 0);
  EXPECT_EQ(st.slot_names[0], "Ann");
  EXPECT_EQ(st.slot_ids[0], zu_np_lan_local_player_id());
  EXPECT_EQ(g_lnch_lan_my_slot, 0);
  zu_np_lan_atexit_cleanup();
}

TEST_F(LanEnter, LanCreateOnATakenPortFails) {
  const int taken = keep(bound(7790));
  // Without this check a failed bind here would leave the port free, and the create would have no
  // conflict to report.
  ASSERT_GE(taken, 0);
  char ep[96] = "0.0.0.0:7790";
  EXPECT_EQ(zu_np_create(nullptr, "Den", ep, nullptr, nullptr, 1, 0), -4);
  EXPECT_EQ(g_lnch_lan_udp, -1);
  EXPECT_EQ(g_lnch_hosting_lan, 0);
  EXPECT_FALSE(zu_np_lan_list_visible());
}

TEST_F(LanEnter, OnlineCreateMovesUpToAFreePort) {
  // With 7777 and 7778 both held, a search upwards from 7777 has to pass two ports and stop at
  // 7779.
  keep(bound(7777));
  keep(bound(7778));
  // A given address is kept and only its port moves; a missing one becomes 0.0.0.0. Text without a
  // port is refused with -4 and left unchanged.
  struct {
    const char* in;
    int code;
    const char* out;
  } cases[] = {
      {"10.0.0.5:7777", 0, "10.0.0.5:7779"},
      {":7777", 0, "0.0.0.0:7779"},
      {"", 0, "0.0.0.0:7779"},
      {"lobbyhost", -4, "lobbyhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char ep[96];
    snprintf(ep, sizeof ep, "%s", c.in);
    const int r = zu_np_create(nullptr, "Net", ep, nullptr, nullptr, 0, 0);
    if (c.code == -4) {
      EXPECT_EQ(r, -4);
    } else {
      EXPECT_NE(r, -4);  // the lobby client's own answer (not connected here)
    }
    EXPECT_STREQ(ep, c.out);
    EXPECT_EQ(g_lnch_hosting_lan, 0);
  }
}

TEST_F(LanEnter, JoinTargetsThatCannotBeReached) {
  // An empty target gives -1, the code a full lobby also gives. A host name or a missing address
  // gives -3, the same as a host that stays silent.
  EXPECT_EQ(zu_np_join(nullptr, "lan:", nullptr, nullptr), -1);
  EXPECT_EQ(zu_np_join(nullptr, "lan:lobbyhost:7777", nullptr, nullptr), -3);
  EXPECT_EQ(zu_np_join(nullptr, "lan::7777", nullptr, nullptr), -3);
  EXPECT_EQ(g_lnch_joined_lan, 0);
}

TEST_F(LanEnter, BrowsedSettingsTakenOverEvenWhenTheJoinFails) {
  // Bound but never read: the guest's datagrams are accepted and go unanswered, so the join has to
  // run into its own timeout.
  const int silent = keep(bound(0, INADDR_LOOPBACK));
  const std::string target = "127.0.0.1:" + std::to_string(port_of(silent));
  ZuLanDiscovered e{};
  snprintf(e.endpoint, sizeof e.endpoint, "%s", target.c_str());
  e.input_delay = 9;
  e.input_prediction = 3;
  e.rollback = 0;
  zu_np_lan_discovered_upsert(e);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zu_np_join(nullptr, ("lan:" + target).c_str(), "", nullptr), -3);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 700);
  EXPECT_LT(ms, 10000);  // gave up rather than hung
  // The host sent nothing, so 9, 3 and 0 can only come from the browse entry whose endpoint
  // matches the target.
  EXPECT_EQ(g_lnch_lobby_input_delay, 9);
  EXPECT_EQ(g_lnch_lobby_input_prediction, 3);
  EXPECT_EQ(g_lnch_rollback, 0);
}

TEST_F(LanEnter, HostThatOnlyAnswersPingTimesOut) {
  // PING succeeds here, so the wait measured below includes the unanswered JOIN. Afterwards the
  // socket, flag and endpoint must all be cleared.
  play_host(true, "");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "", nullptr), -3);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 10000);  // gave up rather than hung
  EXPECT_EQ(g_lnch_lan_udp, -1);
  EXPECT_EQ(g_lnch_joined_lan, 0);
  EXPECT_TRUE(g_lnch_lan_endpoint.empty());
}

TEST_F(LanEnter, WrongPasswordFromTheHost) {
  play_host(true, "KELB1 ERR\nbad_password\n");
  EXPECT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "nope", nullptr), -2);
  // The guest pings before it joins. The host stops after its one answer, so a repeated JOIN would
  // not show up here.
  EXPECT_EQ(host_got(), (std::vector<std::string>{"KELB1 PING", "KELB3 JOIN"}));
  EXPECT_EQ(g_lnch_joined_lan, 0);
}

TEST_F(LanEnter, FullLobbyRefuses) {
  play_host(true, "KELB1 ERR\nfull\n");
  EXPECT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "", nullptr), -1);
}

TEST_F(LanEnter, RefusalFromAnotherAddressIsIgnored) {
  const int stranger = keep(bound(0, INADDR_LOOPBACK));
  play_host(true, "KELB1 ERR\nbad_password\n", stranger);
  EXPECT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "", nullptr), -3);
}

TEST_F(LanEnter, HostsUpdateSeatsTheGuest) {
  ZuLanLobbyState st;
  st.lobby_name = "Den";
  st.slot_count = 2;
  st.session_id = 42;
  st.slot_names[0] = "Host";
  st.slot_ids[0] = "other-id";
  st.slot_names[1] = "Player";
  // The guest finds its seat by looking for its own id in the update, hence my_slot 1 below.
  st.slot_ids[1] = zu_np_lan_local_player_id();
  char buf[1536];
  const int n = zu_np_lan_format_update(3, st, buf);
  ASSERT_GT(n, 0);
  play_host(true, std::string(buf, size_t(n)));
  // A fixed launcher clock makes the join's pulse stamp exactly 4321.
  zu_np_launcher_clock_test_set(true, 4321);
  ASSERT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "", nullptr), 0);
  EXPECT_EQ(g_lnch_joined_lan, 1);
  EXPECT_EQ(g_lnch_remote_lan, 1);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  EXPECT_EQ(g_lnch_lan_endpoint, target_);
  // st.endpoint was never set, so this address must come from the join target and not from the
  // host's update.
  EXPECT_EQ(g_lnch_remote_lan_state.endpoint, target_);
  EXPECT_EQ(g_lnch_remote_lan_state.slot_names[0], "Host");
  EXPECT_EQ(g_lnch_remote_lan_state.session_id, 42u);
  EXPECT_EQ(g_lnch_lan_join_pulse_ms, 4321u);
  EXPECT_GE(g_lnch_lan_udp, 0);
}

TEST_F(LanEnter, SameMachineJoinUsesTheStateFile) {
  play_host(true, "");
  ZuLanLobbyState st;
  st.lobby_name = "Den";
  // The state file names the very endpoint being joined, so the password is checked against the
  // file and the guest seats itself there.
  st.endpoint = target_;
  st.password = "pw";
  st.slot_count = 2;
  st.slot_names[0] = "Host";
  st.slot_ids[0] = "other-id";
  ASSERT_TRUE(zu_np_write_lan_state(st));
  EXPECT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "bad", nullptr), -2);
  ASSERT_EQ(zu_np_join(nullptr, ("lan:" + target_).c_str(), "pw", nullptr), 0);
  EXPECT_EQ(g_lnch_joined_lan, 1);
  EXPECT_EQ(g_lnch_remote_lan, 0);
  EXPECT_EQ(g_lnch_lan_my_slot, 1);
  ASSERT_TRUE(zu_np_read_lan_state(&st));
  EXPECT_EQ(st.slot_ids[1], zu_np_lan_local_player_id());
  // Two joins, two PINGs and no JOIN: the host is only asked whether it is alive. The empty answer
  // kept it listening to its deadline, so a JOIN sent meanwhile would be listed.
  EXPECT_EQ(host_got(), (std::vector<std::string>{"KELB1 PING", "KELB1 PING"}));
}

TEST_F(LanEnter, OnlineJoinFixesTheLocalEndpoint) {
  for (const char* in : {"0.0.0.0:0", "", "0.0.0.0", "0.0.0.0:"}) {
    SCOPED_TRACE(in);
    char local[64];
    snprintf(local, sizeof local, "%s", in);
    zu_np_join(nullptr, "room-1", nullptr, local);
    EXPECT_STREQ(local, "0.0.0.0:7778");
  }
  // An endpoint with a real address and port must pass through untouched.
  char kept[64] = "10.0.0.2:9000";
  zu_np_join(nullptr, "room-1", nullptr, kept);
  EXPECT_STREQ(kept, "10.0.0.2:9000");
}

}  // namespace
