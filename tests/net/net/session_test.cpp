// Peer session against a scripted peer: a plain UDP socket on 127.0.0.1
// that plays the other seat message by message, so each rule of the
// handshake, input exchange, confirmation and admission shows on the wire.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "tests/support/net_fixtures.h"

namespace {

// Runs a real session through its C interface on the test thread, while a plain socket feeds it
// encoded protocol messages and decodes what it sends back. The usual path is to start the
// session, repeat the handshake until it runs, then per tick send the peer's input and
// confirmation, pump until the tick is admitted, and advance. Admitted ticks come back through the
// publish callback and collect in the fixture, where the tests compare them. The peer's hashes are
// computed independently here, so a wrong frame inside the session shows up as a desync.
constexpr uint32_t kSid = 0x5E55;

// The session's local input for a tick: two bytes derived from the tick.
VNetInputFrame local_sample(uint32_t tick) {
  // The tick field stays 0 here; session_frame fills it in when a complete frame is needed. Only
  // the low byte of the tick is kept, so tick 260 gives a first byte of 4.
  VNetInputFrame f{};
  f.length = 2;
  f.payload[0] = uint8_t(tick);
  f.payload[1] = 0xA5;
  return f;
}

// One publish callback, holding a copy of its frames so that a test can inspect them after the
// callback has returned.
struct Published {
  uint32_t tick;
  std::vector<VNetInputFrame> frames;
};

// The resolved-input hash as the protocol defines it: FNV-1a 32 over the
// tick and, per seat, length, a zero byte and the payload.
uint32_t resolved_hash(uint32_t tick, const std::vector<VNetInputFrame>& frames) {
  // The tick goes in as four bytes, lowest first. Tick 5 with a single frame 05 A5 hashes the
  // bytes 05 00 00 00 02 00 05 A5. The frames must be in seat order, and an empty frame still
  // contributes two zero bytes.
  std::vector<uint8_t> b;
  for (int i = 0; i < 4; i++) b.push_back(uint8_t(tick >> (8 * i)));
  for (const auto& f : frames) {
    b.push_back(uint8_t(f.length));
    b.push_back(0);
    b.insert(b.end(), f.payload, f.payload + f.length);
  }
  return vnet_checksum(b.data(), b.size());
}

// Holds the peer's socket, the session under test and what it published. The callbacks receive the
// fixture as their user pointer, so the session has to be destroyed while the fixture is still
// alive, which TearDown does.
class ScriptedPeer : public ::testing::Test {
 protected:
  int fd = -1;
  int peer_port = 0;
  int session_port = 0;
  // Owned by the fixture. A test that destroys the session itself must set this back to null, or
  // TearDown destroys it a second time.
  VNetSession* s = nullptr;
  std::vector<Published> published;
  uint64_t fake_now = 0;
  // Read on every clock call, so a test can switch from real to fake time in the middle of a run.
  bool use_fake_clock = false;
  // Scratch space for drain, which overwrites it with each datagram and pushes copies into its
  // result.
  VNetMsg msg{};

  static void sample_cb(uint32_t tick, VNetInputFrame* out, void*) { *out = local_sample(tick); }
  static void publish_cb(uint32_t tick, const VNetInputFrame* frames, int count, void* user) {
    auto* self = static_cast<ScriptedPeer*>(user);
    self->published.push_back({tick, std::vector<VNetInputFrame>(frames, frames + count)});
  }
  static uint64_t clock_cb(void* user) {
    auto* self = static_cast<ScriptedPeer*>(user);
    return self->use_fake_clock ? self->fake_now : vnet_os_monotonic_ms();
  }

  void SetUp() override {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    // The port is left at 0, so the system picks a free one; getsockname then reads it back for
    // the session's peer address.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    peer_port = ntohs(a.sin_port);
  }
  void TearDown() override {
    vnet_session_destroy(s);
    close(fd);
  }

