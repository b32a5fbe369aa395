// Rollback snapshots, pending loads, resume and replay arming (see
// psx_netplay_rb.h). Works on the core's record g_rbc: the pending save, load
// and resume, the pin, the sticky resume PC, the media checksum ring and the
// re-simulation audit. Invariants: a stored snapshot's pc is always a safe
// resume PC (the CPU record is copied and its pc replaced before the save),
// and every load checks the stored pc again. A load stays marked unresumed
// from the moment it replaces the machine to the resume's jump; an episode
// that ends in between hands the live run a whole machine (a live realign),
// never the loaded one under the interrupted frame. A live realign's load is
// applied by the frame barrier's admission, never at a safe point inside a
// frame, and its machine resumes only after that barrier has admitted the
// tick after the load (psx_netplay_rb_live_resume_pending): the frame that
// resume runs is that tick, with its inputs on the pads. The ownership skip-snap flag is
// one-shot: the next pending load uses it (the chain tip continues from the
// pin) or drops it. The resume leaves by a long
// jump into the scheduler: no function on the way holds an object with a
// destructor or a lock, and the resume itself keeps only plain values.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/util/host_time.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/machine/traps.h"
#include "devices/cdrom/cdrom.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/game_speed.h"
#include "net/protocol/vnet_protocol.h"
#include "netplay/digest/netplay_state_digest.h"
#include "netplay/session/psx_netplay_diag.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "netplay/session/psx_netplay_rb.h"
#include "netplay/session/psx_netplay_rb_state.h"
#include "runcode/overlay_loader.h"
#include "ui/boot_state.h"

namespace {

bool in_bios(uint32_t pc) { return (pc & 0xFFF00000u) == 0xBFC00000u; }

bool integrity_bound() { return g_rbc.bound && g_rbc.b.bios_checksum && g_rbc.b.entry_pc; }

// The pin holds the tick with data.
bool pin_holds(uint32_t tick) { return g_rbc.pin_valid && g_rbc.pin_data && g_rbc.pin_size && g_rbc.pin_tick == tick; }

bool episode_active() { return g_rbc.rb && vnet_rb_is_active(g_rbc.rb); }

void audit_invalidate() {
  g_rbc.audit_valid = 0;
  g_rbc.audit_sim = 0;
  g_rbc.audit_core = 0;
}

// Ends an episode for a reason too long for a fixed line (96 bytes).
void abort_with(const char* fmt, uint32_t a, uint32_t b) {
  char reason[96];
  snprintf(reason, sizeof reason, fmt, a, b);
  psx_netplay_rb_abort_episode(reason);
}

void restore_resyncs(CPUState* cpu) {
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  cdrom_resync_deadlines_after_restore();
  if (!cdrom_xa_stream_active() && !cdrom_fmv_stream_pending()) spu_cd_audio_reset();
  overlay_loader_clear_lazy_miss();
  psx_frontend_on_rb_snap_loaded();
}

bool load_from_ring_or_pin(uint32_t tick, bool pin_first, CPUState* cpu, const char** src) {
  const uint32_t bios = *g_rbc.b.bios_checksum, entry = *g_rbc.b.entry_pc;
  if (pin_first && pin_holds(tick)) {
    *src = "pin";
    return boot_state_load_buffer(g_rbc.pin_data, g_rbc.pin_size, bios, entry, cpu) == 1;
  }
  *src = "ring";
  return netplay_snap_ring_load(g_rbc.snaps, tick, cpu, bios, entry) == 1;
}

// The next hop of an ownership chain starts from the verified chain tip L:
// the pin (taken at verify) or the ring holds exactly the state both peers
// agreed on, so it is restored without the episode snapshot's checks. True
// when the load is finished (applied, or the episode ended); false when
// neither holds a loadable L and the ordinary load must try.
bool skip_snap_continue(uint32_t L, CPUState* cpu) {
  RbCoreState& s = g_rbc;
  bool loaded = false;
  if (pin_holds(L)) {
    loaded = boot_state_load_buffer(s.pin_data, s.pin_size, *s.b.bios_checksum, *s.b.entry_pc, cpu) == 1;
  } else if (netplay_snap_ring_load(s.snaps, L, cpu, *s.b.bios_checksum, *s.b.entry_pc) == 1) {
    loaded = true;
    pin_baseline_from_ring(L);
  }
  if (!loaded) {
    fprintf(stderr, "tarnwheel: rb ownership skip-snap FAILED load=%u — fall through\n", L);
    return false;
  }
  s.load_unresumed = 1;
  uint32_t pc = psx_netplay_rb_remap_pc(cpu->pc);
  if (!psx_netplay_rb_pc_safe(pc)) pc = pick_snap_resume_pc(cpu, pc);
  if (!pc) {
    fprintf(stderr, "tarnwheel: rb ownership skip-snap FAILED load=%u — no safe resume pc\n", L);
    s.pending_load_valid = 0;
    psx_netplay_rb_abort_episode("ownership skip-snap: no resume pc");
    return true;
  }
  cpu->pc = pc;
  note_good_bb_pc(pc);
  restore_resyncs(cpu);
  s.pending_resume_pc = pc;
  s.pending_resume_valid = 1;
  audit_invalidate();
  s.pending_load_valid = 0;
  s.episode_snap_applied = 1;
  s.episode_load_tick = L;
  if (VNetSession* ses = rb_session()) vnet_session_set_sim_tick(ses, L + 1);
  fprintf(stderr, "tarnwheel: rb ownership continue skip-snap load=%u pc=0x%08x (pin restore; sim=%u; resume deferred)\n",
          L, pc, rb_sim());
  psx_netplay_rb_maybe_send_baseline();
  return true;
}

}  // namespace

