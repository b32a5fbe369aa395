// Rollback through video on the rollback driver without a live peer, with
// the media predicate scripted: the windows after a movie (unsafe ticks, no
// invention, early and unmatched release, the desync hold and its expiry),
// the media keyframe switch and snapshot interval, the heartbeat, heal
// requests with their loop cap, platform non-determinism and the fork
// acceptance, and the keyframe probe answer and install check; then a
// keyframe episode between the two seats of a session pair.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/machine/memory.h"
#include "host/startup/front_calls.h"
#include "host/hooks/netplay_calls.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/session/psx_netplay.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_episode.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_statesync.h"
#include "tests/host/guest_program.h"
#include "tests/net/session_pipe.h"
#include "tests/netplay/rb_bound_core.h"
#include "ui/boot_state.h"

namespace {
bool g_media_scripted = false;
bool g_media = false;
}  // namespace

extern "C" {
// The scheduler binding tests script these three; here the real answers.
int __real_psx_netplay_rb_fmv_desync_hold(void);
int __real_psx_netplay_rb_post_fmv_heal_sticky(void);
int __real_psx_netplay_rb_fmv_settle_active(void);
int __real_psx_netplay_rb_media_now(void);
int __wrap_psx_netplay_rb_media_now(void) { return g_media_scripted ? (g_media ? 1 : 0) : __real_psx_netplay_rb_media_now(); }
}

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

class RbMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("PSX_NET_FMV_MEDIA_KF");
    unsetenv("PSX_NET_FMV_SNAP_INTERVAL");
    reload_env();
    PsxNetplayConfig c;
    psx_netplay_config_defaults(&c);
    c.enabled = 1;
    c.mode = 1;
    c.delay = 0;
    snprintf(c.bind, sizeof c.bind, "127.0.0.1:0");
    snprintf(c.peer, sizeof c.peer, "192.0.2.1:9");  // nobody answers
    CaptureStderr();
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_netplay_start(&c), 0);
    testing::internal::GetCapturedStdout();
    GetCapturedStderr();
    psx_netplay_bind_cpu(&cpu_);
    hc_ = psx_netplay_hash_confirm();
    ASSERT_NE(hc_, nullptr);
    g_media_scripted = true;
    g_media = false;
  }
  void TearDown() override {
    g_media_scripted = false;
    psx_netplay_bind_cpu(nullptr);
    CaptureStderr();
    psx_netplay_shutdown();
    GetCapturedStderr();
    unsetenv("PSX_NET_FMV_MEDIA_KF");
    unsetenv("PSX_NET_FMV_SNAP_INTERVAL");
    reload_env();
  }
  static void reload_env() {
    psx_netplay_rb_env_reload();
    psx_netplay_rb_media_env_reload();
  }
  void at(uint32_t tick) { vnet_session_set_sim_tick(netplay_session(), tick); }
  // One admitted tick: the local digest of the tick before, the peer's when
  // it is delivered (a withheld one leaves the cores unconfirmed; over a slow
  // link the peer's digests trail by `lag` ticks), then the admission's
  // question.
  bool tick(uint32_t sim, bool media, bool peer, uint32_t lag = 0) {
    at(sim);
    g_media = media;
    if (sim) {
      rbe_hc_note_local(hc_, sim - 1, 0xABCD0000u + sim);
      if (peer && sim > lag) rbe_hc_note_peer(hc_, sim - 1 - lag, 0xABCD0000u + sim - lag);
    }
    return rb_in_fmv_lockstep_window() != 0;
  }
  // Media plays from..to-1 and ends at to.
  void movie(uint32_t from, uint32_t to) {
    for (uint32_t t = from; t < to; t++) tick(t, true, true);
  }
  CPUState cpu_{};
  RbeHashConfirm* hc_ = nullptr;
};

constexpr uint32_t kE = 400;  // media end

TEST_F(RbMedia, AfterAMovieTheLockstepHoldsAndReleases) {
  struct Case {
    const char* what;
    uint32_t peer_from;     // the cores agree from this tick on (0 = never)
    uint32_t release_at;    // the tick of the RELEASE line
    bool unmatched;         // released with the desync hold
    uint32_t invent_from;   // first tick outside the lockstep window
    uint32_t lag = 0;       // the peer's digests trail by this many ticks
    int polls = 1;          // admission questions per tick
  };
  const Case cases[] = {
      {"cores match throughout", kE + 1, kE + 180, false, kE + 180 + 64},
      {"cores match late", kE + 240, kE + 240 + 15, false, kE + 240 + 15 + 64},
      {"cores never match", 0, kE + 300, true, kE + 300 + 600},
      // Over a slow link the peer's digest of a tick arrives ticks after it
      // ran, and the admission asks several times while it waits: equal
      // cores still release at the minimum, not at MAX with the hold.
      {"cores match over a slow link", kE + 1, kE + 180, false, kE + 180 + 64, 9, 3},
      {"cores forked over a slow link", kE + 1, kE + 300, true, kE + 300 + 600, 9, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    psx_netplay_rb_media_reset();
    g_rbc.fmv_settle_until = g_rbc.fmv_lockstep_until = g_rbc.fmv_media_end_sim = 0;
    g_rbc.fmv_media_lo = g_rbc.fmv_media_hi = 0;
    g_rbc.was_in_fmv = 0;
    g_rbc.rewind_cooldown_until = 0;
    rbe_hc_reset(hc_);
    CaptureStderr();
    movie(300, kE);
    uint32_t first_free = 0, release = 0;
    for (uint32_t t = kE; t <= kE + 1000; t++) {
      const bool peer = k.peer_from && t >= k.peer_from;
      // A late agreement: confirmation restarts there (as after a keyframe).
      if (k.peer_from > kE + 1 && t == k.peer_from) rbe_hc_prime_after(hc_, t - 2);
      bool held = tick(t, false, peer, k.lag);
      for (int q = 1; q < k.polls; q++) held = rb_in_fmv_lockstep_window() != 0;
      // A forked core: this machine's digest of E + 20 differs from the
      // peer's, which arrives later.
      if (k.unmatched && peer && k.lag && t == kE + 21) rbe_hc_note_local(hc_, kE + 20, 0xDEADBEEFu);
      if (!held && !first_free) first_free = t;
      if (!release && g_rbm.lockstep_released) release = t;
      if (t < kE + 180) {
        EXPECT_TRUE(held) << "no guessed input before E+180, tick " << t;
      }
    }
    const std::string log = GetCapturedStderr();
    // Cores that never rematched within the hold are apart for good.
    EXPECT_EQ(psx_netplay_rb_fmv_desync_unhealed(), k.unmatched ? 1 : 0);
    EXPECT_EQ(release, k.release_at) << log.substr(0, 4000);
    EXPECT_EQ(first_free, k.invent_from);
    EXPECT_EQ(count(log, "tarnwheel: rb FMV rewind-defer ON (depth24/mdec; no invent)\n"), 1u);
    EXPECT_NE(log.find("tarnwheel: rb FMV settle until sim=424 invent_hold=580 dense_lockstep min=580 max=700 "
                       "confirm=16 (no invent through lockstep MIN — covers loading tip+1; hc primed)\n"),
              std::string::npos);
    const std::string rel = "tarnwheel: rb FMV lockstep RELEASE sim=" + std::to_string(k.release_at) + " ";
    ASSERT_NE(log.find(rel), std::string::npos) << log.substr(0, 4000);
    const std::string line = log.substr(log.find(rel), log.find('\n', log.find(rel)) - log.find(rel));
    if (k.unmatched) {
      EXPECT_NE(line.find("cap=700 dense_until=828 (unlock_grace=64; promote_sweep; MAX unmatched; DESYNC hold — invent "
                          "off until rematch)"),
                std::string::npos)
          << line;
      EXPECT_NE(log.find("tarnwheel: rb rewind cooldown until sim=1300 (FMV lockstep MAX unmatched (cores never "
                         "confirmed))\n"),
                std::string::npos);
      EXPECT_NE(log.find("tarnwheel: rb DESYNC — FMV lockstep MAX unmatched sim=700 streak=0 cap=700"), std::string::npos);
      EXPECT_NE(log.find("tarnwheel: rb FMV DESYNC invent-hold cleared (invent-hold expired (no rematch))\n"),
                std::string::npos);
      // Waiting for confirmation extended the lockstep one tick at a time.
      EXPECT_NE(log.find("tarnwheel: rb FMV lockstep EXTEND until=581 sim=580 streak=0 (waiting core confirm)\n"),
                std::string::npos);
    } else {
      EXPECT_NE(line.find("(unlock_grace=64; promote_sweep; cores matched; invent off through unlock_grace)"),
                std::string::npos)
          << line;
      EXPECT_EQ(log.find("DESYNC"), std::string::npos);
    }
  }
}

TEST_F(RbMedia, TicksUpToTheSettleEndAreUnsafe) {
  CaptureStderr();
  movie(300, kE);
  EXPECT_EQ(rb_fmv_tick_unsafe_for_episode(350), 1) << "during media every tick";
  tick(kE, false, true);
  GetCapturedStderr();
  const struct {
    uint32_t tick;
    int unsafe;
  } cases[] = {{299, 0}, {300, 1}, {399, 1}, {kE, 1}, {kE + 24, 1}, {kE + 25, 0}, {kE + 200, 0}};
  for (const auto& k : cases) EXPECT_EQ(rb_fmv_tick_unsafe_for_episode(k.tick), k.unsafe) << k.tick;
  EXPECT_EQ(__real_psx_netplay_rb_fmv_settle_active(), 1);
  at(kE + 24);
  EXPECT_EQ(__real_psx_netplay_rb_fmv_settle_active(), 0);
  // With media keyframes on, an episode into media is carried by a keyframe.
  EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(kE), 0);
}

