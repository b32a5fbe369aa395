// Save and load barriers (see psx_netplay_statesync.h). Owns g_sync: the
// barrier state, its slot and save target, and the flags of one save or load.
// Invariants: a new request is taken only in idle, with the card sync done
// and no transfer outstanding; every failure returns to idle with one line;
// a peer's slot and transfer kind pass the barrier rules before any slot file
// is read or written; load-apply-failed is raised once per failed load and
// taken by the front end; in rollback mode a save is taken only on a live
// frame, no save state holds the ticks of an episode under way, and a save
// staged past its target is taken on a frame the mode admits as any live
// tick.
#include "netplay/session/psx_netplay_statesync.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host/frame/frame_calls.h"
#include "host/startup/front_calls.h"
#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"
#include "netplay/match/psx_netplay_barriers.h"
#include "netplay/match/psx_netplay_cards.h"
#include "netplay/session/psx_netplay_rb_media.h"
#include "ui/savestate.h"
#include "ui/savestate_hooks.h"

namespace {

struct SyncState {
  int state;
  int slot;
  uint32_t target;
  int staged;
  uint32_t staged_at;  // the tick the save was staged at
  int guest_replied;
  int load_applied;
  int ready_acked;
  int sync_committed;
  int apply_failed;
};

NpSyncBinding g_bind;
bool g_bound = false;
SyncState g_sync;

VNetSession* session() { return g_bound ? g_bind.session : nullptr; }

bool running() { return session() && vnet_session_is_running(session()); }

// Rollback mode: an episode is under way (see NpSyncBinding).
bool episode_admits() { return g_bind.rollback && g_bind.episode_admits && g_bind.episode_admits(); }

NpXferWatch g_watch;  // the incoming transfer in flight
uint32_t g_dropped;   // transfers dropped in this match: nobody asked for them

const char* who() { return g_bind.is_host ? "host" : "guest"; }

// A slot file with its size and checksum (the buffer is the caller's).
struct SlotBlob {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~SlotBlob() { free(data); }
  bool read(int slot) {
    free(data);
    data = nullptr;
    size = 0;
    return savestate_read_slot(slot, &data, &size) && data && size > 0;
  }
  uint32_t checksum() const { return vnet_checksum(data, size); }
};

void to_idle() {
  const int applied_failed = g_sync.apply_failed;
  g_sync = SyncState{};
  g_sync.apply_failed = applied_failed;
}

void clear_tick_flags() {
  if (g_bind.admitted) *g_bind.admitted = 0;
  if (g_bind.staged) *g_bind.staged = 0;
  if (g_bind.live) *g_bind.live = 0;
  if (g_bind.staged_for_tick) *g_bind.staged_for_tick = 0;
}

void enter_load_applying() {
  g_sync.state = kNpBarrierLoadApplying;
  g_sync.load_applied = g_sync.ready_acked = g_sync.sync_committed = 0;
  clear_tick_flags();
  if (g_bind.clear_starvation) g_bind.clear_starvation();
}

// A failed load leaves the match: the front end takes the flag.
void load_failed() {
  fprintf(stderr, "tarnwheel: netplay load slot=%d — apply failed (incompatible or missing .pst) — aborting barrier\n",
          g_sync.slot);
  if (vnet_session_state_transfer_id(session())) vnet_session_state_finish(session(), 0);
  to_idle();
  g_sync.apply_failed = 1;
  vnet_session_set_input_send_suppress(session(), 0);
}

// Rollback mode: a finished save or a load sync ends the rollback core's
// FMV-desync hold (the media tracker owns it and acts only while it is on).
void release_fmv_hold(const char* reason) {
  if (!g_bind.rollback) return;
  psx_netplay_rb_clear_fmv_desync_hold(reason);
}

}  // namespace

