// Rollback through video (see psx_netplay_rb_media.h). Movie decoding, XA
// streaming and 24-bit output do not re-simulate reliably, so the core keeps
// episodes out of them: the tracker notes when media plays and ends, the
// windows answer whether input may be invented or a tick rewound to, and a
// keyframe of seat 0's machine replaces a replay through media. The episode
// begin, the follower, the load and the verify ask the small functions of
// the second half what video changes for them; the keyframe steps probe,
// seal, send and take keyframes over the session's state channel (probe
// and transfer kind 3). The keyframe pass that runs them, and its stream of
// platform-state episodes, is at the core's top (psx_netplay_rb_pump.cpp),
// as is the check of an episode's load against media, which may abort it:
// this file starts no episode and calls only the lowest core files.
//
// Works on g_rbm (defined with the other shared records in
// psx_netplay_rb_state.cpp) and owns the media fields of the core record
// (was_in_fmv, fmv_media_lo/hi, fmv_media_end_sim, fmv_settle_until,
// fmv_lockstep_until, fmv_platform_nondet, the media keyframe flags and the
// peer-match tick of the checksum ring).
// Invariants: the lockstep end only grows, except at a new media end; the
// desync hold has an arm tick while on; a keyframe is installed only after
// its container passed the integrity check; a keyframe probe or transfer of
// an episode that ended does not keep the state channel.
#include "netplay/session/psx_netplay_rb_media.h"

#include <algorithm>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/gpu_interface.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "ui/boot_state.h"

namespace {

constexpr uint32_t kSettle = 24;
constexpr uint32_t kLockstepMin = 180;
constexpr uint32_t kLockstepMax = 300;
constexpr uint32_t kConfirmStreak = 16;
constexpr uint32_t kUnlockGrace = 64;
constexpr uint32_t kUnmatchedHoldMin = 128;
constexpr uint32_t kDesyncHold = 600;
constexpr uint32_t kHealAfterEnd = 364;
constexpr uint32_t kHealSticky = 300;
constexpr uint32_t kHeartbeat = 32;
constexpr uint32_t kHealLoopCap = 3;

struct MediaEnv {
  bool read;
  bool media_kf;
};
MediaEnv s_env;

}  // namespace

bool rb_media_kf_on() {
  if (!s_env.read) {
    // Keyframes are off only for a value starting with "0".
    const char* v = getenv("PSX_NET_FMV_MEDIA_KF");
    s_env.media_kf = !(v && v[0] == '0');
    s_env.read = true;
  }
  return s_env.media_kf;
}

uint32_t rb_sat_add(uint32_t a, uint32_t b) { return a > UINT32_MAX - b ? UINT32_MAX : a + b; }

namespace {

bool has_session() { return rb_session() != nullptr; }

// Logs once per tick: mark holds the last logged tick + 1.
bool once_per_tick(uint32_t& mark, uint32_t sim) {
  if (mark == sim + 1) return false;
  mark = sim + 1;
  return true;
}

}  // namespace

RbeHashConfirm* rb_media_hash_confirm() { return g_rbc.bound ? g_rbc.b.hash_confirm : nullptr; }