  // With a mask of 0 these tests treat all seats as occupied; otherwise bit n stands for seat n.
  // The relay seat stays 0, which matters only to configs that watch without playing.
  VNetSessionConfig config(uint8_t seats, uint8_t local, uint8_t delay, uint32_t mask = 0) {
    VNetSessionConfig c{};
    c.seats = seats;
    c.local_seat = local;
    c.delay = delay;
    c.redundancy = 3;
    c.session_id = kSid;
    c.magic = kVNetMagic;
    c.seat_mask = mask;
    return c;
  }

  // learn: no peer given; the session learns it from the scripted peer.
  void start(const VNetSessionConfig& c, bool learn = false) {
    VNetSessionCallbacks cb{};
    cb.sample_local = sample_cb;
    cb.publish = publish_cb;
    cb.clock = clock_cb;
    cb.user = this;
    s = vnet_session_create(&c, &cb);
    ASSERT_NE(s, nullptr);
    // The port is chosen before the session binds it, because send_bytes needs to know where to
    // send.
    session_port = tw_test::free_udp_port();
    std::string bind = "127.0.0.1:" + std::to_string(session_port);
    std::string peer = "127.0.0.1:" + std::to_string(peer_port);
    ASSERT_EQ(0, vnet_session_start_lan(s, bind.c_str(), learn ? nullptr : peer.c_str()));
  }

  void send_bytes(const uint8_t* d, int n) {
    // Stops a failed encode before its result is cast to size_t. The assertion leaves just this
    // helper; the calling test goes on, marked as failed.
    ASSERT_GT(n, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(session_port));
    // Sending from the bound socket gives the datagram peer_port as its source, the address by
    // which the session knows this peer.
    sendto(fd, d, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // Everything the session sent, decoded.
  std::vector<VNetMsg> drain(int wait_ms = 20) {
    std::vector<VNetMsg> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Only the first poll waits. After one datagram the timeout drops to 0, so the loop ends as
      // soon as the socket is empty.
      if (poll(&p, 1, wait_ms) != 1) break;
      uint8_t buf[kVNetMaxDatagram];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // Datagrams that do not decode are left out silently, so a test that expects a message must
      // check that it really arrived.
      if (n > 0 && vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg) == 0) out.push_back(msg);
      wait_ms = 0;
    }
    return out;
  }

  // Pumps the session until it runs; the scripted peer on seat `peer_seat`
  // answers as the handshake asks.
  void handshake(uint8_t seats, uint8_t peer_seat) {
    uint8_t b[64];
    // At most 200 rounds with a 2 ms sleep each, so a session that never starts fails the
    // assertion below after roughly half a second instead of hanging.
    for (int i = 0; i < 200 && !vnet_session_is_running(s); i++) {
      send_bytes(b, vnet_proto_encode_ready(b, sizeof b, kVNetMagic, kSid, peer_seat));
      // START comes from seat 0. When the peer plays seat 0 it must send one, here with start tick
      // 0; otherwise READY is enough and the session starts the match itself.
      if (peer_seat == 0) send_bytes(b, vnet_proto_encode_start(b, sizeof b, kVNetMagic, kSid, 0));
      (void)seats;
      usleep(2000);
      vnet_session_pump(s);
    }
    ASSERT_TRUE(vnet_session_is_running(s));
    // Throws away the handshake traffic so that later drains begin with what the test itself
    // provokes.
    drain(5);
  }

  // The peer's input frame for a tick.
  static VNetInputFrame peer_frame(uint32_t tick, uint8_t tag = 0x5A) {
    // Three bytes long where the session's samples have two, so the seats cannot be mixed up
    // unnoticed. The tag tells two versions of the same tick apart.
    VNetInputFrame f{};
    f.tick = tick;
    f.length = 3;
    f.payload[0] = uint8_t(tick);
    f.payload[1] = tag;
    f.payload[2] = 7;
    f.valid = 1;
    return f;
  }

  // The session's frame for tick t with delay d (primed ticks are empty).
  static VNetInputFrame session_frame(uint32_t t, uint32_t d) {
    VNetInputFrame f{};
    // With a delay of 3, tick 5 carries the sample taken at tick 2 (02 A5), while ticks 0 to 2
    // have length 0 but still count as valid. This must match the session's own frames or the
    // hashes differ.
    if (t >= d) f = local_sample(t - d);
    f.tick = t;
    f.valid = 1;
    return f;
  }