// One entry per tick: a repeated tick updates its entry in place.
void rb_media_crc_note(uint32_t tick, uint32_t size, uint32_t crc) {
  RbCoreState& s = g_rbc;
  // The newest `count` entries end just before the head.
  for (uint32_t i = 0; i < s.media_crc_n; i++) {
    RbMediaCrc& e = s.media_crc[(s.media_crc_head + 32 - 1 - i) % 32];
    if (e.tick == tick) {
      e.size = size;
      e.crc = crc;
      return;
    }
  }
  s.media_crc[s.media_crc_head] = RbMediaCrc{tick, size, crc};
  s.media_crc_head = (s.media_crc_head + 1) % 32;
  if (s.media_crc_n < 32) s.media_crc_n++;
}

extern "C" {

int psx_netplay_rb_pc_safe(uint32_t p) {
  if (!psx_is_dispatchable(p) || (p & 3u)) return 0;
  if (p == 0x80000000u || p == 0x80000080u || p == 0xBFC00180u) return 0;
  if (in_bios(p)) return 1;
  const uint32_t phys = p & 0x1FFFFFFFu;
  return phys >= 0x1000u && phys <= 0x1FFFFFu ? 1 : 0;
}

uint32_t psx_netplay_rb_remap_pc(uint32_t pc) {
  // Two spots of the game's code resume correctly only at one member of
  // their pair.
  if (pc == 0x8006CD54u) return 0x8006CDA0u;
  if (pc == 0x800768C8u) return 0x80076880u;
  return pc;
}

int64_t psx_netplay_rb_pending_save_tick(void) {
  return g_rbc.pending_save_valid ? int64_t(g_rbc.pending_save_tick) : -1;
}

uint32_t psx_netplay_rb_media_crc_count(void) { return g_rbc.media_crc_n; }

int psx_netplay_rb_media_crc_find(uint32_t tick, uint32_t* size, uint32_t* crc) {
  for (uint32_t i = 0; i < g_rbc.media_crc_n; i++) {
    const RbMediaCrc& e = g_rbc.media_crc[(g_rbc.media_crc_head + 32 - 1 - i) % 32];
    if (e.tick != tick) continue;
    if (size) *size = e.size;
    if (crc) *crc = e.crc;
    return 1;
  }
  return 0;
}

void note_good_bb_pc(uint32_t pc) {
  if (!psx_netplay_rb_pc_safe(pc)) return;
  g_rbc.last_good_bb_pc = in_bios(pc) ? pc : psx_netplay_rb_remap_pc(pc);
}

uint32_t pick_snap_resume_pc(const CPUState* cpu, uint32_t hint) {
  const uint32_t cand[6] = {psx_last_irq_check_pc(), g_rbc.last_good_bb_pc, psx_compiled_irq_resume_pc(),
                            cpu ? cpu->gpr[31] : 0u, hint, cpu ? cpu->pc : 0u};
  VNetSession* s = rb_session();
  const bool live = s && vnet_session_sim_tick(s) != 0 && !(g_rbc.pending_save_valid && g_rbc.pending_save_tick == 0);
  for (uint32_t p : cand) {
    if (!psx_netplay_rb_pc_safe(p)) continue;
    if (live) return psx_netplay_rb_remap_pc(p);
    if (in_bios(p)) return p;  // boot: only the BIOS window
  }
  return 0;
}

int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* out) {
  if (!psx_scheduler_top_level_resume_active() || !cpu || !out) return 0;
  const uint32_t ra = cpu->gpr[31], sticky = g_rbc.last_good_bb_pc;
  const uint32_t cand[4] = {ra, sticky, psx_last_irq_check_pc(), psx_compiled_irq_resume_pc()};
  for (uint32_t p : cand) {
    if (!psx_netplay_rb_pc_safe(p)) continue;
    *out = p;
    fprintf(stderr, "tarnwheel: rb recover null-pc → 0x%08x (ra=0x%08x sticky=0x%08x)\n", p, ra, sticky);
    note_good_bb_pc(p);
    return 1;
  }
  fprintf(stderr, "tarnwheel: rb recover null-pc FAILED ra=0x%08x sticky=0x%08x\n", ra, sticky);
  psx_scheduler_top_level_resume_clear();
  return 0;
}