// Once per load barrier: both peers restart the input exchange from tick 0
// with the same primed delay inputs.
void np_commit_load_sync(void) {
  if (!g_bound || g_sync.sync_committed) return;
  VNetSession* s = session();
  vnet_session_set_input_send_suppress(s, 1);
  vnet_session_hard_resync(s);
  PsxNetPad pad = {0xFFFF, 0x80, 0x80, 0x80, 0x80, 1, 1};
  if (g_bind.staged && *g_bind.staged && g_bind.staged_pad) {
    pad = *g_bind.staged_pad;
    psx_netplay_normalize_pad(&pad);
  }
  if (g_bind.staged_pad) *g_bind.staged_pad = pad;
  const uint8_t payload[8] = {uint8_t(pad.buttons), uint8_t(pad.buttons >> 8), pad.left_x, pad.left_y,
                              pad.right_x,          pad.right_y,              uint8_t(pad.analog ? 1 : 0), 1};
  vnet_session_prime_delay_inputs(s, payload, 8);
  // The ticks restart from 0: what the digest comparison and the rollback
  // tables hold of the old ones would speak for the new ones.
  if (g_bind.load_sync_reset) g_bind.load_sync_reset();
  g_sync.sync_committed = 1;
  if (g_bind.admitted) *g_bind.admitted = 0;
  if (g_bind.staged_for_tick) *g_bind.staged_for_tick = 0;
  release_fmv_hold("netplay load sync");
}

namespace {

// The load has been taken at a safe point (or refused): load ready, or out.
void check_load_applied() {
  if (savestate_pending()) return;
  if (savestate_take_load_failed()) return load_failed();
  if (!savestate_take_load_completed()) return;
  g_sync.load_applied = 1;
  clear_tick_flags();
  g_sync.state = kNpBarrierLoadReady;
  if (!g_bind.is_host) {
    fprintf(stderr, "tarnwheel: netplay guest load slot=%d — applied, waiting for host…\n", g_sync.slot);
    return;
  }
  if (vnet_session_state_probe(session(), kNpKindLoad, uint8_t(g_sync.slot), 0, kNpLoadReadyValue) != 0) {
    fprintf(stderr, "tarnwheel: netplay load slot=%d — ready probe failed\n", g_sync.slot);
    to_idle();
    vnet_session_set_input_send_suppress(session(), 0);
    return;
  }
  fprintf(stderr, "tarnwheel: netplay load slot=%d — applied, waiting for guest…\n", g_sync.slot);
}

// Queues the load of the barrier's slot; a refusal is a failed load.
void queue_slot_load() {
  if (!savestate_request_load_protocol(g_sync.slot)) {
    enter_load_applying();
    load_failed();
    return;
  }
  enter_load_applying();
}

NpBarrierView view() {
  return NpBarrierView{g_sync.state, g_bind.is_host, g_sync.slot, np_cards_synced(), np_card_seat()};
}

// A transfer nobody waits for: dropped with its line.
void drop_stray_transfer() {
  uint8_t kind = 0, slot = 0;
  uint32_t size = 0;
  if (!vnet_session_state_take_ready(session(), &kind, &slot, nullptr, &size)) return;
  np_barrier_accept_transfer(view(), kind, slot, size);
  vnet_session_state_finish(session(), 0);
}

// ---- host

void host_pump() {
  VNetSession* s = session();
  int match = 0;
  switch (g_sync.state) {
    case kNpBarrierIdle:
      drop_stray_transfer();
      return;
    case kNpBarrierSaveArmed: {
      np_maybe_stage_target_save();
      if (!g_sync.staged || savestate_pending()) return;
      if (savestate_take_save_failed()) {
        fprintf(stderr, "tarnwheel: netplay save slot=%d — local write failed (no safe resume PC) — aborting\n",
                g_sync.slot);
        vnet_session_state_probe_finish(s);
        to_idle();
        return;
      }
      const uint32_t pc = savestate_last_save_pc();
      if (!savestate_slot_exists(g_sync.slot) || !pc) return;
      if (!g_sync.guest_replied) {
        if (!vnet_session_state_probe_take_reply(s, &match)) return;
        g_sync.guest_replied = 1;  // its answer is not looked at
      }
      vnet_session_state_probe_finish(s);
      SlotBlob blob;
      if (!blob.read(g_sync.slot) ||
          vnet_session_state_probe(s, kNpKindSave, uint8_t(g_sync.slot), uint32_t(blob.size), blob.checksum()) != 0) {
        fprintf(stderr, "tarnwheel: netplay save slot=%d — hash probe failed\n", g_sync.slot);
        to_idle();
        return;
      }
      g_sync.state = kNpBarrierSaveProbe;
      fprintf(stderr, "tarnwheel: netplay save slot=%d — hash probe (%u bytes, pc=0x%08X)\n", g_sync.slot,
              unsigned(blob.size), pc);
      return;
    }
    case kNpBarrierSaveProbe: {
      if (!vnet_session_state_probe_take_reply(s, &match)) return;
      vnet_session_state_probe_finish(s);
      if (match) {
        fprintf(stderr, "tarnwheel: netplay save slot=%d — hashes match, skip transfer\n", g_sync.slot);
        to_idle();
        release_fmv_hold("netplay save complete");
        return;
      }
      const uint32_t pc = savestate_last_save_pc();
      if (!pc) {
        fprintf(stderr, "tarnwheel: netplay save slot=%d — refusing null-PC transfer\n", g_sync.slot);
        to_idle();
        return;
      }
      SlotBlob blob;
      if (!blob.read(g_sync.slot) ||
          vnet_session_state_begin(s, kNpKindSave, uint8_t(g_sync.slot), blob.data, uint32_t(blob.size)) != 0) {
        fprintf(stderr, "tarnwheel: netplay save slot=%d — transfer begin failed\n", g_sync.slot);
        to_idle();
        return;
      }
      fprintf(stderr, "tarnwheel: netplay save slot=%d — transferring %zu bytes to guest (pc=0x%08X)\n", g_sync.slot,
              blob.size, pc);
      g_sync.state = kNpBarrierSaveTransfer;
      return;
    }
    case kNpBarrierSaveTransfer:
      if (!vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr)) return;
      fprintf(stderr, "tarnwheel: netplay save slot=%u — transfer complete\n", unsigned(g_sync.slot));
      vnet_session_state_finish(s, 0);
      to_idle();
      release_fmv_hold("netplay save complete");
      return;
    case kNpBarrierLoadProbe: {
      if (!vnet_session_state_probe_take_reply(s, &match)) return;
      vnet_session_state_probe_finish(s);
      if (match) {
        fprintf(stderr, "tarnwheel: netplay load slot=%d — hashes match, applying…\n", g_sync.slot);
        queue_slot_load();
        return;
      }
      SlotBlob blob;
      g_sync.load_applied = g_sync.sync_committed = 0;
      if (!blob.read(g_sync.slot) ||
          vnet_session_state_begin(s, kNpKindLoad, uint8_t(g_sync.slot), blob.data, uint32_t(blob.size)) != 0) {
        fprintf(stderr, "tarnwheel: netplay load slot=%d — transfer begin failed\n", g_sync.slot);
        to_idle();
        return;
      }
      fprintf(stderr, "tarnwheel: netplay load slot=%d — transferring %zu bytes\n", g_sync.slot, blob.size);
      g_sync.state = kNpBarrierLoadTransfer;
      return;
    }
    case kNpBarrierLoadTransfer:
      if (!vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr)) return;
      vnet_session_state_finish(s, 0);
      fprintf(stderr, "tarnwheel: netplay load slot=%u — applying after transfer…\n", unsigned(g_sync.slot));
      queue_slot_load();
      return;
    case kNpBarrierLoadApplying:
      check_load_applied();
      return;
    case kNpBarrierLoadReady:
      if (g_sync.ready_acked || !vnet_session_state_probe_take_reply(s, &match)) return;
      vnet_session_state_probe_finish(s);
      np_commit_load_sync();
      g_sync.ready_acked = 1;
      fprintf(stderr, "tarnwheel: netplay load slot=%d — mutual ready, waiting lockstep…\n", g_sync.slot);
      return;
    default:
      return;
  }
}