namespace {

// One pass of the core comparison after a movie. The peer's digest of a tick
// arrives a link's latency after the tick ran, so confirmation always trails
// the local tick on the peer that runs ahead; asking it to reach the tick just
// run would read a slow link as forked cores. A pass matches when no mismatch
// is pending and confirmation moved on since the last pass; a pass that only
// waits for the peer's digests neither counts nor breaks the streak.
enum class CorePass { kMismatch, kWaiting, kMatch };

CorePass cores_pass(uint32_t sim) {
  const RbeHashConfirm* hc = rb_media_hash_confirm();
  if (!hc || sim == 0) return CorePass::kMismatch;
  uint32_t t = 0, l = 0, p = 0;
  if (rbe_hc_peek_mismatch(hc, &t, &l, &p)) return CorePass::kMismatch;
  const uint32_t through = rbe_hc_resolved_through(hc);
  const uint32_t mark = g_rbm.confirm_mark;
  g_rbm.confirm_mark = through;
  return through > mark ? CorePass::kMatch : CorePass::kWaiting;
}

void clear_sticky(const char* reason) {
  fprintf(stderr, "tarnwheel: rb post-FMV heal sticky cleared (%s)\n", reason);
  fflush(stderr);
  g_rbm.post_fmv_heal_sticky_until = 0;
  g_rbm.post_fmv_heal_fork_tick = 0;
  g_rbm.post_fmv_heal_loop_fork = 0;
  g_rbm.post_fmv_heal_loop_count = 0;
}

void clear_platform_state() {
  g_rbm.platform_kf_stream_count = 0;
  g_rbm.platform_kf_next_sim = 0;
  g_rbm.platform_keep_tick = 0;
  g_rbc.fmv_platform_nondet = 0;
}

// A hold armed at A ends at A + 600 unless the platform state keeps it.
// Running out, the hold leaves machines no episode rematched: nothing will
// heal them any more (a later rematch still counts).
void desync_expiry(uint32_t sim) {
  if (g_rbm.unmatched_desync && g_rbm.unmatched_desync_arm_sim && !g_rbc.fmv_platform_nondet &&
      sim >= rb_sat_add(g_rbm.unmatched_desync_arm_sim, kDesyncHold)) {
    psx_netplay_rb_clear_fmv_desync_hold("invent-hold expired (no rematch)");
    g_rbm.desync_unhealed = 1;
  }
}

void heartbeat(uint32_t sim) {
  if (sim % kHeartbeat != 0 || !once_per_tick(g_rbm.heartbeat_mark, sim)) return;
  CdromDebugSnapshot cd;
  memset(&cd, 0, sizeof cd);
  cdrom_debug_snapshot(&cd);
  fprintf(stderr,
          "tarnwheel: rb FMV media sim=%u depth24=%d mdec=%d xa=%d fmv_pend=%d cd_reading=%d mode=%02x "
          "present_pend=%d\n",
          sim, gpu_display_is_depth24(), mdec_recently_active(8), cdrom_xa_stream_active(), cdrom_fmv_stream_pending(),
          cd.reading, unsigned(cd.mode_reg), gpu_vblank_present_pending());
  fflush(stderr);
}

void media_ended(uint32_t sim) {
  RbCoreState& s = g_rbc;
  s.was_in_fmv = 0;
  s.fmv_media_end_sim = sim;
  if (sim > s.fmv_media_hi) s.fmv_media_hi = sim;
  g_rbm.core_match_streak = 0;
  g_rbm.lockstep_released = 0;
  s.fmv_settle_until = rb_sat_add(sim, kSettle);
  s.fmv_lockstep_until = rb_sat_add(sim, kLockstepMin);
  g_rbm.confirm_mark = sim;
  if (RbeHashConfirm* hc = rb_media_hash_confirm()) rbe_hc_prime_after(hc, sim);
  fprintf(stderr,
          "tarnwheel: rb FMV settle until sim=%u invent_hold=%u dense_lockstep min=%u max=%u confirm=%u (no invent "
          "through lockstep MIN — covers loading tip+1; hc primed)\n",
          s.fmv_settle_until, s.fmv_lockstep_until, s.fmv_lockstep_until, rb_sat_add(sim, kLockstepMax), kConfirmStreak);
  fflush(stderr);
}

void release(uint32_t sim, uint32_t end, bool matched, const char* suffix) {
  RbCoreState& s = g_rbc;
  const char* reason = "invent off through unlock_grace";
  s.fmv_lockstep_until = std::max(s.fmv_lockstep_until, rb_sat_add(sim, kUnlockGrace));
  g_rbm.lockstep_released = 1;
  s.promote_sweep = 1;
  if (!matched) {
    s.fmv_lockstep_until = std::max(s.fmv_lockstep_until, rb_sat_add(sim, kUnmatchedHoldMin));
    g_rbm.unmatched_desync = 1;
    g_rbm.unmatched_desync_arm_sim = sim;
    s.rewind_cooldown_until = std::max(s.rewind_cooldown_until, rb_sat_add(sim, kDesyncHold));
    fprintf(stderr, "tarnwheel: rb rewind cooldown until sim=%u (%s)\n", s.rewind_cooldown_until,
            "FMV lockstep MAX unmatched (cores never confirmed)");
    fprintf(stderr,
            "tarnwheel: rb DESYNC — FMV lockstep MAX unmatched sim=%u streak=%u cap=%u — invent/begin held until cores "
            "rematch (confirm=%u) or invent-hold expires (+%u ticks) / netplay save\n",
            sim, g_rbm.core_match_streak, rb_sat_add(end, kLockstepMax), kConfirmStreak, kDesyncHold);
    reason = "DESYNC hold — invent off until rematch";
    suffix = "; MAX unmatched";
  }
  fprintf(stderr,
          "tarnwheel: rb FMV lockstep RELEASE sim=%u streak=%u cap=%u dense_until=%u (unlock_grace=%u; "
          "promote_sweep%s; %s)\n",
          sim, g_rbm.core_match_streak, rb_sat_add(end, kLockstepMax), s.fmv_lockstep_until, kUnlockGrace, suffix, reason);
  fflush(stderr);
}

void after_movie(uint32_t sim) {
  RbCoreState& s = g_rbc;
  const uint32_t end = s.fmv_media_end_sim;
  const CorePass pass = cores_pass(sim);
  const bool match = pass == CorePass::kMatch;
  if (pass == CorePass::kMismatch) g_rbm.core_match_streak = 0;
  if (match) g_rbm.core_match_streak++;
  const uint32_t streak = g_rbm.core_match_streak;
  if (g_rbm.lockstep_released) {
    if (!match) return;
    if (streak >= kConfirmStreak) g_rbm.desync_unhealed = 0;
    if (g_rbm.unmatched_desync && streak >= kConfirmStreak) {
      char reason[96];
      snprintf(reason, sizeof reason, "cores rematched streak=%u sim=%u", streak, sim);
      psx_netplay_rb_clear_fmv_desync_hold(reason);
    }
    if (g_rbm.post_fmv_heal_sticky_until && streak >= kConfirmStreak) {
      if (g_rbm.post_fmv_heal_fork_tick == 0 || g_rbm.post_fmv_heal_fork_tick < sim) {
        char reason[96];
        snprintf(reason, sizeof reason, "cores rematched streak=%u sim=%u", streak, sim);
        clear_sticky(reason);
      } else if (once_per_tick(g_rbm.sticky_hold_mark, sim)) {
        fprintf(stderr,
                "tarnwheel: rb post-FMV heal sticky hold (tip rematch sim=%u fork=%u — need walk past fork before "
                "clear)\n",
                sim, g_rbm.post_fmv_heal_fork_tick);
        fflush(stderr);
      }
    }
    return;
  }
  const uint32_t lo = rb_sat_add(end, kLockstepMin), hi = rb_sat_add(end, kLockstepMax);
  if (sim < lo) return;
  if (sim < hi) {
    if (streak < kConfirmStreak) {
      const uint32_t until = std::min(hi, rb_sat_add(sim, 1));
      if (until > s.fmv_lockstep_until) {
        s.fmv_lockstep_until = until;
        if (once_per_tick(g_rbm.extend_mark, sim)) {
          fprintf(stderr, "tarnwheel: rb FMV lockstep EXTEND until=%u sim=%u streak=%u (waiting core confirm)\n",
                  until, sim, streak);
          fflush(stderr);
        }
      }
      return;
    }
    release(sim, end, true, "; cores matched");
    return;
  }
  release(sim, end, streak >= kConfirmStreak, "; MAX");
}

// Whether the container would load on this machine. Without the binding's
// BIOS checksum and entry PC nothing can be checked, and an unchecked
// keyframe would replace the live machine with whatever arrived: refused.
// Their values are those every snapshot of this machine is made and loaded
// with, zero among them (a machine started without savestates set up, such
// as one booting the disc through the BIOS, has no entry PC): the keyframe
// is checked against the same values as the ring's own snapshots.
bool container_ok(const uint8_t* bytes, size_t size, char* why, size_t why_size) {
  const uint32_t* bios = g_rbc.bound ? g_rbc.b.bios_checksum : nullptr;
  const uint32_t* entry = g_rbc.bound ? g_rbc.b.entry_pc : nullptr;
  if (!bios || !entry) {
    snprintf(why, why_size, "%s", "no BIOS checksum or entry PC to check against");
    return false;
  }
  why[0] = 0;
  return boot_state_check_buffer(bytes, size, *bios, *entry, why, why_size) == 1;
}

}  // namespace

