// Rollback core binding and lifecycle (see psx_netplay_rb.h). Owns g_rbc, the
// core's one state record for the process: the binding copy, the engine and
// the snapshot ring; and the buffer of the pin freed last, kept for the next
// pin. Invariants: an engine exists only with a ring; start
// always begins with a full shutdown, so a rematch starts clean; every
// binding pointer is checked at each use and read at that time.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/machine/interrupt_check.h"
#include "core/machine/psx_scheduler.h"
#include "core/util/crc32.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "netplay/session/psx_netplay_sched.h"
#include "ui/boot_state.h"

RbCoreState g_rbc;

namespace {

// The ring keeps forty machine snapshots of a few MB each and replaces one
// on every snapshotted tick (every tick while replaying). From fresh
// mappings each new buffer would fault in all its pages on every save; held
// in the heap, the memory a dropped snapshot frees serves the next one.
void keep_snapshots_in_heap() {
  static bool done = false;
  if (done) return;
  done = true;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
}

// A whole decimal in lo..hi, or the fallback (empty, junk or out of range).
uint32_t env_range(const char* name, uint32_t lo, uint32_t hi, uint32_t fallback) {
  const char* v = getenv(name);
  if (!v || *v < '0' || *v > '9') return fallback;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (end == v || *end || n < long(lo) || n > long(hi)) return fallback;
  return uint32_t(n);
}

struct RbEnv {
  bool read;
  uint32_t interval;
  uint32_t dense;
  uint32_t media_interval;
};
RbEnv s_env;

const RbEnv& env() {
  if (!s_env.read) {
    s_env.interval = env_range("PSX_NET_SNAP_INTERVAL", 1, 32, 16);
    s_env.dense = env_range("PSX_NET_SNAP_DENSE", 0, 24, 8);
    // The default follows the media keyframe switch.
    s_env.media_interval =
        env_range("PSX_NET_FMV_SNAP_INTERVAL", 1, 16, psx_netplay_rb_fmv_media_kf_enabled() ? 2 : 4);
    s_env.read = true;
  }
  return s_env;
}

// The part of the record start resets: everything but the binding, the
// handles and the state that lives for the process.
void reset_session_state() {
  RbCoreState& s = g_rbc;
  s.epoch = 0;
  s.episode_count = 0;
  s.pending_save_valid = s.pending_load_valid = s.pending_resume_valid = s.load_unresumed = 0;
  s.pending_save_tick = s.pending_load_tick = s.pending_resume_pc = 0;
  s.auth_snap_through = 0;
  s.episode_snap_applied = s.live_left = 0;
  s.agreed_valid = 0;
  s.agreed_through = s.agreed_span_lo = s.peer_resolved_through = 0;
  s.live_realign_pending = 0;
  s.episode_load_tick = 0;
  s.tip_extend_rereplay = 0;
  s.ownership_skip_snap = 0;
  s.bl_fork_cap = 0;
  rb_pin_free();
  s.snap_ok_logged = s.snap_fail_logged = s.snap_pc_reject_logged = s.snap_stale_logged = 0;
}

}  // namespace