// ---- guest

void guest_probe(uint8_t kind, uint8_t slot, uint32_t size, uint32_t value) {
  VNetSession* s = session();
  if (kind == kNpKindSave && size == 0) {
    if (g_sync.state == kNpBarrierSaveArmed) return;  // answered once the save is taken
    if (g_sync.state != kNpBarrierIdle) return;
    to_idle();
    g_sync.state = kNpBarrierSaveArmed;
    g_sync.slot = slot;
    g_sync.target = value;
    fprintf(stderr, "tarnwheel: netplay guest save slot=%u — armed target sim=%u\n", unsigned(slot), value);
    return;
  }
  if (kind == kNpKindSave) {
    if (g_sync.state != kNpBarrierSaveArmed || !g_sync.guest_replied) return;
    SlotBlob blob;
    const bool same = slot == g_sync.slot && blob.read(slot) && blob.size == size && blob.checksum() == value;
    vnet_session_state_probe_reply(s, same ? 1 : 0);
    if (same) {
      fprintf(stderr, "tarnwheel: netplay guest save slot=%u — hashes match, skip transfer\n", unsigned(slot));
      to_idle();
      release_fmv_hold("netplay save complete");
    } else {
      g_sync.slot = slot;
      g_sync.state = kNpBarrierSaveTransfer;
    }
    return;
  }
  // kind load
  if (size == 0) {
    if (value != kNpLoadReadyValue || (g_sync.state != kNpBarrierLoadApplying && g_sync.state != kNpBarrierLoadReady))
      return;
    if (g_sync.state == kNpBarrierLoadApplying) check_load_applied();
    if (g_sync.state != kNpBarrierLoadReady) return;
    vnet_session_state_probe_reply(s, 1);
    np_commit_load_sync();
    if (!g_sync.ready_acked) {
      g_sync.ready_acked = 1;
      fprintf(stderr, "tarnwheel: netplay load slot=%u — ready acked, waiting lockstep…\n", unsigned(g_sync.slot));
    }
    return;
  }
  if (g_sync.state != kNpBarrierIdle) return;
  g_sync.slot = slot;
  SlotBlob blob;
  const bool same = blob.read(slot) && blob.size == size && blob.checksum() == value;
  if (same) {
    char reason[128] = "";
    if (savestate_slot_compatible(slot, reason, sizeof reason)) {
      vnet_session_state_probe_reply(s, 1);
      fprintf(stderr, "tarnwheel: netplay guest load slot=%u — hashes match, applying…\n", unsigned(slot));
      queue_slot_load();
      return;
    }
    fprintf(stderr, "tarnwheel: netplay guest load slot=%u — hash matched but unloadable (%s); requesting transfer\n",
            unsigned(slot), reason[0] ? reason : "incompatible");
  }
  vnet_session_state_probe_reply(s, 0);
  g_sync.state = kNpBarrierLoadTransfer;
  fprintf(stderr, "tarnwheel: netplay guest load slot=%u — hash miss, waiting for transfer…\n", unsigned(slot));
}

