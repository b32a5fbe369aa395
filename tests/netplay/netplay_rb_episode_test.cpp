// Rollback episodes from the leading side, on a scripted clock: what a
// BEGIN chooses and sends (span caps, the wire seat, refusals and their
// summary), the seal timeout and a clock going back, the stashes for
// messages of episodes not yet active, a stale POST, repeated COMMITs and
// the range checks on a peer's seal rows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/host_time.h"
#include "net/vnet_protocol.h"
#include "netplay/psx_netplay_rb.h"
#include "netplay/psx_netplay_rb_episode.h"
#include "netplay/psx_netplay_rb_state.h"

namespace {

struct Sync {
  uint32_t epoch, a, b, c;
  uint8_t seat, kind, flags;
};
struct Rows {
  uint32_t epoch, base, target;
  uint8_t seat;
  uint32_t first;
  int count;
};
struct Post {
  uint32_t epoch, tip, dig, av;
};

struct Script {
  bool on = false;
  uint64_t clock = 0;
  std::vector<Sync> sent_sync;
  std::vector<Rows> sent_rows;
  std::deque<Sync> in_sync;
  std::deque<Rows> in_rows;
  std::deque<Post> in_post;
};
Script g;

}  // namespace

// The session's rollback channel has C++ linkage: its wrappers carry the
// mangled names.
extern "C" {
uint64_t __real_psx_host_mono_ms(void);
uint64_t __wrap_psx_host_mono_ms(void) { return g.on ? g.clock : __real_psx_host_mono_ms(); }

int __real__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(VNetSession*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t);
int __wrap__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(VNetSession* s, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat,
                                     uint8_t kind, uint8_t flags) {
  if (!g.on) return __real__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(s, epoch, a, b, c, seat, kind, flags);
  g.sent_sync.push_back({epoch, a, b, c, seat, kind, flags});
  return 0;
}
int __real__Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei(VNetSession*, uint32_t, uint32_t, uint32_t, uint8_t, uint32_t,
                                          const RbeInputFrame*, int);
int __wrap__Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei(VNetSession* s, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat,
                                          uint32_t first, const RbeInputFrame* rows, int count) {
  if (!g.on) return __real__Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei(s, epoch, base, target, seat, first, rows, count);
  g.sent_rows.push_back({epoch, base, target, seat, first, count});
  return 0;
}
int __real__Z25vnet_session_take_rb_syncP11VNetSessionPjS1_S1_S1_PhS2_S2_(VNetSession*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*, uint8_t*,
                                     uint8_t*);
int __wrap__Z25vnet_session_take_rb_syncP11VNetSessionPjS1_S1_S1_PhS2_S2_(VNetSession* s, uint32_t* epoch, uint32_t* a, uint32_t* b, uint32_t* c,
                                     uint8_t* seat, uint8_t* kind, uint8_t* flags) {
  if (!g.on) return __real__Z25vnet_session_take_rb_syncP11VNetSessionPjS1_S1_S1_PhS2_S2_(s, epoch, a, b, c, seat, kind, flags);
  if (g.in_sync.empty()) return 0;
  const Sync m = g.in_sync.front();
  g.in_sync.pop_front();
  *epoch = m.epoch;
  *a = m.a;
  *b = m.b;
  *c = m.c;
  *seat = m.seat;
  *kind = m.kind;
  *flags = m.flags;
  return 1;
}
int __real__Z30vnet_session_take_rb_seal_rowsP11VNetSessionPjS1_S1_PhS1_P13RbeInputFramePi(VNetSession*, uint32_t*, uint32_t*, uint32_t*, uint8_t*, uint32_t*,
                                          RbeInputFrame*, int*);
int __wrap__Z30vnet_session_take_rb_seal_rowsP11VNetSessionPjS1_S1_PhS1_P13RbeInputFramePi(VNetSession* s, uint32_t* epoch, uint32_t* base, uint32_t* target,
                                          uint8_t* seat, uint32_t* first, RbeInputFrame* rows, int* count) {
  if (!g.on) return __real__Z30vnet_session_take_rb_seal_rowsP11VNetSessionPjS1_S1_PhS1_P13RbeInputFramePi(s, epoch, base, target, seat, first, rows, count);
  if (g.in_rows.empty()) return 0;
  const Rows m = g.in_rows.front();
  g.in_rows.pop_front();
  *epoch = m.epoch;
  *base = m.base;
  *target = m.target;
  *seat = m.seat;
  *first = m.first;
  // The wire never carries more than one message's rows.
  const int n = m.count < 0 ? 0 : m.count > kVNetMaxSealRows ? kVNetMaxSealRows : m.count;
  for (int i = 0; i < n; i++) rows[i] = RbeInputFrame{m.first + uint32_t(i), 0xFFFF, 0, 0, 0, 1, 0};
  *count = m.count;
  return 1;
}
int __real__Z25vnet_session_take_rb_postP11VNetSessionPjS1_S1_S1_Ph(VNetSession*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*);
int __wrap__Z25vnet_session_take_rb_postP11VNetSessionPjS1_S1_S1_Ph(VNetSession* s, uint32_t* epoch, uint32_t* tip, uint32_t* dig, uint32_t* av,
                                     uint8_t* flag) {
  if (!g.on) return __real__Z25vnet_session_take_rb_postP11VNetSessionPjS1_S1_S1_Ph(s, epoch, tip, dig, av, flag);
  if (g.in_post.empty()) return 0;
  const Post m = g.in_post.front();
  g.in_post.pop_front();
  *epoch = m.epoch;
  *tip = m.tip;
  *dig = m.dig;
  *av = m.av;
  *flag = 1;
  return 1;
}
}  // extern "C"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

