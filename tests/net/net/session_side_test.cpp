// Peer session side traffic: state transfer between two sessions on
// 127.0.0.1, the
// transfer rules against a scripted peer, the window rules over an
// in-memory pipe, probes, and the rollback and mod-set queues.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "disc/psx_sha256.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "net/session/vnet_session_record.h"
#include "tests/support/net_fixtures.h"

namespace {

// Checks what peer sessions exchange besides input: blob transfers, probes, and the rollback and
// mod-set messages. Pair connects two real sessions, ScriptedHost faces one session with a raw
// socket that sends encoded messages, and Pipe replaces the network and is used with a hand-driven
// clock. Sessions advance when pumped, so a test queues messages, pumps, and then reads the
// results, the replies, or the session's own xfer record. A transfer goes from begin through
// chunks and acknowledgements to take_ready, and finish must release it before the same session
// begins another.
constexpr uint32_t kSid = 0x5E55;

void no_sample(uint32_t, VNetInputFrame*, void*) {}
void no_publish(uint32_t, const VNetInputFrame*, int, void*) {}

VNetSessionConfig config(uint8_t seats, uint8_t local) {
  VNetSessionConfig c{};
  c.seats = seats;
  c.local_seat = local;
  c.delay = 2;
  c.redundancy = 3;
  c.session_id = kSid;
  c.magic = kVNetMagic;
  return c;
}

VNetSessionCallbacks callbacks() {
  VNetSessionCallbacks cb{};
  cb.sample_local = no_sample;
  cb.publish = no_publish;
  return cb;
}

std::string sha256_hex(const uint8_t* d, size_t n) {
  uint8_t out[32];
  psx_sha256_compute(d, n, out);
  char hex[65];
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in hex[64], hence the 65 bytes.
  for (int i = 0; i < 32; i++) snprintf(hex + 2 * i, 3, "%02x", out[i]);
  return hex;
}

// Two sessions on 127.0.0.1, seat 0 and seat 1, running.
struct Pair {
  VNetSession* a = nullptr;
  VNetSession* b = nullptr;
  VNetSessionCallbacks cb = callbacks();
  Pair() {
    VNetSessionConfig ca = config(2, 0), cb1 = config(2, 1);
    a = vnet_session_create(&ca, &cb);
    b = vnet_session_create(&cb1, &cb);
    // Both ports are chosen before either session starts, because each start needs the other
    // side's address.
    std::string pa = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
    std::string pb = "127.0.0.1:" + std::to_string(tw_test::free_udp_port());
    EXPECT_EQ(0, vnet_session_start_lan(a, pa.c_str(), pb.c_str()));
    EXPECT_EQ(0, vnet_session_start_lan(b, pb.c_str(), pa.c_str()));
    // The handshake moves on only while both sides are pumped. After 5 seconds the loop gives up
    // and the expectation below reports it; a constructor cannot use the ASSERT macros, which
    // return from the function.
    uint64_t end = vnet_os_monotonic_ms() + 5000;
    while ((!vnet_session_is_running(a) || !vnet_session_is_running(b)) && vnet_os_monotonic_ms() < end) pump();
    EXPECT_TRUE(vnet_session_is_running(a) && vnet_session_is_running(b));
  }
  ~Pair() {
    vnet_session_destroy(a);
    vnet_session_destroy(b);
  }
  void pump() {
    vnet_session_pump(a);
    vnet_session_pump(b);
    // Waiting on b alone is enough to keep the loop from spinning; whatever reaches a in the
    // meantime is read in the next round.
    vnet_session_wait_recv(b, 1);
  }
  // Pumps until the receiver holds a ready transfer; its bytes.
  bool transfer(VNetSession* from, VNetSession* to, const std::vector<uint8_t>& data, uint8_t kind,
                std::vector<uint8_t>* got, int timeout_ms = 60000) {
    // The slot is always 3 here and is checked again on arrival. A refused begin returns false at
    // once instead of running into the timeout.
    if (vnet_session_state_begin(from, kind, 3, data.data(), uint32_t(data.size())) != 0) return false;
    uint64_t end = vnet_os_monotonic_ms() + uint64_t(timeout_ms);
    while (vnet_os_monotonic_ms() < end) {
      pump();
      const uint8_t* p = nullptr;
      uint32_t size = 0;
      uint8_t k = 0, slot = 0;
      if (vnet_session_state_take_ready(to, &k, &slot, &p, &size)) {
        EXPECT_EQ(k, kind);
        EXPECT_EQ(slot, 3);
        // The bytes are copied out now because finish, which the caller runs later, releases the
        // receiver's buffer.
        got->assign(p, p + size);
        // The sender learns of the last acknowledgement a moment later.
        uint64_t settle = vnet_os_monotonic_ms() + 2000;
        // With null outputs, take_ready just asks whether the sender is done too. Running out of
        // time here is not a failure, since the receiver already has the data.
        while (!vnet_session_state_take_ready(from, nullptr, nullptr, nullptr, nullptr) &&
               vnet_os_monotonic_ms() < settle)
          pump();
        return true;
      }
    }
    return false;
  }
};

// A xorshift generator, so the same seed gives the same bytes on each run: seed 7 starts with
// 0xE7. The seed must not be 0, because the state would then stay 0 and the blob would be all
// zeros.
std::vector<uint8_t> blob(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return v;
}

TEST(VNetSessionTransfer, OneByteAndEightMebibytesArriveIntact) {
  Pair p;
  std::vector<uint8_t> got;
  ASSERT_TRUE(p.transfer(p.a, p.b, {0x42}, 2, &got));
  EXPECT_EQ(got, std::vector<uint8_t>{0x42});
  // Both ends let go of the first transfer, since a session handles one at a time and would refuse
  // the next begin.
  vnet_session_state_finish(p.a, 0);
  vnet_session_state_finish(p.b, 0);

  // 8388608 bytes is exactly 8 MiB, the largest size accepted. One byte more, a size of 0 and null
  // data are all refused before the real transfer starts.
  std::vector<uint8_t> big = blob(8388608, 7);
  std::vector<uint8_t> too_big(8388609);
  EXPECT_EQ(-1, vnet_session_state_begin(p.a, 2, 0, too_big.data(), uint32_t(too_big.size())));
  EXPECT_EQ(-1, vnet_session_state_begin(p.a, 2, 0, big.data(), 0));
  EXPECT_EQ(-1, vnet_session_state_begin(p.a, 2, 0, nullptr, 4));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(p.transfer(p.a, p.b, big, 2, &got));
  std::string log = testing::internal::GetCapturedStderr();
  // Comparing digests means a mismatch prints two short strings rather than two 8 MiB vectors.
  EXPECT_EQ(sha256_hex(got.data(), got.size()), sha256_hex(big.data(), big.size()));
  // This is the second accepted transfer and its id is 2, so the three refused begins used up no
  // id. The window and burst are four times the 32768 and 16 that the pipe test sees on its ICE
  // path.
  EXPECT_NE(log.find("vnet_state: xfer_id=2 op=2 0/8388608 acked (0 KiB/s) cwnd=131072 chunks=64 to=160ms\n"),
            std::string::npos)
      << log.substr(0, 300);
}

TEST(VNetSessionTransfer, KindsBelongToSeats) {
  Pair p;
  uint8_t d[4] = {1, 2, 3, 4};
  EXPECT_EQ(-1, vnet_session_state_begin(p.b, 2, 0, d, 4));  // a guest sends no machine state
  EXPECT_EQ(-1, vnet_session_state_begin(p.a, 5, 0, d, 4));  // seat 0 sends no kind 5
  EXPECT_EQ(-1, vnet_session_state_begin(p.a, 6, 0, d, 4));
  ASSERT_EQ(0, vnet_session_state_begin(p.b, 5, 0, d, 4));
  // Bit 30 marks an id given out by the guest and keeps it apart from seat 0's small numbers, such
  // as the 2 in the test above.
  EXPECT_NE(vnet_session_state_transfer_id(p.b) & (1u << 30), 0u);
  EXPECT_EQ(-1, vnet_session_state_begin(p.b, 5, 0, d, 4));  // one at a time
  std::vector<uint8_t> got;
  uint64_t end = vnet_os_monotonic_ms() + 5000;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  while (!vnet_session_state_take_ready(p.a, nullptr, nullptr, &data, &size) && vnet_os_monotonic_ms() < end)
    p.pump();
  // size stays 0 if nothing arrived in time, so this also catches the timeout before data is read.
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(0, memcmp(data, d, 4));
}

TEST(VNetSessionProbe, AMatchingAnswerClearsTheProbe) {
  Pair p;
  EXPECT_EQ(-1, vnet_session_state_probe(p.b, 2, 1, 100, 5));  // only seat 0 probes
  EXPECT_EQ(-1, vnet_session_state_probe(p.a, 5, 1, 100, 5));
  ASSERT_EQ(0, vnet_session_state_probe(p.a, 2, 1, 100, 5));
  EXPECT_EQ(1, vnet_session_state_busy(p.a));
  uint8_t kind = 0, slot = 0;
  uint32_t size = 0, value = 0;
  uint64_t end = vnet_os_monotonic_ms() + 3000;
  while (!vnet_session_state_probe_pending(p.b, &kind, &slot, &size, &value) && vnet_os_monotonic_ms() < end)
    p.pump();
  // kind is still 0 after a timeout, so this stops the test before the other values are looked at.
  ASSERT_EQ(kind, 2);
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(value, 5u);
  // An unanswered probe holds back the receiving side: the tick is refused and the stall code
  // names the state transfer. The reply lifts this, and a second reply fails because nothing is
  // pending any more.
  EXPECT_EQ(0, vnet_session_try_admit(p.b, 0));
  VNetSessionStats st;
  vnet_session_get_stats(p.b, &st);
  EXPECT_EQ(st.stall_code, uint32_t(VNET_STALL_STATE_XFER));
  ASSERT_EQ(0, vnet_session_state_probe_reply(p.b, 1));
  EXPECT_EQ(-1, vnet_session_state_probe_reply(p.b, 1));
  EXPECT_EQ(0, vnet_session_state_probe_pending(p.b, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, vnet_session_state_busy(p.b));
  vnet_session_get_stats(p.b, &st);
  EXPECT_EQ(st.xfer_active, 0u);
  int match = 0;
  end = vnet_os_monotonic_ms() + 3000;
  while (!vnet_session_state_probe_take_reply(p.a, &match) && vnet_os_monotonic_ms() < end) p.pump();
  // The 1 is the verdict b passed to its reply, not the probed value 5. It starts as 0, so a reply
  // that never came fails here too.
  EXPECT_EQ(match, 1);
  vnet_session_state_probe_finish(p.a);
  EXPECT_EQ(0, vnet_session_state_busy(p.a));
}

// A scripted seat 0 against a session on seat 1 (or seat 0 for the sender
// rules): a plain socket speaking the protocol.
class ScriptedHost : public ::testing::Test {
 protected:
  int fd = -1, port = 0, session_port = 0;
  VNetSession* s = nullptr;
  // Scratch space that drain decodes into and copies from, so it holds whatever was decoded last.
  VNetMsg msg{};
  void SetUp() override {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port lets the system pick one; getsockname then tells which, for start to hand to
    // the session as its peer.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  void TearDown() override {
    vnet_session_destroy(s);
    close(fd);
  }
  void start(uint8_t seats, uint8_t local) {
    VNetSessionConfig c = config(seats, local);
    VNetSessionCallbacks cb = callbacks();
    s = vnet_session_create(&c, &cb);
    session_port = tw_test::free_udp_port();
    std::string bind = "127.0.0.1:" + std::to_string(session_port), peer = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(0, vnet_session_start_lan(s, bind.c_str(), peer.c_str()));
    uint8_t b[64];
    for (int i = 0; i < 100 && !vnet_session_is_running(s); i++) {
      // Plays the other half of the handshake. A session on a guest seat waits for START from seat
      // 0; a session on seat 0 waits for READY from the other seats, all sent from this one
      // socket. The messages are repeated each round until the session runs.
      if (local != 0) {
        put(b, vnet_proto_encode_start(b, sizeof b, kVNetMagic, kSid, 0));
      } else {
        for (uint8_t seat = 1; seat < seats; seat++) put(b, vnet_proto_encode_ready(b, sizeof b, kVNetMagic, kSid, seat));
      }
      usleep(2000);
      vnet_session_pump(s);
    }
    ASSERT_TRUE(vnet_session_is_running(s));
    // Throws away the handshake replies, so that later reads see just what the test provoked.
    drain(5);
  }
  void put(const uint8_t* d, int n) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(session_port));
    sendto(fd, d, size_t(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Gives the datagrams just put on loopback a moment to arrive, then lets the session handle
  // them. Call it between put and drain, because drain does not pump.
  void settle() {
    usleep(3000);
    vnet_session_pump(s);
  }
  std::vector<VNetMsg> drain(int wait_ms = 20) {
    std::vector<VNetMsg> out;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, wait_ms) != 1) break;
      uint8_t buf[kVNetMaxDatagram];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0 && vnet_proto_decode(buf, size_t(n), kVNetMagic, &msg) == 0) out.push_back(msg);
      // Only the first poll waits; after that the loop takes what is already queued and ends as
      // soon as the socket is empty.
      wait_ms = 0;
    }
    return out;
  }
  // Messages of other kinds are read and dropped here, so a test that wants both must use drain
  // itself.
  std::vector<uint32_t> acks() {
    std::vector<uint32_t> v;
    for (const VNetMsg& m : drain())
      if (m.kind == VNET_MSG_STATE_ACK) v.push_back(m.acked_bytes);
    return v;
  }
};