  // Sends one frame per datagram. The epoch must match the session's, which becomes 1 after a hard
  // resync, and ack is the tick the peer claims to hold.
  void send_input(uint8_t seat, const VNetInputFrame& f, uint16_t epoch = 0, uint32_t ack = 0) {
    uint8_t b[kVNetMaxDatagram];
    send_bytes(b, vnet_proto_encode_input(b, sizeof b, kVNetMagic, kSid, seat, epoch, ack, &f, 1));
  }
  void send_confirm(uint8_t seat, uint32_t tick, uint32_t hash, uint16_t epoch = 0) {
    uint8_t b[64];
    send_bytes(b, vnet_proto_encode_input_confirm(b, sizeof b, kVNetMagic, kSid, seat, epoch, tick, hash));
  }

  // Pumps and tries to admit `tick` until it is admitted or `ms` pass;
  // every stall code seen is appended to *stalls.
  bool admit(uint32_t tick, int ms = 2000, std::vector<uint32_t>* stalls = nullptr) {
    // The deadline uses the system clock rather than the session's, so the loop also ends when a
    // test has stopped the fake clock.
    uint64_t end = vnet_os_monotonic_ms() + uint64_t(ms);
    while (vnet_os_monotonic_ms() < end) {
      // Pumping comes first so that input and confirmations already waiting on the socket count
      // towards this attempt.
      vnet_session_pump(s);
      if (vnet_session_try_admit(s, tick)) return true;
      if (stalls) {
        // Read straight after the refusal, before another pump or attempt can change the code.
        VNetSessionStats st;
        vnet_session_get_stats(s, &st);
        stalls->push_back(st.stall_code);
      }
      usleep(500);
    }
    return false;
  }

