// Link simulator on a scripted clock (the monotonic clock is wrapped for
// this program), its lines word for word, and the input rings.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/link/vnet_netsim.h"
#include "net/platform/vnet_platform.h"
#include "net/protocol/vnet_rings.h"

namespace {
// Feeds datagrams to the simulator and checks what it releases, when, and what it prints to
// stderr, with time moving only when a test assigns g_now. The fixture clears the environment
// settings and starts the clock at 5000; its create helper then sets the variables before it makes
// the simulator. From there hold calls put datagrams in and due calls take them out, and moving
// the clock between them shows delay, order, loss and overflow. The ring test at the end uses
// neither clock nor simulator.
bool g_scripted = false;
uint64_t g_now = 0;
}  // namespace

// Has external linkage, unlike the two variables it sets, so other sources of this program can
// script the clock too. With on false the real clock answers and now has no effect.
void vnet_test_script_clock(bool on, uint64_t now) {
  g_scripted = on;
  g_now = now;
}

// The linker's wrap option sends calls for a symbol to its __wrap_ name and leaves the original
// reachable as __real_. The symbol here is the mangled C++ name, so extern "C" is needed to keep
// it from being mangled again.
extern "C" uint64_t __real__Z20vnet_os_monotonic_msv();
extern "C" uint64_t __wrap__Z20vnet_os_monotonic_msv() {
  return g_scripted ? g_now : __real__Z20vnet_os_monotonic_msv();
}

namespace {

class VNetNetsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Settings exported in the shell or left by an earlier case would otherwise change the
    // simulator under test.
    for (const char* v : {"VNET_SIM_LATENCY_MS", "VNET_SIM_JITTER_MS", "VNET_SIM_LOSS_PCT", "VNET_SIM_SEED"})
      unsetenv(v);
    g_scripted = true;
    g_now = 5000;
  }
  void TearDown() override {
    // Hands the real clock back to whatever test runs next in this program.
    g_scripted = false;
    for (const char* v : {"VNET_SIM_LATENCY_MS", "VNET_SIM_JITTER_MS", "VNET_SIM_LOSS_PCT", "VNET_SIM_SEED"})
      unsetenv(v);
  }
  // Creates a simulator from the given settings; its stderr lines in *lines.
  VNetNetsim* create(const char* latency, const char* jitter, const char* loss, std::string* lines = nullptr) {
    // A null setting only skips the setenv; it does not clear a value set earlier in the same
    // test.
    if (latency) setenv("VNET_SIM_LATENCY_MS", latency, 1);
    if (jitter) setenv("VNET_SIM_JITTER_MS", jitter, 1);
    if (loss) setenv("VNET_SIM_LOSS_PCT", loss, 1);
    // GoogleTest allows one stderr capture at a time, so create must not be called while a test
    // has its own capture open.
    testing::internal::CaptureStderr();
    VNetNetsim* sim = vnet_netsim_create();
    std::string err = testing::internal::GetCapturedStderr();
    if (lines) *lines = err;
    return sim;
  }
  // Swallows the release line that destroying prints. The start line test also passes the null of
  // a case that did not engage.
  static void destroy_quietly(VNetNetsim* sim) {
    testing::internal::CaptureStderr();
    vnet_netsim_destroy(sim);
    (void)testing::internal::GetCapturedStderr();
  }
};