TEST_F(ScriptedHost, ARepeatedBeginAfterTheFinishGetsAFullAcknowledgement) {
  start(2, 1);
  uint8_t b[kVNetMaxDatagram];
  uint8_t data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  uint32_t sum = vnet_checksum(data, 10);
  put(b, vnet_proto_encode_state_begin(b, sizeof b, kVNetMagic, kSid, 0, 2, 0, 77, 10, sum));
  settle();
  // The BEGIN alone is acknowledged with 0 bytes; the count rises to 10 once the chunk is in.
  EXPECT_EQ(acks(), std::vector<uint32_t>{0});
  put(b, vnet_proto_encode_state_chunk(b, sizeof b, kVNetMagic, kSid, 0, 77, 0, data, 10));
  settle();
  std::vector<uint32_t> a = acks();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), 10u);
  ASSERT_EQ(1, vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr));
  vnet_session_state_finish(s, 0);
  put(b, vnet_proto_encode_state_begin(b, sizeof b, kVNetMagic, kSid, 0, 2, 0, 77, 10, sum));
  settle();
  // Id 77 is already finished, so the repeat is answered with the full size. A sender that lost
  // the last acknowledgement can complete this way without sending the data again.
  EXPECT_EQ(acks(), std::vector<uint32_t>{10});
  EXPECT_EQ(s->xfer.buf, nullptr) << "no new buffer";
  EXPECT_EQ(0, vnet_session_state_busy(s));
  // Kind 5 is not for a guest, sizes outside 1 .. 8 MiB allocate nothing.
  for (auto [kind, size] : {std::pair<int, uint32_t>{5, 10}, {2, 0}, {2, 8388609}}) {
    put(b, vnet_proto_encode_state_begin(b, sizeof b, kVNetMagic, kSid, 0, uint8_t(kind), 0, 80, size, 0));
    settle();
    EXPECT_TRUE(acks().empty()) << kind << " " << size;
    EXPECT_EQ(s->xfer.buf, nullptr);
  }
}