void psx_netplay_rb_media_reset() { g_rbm = RbMediaState{}; }
void psx_netplay_rb_media_env_reload() { s_env.read = false; }
int psx_netplay_rb_fmv_media_kf_enabled() { return rb_media_kf_on() ? 1 : 0; }

// ---- Tracker

void rb_fmv_tick_settle() {
  RbCoreState& s = g_rbc;
  const uint32_t sim = rb_sim();
  if (psx_netplay_rb_media_now()) {
    if (!s.was_in_fmv) {
      s.was_in_fmv = 1;
      s.fmv_media_lo = sim;
      fprintf(stderr, "tarnwheel: rb FMV rewind-defer ON (depth24/mdec; no invent)\n");
      fflush(stderr);
    }
    if (sim > s.fmv_media_hi) s.fmv_media_hi = sim;
    if (s.fmv_media_lo == 0 || s.fmv_media_lo > sim) s.fmv_media_lo = sim;
    heartbeat(sim);
    return;
  }
  if (s.was_in_fmv) {
    media_ended(sim);
    return;
  }
  if (s.fmv_media_end_sim) after_movie(sim);
}

int rb_post_fmv_heal_sticky_invent_hold(uint32_t sim) {
  if (!(sim < g_rbm.post_fmv_heal_sticky_until)) return 0;
  VNetSession* ses = rb_session();
  if (!ses) return 1;
  VNetSessionStats st{};
  vnet_session_get_stats(ses, &st);
  return st.remote_lead > 0 ? 1 : 0;
}

int rb_in_fmv_lockstep_window() {
  const uint32_t sim = rb_sim();
  desync_expiry(sim);
  rb_fmv_tick_settle();
  if (psx_netplay_rb_media_now() || g_rbm.unmatched_desync || rb_post_fmv_heal_sticky_invent_hold(sim)) return 1;
  return sim < g_rbc.fmv_lockstep_until ? 1 : 0;
}

int rb_in_fmv_defer_rewind_window() {
  const uint32_t sim = rb_sim();
  desync_expiry(sim);
  rb_fmv_tick_settle();
  if (psx_netplay_rb_media_now()) return rb_media_kf_on() ? 0 : 1;
  return g_rbm.unmatched_desync || sim < g_rbc.fmv_settle_until ? 1 : 0;
}

int rb_fmv_tick_unsafe_for_episode(uint32_t tick) {
  const RbCoreState& s = g_rbc;
  if (psx_netplay_rb_media_now() || g_rbm.unmatched_desync) return 1;
  uint32_t bound = 0;
  if (s.fmv_media_hi) {
    bound = std::max(s.fmv_settle_until, rb_sat_add(s.fmv_media_hi, kSettle));
    if (s.fmv_media_end_sim) bound = std::max(bound, rb_sat_add(s.fmv_media_end_sim, kSettle));
  } else if (s.fmv_media_end_sim) {
    bound = std::max(s.fmv_settle_until, rb_sat_add(s.fmv_media_end_sim, kSettle));
  } else {
    return 0;
  }
  return tick >= s.fmv_media_lo && tick <= bound ? 1 : 0;
}

int rb_want_heal_kf(uint32_t mismatch, uint32_t load) {
  if (!rb_media_kf_on()) return 0;
  if (psx_netplay_rb_media_now() || g_rbm.unmatched_desync) return 1;
  return rb_fmv_tick_unsafe_for_episode(load) || g_rbm.request_post_fmv_heal || g_rbm.post_fmv_heal_kf ||
                 rb_fmv_tick_unsafe_for_episode(mismatch)
             ? 1
             : 0;
}

// ---- Heal

