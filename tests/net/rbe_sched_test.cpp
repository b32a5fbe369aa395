// Admission scheduler and its controllers on a scripted clock, scripted
// session statistics and scripted gates. The scheduler's switches are read
// once per process and its state is process-wide, so every case runs in a
// forked child with its own environment; the "rbe: " lines are compared
// word for word. Delay requests go to a real pair of sessions joined by an
// in-memory pipe.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/rollback/rbe_sched.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "tests/net/session_pipe.h"

namespace {

using tw_test::make_session;
using tw_test::SessionPair;

// ---- scripted host ----

struct Host {
  // The clock starts well above zero because AutoDelayRun uses a time of 0 in pending to mean that
  // no miss is waiting. It moves only when a case adds to it or sets it, so intervals in the
  // expected lines are exact.
  uint32_t now = 100000;
  uint32_t rtt = 0;
  bool episode = false, tip = false, lockstep = false, media = false, desync = false;
  const char* lockstep_tag = nullptr;
  int32_t delay = 4;
  // The runway and phase lines take P from here, while miss() passes a cap of its own to the
  // scheduler. The two can differ: PredictionCapFreezesBeyondPTicks leaves 8 here, passes 6, and
  // the freeze line then says P=6.
  int32_t pcap = 8;
  int32_t seat = 0;
  int32_t rollback_flag = 0;
  VNetSession* session = nullptr;
};
// The callbacks below ignore their void* argument and read this one object, so changing a field
// between two calls takes effect at the next call without binding again. in_child() resets it
// before each body.
Host g_host;

uint32_t cb_now(void*) { return g_host.now; }
uint32_t cb_rtt(void*) { return g_host.rtt; }
bool cb_episode(void*) { return g_host.episode; }
bool cb_tip(void*) { return g_host.tip; }
bool cb_lockstep(void*) { return g_host.lockstep; }
bool cb_media(void*) { return g_host.media; }
bool cb_desync(void*) { return g_host.desync; }
const char* cb_lockstep_tag(void*) { return g_host.lockstep_tag; }

// The parts of the binding a case must ask for. Left false, the matching pointer or callback is
// null, which is how a host without a session, a round-trip time, a lockstep tag or a rollback
// flag is modelled.
struct BindOpts {
  bool rtt = false;
  bool session = false;
  bool lockstep_tag = false;
  bool rollback_flag = false;
};

void bind(BindOpts o = {}) {
  // Value-initialised, so members not assigned below are zero or null rather than stack garbage.
  // The references point into g_host, which lives as long as the process, and the scheduler can
  // write through them: the committed-delay case reads its result from g_host.delay.
  RbeSchedBinding b{};
  b.session_ref = o.session ? &g_host.session : nullptr;
  b.delay_ref = &g_host.delay;
  b.prediction_ref = &g_host.pcap;
  b.local_seat_ref = &g_host.seat;
  b.rollback_flag_ref = o.rollback_flag ? &g_host.rollback_flag : nullptr;
  b.now_ms = cb_now;
  b.rtt_ms = o.rtt ? cb_rtt : nullptr;
  b.episode_active = cb_episode;
  b.tip_holding = cb_tip;
  b.lockstep_no_invent = cb_lockstep;
  b.lockstep_stall_tag = o.lockstep_tag ? cb_lockstep_tag : nullptr;
  b.media_active = cb_media;
  b.desync_hold = cb_desync;
  rbe_sched_bind(&b);
}

VNetSessionStats stats(uint32_t sim, uint32_t hr) {
  VNetSessionStats s{};
  s.sim_tick = sim;
  s.remote_high_tick = hr;
  // The lead is the unsigned difference read as signed, so a remote side that is behind gives a
  // small negative number. For sim 11 and tip 10 the subtraction wraps to 4294967295, which
  // becomes -1, the value expected as remote_lead=-1 in the lines.
  s.remote_lead = int32_t(hr - sim);
  return s;
}

// A miss of seat 1; returns the reason and sets *stalled.
std::string miss(uint32_t sim, uint32_t wire, uint32_t hr, int32_t pcap, bool* stalled = nullptr, int seat = 1) {
  VNetSessionStats st = stats(sim, hr);
  // Starts as null so that a call which leaves no reason shows up as "(null)" in the comparison.
  // Building a std::string from a null pointer would be undefined behaviour.
  const char* why = nullptr;
  int r = rbe_sched_on_remote_miss(seat, sim, wire, &st, pcap, &why);
  // A result of 1 means the tick must wait for the remote input. In the cases below the other
  // result goes with an invented input, and the reason then names the rule that allowed it, such
  // as GAP1_PHASE or RUNWAY_EMPTY.
  if (stalled) *stalled = r == 1;
  return why ? why : "(null)";
}

// Returns the scheduler's own result: 1 when the tick has to be held back, as in the pacing case,
// and 0 when it may go ahead. These calls also show the scheduler how the remote tip and the wire
// tick move over time, so many cases make them just to set up a history.
int pre(uint32_t sim, uint32_t wire, uint32_t hr) {
  VNetSessionStats st = stats(sim, hr);
  return rbe_sched_pre_admit(sim, wire, &st);
}

// ---- child processes and captured lines ----

struct Lines {
  // Capture runs for the whole life of the object. googletest reports failures on stdout, so they
  // stay visible, but stderr text not fetched with take() is thrown away by the destructor.
  Lines() { testing::internal::CaptureStderr(); }
  ~Lines() { testing::internal::GetCapturedStderr(); }
  // Everything printed since the last take.
  std::string take() {
    std::string s = testing::internal::GetCapturedStderr();
    // googletest allows one stderr capture at a time, and fetching the text ends it, so a new one
    // has to start here or the following scheduler lines would go to the terminal and be missed by
    // the next take().
    testing::internal::CaptureStderr();
    return s;
  }
};

int count_line(const std::string& text, const std::string& line) {
  int n = 0;
  size_t at = 0;
  // The newline makes this a whole-line match at the end, and the check in the loop does the same
  // for the start. A line with extra text such as " (burst)" after the expected words is therefore
  // not counted.
  const std::string needle = line + "\n";
  while ((at = text.find(needle, at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') n++;
    // Skipping the whole match lands on the first character of the next line, so two equal lines
    // in a row count as 2.
    at += needle.size();
  }
  return n;
}

int count_prefix(const std::string& text, const std::string& prefix) {
  int n = 0;
  size_t at = 0;
  while ((at = text.find(prefix, at)) != std::string::npos) {
    // Only a match at the start of a line counts. The end is left open, so callers can leave out
    // values that vary, such as the held time after "held=".
    if (at == 0 || text[at - 1] == '\n') n++;
    at += prefix.size();
  }
  return n;
}

// Both spellings of each switch are listed because in_child() has to clear them together. A switch
// the scheduler reads but that is absent here would leak in from the shell that runs the tests and
// change the expected lines.
const char* const kSwitches[] = {"RBE_RB_ZERO_DELAY",        "PSX_RB_ZERO_DELAY",     "RBE_RB_GAP1_INVENT",
                                 "PSX_RB_GAP1_INVENT",       "RBE_RB_GAP1_GRACE_MS",  "PSX_RB_GAP1_GRACE_MS",
                                 "RBE_RB_INVENT_GRACE_MS",   "PSX_RB_INVENT_GRACE_MS", "RBE_RB_ADAPT_DELAY",
                                 "PSX_RB_ADAPT_DELAY",       "RBE_RB_TIMESYNC",       "PSX_RB_TIMESYNC",
                                 "RBE_RB_AUTO_DELAY",        "PSX_RB_AUTO_DELAY",     "RBE_CROSS_OS_PACING_DIAG",
                                 "PSX_NETPLAY_CROSS_OS_PACING_DIAG"};

// Runs `body` in a forked child with exactly these switches set.
void in_child(const std::vector<std::pair<std::string, std::string>>& env, const std::function<void()>& body) {
  // Output still sitting in stdio buffers would be copied by fork() and printed by both processes,
  // so the buffers are emptied first.
  fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The environment must be complete before body makes its first scheduler call, since a switch
    // is read once and a later setenv() would have no effect. Clearing first and setting second
    // keeps the variables the case asked for.
    for (const char* name : kSwitches) unsetenv(name);
    for (const auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    g_host = Host{};
    body();
    fflush(nullptr);
    // _exit() ends the child here, without running exit handlers or going on with the rest of the
    // test program as a second copy. A failed ASSERT in body only returns from the lambda, so it
    // reaches this line too and turns into exit code 1.
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // WIFEXITED is checked first because a child killed by a signal, for instance after a crash, has
  // no exit code to read. Such a child counts as a failure as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child reported failures (above)";
}

// E = 16 ms: consecutive wire ticks 16 ms apart.
void learn_tick_interval(uint32_t* sim, uint32_t lead) {
  // Four calls give three intervals of 16 ms between new wire ticks. The caller's sim ends 4
  // higher, so 10 becomes 14 with 13 as the last wire shown, and the clock ends 64 ms later.
  for (int i = 0; i < 4; i++) {
    pre(*sim, *sim, *sim + lead);
    g_host.now += 16;
    ++*sim;
  }
}

// ---------------------------------------------------------------- mapping

TEST(RbeSched, WireTicksAndConsumptionModeByEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    bool zero;
  };
  // The RBE_ spelling takes precedence: at "0" it keeps the mode off even though the PSX_ one says
  // "1". A word such as "yes" does not switch the mode on.
  const Case cases[] = {
      {{}, false},
      {{{"RBE_RB_ZERO_DELAY", "1"}}, true},
      {{{"RBE_RB_ZERO_DELAY", ""}, {"PSX_RB_ZERO_DELAY", "1"}}, true},
      {{{"RBE_RB_ZERO_DELAY", "0"}, {"PSX_RB_ZERO_DELAY", "1"}}, false},
      {{{"RBE_RB_ZERO_DELAY", "yes"}}, false},
  };
  for (const Case& k : cases) {
    in_child(k.env, [&] {
      Lines lines;
      bind();
      // A delay of 300 is limited to 255, so zero-delay mode maps tick 10 to 10 + 255 = 265, and
      // -1 counts as 0. In real-delay mode the wire tick equals the guest tick whatever the delay
      // is.
      g_host.delay = 300;
      EXPECT_EQ(rbe_sched_wire_for_sim(10), k.zero ? 265u : 10u);
      g_host.delay = -1;
      EXPECT_EQ(rbe_sched_wire_for_sim(10), 10u);
      g_host.delay = 3;
      EXPECT_EQ(rbe_sched_wire_for_sim(10), k.zero ? 13u : 10u);
      rbe_sched_bind(nullptr);
      EXPECT_EQ(rbe_sched_wire_for_sim(10), 10u) << "no delay reference";
      const std::string out = lines.take();
      // The complete output is compared, not a count of one line. Four mapping calls and two binds
      // must therefore print the mode line once and nothing else.
      EXPECT_EQ(out, k.zero ? "rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same "
                              "admit — no cushion, permanent pred_depth 1)\n"
                            : "rbe: consumption REAL-DELAY (guest tick T plays wire T; local sample stored at T+D — D "
                              "is a real cushion; RBE_RB_ZERO_DELAY=1 restores legacy)\n");
    });
  }
}

TEST(RbeSched, CommittedDelayReachesTheHost) {
  in_child({}, [] {
    Lines lines;
    struct Case {
      uint8_t committed;
      bool flag_bound;
      int32_t flag;
      int32_t want;
      const char* line;
    };
    // The host delay is 6 before each case. A committed 1 is not taken over, and a committed 6
    // changes nothing, so neither prints a line. With the rollback flag bound and set, 3 is raised
    // to 5; with it unbound, 3 passes as it is, and with it bound but 0, so does 4.
    const Case cases[] = {
        {1, false, 0, 6, nullptr},
        {3, false, 0, 3, "rbe: delay committed 6 → 3 (session)"},
        {3, true, 1, 5, "rbe: delay committed 6 → 5 (session)"},
        {4, true, 0, 4, "rbe: delay committed 6 → 4 (session)"},
        {6, true, 1, 6, nullptr},
    };
    rbe_sched_real_delay_enabled();
    lines.take();
    std::string all;
    for (const Case& k : cases) {
      g_host.session = make_session(0, k.committed);
      g_host.rollback_flag = k.flag;
      BindOpts o;
      o.session = true;
      o.rollback_flag = k.flag_bound;
      bind(o);
      // Has to be set again for each case, because the sync call of the case before wrote its
      // result through the bound delay reference.
      g_host.delay = 6;
      rbe_sched_sync_delay_from_session();
      EXPECT_EQ(g_host.delay, k.want) << int(k.committed);
      const std::string out = lines.take();
      EXPECT_EQ(count_line(out, k.line ? k.line : "-"), k.line ? 1 : 0) << out;
      // The "-" used above when no line is expected would also miss a commit line with unexpected
      // numbers, so the prefix is checked as well.
      if (!k.line) {
        EXPECT_EQ(count_prefix(out, "rbe: delay committed"), 0);
      }
      // The test owns the session made above and frees it here. The bound reference points at
      // g_host.session itself, so that pointer is cleared at once and cannot lead to the destroyed
      // session.
      vnet_session_destroy(g_host.session);
      g_host.session = nullptr;
      all += out;
    }
    EXPECT_EQ(count_line(all, "rbe: delay floor 3 → 5 (rollback min D; lobby seed was undersized)"), 1)
        << "once per process";
  });
}

TEST(RbeSched, DiagnosticLinesWordForWord) {
  in_child({}, [] {
    SessionPair pair;
    ASSERT_TRUE(pair.start(2));
    for (int i = 0; i < 3; i++) pair.pump();
    g_host.session = pair.s[0];
    g_host.rtt = 30;
    BindOpts o;
    o.session = true;
    o.rtt = true;
    bind(o);
    // This call makes the scheduler print its consumption line now, before the capture starts, so
    // it does not mix with the diagnostic lines compared below.
    rbe_sched_real_delay_enabled();
    Lines lines;
    const uint32_t t0 = g_host.now;
    pre(10, 10, 12);
    std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: runway sim=10 wire=10 remote_tip=12 D=4 P=8 pred_depth=0 remote_lead=2 "
                              "runway_rem=2 cushion=0 rtt=30 rtt_raw=30"),
              1)
        << out;
    EXPECT_EQ(count_line(out, "rbe: phase ctrl slot=0 sim=10 lead=2 lead_avg=2 lead_min=2 lead_max=2 debt_ms=0 "
                              "debt_added=0 mispredict=0 mispredict_age_avg=0 mispredict_age_max=0 note_late=0 "
                              "suppressed_rb=0 suppressed_off=0 D=4"),
              1)
        << out;
    // A stall behind the remote tip: the hole up to the first input there.
    g_host.lockstep = true;
    EXPECT_EQ(miss(3, 3, 5, 8), "lockstep_no_invent");
    // The tag for the host is more specific than the returned reason: miss() reports
    // lockstep_no_invent while the tag says wire_hole, because the missing wire 3 lies behind the
    // remote tip 5.
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "wire_hole");
    // Asking again for wire 3 prints no second hole line, while wire 0 gets its own. In the first
    // line the hole runs from 3 to 5, a span of 3 with nothing present. In the second, tick 1 is
    // present, so the hole is just tick 0. The window starts at 1, so 3 is inside it and 0 is not.
    EXPECT_EQ(miss(3, 3, 5, 8), "lockstep_no_invent");
    EXPECT_EQ(miss(0, 0, 5, 8), "lockstep_no_invent");
    g_host.lockstep = false;
    out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: WIRE_HOLE slot=1 sim=3 need=3 tip=5 hole_end=5 hole_span=3 first_present=-1 "
                              "lead=2 red_win_lo≈1 need_in_red_win=1 stall=lockstep_no_invent (tip-window "
                              "retransmit may no longer cover need)"),
              1)
        << out;
    EXPECT_EQ(count_line(out, "rbe: WIRE_HOLE slot=1 sim=0 need=0 tip=5 hole_end=0 hole_span=1 first_present=1 "
                              "lead=5 red_win_lo≈1 need_in_red_win=0 stall=lockstep_no_invent (tip-window "
                              "retransmit may no longer cover need)"),
              1)
        << out;
    // Wire 20 is 15 ticks past tip 5, beyond the cap of 8, so the freeze starts here. That gives
    // the 1 for pcap_stalls, pcap_enters and freeze in the stats line.
    EXPECT_EQ(miss(20, 20, 5, 8), "pcap_freeze");
    out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: admit stats invent_gap1=0 gap2=0 gap3+=0 gap1_grace=0 gap1_case_a=0 "
                              "gap1_case_b=0 tip_ema=0 invent_runway_empty=0 invent_tip_stale=0 invent_gap1_legacy=0 "
                              "cushion_wait=0 pcap_stalls=1 pcap_enters=1 freeze=1 D=4 P=8 cushion=0 mispredict=0 "
                              "note_late=0 suppressed_rb=0 suppressed_off=0 debt_ms=0 debt_added=0"),
              1)
        << out;
    rbe_sched_post_admit(false);
    // Thirty seconds after the first pre() call, which gives dt=30.0s. miss_need=3 counts wires
    // and not calls: the four stalled misses asked for 3, 3, 0 and 20. Both pre() calls had a lead
    // of 2, hence the average, minimum and maximum.
    g_host.now = t0 + 30000;
    pre(11, 11, 13);
    out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: scorecard dt=30.0s ep=+0 depth_avg=0.0 gap1=+0 tip_stale=+0 miss_need=3 lead "
                              "avg=2.00 min=2 max=2 slack avg=0ms min=0 max=0 n=0 transit_est=-1.00 D=4 cushion=0"),
              1)
        << out;
  });
}

