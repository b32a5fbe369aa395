// Rollback episodes from the leading side, on a scripted clock: what a
// BEGIN chooses and sends (span caps, the wire seat, refusals and their
// summary), the seal timeout and a clock going back, the stashes for
// messages of episodes not yet active, a stale POST, repeated COMMITs, the
// range checks on a peer's seal rows, and the answers to a peer's ABORT and
// NACK (cooldowns, the peer-ahead reopen, demote, deep keep-live, the
// wire-hole guard).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/util/host_time.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"
#include "tests/netplay/netplay_rb_harness.h"

using namespace rb_harness;

namespace rb_harness {
// The one script shared by the tests and the wrappers below. While g.on is unset every wrapper
// passes its call to the real function. While it is set, the in_ queues feed the core with a
// peer's messages, the sent_ lists collect what the core sends, and the realign calls are recorded
// unless g.realign_real asks for the real ones.
Script g;
}  // namespace rb_harness

// The session's rollback channel has C++ linkage: its wrappers carry the
// mangled names.
extern "C" {
// The scheduler's tests script the boot gate; these tests reach the real one.
int __real_psx_netplay_rb_boot_dig0_gate(void);
// The names follow the linker's --wrap convention: a call to X from another object lands in
// __wrap_X, and __real_X reaches the function that was replaced. A wrapper therefore takes effect
// only when its symbol is also listed in the link options.
uint64_t __real_psx_host_mono_ms(void);
// While scripted, time stands still until a test assigns g.clock. That is what lets the tests
// check a limit to the millisecond, with 3999 still waiting and 4000 timing out.
uint64_t __wrap_psx_host_mono_ms(void) { return g.on ? g.clock : __real_psx_host_mono_ms(); }

// The letters at the end of a mangled name encode the parameter types, j for unsigned int and h
// for unsigned char. If a parameter type of the session function changes, its symbol changes too,
// and both names here must follow or the call is no longer intercepted.
int __real__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(VNetSession*, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t, uint8_t, uint8_t);
// Keeps the whole message so that a test can check each field. As the tests use it, kind 0 is a
// NACK (a mismatch, b refused load, c the peer's frontier), 1 a BEGIN (mismatch, load, target), 2
// an ABORT (a class, b realign tick) and 3 a COMMIT (b the tick committed through).
int __wrap__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(VNetSession* s, uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t seat,
                                     uint8_t kind, uint8_t flags) {
  if (!g.on) return __real__Z25vnet_session_send_rb_syncP11VNetSessionjjjjhhh(s, epoch, a, b, c, seat, kind, flags);
  g.sent_sync.push_back({epoch, a, b, c, seat, kind, flags});
  return 0;
}
int __real__Z33vnet_session_send_rb_frame_commitP11VNetSessionjj(VNetSession*, uint32_t, uint32_t);
// Only the tick is kept; the digest value is dropped, so a test can count and order commits but
// cannot check what they carried.
int __wrap__Z33vnet_session_send_rb_frame_commitP11VNetSessionjj(VNetSession* s, uint32_t tick, uint32_t value) {
  if (!g.on) return __real__Z33vnet_session_send_rb_frame_commitP11VNetSessionjj(s, tick, value);
  g.sent_commits.push_back(tick);
  return 0;
}
int __real__Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei(VNetSession*, uint32_t, uint32_t, uint32_t, uint8_t, uint32_t,
                                          const RbeInputFrame*, int);
// Records the header and the row count but not the rows, whose contents no test can therefore look
// at.
int __wrap__Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei(VNetSession* s, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat,
                                          uint32_t first, const RbeInputFrame* rows, int count) {
  if (!g.on) return __real__Z30vnet_session_send_rb_seal_rowsP11VNetSessionjjjhjPK13RbeInputFramei(s, epoch, base, target, seat, first, rows, count);
  g.sent_rows.push_back({epoch, base, target, seat, first, count});
  return 0;
}
int __real__Z25vnet_session_take_rb_syncP11VNetSessionPjS1_S1_S1_PhS2_S2_(VNetSession*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*, uint8_t*,
                                     uint8_t*);
// Hands out one queued message per call, oldest first, and answers 0 without touching the outputs
// when the queue is empty. Messages a test queues together thus reach the core in the order they
// were pushed, within this one kind; the POST and seal row queues are separate.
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
// The queued message holds only a header, so the rows are made up here. The number of rows written
// is held between 0 and kVNetMaxSealRows to stay inside the caller's array, while the count
// reported back is the unchanged one. A test can so claim 25 rows, or a negative number, and see
// how the core judges the claim.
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
  // Row i gets tick first + i and the pad value 0xFFFF, the same idle row the tests store as
  // confirmed input.
  for (int i = 0; i < n; i++) rows[i] = RbeInputFrame{m.first + uint32_t(i), 0xFFFF, 0, 0, 0, 1, 0};
  *count = m.count;
  return 1;
}
int __real__Z25vnet_session_take_rb_postP11VNetSessionPjS1_S1_S1_Ph(VNetSession*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint8_t*);
// Every scripted POST arrives with its flag set to 1; a test that needs another flag value has to
// extend the script first.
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
void __real_psx_netplay_rb_schedule_live_realign(uint32_t, const char*);
// The request is noted by its tick and goes no further, so nothing is rewound and the simulation
// tick stays where the test put it. Tests compare g.realigns with the exact list of ticks they
// expect, and an empty list proves that no rewind was asked for.
void __wrap_psx_netplay_rb_schedule_live_realign(uint32_t tick, const char* reason) {
  if (!g.on || g.realign_real) return __real_psx_netplay_rb_schedule_live_realign(tick, reason);
  g.realigns.push_back(tick);
}
int __real_psx_netplay_rb_honor_peer_abort_realign(uint32_t, int, const char*);
// Stands for the step that may take over the tick a peer's ABORT names. The test decides the
// outcome with g.honor_answer: 1 means the peer's tick was taken, 0 that it was declined and this
// side must settle on its own tick.
int __wrap_psx_netplay_rb_honor_peer_abort_realign(uint32_t through, int applied, const char* reason) {
  if (!g.on || g.realign_real) return __real_psx_netplay_rb_honor_peer_abort_realign(through, applied, reason);
  g.honored.push_back(through);
  return g.honor_answer;
}
int __real_psx_netplay_rb_pick_realign_tip(uint32_t*);
// A g.pick_tip of 0 stands for having no tick to realign to: the answer is 0 and *out is left
// alone. Tick 0 itself can therefore not be scripted as a choice.
int __wrap_psx_netplay_rb_pick_realign_tip(uint32_t* out) {
  if (!g.on || g.realign_real) return __real_psx_netplay_rb_pick_realign_tip(out);
  if (!g.pick_tip) return 0;
  *out = g.pick_tip;
  return 1;
}
int __real__Z30vnet_session_peek_remote_inputPK11VNetSessionijP14VNetInputFrame(const VNetSession*, int, uint32_t,
                                                                                 VNetInputFrame*);
// Needs g.remote_scripted on top of g.on, since most tests do not care about remote input. Every
// tick then has a valid blank frame except those in g.remote_missing, which play the holes in the
// wire. The listed values are compared with the tick passed in, which counts wire ticks and not
// simulation ticks.
int __wrap__Z30vnet_session_peek_remote_inputPK11VNetSessionijP14VNetInputFrame(const VNetSession* s, int seat,
                                                                                 uint32_t tick, VNetInputFrame* out) {
  if (!g.on || !g.remote_scripted)
    return __real__Z30vnet_session_peek_remote_inputPK11VNetSessionijP14VNetInputFrame(s, seat, tick, out);
  for (uint32_t t : g.remote_missing)
    if (t == tick) return 0;
  *out = VNetInputFrame{};
  out->tick = tick;
  out->valid = 1;
  return 1;
}
}  // extern "C"

namespace {

// With an empty ring every begin is refused. The first refusal for mismatch 100 prints its line
// and the other nine are only counted. The refusal for mismatch 200 then flushes that count as +9
// before its own line, so a repeated refusal cannot flood the log but is not lost either.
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
  // A refused begin must leave no trace: no open episode, and no BEGIN on the wire that a peer
  // might start to follow.
  EXPECT_FALSE(active());
  EXPECT_TRUE(g.sent_sync.empty());
}

TEST_F(RbEpisode, TheNextBeginPrintsTheSummaryFirst) {
  begin(100, 1);
  begin(100, 1);
  begin(100, 1);
  // The snapshots arrive after three refusals, so the fourth begin for the same mismatch succeeds.
  // Three refusals are one printed and two counted, hence +2, and the position 0 checked below
  // proves that the summary comes ahead of the begin line.
  snaps_every_16(320);
  const std::string log = begin(100, 1);
  EXPECT_EQ(log.find("tarnwheel: rb begin REFUSED (+2 similar for mismatch=100)\n"), 0u) << log;
  EXPECT_NE(log.find("tarnwheel: rb begin epoch="), std::string::npos) << log;
}