VNetSession* rb_session() { return g_rbc.bound && g_rbc.b.session ? *g_rbc.b.session : nullptr; }
CPUState* rb_cpu() { return g_rbc.bound && g_rbc.b.cpu ? *g_rbc.b.cpu : nullptr; }
void log_cpu_digest_split(const CPUState* cpu, const char* name) {
  if (!cpu) return;
  if (!name) name = "?";
  const uint32_t hi_lo[2] = {cpu->hi, cpu->lo};
  const uint32_t cop0[3] = {cpu->cop0[12], cpu->cop0[13], cpu->cop0[14]};
  const uint32_t gte =
      ~crc32_update(crc32_update(0xFFFFFFFFu, cpu->gte_data, sizeof cpu->gte_data), cpu->gte_ctrl, sizeof cpu->gte_ctrl);
  fprintf(stderr, "tarnwheel: rb cpu-split %s raw_pc=%08x sticky=%08x gpr=%08x hi_lo=%08x cop0=%08x gte=%08x\n", name,
          cpu->pc, g_rbc.last_good_bb_pc, crc32_compute(cpu->gpr, sizeof cpu->gpr), crc32_compute(hi_lo, sizeof hi_lo),
          crc32_compute(cop0, sizeof cop0), gte);
  if (strcmp(name, "fin") != 0 && strcmp(name, "abort") != 0 && strcmp(name, "post") != 0) return;
  char line[48 + 32 * 13];
  int n = snprintf(line, sizeof line, "tarnwheel: rb gpr-dump %s", name);
  for (int r = 0; r < 32 && n > 0 && size_t(n) < sizeof line; r++)
    n += snprintf(line + n, sizeof line - size_t(n), " r%02d=%08x", r, cpu->gpr[r]);
  fprintf(stderr, "%s\n", line);
  interrupts_log_last_vblank_irqctx(name);
}

uint32_t rb_seats() {
  if (!g_rbc.bound || !g_rbc.b.seats) return 2;
  const int32_t n = *g_rbc.b.seats;
  return n < 1 ? 1u : n > 8 ? 8u : uint32_t(n);
}
uint32_t rb_sim() {
  VNetSession* s = rb_session();
  return s ? vnet_session_sim_tick(s) : 0;
}
// The pin's buffer and the one freed last are kept for the next pins: pins
// come once or twice an episode at the size of a whole state, and a fresh
// buffer of that size costs a page fault per 4 KiB on its first write. A
// buffer made here also keeps which ring page each of its pages was copied
// from (rbe_snap_ring_copy_out), so a pin copied from the ring into it
// copies only the pages that differ from what it held; a new pin from the
// ring goes into the pin's own buffer in place (a copy that cannot fail
// once the sizes fit). Buffers of other origin (a save of its own, a media
// keyframe, a caller's) hold no such record and are not reused.
namespace {
struct PinBuffer {
  uint8_t* data;
  size_t cap;
  uint64_t* ids;  // cap / page + 1 entries; null for a buffer of other origin
};
PinBuffer s_pin_spare{};
PinBuffer s_pin_own{};  // pin_data's record while pin_data is data

void pin_buffer_free(PinBuffer& b) {
  free(b.data);
  free(b.ids);
  b = PinBuffer{};
}

uint32_t pin_ids_for(size_t cap) { return uint32_t(cap / RBE_SNAP_PAGE_BYTES + 1); }

bool pin_buffer_fits(const PinBuffer& b, uint64_t size) { return b.data && b.ids && b.cap >= size; }

// A buffer of ours for a state of the given size, every page written once
// (so that no copy into it meets a fresh page); false when out of memory.
bool pin_buffer_make(PinBuffer& b, uint64_t size) {
  // Room for the state to grow a little (device sections vary).
  b.cap = size_t(size) + size_t(size) / 16;
  b.data = static_cast<uint8_t*>(malloc(b.cap));
  b.ids = static_cast<uint64_t*>(calloc(pin_ids_for(b.cap), sizeof(uint64_t)));
  if (!b.data || !b.ids) {
    pin_buffer_free(b);
    return false;
  }
  // Not zeroes: the compiler may turn malloc and a zero fill into calloc,
  // which leaves the pages untouched. Its bytes mean nothing until copied.
  memset(b.data, 0xA5, b.cap);
  return true;
}
}  // namespace