// ---------------------------------------------------------------- misses

TEST(RbeSched, BootTipWaitStallsAndSaysSoOnce) {
  in_child({}, [] {
    bind();
    Lines lines;
    bool stalled = false;
    for (int i = 0; i < 3; i++) {
      // The remote tip 2 has not reached the delay of 4, so there is no real remote input to hold
      // on to yet. The three attempts 20 ms apart stall alike, but the line is expected once.
      EXPECT_EQ(miss(5, 5, 2, 8, &stalled), "boot_tip_wait");
      EXPECT_TRUE(stalled);
      g_host.now += 20;
    }
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "boot_tip_wait");
    const std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: boot tip wait sim=5 wire=5 remote_tip=2 D=4 (no invent until peer past "
                              "delay-prefix — rematch dig asymmetry)"),
              1)
        << out;
  });
}

TEST(RbeSched, PredictionCapFreezesBeyondPTicks) {
  in_child({}, [] {
    bind();
    Lines lines;
    bool stalled = false;
    // The limit is inclusive: 106 - 100 = 6 is still within P = 6, and 107 - 100 = 7 is the first
    // depth that freezes.
    EXPECT_NE(miss(106, 106, 100, 6, &stalled), "pcap_freeze") << "six ticks deep is allowed";
    EXPECT_EQ(miss(107, 107, 100, 6, &stalled), "pcap_freeze");
    EXPECT_TRUE(stalled);
    EXPECT_EQ(miss(107, 107, 100, 6, &stalled), "pcap_freeze");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "pcap_freeze");
    // An admitted tick ends the freeze and clears the stall tag. The two stalled misses before it
    // belong to one freeze, so the exit line reports enters=1.
    rbe_sched_post_admit(false);
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
    const std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: pcap FREEZE enter wire=107 remote=100 P=6 gap=7 D=4"), 1) << out;
    EXPECT_EQ(count_line(out, "rbe: pcap FREEZE exit (remote caught up / invent ok) D=4 enters=1"), 1) << out;
    EXPECT_EQ(count_prefix(out, "rbe: adaptive delay bump"), 0) << "no session";
  });
}