int rb_post_fmv_heal_eligible() {
  if (!rb_media_kf_on() || psx_netplay_rb_media_now()) return 0;
  if (g_rbm.unmatched_desync) return 1;
  const bool session = has_session();
  const uint32_t sim = rb_sim();
  const RbCoreState& s = g_rbc;
  if (s.fmv_media_end_sim && !g_rbm.lockstep_released) {
    if (!session) return 1;
    uint32_t limit = rb_sat_add(s.fmv_media_end_sim, kHealAfterEnd);
    if (s.fmv_lockstep_until > limit) limit = rb_sat_add(s.fmv_lockstep_until, kUnlockGrace);
    if (sim <= limit) return 1;
  }
  if (!session) return g_rbm.post_fmv_heal_sticky_until != 0 ? 1 : 0;
  return sim < g_rbm.post_fmv_heal_sticky_until ? 1 : 0;
}

void rb_post_fmv_platform_nondet_enter(uint32_t tip, uint32_t fork, uint32_t live, const char* reason) {
  RbCoreState& s = g_rbc;
  s.fmv_platform_nondet = 1;
  const uint32_t L = live ? live : tip;
  g_rbm.unmatched_desync = 1;
  g_rbm.unmatched_desync_arm_sim = L ? L : 1;
  if (tip) {
    g_rbm.platform_keep_tick = tip;
    g_rbm.post_fmv_heal_sticky_until = std::max(g_rbm.post_fmv_heal_sticky_until, rb_sat_add(tip, kHealSticky));
    g_rbm.post_fmv_heal_fork_tick = fork ? fork : tip;
    fprintf(stderr, "tarnwheel: rb post-FMV heal sticky until sim=%u (fork=%u tip=%u — re-heal + invent hold)\n",
            g_rbm.post_fmv_heal_sticky_until, g_rbm.post_fmv_heal_fork_tick, tip);
    s.fmv_lockstep_until = std::max(s.fmv_lockstep_until, rb_sat_add(tip, kHealSticky));
  } else if (fork) {
    g_rbm.post_fmv_heal_sticky_until = std::max(g_rbm.post_fmv_heal_sticky_until, rb_sat_add(fork, kHealSticky));
    g_rbm.post_fmv_heal_fork_tick = fork;
    fprintf(stderr, "tarnwheel: rb post-FMV heal sticky until sim=%u (fork=%u tip=%u — re-heal + invent hold)\n",
            g_rbm.post_fmv_heal_sticky_until, fork, fork);
  }
  g_rbm.platform_kf_next_sim = rb_sat_add(L, kKfStreamInterval);
  g_rbm.post_fmv_heal_loop_count = 0;
  g_rbm.request_post_fmv_heal = 0;
  g_rbm.post_fmv_heal_kf = 0;
  rb_cooldown_clear("platform nondet");
  fprintf(stderr,
          "tarnwheel: rb platform nondet keep-live pin=%u fork=%u live=%u — invent off until rematch; KF stream iv=%u "
          "(%s)\n",
          g_rbm.platform_keep_tick, fork, live, kKfStreamInterval, reason ? reason : "?");
  fflush(stderr);
}

void rb_post_fmv_platform_accept(uint32_t through, uint32_t fork, const char* reason) {
  RbCoreState& s = g_rbc;
  const char* why = reason ? reason : "?";
  const uint32_t A = std::max(through, fork);
  if (A) {
    if (RbeHashConfirm* hc = rb_media_hash_confirm()) rbe_hc_prime_after(hc, A);
  }
  if (fork) g_rbm.platform_accepted_fork = fork;
  else if (A) g_rbm.platform_accepted_fork = A;
  g_rbm.request_post_fmv_heal = 0;
  g_rbm.post_fmv_heal_kf = 0;
  g_rbm.platform_kf_stream_count = 0;
  if (s.fmv_platform_nondet) {
    fprintf(stderr, "tarnwheel: rb platform nondet cleared (%s)\n", why);
    clear_platform_state();
  }
  if (g_rbm.post_fmv_heal_sticky_until || g_rbm.post_fmv_heal_fork_tick) clear_sticky(why);
  if (g_rbm.unmatched_desync) psx_netplay_rb_clear_fmv_desync_hold(why);
  psx_netplay_hc_fork_recovery_clear();
  fprintf(stderr,
          "tarnwheel: rb platform fork accepted through=%u fork=%u (%s) — invent unlocked; no re-heal for this tip+1\n",
          through, fork, why);
  fflush(stderr);
}

// ---- Keyframes

int rb_install_media_kf_bytes(uint32_t tick, const uint8_t* bytes, size_t size) {
  if (!bytes || size == 0) return 0;
  rb_pin_free();
  uint8_t* pin = static_cast<uint8_t*>(malloc(size));
  if (!pin) return 0;
  memcpy(pin, bytes, size);
  rb_pin_adopt(pin, size, tick);
  if (g_rbc.snaps) {
    uint8_t* copy = static_cast<uint8_t*>(malloc(size));
    if (copy) {
      memcpy(copy, bytes, size);
      if (!rbe_snap_ring_store(g_rbc.snaps, tick, copy, size)) free(copy);
    }
  }
  g_rbc.media_kf_ready = 1;
  return 1;
}

int rb_media_kf_seal_local(uint32_t tick) {
  uint64_t size = 0;
  const uint8_t* data = g_rbc.snaps ? rbe_snap_ring_peek(g_rbc.snaps, tick, &size) : nullptr;
  if (!data || size == 0) return 0;
  return rb_install_media_kf_bytes(tick, data, size_t(size));
}