void guest_transfer() {
  VNetSession* s = session();
  uint8_t kind = 0, slot = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  if (!vnet_session_state_take_ready(s, &kind, &slot, &data, &size)) return;
  if (!np_barrier_accept_transfer(view(), kind, slot, size) || !data) {
    vnet_session_state_finish(s, 0);
    return;
  }
  if (kind == kNpKindSave) {
    if (!savestate_write_slot(slot, data, size)) {
      fprintf(stderr, "tarnwheel: netplay guest save slot=%u — write failed\n", unsigned(slot));
    } else {
      SlotBlob back;
      if (back.read(slot) && back.size == size && back.checksum() == vnet_checksum(data, size)) {
        fprintf(stderr, "tarnwheel: netplay guest save slot=%u — synced (%zu bytes)\n", unsigned(slot), size_t(size));
      } else
        fprintf(stderr, "tarnwheel: netplay guest save slot=%u — post-CRC mismatch\n", unsigned(slot));
    }
    vnet_session_state_finish(s, 0);
    to_idle();
    release_fmv_hold("netplay save complete");
    return;
  }
  // A load blob: applied from memory through the checked container load; the
  // slot file mirrors it.
  if (!savestate_request_load_blob_protocol(data, size)) {
    fprintf(stderr, "tarnwheel: netplay guest load slot=%u — blob stage failed (%zu bytes, sandbox='%s')\n",
            unsigned(slot), size_t(size), savestate_dir());
    vnet_session_state_finish(s, 0);
    // The host applies its load and waits for us: leave rather than hang.
    enter_load_applying();
    load_failed();
    return;
  }
  if (!savestate_write_slot(slot, data, size))
    fprintf(stderr, "tarnwheel: netplay guest load slot=%u — sandbox mirror failed (in-memory apply continues)\n",
            unsigned(slot));
  vnet_session_state_finish(s, 0);
  fprintf(stderr, "tarnwheel: netplay load slot=%u — applying after transfer…\n", unsigned(slot));
  enter_load_applying();
}