TEST(RbeSched, RepeatedFreezesBumpTheDelayOnce) {
  in_child({}, [] {
    SessionPair pair;
    ASSERT_TRUE(pair.start(7));
    g_host.session = pair.s[0];
    g_host.delay = 7;
    g_host.pcap = 6;
    BindOpts o;
    o.session = true;
    bind(o);
    Lines lines;
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(miss(107, 107, 100, 6), "pcap_freeze");
      // Ending the freeze each time makes the next miss a new entry; without this the five misses
      // would be one long freeze and the bump would have nothing to count.
      rbe_sched_post_admit(false);
      g_host.now += 1000;
    }
    const std::string out = lines.take();
    EXPECT_EQ(count_prefix(out, "rbe: pcap FREEZE enter"), 5);
    EXPECT_EQ(count_prefix(out, "rbe: adaptive delay bump"), 1) << out;
    EXPECT_EQ(count_line(out, "rbe: adaptive delay bump 7 → 8 (pcap freezes in window; P stays 6)"), 1) << out;
    // The bump is a request sent through the session, so both ends must exchange messages before
    // either can be asked for the delay they agreed on.
    pair.settle();
    EXPECT_EQ(vnet_session_committed_delay(pair.s[0]), 8);
    EXPECT_EQ(vnet_session_committed_delay(pair.s[1]), 8);
  });
  // Another seat, or the switch off, never bumps.
  for (int variant = 0; variant < 2; variant++) {
    // Each variant changes one condition. Variant 0 leaves the switch alone and plays from seat 1;
    // variant 1 plays from seat 0 with the switch at "0".
    in_child(variant ? std::vector<std::pair<std::string, std::string>>{{"PSX_RB_ADAPT_DELAY", "0"}}
                     : std::vector<std::pair<std::string, std::string>>{},
             [variant] {
               SessionPair pair;
               ASSERT_TRUE(pair.start(7));
               g_host.session = pair.s[0];
               g_host.delay = 7;
               g_host.seat = variant ? 0 : 1;
               BindOpts o;
               o.session = true;
               bind(o);
               Lines lines;
               for (int i = 0; i < 4; i++) {
                 miss(107, 107, 100, 6);
                 rbe_sched_post_admit(false);
                 g_host.now += 1000;
               }
               EXPECT_EQ(count_prefix(lines.take(), "rbe: adaptive delay bump"), 0);
             });
  }
}