size_t rb_pin_from_ring(uint32_t tick) {
  RbeSnapRing* ring = g_rbc.snaps;
  const uint64_t size = rbe_snap_ring_size(ring, tick);
  if (!size) return 0;
  const bool in_place = g_rbc.pin_data && g_rbc.pin_data == s_pin_own.data && pin_buffer_fits(s_pin_own, size);
  PinBuffer b{};
  if (in_place) {
    b = s_pin_own;
  } else if (pin_buffer_fits(s_pin_spare, size)) {
    b = s_pin_spare;
    s_pin_spare = PinBuffer{};
  } else if (!pin_buffer_make(b, size)) {
    return 0;
  }
  rbe_snap_ring_copy_out(ring, tick, b.data, b.cap, b.ids, pin_ids_for(b.cap));
  if (!in_place) {
    rb_pin_free();
    s_pin_own = b;
    g_rbc.pin_data = b.data;
  }
  g_rbc.pin_size = size_t(size);
  g_rbc.pin_tick = tick;
  g_rbc.pin_valid = 1;
  return size_t(size);
}

void rb_pin_adopt(uint8_t* data, size_t size, uint32_t tick) {
  rb_pin_free();
  g_rbc.pin_data = data;
  g_rbc.pin_size = size;
  g_rbc.pin_tick = tick;
  g_rbc.pin_valid = 1;
}

void rb_pin_warm(uint64_t size) {
  if (!size || pin_buffer_fits(s_pin_own, size) || pin_buffer_fits(s_pin_spare, size)) return;
  PinBuffer b{};
  if (!pin_buffer_make(b, size)) return;
  pin_buffer_free(s_pin_spare);
  s_pin_spare = b;
}

void rb_pin_free() {
  if (g_rbc.pin_data && g_rbc.pin_data == s_pin_own.data) {
    // Ours: the spare for the next pin from the ring.
    pin_buffer_free(s_pin_spare);
    s_pin_spare = s_pin_own;
    s_pin_own = PinBuffer{};
  } else {
    // Of another origin: never reused, so not kept (the spare stays).
    free(g_rbc.pin_data);
  }
  g_rbc.pin_data = nullptr;
  g_rbc.pin_size = 0;
  g_rbc.pin_tick = 0;
  g_rbc.pin_valid = 0;
}

extern "C" {

void psx_netplay_rb_env_reload(void) {
  s_env.read = false;
  psx_netplay_rb_media_env_reload();
}
int psx_netplay_rb_engine_config(VNetRollbackConfig* out) {
  if (!g_rbc.rb || !out) return 0;
  *out = g_rbc.cfg;
  return 1;
}
uint32_t psx_netplay_rb_snap_interval(void) { return env().interval; }
uint32_t psx_netplay_rb_snap_dense(void) { return env().dense; }
uint32_t psx_netplay_rb_fmv_media_snap_interval(void) { return env().media_interval; }

void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding) {
  if (binding) {
    g_rbc.b = *binding;
    g_rbc.bound = 1;
  } else {
    g_rbc.b = PsxNetplayRbBinding{};
    g_rbc.bound = 0;
  }
}