void psx_netplay_rb_request_snap(uint32_t tick) {
  RbCoreState& s = g_rbc;
  if (!s.snaps) return;
  if (s.pin_valid && s.pin_tick == tick) return;
  const uint32_t dense = psx_netplay_rb_snap_dense();
  if (s.rb) {
    if (episode_active() && vnet_rb_get_load_tick(s.rb) == tick) return;
    if (psx_netplay_rb_is_resimulating()) goto save;  // every replayed tick
    if (s.auth_snap_through && s.auth_snap_through >= tick) return;
    if (vnet_rb_is_tip_holding(s.rb) && dense > 0) {
      psx_netplay_rb_tip_dense_push(tick);
      goto save;
    }
  } else if (s.auth_snap_through && s.auth_snap_through >= tick) {
    return;
  }
  if (psx_netplay_rb_media_now()) {
    const uint32_t v = psx_netplay_rb_fmv_media_snap_interval();
    if (v > 1 && tick % v) return;
  } else {
    const uint32_t sim = rb_sim();
    const bool settled = sim >= s.fmv_settle_until && !s.fmv_platform_nondet && !psx_netplay_rb_fmv_desync_hold() &&
                         (!s.fmv_media_end_sim || sim >= s.fmv_lockstep_until + 32 || sim >= s.fmv_media_end_sim + 332);
    if (settled) {
      const uint32_t i = psx_netplay_rb_snap_interval();
      if (i > 1 && tick % i) {
        if (dense == 0) return;
        psx_netplay_rb_tip_dense_push(tick);
      }
      goto save;
    }
  }
  if (tick > s.fmv_dense_through) s.fmv_dense_through = tick;
save:
  s.pending_save_tick = tick;
  s.pending_save_valid = 1;
}

