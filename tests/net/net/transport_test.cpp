// UDP transport on 127.0.0.1 against peer processes: binding, a learning
// transport, and the relay hub's forwarding and admission.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/platform/vnet_address.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "net/link/vnet_transport.h"
#include "tests/support/net_fixtures.h"

namespace {

using tw_test::ChildProcess;
// Exercises the transport directly, below the session: the test thread polls it while raw sockets
// and child processes act as peers. The messages are real protocol encodings, so the sender's seat
// or tick in a decoded datagram tells where it came from and in what order. Starting with a peer
// address fixes the peer, starting without one lets the transport learn it, and starting as a hub
// registers one address per seat and forwards between them. Receiving does not block, so the tests
// that wait for other processes poll with short sleeps and a deadline.
constexpr uint32_t kSession = 0x5E55;

// A plain UDP socket on 127.0.0.1 that the test sends from.
struct RawSocket {
  // Owned by the struct and closed by its destructor, so a RawSocket must not be copied.
  int fd = -1;
  RawSocket() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~RawSocket() { close(fd); }
  void send_to(int port, const uint8_t* d, size_t n) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  int port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// Needed because the transports are bound to port 0 and the system picks the real one.
int local_port(const VNetTransport& t) {
  sockaddr_in a{};
  if (vnet_transport_local_address(&t, &a) != 0) return -1;
  return ntohs(a.sin_port);
}

// Seat and tick mark the message: tests read the seat to tell senders apart and the tick to check
// order.
std::vector<uint8_t> commit(uint8_t seat, uint32_t tick) {
  uint8_t buf[64];
  int n = vnet_proto_encode_rb_frame_commit(buf, sizeof buf, kVNetMagic, kSession, seat, tick, 0);
  return std::vector<uint8_t>(buf, buf + n);
}

TEST(VNetTransport, BindsAndRefusesBadEndpoints) {
  int port = tw_test::free_udp_port();
  ASSERT_GT(port, 0);
  VNetTransport t;
  vnet_transport_init(&t);
  // Without a host the transport binds to all interfaces, as the address check below confirms.
  std::string bind = ":" + std::to_string(port);
  ASSERT_EQ(0, vnet_transport_start_lan(&t, bind.c_str(), nullptr));
  sockaddr_in a{};
  ASSERT_EQ(0, vnet_transport_local_address(&t, &a));
  EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
  EXPECT_EQ(ntohs(a.sin_port), port);
  EXPECT_EQ(t.learn, 1);
  EXPECT_EQ(t.peer_known, 0);

  // A peer port of 0 fails and closes the socket: the port is free again.
  EXPECT_EQ(-1, vnet_transport_start_lan(&t, bind.c_str(), "127.0.0.1:0"));
  EXPECT_EQ(t.kind, 0);
  EXPECT_EQ(t.socket, -1);
  EXPECT_EQ(1, vnet_udp_port_available(port));
  uint8_t buf[32];
  // A stopped transport returns -1, as opposed to the 0 of a running one with nothing to read.
  EXPECT_EQ(-1, vnet_transport_recv(&t, buf, sizeof buf));
  EXPECT_EQ(-1, vnet_transport_send(&t, buf, 4));

  // The last entry parses correctly, but the address is not one of this machine's, so it fails at
  // the bind.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:65536", "127.0.0.1:x", "192.0.2.77:4000"}) {
    EXPECT_EQ(-1, vnet_transport_start_lan(&t, bad, nullptr)) << bad;
    EXPECT_EQ(t.socket, -1) << bad;
  }
  // The bind text is good and only the peer is bad; no half-started socket may remain.
  EXPECT_EQ(-1, vnet_transport_start_lan(&t, "127.0.0.1:0", "127.0.0.1:99999"));
  EXPECT_EQ(t.socket, -1);
  ASSERT_EQ(0, vnet_transport_start_lan(&t, "127.0.0.1:0", "127.0.0.1:9"));
  EXPECT_EQ(t.peer_known, 1);
  vnet_transport_shutdown(&t);
  EXPECT_EQ(t.socket, -1);
}

TEST(VNetTransport, LearningAdoptsItsPeerOnlyWhenAccepted) {
  VNetTransport t;
  vnet_transport_init(&t);
  ASSERT_EQ(0, vnet_transport_start_lan(&t, "127.0.0.1:0", nullptr));
  int port = local_port(t);
  RawSocket stranger;
  static VNetMsg msg;
  // Polls until a datagram decodes or the time is up. The seat is written only on success, and
  // datagrams that do not decode are skipped.
  auto recv_one = [&](int timeout_ms, uint8_t* seat) {
    uint64_t end = vnet_os_monotonic_ms() + uint64_t(timeout_ms);
    while (vnet_os_monotonic_ms() < end) {
      uint8_t buf[kVNetMaxDatagram];
      int n = vnet_transport_recv(&t, buf, sizeof buf);
      if (n > 0 && vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg) == 0) {
        *seat = msg.sender_seat;
        return true;
      }
      vnet_os_sleep_micros(500);
    }
    return false;
  };