TEST_F(RbMedia, TheMediaKeyframeSwitchAndTheSnapshotInterval) {
  struct Case {
    const char* kf;  // null: unset
    const char* interval;
    int media_kf;
    uint32_t snap_interval;
  };
  const Case cases[] = {
      {nullptr, nullptr, 1, 2}, {"1", "junk", 1, 2},    {"", "0", 1, 2},       {"no", "17", 1, 2},
      {"0", nullptr, 0, 4},     {"0abc", "junk", 0, 4}, {"00", "-3", 0, 4},    {"0", "3", 0, 3},
      {"yes", "16", 1, 16},     {"0", "1", 0, 1},       {"0", " 3", 0, 4},     {"1", "3x", 1, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.kf ? k.kf : "(unset)") + " / " + (k.interval ? k.interval : "(unset)"));
    if (k.kf) setenv("PSX_NET_FMV_MEDIA_KF", k.kf, 1);
    else unsetenv("PSX_NET_FMV_MEDIA_KF");
    if (k.interval) setenv("PSX_NET_FMV_SNAP_INTERVAL", k.interval, 1);
    else unsetenv("PSX_NET_FMV_SNAP_INTERVAL");
    reload_env();
    EXPECT_EQ(psx_netplay_rb_fmv_media_kf_enabled(), k.media_kf);
    EXPECT_EQ(fmv_media_snap_interval(), k.snap_interval);
    psx_netplay_rb_media_reset();
    CaptureStderr();
    tick(500, true, true);
    // Rewinds wait out media only without keyframes.
    EXPECT_EQ(psx_netplay_rb_fmv_defer_rewind(), k.media_kf ? 0 : 1);
    EXPECT_EQ(psx_netplay_rb_fmv_episode_unsafe(500), k.media_kf ? 0 : 1);
    tick(501, false, true);
    // Heals after a movie exist only with keyframes.
    EXPECT_EQ(rb_post_fmv_heal_eligible(), k.media_kf);
    psx_netplay_rb_request_post_fmv_heal_kf();
    EXPECT_EQ(g_rbm.request_post_fmv_heal, k.media_kf);
    EXPECT_EQ(rb_want_heal_kf(600, 501), k.media_kf);
    GetCapturedStderr();
  }
}

TEST_F(RbMedia, TheHeartbeatIsOncePerMultipleOf32) {
  CaptureStderr();
  for (uint32_t t = 1; t <= 130; t++)
    for (int pass = 0; pass < 3; pass++) tick(t, true, true);
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(count(log, "tarnwheel: rb FMV media sim="), 4u) << log;
  for (uint32_t t : {32u, 64u, 96u, 128u})
    EXPECT_NE(log.find("tarnwheel: rb FMV media sim=" + std::to_string(t) + " depth24="), std::string::npos) << t;
}

TEST_F(RbMedia, HealRequestsAndTheirLoopCap) {
  struct Case {
    const char* what;
    uint32_t sim;
    bool media;
    uint32_t loops;
    bool platform;
    bool requested;
  };
  const Case cases[] = {
      {"during media", kE - 1, true, 0, false, false},
      {"just after the movie", kE + 10, false, 0, false, true},
      {"at the end of eligibility", kE + 364, false, 0, false, true},
      {"past eligibility", kE + 365, false, 0, false, false},
      {"looping at one fork", kE + 10, false, 4, false, false},
      {"three loops are still allowed", kE + 10, false, 3, false, true},
      {"looping in the platform state", kE + 10, false, 4, true, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    psx_netplay_rb_media_reset();
    g_rbc.was_in_fmv = 0;
    g_rbc.fmv_platform_nondet = 0;
    CaptureStderr();
    movie(kE - 20, kE);
    tick(kE, false, false);  // ends; no peer digests, so no release before E+300
    if (k.media) tick(k.sim, true, false);
    at(k.sim);
    g_media = k.media;
    g_rbm.post_fmv_heal_loop_count = k.loops;
    g_rbm.post_fmv_heal_loop_fork = k.loops ? kE + 5 : 0;
    g_rbc.fmv_platform_nondet = k.platform ? 1 : 0;
    psx_netplay_rb_request_post_fmv_heal_kf();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(g_rbm.request_post_fmv_heal != 0, k.requested);
    EXPECT_EQ(log.find("tarnwheel: rb post-FMV heal KF requested (hc-fork / silent core fork; sticky_until=0 loop=") !=
                  std::string::npos,
              k.requested)
        << log;
  }
  g_rbc.fmv_platform_nondet = 0;
}

TEST_F(RbMedia, PlatformStateKeepsTheHoldUntilTheForkIsAccepted) {
  const uint32_t tip = 1000, fork = 990;
  at(tip);
  CaptureStderr();
  rb_post_fmv_platform_nondet_enter(tip, fork, 0, "verify fork");
  std::string log = GetCapturedStderr();
  EXPECT_NE(log.find("tarnwheel: rb post-FMV heal sticky until sim=1300 (fork=990 tip=1000 — re-heal + invent hold)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tarnwheel: rb platform nondet keep-live pin=1000 fork=990 live=0 — invent off until rematch; KF "
                     "stream iv=16 (verify fork)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(g_rbm.platform_kf_next_sim, tip + 16);
  // No expiry while the platform state lasts.
  for (uint32_t t : {tip + 599, tip + 600, tip + 2000}) {
    at(t);
    EXPECT_EQ(__real_psx_netplay_rb_fmv_desync_hold(), 1) << t;
    EXPECT_EQ(rb_in_fmv_lockstep_window(), 1) << t;
  }
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(fork), 0);
  CaptureStderr();
  rb_post_fmv_platform_accept(tip, fork, "keep tick passed");
  log = GetCapturedStderr();
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(fork), 1);
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(tip), 0);
  EXPECT_EQ(__real_psx_netplay_rb_fmv_desync_hold(), 0);
  EXPECT_EQ(__real_psx_netplay_rb_post_fmv_heal_sticky(), 0);
  EXPECT_EQ(g_rbc.fmv_platform_nondet, 0);
  EXPECT_TRUE(rbe_hc_confirm_through(hc_, tip)) << "confirmation re-primed after the accepted tick";
  EXPECT_NE(log.find("tarnwheel: rb platform nondet cleared (keep tick passed)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tarnwheel: rb post-FMV heal sticky cleared (keep tick passed)\n"), std::string::npos);
  EXPECT_NE(log.find("tarnwheel: rb platform fork accepted through=1000 fork=990 (keep tick passed) — invent unlocked; "
                     "no re-heal for this tip+1\n"),
            std::string::npos);
}