void sample_local(uint32_t, VNetInputFrame* out, void*) {
  out->length = 8;
  out->payload[0] = out->payload[1] = 0xFF;
  out->valid = 1;
}
void publish(uint32_t, const VNetInputFrame*, int, void*) {}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

class RbEpisode : public ::testing::Test {
 protected:
  void SetUp() override {
    g = Script{};
    g.on = true;
    g.clock = 100000;
    VNetSessionConfig sc{};
    sc.seats = 2;
    sc.delay = 2;
    sc.redundancy = 3;
    sc.session_id = 9;
    sc.magic = kVNetMagic;
    VNetSessionCallbacks cb{};
    cb.sample_local = sample_local;
    cb.publish = publish;
    session_ = vnet_session_create(&sc, &cb);
    ASSERT_NE(session_, nullptr);
    hist_.reset(new RbeInputHistory);
    rbe_ih_reset(hist_.get(), 2);
    hc_.reset(new RbeHashConfirm);
    rbe_hc_reset(hc_.get());
    PsxNetplayRbBinding b{};
    b.session = &session_;
    b.cpu = &cpu_ptr_;
    b.history = hist_.get();
    b.hash_confirm = hc_.get();
    b.bios_checksum = &bios_;
    b.entry_pc = &entry_;
    b.seats = &seats_;
    b.local_seat = &local_;
    b.input_delay = &delay_;
    psx_netplay_rb_bind(&b);
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    ASSERT_NE(psx_netplay_rb_ring(), nullptr);
    rb_episode_enable_begin(1);
  }
  void TearDown() override {
    rb_episode_enable_begin(0);
    psx_netplay_rb_shutdown();
    psx_netplay_rb_bind(nullptr);
    vnet_session_destroy(session_);
    g = Script{};
  }
  void snaps_every_16(uint32_t through) {
    for (uint32_t t = 0; t <= through; t += 16)
      rbe_snap_ring_store(psx_netplay_rb_ring(), t, static_cast<uint8_t*>(malloc(4)), 4);
  }
  // Begins an episode for the mismatch; returns the log.
  std::string begin(uint32_t mismatch, int seat, int* rc = nullptr) {
    CaptureStderr();
    const int r = psx_netplay_rb_begin_rewind(mismatch, seat);
    if (rc) *rc = r;
    return GetCapturedStderr();
  }
  // (The program scripts the core's own activity query for other tests.)
  static bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }
  std::string pump() {
    CaptureStderr();
    psx_netplay_rb_pump();
    return GetCapturedStderr();
  }

  VNetSession* session_ = nullptr;
  CPUState* cpu_ptr_ = nullptr;
  std::unique_ptr<RbeInputHistory> hist_;
  std::unique_ptr<RbeHashConfirm> hc_;
  uint32_t bios_ = 0x1234u, entry_ = 0x80010000u, local_ = 0;
  int32_t seats_ = 2, delay_ = 2;
};