TEST_F(ScriptedHost, ACorruptBlobIsFetchedAgain) {
  start(2, 1);
  uint8_t b[kVNetMaxDatagram];
  std::vector<uint8_t> data = blob(3000, 5);
  // 0xBAD is not the checksum of this data, which shows only when all 3000 bytes are in.
  put(b, vnet_proto_encode_state_begin(b, sizeof b, kVNetMagic, kSid, 0, 2, 0, 9, 3000, 0xBAD));
  settle();
  auto send_all = [&] {
    // Three chunks, at 0, 1120 and 2240, the last one 760 bytes long.
    for (uint32_t off = 0; off < 3000; off += 1120) {
      int len = int(std::min<uint32_t>(1120, 3000 - off));
      put(b, vnet_proto_encode_state_chunk(b, sizeof b, kVNetMagic, kSid, 0, 9, off, data.data() + off, len));
      settle();
    }
  };
  // Removes the answer to the BEGIN, which is also 0 and could otherwise pass for the one expected
  // after the bad checksum.
  drain(0);
  send_all();
  std::vector<uint32_t> a = acks();
  ASSERT_FALSE(a.empty());
  // The failed checksum sets the count back to 0, which asks the sender to start over.
  EXPECT_EQ(a.back(), 0u);
  EXPECT_EQ(0, vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr));
  // The chunk bits went with the count: the first chunk alone counts 1120.
  put(b, vnet_proto_encode_state_chunk(b, sizeof b, kVNetMagic, kSid, 0, 9, 0, data.data(), 1120));
  usleep(5000);
  vnet_session_pump(s);
  a = acks();
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.back(), 1120u);
  // A chunk outside the blob is dropped.
  put(b, vnet_proto_encode_state_chunk(b, sizeof b, kVNetMagic, kSid, 0, 9, 2990, data.data(), 20));
  settle();
  // The chunk would end at 2990 + 20 = 3010, beyond the 3000 bytes announced, so not even an
  // acknowledgement goes back.
  EXPECT_TRUE(acks().empty());
}