TEST_F(RbEpisode, BeginChoosesLoadAndTargetAndAnnouncesThem) {
  // Every case draws on snapshots 16 ticks apart, so mismatch 100 normally loads 96, the newest
  // one below it. The plain target is max(100, 100) + 2 = 102. With the simulation at 200 it would
  // be 202, which the span cap cuts to 96 + 24 = 120. A forced load at 80 takes the tighter cap,
  // 80 + 4 = 84.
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
    // Each case needs a fresh core, because a begin while an episode is open would extend that
    // episode instead of choosing a load and target anew. The snapshots are stored again after the
    // restart for the same reason.
    restart_core();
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
    // The engine keeps the unknown seat as -1, while the unsigned wire field further down carries
    // 0 for it. The two checks together pin that the conversion happens on sending and does not
    // leak back into the episode.
    EXPECT_EQ(vnet_rb_get_corrected_slot(rb), k.seat) << k.what;
    // An epoch is built as a counter shifted left by 3 with the initiating seat in the low bits,
    // as in (5 << 3) | 1 = 41 for seat 1. This side is seat 0 here, so the low three bits are 0,
    // and two sides that begin at once cannot pick the same epoch.
    EXPECT_EQ(vnet_rb_get_epoch_id(rb) & 7u, 0u) << k.what;
    if (k.cap_line) {
      EXPECT_NE(log.find(k.cap_line), std::string::npos) << k.what << "\n" << log;
    } else {
      EXPECT_EQ(log.find("CAP"), std::string::npos) << k.what << log;
    }
    ASSERT_FALSE(g.sent_sync.empty()) << k.what;
    // The first message sent must be the BEGIN. The peer builds its own episode from these
    // numbers, so they have to be the ones chosen after capping, not the target first computed.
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

// The rewind cooldown holds plain begins, naming the baseline-mismatch
// streak; an ownership chain's next hop rides through it.
TEST_F(RbEpisode, TheCooldownHoldsPlainBeginsButNotAChainHop) {
  for (const bool chain : {false, true}) {
    restart_core();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    // The cooldown ends 50 ticks after the simulation tick of 100, so both rounds run well inside
    // it. The streak of 3 plays no part in the decision checked here; it is set so that the log
    // line has a value to show.
    g_rbc.rewind_cooldown_until = 150;
    g_rbc.bl_mismatch_streak = 3;
    g_rbx.chain = chain ? 1 : 0;
    if (chain) g_rbx.chain_frontier = 100;
    int rc = 0;
    const std::string log = begin(100, 1, &rc);
    if (chain) {
      EXPECT_EQ(rc, 1) << log;
      EXPECT_NE(log.find("tarnwheel: rb begin epoch="), std::string::npos) << log;
    } else {
      EXPECT_EQ(rc, 0) << log;
      EXPECT_EQ(log, "tarnwheel: rb begin COOLDOWN mismatch=100 sim=100 until=150 streak=3\n");
      EXPECT_FALSE(active());
    }
    // The chain fields were written by hand and are cleared by hand, so that the ownership state
    // does not carry over into whatever uses the globals next.
    g_rbx.chain = 0;
    g_rbx.chain_frontier = 0;
  }
}

TEST_F(RbEpisode, ASecondBeginWhileActiveExtendsTheOpenEpisode) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  int rc = 0;
  begin(100, 1, &rc);
  ASSERT_EQ(rc, 1);
  // The epoch is remembered because an unchanged epoch is the proof that the episode was extended
  // rather than replaced. The first begin aimed at 102. The correction at 110 lifts the target to
  // exactly 110, without the slack of 2 that a fresh begin adds. The call still reports success,
  // since the correction is taken care of.
  const uint32_t epoch = vnet_rb_get_epoch_id(g_rbc.rb);
  // The correction is absorbed by the open episode: no second one opens.
  begin(110, 1, &rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(vnet_rb_get_target_tick(g_rbc.rb), 110u);
  EXPECT_EQ(vnet_rb_get_epoch_id(g_rbc.rb), epoch);
}

TEST_F(RbEpisode, SealTimeoutAndABackwardClock) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  // All steps are measured from the moment of the begin, when the seal wait starts.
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
    // The sum is signed so that the -5000 step lands below t0. Elapsed time computed as an
    // unsigned difference would be huge at that point and end the episode at once, which is what
    // the first step guards against. The next steps then show that the backward jump did not move
    // the start: 3999 ms still waits and 4000 ms aborts.
    g.clock = uint64_t(int64_t(t0) + st.at);
    log += pump();
    EXPECT_EQ(active() != 0, st.active) << st.at;
  }
  EXPECT_EQ(count_of(log, "tarnwheel: rb episode ABORT — seal timeout (peer missing snap / NACK lost)\n"), 1u) << log;
  // The episode lives through the first three pumps, so all ABORT copies belong to the last one.
  // Three go out because a single lost message would leave the peer in an episode that is gone
  // here. Each carries the same epoch, and class 1 in the first field.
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
  // Nine messages of epochs 100 to 108 are queued, one more than the stash holds. Entries 0 to 6
  // keep epochs 100 to 106, and the last entry first takes 107 and then 108. The overflow so costs
  // one older message and never writes past the end. Just the first stashing is logged.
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

// Each refused case breaks one limit. The rows of the fourth would end at 60 + 8 = 68, past 64.
// The fifth puts the target 100 ticks above the base. The sixth aims at 229 with the simulation at
// 100, which is 129 ahead, one more than allowed. A refused message must raise the drop counter
// and leave the stash as it was.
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
  // The counter and the stash are not reset between the cases, so each case is judged by the
  // change since the one before.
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
  // The third field is the committed tick. Epoch 5 sets 40, after which its repeat, its lower 30
  // and its 0 change nothing. Epoch 9 first claims 500, which is 400 ticks past the simulation,
  // and is not taken. The 60 that follows under the same epoch still counts, so a refused claim
  // must not mark its epoch as done.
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
  // The phase is set by hand because the POSTs are to meet an episode in verify without running a
  // replay first.
  vnet_rb_set_phase(rb, VNET_RB_VERIFY);
  const uint32_t epoch = vnet_rb_get_epoch_id(rb), tip = vnet_rb_get_target_tick(rb);
  // The episode aims at 102, so the two POSTs name tips 99 and 100. Both are too old to compare
  // and share one log line, which shows the first of them. The third has the right tip but the
  // next epoch of the same seat, and must not be compared either.
  g.in_post.push_back({epoch, tip - 3, 1, 2});
  g.in_post.push_back({epoch, tip - 2, 1, 2});
  g.in_post.push_back({epoch + 8, tip, 1, 2});  // another epoch: not ours
  const std::string log = pump();
  EXPECT_EQ(count_of(log, "tarnwheel: rb post ignore stale tip="), 1u) << log;
  EXPECT_NE(log.find("tarnwheel: rb post ignore stale tip=" + std::to_string(tip - 3) +
                     " (episode tip=" + std::to_string(tip) + " dig_m=00000000)\n"),
            std::string::npos)
      << log;
  // Still in verify: comparing one of these POSTs with the digest at the real tip would have ended
  // the episode over a difference that means nothing.
  EXPECT_EQ(vnet_rb_get_phase(rb), uint32_t(VNET_RB_VERIFY));
}

// ---- The follower, the baseline handshake, verify and the tip hold

class RbFollow : public RbEpisode {
 protected:
  // A peer (seat 1) BEGIN through the pump.
  std::string peer_begin(uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags = 0) {
    // The message is a BEGIN (kind 1) from seat 1. The rows queued with it cover the span with
    // both ends included, so load 96 and target 102 need 7 of them.
    g.in_sync.push_back({epoch, mismatch, load, target, 1, 1, flags});
    // Its sealed rows (all released) follow the BEGIN.
    g.in_rows.push_back({epoch, load, target, 1, 0, int(target - load + 1)});
    return pump();
  }
  // Puts the active episode in the baseline phase with its snapshot
  // applied, so the handshake can run on a blank machine.
  void snapshot_applied() {
    // The CPU must be in place before the baseline is taken, because the digests are computed from
    // it. Clearing the pending load and setting the applied flag go together: the episode then
    // counts as loaded without any snapshot being restored. Call this after the BEGIN, since it
    // changes the episode that is already open.
    cpu_ptr_ = &cpu_;
    vnet_rb_set_phase(g_rbc.rb, VNET_RB_AWAIT_BASELINE);
    g_rbc.pending_load_valid = 0;
    g_rbc.episode_snap_applied = 1;
  }
  CPUState cpu_{};
};

TEST_F(RbFollow, APeersBeginIsFollowedOrRefused) {
  struct Case {
    const char* what;
    bool commit_first;     // the epoch was just committed here
    bool agreed_above;     // a valid watermark above the BEGIN's load
    bool ring;             // the ring holds the load tick
    const char* line;      // the refusal, or null when followed
  };
  const Case cases[] = {
      {"followed", false, false, true, nullptr},
      {"zombie epoch", true, false, true, "— already committed (zombie epoch)\n"},
      {"zombie load", false, true, true, "— behind agreed tip=112 (zombie load)\n"},
      {"missing snapshot", false, false, false, "— snap missing (ring count=0 newest=0)\n"},
  };
  for (const Case& k : cases) {
    restart_core();
    // The snapshots run from 0 to 320 in steps of 16, which makes 21 and is the snaps=21 in the
    // follow line. Leaving them out is what makes the last case fail, with ring count 0.
    if (k.ring) snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    g.sent_sync.clear();
    // This is 41: counter 5, begun by seat 1. Following it also moves the local counter to 5, so
    // that this side's next epoch does not fall behind the peer's.
    const uint32_t epoch = (5u << 3) | 1u;
    if (k.commit_first) g_rbx.last_commit_epoch = epoch;
    // The watermark says both sides agreed through 112. Loading 96 would rewind behind that point,
    // so such a BEGIN can only belong to an episode that is already over.
    if (k.agreed_above) {
      g_rbc.agreed_valid = 1;
      g_rbc.agreed_through = 112;
    }
    const std::string log = peer_begin(epoch, 100, 96, 102);
    if (!k.line) {
      EXPECT_TRUE(active()) << k.what << log;
      EXPECT_TRUE(vnet_rb_is_from_peer_notify(g_rbc.rb)) << k.what;
      EXPECT_EQ(vnet_rb_get_epoch_id(g_rbc.rb), epoch) << k.what;
      EXPECT_EQ(g_rbc.epoch, 5u) << k.what << " (the local counter follows the peer's)";
      EXPECT_NE(log.find("tarnwheel: rb follow epoch=41 mismatch=100 load=96 target=102 media_kf=0 (snaps=21 "
                         "local_slot=0)\n"),
                std::string::npos)
          << k.what << log;
      continue;
    }
    EXPECT_FALSE(active()) << k.what;
    EXPECT_NE(log.find(std::string("tarnwheel: rb follow REFUSED epoch=41 load=96 ") + k.line), std::string::npos)
        << k.what << log;
    // A refusal has to be answered, or the peer would wait out its seal timeout. The NACK names
    // the load that was refused, which the peer needs in order to look for another one.
    ASSERT_FALSE(g.sent_sync.empty()) << k.what;
    EXPECT_EQ(g.sent_sync.back().kind, 0) << k.what << " (a NACK)";
    EXPECT_EQ(g.sent_sync.back().b, 96u) << k.what;
  }
}