TEST(RbeSched, GraceFloorZeroInventsAtOnce) {
  in_child({{"RBE_RB_INVENT_GRACE_MS", "0"}}, [] {
    BindOpts o;
    o.rtt = true;
    g_host.rtt = 20;
    bind(o);
    Lines lines;
    // Starts as true so that the EXPECT_FALSE below proves the miss really reported no stall.
    // Cases that expect a stall start from false for the same reason.
    bool stalled = true;
    EXPECT_EQ(miss(11, 11, 10, 8, &stalled), "GAP1_LEGACY") << "no tip advance seen: case B";
    EXPECT_FALSE(stalled);
    // Two calls 16 ms apart with the tip going from 20 to 22 give the scheduler a fresh tip
    // advance. The next miss has a lead of 22 - 21 = 1 and a gap of 23 - 22 = 1, which is what
    // case A needs.
    pre(20, 20, 20);
    g_host.now += 16;
    pre(21, 21, 22);
    EXPECT_EQ(miss(21, 23, 22, 8, &stalled), "GAP1_PHASE") << "case A, but the floor is 0";
    EXPECT_FALSE(stalled);
    const std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: invent grace floor=0 ms (minimum stall before hold-last invent; "
                              "RBE_RB_INVENT_GRACE_MS — actual per-stall budget scales up from measured/synth RTT, "
                              "see 'rb invent grace budget' lines; gap=1 uses a short cap)"),
              1)
        << out;
    EXPECT_EQ(count_line(out, "rbe: gap1 invent ON (short grace then invent while remote_lead healthy)"), 1);
    EXPECT_EQ(count_line(out, "rbe: invent sim=11 wire=11 remote_tip=10 D=4 pred_depth=1 remote_lead=-1 "
                              "reason=GAP1_LEGACY"),
              1)
        << out;
  });
}