void guest_pump() {
  VNetSession* s = session();
  uint8_t kind = 0, slot = 0;
  uint32_t size = 0, value = 0;
  if (vnet_session_state_probe_pending(s, &kind, &slot, &size, &value) &&
      (kind == kNpKindSave || kind == kNpKindLoad)) {
    if (!np_barrier_accept_probe(view(), kind, slot))
      vnet_session_state_probe_reply(s, 0);
    else
      guest_probe(kind, slot, size, value);
  }
  switch (g_sync.state) {
    case kNpBarrierSaveArmed:
      np_maybe_stage_target_save();
      if (!g_sync.staged || savestate_pending() || g_sync.guest_replied) return;
      if (savestate_take_save_failed()) {
        vnet_session_state_probe_reply(s, 0);
        fprintf(stderr, "tarnwheel: netplay guest save slot=%u — local write failed (no safe resume PC) — aborting\n",
                unsigned(g_sync.slot));
        to_idle();
        return;
      }
      if (!savestate_slot_exists(g_sync.slot) || !savestate_last_save_pc()) return;
      vnet_session_state_probe_reply(s, 1);
      g_sync.guest_replied = 1;
      fprintf(stderr,
              "tarnwheel: netplay guest save slot=%u — local write done @ target sim pc=0x%08X (frozen until hash "
              "probe)\n",
              unsigned(g_sync.slot), savestate_last_save_pc());
      return;
    case kNpBarrierSaveTransfer:
    case kNpBarrierLoadTransfer:
      guest_transfer();
      return;
    case kNpBarrierLoadApplying:
      check_load_applied();
      return;
    case kNpBarrierIdle:
      drop_stray_transfer();
      return;
    default:
      return;
  }
}

bool busy_for_request() {
  VNetSession* s = session();
  return g_sync.state != kNpBarrierIdle || vnet_session_state_busy(s) || vnet_session_state_transfer_id(s) ||
         !np_cards_synced();
}

// 0: the caller saves or loads normally; -1: handled (1 to the caller).
int request_gate() {
  if (!psx_netplay_active() || !running()) return 0;
  if (!g_bind.is_host || busy_for_request()) return -1;
  return 1;
}

}  // namespace

void np_sync_bind(const NpSyncBinding* b) {
  g_bound = b != nullptr;
  g_bind = b ? *b : NpSyncBinding{};
  g_sync = SyncState{};
  g_watch = NpXferWatch{};
  g_dropped = 0;
}

int np_sync_state(void) { return g_bound ? g_sync.state : kNpBarrierIdle; }

void np_maybe_stage_target_save(void) {
  if (g_sync.state != kNpBarrierSaveArmed || g_sync.staged || !running()) return;
  // An episode's frames re-run ticks already played (its tick counts from
  // its load up to the tip), and its load replaces the machine: the save
  // waits for the live run. A peer that already stood past the target saves
  // there, and the hash probe gives it the host's file.
  if (episode_admits()) return;
  const uint32_t now = vnet_session_sim_tick(session());
  if (now < g_sync.target) return;
  if (!savestate_request_save_protocol(g_sync.slot)) return;
  g_sync.staged = 1;
  g_sync.staged_at = now;
  fprintf(stderr, "tarnwheel: netplay %s save slot=%d — staging @ sim=%u (target=%u)\n", who(), g_sync.slot, now,
          g_sync.target);
}

NpXferVerdict np_xfer_judge(bool expected, uint32_t id, uint32_t done, uint64_t now_ms, NpXferWatch* w) {
  if (!id) {
    *w = NpXferWatch{};
    return kNpXferKeep;
  }
  if (!expected) {
    *w = NpXferWatch{};
    return kNpXferDrop;
  }
  if (!w->watching || w->id != id || w->done != done) {
    *w = NpXferWatch{1, id, done, now_ms};
    return kNpXferKeep;
  }
  return now_ms - w->since_ms >= kNpXferStallMs ? kNpXferGiveUp : kNpXferKeep;
}

uint32_t np_sync_dropped_transfers(void) { return g_dropped; }