void psx_netplay_rb_poll(CPUState* cpu, uint32_t hint) {
  RbCoreState& s = g_rbc;
  if (!s.snaps || !cpu) return;
  if (s.pending_save_valid && integrity_bound()) {
    const uint32_t tick = s.pending_save_tick;
    VNetSession* ses = rb_session();
    if (ses && vnet_session_sim_tick(ses) > tick) {
      if (!s.snap_stale_logged)
        fprintf(stderr, "tarnwheel: rb snap save DROP tick=%u — sim advanced to %u before a dispatchable PC (stale defer)\n",
                tick, vnet_session_sim_tick(ses));
      s.snap_stale_logged = 1;
      s.pending_save_valid = 0;
    } else {
      const uint32_t pc = pick_snap_resume_pc(cpu, hint);
      if (!pc) {
        if (!s.snap_pc_reject_logged)
          fprintf(stderr,
                  "tarnwheel: rb snap save DEFERRED tick=%u — no dispatchable PC (hint=0x%08x cpu=0x%08x irq=0x%08x "
                  "check=0x%08x)\n",
                  tick, hint, cpu->pc, psx_compiled_irq_resume_pc(), psx_last_irq_check_pc());
        s.snap_pc_reject_logged = 1;
      } else {
        CPUState copy = *cpu;
        copy.pc = pc;
        if (tick == 0) sio_netplay_canonicalize_session_pads(int32_t(rb_session() ? rb_seats() : 2));
        if (netplay_snap_ring_save(s.snaps, tick, &copy, *s.b.bios_checksum, *s.b.entry_pc)) {
          note_good_bb_pc(pc);
          if (psx_netplay_rb_is_resimulating() && tick > s.auth_snap_through) s.auth_snap_through = tick;
          // A peek puts the snapshot's pages back together: only when the
          // media checksum needs its bytes.
          if (psx_netplay_rb_media_now() && tick) {
            uint64_t size = 0;
            const uint8_t* data = rbe_snap_ring_peek(s.snaps, tick, &size);
            if (size && data) rb_media_crc_note(tick, uint32_t(size), vnet_checksum(data, size_t(size)));
          }
          s.pending_save_valid = 0;
          s.snap_fail_logged = 0;
          s.snap_pc_reject_logged = 0;
          if (!s.snap_ok_logged) {
            fprintf(stderr, "tarnwheel: rb snap save ok tick=%u pc=0x%08x interval=%u (count=%u)\n", tick, pc,
                    psx_netplay_rb_snap_interval(), rbe_snap_ring_count(s.snaps));
            // The buffers a rollback's load and pins copy whole states into
            // are made now, in live play, not in the first episode.
            uint64_t size = 0;
            rbe_snap_ring_peek(s.snaps, tick, &size);
            rb_pin_warm(size);
          }
          s.snap_ok_logged = 1;
        } else {
          if (!s.snap_fail_logged)
            fprintf(stderr, "tarnwheel: rb snap save FAILED tick=%u (ring stays empty until saves succeed)\n", tick);
          s.snap_fail_logged = 1;
        }
      }
    }
  }
  // A pending live realign waits for the frame barrier (its admission
  // applies the load, then admits the tick after it). Applied here, at a
  // safe point inside a frame whose tick was admitted before the realign,
  // the machine would either run the rest of that frame's code on the
  // loaded state or, resumed at once, run the tick after the load with the
  // abandoned tick's inputs on the pads, and the frame's end would count
  // it: one machine parting from its peer at the realign.
}

int pin_baseline_from_ring(uint32_t tick) {
  const size_t size = rb_pin_from_ring(tick);
  if (!size) return 0;
  fprintf(stderr, "tarnwheel: rb baseline pinned tick=%u bytes=%zu\n", tick, size);
  return 1;
}

int pin_baseline_from_cpu(uint32_t tick) {
  CPUState* cpu = rb_cpu();
  if (!cpu || !integrity_bound()) return 0;
  const uint32_t pc = pick_snap_resume_pc(cpu, 0);
  if (!pc) return 0;
  CPUState copy = *cpu;
  copy.pc = pc;
  // The state goes into the ring, and the pin copies the ring's bytes (the
  // same bytes a save of its own would write, without a fresh buffer's cost);
  // without a ring, or when the ring refuses it, the pin is a save of its own.
  const bool ringed = g_rbc.snaps && netplay_snap_ring_save(g_rbc.snaps, tick, &copy, *g_rbc.b.bios_checksum,
                                                            *g_rbc.b.entry_pc);
  size_t len = ringed ? rb_pin_from_ring(tick) : 0;
  if (!len) {
    uint8_t* buf = nullptr;
    if (boot_state_save_buffer_raw(&copy, *g_rbc.b.bios_checksum, *g_rbc.b.entry_pc, &buf, &len) != 1 || !buf) {
      free(buf);
      return 0;
    }
    rb_pin_adopt(buf, len, tick);
  }
  const uint32_t dropped = g_rbc.snaps ? rbe_snap_ring_drop_after(g_rbc.snaps, tick) : 0;
  if (tick > g_rbc.auth_snap_through) g_rbc.auth_snap_through = tick;
  const uint32_t core = netplay_core_digest(&copy);
  if (g_rbc.audit_valid && g_rbc.audit_sim == tick && g_rbc.audit_core != core)
    fprintf(stderr,
            "tarnwheel: rb PIN-SKEW tick=%u pin_core=%08x fin_core=%08x live_pc=0x%08x snap_pc=0x%08x — pc substitution "
            "shifts digest at save\n",
            tick, core, g_rbc.audit_core, cpu->pc, pc);
  fprintf(stderr, "tarnwheel: rb baseline pinned from CPU tick=%u bytes=%zu core=%08x (ring refresh; dropped_after=%u)\n",
          tick, len, core, dropped);
  return 1;
}