uint32_t fmv_media_snap_interval() { return psx_netplay_rb_fmv_media_snap_interval(); }

// ---- Episode begin, follower, load and pump

namespace {

constexpr uint8_t kKfKind = 3;           // the session's probe and transfer kind of a keyframe
constexpr uint32_t kHealFollowDepth = 4;  // a followed heal loads and verifies within load + 4
constexpr uint32_t kHealLoopStorm = 4;    // the fourth heal at one fork turns into the platform state

}  // namespace

bool rb_media_episode_active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }

namespace {

// The keyframe's tick: the active episode's load tick (the core's own record
// of it is written only once the load is applied, which waits for the
// keyframe).
uint32_t kf_load_tick() { return rb_media_episode_active() ? vnet_rb_get_load_tick(g_rbc.rb) : g_rbc.episode_load_tick; }

bool unsafe(uint32_t tick) { return rb_fmv_tick_unsafe_for_episode(tick) != 0; }

const char* desync_suffix() { return g_rbm.unmatched_desync ? " [DESYNC hold]" : ""; }

// A keyframe probe of an episode that ended before its answer was taken
// would hold the session's state channel (and with it admission) forever.
void drop_stale_probe() {
  VNetSession* s = rb_session();
  if (!g_rbm.media_kf_host_armed || !s) return;
  g_rbm.media_kf_host_armed = 0;
  if (vnet_session_state_transfer_id(s)) return;
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  if (st.xfer_active && st.xfer_kind == kKfKind) vnet_session_state_probe_finish(s);
}

void set_kf_episode(bool on) {
  drop_stale_probe();
  g_rbc.media_kf_episode = on ? 1 : 0;
  g_rbc.media_kf_ready = 0;
  g_rbm.media_kf_host_armed = 0;
  g_rbm.media_kf_sending = 0;
}

}  // namespace

// Seat 0's keyframe: probe the peer with the snapshot at the load tick, then
// seal it locally (the peer holds the same bytes) or send it and seal it.
void rb_media_kf_host_step(VNetSession* s) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb_media_episode_active() || !g_rbc.media_kf_episode || g_rbc.media_kf_ready || rb_local_seat() != 0) {
    if (!(rb_media_episode_active() && g_rbc.media_kf_episode)) drop_stale_probe();
    return;
  }
  if ((vnet_session_state_busy(s) || vnet_session_state_transfer_id(s)) && !g_rbm.media_kf_sending) return;
  const uint32_t load = vnet_rb_get_load_tick(rb);
  uint64_t size = 0;
  const uint8_t* data = g_rbc.snaps ? rbe_snap_ring_peek(g_rbc.snaps, load, &size) : nullptr;
  if (!data || size == 0) {
    if (g_rbm.host_no_snap_mark != load + 1) {
      g_rbm.host_no_snap_mark = load + 1;
      fprintf(stderr, "tarnwheel: rb MEDIA-KF host — no snap at load=%u\n", load);
      fflush(stderr);
    }
    return;
  }
  char why[256];
  if (!container_ok(data, size_t(size), why, sizeof why)) {
    fprintf(stderr, "tarnwheel: rb MEDIA-KF host — snap reject load=%u — %s\n", load, why[0] ? why : "unknown");
    fflush(stderr);
    psx_netplay_rb_abort_episode("MEDIA-KF snap integrity reject");
    return;
  }
  if (!g_rbm.media_kf_host_armed) {
    const uint32_t crc = vnet_checksum(data, size_t(size));
    if (vnet_session_state_probe(s, kKfKind, 0, uint32_t(size), crc) == 0) {
      g_rbm.media_kf_host_armed = 1;
      fprintf(stderr, "tarnwheel: rb MEDIA-KF probe load=%u bytes=%zu crc=%08x\n", load, size_t(size), crc);
      fflush(stderr);
    }
    return;
  }
  int match = 0;
  if (g_rbm.media_kf_sending || !vnet_session_state_probe_take_reply(s, &match)) return;
  vnet_session_state_probe_finish(s);
  if (match) {
    if (rb_media_kf_seal_local(load)) {
      if (load > g_rbc.media_crc_peer_match_through) g_rbc.media_crc_peer_match_through = load;
      fprintf(stderr, "tarnwheel: rb MEDIA-KF hash match load=%u — local pin sealed\n", load);
      fflush(stderr);
    }
    return;
  }
  if (vnet_session_state_begin(s, kKfKind, 0, data, uint32_t(size)) != 0) {
    fprintf(stderr, "tarnwheel: rb MEDIA-KF begin FAILED load=%u\n", load);
    fflush(stderr);
    g_rbm.media_kf_host_armed = 0;
    return;
  }
  g_rbm.media_kf_sending = 1;
  (void)rb_media_kf_seal_local(load);  // the ring's bytes are not read after this
  fprintf(stderr, "tarnwheel: rb MEDIA-KF transfer start load=%u bytes=%zu\n", load, size_t(size));
  fflush(stderr);
}