TEST_F(RbEpisode, RefusalsWithoutASnapshotAreCountedAndSummarised) {
  std::string log;
  for (int i = 0; i < 10; i++) log += begin(100, 1);
  EXPECT_EQ(count_of(log, "tarnwheel: rb begin REFUSED mismatch=100 slot=1 — no confirmed snap (ring count=0 "
                          "oldest=0 newest=0 hc=0 agreed=0)\n"),
            1u)
      << log;
  log = begin(200, 1);
  EXPECT_EQ(log,
            "tarnwheel: rb begin REFUSED (+9 similar for mismatch=100)\n"
            "tarnwheel: rb begin REFUSED mismatch=200 slot=1 — no confirmed snap (ring count=0 oldest=0 newest=0 "
            "hc=0 agreed=0)\n");
  EXPECT_FALSE(active());
  EXPECT_TRUE(g.sent_sync.empty());
}

TEST_F(RbEpisode, TheNextBeginPrintsTheSummaryFirst) {
  begin(100, 1);
  begin(100, 1);
  begin(100, 1);
  snaps_every_16(320);
  const std::string log = begin(100, 1);
  EXPECT_EQ(log.find("tarnwheel: rb begin REFUSED (+2 similar for mismatch=100)\n"), 0u) << log;
  EXPECT_NE(log.find("tarnwheel: rb begin epoch="), std::string::npos) << log;
}

TEST_F(RbEpisode, BeginChoosesLoadAndTargetAndAnnouncesThem) {
  struct Case {
    const char* what;
    uint32_t mismatch;
    int seat;
    uint32_t sim, force;
    uint32_t load, target;
    const char* cap_line;
    uint8_t wire_seat;
  };
  // The engine adds its tip slack (2) to max(mismatch, sim).
  const Case cases[] = {
      {"short span, seat 1", 100, 1, 100, 0, 96, 102, nullptr, 1},
      {"seat unknown goes out as 0", 100, -1, 100, 0, 96, 102, nullptr, 0},
      {"span capped to load + 24", 100, 1, 200, 0, 96, 120,
       "tarnwheel: rb begin SPAN CAP mismatch=100 load=96 target 202→120 (max_span=24)\n", 1},
      {"peer-ahead force load caps to load + 4", 100, 0, 200, 80, 80, 84,
       "tarnwheel: rb begin peer-ahead light CAP target 202→84 (load=80 depth=4)\n", 0},
  };
  for (const Case& k : cases) {
    psx_netplay_rb_shutdown();
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    snaps_every_16(320);
    g.sent_sync.clear();
    vnet_session_set_sim_tick(session_, k.sim);
    if (k.force) {
      // A peer that is ahead asks for a load at its tick (the NACK reaction
      // sets this); the ring holds it.
      rb_set_peer_ahead_force_load(k.force);
    }
    int rc = 0;
    const std::string log = begin(k.mismatch, k.seat, &rc);
    ASSERT_EQ(rc, 1) << k.what << log;
    VNetRollback* rb = g_rbc.rb;
    EXPECT_EQ(vnet_rb_get_phase(rb), uint32_t(VNET_RB_BEGUN)) << k.what;
    EXPECT_EQ(vnet_rb_get_load_tick(rb), k.load) << k.what;
    EXPECT_EQ(vnet_rb_get_target_tick(rb), k.target) << k.what;
    EXPECT_EQ(vnet_rb_get_corrected_slot(rb), k.seat) << k.what;
    EXPECT_EQ(vnet_rb_get_epoch_id(rb) & 7u, 0u) << k.what;
    if (k.cap_line) {
      EXPECT_NE(log.find(k.cap_line), std::string::npos) << k.what << "\n" << log;
    } else {
      EXPECT_EQ(log.find("CAP"), std::string::npos) << k.what << log;
    }
    ASSERT_FALSE(g.sent_sync.empty()) << k.what;
    const Sync& s = g.sent_sync.front();
    EXPECT_EQ(s.kind, 1) << k.what;
    EXPECT_EQ(s.epoch, vnet_rb_get_epoch_id(rb)) << k.what;
    EXPECT_EQ(s.a, k.mismatch) << k.what;
    EXPECT_EQ(s.b, k.load) << k.what;
    EXPECT_EQ(s.c, k.target) << k.what;
    EXPECT_EQ(s.seat, k.wire_seat) << k.what;
    EXPECT_NE(log.find("tarnwheel: rb begin epoch=" + std::to_string(vnet_rb_get_epoch_id(rb)) +
                       " mismatch=" + std::to_string(k.mismatch) + " load=" + std::to_string(k.load) +
                       " target=" + std::to_string(k.target) + " slot=" + std::to_string(k.seat)),
              std::string::npos)
        << k.what << log;
  }
}