TEST_F(ScriptedHost, ASenderRestartsWhenTheReceiverStartsOver) {
  start(2, 0);
  std::vector<uint8_t> data = blob(3000, 8);
  ASSERT_EQ(0, vnet_session_state_begin(s, 2, 0, data.data(), 3000));
  uint32_t id = vnet_session_state_transfer_id(s);
  std::vector<uint32_t> offsets;
  // No pump comes between begin and this read, so begin itself sends the first burst.
  for (const VNetMsg& m : drain())
    if (m.kind == VNET_MSG_STATE_CHUNK) offsets.push_back(m.offset);
  ASSERT_EQ(offsets, (std::vector<uint32_t>{0, 1120, 2240}));  // the whole blob in the first burst
  uint8_t b[64];
  put(b, vnet_proto_encode_state_ack(b, sizeof b, kVNetMagic, kSid, 1, id, 0));  // "corrupt, again"
  settle();
  offsets.clear();
  for (const VNetMsg& m : drain())
    if (m.kind == VNET_MSG_STATE_CHUNK) offsets.push_back(m.offset);
  ASSERT_FALSE(offsets.empty());
  // The acknowledgement of 0 takes the sender back to the first byte, although it had already sent
  // everything.
  EXPECT_EQ(offsets.front(), 0u);
}