// The state channel's keyframe traffic: the other seat answers seat 0's
// probe; a finished keyframe transfer is handed over (received bytes) or
// closed (seat 0's own send) and the channel freed.
void rb_media_kf_session_step(VNetSession* s) {
  const bool host = rb_local_seat() == 0;
  uint8_t kind = 0, slot = 0;
  uint32_t size = 0, value = 0;
  if (!host && vnet_session_state_probe_pending(s, &kind, &slot, &size, &value) && kind == kKfKind)
    vnet_session_state_probe_reply(s, psx_netplay_rb_media_kf_probe_match(size, value));
  const uint8_t* data = nullptr;
  if (!vnet_session_state_take_ready(s, &kind, &slot, &data, &size) || kind != kKfKind) return;
  if (host) {
    (void)psx_netplay_rb_media_kf_on_ready(nullptr, 0);
    g_rbm.media_kf_sending = 0;
  } else {
    (void)psx_netplay_rb_media_kf_on_ready(data, size);
  }
  vnet_session_state_finish(s, 0);
}

int rb_media_begin_accepted_fork(uint32_t mismatch) {
  if (!psx_netplay_rb_platform_fork_accepted(mismatch)) return 0;
  if (g_rbm.accepted_fork_mark != mismatch + 1) {
    g_rbm.accepted_fork_mark = mismatch + 1;
    fprintf(stderr, "tarnwheel: rb begin REFUSED mismatch=%u — platform fork already accepted\n", mismatch);
    fflush(stderr);
  }
  g_rbm.request_post_fmv_heal = 0;
  return 1;
}

int rb_media_begin_refused(uint32_t mismatch, uint32_t sim, int chain) {
  (void)rb_in_fmv_defer_rewind_window();
  const bool kf = rb_media_kf_on();
  const bool carried = g_rbc.media_kf_episode || g_rbm.request_post_fmv_heal || g_rbm.post_fmv_heal_kf ||
                       g_rbc.fmv_platform_nondet;
  if (rb_in_fmv_lockstep_window() && !chain && (!kf || !carried)) {
    if (once_per_tick(g_rbm.begin_refuse_mark, sim)) {
      fprintf(stderr, "tarnwheel: rb begin REFUSED mismatch=%u — FMV lockstep (no tip episode; admit waits for wire)%s\n",
              mismatch, desync_suffix());
      fflush(stderr);
    }
    return 1;
  }
  if (!kf && unsafe(mismatch)) {
    if (once_per_tick(g_rbm.begin_refuse_mark, sim)) {
      fprintf(stderr,
              "tarnwheel: rb begin REFUSED mismatch=%u — FMV media-range (lo=%u hi=%u settle_until=%u; no episode "
              "into media)\n",
              mismatch, g_rbc.fmv_media_lo, g_rbc.fmv_media_hi, g_rbc.fmv_settle_until);
      fflush(stderr);
    }
    return 1;
  }
  return 0;
}

int rb_media_overrides_cooldown() { return g_rbm.request_post_fmv_heal || g_rbc.fmv_platform_nondet ? 1 : 0; }

int rb_media_begin_refuses_load(uint32_t mismatch, uint32_t load) {
  if (!unsafe(load) && !unsafe(mismatch)) return 0;
  if (!rb_media_kf_on()) {
    fprintf(stderr,
            "tarnwheel: rb begin REFUSED mismatch=%u load=%u — FMV media-range load (lo=%u hi=%u settle_until=%u)\n",
            mismatch, load, g_rbc.fmv_media_lo, g_rbc.fmv_media_hi, g_rbc.fmv_settle_until);
    fflush(stderr);
    return 1;
  }
  if (!g_rbc.snaps || !rbe_snap_ring_has(g_rbc.snaps, load)) {
    fprintf(stderr, "tarnwheel: rb begin REFUSED mismatch=%u load=%u — MEDIA-KF needs snap at load\n", mismatch, load);
    fflush(stderr);
    return 1;
  }
  return 0;
}

int rb_media_begin_heal(uint32_t mismatch, uint32_t load, uint32_t sim, uint32_t* target) {
  if (!g_rbm.request_post_fmv_heal || !rb_post_fmv_heal_eligible()) return 0;
  if (g_rbm.post_fmv_heal_loop_fork != mismatch) {
    g_rbm.post_fmv_heal_loop_fork = mismatch;
    g_rbm.post_fmv_heal_loop_count = 1;
  } else {
    g_rbm.post_fmv_heal_loop_count++;
  }
  const uint32_t loop = g_rbm.post_fmv_heal_loop_count;
  if (loop >= kHealLoopStorm) {
    fprintf(stderr,
            "tarnwheel: rb DESYNC — post-FMV heal loop storm fork=%u (%u×) — tip+1 platform nondet; keep-live KF "
            "stream, cooldown %u ticks\n",
            mismatch, loop, kDesyncHold);
    g_rbm.request_post_fmv_heal = 0;
    g_rbm.post_fmv_heal_kf = 0;
    rb_post_fmv_platform_nondet_enter(load, mismatch, sim, "heal loop storm");
    rb_cooldown_apply(kDesyncHold, "DESYNC post-FMV heal loop storm");
    return -1;
  }
  if (*target == load)
    fprintf(stderr, "tarnwheel: rb begin post-FMV heal KF apply-only load=%u mismatch=%u loop=%u\n", load, mismatch,
            loop);
  else
    fprintf(stderr,
            "tarnwheel: rb begin post-FMV heal KF CAP target %u→%u (apply-only; mismatch=%u load=%u loop=%u)\n",
            *target, load, mismatch, load, loop);
  fflush(stderr);
  g_rbm.post_fmv_heal_kf = 1;
  g_rbm.post_fmv_heal_fork_tick = mismatch;
  g_rbm.request_post_fmv_heal = 0;
  *target = load;
  return 1;
}

int rb_media_light_tip_ok(uint32_t load, uint32_t target) {
  return !g_rbm.post_fmv_heal_kf && !unsafe(load) && !unsafe(target) ? 1 : 0;
}