TEST_F(RbFollow, AZombieBeginIsNackedAndItsRepeatsCountedEvery32nd) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  g_rbx.last_commit_epoch = 41;
  std::string log;
  // Of the 65 copies the first prints the full line and the other 64 are counted, giving one
  // summary at 32 and one at 64. The NACK line appears once, although the message itself is sent
  // many times.
  for (int i = 0; i < 65; i++) log += peer_begin(41, 100, 96, 102);
  EXPECT_EQ(count_of(log, "tarnwheel: rb follow REFUSED epoch=41 load=96 — already committed (zombie epoch)\n"), 1u);
  EXPECT_EQ(count_of(log, "tarnwheel: rb follow NACK epoch=41 load=96 frontier=0\n"), 1u) << log;
  EXPECT_NE(log.find("tarnwheel: rb follow REFUSED (+32 similar epoch=41 load=96) — already committed"),
            std::string::npos);
  EXPECT_NE(log.find("tarnwheel: rb follow REFUSED (+64 similar epoch=41 load=96) — already committed"),
            std::string::npos);
  EXPECT_EQ(count_of(log, "(+"), 2u) << log;
  // The pump resends the pending NACK until 24 went out in total.
  size_t nacks = 0;
  for (const Sync& m : g.sent_sync) nacks += m.kind == 0 ? 1 : 0;
  EXPECT_LE(nacks, 24u + 1u);
  // Forty more pumps without a new BEGIN would push the total well past 24 if the resending had no
  // end. The repeated BEGINs above must not restart the count either, so the final number is
  // exactly 24.
  for (int i = 0; i < 40; i++) pump();
  nacks = 0;
  for (const Sync& m : g.sent_sync) nacks += m.kind == 0 ? 1 : 0;
  EXPECT_EQ(nacks, 24u);
}

TEST_F(RbFollow, DualInitiationTheLowerSeatKeepsItsEpisode) {
  struct Case {
    uint32_t local;
    bool yields;
  };
  for (const Case k : {Case{0, false}, Case{1, true}}) {
    // The seat is read when the core starts, so local_ is changed between the shutdown and the
    // start. The start's output is captured merely to keep it out of the test log.
    psx_netplay_rb_shutdown();
    local_ = k.local;
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    ASSERT_NE(begin(100, 1 - int(k.local)).find("rb begin epoch="), std::string::npos);
    const uint32_t ours = vnet_rb_get_epoch_id(g_rbc.rb);
    // The peer's epoch carries the other seat in its low bits: 57 when this side is seat 0, 56
    // when it is seat 1. Both BEGINs describe the same correction at 100, and both sides must
    // settle on the same episode without another exchange. Each applies the rule that the lower
    // seat wins, so exactly one of them yields.
    const uint32_t peer = (7u << 3) | (1 - k.local);
    g.in_sync.push_back({peer, 100, 96, 102, uint8_t(1 - k.local), 1, 0});
    const std::string log = pump();
    if (k.yields) {
      EXPECT_NE(log.find("tarnwheel: rb tie-break YIELD our epoch=" + std::to_string(ours) +
                         " to peer epoch=" + std::to_string(peer) + " (slot 0 beats 1)\n"),
                std::string::npos)
          << log;
      // Yielding means more than dropping the own episode: the peer's is opened in its place and
      // marked as coming from the peer, all in the pump that received the BEGIN.
      EXPECT_EQ(vnet_rb_get_epoch_id(g_rbc.rb), peer);
      EXPECT_TRUE(vnet_rb_is_from_peer_notify(g_rbc.rb));
    } else {
      EXPECT_NE(log.find("tarnwheel: rb tie-break WIN our epoch=" + std::to_string(ours) + " over peer epoch=" +
                         std::to_string(peer) + " (slot 0 beats 1) — drop\n"),
                std::string::npos)
          << log;
      EXPECT_EQ(vnet_rb_get_epoch_id(g_rbc.rb), ours);
    }
  }
  local_ = 0;
}

TEST_F(RbFollow, TheReadyBudgetFollowsTheRoundTrip) {
  struct Case {
    uint32_t rtt, budget;
  };
  // The three budgets fit ten round trips held between 4000 and 12000 ms. A round trip of 700
  // gives 7000, 2000 would give 20000 and is cut to 12000, and 3 would give 30 and is raised to
  // 4000. The lower bound keeps a fast link from giving up over a short stall.
  for (const Case k : {Case{700, 7000}, Case{2000, 12000}, Case{3, 4000}}) {
    restart_core();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    peer_begin(41, 100, 96, 102);
    ASSERT_TRUE(active());
    snapshot_applied();
    // The round trip time is set by hand after the BEGIN and before the baseline, because the wait
    // being measured begins with that baseline.
    g_rbc.rtt_ema_ms = k.rtt;
    CaptureStderr();
    psx_netplay_rb_maybe_send_baseline();
    GetCapturedStderr();
    const uint64_t t0 = g.clock;
    // The leader's baseline equals ours, without its GO.
    CaptureStderr();
    // The peer's values are copied from the local ones, so nothing differs, and the flags of 0
    // leave out the GO. The follower may then acknowledge but not replay, since the leader decides
    // when both start.
    accept_peer_baseline(41, 96, g_rbw.local_bl_core, 0, g_rbw.local_bl_av, g_rbw.local_bl_aux);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("tarnwheel: rb baseline ready-ACK sent load=96 (burst=8)\n"), std::string::npos) << log;
    g.clock = t0 + k.budget - 1;
    pump();
    EXPECT_EQ(vnet_rb_get_phase(g_rbc.rb), uint32_t(VNET_RB_AWAIT_BASELINE)) << k.rtt;
    g.clock = t0 + k.budget;
    log = pump();
    EXPECT_NE(log.find("tarnwheel: rb ready timeout — abort (no initiator GO) waited=" + std::to_string(k.budget) +
                       "ms budget=" + std::to_string(k.budget) + "\n"),
              std::string::npos)
        << k.rtt << log;
    EXPECT_NE(log.find("tarnwheel: rb episode ABORT — ready timeout (initiator never sent GO)\n"), std::string::npos);
    EXPECT_FALSE(active());
  }
}

// A peer that never sends a baseline does not hold the episode for good:
// the same budget runs from the local baseline.
TEST_F(RbFollow, ASilentPeerEndsTheBaselineWaitAfterTheBudget) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  peer_begin(41, 100, 96, 102);
  ASSERT_TRUE(active());
  snapshot_applied();
  CaptureStderr();
  psx_netplay_rb_maybe_send_baseline();
  GetCapturedStderr();
  // The peer never sends a baseline here, so the only start the wait can have is the moment the
  // local baseline went out. No round trip time was set, and the budget comes out at its lower
  // bound of 4000 ms.
  const uint64_t t0 = g.clock;
  g.clock = t0 + 3999;
  pump();
  EXPECT_EQ(vnet_rb_get_phase(g_rbc.rb), uint32_t(VNET_RB_AWAIT_BASELINE));
  g.clock = t0 + 4000;
  const std::string log = pump();
  EXPECT_NE(log.find("tarnwheel: rb ready timeout — abort (no initiator GO) waited=4000ms budget=4000\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tarnwheel: rb episode ABORT — ready timeout (initiator never sent GO)\n"), std::string::npos)
      << log;
  EXPECT_FALSE(active());
}

TEST_F(RbFollow, BaselinesDecideTheReplay) {
  // The differ field picks which one of the three digests is made unequal. The cases need one
  // difference at a time, because the abort line names the digest that failed and a second
  // difference could hide behind the first.
  struct Case {
    const char* what;
    int differ;  // 0 none, 1 core, 2 av, 3 aux
    uint32_t flags;
    const char* line;
  };
  const Case cases[] = {
      {"equal with the GO: replay", 0, 1, "tarnwheel: rb replay 97..102 "},
      {"equal without the GO: wait", 0, 0, nullptr},
      {"core differs", 1, 1, "tarnwheel: rb episode ABORT — baseline core mismatch local="},
      {"av differs", 2, 1, "tarnwheel: rb episode ABORT — baseline av mismatch local="},
      {"aux differs", 3, 1, "tarnwheel: rb episode ABORT — baseline ext mismatch local="},
  };
  for (const Case& k : cases) {
    restart_core();
    // A failed baseline realigns, which re-primes hash confirmation: each
    // case starts without that evidence.
    rbe_hc_reset(hc_.get());
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    peer_begin(41, 100, 96, 102);
    snapshot_applied();
    CaptureStderr();
    psx_netplay_rb_maybe_send_baseline();
    // A comparison yields 0 or 1, so the XOR flips the lowest bit of the chosen digest and leaves
    // the other two equal. For differ 2 that is core ^ 0, av ^ 1 and aux ^ 0.
    accept_peer_baseline(41, 96, g_rbw.local_bl_core ^ (k.differ == 1), k.flags, g_rbw.local_bl_av ^ (k.differ == 2),
                         g_rbw.local_bl_aux ^ (k.differ == 3));
    const std::string log = GetCapturedStderr();
    if (!k.line) {
      EXPECT_EQ(vnet_rb_get_phase(g_rbc.rb), uint32_t(VNET_RB_AWAIT_BASELINE)) << k.what << log;
      continue;
    }
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << log;
    if (k.differ == 0) {
      EXPECT_EQ(vnet_rb_get_phase(g_rbc.rb), uint32_t(VNET_RB_REPLAY)) << k.what;
      // The snapshot at 96 already is the state of that tick, so the replay starts one tick later,
      // at 97, and runs through the target of 102.
      EXPECT_EQ(rb_sim(), 97u) << k.what;
    } else {
      EXPECT_FALSE(active()) << k.what;
    }
  }
}