  // Before any peer is adopted nothing is filtered.
  auto d = commit(5, 0);
  stranger.send_to(port, d.data(), d.size());
  uint8_t seat = 0;
  ASSERT_TRUE(recv_one(2000, &seat));
  EXPECT_EQ(seat, 5);
  // The sender is remembered as a candidate, but it becomes the peer only when the caller accepts
  // it.
  EXPECT_EQ(t.pending, 1);
  EXPECT_EQ(t.peer_known, 0);

  ChildProcess peer;
  ASSERT_TRUE(peer.start({tw_test::net_peer_program(), "send", "127.0.0.1:0",
                          "127.0.0.1:" + std::to_string(port), "60", "20", "1"}));
  ASSERT_TRUE(recv_one(5000, &seat));
  ASSERT_EQ(seat, 1);
  // Must follow directly on the peer's datagram: a later one from the stranger could change which
  // address is pending. The port comparison below confirms that the stranger was not adopted.
  vnet_transport_accept_pending_peer(&t);
  EXPECT_EQ(t.peer_known, 1);
  EXPECT_EQ(t.pending, 0);
  EXPECT_NE(ntohs(t.peer.sin_port), stranger.port());

  // The counting loop ends once 300 ms pass without a datagram getting through, so it takes in
  // what the peer still sends after the stranger's five.
  int from_peer = 0, from_stranger = 0;
  for (uint32_t i = 1; i <= 5; i++) {
    auto s = commit(5, i);
    stranger.send_to(port, s.data(), s.size());
  }
  while (recv_one(300, &seat)) (seat == 1 ? from_peer : from_stranger)++;
  EXPECT_EQ(0, peer.wait(5000));
  EXPECT_EQ(from_stranger, 0);
  EXPECT_GT(from_peer, 0);
  vnet_transport_shutdown(&t);
}

struct PeerLine {
  int seat;
  int kind;
  int len;
};

// Reads the output of a hub peer. A line "from 2 1 30" becomes seat 2, kind 1, length 30; lines
// starting with "raw" are kept whole, and other lines are ignored.
std::vector<PeerLine> parse_from_lines(const std::string& out, std::vector<std::string>* raw) {
  std::vector<PeerLine> v;
  std::istringstream in(out);
  std::string word;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    ls >> word;
    if (word == "from") {
      PeerLine p{};
      ls >> p.seat >> p.kind >> p.len;
      v.push_back(p);
    } else if (word == "raw") {
      raw->push_back(line);
    }
  }
  return v;
}