void psx_netplay_rb_start(void) {
  if (!g_rbc.bound || !g_rbc.b.session) {
    psx_netplay_rb_shutdown();
    return;
  }
  psx_netplay_rb_shutdown();
  if (!g_rbc.bound || !rb_session()) return;
  psx_irq_clear_resume_latches();
  gpu_vram_dirty_set_tracking(1);
  boot_state_vram_mirror_reset();
  keep_snapshots_in_heap();
  g_rbc.snaps = rbe_snap_ring_create(RBE_SNAP_RING_DEFAULT_DEPTH);
  psx_netplay_rb_tip_dense_clear();
  if (!g_rbc.snaps) {
    fprintf(stderr, "tarnwheel: rb snap ring create FAILED — rewind disabled\n");
    gpu_vram_dirty_set_tracking(0);
    boot_state_vram_mirror_reset();
    return;
  }
  VNetRollbackConfig cfg{};
  cfg.local_seat = g_rbc.b.local_seat ? *g_rbc.b.local_seat : 0;
  cfg.input_delay = g_rbc.b.input_delay ? uint32_t(*g_rbc.b.input_delay < 0 ? 0 : *g_rbc.b.input_delay) : 2;
  cfg.history_window = 0;
  if (g_rbc.b.seats) {
    const int32_t n = *g_rbc.b.seats;
    cfg.players = uint32_t(n < 2 ? 2 : n > 8 ? 8 : n);
  } else {
    cfg.players = 2;
  }
  cfg.tip_runway = 24;
  cfg.tip_seal_slack = 0;
  cfg.light_tip_max_depth = 24;
  VNetRollbackHostOps ops{};
  ops.user = nullptr;
  ops.save_state = host_save_state;
  ops.load_state = host_load_state;
  ops.advance_sim = host_advance_sim;
  ops.state_digest = host_state_digest;
  ops.hash_confirm_through = host_hash_confirm_through;
  ops.get_input_row = host_get_input_row;
  ops.contract.user = nullptr;
  ops.contract.hash_confirm_gate = host_hash_confirm_promote;
  g_rbc.cfg = cfg;
  g_rbc.rb = vnet_rb_create(&cfg, &ops);
  if (!g_rbc.rb) {
    fprintf(stderr, "tarnwheel: rb session create FAILED\n");
    rbe_snap_ring_destroy(g_rbc.snaps);
    g_rbc.snaps = nullptr;
    return;
  }
  reset_session_state();
  g_rbc.last_begin_mismatch = -1;
  fprintf(stderr, "tarnwheel: rb snap ring ready depth=%u snap_interval=%u tip_dense=%u\n",
          rbe_snap_ring_depth(g_rbc.snaps), env().interval, env().dense);
}

int psx_netplay_rb_shutdown(void) {
  vnet_rb_destroy(g_rbc.rb);
  g_rbc.rb = nullptr;
  rbe_snap_ring_destroy(g_rbc.snaps);
  g_rbc.snaps = nullptr;
  psx_irq_clear_resume_latches();
  psx_netplay_rb_cold_reset();
  pin_buffer_free(s_pin_spare);
  gpu_vram_dirty_set_tracking(0);
  boot_state_vram_mirror_reset();
  // Everything but the binding.
  const PsxNetplayRbBinding b = g_rbc.b;
  const int32_t bound = g_rbc.bound;
  g_rbc = RbCoreState{};
  g_rbc.b = b;
  g_rbc.bound = bound;
  g_rbc.last_begin_mismatch = -1;
  return 0;
}

void psx_netplay_rb_cold_reset(void) {
  psx_netplay_rb_tip_dense_clear();
  rb_pin_free();
  g_rbc.stat_replay_ticks = 0;
  g_rbc.stat_replay_ticks_total = 0;
  g_rbc.pending_save_valid = g_rbc.pending_load_valid = g_rbc.pending_resume_valid = g_rbc.load_unresumed = 0;
  g_rbc.live_realign_pending = 0;
  g_rbc.fmv_settle_until = g_rbc.fmv_lockstep_until = g_rbc.fmv_media_end_sim = 0;
  g_rbc.fmv_dense_through = g_rbc.fmv_media_lo = g_rbc.fmv_media_hi = 0;
  g_rbc.was_in_fmv = g_rbc.fmv_platform_nondet = 0;
  g_rbc.last_good_bb_pc = 0;
  rb_episode_reset();
  psx_netplay_rb_media_reset();
}