void try_apply_pending_load(CPUState* cpu) {
  RbCoreState& s = g_rbc;
  for (;;) {
    if (!s.snaps || !cpu || !s.pending_load_valid || !integrity_bound()) return;
    const uint32_t L = s.pending_load_tick;
    const bool realign = s.live_realign_pending != 0;
    if (!realign && s.tip_extend_rereplay && psx_netplay_rb_tip_extend_keep_live(L)) return;
    // The flag is one-shot: used here for the chain tip, dropped otherwise.
    const bool skip_snap = s.ownership_skip_snap != 0;
    s.ownership_skip_snap = 0;
    if (skip_snap && !realign && s.agreed_valid && s.agreed_through == L && skip_snap_continue(L, cpu)) return;
    if (s.media_kf_episode && !s.media_kf_ready) return;
    const bool pin_first = s.media_kf_episode || realign || s.tip_extend_rereplay;
    const char* src = "ring";
    if (!load_from_ring_or_pin(L, pin_first, cpu, &src)) {
      fprintf(stderr, "tarnwheel: rb snap load FAILED tick=%u (pin=%d has=%d count=%u newest=%u)\n", L,
              pin_holds(L) ? 1 : 0, rbe_snap_ring_has(s.snaps, L), rbe_snap_ring_count(s.snaps),
              rbe_snap_ring_newest_tick(s.snaps));
      s.live_realign_pending = 0;
      if (!realign) {
        // The episode ends; its load must not be retried at every safe point.
        s.pending_load_valid = 0;
        psx_netplay_rb_abort_episode("snap load failed");
      }
      return;
    }
    s.load_unresumed = 1;
    const uint32_t loaded_pc = cpu->pc;
    const uint32_t snap_pc = psx_netplay_rb_remap_pc(loaded_pc);
    const bool audited = s.audit_valid && s.audit_sim == L;
    const uint32_t audit_core = s.audit_core;
    s.pending_load_valid = 0;
    s.live_realign_pending = 0;
    audit_invalidate();
    uint32_t pc = 0;
    if (L != 0 && psx_netplay_rb_pc_safe(snap_pc)) {
      pc = snap_pc;
    } else if (L == 0 && psx_netplay_rb_pc_safe(snap_pc)) {
      if (in_bios(snap_pc)) {
        pc = snap_pc;
      } else {
        pc = pick_snap_resume_pc(cpu, snap_pc);
        if (!pc) pc = 0xBFC00000u;
        fprintf(stderr, "tarnwheel: rb snap tick=0 rejected game pc=0x%08x -> 0x%08x\n", snap_pc, pc);
      }
    } else {
      pc = pick_snap_resume_pc(cpu, snap_pc);
    }
    if (!pc) {
      if (realign) {
        char reason[96];
        snprintf(reason, sizeof reason, "loaded snap tick=%u has no safe resume pc (snap=0x%08x)", L, snap_pc);
        fprintf(stderr, "tarnwheel: rb realign FAILED — %s\n", reason);
      } else {
        abort_with("loaded snap tick=%u has no safe resume pc (snap=0x%08x)", L, snap_pc);
      }
      return;
    }
    if (pc != loaded_pc)
      fprintf(stderr, "tarnwheel: rb snap pc rewrite tick=%u snap=0x%08x -> 0x%08x\n", L, loaded_pc, pc);
    cpu->pc = pc;
    note_good_bb_pc(pc);
    restore_resyncs(cpu);
    if (audited) {
      const uint32_t core = netplay_core_digest(cpu);
      if (core != audit_core) {
        fprintf(stderr,
                "tarnwheel: rb SNAP-STALE tick=%u snap_core=%08x fin_core=%08x pc=0x%08x snap_pc=0x%08x src=%s — loaded "
                "snap differs from just-simulated state",
                L, core, audit_core, pc, snap_pc, src);
        if (s.tip_extend_rereplay) {
          // A poisoned snapshot must not be loaded again.
          rbe_snap_ring_drop_tick(s.snaps, L);
          if (s.auth_snap_through >= L) s.auth_snap_through = L ? L - 1 : 0;
          const uint32_t E = s.episode_load_tick;
          if (L != 0 && E != 0 && E < L && (pin_holds(E) || rbe_snap_ring_has(s.snaps, E))) {
            fprintf(stderr, " — drop poison; fallback load=%u\n", E);
            s.pending_load_tick = E;
            s.pending_load_valid = 1;
            s.pending_resume_valid = 0;
            s.episode_snap_applied = 0;
            continue;
          }
          fprintf(stderr, " — drop poison; no fallback (abort)\n");
          s.tip_extend_rereplay = 0;
          psx_netplay_rb_abort_episode("tip-extend SNAP-STALE: no safe fallback");
          return;
        }
        fprintf(stderr, "\n");
      }
    }
    s.pending_resume_pc = pc;
    s.pending_resume_valid = 1;
    if (realign) {
      psx_netplay_rb_realign_invalidate_evidence(L);
      fprintf(stderr, "tarnwheel: rb realign applied tick=%u pc=0x%08x core=%08x cd=%08x\n", L, pc,
              netplay_core_digest(cpu), netplay_cdrom_digest());
      if (episode_active() && vnet_rb_get_phase(s.rb) == VNET_RB_AWAIT_BASELINE && vnet_rb_get_load_tick(s.rb) == L) {
        s.episode_load_tick = L;
        s.episode_snap_applied = 1;
        pin_baseline_from_ring(L);
        fprintf(stderr, "tarnwheel: rb realign also episode snap load=%u (handshake)\n", L);
        psx_netplay_rb_maybe_send_baseline();
      }
      return;
    }
    if (s.tip_extend_rereplay) {
      s.tip_extend_rereplay = 0;
      fprintf(stderr, "tarnwheel: rb tip-extend snap applied tick=%u pc=0x%08x (episode pin kept load=%u)\n", L, pc,
              s.episode_load_tick);
      arm_rereplay_after_load(L);
      return;
    }
    s.episode_load_tick = L;
    s.episode_snap_applied = 1;
    pin_baseline_from_ring(L);
    fprintf(stderr, "tarnwheel: rb snap applied tick=%u pc=0x%08x (resume deferred)\n", L, pc);
    if (rb_media_episode_loaded(L)) return;
    psx_netplay_rb_maybe_send_baseline();
    return;
  }
}