  // Plays seat 1 of a two-seat match for ticks 0 .. count-1 (delay d).
  void play_ticks(uint32_t from, uint32_t count, uint32_t d, std::vector<uint32_t>* stalls = nullptr,
                  uint32_t ack = 0) {
    // Covers from up to from + count - 1, in order. The same ack goes out with every tick, so the
    // peer appears stuck at that tick however far the match runs.
    for (uint32_t t = from; t < from + count; t++) {
      VNetInputFrame mine = peer_frame(t);
      send_input(1, mine, 0, ack);
      // The confirmation is built from the frame the session ought to have produced. If it
      // produced another, the hashes disagree and admit runs into its timeout.
      send_confirm(1, t, resolved_hash(t, {session_frame(t, d), mine}));
      ASSERT_TRUE(admit(t, 2000, stalls)) << "tick " << t;
      // Admitting does not move the simulation on; without this the next tick would be refused as
      // a mismatch.
      vnet_session_advance(s);
    }
  }
};

TEST(VNetSessionCreate, RefusesBadConfigsAndPicksWireSeats) {
  VNetSessionCallbacks cb{};
  cb.sample_local = [](uint32_t, VNetInputFrame*, void*) {};
  cb.publish = [](uint32_t, const VNetInputFrame*, int, void*) {};
  struct Case {
    uint8_t seats, local, relay;
    int wire;  // -1: refused
  };
  // Nine seats are too many and one too few. A local seat equal to the seat count means an
  // observer: of two seats, local 2 with relay 0 gets wire seat 2, relay 64 gets 64, and relay 1
  // is refused because a player holds that seat. Local 3 lies past even the observer's place.
  const std::vector<Case> table = {
      {9, 0, 0, -1}, {1, 0, 0, -1}, {2, 3, 0, -1}, {2, 2, 1, -1},
      {2, 2, 0, 2},  {2, 2, 64, 64}, {2, 0, 0, 0}, {2, 1, 0, 1}, {8, 7, 0, 7},
  };
  for (const Case& c : table) {
    VNetSessionConfig cfg{};
    cfg.seats = c.seats;
    cfg.local_seat = c.local;
    cfg.relay_seat = c.relay;
    cfg.magic = kVNetMagic;
    VNetSession* s = vnet_session_create(&cfg, &cb);
    SCOPED_TRACE(std::to_string(c.seats) + "/" + std::to_string(c.local) + "/" + std::to_string(c.relay));
    if (c.wire < 0) {
      EXPECT_EQ(s, nullptr);
    } else {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(vnet_session_wire_seat(s), c.wire);
      EXPECT_EQ(vnet_session_is_observer(s), c.local == c.seats ? 1 : 0);
    }
    // Also runs for refused configs, where the pointer is null.
    vnet_session_destroy(s);
  }
  VNetSessionConfig cfg{};
  cfg.seats = 2;
  VNetSessionCallbacks no_publish = cb;
  no_publish.publish = nullptr;
  EXPECT_EQ(vnet_session_create(&cfg, &no_publish), nullptr);
  EXPECT_EQ(vnet_session_create(nullptr, &cb), nullptr);
  EXPECT_STREQ(vnet_version_string(), "0.1.0");
  EXPECT_STREQ(vnet_admit_stall_name(7), "wait_confirm");
  EXPECT_STREQ(vnet_admit_stall_name(8), "unknown");
  EXPECT_EQ(vnet_session_local_slot(nullptr), -1);
}

TEST_F(ScriptedPeer, TheBundleResumesSixtyThreeTicksBack) {
  start(config(2, 0, 3));
  handshake(2, 1);
  // Plays ticks 0 to 96 with the peer's acknowledgement held at 10, so far more frames are
  // outstanding than one bundle reaches back.
  play_ticks(0, 97, 3, nullptr, 10);
  ASSERT_EQ(vnet_session_sim_tick(s), 97u);
  usleep(20000);
  // Discards what went out during play, so that the next pump's bundle is the one examined.
  drain(0);
  vnet_session_pump(s);
  uint32_t first = 0xFFFFFFFF;
  bool seen = false;
  for (const VNetMsg& m : drain()) {
    if (m.kind != VNET_MSG_INPUT || seen) continue;
    seen = true;
    first = m.frames[0].tick;
  }
  ASSERT_TRUE(seen);
  // At sim tick 97 with delay 3 the newest local input is for tick 100, and 100 - 63 = 37. Going
  // by the acknowledgement alone, the bundle would begin at 11.
  EXPECT_EQ(first, 37u);
}

// A bundle starts at the first tick the peer has not acknowledged. An
// acknowledged tick of 0 is also what a peer holding nothing sends, so tick 0
// is resent until a later tick is acknowledged: a lost first datagram must
// not leave the peer waiting for tick 0.
TEST_F(ScriptedPeer, TheBundleResendsWhatThePeerHasNotAcknowledged) {
  struct Case {
    uint32_t ack, first;
  };
  // Ten ticks with delay 3 leave local input up to tick 13, so even the case with ack 9 still has
  // frames from 10 onwards to send.
  for (const Case& c : {Case{0, 0}, Case{1, 2}, Case{4, 5}, Case{9, 10}}) {
    SCOPED_TRACE(testing::Message() << "ack " << c.ack);
    start(config(2, 0, 3));
    handshake(2, 1);
    play_ticks(0, 10, 3, nullptr, c.ack);
    usleep(20000);
    drain(0);
    vnet_session_pump(s);
    // Marks that no INPUT message was seen yet; it equals none of the expected ticks, so a missing
    // bundle fails the check.
    uint32_t first = 0xFFFFFFFF;
    for (const VNetMsg& m : drain())
      if (m.kind == VNET_MSG_INPUT && first == 0xFFFFFFFF) first = m.frames[0].tick;
    EXPECT_EQ(first, c.first);
    vnet_session_destroy(s);
    // Cleared so that neither the next round nor TearDown touches the destroyed session.
    s = nullptr;
  }
}

TEST_F(ScriptedPeer, DelayZeroNeverWaitsForLocalInput) {
  start(config(2, 0, 0));
  handshake(2, 1);
  std::vector<uint32_t> stalls;
  play_ticks(0, 30, 0, &stalls);
  // Waiting for the peer is allowed; what must not show up is a wait for the session's own input,
  // which with no delay is sampled for the tick being admitted.
  for (uint32_t code : stalls) EXPECT_NE(code, uint32_t(VNET_STALL_WAIT_LOCAL_INPUT));
  ASSERT_EQ(published.size(), 30u);
  EXPECT_EQ(published[5].frames[0].payload[0], 5);  // sampled and used at once
}

// A machine may run a tick with a local input the seat has not given yet
// (an episode replaying past this side's tip). Fixed then, that input is the
// one sent for the tick: the sample taken when the tick comes does not
// replace it, nor does a second fix, and an input already given stays.
TEST_F(ScriptedPeer, AFixedLocalInputIsTheOneSentForItsTick) {
  start(config(2, 0, 0));
  handshake(2, 1);
  play_ticks(0, 4, 0);
  const uint8_t fixed[3] = {0xEE, 0x01, 0x02}, other[3] = {0x11, 0x22, 0x33};
  struct Case {
    uint32_t tick;
    const uint8_t* payload;
    int length, stored;
  };
  // The order matters: the second case relies on the first having stored tick 6. Ticks 0 to 3 were
  // played, so the simulation stands at 4 and tick 69 is 65 ahead.
  const Case cases[] = {
      {6, fixed, 3, 1},   // ahead of the tip
      {6, other, 3, 0},   // fixed already
      {3, other, 3, 0},   // given already
      {69, other, 3, 0},  // more than 64 ahead
      {5, other, 0, 0},   // no payload
  };
  for (const Case& c : cases)
    EXPECT_EQ(vnet_session_fix_local_input(s, c.tick, c.payload, c.length), c.stored) << c.tick;
  drain(0);
  // Jumps over ticks 4 and 5. With delay 0 the local tip for tick 6 is tick 6 itself, where
  // sampling would give 06 A5 if the fixed payload did not take precedence.
  vnet_session_set_sim_tick(s, 6);
  ASSERT_EQ(vnet_session_prepare_local_tip(s, 6), 1);
  VNetInputFrame f{};
  ASSERT_EQ(vnet_session_peek_input(s, 0, 6, &f), 1);
  EXPECT_EQ(std::vector<uint8_t>(f.payload, f.payload + f.length), std::vector<uint8_t>(fixed, fixed + 3));
  // Each copy of tick 6 overwrites the result, so the last one sent decides.
  bool sent = false;
  for (const VNetMsg& m : drain())
    for (int i = 0; m.kind == VNET_MSG_INPUT && i < m.frame_count; i++)
      if (m.frames[i].tick == 6)
        sent = std::vector<uint8_t>(m.frames[i].payload, m.frames[i].payload + m.frames[i].length) ==
               std::vector<uint8_t>(fixed, fixed + 3);
  EXPECT_TRUE(sent);
}

TEST_F(ScriptedPeer, AnUnoccupiedSeatIsPublishedEmpty) {
  // Mask 0b011 occupies seats 0 and 1 and leaves seat 2 empty.
  start(config(3, 0, 2, 0b011));
  handshake(3, 1);
  for (uint32_t t = 0; t < 5; t++) {
    VNetInputFrame mine = peer_frame(t);
    VNetInputFrame empty{};
    empty.tick = t;
    empty.valid = 1;
    send_input(1, mine);
    // The empty seat is part of the hash too. Leaving it out would give a different value and
    // stall the tick as a desync.
    send_confirm(1, t, resolved_hash(t, {session_frame(t, 2), mine, empty}));
    ASSERT_TRUE(admit(t)) << t;
    vnet_session_advance(s);
  }
  ASSERT_EQ(published.size(), 5u);
  for (const Published& p : published) {
    // Seat 2 keeps its place in the array, so a frame's index is its seat number whatever the
    // mask.
    ASSERT_EQ(p.frames.size(), 3u);
    EXPECT_EQ(p.frames[2].length, 0);
    EXPECT_EQ(p.frames[2].valid, 1);
    EXPECT_EQ(p.frames[2].tick, p.tick);
  }
}

TEST_F(ScriptedPeer, TheFirstCopyOfAFrameWins) {
  start(config(2, 0, 2));
  handshake(2, 1);
  VNetInputFrame first = peer_frame(0, 0x11), second = peer_frame(0, 0x22);
  send_input(1, first);
  send_input(1, second);
  // The hash covers the first copy. Had the second replaced it, the tick would not be admitted at
  // all.
  send_confirm(1, 0, resolved_hash(0, {session_frame(0, 2), first}));
  ASSERT_TRUE(admit(0));
  EXPECT_EQ(published[0].frames[1].payload[1], 0x11);
}

TEST_F(ScriptedPeer, ADifferentHashStallsUntilAHardResync) {
  start(config(2, 0, 2));
  handshake(2, 1);
  VNetInputFrame mine = peer_frame(0);
  send_input(1, mine);
  uint32_t good = resolved_hash(0, {session_frame(0, 2), mine});
  // Flipping one bit guarantees a value that differs from the right one.
  send_confirm(1, 0, good ^ 1);
  EXPECT_FALSE(admit(0, 300));
  VNetSessionStats st;
  vnet_session_get_stats(s, &st);
  EXPECT_EQ(st.stall_code, uint32_t(VNET_STALL_DESYNC));
  // Starts at 9 so that reading 0 afterwards proves the call wrote it.
  uint32_t tick = 9, lh = 0, rh = 0;
  ASSERT_EQ(1, vnet_session_input_desync(s, &tick, &lh, &rh));
  EXPECT_EQ(tick, 0u);
  EXPECT_EQ(lh, good);
  EXPECT_EQ(rh, good ^ 1);
  send_confirm(1, 0, good);  // a right answer later changes nothing
  EXPECT_FALSE(admit(0, 100));

  vnet_session_hard_resync(s);
  // The resync has cleared the recorded mismatch, and the call accepts null for results nobody
  // needs.
  EXPECT_EQ(0, vnet_session_input_desync(s, nullptr, nullptr, nullptr));
  uint8_t pad[2] = {0xFF, 0xFF};
  // With delay 2 no sample covers ticks 0 and 1, so the pad FF FF becomes their local input. The
  // frame built below mirrors it for tick 0, in place of the empty frame used before the resync.
  ASSERT_EQ(1, vnet_session_prime_delay_inputs(s, pad, 2));
  VNetInputFrame primed{};
  primed.tick = 0;
  primed.length = 2;
  primed.payload[0] = primed.payload[1] = 0xFF;
  primed.valid = 1;
  // The old epoch is ignored ...
  VNetInputFrame again = peer_frame(0, 0x77);
  send_input(1, again, 0);
  send_confirm(1, 0, resolved_hash(0, {primed, again}), 0);
  EXPECT_FALSE(admit(0, 200));
  vnet_session_get_stats(s, &st);
  // Waiting for remote input, not a desync, shows that the old epoch's frame and hash were both
  // dropped.
  EXPECT_EQ(st.stall_code, uint32_t(VNET_STALL_WAIT_REMOTE_INPUT));
  // ... and tick 0 starts again in the new one.
  send_input(1, again, 1);
  send_confirm(1, 0, resolved_hash(0, {primed, again}), 1);
  ASSERT_TRUE(admit(0));
  EXPECT_EQ(published.back().frames[1].payload[1], 0x77);
}

TEST_F(ScriptedPeer, AdmittingTheWrongTickStallsAndAStallShowsInTheStats) {
  use_fake_clock = true;  // the session's clock stands at 100000 ms
  fake_now = 100000;
  start(config(2, 0, 2));
  handshake(2, 1);
  vnet_session_set_sim_tick(s, 4);
  EXPECT_EQ(0, vnet_session_try_admit(s, 5));
  EXPECT_EQ(0, vnet_session_try_admit(s, 5));
  VNetSessionStats st;
  vnet_session_get_stats(s, &st);
  EXPECT_EQ(st.stall_code, uint32_t(VNET_STALL_SIM_MISMATCH));
  // Every refused attempt counts, but consecutive refusals form a single episode.
  EXPECT_EQ(st.stall_count, 2u);
  EXPECT_EQ(st.stall_episodes, 1u);

  // The stall goes on while tick 0 waits for the peer, and ends 250 ms
  // after it began.
  vnet_session_set_sim_tick(s, 0);
  // The reason changes from a wrong tick to a missing peer input, yet the episode that began at
  // 100000 continues.
  EXPECT_EQ(0, vnet_session_try_admit(s, 0));
  fake_now = 100250;
  VNetInputFrame mine = peer_frame(0);
  send_input(1, mine);
  send_confirm(1, 0, resolved_hash(0, {session_frame(0, 2), mine}));
  ASSERT_TRUE(admit(0));
  vnet_session_get_stats(s, &st);
  EXPECT_EQ(st.stall_code, 0u);
  // 100250 - 100000. The fake clock stands still during admit, so the number of retries does not
  // affect it.
  EXPECT_EQ(st.stall_ms, 250u);
  EXPECT_GE(st.stall_max_ms, 250u);
  EXPECT_EQ(st.admitted, 1u);
}

TEST_F(ScriptedPeer, DelayChangesCommitAtTheirTick) {
  start(config(2, 0, 3));
  handshake(2, 1);
  vnet_session_set_sim_tick(s, 100);
  drain(0);
  EXPECT_EQ(1, vnet_session_request_delay_change(s, 25));
  EXPECT_EQ(1, vnet_session_request_delay_change(s, 25));  // only re-sent
  std::vector<std::pair<int, uint32_t>> syncs;
  for (const VNetMsg& m : drain())
    if (m.kind == VNET_MSG_DELAY_SYNC) syncs.push_back({m.delay, m.commit_tick});
  // The requested 25 is cut to 20. Both messages carry commit tick 114, so repeating the request
  // does not push the change back.
  EXPECT_EQ(syncs, (std::vector<std::pair<int, uint32_t>>{{20, 114}, {20, 114}}));
  vnet_session_set_sim_tick(s, 113);
  EXPECT_EQ(vnet_session_committed_delay(s), 3);
  // The step from 113 to 114 is what puts the new delay into force.
  vnet_session_advance(s);
  EXPECT_EQ(vnet_session_sim_tick(s), 114u);
  EXPECT_EQ(vnet_session_committed_delay(s), 20);

  // A DELAY_SYNC whose commit tick has passed applies at once.
  uint8_t b[64];
  // Commit tick 50 lies behind the current tick 114, so there is nothing to wait for.
  send_bytes(b, vnet_proto_encode_delay_sync(b, sizeof b, kVNetMagic, kSid, 6, 50));
  usleep(5000);
  vnet_session_pump(s);
  EXPECT_EQ(vnet_session_committed_delay(s), 6);
  // A request for the delay already in force starts no change.
  EXPECT_EQ(0, vnet_session_request_delay_change(s, 6));
}

TEST_F(ScriptedPeer, HelloDelaysOutOfRangeAreIgnoredAndALateOneOnlyWarnsOnce) {
  start(config(2, 1, 2));
  uint8_t b[64];
  // One value above the accepted range and one below it; both leave the configured 2 in place.
  for (int d : {21, 1}) {
    send_bytes(b, vnet_proto_encode_hello(b, sizeof b, kVNetMagic, kSid, 0, 2, uint8_t(d)));
    usleep(3000);
    vnet_session_pump(s);
    EXPECT_EQ(vnet_session_committed_delay(s), 2) << d;
  }
  send_bytes(b, vnet_proto_encode_hello(b, sizeof b, kVNetMagic, kSid, 0, 2, 4));
  usleep(3000);
  vnet_session_pump(s);
  EXPECT_EQ(vnet_session_committed_delay(s), 4);
  VNetInputFrame f{};
  // Adopting delay 4 before the match starts also primes the local ticks 0 to 3. Tick 4 is the
  // first that needs a real sample.
  for (uint32_t t = 0; t < 4; t++) EXPECT_EQ(1, vnet_session_peek_input(s, 1, t, &f)) << "primed " << t;
  EXPECT_EQ(0, vnet_session_peek_input(s, 1, 4, &f));
  handshake(2, 0);
  vnet_session_set_sim_tick(s, 5);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; i++) {
    send_bytes(b, vnet_proto_encode_hello(b, sizeof b, kVNetMagic, kSid, 0, 2, 9));
    usleep(3000);
    vnet_session_pump(s);
  }
  // Comparing the whole captured text proves that the second HELLO printed nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vantle-net: HELLO delay mismatch local=4 peer=9 after RUNNING — not adopting\n");
  EXPECT_EQ(vnet_session_committed_delay(s), 4);
}