TEST_F(RbFollow, AnEmptySpanVerifiesAtTheLoadTick) {
  snaps_every_16(320);
  vnet_session_set_sim_tick(session_, 100);
  // The mismatch at 97 lies past the target, which equals the load. A replay would have to start
  // at 97 and end at 96, so the core must notice the empty span and go straight to verify. The
  // POST is then made for 96, and no replay tick may be counted.
  peer_begin(41, 97, 96, 96);
  snapshot_applied();
  CaptureStderr();
  psx_netplay_rb_maybe_send_baseline();
  accept_peer_baseline(41, 96, g_rbw.local_bl_core, 1, g_rbw.local_bl_av, g_rbw.local_bl_aux);
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("tarnwheel: rb replay empty span load=target=96 "), std::string::npos) << log;
  EXPECT_EQ(vnet_rb_get_phase(g_rbc.rb), uint32_t(VNET_RB_VERIFY));
  EXPECT_EQ(g_rbc.stat_replay_ticks, 0u) << "no replay tick was armed";
  EXPECT_EQ(g_rbw.post_target, 96u);
}

// A digest mismatch the driver's divergence check hands the core: before
// the replay a tick past the load is the wrong guess the episode undoes
// (taken over, no abort, nothing reported); in the replay a tick at or past
// the load ends the episode; a tick before the load is the driver's.
TEST_F(RbFollow, ADigestMismatchDuringAnEpisode) {
  struct Case {
    const char* what;
    uint32_t phase;
    uint32_t sim;
    int taken;
    bool aborts;
  };
  const Case cases[] = {
      {"sealing, past the load", VNET_RB_BEGUN, 99, 1, false},
      {"baseline, past the load", VNET_RB_AWAIT_BASELINE, 101, 1, false},
      {"baseline, at the load", VNET_RB_AWAIT_BASELINE, 96, 0, false},
      {"replay, before the load", VNET_RB_REPLAY, 95, 0, false},
      {"replay, past the load", VNET_RB_REPLAY, 99, 1, true},
  };
  for (const Case& k : cases) {
    restart_core();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    peer_begin(41, 100, 96, 102);
    ASSERT_TRUE(active()) << k.what;
    // The phase is forced so that the same episode, load 96 and target 102, can be tried in each
    // state. The ticks handed in sit around that load: 95 before it, 96 on it, 99 and 101 past it.
    vnet_rb_set_phase(g_rbc.rb, k.phase);
    CaptureStderr();
    const int taken = psx_netplay_rb_abort_resim_core_mismatch(k.sim, 0x1111u, 0x2222u);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(taken, k.taken) << k.what << log;
    EXPECT_EQ(active(), !k.aborts) << k.what << log;
    EXPECT_EQ(log.find("resim core diverge") != std::string::npos, k.aborts) << k.what << log;
  }
}

TEST_F(RbFollow, TheConfirmedFrontier) {
  // The argument is the tick to search from. At 0 with no rows the answer stays 0 instead of
  // wrapping below it.
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(0), 0u);
  for (uint32_t t = 100; t <= 227; t++)
    for (int seat = 0; seat < 2; seat++) {
      RbeInputFrame row{t, 0xFFFF, 0, 0, 0, 1, 0};
      rbe_ih_put(hist_.get(), seat, &row);
    }
  // Both seats have rows for 100 to 227 without a gap, 128 ticks, and the search from 100 reaches
  // the last of them. From 50 the very first tick is missing, so the frontier is the tick before
  // it, 49; later rows beyond a gap do not count.
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(100), 227u);
  EXPECT_EQ(psx_netplay_rb_confirmed_frontier(50), 49u);
}

TEST_F(RbFollow, TheWatermarkAdvancesOnlyToTheSnapshotInterval) {
  RbeSnapRing* ring = psx_netplay_rb_ring();
  // The blocks come from malloc and are not freed here, since the ring takes them over. Ticks 64
  // and 70 both have a snapshot and hashes are confirmed through 70, yet the watermark goes from
  // 32 to 64, the last multiple of the interval of 16.
  rbe_snap_ring_store(ring, 64, static_cast<uint8_t*>(malloc(4)), 4);
  rbe_snap_ring_store(ring, 70, static_cast<uint8_t*>(malloc(4)), 4);
  rbe_hc_prime_after(hc_.get(), 70);
  vnet_session_set_sim_tick(session_, 72);
  advance_agreed_watermark_from_hc();
  EXPECT_EQ(g_rbc.agreed_valid, 0) << "without a valid watermark it does not move";
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = 32;
  CaptureStderr();
  advance_agreed_watermark_from_hc();
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(g_rbc.agreed_through, 64u) << log;
  EXPECT_NE(log.find("tarnwheel: rb agreed ADVANCE 32→64 (hc=70 live confirm)\n"), std::string::npos) << log;
}

TEST_F(RbFollow, ThePeerGateHoldsForHalfASecond) {
  // The peer has resolved through 100, so 90 passes at once and 120 has to wait. The wait starts
  // at the first blocked call. It still blocks after 499 ms and lets go at 500 ms, with one line
  // in the log.
  apply_peer_resolved(100);
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(90), 0);
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(120), 1);
  g.clock += 499;
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(120), 1);
  g.clock += 1;
  CaptureStderr();
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(120), 0);
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(log, "tarnwheel: rb peer RESOLVED stall force — waited 500 ms want=120 peer=100 (open begin; NACK "
                 "recoverable)\n");
  // Once the wait was forced open it does not start over, or the simulation would stall for
  // another half second on each tick.
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(120), 0);
}

// The gate answers 1 while the boot must hold and 0 once it may go on. A mismatch is not final: it
// holds, is logged once however often the gate is asked, and gives way when the peer sends an
// equal digest.
TEST_F(RbFollow, TheBootGateOpensOnlyOnEqualTickZeroDigests) {
  CaptureStderr();
  psx_netplay_rb_boot_dig0_note_local(0xAAAA);
  EXPECT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 1) << "no peer digest yet";
  psx_netplay_rb_boot_dig0_note_peer(0xBBBB);
  EXPECT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 1);
  EXPECT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 1);
  psx_netplay_rb_boot_dig0_note_peer(0xAAAA);
  EXPECT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 0);
  EXPECT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 0);
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(count_of(log, "tarnwheel: rb boot dig0 MISMATCH local=0000aaaa peer=0000bbbb (hold; rematch BIOS "
                          "backend / HLE plan?)\n"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, "tarnwheel: rb boot dig0 synced core=0000aaaa\n"), 1u) << log;
}

// The side that synced first stops asking, so its one answer may be lost:
// while the peer's tick-0 digest keeps arriving (the peer still waits at
// the gate), each is answered, at most every 100 ms.
TEST_F(RbFollow, ASyncedBootGateAnswersAPeerStillAsking) {
  CaptureStderr();
  psx_netplay_rb_boot_dig0_note_local(0xAAAA);
  psx_netplay_rb_boot_dig0_note_peer(0xAAAA);
  ASSERT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 0);
  GetCapturedStderr();
  ASSERT_EQ(g.sent_commits, std::vector<uint32_t>{0}) << "the answer sent on syncing (lost on the way)";
  // The rows build on each other, as the clock moves by each step in turn. The first answer comes
  // at 0 ms even though one was just sent on syncing, so that earlier one does not start the 100
  // ms interval. After it, 99 ms is too early and 99 + 1 = 100 ms is enough.
  struct Case {
    const char* what;
    int64_t step_ms;  // clock step before the peer's digest arrives again
    bool answered;
  };
  const Case cases[] = {
      {"the peer asks again at once", 0, true},
      {"again within 100 ms", 99, false},
      {"again 100 ms after the last answer", 1, true},
      {"a long quiet, then asked again", 5000, true},
      // A stamp left in the future would silence the answers for good.
      {"a clock that went back", -50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cast turns -50 into a very large unsigned number, and the addition wraps around to 50
    // less than before, which is defined for unsigned types.
    g.clock += uint64_t(c.step_ms);
    g.sent_commits.clear();
    psx_netplay_rb_boot_dig0_note_peer(0xAAAA);
    EXPECT_EQ(g.sent_commits, c.answered ? std::vector<uint32_t>{0} : std::vector<uint32_t>{});
    EXPECT_EQ(__real_psx_netplay_rb_boot_dig0_gate(), 0) << "the gate stays open";
  }
}