TEST_F(RbMedia, TheBarrierReleasesTheHold) {
  at(800);
  g_rbm.unmatched_desync = 1;
  g_rbm.unmatched_desync_arm_sim = 700;
  g_rbc.rewind_cooldown_until = 1300;
  CaptureStderr();
  psx_netplay_rb_clear_fmv_desync_hold("netplay save complete");
  psx_netplay_rb_clear_fmv_desync_hold("netplay load sync");  // no hold: nothing
  const std::string log = GetCapturedStderr();
  EXPECT_EQ(log,
            "tarnwheel: rb FMV DESYNC invent-hold cleared (netplay save complete)\n"
            "tarnwheel: rb rewind cooldown cleared (netplay save complete)\n");
  EXPECT_EQ(g_rbc.rewind_cooldown_until, 0u);
}

// ---- Keyframes

constexpr uint32_t kLoad = 640;

std::string snapshot_bytes(const CPUState& cpu, uint32_t bios, uint32_t entry) {
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(boot_state_save_buffer(&cpu, bios, entry, &out, &len), 1);
  std::string s(reinterpret_cast<const char*>(out), len);
  free(out);
  return s;
}

void ring_put(uint32_t tick, const std::string& bytes) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes.size()));
  memcpy(copy, bytes.data(), bytes.size());
  ASSERT_EQ(rbe_snap_ring_store(psx_netplay_rb_ring(), tick, copy, bytes.size()), 1);
}

TEST_F(RbMedia, AProbeMatchesOnlyTheSameBytes) {
  std::string local(4096, '\0');
  for (size_t i = 0; i < local.size(); i++) local[i] = char(i * 7);
  ring_put(kLoad, local);
  const uint32_t crc = vnet_checksum(local.data(), local.size());
  struct Case {
    const char* what;
    bool episode;
    uint32_t size, crc;
    int match;
  };
  const Case cases[] = {
      {"outside a keyframe episode", false, uint32_t(local.size()), crc, 0},
      {"same size, other checksum", true, uint32_t(local.size()), crc ^ 1u, 0},
      {"other size, same checksum", true, uint32_t(local.size() - 1), crc, 0},
      {"the same bytes", true, uint32_t(local.size()), crc, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    g_rbc.media_kf_episode = k.episode ? 1 : 0;
    g_rbc.media_kf_ready = 0;
    g_rbc.episode_load_tick = kLoad;
    EXPECT_EQ(psx_netplay_rb_media_kf_probe_match(k.size, k.crc), k.match);
    EXPECT_EQ(g_rbc.media_kf_ready, k.match);
    EXPECT_EQ(psx_netplay_rb_media_kf_busy(), k.episode && !k.match ? 1 : 0);
    uint32_t size = 0, got = 0;
    EXPECT_EQ(psx_netplay_rb_media_crc_find(kLoad, &size, &got), k.match);
    EXPECT_EQ(g_rbc.media_crc_peer_match_through, k.match ? kLoad : 0u);
    if (k.match) {
      EXPECT_EQ(got, crc);
      ASSERT_EQ(g_rbc.pin_valid, 1);
      EXPECT_EQ(g_rbc.pin_tick, kLoad);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_rbc.pin_data), g_rbc.pin_size), local);
    }
  }
  g_rbc.media_kf_episode = g_rbc.media_kf_ready = 0;
}

TEST_F(RbMedia, AReceivedKeyframeIsInstalledOnlyAfterTheContainerCheck) {
  uint32_t bios = 0x1234ABCDu, entry = 0x80010000u, zero = 0, other_bios = 0x4321DCBAu;
  const std::string good = snapshot_bytes(cpu_, bios, entry);
  // A machine started without savestates set up (a BIOS boot has no entry
  // PC) makes and loads every snapshot with zeros.
  const std::string unconfigured = snapshot_bytes(cpu_, 0, 0);
  std::string corrupt = good;
  corrupt[3] ^= 0x5A;  // the container's header
  struct Case {
    const char* what;
    const std::string* bytes;
    uint32_t* bios;
    uint32_t* entry;
    bool installed;
  };
  const Case cases[] = {
      {"an intact keyframe", &good, &bios, &entry, true},
      {"corrupted in flight", &corrupt, &bios, &entry, false},
      {"made on a machine with another BIOS", &good, &other_bios, &entry, false},
      {"from a machine without an entry PC, here too", &unconfigured, &zero, &zero, true},
      {"from a machine without an entry PC, here one", &unconfigured, &bios, &entry, false},
      {"without a BIOS checksum to check against", &good, nullptr, &entry, false},
      {"without an entry PC to check against", &good, &bios, nullptr, false},
  };
  const PsxNetplayRbBinding saved = g_rbc.b;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    PsxNetplayRbBinding b = saved;
    b.bios_checksum = k.bios;
    b.entry_pc = k.entry;
    psx_netplay_rb_bind(&b);
    rb_pin_free();
    g_rbc.media_kf_episode = 1;
    g_rbc.media_kf_ready = 0;
    g_rbc.episode_load_tick = kLoad;
    CaptureStderr();
    EXPECT_EQ(psx_netplay_rb_media_kf_on_ready(reinterpret_cast<const uint8_t*>(k.bytes->data()), k.bytes->size()), 1);
    const std::string log = GetCapturedStderr();
    const std::string size = std::to_string(k.bytes->size());
    if (k.installed) {
      EXPECT_EQ(log, "tarnwheel: rb MEDIA-KF installed load=640 bytes=" + size + "\n");
      EXPECT_EQ(g_rbc.media_kf_ready, 1);
      EXPECT_EQ(g_rbc.pin_valid, 1);
      uint64_t got = 0;
      EXPECT_NE(rbe_snap_ring_peek(psx_netplay_rb_ring(), kLoad, &got), nullptr);
      EXPECT_EQ(got, k.bytes->size());
    } else {
      EXPECT_EQ(log.rfind("tarnwheel: rb MEDIA-KF install reject load=640 bytes=" + size + " — ", 0), 0u) << log;
      EXPECT_NE(log.find("tarnwheel: rb episode ABORT — MEDIA-KF install integrity reject\n"), std::string::npos) << log;
      EXPECT_EQ(g_rbc.media_kf_ready, 0);
      EXPECT_EQ(g_rbc.media_kf_episode, 0) << "the episode is over";
      EXPECT_EQ(g_rbc.pin_valid, 0) << "nothing was installed";
    }
  }
  psx_netplay_rb_bind(&saved);
  g_rbc.media_kf_episode = g_rbc.media_kf_ready = 0;
}

}  // namespace