TEST_F(ScriptedPeer, ByeGoesOutThreeTimesAndEndsLiveness) {
  start(config(2, 0, 2));
  handshake(2, 1);
  drain(0);
  ASSERT_EQ(0, vnet_session_send_bye(s));
  int byes = 0;
  for (const VNetMsg& m : drain())
    if (m.kind == VNET_MSG_BYE) byes++;
  EXPECT_EQ(byes, 3);
  // No BYE has come from the peer yet, and sending one does not mark the peer as gone.
  EXPECT_EQ(0, vnet_session_peer_disconnected(s, 60000));
  uint8_t b[64];
  send_bytes(b, vnet_proto_encode_bye(b, sizeof b, kVNetMagic, kSid, 1));
  usleep(3000);
  vnet_session_pump(s);
  EXPECT_EQ(1, vnet_session_peer_disconnected(s, 0));
  // A received BYE counts at once, long before the 60 second limit has run out.
  EXPECT_EQ(1, vnet_session_peer_disconnected(s, 60000));
  use_fake_clock = true;
  // Both readings use the same fake time, so only the touch between them could change the peer's
  // age. After a BYE it must not.
  fake_now = 1;
  VNetSessionStats before, after;
  vnet_session_get_stats(s, &before);
  vnet_session_touch_peer_liveness(s);
  vnet_session_get_stats(s, &after);
  EXPECT_EQ(before.ms_since_peer, after.ms_since_peer);
  EXPECT_EQ(after.bye_received, 1u);
}