// Verify and the ownership decision, from a matched POST.
class RbVerify : public RbFollow {
 protected:
  // A local episode load 96 .. tip, in verify with our POST out.
  void verify_at(uint32_t tip) {
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, tip);
    // The mismatch lies 2 below the simulation tick and the engine adds its slack, so
    // verify_at(100) normally gives load 96 and target 102, not 100. Tests therefore read the real
    // tip back from the episode before they build on it.
    ASSERT_NE(begin(tip - 2, 1).find("rb begin epoch="), std::string::npos);
    cpu_ptr_ = &cpu_;
    // Skipping to the replay phase by hand avoids running any ticks. The CPU was set just before
    // because entering verify computes the POST digest from it; what is posted is the digest of
    // the blank machine.
    vnet_rb_set_phase(g_rbc.rb, VNET_RB_REPLAY);
    CaptureStderr();
    psx_netplay_rb_enter_verify_at_tip(vnet_rb_get_target_tick(g_rbc.rb));
    GetCapturedStderr();
  }
  // Confirmed input for both seats through `through`.
  void confirm_through(uint32_t from, uint32_t through) {
    // Both ends are included, and a `through` below `from` writes nothing. Both seats get a row
    // for each tick, because a tick counts as confirmed only when neither seat's input is missing.
    for (uint32_t t = from; t <= through; t++)
      for (int seat = 0; seat < 2; seat++) {
        RbeInputFrame row{t, 0xFFFF, 0, 0, 0, 1, 0};
        rbe_ih_put(hist_.get(), seat, &row);
      }
  }
  std::string peer_post_matches() {
    VNetRollback* rb = g_rbc.rb;
    // The peer's values are this side's own, so the POST has to match. The pump that delivers it
    // also makes the ownership decision, and its log is what the tests look at. Call it with an
    // episode in verify, or the values copied here belong to nothing.
    g.in_post.push_back({vnet_rb_get_epoch_id(rb), vnet_rb_get_target_tick(rb), g_rbw.post_digest, g_rbw.post_av});
    return pump();
  }
};

TEST_F(RbVerify, APeerResolvedAtTheTipEntersTheHold) {
  verify_at(100);
  const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
  CaptureStderr();
  // A peer that resolved through the tip must have found the digests equal, so the message can
  // stand in for a POST that was lost. Without that, this side would wait in verify for something
  // the peer no longer sends.
  apply_peer_resolved(tip);
  const std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("tarnwheel: rb verify accept peer RESOLVED tip=" + std::to_string(tip)), std::string::npos);
  EXPECT_EQ(psx_netplay_rb_tip_holding(), 1);
}

TEST_F(RbVerify, AnAvOnlyDifferenceDiverges) {
  verify_at(100);
  VNetRollback* rb = g_rbc.rb;
  // The core digest is left equal and the lowest bit of the av value is flipped, so the abort can
  // come from the av comparison alone.
  g.in_post.push_back({vnet_rb_get_epoch_id(rb), vnet_rb_get_target_tick(rb), g_rbw.post_digest, g_rbw.post_av ^ 1});
  const std::string log = pump();
  EXPECT_NE(log.find("tarnwheel: rb episode ABORT — post av diverge local="), std::string::npos) << log;
  EXPECT_FALSE(active());
}

TEST_F(RbVerify, TheOwnershipDecision) {
  // The decision depends on how far confirmed input reaches past the tip. With the tip at 102 the
  // cases put the frontier at 102, 105, 108 and 109. At the tip there is nothing to go on with, so
  // it holds. Up to 6 ticks ahead live play can catch up, and from 7 another episode is chained to
  // replay them.
  struct Case {
    const char* what;
    int64_t frontier_gap;  // confirmed frontier minus the tip; negative: none past the tip
    const char* line;
    int holding;
  };
  // The default min_ahead is 6.
  const Case cases[] = {
      {"tip at the frontier holds", 0, "min_ahead=6 → tip-hold\n", 1},
      {"within min_ahead goes live", 3, "min_ahead=6 → Live (confirmed ahead)\n", 0},
      {"exactly min_ahead goes live", 6, "min_ahead=6 → Live (confirmed ahead)\n", 0},
      {"one past min_ahead chains", 7, "(Replay owns catch-up — no TipHold; skip-snap pin=", 0},
  };
  for (const Case& k : cases) {
    restart_core();
    verify_at(100);
    const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
    // The gaps grow from case to case, so rows left from an earlier one cannot push the frontier
    // further than the present case wants. A gap of 0 writes no rows.
    if (k.frontier_gap > 0) confirm_through(tip + 1, tip + uint32_t(k.frontier_gap));
    const std::string log = peer_post_matches();
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << "\n" << log;
    EXPECT_EQ(psx_netplay_rb_tip_holding(), k.holding) << k.what;
    // However the episode goes on, a matched tip is agreed by both sides, so the watermark moves
    // to it in every case.
    EXPECT_EQ(g_rbc.agreed_through, tip) << k.what;
  }
}

TEST_F(RbVerify, ChainBudgetsAndSuppression) {
  struct Case {
    const char* what;
    uint32_t hops;
    uint32_t origin_back;  // origin this many ticks below the tip (0: no chain)
    uint32_t suppress_tip_ahead;
    const char* line;
  };
  const Case cases[] = {
      {"two hops made", 2, 10, 0, "ownership chain BUDGET tip="},
      {"48 ticks covered", 1, 48, 0, "ownership chain BUDGET tip="},
      {"47 ticks covered chains", 1, 47, 0, "(Replay owns catch-up"},
      {"suppressed below the tick", 0, 0, 1, "ownership chain SUPPRESS tip="},
  };
  for (const Case& k : cases) {
    restart_core();
    verify_at(100);
    const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
    // Twenty confirmed ticks are far more than min_ahead, so without the limits set below every
    // case would chain. A chain ends after two hops or once it has covered 48 ticks, counted from
    // its origin. With the tip at 102 an origin of 54 is over the budget, while 55 leaves 47 and
    // may still go on.
    confirm_through(tip + 1, tip + 20);
    g_rbx.chain_hops = k.hops;
    g_rbx.chain_origin_tip = k.origin_back ? tip - k.origin_back : 0;
    // The suppression names the first tip at which chaining is allowed again. One past the present
    // tip is the closest value that still forbids it.
    if (k.suppress_tip_ahead) g_rbx.chain_suppress_until_tip = tip + k.suppress_tip_ahead;
    const std::string log = peer_post_matches();
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << "\n" << log;
  }
  // A Live exit arms the suppression: 48 ticks, 800 ms.
  rbe_ih_reset(hist_.get(), 2);
  restart_core();
  verify_at(100);
  const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
  // Three ticks ahead is within min_ahead, so the episode exits to live play and arms the
  // suppression. From tip 102 it lasts until tip 150. It keeps the next short episode from
  // starting a new chain right after this one.
  confirm_through(tip + 1, tip + 3);
  const std::string log = peer_post_matches();
  EXPECT_NE(log.find("tarnwheel: rb ownership chain suppress until tip=" + std::to_string(tip + 48) +
                     " +800ms (from tip=" + std::to_string(tip) + ")\n"),
            std::string::npos)
      << log;
}

