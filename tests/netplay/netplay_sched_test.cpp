// The admission scheduler's binding as start and shutdown leave it, and the
// gates' answers from the rollback core's state (scripted here).
#include <gtest/gtest.h>
#include <stdio.h>

#include <optional>
#include <string>

#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_sched.h"
#include "tests/host/host_env.h"

namespace {

// What the scheduler was last handed: nullopt before any bind, a binding of
// null slots after an unbind.
std::optional<RbeSchedBinding> g_bound;
// Each wrapper below returns one of these, so a test scripts the core by assigning them. They
// outlive a test, which is why the tests clear them at their start or end.
int g_rb_active = 0, g_boot_gate = 0, g_media = 0, g_hold = 0, g_sticky = 0, g_settle = 0;

}  // namespace

extern "C" void __real__Z14rbe_sched_bindPK15RbeSchedBinding(const RbeSchedBinding* b);
// The linker's wrap option sends calls to rbe_sched_bind here. The symbol is the mangled C++ name,
// so renaming the function or changing its parameter type needs the same change in both names. The
// copy is taken first and the call is then forwarded, so the scheduler is really bound.
extern "C" void __wrap__Z14rbe_sched_bindPK15RbeSchedBinding(const RbeSchedBinding* b) {
  g_bound = b ? *b : RbeSchedBinding{};
  __real__Z14rbe_sched_bindPK15RbeSchedBinding(b);
}
extern "C" {
// These stand in for functions with C linkage, so their names carry no mangling, and none of them
// forwards to the real core.
int __wrap_psx_netplay_rb_active(void) { return g_rb_active; }
int __wrap_psx_netplay_rb_boot_dig0_gate(void) { return g_boot_gate; }
int __wrap_psx_netplay_rb_fmv_media_active(void) { return g_media; }
int __wrap_psx_netplay_rb_fmv_desync_hold(void) { return g_hold; }
int __wrap_psx_netplay_rb_post_fmv_heal_sticky(void) { return g_sticky; }
int __wrap_psx_netplay_rb_fmv_settle_active(void) { return g_settle; }
}

namespace {

// Compares the whole struct as bytes, so a field added to RbeSchedBinding later is covered without
// a change here.
bool all_empty(const RbeSchedBinding& b) {
  const RbeSchedBinding zero{};
  return memcmp(&b, &zero, sizeof b) == 0;
}

PsxNetplayConfig lan_config() {
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  // Port 0 lets the system pick a free port, so runs do not collide. The peer is in a range
  // reserved for documentation, so no real machine is addressed.
  snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
  snprintf(c.peer, sizeof c.peer, "192.0.2.1:9");  // not loopback: no core pinning
  return c;
}

TEST(NetplaySched, StartBindsShutdownUnbinds) {
  struct Case {
    const char* force_turn_env;  // null: unset
    int force_turn_cfg, relay;
  };
  // The variable outranks the config field: "1" gives a relay with the field at 0, and "0" gives
  // none with the field at 1. Unset, the field decides. "yes" does not switch the relay on.
  const Case cases[] = {{nullptr, 0, 0}, {nullptr, 1, 1}, {"1", 0, 1}, {"0", 1, 0}, {"yes", 0, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.force_turn_env ? k.force_turn_env : "(unset)") + " " + std::to_string(k.force_turn_cfg));
    tw_test::EnvGuard env;
    if (k.force_turn_env)
      env.set("PSX_NET_FORCE_TURN", k.force_turn_env);
    else
      env.unset("PSX_NET_FORCE_TURN");
    PsxNetplayConfig c = lan_config();
    c.force_turn = k.force_turn_cfg;
    c.delay = 3;
    c.prediction = 40;
    // Without this the unbind recorded by the previous case would satisfy the check after start.
    g_bound.reset();
    ASSERT_EQ(psx_netplay_start(&c), 0);
    ASSERT_TRUE(g_bound.has_value());
    // Copied because shutdown overwrites g_bound, while the last check of the loop still needs the
    // session_ref from before it.
    const RbeSchedBinding b = *g_bound;
    // The session holder reads the live session; the driver's fields behind
    // the pointers hold what start settled.
    ASSERT_NE(b.session_ref, nullptr);
    EXPECT_EQ(*b.session_ref, netplay_session());
    EXPECT_EQ(*b.delay_ref, 3);
    // The 40 asked for is cut to 16, while the delay of 3 passes unchanged.
    EXPECT_EQ(*b.prediction_ref, 16);
    EXPECT_EQ(*b.local_seat_ref, 0);
    EXPECT_EQ(b.relay, uintptr_t(k.relay));
    EXPECT_EQ(b.rollback_flag_ref, nullptr);
    EXPECT_EQ(b.user, nullptr);
    EXPECT_EQ(b.now_ms, &np_gate_now_ms);
    EXPECT_EQ(b.pre_admit_hold, &np_gate_pre_admit_hold);
    EXPECT_EQ(b.replay_ticks_total, &np_gate_replay_ticks_total);
    psx_netplay_shutdown();
    ASSERT_TRUE(g_bound.has_value());
    EXPECT_TRUE(all_empty(*g_bound));
    EXPECT_EQ(*b.session_ref, nullptr) << "the holder outlives the match and reads no session";
  }
}