TEST_F(RbMedia, TheAdmissionQuestionIsTheLockstepWindow) {
  struct Case {
    const char* what;
    bool media;
    uint32_t lockstep_until;
    uint32_t hold_armed;  // 0: no desync hold
    uint32_t sticky_until;
    uint32_t sim;
    int no_invent;
  };
  const Case cases[] = {
      {"nothing after a movie", false, 0, 0, 0, 2000, 0},
      {"media plays", true, 0, 0, 0, 2000, 1},
      {"inside the lockstep", false, 2100, 0, 0, 2000, 1},
      {"lockstep over", false, 2000, 0, 0, 2000, 0},
      {"desync hold", false, 0, 1900, 0, 2000, 1},
      {"desync hold expired", false, 0, 1400, 0, 2000, 0},
      // The heal's sticky window holds invention only while the peer is ahead.
      {"sticky window, peer not ahead", false, 0, 0, 2300, 2000, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    psx_netplay_rb_media_reset();
    g_rbc.was_in_fmv = k.media ? 1 : 0;
    g_rbc.fmv_media_end_sim = g_rbc.fmv_settle_until = 0;
    g_rbc.fmv_lockstep_until = k.lockstep_until;
    g_rbm.unmatched_desync = k.hold_armed ? 1 : 0;
    g_rbm.unmatched_desync_arm_sim = k.hold_armed;
    g_rbm.post_fmv_heal_sticky_until = k.sticky_until;
    at(k.sim);
    g_media = k.media;
    CaptureStderr();
    const int got = psx_netplay_rb_lockstep_no_invent();
    GetCapturedStderr();
    EXPECT_EQ(got, k.no_invent);
    EXPECT_EQ(got, rb_in_fmv_lockstep_window());
  }
}

TEST_F(RbMedia, ARestartOfTheCoreForgetsHoldsHealAndAcceptedFork) {
  at(900);
  g_rbm.unmatched_desync = 1;
  g_rbm.unmatched_desync_arm_sim = 800;
  g_rbm.post_fmv_heal_sticky_until = 1200;
  g_rbm.request_post_fmv_heal = 1;
  g_rbm.platform_accepted_fork = 850;
  CaptureStderr();
  psx_netplay_rb_start();  // what every match start runs
  GetCapturedStderr();
  EXPECT_EQ(g_rbm.unmatched_desync, 0);
  EXPECT_EQ(g_rbm.request_post_fmv_heal, 0);
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(850), 0);
  EXPECT_EQ(__real_psx_netplay_rb_post_fmv_heal_sticky(), 0);
  EXPECT_EQ(psx_netplay_rb_lockstep_no_invent(), 0);
}

TEST_F(RbMedia, ForkRecoveryLeavesAnAcceptedForkAlone) {
  const uint32_t fork = 500;
  struct Case {
    const char* what;
    uint32_t accepted;
    bool begins;
  };
  const Case cases[] = {{"no fork accepted", 0, true}, {"this fork accepted", fork, false}, {"another fork", 499, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    rbe_hc_reset(hc_);
    rbe_hc_prime_after(hc_, fork - 1);  // the next tick to confirm is the fork
    psx_netplay_hc_fork_recovery_clear();
    psx_netplay_rb_media_reset();
    g_rbm.platform_accepted_fork = k.accepted;
    rbe_hc_note_local(hc_, fork, 0x11111111u);
    rbe_hc_note_peer(hc_, fork, 0x22222222u);
    CaptureStderr();
    for (uint32_t t = 600; t <= 620; t++) {
      at(t);
      np_check_core_diverge();
    }
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(log.find("tarnwheel: rb hc-fork recovery begin t=500 ") != std::string::npos, k.begins) << log;
  }
}

TEST_F(RbMedia, ALoadSyncForgetsEverythingUnderAnOldTickNumber) {
  // The run before the load: a snapshot and a media checksum at tick 7, a
  // load queued for it, an episode's load tick, windows and holds far ahead.
  at(3000);
  const std::string old_snap = snapshot_bytes(cpu_, 0x1234u, 0x80010000u);
  ring_put(7, old_snap);
  rb_media_crc_note(7, uint32_t(old_snap.size()), 0xCAFEu);
  g_rbc.media_crc_peer_match_through = 7;
  g_rbc.pending_load_tick = 7;
  g_rbc.pending_load_valid = 1;
  g_rbc.episode_load_tick = 7;
  g_rbc.agreed_valid = 1;
  g_rbc.agreed_through = 2990;
  g_rbc.fmv_media_end_sim = 2900;
  g_rbc.fmv_lockstep_until = 3200;
  g_rbc.rewind_cooldown_until = 3400;
  g_rbm.unmatched_desync = 1;
  g_rbm.unmatched_desync_arm_sim = 2950;
  g_rbm.post_fmv_heal_sticky_until = 3300;
  g_rbm.platform_accepted_fork = 2980;
  const uint32_t epoch = g_rbc.epoch = 9;
  CaptureStderr();
  np_commit_load_sync();
  const std::string log = GetCapturedStderr();
  // Every tick restarts from 0.
  at(7);
  EXPECT_EQ(rbe_snap_ring_has(psx_netplay_rb_ring(), 7), 0) << "the old run's snapshot at the same tick number";
  EXPECT_EQ(psx_netplay_rb_snap_count(), 0u);
  EXPECT_EQ(psx_netplay_rb_load_pending(), 0);
  EXPECT_EQ(psx_netplay_rb_media_crc_count(), 0u);
  EXPECT_EQ(g_rbc.media_crc_peer_match_through, 0u);
  EXPECT_EQ(g_rbc.episode_load_tick, 0u);
  EXPECT_EQ(g_rbc.agreed_valid, 0);
  EXPECT_EQ(psx_netplay_rb_active(), 0);
  EXPECT_EQ(psx_netplay_rb_rewind_suppressed(), 0);
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(2980), 0);
  EXPECT_EQ(psx_netplay_rb_lockstep_no_invent(), 0) << "no window of the old run holds the new one";
  EXPECT_EQ(g_rbc.epoch, epoch) << "the epochs keep counting";
  EXPECT_NE(log.find("tarnwheel: rb FMV DESYNC invent-hold cleared (netplay load sync)\n"), std::string::npos) << log;
}

// ---- A keyframe episode between the two seats of a session pair: seat 0
// probes with its snapshot at the load tick and seals or sends it; the other
// seat answers, installs, loads, verifies and commits, or refuses a keyframe
// damaged on the way. One rollback core per process: each test plays one
// seat, the test plays the other end of the pair.