TEST_F(RbEpisode, ASecondBeginWhileActiveIsRefused) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  int rc = 0;
  begin(100, 1, &rc);
  ASSERT_EQ(rc, 1);
  const uint32_t epoch = vnet_rb_get_epoch_id(g_rbc.rb);
  begin(110, 1, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(vnet_rb_get_epoch_id(g_rbc.rb), epoch);
}

TEST_F(RbEpisode, SealTimeoutAndABackwardClock) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  const uint64_t t0 = g.clock;
  ASSERT_NE(begin(100, 1).find("tarnwheel: rb begin epoch="), std::string::npos);
  const uint32_t epoch = vnet_rb_get_epoch_id(g_rbc.rb);
  struct Step {
    int64_t at;  // relative to the begin
    bool active;
  };
  // The clock goes back first (no timeout), then runs to just short of the
  // limit, then reaches it.
  const Step steps[] = {{-5000, true}, {0, true}, {3999, true}, {4000, false}};
  std::string log;
  for (const Step& st : steps) {
    g.clock = uint64_t(int64_t(t0) + st.at);
    log += pump();
    EXPECT_EQ(active() != 0, st.active) << st.at;
  }
  EXPECT_EQ(count_of(log, "tarnwheel: rb episode ABORT — seal timeout (peer missing snap / NACK lost)\n"), 1u) << log;
  int aborts = 0;
  for (const Sync& s : g.sent_sync)
    if (s.kind == 2) {
      aborts++;
      EXPECT_EQ(s.epoch, epoch);
      EXPECT_EQ(s.a, 1u);  // no realign
    }
  EXPECT_EQ(aborts, 3);
  // The BEGIN was retransmitted while the peer stayed silent, logged once.
  EXPECT_EQ(count_of(log, "tarnwheel: rb BEGIN rexmit epoch="), 1u) << log;
}