// A light episode, begun because the peer was ahead, goes back to live
// play at its verified tip even with the confirmed frontier far enough
// ahead for a chain.
TEST_F(RbVerify, ALightEpisodeGoesLiveInsteadOfChaining) {
  snaps_every_16(320);
  // The forced load has to be set before verify_at, whose begin uses it up. It makes the episode a
  // light one: the target is capped to 96 + 4 = 100, unlike the 102 the helper gives otherwise.
  rb_set_peer_ahead_force_load(96);
  verify_at(100);
  const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
  ASSERT_EQ(tip, 100u);
  // This many confirmed ticks would make an ordinary episode chain, so going live can be put down
  // to the light episode itself.
  confirm_through(tip + 1, tip + 20);
  const std::string log = peer_post_matches();
  EXPECT_NE(log.find("tarnwheel: rb peer-ahead light tip=100 frontier="), std::string::npos) << log;
  EXPECT_NE(log.find(" → Live (no ownership chain)\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("ownership chain tip="), std::string::npos) << log;
  EXPECT_FALSE(active());
  // The mark must go with the episode, or the next ordinary one would be treated as light too.
  EXPECT_FALSE(rb_peer_ahead_light());
}

TEST_F(RbVerify, OnlySeatZeroBeginsAChainHop) {
  // Both sides reach the same decision to chain from the same matched tip. If both then sent a
  // BEGIN, the tie-break would have to throw one away, so seat 0 opens the hop and seat 1 ends its
  // episode and waits to follow.
  for (uint32_t seat : {0u, 1u}) {
    psx_netplay_rb_shutdown();
    local_ = seat;
    CaptureStderr();
    psx_netplay_rb_start();
    GetCapturedStderr();
    verify_at(100);
    const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
    confirm_through(tip + 1, tip + 20);
    const std::string log = peer_post_matches();
    if (seat == 0) {
      EXPECT_NE(log.find("tarnwheel: rb begin epoch="), std::string::npos) << log;
      EXPECT_TRUE(active());
    } else {
      EXPECT_NE(log.find("— wait FOLLOW (slot 1;"), std::string::npos) << log;
      EXPECT_FALSE(active());
    }
  }
  local_ = 0;
}

// A peer that reached the tip first posts while this side still replays;
// once matched it never sends that POST again (it commits, and as seat 1
// of a chain waits for our next BEGIN). The POST is kept for the tip it
// names and compared when verify reaches it, so this side takes its own
// ownership decision instead of waiting for a POST that never comes.
TEST_F(RbVerify, APostThatArrivesWhileReplayingIsComparedAtTheTip) {
  struct Case {
    const char* what;
    uint32_t post_ahead;  // the POST names the target plus this
    uint32_t raise;       // the target rises by this after the POST
    bool compared;
  };
  const Case cases[] = {
      {"the peer posts the tip this side replays to", 0, 0, true},
      {"a POST for another tip is not kept", 1, 0, false},
      {"the target rose after the POST", 0, 4, false},
  };
  for (const Case& k : cases) {
    restart_core();
    snaps_every_16(320);
    vnet_session_set_sim_tick(session_, 100);
    ASSERT_NE(begin(98, 1).find("rb begin epoch="), std::string::npos) << k.what;
    cpu_ptr_ = &cpu_;
    VNetRollback* rb = g_rbc.rb;
    vnet_rb_set_phase(rb, VNET_RB_REPLAY);
    const uint32_t tip = vnet_rb_get_target_tick(rb);
    uint32_t parts[6];
    // The sixth part is the one compared with the POST's digest. It is taken during the replay
    // phase, but nothing touches cpu_ before verify, so verify computes the same value. The same
    // holds for the av digest, and a difference in the log can only come from the tips.
    netplay_core_digest_parts(&cpu_, parts);
    g.in_post.push_back({vnet_rb_get_epoch_id(rb), tip + k.post_ahead, parts[5], netplay_av_digest()});
    // The POST is delivered while the episode still replays, which is too early to compare it.
    pump();
    if (k.raise) {
      // With the target raised from 102 to 106 the POST kept for 102 no longer fits. Comparing it
      // at 106 would set digests of two different ticks against each other and report a false
      // divergence.
      ASSERT_TRUE(vnet_rb_extend_target(rb, tip + k.raise)) << k.what;
    }
    // The target is read again, because a case may have raised it since the POST was queued.
    const uint32_t at = vnet_rb_get_target_tick(rb);
    CaptureStderr();
    psx_netplay_rb_enter_verify_at_tip(at);
    const std::string log = GetCapturedStderr();
    if (k.compared) {
      // Nothing confirmed past the tip: the match holds there.
      EXPECT_NE(log.find("tarnwheel: rb ownership final tip=" + std::to_string(at)), std::string::npos)
          << k.what << "\n" << log;
      EXPECT_EQ(psx_netplay_rb_tip_holding(), 1) << k.what;
      EXPECT_EQ(g_rbc.agreed_through, at) << k.what;
    } else {
      EXPECT_NE(log.find("tarnwheel: rb post sent tip=" + std::to_string(at)), std::string::npos) << k.what << log;
      EXPECT_NE(log.find("(peer_ok=0)"), std::string::npos) << k.what << log;
      EXPECT_EQ(log.find("ownership"), std::string::npos) << k.what << log;
      EXPECT_EQ(vnet_rb_get_phase(rb), uint32_t(VNET_RB_VERIFY)) << k.what << " (waits for the peer's POST)";
    }
  }
}

// The peer matched our POST and committed at once: its POST and its COMMIT
// come in one pump pass. The POST is compared first, so this side takes
// its own ownership decision (here a chain hop, with the frontier far
// ahead) instead of holding as if the POST were lost and ending the hold on
// the peer's commit, which would leave the peer waiting for a hop forever.
TEST_F(RbVerify, APostAndThePeersCommitInOnePassStillDecideOwnership) {
  verify_at(100);
  VNetRollback* rb = g_rbc.rb;
  const uint32_t tip = vnet_rb_get_target_tick(rb), epoch = vnet_rb_get_epoch_id(rb);
  confirm_through(tip + 1, tip + 20);
  // The COMMIT is queued even before the POST. The two kinds travel in separate queues, so the
  // order in which the pump handles the kinds decides, not the order of arrival.
  g.in_sync.push_back({epoch, 0, tip, 0, 1, 3, 0});
  const std::string log = peer_post_matches();
  EXPECT_NE(log.find("tarnwheel: rb ownership chain tip=" + std::to_string(tip)), std::string::npos) << log;
  EXPECT_EQ(log.find("verify accept peer RESOLVED"), std::string::npos) << log;
  EXPECT_TRUE(active()) << "the next hop began";
  // A new epoch shows that the open episode is the next hop and not the old one still waiting.
  // This side is seat 0, the one that has to begin it.
  EXPECT_NE(vnet_rb_get_epoch_id(rb), epoch);
}

// The hold's release, on the clock.
TEST_F(RbVerify, TheTipHoldReleases) {
  struct Case {
    const char* what;
    int held_remote;       // the peer's row at the tip holds a button
    uint32_t sim_ahead;    // live ticks past the tip
    uint64_t commit_at;    // ms after entering
    const char* label;     // the cap's label, null for the quiet release
  };
  const Case cases[] = {
      {"quiet release", 0, 2, 150, nullptr},
      {"remote-held cap", 1, 2, 500, "tarnwheel: rb tip-hold REMOTE-HELD CAP 500 — commit through="},
  };
  for (const Case& k : cases) {
    restart_core();
    verify_at(100);
    const uint32_t tip = vnet_rb_get_target_tick(g_rbc.rb);
    // Pad bits are active low: 0xFFFF has nothing pressed and 0xFFBF has bit 6 cleared, which is
    // one held button. While the peer holds a button at the tip its release may still be on the
    // way, so the hold lasts longer, 500 ms instead of 150.
    RbeInputFrame row{tip, uint16_t(k.held_remote ? 0xFFBF : 0xFFFF), 0, 0, 0, 1, 0};
    rbe_ih_put(hist_.get(), 1, &row);
    confirm_through(tip + 1, tip);  // nothing beyond the tip
    peer_post_matches();
    ASSERT_EQ(psx_netplay_rb_tip_holding(), 1) << k.what;
    vnet_session_set_sim_tick(session_, tip + k.sim_ahead);
    const uint64_t t0 = g.clock;
    std::string log;
    uint64_t ended = 0;
    // The clock moves in steps of 10 ms, and `ended` keeps the first time at which the hold is
    // gone. 0 doubles as still holding, so a release at once would also fail the lower bound
    // below. The upper bound allows two steps of delay.
    for (uint64_t ms = 0; ms <= 3000 && !ended; ms += 10) {
      g.clock = t0 + ms;
      log += pump();
      if (!psx_netplay_rb_tip_holding()) ended = ms;
    }
    EXPECT_GE(ended, k.commit_at) << k.what << log;
    EXPECT_LE(ended, k.commit_at + 20) << k.what << log;
    if (k.label) {
      EXPECT_NE(log.find(k.label), std::string::npos) << k.what << log;
    }
    EXPECT_NE(log.find("tarnwheel: rb episode commit through=" + std::to_string(tip) + " (tip-hold)\n"),
              std::string::npos)
        << k.what << log;
    // The peer learns that the hold is over through this COMMIT, so it must be the last message
    // out.
    ASSERT_FALSE(g.sent_sync.empty());
    EXPECT_EQ(g.sent_sync.back().kind, 3) << "a COMMIT";
  }
}

}  // namespace

// ---- A peer's ABORT and NACK

class RbRecover : public RbFollow {
 protected:
  // A local episode for the mismatch at live tick `live`; returns its epoch.
  uint32_t lead(uint32_t mismatch, uint32_t live, uint32_t load = 0) {
    vnet_session_set_sim_tick(session_, live);
    // A given load tick goes through the peer-ahead force (the ring holds it).
    if (load) rb_set_peer_ahead_force_load(load);
    int rc = 0;
    const std::string log = begin(mismatch, 1, &rc);
    EXPECT_EQ(rc, 1) << log;
    // The BEGIN just sent is forgotten, so that later checks see nothing but the reaction to the
    // peer's message.
    g.sent_sync.clear();
    return vnet_rb_get_epoch_id(g_rbc.rb);
  }
  std::string peer_sync(uint32_t epoch, uint32_t a, uint32_t b, uint32_t c, uint8_t kind) {
    // The meaning of the three values depends on the kind. An ABORT passes its class and realign
    // tick and leaves the third at 0; a NACK passes the mismatch, the refused load and the peer's
    // frontier.
    g.in_sync.push_back({epoch, a, b, c, 1, kind, 0});
    return pump();
  }
  // The ABORTs sent back to the peer.
  std::vector<Sync> aborts_sent() const {
    std::vector<Sync> v;
    for (const Sync& m : g.sent_sync)
      if (m.kind == 2) v.push_back(m);
    return v;
  }
  void snaps_at(std::initializer_list<uint32_t> ticks) {
    for (uint32_t t : ticks) rbe_snap_ring_store(psx_netplay_rb_ring(), t, static_cast<uint8_t*>(malloc(4)), 4);
  }
};

TEST_F(RbRecover, APeerAbortSetsTheCooldownOfItsClass) {
  // With the live tick at 300, class 3 cools down for 90 ticks (390), class 2 for 48 (348) and the
  // others for 24 (324). Class 0 clears instead. An ABORT that names no running episode counts
  // only for classes 2 and 3, or when its realign tick is honoured. With an episode running, class
  // 2 makes the streak at least 2, so 0 becomes 2 and 3 becomes 4.
  struct Case {
    const char* what;
    bool active;        // names the running local episode
    uint32_t klass, realign;
    int honor;          // the realign step takes the peer's tick
    bool applied;       // the episode's snapshot was applied
    uint32_t pick;      // the realign tick this side would pick
    uint32_t streak0, cooldown0;
    uint32_t cooldown, streak;  // afterwards
    std::vector<uint32_t> realigns;
  };
  // Live tick 300.
  const Case cases[] = {
      {"idle class 3 without a realign tick", false, 3, 0, 0, false, 0, 0, 0, 390, 0, {}},
      {"idle class 1 without a realign tick: nothing", false, 1, 0, 0, false, 0, 0, 0, 0, 0, {}},
      {"idle class 2", false, 2, 0, 0, false, 0, 1, 0, 348, 1, {}},
      {"idle class 9 without a realign tick: nothing", false, 9, 0, 0, false, 0, 0, 0, 0, 0, {}},
      {"idle class 9 with an honoured realign tick: 24", false, 9, 250, 1, false, 0, 0, 0, 324, 0, {}},
      {"idle class 0 honoured clears", false, 0, 250, 1, false, 0, 2, 500, 0, 0, {}},
      {"idle class 0 not honoured keeps", false, 0, 250, 0, false, 0, 2, 500, 500, 2, {}},
      {"active class 2 raises the streak to 2", true, 2, 0, 0, false, 0, 0, 0, 348, 2, {}},
      {"active class 2 past 2 adds one", true, 2, 0, 0, false, 0, 3, 0, 348, 4, {}},
      {"active class 3", true, 3, 0, 0, false, 0, 0, 0, 390, 1, {}},
      {"active class 7 takes 24", true, 7, 0, 0, false, 0, 0, 0, 324, 1, {}},
      {"active class 0 clears", true, 0, 0, 0, false, 0, 2, 999, 0, 0, {}},
      {"a cooldown is never lowered", true, 1, 0, 0, false, 0, 0, 1000, 1000, 1, {}},
      {"declined realign with the snapshot applied: own tip", true, 1, 0, 0, true, 288, 0, 0, 324, 1, {288}},
      {"declined realign, nothing applied: no rewind", true, 1, 0, 0, false, 288, 0, 0, 324, 1, {}},
      {"honoured realign: no own realign", true, 1, 280, 1, true, 288, 0, 0, 324, 1, {}},
  };
  for (const Case& k : cases) {
    restart_core();
    snaps_every_16(320);
    const uint32_t epoch = k.active ? lead(300, 300) : ((7u << 3) | 1u);
    vnet_session_set_sim_tick(session_, 300);
    // The flag says that this side has already gone back to the episode's snapshot. Just then does
    // a declined realign call for an own one, here at 288; without it live play never left its
    // course and there is nothing to repair.
    if (k.applied) g_rbc.episode_snap_applied = 1;
    g.realigns.clear();
    g.honored.clear();
    g.honor_answer = k.honor;
    g.pick_tip = k.pick;
    // The starting values are written after the begin, because a cooldown of 1000 would otherwise
    // refuse it.
    g_rbc.bl_mismatch_streak = k.streak0;
    g_rbc.rewind_cooldown_until = k.cooldown0;
    const std::string log = peer_sync(epoch, k.klass, k.realign, 0, 2);
    EXPECT_EQ(g_rbc.rewind_cooldown_until, k.cooldown) << k.what << "\n" << log;
    EXPECT_EQ(g_rbc.bl_mismatch_streak, k.streak) << k.what;
    EXPECT_EQ(g.realigns, k.realigns) << k.what;
    EXPECT_FALSE(active()) << k.what;
    EXPECT_TRUE(aborts_sent().empty()) << k.what << " (a peer's ABORT is not echoed)";
    const std::string reason = std::string(k.active ? "peer abort epoch=" : "peer abort (idle) epoch=") +
                               std::to_string(epoch) + " class=" + std::to_string(k.klass);
    // The log has to match the outcome. A changed cooldown prints its new end and the reason, a
    // cleared one says so, and an idle ABORT that changes nothing stays silent on the subject.
    if (k.cooldown && k.cooldown != k.cooldown0) {
      EXPECT_NE(log.find("tarnwheel: rb rewind cooldown until sim=" + std::to_string(k.cooldown) + " (" + reason +
                         ")\n"),
                std::string::npos)
          << k.what << log;
    }
    if (!k.cooldown && k.cooldown0) {
      EXPECT_NE(log.find("tarnwheel: rb rewind cooldown cleared (" + reason + ")\n"), std::string::npos)
          << k.what << log;
    }
    if (k.cooldown == k.cooldown0 && !k.active) {
      EXPECT_EQ(log.find("cooldown"), std::string::npos) << k.what << log;
    }
  }
}

TEST_F(RbRecover, ARepeatedAbortIsIgnored) {
  snaps_every_16(320);
  const uint32_t epoch = lead(300, 300);
  peer_sync(epoch, 3, 0, 0, 2);
  EXPECT_EQ(g_rbc.rewind_cooldown_until, 390u);
  EXPECT_EQ(g_rbc.bl_mismatch_streak, 1u);
  // The cooldown is put back to 0 by hand so that a second application would show as 390 again.
  // The ABORT is sent in several copies against loss, and without this check each copy would raise
  // the streak once more.
  g_rbc.rewind_cooldown_until = 0;
  const std::string log = peer_sync(epoch, 3, 0, 0, 2);
  EXPECT_EQ(g_rbc.rewind_cooldown_until, 0u) << log;
  EXPECT_EQ(g_rbc.bl_mismatch_streak, 1u);
  EXPECT_EQ(log.find("peer abort"), std::string::npos) << log;
  // A late copy of the aborted episode's BEGIN is not followed either.
  peer_begin(epoch, 300, 288, 302);
  EXPECT_FALSE(active());
}

// The peer refused load 480 because its own frontier is already at 500, so this side has to move
// forward, not back. The reopened episode loads 500, and its mismatch is the later of the live
// tick and 501: live 490 gives 501 and live 510 gives 510.
TEST_F(RbRecover, APeerAheadNackReopensALightEpisodeAtItsFrontier) {
  struct Case {
    const char* what;
    uint32_t live;
    bool applied;
    bool refuse_reopen;
    uint32_t mismatch;  // of the reopened episode
    std::vector<uint32_t> realigns;
  };
  const Case cases[] = {
      {"live behind the frontier", 490, false, false, 501, {}},
      {"live past the frontier", 510, false, false, 510, {}},
      {"snapshot applied: realign at the frontier", 490, true, false, 501, {500}},
      {"reopen refused", 490, false, true, 0, {}},
  };
  for (const Case& k : cases) {
    restart_core();
    for (uint32_t t = 380; t <= 516; t += 4) snaps_at({t});
    const uint32_t epoch = lead(484, 484);
    // Snapshots are 4 ticks apart here, and 484 is in the ring. The load is still 480, because it
    // must lie below the mismatch: the state at 484 may already contain the wrong input.
    ASSERT_EQ(vnet_rb_get_load_tick(g_rbc.rb), 480u) << k.what;
    vnet_session_set_sim_tick(session_, k.live);
    if (k.applied) g_rbc.episode_snap_applied = 1;
    g_rbc.rewind_cooldown_until = 900;
    g.realigns.clear();
    // Begins are switched off just for this message, so that the reopen fails after the NACK has
    // been handled in full. They are on again before the next begin below.
    if (k.refuse_reopen) rb_episode_enable_begin(0);
    const std::string log = peer_sync(epoch, 484, 480, 500, 0);
    rb_episode_enable_begin(1);
    EXPECT_NE(log.find("tarnwheel: rb peer NACK floor=480 (peer frontier=500 ahead — zombie/evicted)\n"),
              std::string::npos)
        << k.what << log;
    EXPECT_EQ(rb_nack_floor(), 480u) << k.what;
    EXPECT_TRUE(g_rbc.agreed_valid) << k.what;
    EXPECT_EQ(g_rbc.agreed_through, 500u) << k.what;
    EXPECT_EQ(g_rbc.peer_resolved_through, 500u) << k.what;
    // The cooldown of 900 lies far past the live tick. Had it stayed, it would have held back the
    // reopen.
    EXPECT_EQ(g_rbc.rewind_cooldown_until, 0u) << k.what;
    EXPECT_EQ(g.realigns, k.realigns) << k.what;
    const std::vector<Sync> ab = aborts_sent();
    ASSERT_FALSE(ab.empty()) << k.what;
    EXPECT_EQ(ab.front().epoch, epoch) << k.what;
    EXPECT_EQ(ab.front().a, 1u) << k.what << " (class 1)";
    EXPECT_EQ(ab.front().b, 0u) << k.what << " (no realign tick)";
    if (!k.applied) {
      EXPECT_NE(log.find("tarnwheel: rb NACK keep-live peer-ahead load=480 frontier=500 live=" +
                         std::to_string(k.live) + " (no rewind)\n"),
                std::string::npos)
          << k.what << log;
    } else {
      EXPECT_NE(log.find("tarnwheel: rb NACK peer-ahead realign load=480 → 500 (frontier=500)\n"), std::string::npos)
          << k.what << log;
    }
    if (k.refuse_reopen) {
      EXPECT_FALSE(active()) << k.what;
      EXPECT_NE(log.find("tarnwheel: rb peer-ahead light reopen deferred (begin refused)\n"), std::string::npos)
          << k.what << log;
      // The next mismatch chooses its load normally.
      vnet_session_set_sim_tick(session_, 520);
      // The forced load at 500 must have been dropped with the failed reopen. If it were still
      // pending, this unrelated mismatch would be opened as a light episode from the wrong tick.
      const std::string next = begin(520, 1);
      EXPECT_TRUE(active()) << k.what << next;
      EXPECT_EQ(next.find("peer-ahead"), std::string::npos) << k.what << next;
      continue;
    }
    EXPECT_NE(log.find("tarnwheel: rb peer-ahead light reopen mismatch=" + std::to_string(k.mismatch) +
                       " load=500 depth≤4\n"),
              std::string::npos)
        << k.what << log;
    ASSERT_TRUE(active()) << k.what << log;
    EXPECT_NE(vnet_rb_get_epoch_id(g_rbc.rb), epoch) << k.what;
    EXPECT_EQ(vnet_rb_get_mismatch_tick(g_rbc.rb), k.mismatch) << k.what;
    EXPECT_EQ(vnet_rb_get_load_tick(g_rbc.rb), 500u) << k.what;
    EXPECT_LE(vnet_rb_get_target_tick(g_rbc.rb), 504u) << k.what;
    EXPECT_EQ(vnet_rb_get_corrected_slot(g_rbc.rb), 1) << k.what << " (the other seat)";
  }
}

TEST_F(RbRecover, ADeepNackKeepsTheLiveRunAndHoldsThePeerGate) {
  // The refused load is 200 and the peer stands at 150, behind it, while live play is 60 ticks
  // past the load. Rewinding that far would be visible, so the live run goes on. The watermark
  // drops from 200 to 192, the newest snapshot below the refused load.
  snaps_at({128, 144, 160, 176, 192, 200});
  const uint32_t epoch = lead(201, 201, 200);
  ASSERT_EQ(vnet_rb_get_load_tick(g_rbc.rb), 200u);
  vnet_session_set_sim_tick(session_, 260);
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = g_rbc.agreed_span_lo = 200;
  g_rbc.rewind_cooldown_until = 700;
  const std::string log = peer_sync(epoch, 201, 200, 150, 0);
  EXPECT_NE(log.find("tarnwheel: rb NACK keep-live deep frontier=150 soft_agreed=192 live=260 load=200 (no demote "
                     "Live; sticky peer gate)\n"),
            std::string::npos)
      << log;
  EXPECT_TRUE(g.realigns.empty()) << "nothing is rewound";
  EXPECT_FALSE(active());
  EXPECT_EQ(g_rbc.agreed_through, 192u);
  EXPECT_EQ(g_rbc.peer_resolved_through, 150u);
  EXPECT_EQ(g_rbc.rewind_cooldown_until, 0u);
  const std::vector<Sync> ab = aborts_sent();
  ASSERT_FALSE(ab.empty());
  EXPECT_EQ(ab.front().a, 1u);
  EXPECT_EQ(ab.front().b, 0u);
  // The peer gate stays shut past the frontier until the peer resolves
  // beyond it, however long that takes.
  g.clock += 60000;
  // An ordinary wait at the gate is forced open after 500 ms. After a deep NACK a full minute
  // changes nothing for tick 170, because the peer is known to stand at 150. Its word that it
  // resolved through 180 is what opens the gate.
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(170), 1);
  apply_peer_resolved(180);
  EXPECT_EQ(psx_netplay_rb_peer_resolved_gate_blocks(170), 0);
}