TEST(RbeSched, GapOneCasesAWaitsAndBInvents) {
  in_child({}, [] {
    BindOpts o;
    o.rtt = true;
    g_host.rtt = 20;
    bind(o);
    Lines lines;
    pre(50, 50, 50);
    g_host.now += 16;
    pre(51, 51, 51);  // the tip advanced after 16 ms: average 16
    bool stalled = false;
    const uint32_t start = g_host.now;
    // Case A: a fresh advance and a positive lead; budget min(20 / 2 + 4, 20).
    for (uint32_t dt : {0u, 5u, 13u}) {
      g_host.now = start + dt;
      EXPECT_EQ(miss(50, 52, 51, 8, &stalled), "gap1_grace") << dt;
      EXPECT_TRUE(stalled);
      EXPECT_STREQ(rbe_sched_admit_stall_tag(), "gap1_grace");
    }
    // The budget is 20 / 2 + 4 = 14 ms, below the limit of 20. The wait at 13 ms still stalls, and
    // at exactly 14 ms the input is invented and the stall tag is emptied.
    g_host.now = start + 14;
    EXPECT_EQ(miss(50, 52, 51, 8, &stalled), "GAP1_PHASE");
    EXPECT_FALSE(stalled);
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
    // Case B: the tip has not moved for more than 1.5 averages.
    g_host.now = start + 30;
    // The lead is still 52 - 51 = 1, so the age of the tip decides alone: 30 ms is more than 1.5
    // times the average of 16, which is 24.
    EXPECT_EQ(miss(51, 53, 52, 8, &stalled), "GAP1_LEGACY");
    EXPECT_FALSE(stalled);
    // A lead of 0 is a stale tip too.
    pre(52, 52, 52);
    g_host.now += 16;
    pre(53, 53, 53);
    // Here the tip has just advanced, so its age cannot be the reason. The lead of 53 - 53 = 0 is
    // enough to invent at once.
    EXPECT_EQ(miss(53, 54, 53, 8, &stalled), "GAP1_LEGACY");
    const std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: gap1 invent grace: adaptive split (healthy/advancing tip waits a few ms; stale "
                              "tip invents now; RBE_RB_GAP1_GRACE_MS forces a flat cap)"),
              1);
    EXPECT_EQ(count_line(out, "rbe: invent grace budget=14 ms (floor=8 rtt=20 rtt_raw=20 tick_ema=0 delay_ms=68 "
                              "cap=14) slot=1 wire=52"),
              1)
        << out;
    EXPECT_EQ(count_line(out, "rbe: invent sim=50 wire=52 remote_tip=51 D=4 pred_depth=1 remote_lead=1 "
                              "reason=GAP1_PHASE"),
              1)
        << out;
  });
}

TEST(RbeSched, FifteenGraceExpiriesSwitchTheGraceOffForFiveSeconds) {
  in_child({}, [] {
    bind();
    Lines lines;
    bool stalled = false;
    const uint32_t base = g_host.now;
    for (uint32_t i = 0; i < 15; i++) {
      // The wire stays two ticks past the tip, and the cap of 20 keeps the freeze out of the way.
      // In each round the miss first waits on depth, is in the grace at 40 ms and has used it up
      // at 52 ms, 12 ms later.
      const uint32_t wire = 102 + i, hr = 100 + i, t = base + 100 * i;
      g_host.now = t;
      EXPECT_EQ(miss(wire, wire, hr, 20, &stalled), "depth_stale_wait");
      g_host.now = t + 40;
      EXPECT_EQ(miss(wire, wire, hr, 20, &stalled), "runway_grace");
      EXPECT_TRUE(stalled);
      g_host.now = t + 52;
      EXPECT_EQ(miss(wire, wire, hr, 20, &stalled), "RUNWAY_EMPTY") << i;
      EXPECT_FALSE(stalled);
    }
    std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: invent grace OFF 5s (remote input consistently later than 12 ms)"), 1) << out;
    EXPECT_EQ(count_prefix(out, "rbe: invent sim="), 15) << "100 ms apart: no burst";
    // While off, a miss invents without the grace.
    g_host.now = base + 1600;
    // The wire equals the tip here, so the depth wait seen in the loop does not come first and the
    // answer depends on the grace alone.
    EXPECT_EQ(miss(200, 200, 200, 20, &stalled), "RUNWAY_EMPTY");
    // Five seconds later the grace is back.
    g_host.now = base + 1500 + 5001;
    // The fifteenth expiry falls at base + 1400 + 52 = 1452, so a pause of five seconds ends at
    // 6452, and 6501 lies past it.
    EXPECT_EQ(miss(201, 201, 201, 20, &stalled), "runway_grace");
    EXPECT_TRUE(stalled);
  });
}

TEST(RbeSched, SwitchValuesAreClampedAndUnparsableOnesKeepTheirDefaults) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* floor_line;
    const char* cap_line;
  };
  // Text that is not a number keeps the defaults: a floor of 8 ms, the adaptive split, and gap-one
  // mode on even for "off". Numbers are limited to 0 to 200 for the floor, as 999 and -5 show, and
  // to 0 to 40 for the cap, as 99 and -5 show.
  const Case cases[] = {
      {{{"RBE_RB_INVENT_GRACE_MS", "abc"}, {"RBE_RB_GAP1_GRACE_MS", "x1"}, {"RBE_RB_GAP1_INVENT", "off"}},
       "rbe: invent grace floor=8 ms",
       "rbe: gap1 invent grace: adaptive split"},
      {{{"PSX_RB_INVENT_GRACE_MS", "999"}, {"PSX_RB_GAP1_GRACE_MS", "99"}},
       "rbe: invent grace floor=200 ms",
       "rbe: gap1 invent grace cap=40 ms"},
      {{{"RBE_RB_INVENT_GRACE_MS", "-5"}, {"RBE_RB_GAP1_GRACE_MS", "-5"}},
       "rbe: invent grace floor=0 ms",
       "rbe: gap1 invent grace cap=0 ms"},
  };
  for (const Case& k : cases) {
    in_child(k.env, [&] {
      BindOpts o;
      o.rtt = true;
      g_host.rtt = 20;
      bind(o);
      Lines lines;
      // The tip advance and the positive lead make the two misses case A, the one that waits. Case
      // B would invent without looking at the grace, and the floor line would not appear.
      pre(20, 20, 20);
      g_host.now += 16;
      pre(21, 21, 22);
      miss(21, 23, 22, 8);
      g_host.now += 1;
      miss(21, 23, 22, 8);
      const std::string out = lines.take();
      EXPECT_EQ(count_prefix(out, "rbe: gap1 invent ON "), 1) << out;
      EXPECT_EQ(count_prefix(out, k.cap_line), 1) << out;
      // A flat cap of 0 invents before the grace is asked.
      EXPECT_EQ(count_prefix(out, k.floor_line), std::string(k.cap_line).find("cap=0") != std::string::npos ? 0 : 1)
          << out;
    });
  }
}

TEST(RbeSched, InventionLinesThrottleInABurst) {
  in_child({{"RBE_RB_INVENT_GRACE_MS", "0"}}, [] {
    bind();
    Lines lines;
    // Forty inventions, 2 ms apart, may print just 3 lines. The one for sim 26 is the seventeenth
    // miss, i = 16, and carries the burst mark. With 100 ms between them, as in the grace-expiry
    // case, each invention gets its line.
    for (uint32_t i = 0; i < 40; i++) {
      miss(10 + i, 10 + i, 9 + i, 8);
      g_host.now += 2;
    }
    const std::string out = lines.take();
    EXPECT_EQ(count_prefix(out, "rbe: invent sim="), 3) << out;
    EXPECT_EQ(count_line(out, "rbe: invent sim=26 wire=26 remote_tip=25 D=4 pred_depth=1 remote_lead=-1 "
                              "reason=GAP1_LEGACY (burst)"),
              1)
        << out;
  });
}