TEST_F(RbEpisode, SealRowsOfAnotherEpochFillTheStash) {
  for (uint32_t i = 0; i < 9; i++) g.in_rows.push_back({100 + i, 10, 20, 1, 0, 8});
  const std::string log = pump();
  EXPECT_EQ(psx_netplay_rb_seal_stash_used(), kRbSealStashEntries);
  uint32_t epoch = 0;
  ASSERT_TRUE(psx_netplay_rb_seal_stash_epoch(6, &epoch));
  EXPECT_EQ(epoch, 106u);
  ASSERT_TRUE(psx_netplay_rb_seal_stash_epoch(7, &epoch));
  EXPECT_EQ(epoch, 108u);  // the ninth overwrote the last entry
  EXPECT_EQ(log,
            "tarnwheel: rb seal_rows stashed epoch=100 slot=1 row_begin=0 n=8 (episode not active yet)\n");
  EXPECT_FALSE(active());
}

TEST_F(RbEpisode, APeersSealRowsAreRangeChecked) {
  vnet_session_set_sim_tick(session_, 100);
  struct Case {
    const char* what;
    Rows m;
    bool kept;
  };
  const Case cases[] = {
      {"in range", {7, 90, 110, 1, 0, 20}, true},
      {"seat at the seat count", {7, 90, 110, 2, 0, 20}, false},
      {"25 rows", {7, 90, 110, 1, 0, 25}, false},
      {"rows beyond 64 from the base", {7, 90, 110, 1, 60, 8}, false},
      {"target far from the base", {7, 10, 110, 1, 0, 8}, false},
      {"more than 128 ahead of the simulation", {7, 200, 229, 1, 0, 8}, false},
  };
  uint32_t dropped = psx_netplay_rb_peer_msgs_dropped();
  for (const Case& k : cases) {
    const uint32_t used = psx_netplay_rb_seal_stash_used();
    g.in_rows.push_back(k.m);
    pump();
    EXPECT_EQ(psx_netplay_rb_seal_stash_used(), used + (k.kept ? 1 : 0)) << k.what;
    EXPECT_EQ(psx_netplay_rb_peer_msgs_dropped(), dropped + (k.kept ? 0 : 1)) << k.what;
    dropped = psx_netplay_rb_peer_msgs_dropped();
  }
}

TEST_F(RbEpisode, RepeatedCommitsAreIgnored) {
  vnet_session_set_sim_tick(session_, 100);
  const Sync commits[] = {{5, 0, 40, 0, 0, 3, 0}, {5, 0, 40, 0, 0, 3, 0}, {5, 0, 30, 0, 0, 3, 0},
                          {5, 0, 0, 0, 0, 3, 0},  {9, 0, 500, 0, 0, 3, 0}, {9, 0, 60, 0, 0, 3, 0}};
  const uint32_t want[] = {40, 40, 40, 40, 40, 60};
  for (size_t i = 0; i < sizeof want / sizeof want[0]; i++) {
    g.in_sync.push_back(commits[i]);
    pump();
    EXPECT_EQ(psx_netplay_rb_peer_commit_tick(), want[i]) << i;
  }
  EXPECT_EQ(g_rbc.peer_resolved_through, 60u);
}

TEST_F(RbEpisode, AStalePostIsIgnoredAndLoggedOnce) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  ASSERT_NE(begin(100, 1).find("tarnwheel: rb begin epoch="), std::string::npos);
  VNetRollback* rb = g_rbc.rb;
  vnet_rb_set_phase(rb, VNET_RB_VERIFY);
  const uint32_t epoch = vnet_rb_get_epoch_id(rb), tip = vnet_rb_get_target_tick(rb);
  g.in_post.push_back({epoch, tip - 3, 1, 2});
  g.in_post.push_back({epoch, tip - 2, 1, 2});
  g.in_post.push_back({epoch + 8, tip, 1, 2});  // another epoch: not ours
  const std::string log = pump();
  EXPECT_EQ(count_of(log, "tarnwheel: rb post ignore stale tip="), 1u) << log;
  EXPECT_NE(log.find("tarnwheel: rb post ignore stale tip=" + std::to_string(tip - 3) +
                     " (episode tip=" + std::to_string(tip) + " dig_m=00000000)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(vnet_rb_get_phase(rb), uint32_t(VNET_RB_VERIFY));
}

}  // namespace
