// The rollback core: binds the network library's rollback episode state to
// the emulated machine. The netplay driver hands it a binding of pointers
// into its own state; the core owns one engine and one snapshot ring for the
// whole match, takes snapshots at safe points, applies pending loads and
// resumes the guest at a safe PC. Everything runs on the emulation thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "net/rollback/rbe_hash_confirm.h"
#include "net/rollback/rbe_input_hist.h"
#include "net/rollback/vnet_rollback.h"
#include "net/session/vnet_session.h"
#include "netplay/session/psx_netplay_rb_binding.h"
#include "ui/rbe_snap_ring.h"

extern "C" {

// ---- Binding and lifecycle
void psx_netplay_rb_bind(const PsxNetplayRbBinding* binding);
void psx_netplay_rb_start(void);
int psx_netplay_rb_shutdown(void);
void psx_netplay_rb_cold_reset(void);
// A load barrier's sync: the ticks restart from 0, so everything the core
// keeps under a tick number is forgotten (see the definition).
void psx_netplay_rb_load_sync_reset(void);

// ---- Host operations handed to the engine
int host_save_state(void* user, uint32_t tick);
int host_load_state(void* user, uint32_t tick);
int host_advance_sim(void* user);
uint32_t host_state_digest(void* user);
int host_hash_confirm_through(void* user, uint32_t tick);
bool host_hash_confirm_promote(void* tick);
bool host_get_input_row(void* user, unsigned seat, unsigned tick, RbeInputFrame* out);

// ---- Queries (safe without an engine)
int psx_netplay_rb_active(void);
int psx_netplay_rb_is_resimulating(void);
uint32_t psx_netplay_rb_episode_target(void);
uint32_t psx_netplay_rb_phase(void);
uint32_t psx_netplay_rb_snap_count(void);
uint32_t psx_netplay_rb_episode_count(void);
uint64_t psx_netplay_rb_take_replay_ticks(void);
uint64_t psx_netplay_rb_replay_ticks_total(void);
uint32_t psx_netplay_rb_rtt_estimate_ms(void);
int psx_netplay_rb_load_pending(void);
// A live realign is queued and its load not applied yet: the session tick
// already names the tick after the realign's, while the machine still holds
// the run the realign abandons.
int psx_netplay_rb_live_realign_pending(void);
uint32_t psx_netplay_rb_baseline_fork_cap(void);
int psx_netplay_rb_rewind_suppressed(void);
int psx_netplay_rb_take_promote_sweep(void);
uint32_t psx_netplay_rb_sticky_bb_pc(void);
CPUState* psx_netplay_rb_cpu_for_present_digest(CPUState* dst, const CPUState* src);
int psx_netplay_rb_top_level_resume_active(void);
int psx_netplay_rb_lockstep_no_invent(void);
// Forgets the cached environment so the next use reads it again (tests).
void psx_netplay_rb_env_reload(void);
// The engine's configuration as start made it; 0 without an engine.
int psx_netplay_rb_engine_config(VNetRollbackConfig* out);
// The snapshot ring (null before start or after a failed start), for tests
// and the load-tick choice.
RbeSnapRing* psx_netplay_rb_ring(void);

// ---- Snapshots, pending loads, resume and replay arming
void psx_netplay_rb_request_snap(uint32_t tick);
// The safe-point step: takes a pending snapshot. A pending live realign is
// left to the frame barrier's admission (psx_netplay_rb_try_admit).
void psx_netplay_rb_poll(CPUState* cpu, uint32_t hint);
void try_apply_pending_load(CPUState* cpu);
void psx_netplay_rb_flush_resume(void);
// A live realign has replaced the machine and waits for its resume: the
// frame the resume runs is the tick after the load, so the frame barrier
// admits that tick (its inputs on the pads) before the resume. Neither the
// barrier's wait nor a safe point inside a frame resumes it; the flush after
// the barrier's admission does.
int psx_netplay_rb_live_resume_pending(void);
// An episode ended while its load sat in the machine unresumed: the live run
// goes on from this machine's own newest snapshot (a live realign there).
void rb_snap_restore_after_unresumed_abort(const char* reason);
// The core holds at the tip (answered by the tip-hold step).
int psx_netplay_rb_tip_holding(void);
uint32_t pick_snap_resume_pc(const CPUState* cpu, uint32_t hint);
void note_good_bb_pc(uint32_t pc);
int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* pc_out);
int pin_baseline_from_ring(uint32_t tick);
int pin_baseline_from_cpu(uint32_t tick);
void arm_replay_tick(uint32_t sim);
int rb_arm_rows_ready(uint32_t sim);
void arm_rereplay_after_load(uint32_t tick);
void schedule_episode_rereplay(uint32_t prefer);
void host_prefresh_seal_range(int seat, uint32_t from, uint32_t to);
void log_resim_tick_audit(uint32_t sim, const char* name);
// The safe-PC rule and the game's two resume remaps.
int psx_netplay_rb_pc_safe(uint32_t pc);
uint32_t psx_netplay_rb_remap_pc(uint32_t pc);
// Whether media (24-bit display, recent MDEC, XA) plays now.
int psx_netplay_rb_media_now(void);
// The pending save's tick (-1 none) and the snapshot interval and dense
// window in force.
int64_t psx_netplay_rb_pending_save_tick(void);
uint32_t psx_netplay_rb_snap_interval(void);
uint32_t psx_netplay_rb_snap_dense(void);
// The media checksum ring: entry count and the entry of a tick (0 none).
uint32_t psx_netplay_rb_media_crc_count(void);
int psx_netplay_rb_media_crc_find(uint32_t tick, uint32_t* size, uint32_t* crc);