TEST(NetplaySched, GatesInDelayMode) {
  g_rb_active = g_boot_gate = g_media = g_hold = g_sticky = g_settle = 0;
  EXPECT_FALSE(np_gate_episode_active(nullptr));
  EXPECT_FALSE(np_gate_tip_holding(nullptr));
  EXPECT_FALSE(np_gate_media_active(nullptr));
  EXPECT_FALSE(np_gate_desync_hold(nullptr));
  EXPECT_EQ(np_gate_episode_count(nullptr), 0u);
  const uint32_t a = np_gate_now_ms(nullptr);
  // Unsigned subtraction stays right when the millisecond counter wraps: from 0xFFFFFFFE to 3 is
  // 5. A reading from an unrelated clock would almost surely land outside the 1000.
  EXPECT_LE(rbe_mono_ms() - a, 1000u) << "the library's clock";
}

TEST(NetplaySched, PreAdmitHoldOnlyForTickOne) {
  struct Case {
    uint32_t sim;
    int gate, episode;
    bool hold;
  };
  // The hold needs all three conditions: tick 1, the boot gate set and no episode active. Every
  // other row breaks one of them.
  const Case cases[] = {
      {1, 1, 0, true}, {0, 1, 0, false}, {2, 1, 0, false}, {1000, 1, 0, false},
      {1, 0, 0, false}, {1, 1, 1, false},
  };
  for (const Case& k : cases) {
    g_boot_gate = k.gate;
    g_rb_active = k.episode;
    // A marker that shows the gate writes the tag only when it holds.
    const char* tag = "before";
    EXPECT_EQ(np_gate_pre_admit_hold(nullptr, k.sim, 77, &tag), k.hold) << k.sim << " " << k.gate << k.episode;
    EXPECT_STREQ(tag, k.hold ? "boot_dig0_wait" : "before");
    EXPECT_EQ(np_gate_pre_admit_hold(nullptr, k.sim, 77, nullptr), k.hold);
  }
  g_boot_gate = g_rb_active = 0;
}

TEST(NetplaySched, LockstepStallTagInPriorityOrder) {
  struct Case {
    int media, hold, sticky, settle;
    const char* tag;
  };
  // Each row clears the highest flag of the row before, so it shows that the next one wins over
  // all those below it. With none set the general tag is left.
  const Case cases[] = {
      {1, 1, 1, 1, "fmv_media"},   {0, 1, 1, 1, "fmv_desync_hold"}, {0, 0, 1, 1, "heal_sticky"},
      {0, 0, 0, 1, "fmv_settle"},  {0, 0, 0, 0, "fmv_lockstep"},
  };
  for (const Case& k : cases) {
    g_media = k.media, g_hold = k.hold, g_sticky = k.sticky, g_settle = k.settle;
    EXPECT_STREQ(np_gate_lockstep_stall_tag(nullptr), k.tag);
  }
  g_media = g_hold = g_sticky = g_settle = 0;
}

}  // namespace