void np_sync_guard_transfer(uint64_t now_ms) {
  VNetSession* s = session();
  if (!running()) return;
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  const uint32_t id = vnet_session_state_transfer_id(s);
  // Our own sends, and blobs that have arrived whole, are the barrier's.
  const bool incoming = id && !st.xfer_sending && st.xfer_done < st.xfer_size;
  const NpBarrierView v{g_sync.state, g_bind.is_host, g_sync.slot, np_cards_synced(), np_card_seat()};
  const bool expected = np_barrier_expects_transfer(v, st.xfer_kind);
  switch (np_xfer_judge(expected, incoming ? id : 0, st.xfer_done, now_ms, &g_watch)) {
    case kNpXferKeep:
      return;
    case kNpXferDrop:
      vnet_session_state_finish(s, 0);
      g_dropped++;
      fprintf(stderr, "tarnwheel: netplay dropped state transfer kind=%u (%u bytes announced) — nobody asked for it (%u dropped)\n",
              unsigned(st.xfer_kind), st.xfer_size, g_dropped);
      return;
    case kNpXferGiveUp:
      break;
  }
  vnet_session_state_finish(s, 0);
  g_watch = NpXferWatch{};
  fprintf(stderr, "tarnwheel: netplay state transfer kind=%u stalled at %u/%u bytes for %u ms — given up\n",
          unsigned(st.xfer_kind), st.xfer_done, st.xfer_size, unsigned(kNpXferStallMs));
  if (st.xfer_kind == kNpKindLoad) {
    load_failed();  // the host stands on its load: leave rather than hang
  } else if (st.xfer_kind == kNpKindSave) {
    to_idle();
    release_fmv_hold("netplay save given up");
  } else {
    np_cards_transfer_given_up();
  }
}

void np_sync_pump(void) {
  if (!running() || !np_cards_synced()) return;
  if (g_bind.is_host)
    host_pump();
  else
    guest_pump();
}

int np_sync_admit(int* admit) {
  *admit = 0;
  if (!g_bound) return 0;
  VNetSession* s = session();
  const bool admitted = g_bind.admitted && *g_bind.admitted;
  switch (g_sync.state) {
    case kNpBarrierIdle:
      return 0;
    case kNpBarrierLoadApplying:
      // Only while the load is queued: the peer runs to the safe point that
      // applies it, then stands still. Those frames are thrown away by the
      // load, so they run without the session's admission: the other peer
      // may already stand on its loaded state and confirm no further tick,
      // and a peer waiting for that confirmation would never reach its safe
      // point. Rollback mode admits from its prediction, which never waits.
      if (!savestate_pending()) return 1;
      if (admitted) {
        *admit = 1;
      } else if (g_bind.rollback && g_bind.admit_load_rb) {
        *admit = g_bind.admit_load_rb();
      } else {
        *admit = 1;
      }
      return 1;
    case kNpBarrierLoadReady:
      if (!g_sync.ready_acked || !g_sync.sync_committed || admitted) return 1;
      if (g_bind.rollback && g_bind.admit_load_rb) {
        if (!g_bind.admit_load_rb()) return 1;
      } else if (!vnet_session_try_admit(s, vnet_session_sim_tick(s))) {
        if (g_bind.reassert_pads) g_bind.reassert_pads();
        return 1;
      }
      if (g_bind.admitted) *g_bind.admitted = 1;
      fprintf(stderr, "tarnwheel: netplay load slot=%d — peer ready, resuming lockstep\n", g_sync.slot);
      to_idle();
      *admit = 1;
      return 1;
    default:
      break;
  }
  if (admitted) {
    *admit = 1;
    return 1;
  }
  if (g_bind.clear_starvation) g_bind.clear_starvation();
  // The freeze holds the live run only. An episode's ticks re-run what was
  // played, and the peer's side of the same episode waits on them: held
  // here, neither episode ends, and a peer that needs it to reach the
  // target never saves.
  if (episode_admits()) {
    *admit = -1;
    return 1;
  }
  if (g_sync.state == kNpBarrierSaveArmed) {
    np_maybe_stage_target_save();
    // Rollback mode: a peer that stood past the target when it staged (it
    // ran ahead on guessed input, or through an episode) takes its save on a
    // tick the lockstep would admit only once the other peer confirms it,
    // and that peer stands still on its own save at the target. The frame
    // runs as any live tick of the mode; the hash probe then settles the two
    // files (the guest takes the host's).
    if (g_bind.rollback && g_sync.staged && savestate_pending() && g_sync.staged_at > g_sync.target) return 0;
    VNetSessionStats st{};
    vnet_session_get_stats(s, &st);
    if (g_sync.staged && !savestate_pending() && (g_bind.local_seat != 0 || st.remote_lead >= 0)) {
      if (g_bind.reassert_pads) g_bind.reassert_pads();
      return 1;  // saved: stand still until the barrier ends
    }
  } else if (g_sync.state == kNpBarrierSaveProbe || g_sync.state == kNpBarrierSaveTransfer) {
    // Both peers stay on the saved tick until the save barrier ends.
    if (g_bind.reassert_pads) g_bind.reassert_pads();
    return 1;
  }
  *admit = -1;  // the ordinary gameplay admission
  return 1;
}