namespace {

constexpr uint32_t kMovieEnd = 400;
constexpr uint32_t kKfLoad = 404, kKfMismatch = 405, kKfSim = 408;
constexpr uint32_t kWord = 0x80100000u;  // a RAM word the keyframe carries
constexpr uint32_t kSafePc = 0x80010040u;

class RbMediaKf : public rb_test::BoundCore {
 protected:
  void SetUp() override {
    unsetenv("PSX_NET_FMV_MEDIA_KF");
    unsetenv("PSX_NET_FMV_SNAP_INTERVAL");
    psx_netplay_rb_env_reload();
    psx_netplay_rb_media_env_reload();
    std::string why;
    if (!prog_.load("netplay_fill.c", &why)) GTEST_SKIP() << why;
    ASSERT_TRUE(prog_.run());
    bios_ = 0x1234ABCDu;
    g_media_scripted = true;
    g_media = false;
  }
  void TearDown() override {
    g_media_scripted = false;
    rb_episode_enable_begin(0);
    CaptureStderr();
    psx_netplay_rb_shutdown();
    GetCapturedStderr();
    psx_netplay_rb_bind(nullptr);
    pair_.reset();
    // The door is open by default: a test after this one in the same
    // process begins episodes.
    rb_episode_enable_begin(1);
  }
  // The core plays `seat` on its end of a new pair, after a movie that
  // ended at kMovieEnd, at tick kKfSim.
  void become(uint32_t seat) {
    pair_.reset(new tw_test::SessionPair);
    ASSERT_TRUE(pair_->start(2));
    local_ = seat;
    session_ = pair_->s[seat];
    make_records();
    bind_core();
    cpu_ptr_ = &prog_.cpu;
    CaptureStderr();
    psx_netplay_rb_start();
    for (uint32_t t = 300; t <= kMovieEnd; t++) {
      vnet_session_set_sim_tick(session_, t);
      g_media = t < kMovieEnd;
      rb_fmv_tick_settle();
    }
    vnet_session_set_sim_tick(session_, kKfSim);
    GetCapturedStderr();
    rb_episode_enable_begin(1);
  }
  VNetSession* peer() { return pair_->s[1 - local_]; }
  // The machine as a container with this word at kWord.
  std::string machine(uint32_t word) {
    psx_write_word(kWord, word);
    CPUState copy = prog_.cpu;
    copy.pc = kSafePc;
    copy.gpr[31] = kSafePc;
    return snapshot_bytes(copy, bios_, entry_);
  }
  std::string pump() {
    CaptureStderr();
    psx_netplay_rb_pump();
    return GetCapturedStderr();
  }
  // Moves the pair's packets and runs the core's pump until `done` or 400
  // rounds; the core's log.
  template <typename Done>
  std::string exchange(Done done) {
    std::string log;
    for (int i = 0; i < 400 && !done(); i++) {
      pair_->pump();
      log += pump();
    }
    return log;
  }
  static bool active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }

  tw_test::GuestProgram prog_;
  std::unique_ptr<tw_test::SessionPair> pair_;
};

TEST_F(RbMediaKf, TheHostSealsOnAMatchingProbeAndSendsOnAMiss) {
  struct Case {
    const char* what;
    bool match;
    uint32_t bios, entry;
  };
  const Case cases[] = {
      {"the peer holds the same bytes", true, 0x1234ABCDu, 0x80010000u},
      {"the peer holds other bytes", false, 0x1234ABCDu, 0x80010000u},
      {"a machine without an entry PC (savestates never set up)", true, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const bool match = k.match;
    bios_ = k.bios;
    entry_ = k.entry;
    ASSERT_NO_FATAL_FAILURE(become(0));
    const std::string snap = machine(0xA5A5A5A5u);
    ring_put(kKfLoad, snap);
    const uint32_t crc = vnet_checksum(snap.data(), snap.size());
    // A fork shortly after the movie asks for a heal keyframe.
    CaptureStderr();
    psx_netplay_rb_request_post_fmv_heal_kf();
    ASSERT_EQ(psx_netplay_rb_begin_rewind(kKfMismatch, 1), 1);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("tarnwheel: rb begin post-FMV heal KF CAP target "), std::string::npos) << log;
    EXPECT_NE(log.find(" media_kf=1 heal=1 "), std::string::npos) << log;
    ASSERT_EQ(vnet_rb_get_load_tick(g_rbc.rb), kKfLoad);
    EXPECT_EQ(vnet_rb_get_target_tick(g_rbc.rb), kKfLoad) << "load, verify and commit only";
    // The BEGIN reaches the peer with the keyframe flag.
    pair_->pump();
    uint32_t epoch = 0, a = 0, b = 0, c = 0;
    uint8_t seat = 0, kind = 0, flags = 0;
    ASSERT_EQ(vnet_session_take_rb_sync(peer(), &epoch, &a, &b, &c, &seat, &kind, &flags), 1);
    EXPECT_EQ(kind, 1);
    EXPECT_EQ(flags & 4, 4);
    EXPECT_EQ(b, kKfLoad);
    // The probe carries the snapshot's size and checksum.
    log = pump();
    EXPECT_NE(log.find("tarnwheel: rb MEDIA-KF probe load=404 bytes=" + std::to_string(snap.size()) + " crc="),
              std::string::npos)
        << log;
    pair_->pump();
    uint32_t size = 0, value = 0;
    uint8_t slot = 0;
    ASSERT_EQ(vnet_session_state_probe_pending(peer(), &kind, &slot, &size, &value), 1);
    EXPECT_EQ(kind, 3);
    EXPECT_EQ(size, snap.size());
    EXPECT_EQ(value, crc);
    EXPECT_EQ(psx_netplay_rb_media_kf_busy(), 1) << "no keyframe before the answer";
    vnet_session_state_probe_reply(peer(), match ? 1 : 0);
    pair_->pump();
    log = pump();
    EXPECT_EQ(g_rbc.media_kf_ready, 1) << log;
    ASSERT_EQ(g_rbc.pin_valid, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(g_rbc.pin_data), g_rbc.pin_size), snap);
    if (match) {
      EXPECT_NE(log.find("tarnwheel: rb MEDIA-KF hash match load=404 — local pin sealed\n"), std::string::npos) << log;
      EXPECT_EQ(g_rbc.media_crc_peer_match_through, kKfLoad);
      EXPECT_EQ(vnet_session_state_transfer_id(session_), 0u) << "nothing travels";
    } else {
      EXPECT_NE(log.find("tarnwheel: rb MEDIA-KF transfer start load=404 bytes=" + std::to_string(snap.size()) + "\n"),
                std::string::npos)
          << log;
      std::string got;
      exchange([&] {
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        if (got.empty() && vnet_session_state_take_ready(peer(), &kind, &slot, &data, &n)) {
          got.assign(reinterpret_cast<const char*>(data), n);
          vnet_session_state_finish(peer(), 0);
        }
        return !got.empty() && vnet_session_state_transfer_id(session_) == 0;
      });
      EXPECT_EQ(got, snap) << "the peer received the snapshot";
      EXPECT_EQ(vnet_session_state_transfer_id(session_), 0u) << "the finished send freed the state channel";
      EXPECT_EQ(g_rbm.media_kf_sending, 0);
    }
    CaptureStderr();
    psx_netplay_rb_shutdown();
    GetCapturedStderr();
  }
}