TEST(RbeSched, StallsWhereInventingIsNotAllowed) {
  in_child({}, [] {
    g_host.lockstep = true;
    bind();
    EXPECT_EQ(miss(20, 20, 20, 8), "lockstep_no_invent");
    // Lockstep stays set through these steps, so the answers also show the order of the checks:
    // the media and the desync reasons are both reported ahead of lockstep_no_invent.
    g_host.media = true;
    EXPECT_EQ(miss(20, 21, 20, 8), "media");
    g_host.media = false;
    g_host.desync = true;
    EXPECT_EQ(miss(20, 22, 20, 8), "desync_hold");
    BindOpts o;
    o.lockstep_tag = true;
    bind(o);
    // The desync flag is still set from the step above, so this shows that a tag supplied by the
    // host wins over desync_hold.
    g_host.lockstep_tag = "fmv_lockstep";
    EXPECT_EQ(miss(20, 23, 20, 8), "fmv_lockstep");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "fmv_lockstep");
    g_host.lockstep_tag = "";
    EXPECT_EQ(miss(20, 24, 20, 8), "lockstep_no_invent");
    // No statistics: stall without a reason.
    const char* why = "x";
    EXPECT_EQ(rbe_sched_on_remote_miss(1, 1, 1, nullptr, 8, &why), 1);
    EXPECT_EQ(why, nullptr);
    EXPECT_EQ(rbe_sched_pre_admit(1, 1, nullptr), 0);
  });
}

TEST(RbeSched, StallTagsAreCutTo79Characters) {
  in_child({}, [] {
    const std::string longtag(200, 'q');
    rbe_sched_set_admit_stall(longtag.c_str());
    EXPECT_EQ(std::string(rbe_sched_admit_stall_tag()), longtag.substr(0, 79));
    // A short tag after the long one shows that nothing of the longer text is left behind it. Null
    // empties the tag just as the clear call does.
    rbe_sched_set_admit_stall("prepare_tip");
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "prepare_tip");
    rbe_sched_set_admit_stall(nullptr);
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
    rbe_sched_set_admit_stall("tip_hold_remote");
    rbe_sched_clear_admit_stall();
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "");
  });
}

TEST(RbeSched, TipStaleRuleWithGapOneModeOff) {
  in_child({{"RBE_RB_GAP1_INVENT", "0"}}, [] {
    bind();
    Lines lines;
    bool stalled = false;
    const uint32_t t0 = g_host.now;
    // Wire 31 is missing although the tip is already 32, so this is a hole and not a prediction
    // past the tip. The wait runs from this first miss: 149 ms still stalls and 150 ms invents.
    EXPECT_EQ(miss(30, 31, 32, 8, &stalled), "tip_stale_wait");
    EXPECT_TRUE(stalled);
    g_host.now = t0 + 149;
    EXPECT_EQ(miss(30, 31, 32, 8, &stalled), "tip_stale_wait");
    g_host.now = t0 + 150;
    EXPECT_EQ(miss(30, 31, 32, 8, &stalled), "TIP_STALE");
    EXPECT_FALSE(stalled);
    const std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: gap1 invent OFF (short grace then invent while remote_lead healthy; "
                              "RBE_RB_GAP1_INVENT=0)"),
              1)
        << out;
  });
}

// ---------------------------------------------------------------- controllers

// The phase-control line of the next second.
std::string phase_line(Lines& lines, uint32_t sim, uint32_t wire, uint32_t hr) {
  // Earlier text is dropped and the clock moved by a full second because the phase line is printed
  // once a second. If no such line comes, the result is empty, so the caller's search for its
  // fields fails.
  lines.take();
  g_host.now += 1000;
  pre(sim, wire, hr);
  const std::string out = lines.take();
  const size_t at = out.find("rbe: phase ctrl");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}

TEST(RbeSched, MispredictionsAddDebtUpToTheCapAndPegTimesyncOff) {
  in_child({}, [] {
    bind();
    Lines lines;
    uint32_t sim = 10;
    learn_tick_interval(&sim, 2);
    // learn_tick_interval() ends with wire 13, so showing 13 again starts no new tick and the debt
    // can be read without any of it being paid off.
    const uint32_t wire = sim - 1;  // the same wire: nothing is paid back
    rbe_sched_note_mispredict(6);
    EXPECT_NE(phase_line(lines, sim, wire, sim + 2).find("debt_ms=30 debt_added=30 mispredict=1 mispredict_age_avg=6 "
                                                         "mispredict_age_max=6 note_late=1 "),
              std::string::npos);
    // The second note would make 30 + 30 = 60 ms of debt, but the limit is 3 * 16 = 48. debt_added
    // keeps the unlimited sum, which is why the line shows 48 next to 60.
    rbe_sched_note_mispredict(6);
    EXPECT_NE(phase_line(lines, sim, wire, sim + 2).find("debt_ms=48 debt_added=60 "), std::string::npos)
        << "capped at 3E";
    lines.take();
    // With the two notes above this makes nineteen, and timesync is still on. The twentieth, just
    // below, switches it off, clears the debt, and further notes are counted under suppressed_off.
    for (int i = 0; i < 17; i++) rbe_sched_note_mispredict(6);
    EXPECT_EQ(count_prefix(lines.take(), "rbe: timesync OFF"), 0);
    rbe_sched_note_mispredict(6);
    EXPECT_EQ(count_line(lines.take(), "rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit "
                                       "latency, not phase skew)"),
              1);
    rbe_sched_note_mispredict(6);
    rbe_sched_note_mispredict(6);
    const std::string line = phase_line(lines, sim, wire, sim + 2);
    EXPECT_NE(line.find("debt_ms=0 "), std::string::npos) << line;
    EXPECT_NE(line.find("suppressed_off=2 "), std::string::npos) << line;
    g_host.episode = true;
    // The ten seconds of timesync being off have not passed yet, but a note during an episode is
    // counted under suppressed_rb.
    rbe_sched_note_mispredict(6);
    g_host.episode = false;
    EXPECT_NE(phase_line(lines, sim, wire, sim + 2).find("suppressed_rb=1 "), std::string::npos);
  });
  in_child({{"RBE_RB_TIMESYNC", "0"}}, [] {
    bind();
    Lines lines;
    rbe_sched_note_mispredict(9);
    const std::string line = phase_line(lines, 5, 5, 7);
    EXPECT_NE(line.find("debt_ms=0 debt_added=0 mispredict=1 "), std::string::npos) << line;
  });
}