// A load replaces the CPU record, RAM and the devices at once, but the guest
// only moves there at the resume's long jump; until then the host is still
// inside the frame the load interrupted. An episode that ends in between
// (a baseline mismatch with nothing to realign to, a timeout, a load into
// media) must not let that frame go on: it would run the old run's code
// position on the loaded machine's registers and memory, which is how a
// jump into data came about. Nor can the live run simply stay where it
// was, for its machine is gone. It goes on from the newest snapshot of this
// machine's own run, as a live realign. The fork cap does not apply: that
// state is not one the peers are asked to agree on, it is the live run.
void rb_snap_restore_after_unresumed_abort(const char* reason) {
  RbCoreState& s = g_rbc;
  const uint32_t newest = s.snaps ? rbe_snap_ring_newest_tick(s.snaps) : 0;
  if (!s.snaps || !rbe_snap_ring_count(s.snaps) || !rbe_snap_ring_has(s.snaps, newest)) {
    fprintf(stderr, "tarnwheel: rb abort left a load unresumed — no snapshot of the live run to go on from (%s)\n",
            reason ? reason : "");
    return;
  }
  fprintf(stderr, "tarnwheel: rb abort left a load unresumed — live run goes on from its own snap tick=%u (%s)\n",
          newest, reason ? reason : "");
  psx_netplay_rb_queue_live_realign(newest, reason);
}

int psx_netplay_rb_live_resume_pending(void) {
  const RbCoreState& s = g_rbc;
  return s.pending_resume_valid && !s.pending_load_valid && !episode_active() ? 1 : 0;
}