TEST_F(ScriptedHost, QueuesKeepTheirLimits) {
  start(3, 0);
  uint8_t b[kVNetMaxDatagram];
  for (uint32_t i = 0; i < 9; i++) put(b, vnet_proto_encode_rb_sync(b, sizeof b, kVNetMagic, kSid, 1, i, 0, 0, 0, 1, 1, 0));
  // The two queues overflow in opposite ways. Of nine syncs the first eight stay, epochs 0 to 7;
  // of 65 commits the last 64 stay, ticks 1 to 64.
  for (uint32_t i = 0; i < 65; i++)
    put(b, vnet_proto_encode_rb_frame_commit(b, sizeof b, kVNetMagic, kSid, 1, i, i * 10));
  for (int i = 0; i < 4; i++) settle();
  uint32_t epoch = 0;
  int syncs = 0;
  while (vnet_session_take_rb_sync(s, &epoch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) syncs++;
  EXPECT_EQ(syncs, 8);
  EXPECT_EQ(epoch, 7u) << "the ninth was lost";
  uint32_t tick = 0, value = 0;
  ASSERT_EQ(1, vnet_session_take_rb_frame_commit(s, &tick, &value));
  EXPECT_EQ(tick, 1u) << "the 65th replaced the oldest";
  int commits = 1;
  while (vnet_session_take_rb_frame_commit(s, &tick, &value)) commits++;
  EXPECT_EQ(commits, 64);
  EXPECT_EQ(tick, 64u);

  // From here on baselines count from seat 1 only, so epoch 9 gets through and the earlier one
  // from seat 2 does not. Seal rows from seat 2 are still accepted.
  vnet_session_set_rb_peer_slot(s, 1);
  put(b, vnet_proto_encode_rb_baseline(b, sizeof b, kVNetMagic, kSid, 2, 1, 2, 3, 1, 5, 6));
  // Stick bytes are signed offsets from the centre on the wire as well.
  VNetSealRow rows[2] = {{0xFFFE, 0x01, 0xFF, 1, 0, 1}, {0xFFFF, 0x00, 0x00, 0, 1, 1}};
  put(b, vnet_proto_encode_rb_seal_rows(b, sizeof b, kVNetMagic, kSid, 2, 4, 100, 110, 2, 30, rows, 2));
  put(b, vnet_proto_encode_rb_baseline(b, sizeof b, kVNetMagic, kSid, 1, 9, 2, 3, 1, 5, 6));
  settle();
  uint32_t e = 0;
  ASSERT_EQ(1, vnet_session_take_rb_baseline(s, &e, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(e, 9u) << "the baseline from seat 2 was ignored";
  EXPECT_EQ(0, vnet_session_take_rb_baseline(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  RbeInputFrame got[24] = {};
  int count = 0;
  uint8_t seat = 0;
  ASSERT_EQ(1, vnet_session_take_rb_seal_rows(s, &e, nullptr, nullptr, &seat, nullptr, got, &count));
  EXPECT_EQ(count, 2);
  EXPECT_EQ(seat, 2);
  // A row's tick is the first tick of the batch, 30, plus its index.
  EXPECT_EQ(got[0].tick, 30u);
  EXPECT_EQ(got[1].tick, 31u);
  EXPECT_EQ(got[0].buttons, 0xFFFE);
  EXPECT_EQ(got[0].stick_x, 1);
  EXPECT_EQ(got[0].stick_y, -1);
  EXPECT_EQ(got[0].analog, 1);
  EXPECT_EQ(got[1].invented, 1);

  std::string text(50, 'm');
  put(b, vnet_proto_encode_modset(b, sizeof b, kVNetMagic, kSid, 1, text.c_str()));
  settle();
  char buf[51];
  // The 50 characters need 51 bytes with the terminator. A buffer that is too small gets nothing,
  // and the text is consumed all the same, so the retry with enough room fails too.
  EXPECT_EQ(0, vnet_session_take_modset(s, buf, 50));
  EXPECT_EQ(0, vnet_session_take_modset(s, buf, sizeof buf)) << "the text is gone";
  put(b, vnet_proto_encode_modset_ack(b, sizeof b, kVNetMagic, kSid, 1, 1, "accepted"));
  settle();
  uint8_t flag = 0;
  char small[4];
  ASSERT_EQ(1, vnet_session_take_modset_ack(s, &flag, small, sizeof small));
  EXPECT_EQ(flag, 1);
  // Unlike the mod-set text, the answer's text is cut to fit: three characters and a terminator in
  // four bytes.
  EXPECT_STREQ(small, "acc");
}

// An in-memory pipe: what the session sends is kept, what the test pushes
// is received. The session treats it as its ICE path.
struct Pipe {
  std::deque<std::vector<uint8_t>> inbox;
  std::vector<std::vector<uint8_t>> sent;
  static int send(void* ctx, const uint8_t* d, size_t n) {
    static_cast<Pipe*>(ctx)->sent.emplace_back(d, d + n);
    return int(n);
  }
  // Returns 0 in every case; a length of 0 is what tells the session that nothing came. A datagram
  // larger than the buffer is taken off the queue and reported as nothing.
  static int recv(void* ctx, uint8_t* buf, size_t cap, size_t* len) {
    auto* p = static_cast<Pipe*>(ctx);
    *len = 0;
    if (p->inbox.empty()) return 0;
    std::vector<uint8_t> d = std::move(p->inbox.front());
    p->inbox.pop_front();
    if (d.size() > cap) return 0;
    memcpy(buf, d.data(), d.size());
    *len = d.size();
    return 0;
  }
};

// The session's time stands still unless the test adds to it, so a timeout happens exactly where
// the test wants one.
uint64_t g_pipe_now = 1000;
uint64_t pipe_clock(void*) { return g_pipe_now; }

TEST(VNetSessionPipe, TheIceWindowHalvesOnATimeoutAndGrowsWithAcknowledgements) {
  Pipe pipe;
  VNetSessionConfig c = config(2, 0);
  VNetSessionCallbacks cb = callbacks();
  cb.clock = pipe_clock;
  VNetSession* s = vnet_session_create(&c, &cb);
  ASSERT_EQ(0, vnet_session_start_pipe(s, Pipe::send, Pipe::recv, &pipe));
  uint8_t b[64];
  int n = vnet_proto_encode_ready(b, sizeof b, kVNetMagic, kSid, 1);
  // Seat 1's READY is queued before the first pump, so a single pump is enough to get the session
  // running.
  pipe.inbox.emplace_back(b, b + n);
  vnet_session_pump(s);
  ASSERT_TRUE(vnet_session_is_running(s));
  std::vector<uint8_t> data = blob(1 << 20, 3);
  testing::internal::CaptureStderr();
  ASSERT_EQ(0, vnet_session_state_begin(s, 2, 0, data.data(), uint32_t(data.size())));
  EXPECT_EQ(s->xfer.window, 32768u) << "a first ICE transfer starts from the floor";
  EXPECT_EQ(s->xfer.burst, 16u);
  struct Case {
    uint32_t window, burst, expect_window, expect_burst;
  };
  // The first case halves cleanly. In the second, half of 12000 and 6 would be 6000 and 3, so the
  // lower limits of 8192 and 4 apply.
  for (const Case& k : {Case{131072, 64, 65536, 32}, Case{12000, 6, 8192, 4}}) {
    s->xfer.window = k.window;
    s->xfer.burst = k.burst;
    // Set back to 80 in each round because the timeout raises it to 100; the 100 ms step of the
    // clock is then past it both times.
    s->xfer.timeout_ms = 80;
    g_pipe_now += 100;  // past the timeout
    vnet_session_pump(s);
    EXPECT_EQ(s->xfer.window, k.expect_window) << k.window;
    EXPECT_EQ(s->xfer.burst, k.expect_burst) << k.window;
    EXPECT_EQ(s->xfer.timeout_ms, 100u);
  }
  uint32_t id = vnet_session_state_transfer_id(s);
  // The acknowledged counts are cumulative, 1120 up to 6720, and one pump takes in all six.
  for (uint32_t i = 1; i <= 6; i++) {
    n = vnet_proto_encode_state_ack(b, sizeof b, kVNetMagic, kSid, 1, id, i * 1120);
    pipe.inbox.emplace_back(b, b + n);
  }
  vnet_session_pump(s);
  // Growth starts from what the second case left, a burst of 4 and a window of 8192. Each
  // acknowledgement adds 2 chunks and 8192 bytes, giving 16 and 57344, while the timeout falls
  // from 100 to 70 over the six.
  EXPECT_EQ(s->xfer.burst, 4u + 12u);
  EXPECT_EQ(s->xfer.window, 8192u + 6 * 8192u);
  EXPECT_EQ(s->xfer.timeout_ms, 70u);
  std::string log = testing::internal::GetCapturedStderr();
  // The suffix marks the ICE path; the line expected in the loopback transfer test ends without
  // it.
  EXPECT_NE(log.find(" (ice)\n"), std::string::npos);
  vnet_session_destroy(s);
}

}  // namespace