// ---- Episodes: one pump pass (drains the peer's rollback messages, runs
// the phase timers) and the replay stall check alone.
void psx_netplay_rb_pump(void);
void psx_netplay_rb_poll_replay_stall(void);

// ---- Replay admission and frame finish, the confirmed frontier and the
// ownership step (target raise toward the frontier while replaying).
int psx_netplay_rb_try_admit(void);
void psx_netplay_rb_finish_frame(void);
uint32_t psx_netplay_rb_confirmed_frontier(uint32_t from);
uint32_t psx_netplay_rb_confirmed_remaining(void);
int psx_netplay_rb_boot_dig0_gate(void);
void psx_netplay_rb_ownership_step(void);
// Tip-hold read-outs for the frame loop and admission.
uint32_t psx_netplay_rb_tip_hold_invent_slack(void);
int psx_netplay_rb_tip_hold_rereplay_pending(void);
uint32_t psx_netplay_rb_tip_hold_rereplay_from(void);
// Episode statistics: commits by kind.
uint32_t psx_netplay_rb_stat_holds(void);
uint32_t psx_netplay_rb_stat_chains(void);
uint32_t psx_netplay_rb_stat_follows(void);
uint32_t psx_netplay_rb_stat_commits(void);

// ---- Load-tick choice: 1 with the tick in *out, 0 when nothing usable.
int choose_load_tick_inner(uint32_t mismatch, uint32_t* out);

// ---- Operations of the episode, tip-hold, realign and media steps that
// this core calls; until those land they answer "refused", 0 or nothing.
int psx_netplay_rb_begin_rewind(uint32_t tick, int seat);
int psx_netplay_rb_tip_extend(uint32_t tick, int seat);
void psx_netplay_rb_tip_hold_block_quiet(int on);
uint32_t psx_netplay_rb_tip_runway(void);
int psx_netplay_rb_fmv_rewind_deferred(void);
int psx_netplay_rb_fmv_unlock_grace_active(void);
int psx_netplay_rb_fmv_desync_hold(void);
int psx_netplay_rb_post_fmv_heal_sticky(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_fmv_tick_unsafe_for_episode(uint32_t tick);
int psx_netplay_rb_fmv_heal_eligible(void);
uint32_t psx_netplay_rb_fmv_media_snap_interval(void);
void psx_netplay_rb_fmv_tick_settle(void);
int psx_netplay_rb_want_heal_kf(uint32_t mismatch, uint32_t z);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
// An accepted platform fork equal to tick (no rewind to it again).
int psx_netplay_rb_platform_fork_accepted(uint32_t tick);
int psx_netplay_rb_abort_resim_core_mismatch(uint32_t tick, uint32_t local, uint32_t peer);
int psx_netplay_rb_ignore_peer_frame_commit(uint32_t tick, uint32_t digest);
void psx_netplay_rb_boot_dig0_note_local(uint32_t core);
void psx_netplay_rb_boot_dig0_note_peer(uint32_t core);
void psx_netplay_rb_abort_episode(const char* reason);
void psx_netplay_rb_maybe_send_baseline(void);
void psx_netplay_rb_tip_dense_push(uint32_t tick);
void psx_netplay_rb_tip_dense_clear(void);
int psx_netplay_rb_tip_extend_keep_live(uint32_t tick);
void psx_netplay_rb_enter_verify_at_tip(uint32_t tick);
void psx_netplay_rb_realign_invalidate_evidence(uint32_t tick);
// Realign: queue a live realign to a tick; follow a peer ABORT's realign
// tick (1 when a realign was queued); choose the tick to realign to (1 with
// it in *out).
void psx_netplay_rb_schedule_live_realign(uint32_t tick, const char* reason);
// The same without the snapshot and fork-cap checks (the caller made them).
void psx_netplay_rb_queue_live_realign(uint32_t tick, const char* reason);
int psx_netplay_rb_honor_peer_abort_realign(uint32_t through, int snap_applied, const char* reason);
int psx_netplay_rb_pick_realign_tip(uint32_t* out);
void psx_netplay_rb_watermark_prepare(void);
int psx_netplay_rb_peer_resolved_gate_blocks(uint32_t tick);

// Defined by the netplay driver's rollback part (psx_netplay_rollback.cpp):
// forgets the driver's hash-confirmation fork recovery once the core
// accepted a fork.
void psx_netplay_hc_fork_recovery_clear(void);
}