// Plain values only from here to the long jump (see the file comment).
void psx_netplay_rb_flush_resume(void) {
  RbCoreState& s = g_rbc;
  if (!s.pending_resume_valid) return;
  if (episode_active() && vnet_rb_get_phase(s.rb) != VNET_RB_REPLAY) return;
  uint32_t pc = s.pending_resume_pc;
  CPUState* cpu = rb_cpu();
  if (!psx_netplay_rb_pc_safe(pc)) {
    const uint32_t alt = pick_snap_resume_pc(cpu, pc);
    fprintf(stderr, "tarnwheel: rb flush_resume unsafe pc=0x%08x alt=0x%08x\n", pc, alt);
    if (!alt) {
      s.pending_resume_valid = 0;
      s.empty_span_verify_pending = 0;
      psx_netplay_rb_abort_episode("flush_resume: no safe resume pc");
      return;
    }
    pc = alt;
  }
  if (s.empty_span_verify_pending && s.rb && vnet_rb_get_phase(s.rb) == VNET_RB_REPLAY) {
    s.empty_span_verify_pending = 0;
    fprintf(stderr, "tarnwheel: rb flush_resume empty-span verify tip=%u pc=0x%08x\n", vnet_rb_get_target_tick(s.rb),
            pc);
    psx_netplay_rb_enter_verify_at_tip(vnet_rb_get_target_tick(s.rb));
  }
  s.pending_resume_valid = 0;
  s.replay_progress_ms = psx_host_mono_ms();
  pc = psx_netplay_rb_remap_pc(pc);
  note_good_bb_pc(pc);
  CdromDebugSnapshot cd;
  memset(&cd, 0, sizeof cd);
  cdrom_debug_snapshot(&cd);
  const int d24 = gpu_display_is_depth24(), mdec = mdec_recently_active(8);
  const int media = psx_netplay_rb_media_now();
  fprintf(stderr,
          "tarnwheel: rb flush_resume pc=0x%08x depth24=%d mdec_recent=%d media=%d cd_reading=%d read_delay=%d xa=%d "
          "fmv_pending=%d i_stat=%08x sr=%08x\n",
          pc, d24, mdec, media, cd.reading, cd.read_delay, cdrom_xa_stream_active(), cdrom_fmv_stream_pending(),
          psx_i_stat, cpu ? cpu->cop0[12] : 0u);
  if (media || cd.reading) {
    VNetSession* ses = rb_session();
    psx_netplay_cd_bisect_arm(ses ? vnet_session_sim_tick(ses) : 0u, 0);
  }
  gpu_vblank_clear_deferred_present();
  s.load_unresumed = 0;
  if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
  g_psx_cyc_local_acc = nullptr;
  g_psx_cyc_bb_defer = 0;
  g_psx_cyc_batch = 0;
  if (cpu) cpu->pc = pc;
  psx_scheduler_resume_at(pc);
}

int rb_arm_rows_ready(uint32_t sim) {
  VNetRollback* rb = g_rbc.rb;
  if (!rb || !vnet_rb_inputs_sealed(rb) || !vnet_rb_tick_in_sealed_span(rb, sim)) return 1;
  const uint32_t seats = rb_seats();
  for (uint32_t seat = 0; seat < seats; seat++) {
    if (vnet_rb_seat_row_authoritative(rb, int(seat), sim)) continue;
    if (!g_rbc.arm_wait_logged || g_rbc.arm_wait_logged_sim != sim)
      fprintf(stderr,
              "tarnwheel: rb arm wait rows sim=%u slot=%d (seat row not authoritative — waiting for peer seals)\n", sim,
              int(seat));
    g_rbc.arm_wait_logged = 1;
    g_rbc.arm_wait_logged_sim = sim;
    return 0;
  }
  return 1;
}

void arm_replay_tick(uint32_t sim) {
  if (!g_rbc.rb || !g_rbc.bound || !g_rbc.b.apply_frame) return;
  if (g_rbc.b.publish_history) g_rbc.b.publish_history(sim);
  const uint32_t seats = rb_seats();
  for (uint32_t seat = 0; seat < seats; seat++) {
    RbeInputFrame row{};
    if (!vnet_rb_get_sealed_frame(g_rbc.rb, int(seat), sim, &row) || !row.present) continue;
    g_rbc.b.apply_frame(int(seat), sim, row.buttons, row.stick_x, row.stick_y, row.analog);
  }
  g_rbc.stat_replay_ticks++;
  g_rbc.stat_replay_ticks_total++;
  g_rbc.needs_advance = 1;
  g_rbc.replay_progress_ms = psx_host_mono_ms();
  fprintf(stderr, "tarnwheel: rb arm sim=%u (target=%u)\n", sim, vnet_rb_get_target_tick(g_rbc.rb));
  log_resim_tick_audit(sim, "arm");
}