TEST_F(RbRecover, ADemoteNackRealignsOrKeepsTheLiveRun) {
  // The demote tick is the newest snapshot below the refused load, 196 for 200, or the one at or
  // below a stated frontier, 184 for 185. If nothing was loaded, a live tick up to 4 past the load
  // still realigns (204), while 205 counts as deep and keeps running. The ABORT sent back carries
  // class 0 with a realign tick, or class 1 with none.
  struct Case {
    const char* what;
    uint32_t live, load, frontier;
    bool applied;
    bool empty_ring;
    std::vector<uint32_t> missing;  // remote ticks that never arrived
    uint32_t wire_class, wire_realign;
    std::vector<uint32_t> realigns;
    uint32_t cooldown;
    const char* line;
  };
  // Snapshots every 4 ticks from 100 to 248.
  const Case cases[] = {
      {"applied: realign at the demote tick", 205, 200, 0, true, false, {}, 0, 196, {196}, 0,
       "tarnwheel: rb NACK realign (snap was applied) demote=196 realign=196 live_was=205 load=200\n"},
      {"the peer's frontier is the demote tick", 205, 200, 185, true, false, {}, 0, 184, {184}, 0,
       "tarnwheel: rb NACK realign (snap was applied) demote=184 realign=184 live_was=205 load=200\n"},
      {"live past the refused load", 204, 200, 0, false, false, {}, 0, 196, {196}, 0,
       "tarnwheel: rb NACK realign (live past refused load) demote=196 realign=196 live_was=204 load=200\n"},
      {"nothing loaded, live far past: deep keep-live", 205, 200, 0, false, false, {}, 1, 0, {}, 0,
       "tarnwheel: rb NACK keep-live deep frontier=0 soft_agreed=196 live=205 load=200"},
      {"a wire hole moves the realign past it", 230, 200, 0, true, false, {205, 206, 207}, 0, 208, {208}, 0,
       "tarnwheel: rb NACK hole-guard realign_to=208 (demote=196 hole_end=208)\n"},
      {"a hole past the newest snapshot: realign there", 260, 200, 0, true, false, {250, 251, 252}, 0, 248, {248}, 0,
       "tarnwheel: rb wire hole 250..253 after demote=196 — realign there would stall\n"},
      {"nothing loaded, load not passed: the peer realigns", 190, 200, 0, false, false, {}, 0, 196, {}, 0,
       "tarnwheel: rb NACK keep-live demote=196 realign_wire=196 live=190 (snap never applied — no local rewind)\n"},
      {"no snapshot: class 1 and 24 ticks", 205, 200, 0, true, true, {}, 1, 0, {}, 229,
       "tarnwheel: rb NACK keep-live demote=199 realign_wire=0 live=205 (snap never applied — no local rewind)\n"},
      {"no refused load", 205, 0, 0, true, false, {}, 1, 0, {}, 229,
       "tarnwheel: rb NACK keep-live demote=0 realign_wire=0 live=205 (snap never applied — no local rewind)\n"},
  };
  for (const Case& k : cases) {
    restart_core();
    for (uint32_t t = 100; t <= 248; t += 4) snaps_at({t});
    const uint32_t epoch = lead(201, 201, 200);
    ASSERT_EQ(vnet_rb_get_load_tick(g_rbc.rb), 200u) << k.what;
    vnet_session_set_sim_tick(session_, k.live);
    if (k.applied) g_rbc.episode_snap_applied = 1;
    // The ring is emptied after the begin, which needed the snapshot at 200. With nothing left to
    // go back to, the demote tick is simply 200 - 1 = 199, and a cooldown of 205 + 24 = 229 takes
    // the place of a realign.
    if (k.empty_ring) rbe_snap_ring_clear(psx_netplay_rb_ring());
    g_rbc.agreed_valid = 1;
    g_rbc.agreed_through = g_rbc.agreed_span_lo = 200;
    // The value 50 appears in no expected result, so each case proves that the cooldown was either
    // cleared or set anew.
    g_rbc.rewind_cooldown_until = 50;
    g.realigns.clear();
    g.remote_scripted = true;
    g.remote_missing = k.missing;
    // The table lists simulation ticks, but the core asks for remote input by wire tick, so the
    // list is converted first. For the hole 205 to 207 the realign moves up to the snapshot at
    // 208: replaying from 196 would stop at 205 for input that never comes.
    for (uint32_t& t : g.remote_missing) t = np_sched_wire_for_sim(t);
    const std::string log = peer_sync(epoch, 201, k.load, k.frontier, 0);
    g.remote_scripted = false;
    EXPECT_FALSE(active()) << k.what;
    const std::vector<Sync> ab = aborts_sent();
    ASSERT_FALSE(ab.empty()) << k.what << log;
    EXPECT_EQ(ab.front().a, k.wire_class) << k.what << log;
    EXPECT_EQ(ab.front().b, k.wire_realign) << k.what << log;
    EXPECT_EQ(g.realigns, k.realigns) << k.what << log;
    EXPECT_EQ(g_rbc.rewind_cooldown_until, k.cooldown) << k.what << log;
    EXPECT_NE(log.find(k.line), std::string::npos) << k.what << "\n" << log;
    if (k.load) {
      // The same rule as in the table, written out for the watermark: 199 without a snapshot, 184
      // with the peer's frontier at 185, otherwise 196. The guard for holes moves the realign tick
      // but not this one.
      const uint32_t demote = k.empty_ring ? 199u : k.frontier ? 184u : 196u;
      EXPECT_EQ(g_rbc.agreed_through, demote) << k.what << " (the watermark is demoted)";
    }
  }
}