TEST(VNetTransport, HubForwardsToTheOthersAndAdmitsOnlyItsSession) {
  VNetTransport hub;
  vnet_transport_init(&hub);
  // Tells the hub which magic and session to admit, before it opens its socket and peers can reach
  // it.
  vnet_transport_set_session(&hub, kVNetMagic, kSession);
  ASSERT_EQ(0, vnet_transport_start_lan_hub(&hub, "127.0.0.1:0"));
  const std::string hub_addr = "127.0.0.1:" + std::to_string(local_port(hub));
  std::vector<std::unique_ptr<ChildProcess>> peers;
  for (int seat = 1; seat <= 3; seat++) {
    peers.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(peers.back()->start(
        {tw_test::net_peer_program(), "hubpeer", hub_addr, std::to_string(seat), std::to_string(kSession), "2600"}));
  }
  RawSocket stranger;
  const int hub_port = local_port(hub);
  auto send_raw = [&](const std::vector<uint8_t>& d) { stranger.send_to(hub_port, d.data(), d.size()); };
  auto bye = [](uint32_t magic, uint32_t session, uint8_t seat) {
    uint8_t buf[32];
    int n = vnet_proto_encode_bye(buf, sizeof buf, magic, session, seat);
    return std::vector<uint8_t>(buf, buf + n);
  };

  std::set<int> hellos_at_hub;
  bool spoofed = false, started = false;
  static VNetMsg msg;
  uint64_t t0 = vnet_os_monotonic_ms();
  while (vnet_os_monotonic_ms() - t0 < 2900) {
    uint64_t el = vnet_os_monotonic_ms() - t0;
    // Leaves the peers 1.6 seconds to register first. The BYE for seat 1 tests a taken seat only
    // if its real owner is already known.
    if (!spoofed && el >= 1600) {
      spoofed = true;
      std::vector<uint8_t> short13 = bye(kVNetMagic, kSession, 2);
      // Cuts the message short, so it has the right beginning but is incomplete.
      short13.resize(13);
      send_raw(short13);
      send_raw(bye(kVNetMagic, kSession, 1));     // seat 1 is registered elsewhere
      send_raw(bye(kVNetMagic, kSession, 0));     // the hub's own seat
      send_raw(bye(kVNetMagic, 0x1111, 4));       // another session
      send_raw(bye(0x4F544852, kSession, 5));     // another magic
    }
    if (!started && el >= 1800) {
      started = true;
      uint8_t buf[32];
      int n = vnet_proto_encode_start(buf, sizeof buf, kVNetMagic, kSession, 0);
      // One send reaches all registered seats, yet the result is the length of a single datagram,
      // not the sum.
      EXPECT_EQ(n, vnet_transport_send(&hub, buf, size_t(n)));
    }
    uint8_t buf[kVNetMaxDatagram];
    int n = vnet_transport_recv(&hub, buf, sizeof buf);
    if (n > 0) {
      // Whatever the hub hands up must decode, so the cut-off datagram and the one with the wrong
      // magic would fail here.
      ASSERT_EQ(0, vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg));
      EXPECT_NE(msg.kind, VNET_MSG_BYE) << "a refused datagram reached the hub's session";
      if (msg.kind == VNET_MSG_HELLO) hellos_at_hub.insert(msg.sender_seat);
    } else {
      vnet_os_sleep_micros(500);
    }
  }
  EXPECT_EQ(hellos_at_hub, (std::set<int>{1, 2, 3}));
  for (int s = 1; s <= 3; s++) EXPECT_EQ(hub.hub_seat_known[s], 1) << s;
  // Seats 4 and 5 appeared only in refused datagrams and must not have been registered by them.
  // The hub does not list its own seat 0 either.
  for (int s : {0, 4, 5, 6, 7}) EXPECT_EQ(hub.hub_seat_known[s], 0) << s;
  // Of the five datagrams, two are complete and carry the right magic and session: the claims to
  // seats 1 and 0. The others do not count as seat claims.
  EXPECT_EQ(hub.hub_claims_dropped, 2u);

  for (int seat = 1; seat <= 3; seat++) {
    SCOPED_TRACE("peer on seat " + std::to_string(seat));
    ChildProcess& p = *peers[size_t(seat - 1)];
    // The process must have ended before its output is read, or lines could still be missing.
    ASSERT_EQ(0, p.wait(5000)) << p.err();
    std::vector<std::string> raw;
    auto lines = parse_from_lines(p.out(), &raw);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(raw.empty()) << raw.front();
    std::set<int> hellos;
    int starts = 0;
    for (const PeerLine& l : lines) {
      EXPECT_NE(l.seat, seat) << "its own datagram came back";
      EXPECT_NE(l.kind, VNET_MSG_BYE) << "a refused datagram was forwarded";
      if (l.kind == VNET_MSG_HELLO) hellos.insert(l.seat);
      if (l.kind == VNET_MSG_START) starts++;
    }
    std::set<int> others = {1, 2, 3};
    others.erase(seat);
    EXPECT_EQ(hellos, others);
    // The hub's single START must arrive once, neither lost nor forwarded a second time.
    EXPECT_EQ(starts, 1);
  }
  vnet_transport_shutdown(&hub);
}