void np_sync_wait_text(char* out, size_t size, const char* stall) {
  if (!out || !size) return;
  out[0] = 0;
  if (!g_bound || g_sync.state == kNpBarrierIdle) return;
  VNetSessionStats st{};
  vnet_session_get_stats(session(), &st);
  const char* name = stall && *stall ? stall : "unknown";
  switch (g_sync.state) {
    case kNpBarrierSaveTransfer:
    case kNpBarrierLoadTransfer: {
      const char* base = g_sync.state == kNpBarrierSaveTransfer ? "save_xfer" : "load_xfer";
      if (st.xfer_size)
        snprintf(out, size, "%s_%u/%u", base, st.xfer_done, st.xfer_size);
      else
        snprintf(out, size, "%s", base);
      return;
    }
    case kNpBarrierLoadApplying:
      if (!savestate_pending())
        snprintf(out, size, "load_apply_done+%s", name);
      else if (g_bind.starvation_latched && g_bind.starvation_latched())
        snprintf(out, size, "load_applying+starv_%s", name);
      else
        snprintf(out, size, "load_applying+%s", name);
      return;
    case kNpBarrierLoadReady:
      snprintf(out, size, "%s+%s",
               g_sync.ready_acked    ? "load_ready_admit"
               : g_sync.load_applied ? "load_ready_wait_peer"
                                     : "load_ready",
               name);
      return;
    default:
      np_barrier_wait_text(g_sync.state, name, out, size);
      return;
  }
}

extern "C" {

int psx_netplay_request_save(int slot) {
  const int gate = request_gate();
  if (gate <= 0) return gate < 0 ? 1 : 0;
  VNetSession* s = session();
  slot = np_barrier_clamp_slot(slot);
  const uint32_t now = vnet_session_sim_tick(s);
  VNetSessionStats st{};
  vnet_session_get_stats(s, &st);
  const uint32_t target = np_barrier_save_target(now, int(st.delay));
  if (vnet_session_state_probe(s, kNpKindSave, uint8_t(slot), 0, target) != 0) return 1;
  to_idle();
  g_sync.state = kNpBarrierSaveArmed;
  g_sync.slot = slot;
  g_sync.target = target;
  fprintf(stderr, "tarnwheel: netplay save slot=%d — coordinating local writes (target sim=%u, now=%u)…\n", slot,
          target, now);
  return 1;
}

int psx_netplay_request_load(int slot) {
  const int gate = request_gate();
  if (gate <= 0) return gate < 0 ? 1 : 0;
  VNetSession* s = session();
  slot = np_barrier_clamp_slot(slot);
  char reason[128] = "";
  if (!savestate_slot_compatible(slot, reason, sizeof reason)) {
    fprintf(stderr, "tarnwheel: netplay load slot=%d refused — %s (resave slot %d with this build)\n", slot,
            reason[0] ? reason : "incompatible", slot + 1);
    return 1;
  }
  SlotBlob blob;
  if (!blob.read(slot) ||
      vnet_session_state_probe(s, kNpKindLoad, uint8_t(slot), uint32_t(blob.size), blob.checksum()) != 0)
    return 1;
  to_idle();
  g_sync.state = kNpBarrierLoadProbe;
  g_sync.slot = slot;
  g_sync.load_applied = 0;
  g_sync.apply_failed = 0;
  fprintf(stderr, "tarnwheel: netplay load slot=%d — hash probe (%u bytes)\n", slot, unsigned(blob.size));
  return 1;
}

int psx_netplay_in_load_barrier(void) {
  if (!psx_netplay_active()) return 0;
  return np_sync_state() != kNpBarrierIdle || np_cards_barrier_state() != kNpBarrierIdle ? 1 : 0;
}

int psx_netplay_consume_load_apply_failed(void) {
  const int failed = g_sync.apply_failed || np_cards_take_failed();
  g_sync.apply_failed = 0;
  return failed ? 1 : 0;
}

}  // extern "C"