TEST_F(RbMediaKf, TheOtherSeatInstallsLoadsVerifiesAndCommitsOrRefusesADamagedKeyframe) {
  enum Here { kSame, kOther, kNone };
  struct Case {
    const char* what;
    Here here;     // what the ring holds at the load tick
    bool damaged;  // the keyframe arrives with a broken container
  };
  const Case cases[] = {
      {"the same bytes here: the probe matches", kSame, false},
      {"another machine here: the keyframe travels", kOther, false},
      {"no snapshot here: the keyframe travels", kNone, false},
      {"damaged on the way", kOther, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(become(1));
    const std::string kf = machine(0xA5A5A5A5u);  // seat 0's machine at the load tick
    if (k.here == kSame) ring_put(kKfLoad, kf);
    if (k.here == kOther) ring_put(kKfLoad, machine(0x5A5A5A5Au));
    psx_write_word(kWord, 0x11111111u);  // the live machine
    const CPUState live = prog_.cpu;
    VNetSession* host = peer();
    const uint32_t epoch = (5u << 3) | 0u;
    vnet_session_send_rb_sync(host, epoch, kKfMismatch, kKfLoad, kKfLoad, 1, 1, 4);
    const RbeInputFrame row{kKfLoad, 0xFFFF, 0, 0, 0, 1, 0};
    vnet_session_send_rb_seal_rows(host, epoch, kKfLoad, kKfLoad, 0, 0, &row, 1);
    pair_->pump();
    std::string log = pump();
    ASSERT_TRUE(active()) << log;
    EXPECT_NE(log.find("tarnwheel: rb follow epoch=40 mismatch=405 load=404 target=404 media_kf=1 "), std::string::npos)
        << log;
    EXPECT_EQ(g_rbm.post_fmv_heal_kf, 1) << "a short episode after the movie heals";
    // The keyframe host's probe.
    ASSERT_EQ(vnet_session_state_probe(host, 3, 0, uint32_t(kf.size()), vnet_checksum(kf.data(), kf.size())), 0);
    int match = -1;
    log += exchange([&] { return vnet_session_state_probe_take_reply(host, &match) == 1; });
    vnet_session_state_probe_finish(host);
    EXPECT_EQ(match, k.here == kSame ? 1 : 0);
    if (!match) {
      std::string sent = kf;
      if (k.damaged) sent[3] ^= 0x5A;  // the container's header
      ASSERT_EQ(vnet_session_state_begin(host, 3, 0, sent.data(), uint32_t(sent.size())), 0);
      log += exchange([&] {
        if (vnet_session_state_take_ready(host, nullptr, nullptr, nullptr, nullptr)) vnet_session_state_finish(host, 0);
        return !psx_netplay_rb_media_kf_busy() && vnet_session_state_transfer_id(host) == 0;
      });
    }
    if (k.damaged) {
      EXPECT_EQ(log.find("tarnwheel: rb MEDIA-KF install reject load=404 bytes=" + std::to_string(kf.size()) + " — ") !=
                    std::string::npos,
                true)
          << log;
      EXPECT_NE(log.find("tarnwheel: rb episode ABORT — MEDIA-KF install integrity reject\n"), std::string::npos);
      EXPECT_FALSE(active());
      EXPECT_EQ(g_rbc.media_kf_ready, 0);
      CaptureStderr();
      try_apply_pending_load(&prog_.cpu);
      GetCapturedStderr();
      EXPECT_EQ(psx_read_word(kWord), 0x11111111u) << "the live machine is untouched";
      EXPECT_EQ(memcmp(&prog_.cpu, &live, sizeof live), 0);
      EXPECT_EQ(vnet_session_state_transfer_id(session_), 0u);
      CaptureStderr();
      psx_netplay_rb_shutdown();
      GetCapturedStderr();
      continue;
    }
    EXPECT_EQ(g_rbc.media_kf_ready, 1) << log;
    if (!match) {
      EXPECT_NE(log.find("tarnwheel: rb MEDIA-KF installed load=404 bytes=" + std::to_string(kf.size()) + "\n"),
                std::string::npos)
          << log;
    }
    // The load takes the keyframe.
    ASSERT_EQ(psx_netplay_rb_load_pending(), 1);
    CaptureStderr();
    try_apply_pending_load(&prog_.cpu);
    log = GetCapturedStderr();
    EXPECT_NE(log.find("tarnwheel: rb snap applied tick=404 pc=0x80010040 (resume deferred)\n"), std::string::npos)
        << log;
    EXPECT_EQ(psx_read_word(kWord), 0xA5A5A5A5u) << "seat 0's machine";
    // Baselines: the host's equals ours and carries the GO.
    pair_->pump();
    uint32_t e = 0, load = 0, dig = 0, rdy = 0, av = 0, aux = 0;
    ASSERT_EQ(vnet_session_take_rb_baseline(host, &e, &load, &dig, &rdy, &av, &aux), 1);
    EXPECT_EQ(load, kKfLoad);
    vnet_session_send_rb_baseline(host, epoch, kKfLoad, dig, 1, av, aux);
    pair_->pump();
    log = pump();
    EXPECT_NE(log.find("tarnwheel: rb replay empty span load=target=404 "), std::string::npos) << log;
    // The frame loop's resume leaves by the scheduler's long jump; its verify
    // step stands in for it here.
    ASSERT_EQ(g_rbc.empty_span_verify_pending, 1);
    g_rbc.pending_resume_valid = 0;
    g_rbc.empty_span_verify_pending = 0;
    CaptureStderr();
    psx_netplay_rb_enter_verify_at_tip(kKfLoad);
    GetCapturedStderr();
    pair_->pump();
    uint32_t tip = 0, post = 0, post_av = 0;
    uint8_t flag = 0;
    ASSERT_EQ(vnet_session_take_rb_post(host, &e, &tip, &post, &post_av, &flag), 1);
    EXPECT_EQ(tip, kKfLoad);
    vnet_session_send_rb_post(host, epoch, tip, post, post_av, 1);
    pair_->pump();
    log = pump();
    EXPECT_NE(log.find("tarnwheel: rb post-FMV heal KF tip=404 frontier="), std::string::npos) << log;
    EXPECT_NE(log.find("tarnwheel: rb episode commit through=404 (tip-hold)\n"), std::string::npos) << log;
    EXPECT_FALSE(active());
    EXPECT_EQ(g_rbc.agreed_through, kKfLoad);
    EXPECT_EQ(g_rbm.post_fmv_heal_kf, 0) << "the heal is concluded";
    CaptureStderr();
    psx_netplay_rb_shutdown();
    GetCapturedStderr();
  }
}

// Seat 0 sends keyframes from its own ring: a keyframe BEGIN whose load its
// ring no longer holds is refused (the peer ends the episode), not followed
// into a wait for a keyframe nobody will send.
TEST_F(RbMediaKf, TheKeyframeSeatRefusesAKeyframeEpisodeItHasNoSnapshotFor) {
  ASSERT_NO_FATAL_FAILURE(become(0));
  const uint32_t epoch = (5u << 3) | 1u;
  vnet_session_send_rb_sync(peer(), epoch, kKfMismatch, kKfLoad, kKfLoad, 1, 1, 4);
  pair_->pump();
  const std::string log = pump();
  EXPECT_FALSE(active()) << log;
  EXPECT_NE(log.find("tarnwheel: rb follow REFUSED epoch=41 load=404 — snap missing"), std::string::npos) << log;
  EXPECT_EQ(g_rbc.media_kf_episode, 0) << log;
}

TEST_F(RbMediaKf, PlainEpisodesStayOutOfTheLockstep) {
  struct Case {
    const char* what;
    uint32_t seat;         // the core's seat; 1: it follows the test's BEGIN
    const char* kf;        // PSX_NET_FMV_MEDIA_KF (null: unset)
    bool heal_requested;   // the leading side was asked for a heal
    uint32_t accepted;     // an accepted platform fork
    bool lockstep_over;    // the movie's windows are forgotten
    uint8_t flags;         // the followed BEGIN's flags
    const char* line;
    int begun;
  };
  const Case cases[] = {
      {"a plain begin in the lockstep", 0, nullptr, false, 0, false, 0,
       "tarnwheel: rb begin REFUSED mismatch=405 — FMV lockstep (no tip episode; admit waits for wire)\n", 0},
      {"keyframes off: a heal request does not help", 0, "0", true, 0, false, 0,
       "tarnwheel: rb begin REFUSED mismatch=405 — FMV lockstep (no tip episode; admit waits for wire)\n", 0},
      {"keyframes off, after the lockstep: no episode into the media range", 0, "0", false, 0, true, 0, nullptr, 0},
      {"the accepted platform fork", 0, nullptr, true, kKfMismatch, false, 0,
       "tarnwheel: rb begin REFUSED mismatch=405 — platform fork already accepted\n", 0},
      {"a heal request carries the begin", 0, nullptr, true, 0, false, 0,
       "tarnwheel: rb begin post-FMV heal KF CAP target ", 1},
      {"keyframes off: a keyframe BEGIN in the lockstep", 1, "0", false, 0, false, 4,
       "tarnwheel: rb follow REFUSED epoch=40 load=404 — FMV lockstep\n", 0},
      {"keyframes off: a keyframe BEGIN after the lockstep", 1, "0", false, 0, true, 4,
       "tarnwheel: rb follow REFUSED epoch=40 — MEDIA-KF disabled but peer requested media episode\n", 0},
      {"keyframes on: a plain BEGIN into the media range is followed with a keyframe", 1, nullptr, false, 0, false, 0,
       "tarnwheel: rb follow epoch=40 mismatch=405 load=404 target=404 media_kf=1 ", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.kf) setenv("PSX_NET_FMV_MEDIA_KF", k.kf, 1);
    else unsetenv("PSX_NET_FMV_MEDIA_KF");
    psx_netplay_rb_env_reload();
    psx_netplay_rb_media_env_reload();
    ASSERT_NO_FATAL_FAILURE(become(k.seat));
    ring_put(kKfLoad, machine(0xA5A5A5A5u));
    if (k.lockstep_over) {
      // Long after the movie: only its media range stays unsafe.
      psx_netplay_rb_media_reset();
      g_rbc.fmv_lockstep_until = 0;
      g_rbc.fmv_settle_until = 0;
    }
    g_rbm.request_post_fmv_heal = k.heal_requested ? 1 : 0;
    g_rbm.platform_accepted_fork = k.accepted;
    CaptureStderr();
    int begun = 0;
    if (k.seat == 0) {
      begun = psx_netplay_rb_begin_rewind(kKfMismatch, 1);
    } else {
      const uint32_t epoch = (5u << 3) | 0u;
      vnet_session_send_rb_sync(peer(), epoch, kKfMismatch, kKfLoad, kKfLoad, 1, 1, k.flags);
      pair_->pump();
      psx_netplay_rb_pump();
      begun = active() ? 1 : 0;
    }
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(begun, k.begun) << log;
    if (k.line) {
      EXPECT_NE(log.find(k.line), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("tarnwheel: rb begin REFUSED mismatch=405 — FMV media-range (lo=300 hi=400 "),
                std::string::npos)
          << log;
    }
    if (k.accepted) {
      EXPECT_EQ(g_rbm.request_post_fmv_heal, 0) << "the request for the accepted fork is dropped";
    }
    if (k.seat == 1 && !k.begun) {
      // Refused with a NACK.
      uint32_t e = 0, a = 0, b = 0, c = 0;
      uint8_t seat = 0, kind = 9, flags = 0;
      pair_->pump();
      ASSERT_EQ(vnet_session_take_rb_sync(peer(), &e, &a, &b, &c, &seat, &kind, &flags), 1);
      EXPECT_EQ(kind, 0);
      EXPECT_EQ(b, kKfLoad);
    }
    CaptureStderr();
    psx_netplay_rb_shutdown();
    GetCapturedStderr();
  }
  unsetenv("PSX_NET_FMV_MEDIA_KF");
  psx_netplay_rb_media_env_reload();
}

TEST_F(RbMediaKf, AHealThatLoopsAtOneForkTurnsIntoThePlatformState) {
  ASSERT_NO_FATAL_FAILURE(become(0));
  ring_put(kKfLoad, machine(0xA5A5A5A5u));
  std::string log;
  for (int attempt = 1; attempt <= 4; attempt++) {
    CaptureStderr();
    psx_netplay_rb_request_post_fmv_heal_kf();
    const int rc = psx_netplay_rb_begin_rewind(kKfMismatch, 1);
    if (rc) psx_netplay_rb_abort_episode("heal did not converge");
    log = GetCapturedStderr();
    EXPECT_EQ(rc, attempt < 4 ? 1 : 0) << attempt << log;
    if (attempt < 4) {
      EXPECT_NE(log.find("loop=" + std::to_string(attempt) + ")"), std::string::npos) << log;
    }
  }
  EXPECT_NE(log.find("tarnwheel: rb DESYNC — post-FMV heal loop storm fork=405 (4×) — tip+1 platform nondet; "
                     "keep-live KF stream, cooldown 600 ticks\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("tarnwheel: rb rewind cooldown until sim=1008 (DESYNC post-FMV heal loop storm)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(g_rbc.fmv_platform_nondet, 1);
  EXPECT_EQ(g_rbm.platform_keep_tick, kKfLoad);
  EXPECT_EQ(g_rbm.request_post_fmv_heal, 0);
  EXPECT_FALSE(active());
}

TEST_F(RbMediaKf, ThePlatformStateStreamsKeyframesUntilItAcceptsTheFork) {
  ASSERT_NO_FATAL_FAILURE(become(0));
  ring_put(kKfLoad, machine(0xA5A5A5A5u));
  CaptureStderr();
  rb_post_fmv_platform_nondet_enter(kKfLoad, kKfMismatch, kKfSim, "heal did not converge");
  GetCapturedStderr();
  // The cores still differ at the fork.
  rbe_hc_prime_after(hc_.get(), kKfMismatch - 1);
  rbe_hc_note_local(hc_.get(), kKfMismatch, 0x11111111u);
  rbe_hc_note_peer(hc_.get(), kKfMismatch, 0x22222222u);
  std::string log;
  // With local begins shut nothing streams: no line, no heal request.
  rb_episode_enable_begin(0);
  for (uint32_t t = kKfSim; t <= kKfSim + 64; t += 16) {
    vnet_session_set_sim_tick(session_, t);
    log += pump();
  }
  rb_episode_enable_begin(1);
  EXPECT_EQ(count(log, "tarnwheel: rb KF stream begin "), 0u) << log;
  EXPECT_EQ(g_rbm.request_post_fmv_heal, 0);
  EXPECT_EQ(g_rbm.platform_kf_stream_count, 0u);
  log.clear();
  uint32_t sim = kKfSim;
  for (int pass = 0; pass < 8 && g_rbc.fmv_platform_nondet; pass++) {
    vnet_session_set_sim_tick(session_, sim);
    log += pump();  // not yet: the next stream tick is 16 on
    sim += 16;
    vnet_session_set_sim_tick(session_, sim);
    log += pump();
    if (active()) {
      CaptureStderr();
      psx_netplay_rb_abort_episode("stream episode did not converge");
      GetCapturedStderr();
    }
  }
  for (uint32_t n = 1; n <= 6; n++) {
    const uint32_t at = kKfSim + 16 * n;
    EXPECT_NE(log.find("tarnwheel: rb KF stream begin fork=405 stream_mm=" + std::to_string(at) +
                       " sim=" + std::to_string(at) + " (platform nondet; stream=" + std::to_string(n) + ")\n"),
              std::string::npos)
        << n << log;
  }
  EXPECT_EQ(count(log, "tarnwheel: rb KF stream begin "), 6u) << "one episode per 16 ticks" << log;
  EXPECT_NE(log.find("tarnwheel: rb KF stream CAP fork=405 count=7 sim=" + std::to_string(kKfSim + 16 * 7) +
                     " — accept platform tip+1\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(psx_netplay_rb_platform_fork_accepted(kKfMismatch), 1);
  EXPECT_EQ(g_rbc.fmv_platform_nondet, 0);
  EXPECT_EQ(__real_psx_netplay_rb_fmv_desync_hold(), 0);
}

TEST_F(RbMediaKf, APlainEpisodeThatLoadsIntoMediaIsAbortedAndAKeyframeEpisodeIsNot) {
  struct Case {
    const char* what;
    bool keyframe;
  };
  // (With keyframes on, a plain BEGIN into the media range is followed with
  // a keyframe too.)
  for (const Case k : {Case{"a plain episode, keyframes off", false}, Case{"a keyframe episode", true}}) {
    SCOPED_TRACE(k.what);
    if (k.keyframe) unsetenv("PSX_NET_FMV_MEDIA_KF");
    else setenv("PSX_NET_FMV_MEDIA_KF", "0", 1);
    psx_netplay_rb_env_reload();
    psx_netplay_rb_media_env_reload();
    ASSERT_NO_FATAL_FAILURE(become(1));
    // Long after the movie; the peer's BEGIN is followed.
    psx_netplay_rb_media_reset();
    g_rbc.fmv_lockstep_until = g_rbc.fmv_settle_until = 0;
    const std::string snap = machine(0xA5A5A5A5u);
    ring_put(kKfLoad, snap);
    const uint32_t epoch = (5u << 3) | 0u;
    vnet_session_send_rb_sync(peer(), epoch, kKfMismatch, kKfLoad, kKfLoad, 1, 1, k.keyframe ? 4 : 0);
    const RbeInputFrame row{kKfLoad, 0xFFFF, 0, 0, 0, 1, 0};
    vnet_session_send_rb_seal_rows(peer(), epoch, kKfLoad, kKfLoad, 0, 0, &row, 1);
    pair_->pump();
    std::string log = pump();
    ASSERT_TRUE(active()) << log;
    if (k.keyframe) {
      ASSERT_EQ(psx_netplay_rb_media_kf_probe_match(uint32_t(snap.size()), vnet_checksum(snap.data(), snap.size())),
                1);
    }
    ASSERT_EQ(psx_netplay_rb_load_pending(), 1);
    // Video plays again by the time the load is taken.
    g_media = true;
    CaptureStderr();
    try_apply_pending_load(&prog_.cpu);
    log = GetCapturedStderr();
    g_media = false;
    EXPECT_NE(log.find("tarnwheel: rb FMV rewind-defer ON (depth24/mdec; media_kf=" + std::to_string(k.keyframe) +
                       ")\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(g_rbc.fmv_media_lo, 300u);
    EXPECT_EQ(log.find("tarnwheel: rb episode ABORT — episode load into FMV media (load=404)\n") != std::string::npos,
              !k.keyframe)
        << log;
    EXPECT_EQ(active(), k.keyframe);
    CaptureStderr();
    psx_netplay_rb_shutdown();
    GetCapturedStderr();
  }
  unsetenv("PSX_NET_FMV_MEDIA_KF");
  psx_netplay_rb_env_reload();
  psx_netplay_rb_media_env_reload();
}

// An episode's load replaces the whole machine at once, while the guest moves
// there only at the resume. An episode that ends in between must not hand the
// live run back with the loaded registers and memory under the interrupted
// frame's code position (on two loaded products a baseline mismatch with no
// snapshot below its fork cap did that, and the guest ran into data). The
// live run goes on from a whole machine: the realign the abort chose, or else
// this machine's own newest snapshot, whatever the fork cap says.
TEST_F(RbMediaKf, AnEpisodeEndingBeforeItsResumeLeavesAWholeMachine) {
  struct Case {
    const char* what;
    bool loaded;          // the episode's load was applied
    const char* reason;   // why it ends
    bool older_snap;      // the ring holds the live run's tick 392 below the fork cap
    uint32_t realign;     // the tick the live run goes on from (0: it stays live)
    uint32_t word;        // the RAM word of that machine
  };
  const Case cases[] = {
      {"a baseline mismatch with no snapshot below its fork cap", true,
       "baseline core mismatch load=404 local=00000001 peer=00000002", false, 407, 0x11111111u},
      {"a ready timeout with nothing agreed", true, "ready timeout (initiator never sent GO)", false, 407,
       0x11111111u},
      {"the realign the abort chose below the fork cap", true,
       "baseline core mismatch load=404 local=00000001 peer=00000002", true, 392, 0x22222222u},
      {"an episode that never loaded", false, "ready timeout (initiator never sent GO)", false, 0, 0x11111111u},
  };
  setenv("PSX_NET_FMV_MEDIA_KF", "0", 1);
  psx_netplay_rb_env_reload();
  psx_netplay_rb_media_env_reload();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(become(1));
    psx_netplay_rb_media_reset();
    g_rbc.fmv_lockstep_until = g_rbc.fmv_settle_until = 0;
    ring_put(kKfLoad, machine(0xA5A5A5A5u));
    // (An older snapshot taken before the follow would lower the frontier the
    // follower checks; it is stored once the episode runs.)
    const std::string older = machine(0x22222222u);
    ring_put(kKfSim - 1, machine(0x11111111u));  // the live run's newest
    psx_write_word(kWord, 0x11111111u);
    const uint32_t epoch = (5u << 3) | 0u;
    vnet_session_send_rb_sync(peer(), epoch, kKfMismatch, kKfLoad, kKfLoad, 1, 1, 0);
    const RbeInputFrame row{kKfLoad, 0xFFFF, 0, 0, 0, 1, 0};
    vnet_session_send_rb_seal_rows(peer(), epoch, kKfLoad, kKfLoad, 0, 0, &row, 1);
    pair_->pump();
    std::string log = pump();
    ASSERT_TRUE(active()) << log;
    if (k.loaded) {
      CaptureStderr();
      try_apply_pending_load(&prog_.cpu);
      log = GetCapturedStderr();
      ASSERT_NE(log.find("tarnwheel: rb snap applied tick=404 "), std::string::npos) << log;
      ASSERT_EQ(psx_read_word(kWord), 0xA5A5A5A5u);
    }
    if (k.older_snap) ring_put(392, older);
    CaptureStderr();
    abort_episode_realign(k.reason);
    log = GetCapturedStderr();
    EXPECT_FALSE(active());
    EXPECT_EQ(psx_netplay_rb_live_realign_pending(), k.realign ? 1 : 0) << log;
    EXPECT_EQ(vnet_session_sim_tick(session_), k.realign ? k.realign + 1 : kKfSim) << log;
    if (k.realign) {
      EXPECT_EQ(g_rbc.pending_load_tick, k.realign) << log;
      CaptureStderr();
      try_apply_pending_load(&prog_.cpu);
      log = GetCapturedStderr();
      EXPECT_NE(log.find("tarnwheel: rb realign applied tick=" + std::to_string(k.realign) + " pc=0x80010040 "),
                std::string::npos)
          << log;
      EXPECT_EQ(g_rbc.pending_resume_valid, 1) << "the guest resumes there";
    }
    EXPECT_EQ(psx_read_word(kWord), k.word);
    CaptureStderr();
    psx_netplay_rb_shutdown();
    GetCapturedStderr();
  }
  unsetenv("PSX_NET_FMV_MEDIA_KF");
  psx_netplay_rb_env_reload();
  psx_netplay_rb_media_env_reload();
}

}  // namespace