// A load barrier restarts every tick from 0: whatever the core holds under
// a tick number (snapshots, a pending load, an episode, the media windows)
// would speak for a different moment after the load, so it all goes. What
// stays: the binding, the engine and ring themselves, the epoch counter (the
// peer's messages keep counting on), statistics and the sticky resume PC.
// The desync hold stays for the barrier to release with its own reason.
void psx_netplay_rb_load_sync_reset(void) {
  if (g_rbc.rb) vnet_rb_session_reset(g_rbc.rb);
  if (g_rbc.snaps) rbe_snap_ring_clear(g_rbc.snaps);
  psx_netplay_rb_tip_dense_clear();
  rb_pin_free();
  rb_episode_reset();
  const RbCoreState& s = g_rbc;
  RbCoreState fresh{};
  fresh.b = s.b;
  fresh.bound = s.bound;
  fresh.rb = s.rb;
  fresh.snaps = s.snaps;
  fresh.cfg = s.cfg;
  fresh.epoch = s.epoch;
  fresh.episode_count = s.episode_count;
  fresh.last_begin_mismatch = -1;
  fresh.last_good_bb_pc = s.last_good_bb_pc;
  fresh.fmv_platform_nondet = s.fmv_platform_nondet;
  fresh.stat_replay_ticks = s.stat_replay_ticks;
  fresh.stat_replay_ticks_total = s.stat_replay_ticks_total;
  fresh.rtt_ema_ms = s.rtt_ema_ms;
  fresh.snap_ok_logged = s.snap_ok_logged;
  fresh.snap_fail_logged = s.snap_fail_logged;
  fresh.snap_pc_reject_logged = s.snap_pc_reject_logged;
  fresh.snap_stale_logged = s.snap_stale_logged;
  g_rbc = fresh;
  const int32_t hold = g_rbm.unmatched_desync;
  psx_netplay_rb_media_reset();
  g_rbm.unmatched_desync = hold;
  g_rbm.unmatched_desync_arm_sim = hold ? 1 : 0;  // armed at the new start
}

// ---- Host operations

int host_save_state(void*, uint32_t tick) {
  CPUState* cpu = rb_cpu();
  if (!g_rbc.bound || !cpu || !g_rbc.snaps || !g_rbc.b.bios_checksum || !g_rbc.b.entry_pc) return -1;
  const uint32_t pc = pick_snap_resume_pc(cpu, 0);
  if (!pc) return -1;
  CPUState copy = *cpu;
  copy.pc = pc;
  return netplay_snap_ring_save(g_rbc.snaps, tick, &copy, *g_rbc.b.bios_checksum, *g_rbc.b.entry_pc) ? 0 : -1;
}

int host_load_state(void*, uint32_t tick) {
  g_rbc.pending_load_tick = tick;
  g_rbc.pending_load_valid = 1;
  return 0;
}

int host_advance_sim(void*) { return 0; }

uint32_t host_state_digest(void*) {
  CPUState* cpu = rb_cpu();
  return cpu ? netplay_core_digest(cpu) : 0;
}

int host_hash_confirm_through(void*, uint32_t tick) {
  const RbeHashConfirm* hc = g_rbc.bound ? g_rbc.b.hash_confirm : nullptr;
  return hc && rbe_hc_confirm_through(hc, tick) ? 1 : 0;
}

bool host_hash_confirm_promote(void* tick) {
  return tick && host_hash_confirm_through(nullptr, *static_cast<const uint32_t*>(tick));
}