TEST(VNetTransport, BatchedReceivesAndHeldSendsKeepEveryDatagramInOrder) {
  RawSocket peer;
  VNetTransport t;
  vnet_transport_init(&t);
  std::string to = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(0, vnet_transport_start_lan(&t, "127.0.0.1:0", to.c_str()));
  int port = local_port(t);
  // More than one kernel batch waits: all arrive, in order, and a poll sees
  // the ones already taken from the socket.
  for (uint32_t i = 0; i < 40; i++) {
    auto d = commit(1, i);
    peer.send_to(port, d.data(), d.size());
  }
  static VNetMsg msg;
  for (uint32_t i = 0; i < 40; i++) {
    uint8_t buf[kVNetMaxDatagram];
    int n = vnet_transport_recv(&t, buf, sizeof buf);
    ASSERT_GT(n, 0) << i;
    ASSERT_EQ(0, vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg));
    EXPECT_EQ(msg.rb_tick, i);
    // After the first receive the transport already holds further datagrams of the same kernel
    // batch. A caller that polls only the socket would miss them.
    if (i == 0) {
      EXPECT_EQ(1, vnet_transport_has_buffered(&t));
    }
  }
  uint8_t buf[kVNetMaxDatagram];
  // Asked twice, because finding the socket empty must not turn into an error on the next call.
  EXPECT_EQ(0, vnet_transport_recv(&t, buf, sizeof buf));
  EXPECT_EQ(0, vnet_transport_recv(&t, buf, sizeof buf));
  EXPECT_EQ(0, vnet_transport_has_buffered(&t));

  // Held sends stay queued until the outermost release; a full queue goes out
  // by itself.
  auto peer_count = [&] {
    // Takes the datagrams off the socket as it counts, so each call reports just those that
    // arrived since the last one.
    int n = 0;
    uint8_t b[2048];
    while (recv(peer.fd, b, sizeof b, MSG_DONTWAIT) > 0) n++;
    return n;
  };
  vnet_transport_hold_sends(&t);
  vnet_transport_hold_sends(&t);
  auto d = commit(0, 7);
  // A held send still returns the full length, so the caller cannot tell it from one that went
  // out.
  for (int i = 0; i < 3; i++) EXPECT_EQ(int(d.size()), vnet_transport_send(&t, d.data(), d.size()));
  EXPECT_EQ(0, peer_count());
  // Holds nest: the first release brings the depth from two to one and sends nothing, the second
  // sends all three.
  vnet_transport_release_sends(&t);
  EXPECT_EQ(0, peer_count());
  vnet_transport_release_sends(&t);
  EXPECT_EQ(3, peer_count());
  vnet_transport_hold_sends(&t);
  for (int i = 0; i < 70; i++) vnet_transport_send(&t, d.data(), d.size());
  // The queue takes 64 datagrams. Of the 70 sends, 64 go out while the hold is still in place and
  // the other 6 wait for the release.
  EXPECT_EQ(64, peer_count());
  vnet_transport_release_sends(&t);
  EXPECT_EQ(6, peer_count());
  vnet_transport_shutdown(&t);
}

}  // namespace