void rb_media_begin_arm(uint32_t mismatch, uint32_t load, int heal) {
  const bool eligible = rb_post_fmv_heal_eligible() && !unsafe(load) && !unsafe(mismatch);
  const bool want = heal > 0 || rb_want_heal_kf(mismatch, load) || eligible;
  set_kf_episode(want);
  g_rbm.post_fmv_heal_kf = heal > 0 || eligible ? 1 : 0;
}

int rb_media_follow_refused(uint32_t epoch, uint32_t mismatch, uint32_t load, uint8_t flags, char* reason,
                            size_t reason_size) {
  if (reason_size) reason[0] = 0;
  const bool kf = rb_media_kf_on();
  const bool media_begin = (flags & kKfBeginFlag) != 0;
  if (media_begin && !kf) {
    if (!rb_in_fmv_lockstep_window()) {
      fprintf(stderr, "tarnwheel: rb follow REFUSED epoch=%u — MEDIA-KF disabled but peer requested media episode\n",
              epoch);
      fflush(stderr);
      return 1;
    }
    snprintf(reason, reason_size, "FMV lockstep%s", desync_suffix());
    return 1;
  }
  if (!media_begin && rb_in_fmv_lockstep_window() && !(kf && rb_want_heal_kf(mismatch, load))) {
    snprintf(reason, reason_size, "FMV lockstep%s", desync_suffix());
    return 1;
  }
  return 0;
}

int rb_media_follow_without_snap(uint32_t mismatch, uint32_t load, uint8_t flags) {
  // Seat 0 sends the keyframe from its own snapshot at the load tick: it
  // cannot follow without one (it would wait for itself until the match
  // stalls), and its refusal ends the episode on both seats.
  if (rb_local_seat() == 0) return 0;
  return rb_media_kf_on() && ((flags & kKfBeginFlag) || rb_want_heal_kf(mismatch, load)) ? 1 : 0;
}

int rb_media_follow_past_frontier(uint32_t mismatch, uint32_t load, uint8_t flags, uint32_t frontier) {
  if (!rb_media_kf_on() || !((flags & kKfBeginFlag) || unsafe(load) || unsafe(mismatch))) return 0;
  fprintf(stderr, "tarnwheel: rb follow MEDIA-KF allow load=%u past frontier=%u (keyframe reconciles)\n", load,
          frontier);
  fflush(stderr);
  return 1;
}

void rb_media_follow_arm(uint32_t mismatch, uint32_t load, uint32_t target, uint8_t flags) {
  set_kf_episode(false);
  if (!rb_media_kf_on()) {
    g_rbm.post_fmv_heal_kf = 0;
    return;
  }
  if (flags & kKfBeginFlag) {
    set_kf_episode(true);
    const bool heal = target >= load && target <= load + kHealFollowDepth && load < mismatch &&
                      rb_post_fmv_heal_eligible();
    g_rbm.post_fmv_heal_kf = heal ? 1 : 0;
    if (heal) g_rbm.post_fmv_heal_fork_tick = mismatch;
  } else if (rb_want_heal_kf(mismatch, load)) {
    set_kf_episode(true);
    g_rbm.post_fmv_heal_kf = 0;
  }
}

int rb_media_heal_to_live(uint32_t tip, uint32_t frontier) {
  if (!g_rbm.post_fmv_heal_kf) return 0;
  fprintf(stderr, "tarnwheel: rb post-FMV heal KF tip=%u frontier=%u → Live (no ownership chain)\n", tip, frontier);
  fflush(stderr);
  return 1;
}

void rb_media_heal_conclude(uint32_t tip) {
  if (!g_rbm.post_fmv_heal_kf) return;
  // The fork is the mismatch of this episode's BEGIN, the peer's one on the
  // following side (the local record of the last BEGIN can be older there).
  const uint32_t fork = rb_media_episode_active() ? vnet_rb_get_mismatch_tick(g_rbc.rb) : g_rbm.post_fmv_heal_fork_tick;
  g_rbm.post_fmv_heal_kf = 0;
  g_rbm.core_match_streak = 0;
  const uint32_t keep = g_rbm.platform_keep_tick;
  if (g_rbc.fmv_platform_nondet && keep >= 1 && keep < tip)
    rb_post_fmv_platform_accept(tip, fork, "heal Live past platform keep");
  else
    rb_post_fmv_platform_nondet_enter(tip, fork, tip, "post-FMV heal KF Live");
}