bool host_get_input_row(void*, unsigned seat, unsigned tick, RbeInputFrame* out) {
  RbeInputHistory* h = g_rbc.bound ? g_rbc.b.history : nullptr;
  if (!h || !out) return false;
  VNetSession* s = rb_session();
  const bool local = g_rbc.b.local_seat && seat == *g_rbc.b.local_seat;
  const uint32_t wire = s ? np_sched_wire_for_sim(tick) : 0;
  if (s && int(seat) >= 0) {
    VNetInputFrame f{};
    const int got = local ? vnet_session_peek_input(s, int(seat), wire, &f)
                          : vnet_session_peek_remote_input(s, int(seat), wire, &f);
    // A short or invalid wire input is not an input: the history answers.
    if (got && f.valid && f.length >= 8) {
      PsxNetPad pad{};
      pad.buttons = uint16_t(f.payload[0] | (f.payload[1] << 8));
      pad.left_x = f.payload[2];
      pad.left_y = f.payload[3];
      pad.right_x = f.payload[4];
      pad.right_y = f.payload[5];
      pad.analog = f.payload[6] ? 1 : 0;
      pad.valid = 1;
      RbeInputFrame row{};
      netplay_ih_pad_to_frame(&pad, tick, 0, &row);
      if (rbe_ih_promote(h, int(seat), &row) && rbe_ih_get(h, int(seat), tick, out)) return true;
    }
  }
  const bool answered = rbe_ih_get(h, int(seat), tick, out) || rbe_ih_invent_idle(h, int(seat), tick, out);
  // The local seat has not given an input for this tick yet (an episode
  // may run ticks past this side's own tip). The row answered here is the
  // one the machine runs with, so it becomes the input the seat sends for
  // the tick; sampled later, the tick would carry another pad, and a re-run
  // from the wire would part from the peer that ran this one.
  if (answered && s && local) {
    PsxNetPad pad{};
    netplay_ih_frame_to_pad(out, &pad);
    VNetInputFrame f{};
    netplay_encode_pad(&pad, wire, &f);
    vnet_session_fix_local_input(s, f.tick, f.payload, f.length);
  }
  return answered;
}

// ---- Queries

int psx_netplay_rb_active(void) { return g_rbc.rb && vnet_rb_get_phase(g_rbc.rb) != 0 ? 1 : 0; }
int psx_netplay_rb_is_resimulating(void) {
  const uint32_t p = g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0;
  return p >= 2 && p <= 4 ? 1 : 0;
}
uint32_t psx_netplay_rb_episode_target(void) {
  return psx_netplay_rb_active() ? vnet_rb_get_target_tick(g_rbc.rb) : 0;
}
uint32_t psx_netplay_rb_phase(void) { return g_rbc.rb ? vnet_rb_get_phase(g_rbc.rb) : 0; }
uint32_t psx_netplay_rb_snap_count(void) { return g_rbc.snaps ? rbe_snap_ring_count(g_rbc.snaps) : 0; }
uint32_t psx_netplay_rb_episode_count(void) { return g_rbc.episode_count; }
uint64_t psx_netplay_rb_take_replay_ticks(void) {
  const uint64_t n = g_rbc.stat_replay_ticks;
  g_rbc.stat_replay_ticks = 0;
  return n;
}
uint64_t psx_netplay_rb_replay_ticks_total(void) { return g_rbc.stat_replay_ticks_total; }
uint32_t psx_netplay_rb_rtt_estimate_ms(void) { return g_rbc.rtt_ema_ms; }
int psx_netplay_rb_load_pending(void) {
  return g_rbc.pending_load_valid || g_rbc.pending_resume_valid || g_rbc.live_realign_pending ? 1 : 0;
}
int psx_netplay_rb_live_realign_pending(void) { return g_rbc.pending_load_valid && g_rbc.live_realign_pending ? 1 : 0; }
uint32_t psx_netplay_rb_baseline_fork_cap(void) { return g_rbc.bl_fork_cap; }
int psx_netplay_rb_rewind_suppressed(void) {
  if (rb_session()) return rb_sim() < g_rbc.rewind_cooldown_until ? 1 : 0;
  return g_rbc.rewind_cooldown_until != 0 ? 1 : 0;
}
int psx_netplay_rb_take_promote_sweep(void) {
  const int v = g_rbc.promote_sweep;
  g_rbc.promote_sweep = 0;
  return v;
}
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return g_rbc.last_good_bb_pc; }
CPUState* psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src) {
  if (!dst || !src) return dst;
  *dst = *src;
  dst->pc = 0;
  return dst;
}
int psx_netplay_rb_top_level_resume_active(void) { return psx_scheduler_top_level_resume_active(); }
RbeSnapRing* psx_netplay_rb_ring(void) { return g_rbc.snaps; }

int psx_netplay_rb_media_now(void) {
  return gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active() ? 1 : 0;
}

}  // extern "C"