TEST_F(ScriptedPeer, ASeatKeepsTheAddressOfItsFirstMessage) {
  start(config(2, 0, 2), true);
  handshake(2, 1);
  // Another host claims seat 1 and says goodbye: dropped.
  int other = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(session_port));
  uint8_t b[64];
  int n = vnet_proto_encode_bye(b, sizeof b, kVNetMagic, kSid, 1);
  // This socket was not bound, so the system gives it a port of its own, different from the one
  // seat 1 spoke from.
  sendto(other, b, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  VNetSessionStats st{};
  for (int i = 0; i < 2000 && st.forged_dropped == 0; i++) {
    vnet_session_wait_recv(s, 5);
    vnet_session_pump(s);
    vnet_session_get_stats(s, &st);
  }
  EXPECT_EQ(st.forged_dropped, 1u);
  // With a limit of 0 silence does not count, so only an accepted BYE could turn this to 1.
  EXPECT_EQ(0, vnet_session_peer_disconnected(s, 0));
  // The seat's own address still speaks for it.
  send_bytes(b, n);
  for (int i = 0; i < 2000 && !vnet_session_peer_disconnected(s, 0); i++) {
    vnet_session_wait_recv(s, 5);
    vnet_session_pump(s);
  }
  EXPECT_EQ(1, vnet_session_peer_disconnected(s, 0));
  close(other);
}

}  // namespace

namespace {

TEST_F(ScriptedPeer, AStartTickAtTheTopOfTheRangeDoesNotHang) {
  start(config(2, 1, 2));
  uint8_t b[64];
  // Adding the delay of 2 to 0xFFFFFFFE wraps to 0 in 32 bits, so the tip ends up numerically
  // below the start tick.
  send_bytes(b, vnet_proto_encode_start(b, sizeof b, kVNetMagic, kSid, 0xFFFFFFFEu));
  uint64_t t0 = vnet_os_monotonic_ms();
  for (int i = 0; i < 5; i++) {
    usleep(2000);
    vnet_session_pump(s);
    // The result does not matter here; the call just has to return.
    vnet_session_try_admit(s, vnet_session_sim_tick(s));
  }
  EXPECT_TRUE(vnet_session_is_running(s));
  EXPECT_LT(vnet_os_monotonic_ms() - t0, 2000u);
}

}  // namespace