void arm_rereplay_after_load(uint32_t tick) {
  RbCoreState& s = g_rbc;
  audit_invalidate();
  if (s.bound && s.b.hash_confirm) rbe_hc_prime_after(s.b.hash_confirm, tick);
  s.tip_extend_prime_tick = tick;
  s.episode_snap_applied = 1;
  s.pending_load_valid = 0;
  VNetSession* ses = rb_session();
  const uint32_t target = s.rb ? vnet_rb_get_target_tick(s.rb) : 0;
  if (target < tick + 1) {
    if (ses) vnet_session_set_sim_tick(ses, tick);
    s.needs_advance = 0;
    if (!s.pending_resume_valid) {
      psx_netplay_rb_enter_verify_at_tip(tick);
    } else {
      s.empty_span_verify_pending = 1;
      fprintf(stderr, "tarnwheel: rb rereplay empty span load=target=%u (defer verify; resume_pending=1)\n", tick);
    }
    return;
  }
  if (ses) vnet_session_set_sim_tick(ses, tick + 1);
  if (rb_arm_rows_ready(tick + 1)) arm_replay_tick(tick + 1);
}

void schedule_episode_rereplay(uint32_t prefer) {
  RbCoreState& s = g_rbc;
  if (!s.rb || !s.snaps) return;
  const uint32_t base = s.episode_load_tick;
  const uint32_t p = prefer && prefer - 1 >= base ? prefer - 1 : base;
  if (psx_netplay_rb_tip_extend_keep_live(p)) return;
  const bool has_prefer = rbe_snap_ring_has(s.snaps, p) != 0;
  uint32_t load = 0;
  bool found = false;
  if (has_prefer) {
    load = p;
    found = true;
  }
  for (uint32_t w = p; !found && w > base + 1;) {
    --w;
    if (rbe_snap_ring_has(s.snaps, w)) {
      load = w;
      found = true;
    }
  }
  if (!found) {
    if (rbe_snap_ring_has(s.snaps, base)) load = base;
    else load = s.pin_valid && s.pin_tick > base ? s.pin_tick : base;
  }
  s.pending_load_tick = load;
  s.pending_load_valid = 1;
  s.tip_extend_rereplay = 1;
  s.pending_resume_valid = 0;
  s.episode_snap_applied = 0;
  // The tip is proved again: a POST of the pass before (ours or the peer's)
  // says nothing about the state this pass reaches.
  rb_clear_post_state();
  vnet_rb_set_phase(s.rb, VNET_RB_REPLAY);
  fprintf(stderr, "tarnwheel: rb tip-extend rereplay load=%u prefer=%u target=%u has_prefer=%d\n", load, prefer,
          vnet_rb_get_target_tick(s.rb), has_prefer ? 1 : 0);
}

void host_prefresh_seal_range(int seat, uint32_t from, uint32_t to) {
  if (!rb_session() || !g_rbc.b.history || seat < 0 || from > to) return;
  for (uint32_t t = from;; t++) {
    RbeInputFrame row{};
    host_get_input_row(nullptr, unsigned(seat), t, &row);
    if (t == to || t == UINT32_MAX) break;
  }
}

void log_resim_tick_audit(uint32_t sim, const char* name) {
  CPUState* cpu = rb_cpu();
  uint32_t core = 0;
  const bool arm = name && name[0] == 'a';
  if (arm && g_rbc.audit_valid && sim && g_rbc.audit_sim == sim - 1) {
    core = g_rbc.audit_core;
  } else if (cpu) {
    CPUState copy = *cpu;
    if (!psx_netplay_rb_pc_safe(copy.pc) && psx_netplay_rb_pc_safe(g_rbc.last_good_bb_pc))
      copy.pc = g_rbc.last_good_bb_pc;
    core = netplay_core_digest(&copy);
  }
  if (!arm) {
    g_rbc.audit_valid = 1;
    g_rbc.audit_sim = sim;
    g_rbc.audit_core = core;
  }
  char line[512];
  int n = snprintf(line, sizeof line, "tarnwheel: rb audit %s sim=%u dig=%08x core=%08x av=00000000 cd=00000000 cyc=%llu",
                   name ? name : "?", sim, core, core, (unsigned long long)psx_cycle_count);
  const uint32_t seats = rb_seats();
  for (uint32_t seat = 0; seat < seats && n > 0 && size_t(n) < sizeof line; seat++) {
    RbeInputFrame row{};
    const bool have = g_rbc.rb && vnet_rb_get_sealed_frame(g_rbc.rb, int(seat), sim, &row) && row.present;
    int k = have ? snprintf(line + n, sizeof line - size_t(n), " s%u=%04x%s", seat, row.buttons, row.analog ? "A" : "")
                 : snprintf(line + n, sizeof line - size_t(n), " s%u=----", seat);
    if (k < 0) break;
    n += k;
  }
  fprintf(stderr, "%s\n", line);
}

}  // extern "C"
