// A LAN host that learns its peer (no peer given, as every LAN-lobby host
// starts) against a third party that guessed the session id: each hostile
// datagram is dropped and counted, and the real guest then joins and both
// sides publish the same 2,000 ticks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "tests/support/net_fixtures.h"

namespace {

constexpr uint32_t kSid = 1;  // what a LAN lobby's first match uses

// One player's state, handed to the session callbacks as their user pointer, so it has to outlive
// the session. The log gets one line per published tick, which lets the test compare two whole
// games as strings.
struct Side {
  uint8_t seat = 0;
  std::string log;
};

// Writes two bytes that identify both the player and the tick: the seat, then tick * 7 cut to
// eight bits. Tick 40 gives 280, stored as 24. Because 7 is odd, the second byte takes 256
// different values before it repeats, so an input published a few ticks off shows up in the log.
void side_sample(uint32_t tick, VNetInputFrame* f, void* user) {
  f->length = 2;
  f->payload[0] = static_cast<Side*>(user)->seat;
  f->payload[1] = uint8_t(tick * 7);
}

// Appends the tick, then a space and the comma-ended bytes of each seat's frame. An empty frame
// still leaves its space, so a missing input makes the two logs differ instead of vanishing.
void side_publish(uint32_t tick, const VNetInputFrame* frames, int count, void* user) {
  std::string& log = static_cast<Side*>(user)->log;
  log += std::to_string(tick);
  for (int i = 0; i < count; i++) {
    log += ' ';
    for (int b = 0; b < frames[i].length; b++) log += std::to_string(frames[i].payload[b]) + ",";
  }
  log += '\n';
}

// Both players get the same settings apart from the seat, since a HELLO that disagrees on the seat
// count is one of the things the host must turn down. The caller owns the returned session and
// destroys it.
VNetSession* make(Side* side, uint8_t seat) {
  side->seat = seat;
  VNetSessionConfig c{};
  c.seats = 2;
  c.local_seat = seat;
  c.delay = 2;
  c.redundancy = 3;
  c.session_id = kSid;
  c.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = side_sample;
  cb.publish = side_publish;
  cb.user = side;
  return vnet_session_create(&c, &cb);
}

uint64_t forged(VNetSession* s) {
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  return st.forged_dropped;
}

// Pumps one side and admits its next tick while it has fewer than `limit`;
// true when a tick went through.
bool step(VNetSession* s, uint32_t* admitted, uint32_t limit) {
  // Pumping comes before the limit check so that a side which has reached its limit keeps handling
  // traffic while the other side catches up.
  vnet_session_pump(s);
  if (!vnet_session_is_running(s) || *admitted >= limit) return false;
  uint32_t t = vnet_session_sim_tick(s);
  // The local input for the tick has to be in place before the admit is tried. If the admit fails,
  // the session is not advanced, and a later call asks for the current tick and tries again.
  vnet_session_prepare_local_tip(s, t);
  if (!vnet_session_try_admit(s, t)) return false;
  vnet_session_advance(s);
  (*admitted)++;
  return true;
}

struct Hostile {
  const char* name;
  // The datagrams the third party sends.
  std::function<std::vector<std::vector<uint8_t>>()> datagrams;
  // Set when the case depends on the sender's address: the message itself names the guest's seat,
  // so the address is what tells the two apart.
  bool name_guest_host;  // the lobby hands the host its guest's address
};

// Takes a plain function pointer, so the lambdas passed in cannot capture and use only constants.
// An encoder result of zero or less becomes an empty vector, which the test refuses before
// sending.
std::vector<uint8_t> enc(int (*f)(uint8_t*, size_t)) {
  uint8_t b[kVNetMaxDatagram];
  int n = f(b, sizeof b);
  return std::vector<uint8_t>(b, b + (n > 0 ? n : 0));
}

// Each case gets a fresh host and guest. The hostile datagrams go first, while the host has no
// peer, and the same host must then still accept the guest and play to the end.
TEST(VNetSessionLearning, AThirdPartyNeverBecomesTheHostsPeer) {
  const std::vector<Hostile> cases = {
      {"HELLO with a seat count of 3",
       [] { return std::vector<std::vector<uint8_t>>{enc([](uint8_t* b, size_t n) {
              // Seat 1 is the one the guest will take, so what is wrong here is the count: 3
              // against the 2 the host was configured with.
              return vnet_proto_encode_hello(b, n, kVNetMagic, kSid, 1, 3, 2);
            })}; },
       false},
      {"HELLO for seat 5 of 2",
       [] { return std::vector<std::vector<uint8_t>>{enc([](uint8_t* b, size_t n) {
              // Here the count of 2 is right and the seat is out of range, as a two-player session
              // has seats 0 and 1.
              return vnet_proto_encode_hello(b, n, kVNetMagic, kSid, 5, 2, 2);
            })}; },
       false},
      {"HELLO and READY for the host's own seat",
       [] {
         return std::vector<std::vector<uint8_t>>{
             enc([](uint8_t* b, size_t n) { return vnet_proto_encode_hello(b, n, kVNetMagic, kSid, 0, 2, 2); }),
             enc([](uint8_t* b, size_t n) { return vnet_proto_encode_ready(b, n, kVNetMagic, kSid, 0); })};
       },
       false},
      {"DELAY_SYNC",
       [] { return std::vector<std::vector<uint8_t>>{enc([](uint8_t* b, size_t n) {
              // The 9 differs from the configured delay of 2, so the later check on the delay
              // would show if this message had been obeyed.
              return vnet_proto_encode_delay_sync(b, n, kVNetMagic, kSid, 9, 0);
            })}; },
       false},
      {"START",
       [] { return std::vector<std::vector<uint8_t>>{enc([](uint8_t* b, size_t n) {
              return vnet_proto_encode_start(b, n, kVNetMagic, kSid, 500);
            })}; },
       false},
      {"INPUT and BYE for seat 1",
       [] {
         return std::vector<std::vector<uint8_t>>{
             enc([](uint8_t* b, size_t n) {
               VNetInputFrame f{};
               f.length = 1;
               f.valid = 1;
               return vnet_proto_encode_input(b, n, kVNetMagic, kSid, 1, 0, 0, &f, 1);
             }),
             enc([](uint8_t* b, size_t n) { return vnet_proto_encode_bye(b, n, kVNetMagic, kSid, 1); })};
       },
       false},
      {"READY for seat 1 from a host that is not the guest's",
       [] { return std::vector<std::vector<uint8_t>>{enc([](uint8_t* b, size_t n) {
              return vnet_proto_encode_ready(b, n, kVNetMagic, kSid, 1);
            })}; },
       true},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    Side host_side, guest_side;
    VNetSession* host = make(&host_side, 0);
    VNetSession* guest = make(&guest_side, 1);
    ASSERT_NE(host, nullptr);
    ASSERT_NE(guest, nullptr);
    const std::string host_addr = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
    // The null peer makes the host learn its guest from incoming traffic. The port is chosen
    // beforehand because the third party and the guest both need to know it.
    ASSERT_EQ(0, vnet_session_start_lan(host, host_addr.c_str(), nullptr));
    if (c.name_guest_host) {
      ASSERT_EQ(0, vnet_session_expect_peer_host(host, "127.0.0.1"));
    }

    // The third party speaks from another loopback address.
    int attacker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = inet_addr("127.0.0.2");
    ASSERT_EQ(0, bind(attacker, reinterpret_cast<sockaddr*>(&from), sizeof from));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(std::stoi(host_addr.substr(host_addr.rfind(':') + 1))));
    const auto hostile = c.datagrams();
    for (const auto& d : hostile) {
      ASSERT_FALSE(d.empty());
      ASSERT_EQ(ssize_t(d.size()), sendto(attacker, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to));
    }
    uint64_t end = vnet_os_monotonic_ms() + 20000;
    // Datagrams are handled only when the host is pumped, so the loop runs until each has been
    // counted. The 20 seconds only bound a failing run.
    while (forged(host) < hostile.size() && vnet_os_monotonic_ms() < end) {
      vnet_session_pump(host);
      vnet_session_wait_recv(host, 5);
    }
    EXPECT_EQ(forged(host), hostile.size());
    VNetSessionStats st{};
    vnet_session_get_stats(host, &st);
    // A dropped datagram must leave no trace: it is not counted as received, does not start the
    // session and does not change the delay.
    EXPECT_EQ(st.msgs_received, 0u);
    EXPECT_EQ(st.running, 0u);
    EXPECT_EQ(st.delay, 2);
    EXPECT_EQ(vnet_session_peer_disconnected(host, 0), 0);

    // The real guest joins and both play.
    ASSERT_EQ(0, vnet_session_start_lan(guest, "127.0.0.1:0", host_addr.c_str()));
    uint32_t host_ticks = 0, guest_ticks = 0;
    end = vnet_os_monotonic_ms() + 120000;
    // One thread drives both sides in turn. The loop goes on until both reach 2,000, because the
    // slower side may still need packets from the one that has finished.
    while ((host_ticks < 2000 || guest_ticks < 2000) && vnet_os_monotonic_ms() < end) {
      bool moved = false;
      moved |= step(host, &host_ticks, 2000);
      moved |= step(guest, &guest_ticks, 2000);
      // Sleeps only when neither side moved, and for at most about a millisecond, so that the
      // guest is not held up by a wait on the host's socket.
      if (!moved) vnet_session_wait_recv(host, 1);
    }
    EXPECT_EQ(host_ticks, 2000u);
    EXPECT_EQ(guest_ticks, 2000u);
    EXPECT_EQ(host_side.log, guest_side.log);
    EXPECT_EQ(std::count(host_side.log.begin(), host_side.log.end(), '\n'), 2000);
    // The count must not have grown during play, which shows that none of the guest's own
    // datagrams were taken for hostile ones.
    EXPECT_EQ(forged(host), hostile.size());
    close(attacker);
    vnet_session_destroy(guest);
    vnet_session_destroy(host);
  }
}

}  // namespace