TEST_F(RbRecover, NacksThatAreNotOursAreIgnored) {
  struct Case {
    const char* what;
    bool follow;          // the running episode follows a peer BEGIN
    uint32_t epoch_delta;  // added to the running epoch
    uint32_t frontier_ahead;  // frontier = live + this
    bool dropped;
  };
  // Adding 8 to an epoch raises its counter by one and keeps the seat. A NACK answers a BEGIN, so
  // a side that merely follows has nothing to be refused. The last frontier is 229 with live play
  // at 100, one past the allowed 128, and is the one case that counts as a dropped message.
  const Case cases[] = {
      {"another epoch", false, 8, 0, false},
      {"an episode this side follows", true, 0, 0, false},
      {"a frontier too far ahead", false, 0, 129, true},
  };
  for (const Case& k : cases) {
    restart_core();
    snaps_every_16(320);
    uint32_t epoch = 0;
    if (k.follow) {
      vnet_session_set_sim_tick(session_, 100);
      epoch = (5u << 3) | 1u;
      peer_begin(epoch, 100, 96, 102);
      g.sent_sync.clear();
    } else {
      epoch = lead(100, 100);
    }
    ASSERT_TRUE(active()) << k.what;
    const uint32_t dropped0 = psx_netplay_rb_peer_msgs_dropped();
    const std::string log = peer_sync(epoch + k.epoch_delta, 100, 96, 100 + k.frontier_ahead, 0);
    EXPECT_TRUE(active()) << k.what << log;
    EXPECT_TRUE(aborts_sent().empty()) << k.what;
    // A floor left behind by an ignored NACK would restrict the loads of later episodes, so it has
    // to stay 0.
    EXPECT_EQ(rb_nack_floor(), 0u) << k.what;
    EXPECT_EQ(psx_netplay_rb_peer_msgs_dropped() - dropped0, k.dropped ? 1u : 0u) << k.what;
  }
}