TEST(RbeSched, RunningAheadAddsAStepAtTheEighthAttemptThenEveryFourth) {
  in_child({}, [] {
    bind();
    Lines lines;
    const uint32_t sim = 40;
    // Each attempt repeats wire 40 with the tip at 39, a lead of -1, so the debt can grow without
    // any new tick paying it back.
    auto attempt = [&] { pre(sim, sim, sim - 1); };
    for (int i = 1; i <= 7; i++) attempt();
    // Makes one attempt a second later, so that it also prints the phase line. The argument is
    // unused; it marks at the call which attempt this is, counted from the first of the seven
    // above.
    auto line = [&](int) {
      lines.take();
      g_host.now += 1000;
      attempt();
      const std::string out = lines.take();
      const size_t at = out.find("rbe: phase ctrl");
      return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
    };
    EXPECT_NE(line(8).find("debt_ms=8 debt_added=8 "), std::string::npos);
    attempt();
    attempt();
    EXPECT_NE(line(11).find("debt_added=8 "), std::string::npos);
    // Attempt 8 adds the first 8 ms, attempts 9 to 11 add nothing, and attempt 12 adds the next 8
    // for a total of 16.
    EXPECT_NE(line(12).find("debt_ms=16 debt_added=16 "), std::string::npos);
    // The debt is paid at up to 6 ms per new wire tick, stalling meanwhile.
    lines.take();
    EXPECT_EQ(pre(sim + 1, sim + 1, sim + 2), 1);
    EXPECT_STREQ(rbe_sched_admit_stall_tag(), "timesync_pace");
    EXPECT_EQ(count_line(lines.take(), "rbe: timesync pacing (debt=16 ms tick=0 ms — shaving <=6 ms/tick)"), 1);
    // The same wire 41 is tried again after 6 ms. That is the most one tick gives up, so it may
    // now go ahead although the debt was 16 ms.
    g_host.now += 6;
    EXPECT_EQ(pre(sim + 1, sim + 1, sim + 2), 0);
  });
}

TEST(RbeSched, CushionRebuildAfterAnEpisodeBoundary) {
  in_child({}, [] {
    g_host.delay = 6;
    g_host.pcap = 4;
    bind();
    Lines lines;
    rbe_sched_note_episode_boundary();
    EXPECT_EQ(miss(100, 101, 104, 4), "cushion_rebuild");
    // The lead is 112 - 100 = 12 and the limit 10 is D + P = 6 + 4. The five calls span 400 ms and
    // print one line; the call after the loop comes 1100 ms after the first and prints the next.
    for (int i = 0; i < 5; i++) {
      pre(100, 100, 112);
      g_host.now += 100;
    }
    EXPECT_EQ(count_line(lines.take(), "rbe: cushion KEEP (absurd lead=12 > 10 — not a rebuilt cushion; refuse "
                                       "invent)"),
              1);
    g_host.now += 600;
    pre(100, 100, 112);
    EXPECT_EQ(count_prefix(lines.take(), "rbe: cushion KEEP"), 1) << "once a second";
    EXPECT_EQ(miss(100, 113, 112, 4), "cushion_rebuild");
    // A lead of 6 equals D, so the cushion is complete and misses may invent again at once,
    // without any waiting time.
    pre(100, 100, 106);
    EXPECT_EQ(count_line(lines.take(), "rbe: cushion rebuilt FULL remote_lead=6 D=6"), 1);
    EXPECT_NE(miss(100, 107, 106, 4), "cushion_rebuild");
    // An armed catch-up lets an absurd lead invent.
    rbe_sched_note_episode_boundary();
    rbe_sched_arm_absurd_invent_catchup();
    EXPECT_EQ(count_line(lines.take(), "rbe: absurd invent catchup armed 2500 ms (baseline-abort realign — invent "
                                       "allowed despite absurd lead)"),
              1);
    EXPECT_NE(miss(100, 113, 112, 4), "cushion_rebuild");
    g_host.now += 1000;
    pre(100, 100, 112);
    EXPECT_EQ(count_line(lines.take(), "rbe: cushion CATCHUP (absurd lead=12 > 10 — invent allowed until catchup "
                                       "expires)"),
              1);
    // 1000 + 1600 = 2600 ms have gone by since arming, past the 2500 ms of the catch-up, so the
    // lead of 12 is refused again.
    g_host.now += 1600;
    EXPECT_EQ(miss(100, 114, 112, 4), "cushion_rebuild") << "the catch-up ran out";
    // A lead between the achievable one and D rebuilds after 400 ms.
    pre(100, 100, 105);
    EXPECT_EQ(count_prefix(lines.take(), "rbe: cushion rebuilt ACH remote_lead=5 achievable=5 D=6 transit_est=0.00 "
                                         "held="),
              1);
  });
}

TEST(RbeSched, GapOneShrinkAfterTenExpiries) {
  for (bool hit_between : {false, true}) {
    in_child({{"RBE_RB_GAP1_GRACE_MS", "20"}}, [hit_between] {
      BindOpts o;
      o.rtt = true;
      g_host.rtt = 20;
      bind(o);
      Lines lines;
      for (uint32_t i = 0; i < 10; i++) {
        // A hit after five expiries breaks the run, leaving 5 + 5 instead of 10 in a row, so the
        // grace must keep its full length.
        if (hit_between && i == 5) rbe_sched_note_remote_hit();
        const uint32_t wire = 61 + i;
        EXPECT_EQ(miss(wire, wire, wire - 1, 8), "gap1_grace");
        g_host.now += 20;
        EXPECT_EQ(miss(wire, wire, wire - 1, 8), "GAP1_LEGACY");
        g_host.now += 80;
      }
      std::string out = lines.take();
      EXPECT_EQ(count_line(out, "rbe: gap1 invent grace cap=20 ms (RBE_RB_GAP1_GRACE_MS override; adaptive split "
                                "disabled)"),
                1);
      EXPECT_EQ(count_line(out, "rbe: gap1 invent grace SHRINK 6ms for 1000ms (stall expired into invent "
                                "repeatedly; trusted RTT only)"),
                hit_between ? 0 : 1)
          << out;
      // This wire comes 80 ms after the last expiry, inside the 1000 ms for which the shrink
      // holds. The two misses 1 ms apart make the scheduler print its budget, 6 ms after the
      // shrink and the cap of 20 without it.
      miss(71, 71, 70, 8);
      g_host.now += 1;
      miss(71, 71, 70, 8);
      out = lines.take();
      EXPECT_NE(out.find(hit_between ? "cap=20) slot=1 wire=71" : "rbe: invent grace budget=6 ms"),
                std::string::npos)
          << out;
    });
  }
}