TEST_F(VNetNetsimTest, StartLinesWordForWord) {
  struct Case {
    const char* latency;
    const char* jitter;
    const char* loss;
    bool engaged;
    std::string lines;
  };
  // A refused latency gives a line but no simulator, while the rows with nothing usable give
  // neither: jitter 10 without latency or loss stays silent. Trailing text is tolerated, so "40ms"
  // counts as 40.
  const std::vector<Case> table = {
      {"100", "30", "95", true,
       "vnet: VNET_SIM_LOSS_PCT=95 clamped to 90 — above that the handshakes never complete and the run measures "
       "nothing\n"
       "vnet: *** LINK SIMULATOR ENGAGED *** +100ms recv delay, +/-30ms jitter, 90% loss (this side only; peer adds "
       "its own). held=0 dropped=0 overflow=0 queue=0/1024\n"},
      {"2500", nullptr, nullptr, false,
       "vnet: VNET_SIM_LATENCY_MS=2500 exceeds the 2000 ms ceiling — refusing to engage (a hold that long is "
       "indistinguishable from a hung link)\n"},
      {"2000", nullptr, nullptr, true,
       "vnet: *** LINK SIMULATOR ENGAGED *** +2000ms recv delay, +/-0ms jitter, 0% loss (this side only; peer adds "
       "its own). held=0 dropped=0 overflow=0 queue=0/1024\n"},
      {"20", "50", nullptr, true,
       "vnet: VNET_SIM_JITTER_MS=50 clamped to the 20 ms latency (a wider spread would need negative delay)\n"
       "vnet: *** LINK SIMULATOR ENGAGED *** +20ms recv delay, +/-20ms jitter, 0% loss (this side only; peer adds "
       "its own). held=0 dropped=0 overflow=0 queue=0/1024\n"},
      {"0", "10", "0", false, ""},
      {nullptr, "10", nullptr, false, ""},
      {"abc", nullptr, "x5", false, ""},
      {"99999999999", nullptr, nullptr, false, ""},  // does not fit 32 bits
      {"40ms", nullptr, nullptr, true,
       "vnet: *** LINK SIMULATOR ENGAGED *** +40ms recv delay, +/-0ms jitter, 0% loss (this side only; peer adds "
       "its own). held=0 dropped=0 overflow=0 queue=0/1024\n"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(std::string(c.latency ? c.latency : "-") + "/" + (c.jitter ? c.jitter : "-") + "/" +
                 (c.loss ? c.loss : "-"));
    // GoogleTest runs these once per test, not per row. Without the reset, the jitter 30 and loss
    // 95 of the first row would still be set for the 2000 row, which expects 0 for both.
    TearDown();
    SetUp();
    std::string lines;
    VNetNetsim* sim = create(c.latency, c.jitter, c.loss, &lines);
    EXPECT_EQ(sim != nullptr, c.engaged);
    EXPECT_EQ(lines, c.lines);
    destroy_quietly(sim);
  }
}

TEST_F(VNetNetsimTest, EqualDueTimesLeaveInSlotOrderAndNothingEarly) {
  VNetNetsim* sim = create("100", nullptr, nullptr);
  ASSERT_NE(sim, nullptr);
  sockaddr_in src{};
  src.sin_port = htons(4242);
  for (uint8_t i = 1; i <= 3; i++) {
    uint8_t d[3] = {i, i, i};
    ASSERT_EQ(1, vnet_netsim_hold(sim, d, sizeof d, &src));
  }
  uint8_t out[16];
  sockaddr_in from{};
  // One millisecond before the due time of 5000 + 100.
  g_now = 5099;
  EXPECT_EQ(0, vnet_netsim_due(sim, out, sizeof out, &from));
  g_now = 5100;
  // All three are due at 5100, so only the slot order can decide which leaves first.
  for (uint8_t i = 1; i <= 3; i++) {
    ASSERT_EQ(3, vnet_netsim_due(sim, out, sizeof out, &from));
    EXPECT_EQ(out[0], i);
    EXPECT_EQ(from.sin_port, htons(4242));
  }
  EXPECT_EQ(0, vnet_netsim_due(sim, out, sizeof out, &from));
  // A later arrival in a freed lower slot with a due time equal to a higher
  // slot's leaves first.
  uint8_t a = 'a', b = 'b', c = 'c';
  g_now = 6000;
  vnet_netsim_hold(sim, &a, 1, nullptr);  // slot 0, due 6100
  vnet_netsim_hold(sim, &b, 1, nullptr);  // slot 1, due 6100
  g_now = 6100;
  ASSERT_EQ(1, vnet_netsim_due(sim, out, sizeof out, &from));
  EXPECT_EQ(out[0], 'a');
  g_now = 6000;  // the clock is scripted: a hold "at" 6000 into slot 0
  vnet_netsim_hold(sim, &c, 1, nullptr);
  g_now = 6100;
  ASSERT_EQ(1, vnet_netsim_due(sim, out, sizeof out, &from));
  EXPECT_EQ(out[0], 'c');
  ASSERT_EQ(1, vnet_netsim_due(sim, out, sizeof out, &from));
  EXPECT_EQ(out[0], 'b');
  destroy_quietly(sim);
}

TEST_F(VNetNetsimTest, JitterSpreadsDelaysInsideTheWindow) {
  VNetNetsim* sim = create("100", "30", nullptr);
  ASSERT_NE(sim, nullptr);
  for (int i = 0; i < 500; i++) {
    uint8_t d[2] = {uint8_t(i), uint8_t(i >> 8)};
    ASSERT_EQ(1, vnet_netsim_hold(sim, d, sizeof d, nullptr));
  }
  int lo = 1000, hi = 0, count = 0;
  // Stepping one millisecond at a time makes the release time equal the due time: a datagram that
  // leaves at t = 5093 had a delay of 93. The loop runs past 5130 so that a delay that is too long
  // shows up in hi.
  for (uint64_t t = 5000; t <= 5200; t++) {
    g_now = t;
    uint8_t out[4];
    // Several datagrams can fall due in the same millisecond; any left behind would be measured
    // with a longer delay.
    while (vnet_netsim_due(sim, out, sizeof out, nullptr) > 0) {
      int delay = int(t - 5000);
      lo = std::min(lo, delay);
      hi = std::max(hi, delay);
      count++;
    }
  }
  EXPECT_EQ(count, 500);
  EXPECT_GE(lo, 70);
  EXPECT_LE(hi, 130);
  // The extremes must also come within 5 ms of both ends of 70 to 130, so a spread that is too
  // narrow or one-sided fails.
  EXPECT_LT(lo, 75);
  EXPECT_GT(hi, 125);
  destroy_quietly(sim);
}

TEST_F(VNetNetsimTest, TheHoldQueueOverflowsAtOnceAndCounts) {
  VNetNetsim* sim = create("100", nullptr, nullptr);
  ASSERT_NE(sim, nullptr);
  uint8_t d = 1;
  for (uint32_t i = 0; i < kVNetNetsimSlots; i++) ASSERT_EQ(1, vnet_netsim_hold(sim, &d, 1, nullptr));
  testing::internal::CaptureStderr();
  // A result of 0 means the simulator did not take the datagram, and delivering it is left to the
  // caller.
  EXPECT_EQ(0, vnet_netsim_hold(sim, &d, 1, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vnet: LINK SIMULATOR OVERFLOW — hold queue full at 1024, delivering undelayed (total 1). Timings in "
            "this run are NOT the configured ones.\n");
  // Not taken: empty, oversized or missing datagrams.
  uint8_t big[1201] = {};
  // The queue is still full here, yet these three must not count as overflow: the release line
  // below expects overflow=1.
  EXPECT_EQ(0, vnet_netsim_hold(sim, big, sizeof big, nullptr));
  EXPECT_EQ(0, vnet_netsim_hold(sim, big, 0, nullptr));
  EXPECT_EQ(0, vnet_netsim_hold(sim, nullptr, 4, nullptr));

  g_now = 5100;
  uint8_t two[2] = {7, 8};
  for (int i = 0; i < 5; i++) ASSERT_EQ(1, vnet_netsim_due(sim, &d, 1, nullptr));
  // Held at 5000, the datagram is due at 5100 like the 1019 still queued, so its low slot puts it
  // first. Held at 5100 it would be due at 5200 and leave last.
  g_now = 5000;
  vnet_netsim_hold(sim, two, 2, nullptr);
  g_now = 5200;
  // The two-byte datagram sits in the lowest slot: it comes first, into a
  // one-byte buffer.
  testing::internal::CaptureStderr();
  // Here 0 does not mean an empty queue: the datagram that did not fit is discarded and the others
  // remain.
  EXPECT_EQ(0, vnet_netsim_due(sim, &d, 1, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vnet: link simulator dropping a 2-byte datagram into a 1-byte buffer — this is a caller bug, not "
            "simulated loss\n");
  // 1024 held less the 5 released earlier.
  for (int i = 0; i < 1019; i++) ASSERT_EQ(1, vnet_netsim_due(sim, &d, 1, nullptr));
  EXPECT_EQ(0, vnet_netsim_due(sim, &d, 1, nullptr));
  testing::internal::CaptureStderr();
  vnet_netsim_destroy(sim);
  // held is 1024 + 1 for the two-byte datagram. Its discard is not simulated loss, so dropped
  // stays 0.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vnet: link simulator released — held=1025 dropped=0 overflow=1 peak queue=1024\n");
}

TEST_F(VNetNetsimTest, HeartbeatRepeatsTheEngagedLineEveryTenSeconds) {
  VNetNetsim* sim = create("50", nullptr, "10");
  ASSERT_NE(sim, nullptr);
  testing::internal::CaptureStderr();
  // The simulator was created at 5000, so this is 9999 ms later and prints nothing. Of the two
  // calls at 15000 only the first prints.
  g_now = 14999;
  vnet_netsim_heartbeat(sim);
  g_now = 15000;
  vnet_netsim_heartbeat(sim);
  vnet_netsim_heartbeat(sim);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "vnet: *** LINK SIMULATOR ENGAGED *** +50ms recv delay, +/-0ms jitter, 10% loss (this side only; peer "
            "adds its own). held=0 dropped=0 overflow=0 queue=0/1024\n");
  destroy_quietly(sim);
}

TEST_F(VNetNetsimTest, OneSeedDropsTheSameDatagrams) {
  auto run = [&](const char* seed) {
    setenv("VNET_SIM_SEED", seed, 1);
    // Zero latency with a loss setting still engages, and a datagram that survives is due at once,
    // so each pass of the loop learns the fate of datagram i.
    VNetNetsim* sim = create("0", nullptr, "50");
    std::vector<int> kept;
    for (int i = 0; i < 400; i++) {
      uint8_t d = uint8_t(i);
      vnet_netsim_hold(sim, &d, 1, nullptr);
      uint8_t out;
      if (vnet_netsim_due(sim, &out, 1, nullptr) == 1) kept.push_back(i);
    }
    destroy_quietly(sim);
    return kept;
  };
  std::vector<int> a = run("1234"), b = run("1234"), c = run("987");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Half of 400 is 200 with a standard deviation of 10, so these bounds leave about six deviations
  // on either side.
  EXPECT_GT(a.size(), 140u);
  EXPECT_LT(a.size(), 260u);
}

VNetInputFrame frame(uint32_t tick, uint8_t valid) {
  VNetInputFrame f{};
  f.tick = tick;
  f.length = 2;
  f.payload[0] = uint8_t(tick);
  f.valid = valid;
  return f;
}

TEST(VNetRings, StoreGetAndHighestValid) {
  VNetInputRing ring;
  // The ring is an uninitialised local, so it must be cleared before its first use.
  vnet_ring_clear(&ring);
  EXPECT_EQ(0u, vnet_ring_highest_valid(&ring));
  VNetInputFrame f3 = frame(3, 1), f130 = frame(130, 1), f5 = frame(5, 0);
  vnet_ring_store(&ring, &f3);
  vnet_ring_store(&ring, &f130);
  vnet_ring_store(&ring, &f5);  // not valid: ignored
  EXPECT_EQ(130u, vnet_ring_highest_valid(&ring));
  VNetInputFrame out{};
  EXPECT_EQ(1, vnet_ring_get(&ring, 3, &out));
  EXPECT_EQ(out.payload[0], 3);
  EXPECT_EQ(1, vnet_ring_get(&ring, 130, &out));
  // Ticks 128 apart share a slot (130 - 128 = 2), so a get must compare the stored tick, not just
  // find the slot filled.
  EXPECT_EQ(0, vnet_ring_get(&ring, 2, &out));  // slot 2 holds 130
  EXPECT_EQ(0, vnet_ring_get(&ring, 5, &out));
  VNetInputFrame f131 = frame(131, 1);  // overwrites tick 3's slot
  vnet_ring_store(&ring, &f131);
  EXPECT_EQ(0, vnet_ring_get(&ring, 3, &out));
  // Ticks compare as unsigned: read as signed, this one would be -16 and lose to 131.
  VNetInputFrame high = frame(0xFFFFFFF0u, 1);
  vnet_ring_store(&ring, &high);
  EXPECT_EQ(0xFFFFFFF0u, vnet_ring_highest_valid(&ring));
  vnet_ring_clear(&ring);
  EXPECT_EQ(0u, vnet_ring_highest_valid(&ring));
  EXPECT_EQ(0u, vnet_ring_highest_valid(nullptr));
}

}  // namespace