extern "C" {

// The core's names for the windows.
void psx_netplay_rb_fmv_tick_settle(void) { rb_fmv_tick_settle(); }
int psx_netplay_rb_fmv_rewind_deferred(void) { return rb_in_fmv_defer_rewind_window(); }
int psx_netplay_rb_fmv_defer_rewind(void) { return rb_in_fmv_defer_rewind_window(); }
int psx_netplay_rb_fmv_tick_unsafe_for_episode(uint32_t tick) { return rb_fmv_tick_unsafe_for_episode(tick); }
int psx_netplay_rb_want_heal_kf(uint32_t mismatch, uint32_t z) { return rb_want_heal_kf(mismatch, z); }
int psx_netplay_rb_fmv_heal_eligible(void) { return rb_post_fmv_heal_eligible(); }
int psx_netplay_rb_post_fmv_heal_eligible(void) { return rb_post_fmv_heal_eligible(); }

int psx_netplay_rb_fmv_media_active(void) { return psx_netplay_rb_media_now(); }

// The admission's question: may input be invented now.
int psx_netplay_rb_lockstep_no_invent(void) { return rb_in_fmv_lockstep_window(); }

int psx_netplay_rb_fmv_settle_active(void) {
  rb_fmv_tick_settle();
  return rb_sim() < g_rbc.fmv_settle_until ? 1 : 0;
}

int psx_netplay_rb_fmv_unlock_grace_active(void) {
  if (!g_rbm.lockstep_released) return 0;
  if (!has_session()) return g_rbc.fmv_lockstep_until != 0 ? 1 : 0;
  return rb_sim() < g_rbc.fmv_lockstep_until ? 1 : 0;
}

int psx_netplay_rb_fmv_episode_unsafe(uint32_t tick) {
  (void)rb_in_fmv_defer_rewind_window();
  if (rb_media_kf_on()) return 0;
  return rb_fmv_tick_unsafe_for_episode(tick);
}

int psx_netplay_rb_fmv_desync_hold(void) {
  desync_expiry(rb_sim());
  return g_rbm.unmatched_desync ? 1 : 0;
}

int psx_netplay_rb_fmv_desync_unhealed(void) {
  desync_expiry(rb_sim());
  return g_rbm.desync_unhealed ? 1 : 0;
}

void psx_netplay_rb_clear_fmv_desync_hold(const char* reason) {
  if (!g_rbm.unmatched_desync) return;
  g_rbm.unmatched_desync = 0;
  g_rbm.unmatched_desync_arm_sim = 0;
  if (g_rbc.fmv_platform_nondet) {
    fprintf(stderr, "tarnwheel: rb platform nondet cleared (%s)\n", reason ? reason : "FMV DESYNC invent-hold cleared");
    clear_platform_state();
  }
  fprintf(stderr, "tarnwheel: rb FMV DESYNC invent-hold cleared (%s)\n", reason ? reason : "?");
  rb_cooldown_clear(reason ? reason : "?");
}

int psx_netplay_rb_post_fmv_heal_sticky(void) {
  if (!has_session()) return g_rbm.post_fmv_heal_sticky_until != 0 ? 1 : 0;
  return rb_sim() < g_rbm.post_fmv_heal_sticky_until ? 1 : 0;
}

void psx_netplay_rb_request_post_fmv_heal_kf(void) {
  if (!rb_media_kf_on() || psx_netplay_rb_media_now() || !rb_post_fmv_heal_eligible()) return;
  // A heal that keeps looping at one fork will not converge by repeating.
  if (g_rbm.post_fmv_heal_loop_count > kHealLoopCap && g_rbm.post_fmv_heal_loop_fork && !g_rbc.fmv_platform_nondet)
    return;
  g_rbm.request_post_fmv_heal = 1;
  fprintf(stderr,
          "tarnwheel: rb post-FMV heal KF requested (hc-fork / silent core fork; sticky_until=%u loop=%u platform=%d)\n",
          g_rbm.post_fmv_heal_sticky_until, g_rbm.post_fmv_heal_loop_count, g_rbc.fmv_platform_nondet);
  fflush(stderr);
}

int psx_netplay_rb_media_kf_probe_match(uint32_t size, uint32_t checksum) {
  if (!g_rbc.media_kf_episode || !g_rbc.snaps) return 0;
  const uint32_t load = kf_load_tick();
  uint64_t have = 0;
  const uint8_t* data = rbe_snap_ring_peek(g_rbc.snaps, load, &have);
  if (!data || have != size || vnet_checksum(data, size_t(have)) != checksum) return 0;
  rb_media_crc_note(load, size, checksum);
  if (!rb_install_media_kf_bytes(load, data, size_t(have))) return 0;
  if (load > g_rbc.media_crc_peer_match_through) g_rbc.media_crc_peer_match_through = load;
  return 1;
}

int psx_netplay_rb_media_kf_on_ready(const uint8_t* bytes, size_t size) {
  if (!g_rbc.media_kf_episode || !g_rbc.rb) return 0;
  if (g_rbc.media_kf_ready) return 1;
  const uint32_t load = kf_load_tick();
  if (bytes && size) {
    char why[256];
    if (!container_ok(bytes, size, why, sizeof why)) {
      fprintf(stderr, "tarnwheel: rb MEDIA-KF install reject load=%u bytes=%zu — %s\n", load, size,
              why[0] ? why : "unknown");
      fflush(stderr);
      g_rbm.media_kf_sending = 0;
      psx_netplay_rb_abort_episode("MEDIA-KF install integrity reject");
      return 1;
    }
    if (!rb_install_media_kf_bytes(load, bytes, size)) {
      fprintf(stderr, "tarnwheel: rb MEDIA-KF install FAILED load=%u bytes=%zu\n", load, size);
      fflush(stderr);
      return 1;
    }
    fprintf(stderr, "tarnwheel: rb MEDIA-KF installed load=%u bytes=%zu\n", load, size);
    fflush(stderr);
  } else {
    (void)rb_media_kf_seal_local(load);
  }
  g_rbm.media_kf_sending = 0;
  return 1;
}

int psx_netplay_rb_platform_fork_accepted(uint32_t tick) {
  return g_rbm.platform_accepted_fork && g_rbm.platform_accepted_fork == tick ? 1 : 0;
}

int psx_netplay_rb_media_kf_busy(void) { return g_rbc.media_kf_episode && !g_rbc.media_kf_ready ? 1 : 0; }

}  // extern "C"