// Admitted ticks for auto delay: 4 ms apart, a new wire every fourth (E = 16).
struct AutoDelayRun {
  uint32_t sim = 1000;
  void ticks(int n, int32_t lead, int miss_every_wire = 0) {
    for (int i = 0; i < n; i++) {
      const uint32_t wire = sim / 4;
      pre(sim, wire, uint32_t(int32_t(sim) + lead));
      // Asks for a miss on the first tick of each wire divisible by the given number. With 5 that
      // is one miss in 20 ticks, or every 80 ms.
      if (miss_every_wire && sim % 4 == 0 && (wire % uint32_t(miss_every_wire)) == 0) {
        // Set just around the miss so that it ends as a lockstep stall and not as an invented
        // input; the ticks before and after run normally.
        g_host.lockstep = true;
        miss(sim, wire + 1000000, sim + 2, 8);  // a wire of its own: counted once
        g_host.lockstep = false;
        pending = g_host.now;
      }
      // The hit follows five ticks after the miss, 5 * 4 = 20 ms, which is the lateness the
      // proposal line reports. It comes well before the next miss, so pending holds one at a time.
      if (pending && g_host.now - pending >= 20) {
        rbe_sched_note_remote_hit();
        pending = 0;
      }
      g_host.now += 4;
      sim++;
    }
  }
  void evaluate() {
    // Jumps just past five seconds after the previous evaluation. The caller must set last_eval
    // before the first use, and the ticks run in between must take less than 5001 ms or the clock
    // would go backwards.
    g_host.now = last_eval + 5001;
    last_eval = g_host.now;
    // Shows the last tick again instead of a new one, so the evaluation is triggered without
    // adding a tick to the window being judged.
    pre(sim - 1, (sim - 1) / 4, sim + 1);
  }
  uint32_t pending = 0;
  uint32_t last_eval = 0;
};

TEST(RbeSched, AutoDelayProposesFromMissesAndLateness) {
  in_child({}, [] {
    SessionPair pair;
    ASSERT_TRUE(pair.start(6));
    g_host.session = pair.s[0];
    g_host.delay = 6;
    BindOpts o;
    o.session = true;
    bind(o);
    Lines lines;
    AutoDelayRun run;
    run.last_eval = g_host.now;
    run.ticks(1, 2);  // the first evaluation, of nothing
    run.ticks(119, 2, 5);
    run.evaluate();
    std::string out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: auto delay ON (D provisioned from arrival misses/lateness, host-proposed; "
                              "RBE_RB_AUTO_DELAY=0 off)"),
              1);
    EXPECT_EQ(count_prefix(out, "rbe: auto delay 6"), 0) << "119 ticks are too few";
    // These are ticks 1120 to 1719. Misses fall on multiples of 20, from 1120 to 1700, which makes
    // 30 of 600, or 50 per mille, and the last hit at 1705 is still inside the window.
    run.ticks(600, 2, 5);
    run.evaluate();
    out = lines.take();
    EXPECT_EQ(count_line(out, "rbe: auto delay 6 → 8 (arrival: miss=30/600 (50‰) late avg=20ms max=20ms n=30 "
                              "lead_avg=2.00 transit_est=3.00 ticks)"),
              1)
        << out;
    pair.settle();
    EXPECT_EQ(vnet_session_committed_delay(pair.s[1]), 8);
  });
}

TEST(RbeSched, AutoDelayLowersOnlyAfterThreeAgreeingWindowsAnd30Seconds) {
  in_child({}, [] {
    SessionPair pair;
    ASSERT_TRUE(pair.start(8));
    g_host.session = pair.s[0];
    g_host.delay = 8;
    BindOpts o;
    o.session = true;
    bind(o);
    Lines lines;
    AutoDelayRun run;
    run.last_eval = g_host.now;
    run.ticks(1, 4);
    std::vector<int> lowered_at;
    for (int window = 1; window <= 9; window++) {
      run.ticks(130, 4);
      run.evaluate();
      const std::string out = lines.take();
      // Both steps are accepted because the delay is 8 before the first change and 7 before the
      // second.
      if (count_prefix(out, "rbe: auto delay 8 → 7") || count_prefix(out, "rbe: auto delay 7 → 6")) {
        lowered_at.push_back(window);
        g_host.delay--;  // the session commits it
      }
    }
    // Third agreeing window; then 30 s must pass since that change.
    EXPECT_EQ(lowered_at, (std::vector<int>{3, 9}));
  });
}

TEST(RbeSched, CrossPlatformPacingLineOnlyForExactlyOne) {
  for (const char* v : {"1", "yes"}) {
    in_child({{"PSX_NETPLAY_CROSS_OS_PACING_DIAG", v}}, [v] {
      bind();
      Lines lines;
      pre(5, 5, 7);
      const std::string out = lines.take();
      // Unlike a general on/off reading, "yes" must leave this line out, so the expected count is
      // 1 for "1" and 0 for the other value.
      const bool on = std::string(v) == "1";
      EXPECT_EQ(count_line(out, "rbe: cross_os_pacing platform=linux slot=0 sim=5 hr=7 remote_lead=2 D=4 P=8 "
                                "tip_ema=0 tip_age=0 debt_ms=0 d_debt_added=0 d_invent_gap1=0 gap2=0 gap3+=0 grace=0 "
                                "tip_stale=0 runway=0 cushion_wait=0 stall=- freeze=0 cushion=0"),
                on ? 1 : 0)
          << out;
    });
  }
}

}  // namespace
