// Admission scheduler binding and gates (see psx_netplay_sched.h). Owns no
// state: the scheduler copies the binding, and every gate asks the rollback
// core when it is called.
#include "netplay/session/psx_netplay_sched.h"

#include "host/frame/frame_calls.h"

extern "C" {

// The unnamed pointer in this and the following gates is the binding's user context, which they
// ignore because np_sched_bind sets it to null.
uint32_t np_gate_now_ms(void*) { return rbe_mono_ms(); }
uint32_t np_gate_rtt_ms(void*) { return psx_netplay_rb_rtt_estimate_ms(); }
bool np_gate_episode_active(void*) { return psx_netplay_rb_active() != 0; }
bool np_gate_tip_holding(void*) { return psx_netplay_rb_tip_holding() != 0; }
bool np_gate_lockstep_no_invent(void*) { return psx_netplay_rb_lockstep_no_invent() != 0; }
// The tests run in priority order and the first match names the stall: with media active and a
// desync hold both on, the tag is "fmv_media". "fmv_lockstep" is returned when none of the four
// conditions holds. The tags are string literals, so callers may keep the pointer.
const char* np_gate_lockstep_stall_tag(void*) {
  if (psx_netplay_rb_fmv_media_active()) return "fmv_media";
  if (psx_netplay_rb_fmv_desync_hold()) return "fmv_desync_hold";
  if (psx_netplay_rb_post_fmv_heal_sticky()) return "heal_sticky";
  if (psx_netplay_rb_fmv_settle_active()) return "fmv_settle";
  return "fmv_lockstep";
}
bool np_gate_media_active(void*) { return psx_netplay_rb_fmv_media_active() != 0; }
bool np_gate_desync_hold(void*) { return psx_netplay_rb_fmv_desync_hold() != 0; }
// Only tick 1 waits for the boot digests: later ticks never hold here.
bool np_gate_pre_admit_hold(void*, uint32_t sim, uint32_t, const char** tag) {
  // An active rollback episode lets even tick 1 through, and the boot digest gate is consulted
  // last.
  if (sim != 1 || psx_netplay_rb_active() || !psx_netplay_rb_boot_dig0_gate()) return false;
  // The tag is optional and is written only when the tick is held, so on a false return the
  // caller's value is unchanged.
  if (tag) *tag = "boot_dig0_wait";
  return true;
}
uint32_t np_gate_episode_count(void*) { return psx_netplay_rb_episode_count(); }
uint64_t np_gate_replay_ticks_total(void*) { return psx_netplay_rb_replay_ticks_total(); }

// Takes only the session references, the relay and the local seat from the caller. Gate callbacks,
// user context or a rollback flag set in the input are not carried over, since this function fills
// those itself. Passing null unbinds the scheduler.
void np_sched_bind(const RbeSchedBinding* in) {
  if (!in) {
    rbe_sched_bind(nullptr);
    return;
  }
  // Value initialization leaves any field not assigned below at zero or null instead of stack
  // garbage.
  RbeSchedBinding b{};
  b.session_ref = in->session_ref;
  b.delay_ref = in->delay_ref;
  b.prediction_ref = in->prediction_ref;
  b.local_seat_ref = in->local_seat_ref;
  b.relay = in->relay;
  // No rollback flag: the delay floor for rollback is applied once at start.
  b.rollback_flag_ref = nullptr;
  b.user = nullptr;
  b.now_ms = np_gate_now_ms;
  b.rtt_ms = np_gate_rtt_ms;
  b.episode_active = np_gate_episode_active;
  b.tip_holding = np_gate_tip_holding;
  b.lockstep_no_invent = np_gate_lockstep_no_invent;
  b.lockstep_stall_tag = np_gate_lockstep_stall_tag;
  b.media_active = np_gate_media_active;
  b.desync_hold = np_gate_desync_hold;
  b.pre_admit_hold = np_gate_pre_admit_hold;
  b.episode_count = np_gate_episode_count;
  b.replay_ticks_total = np_gate_replay_ticks_total;
  // The binding is a local that ends with this call, so this relies on the scheduler copying it
  // rather than keeping the address.
  rbe_sched_bind(&b);
}

// From here on the wrappers pass arguments and results through unchanged.
void np_sched_reset_session(void) { rbe_sched_reset_session(); }
uint32_t np_sched_wire_for_sim(uint32_t sim) { return rbe_sched_wire_for_sim(sim); }
bool np_sched_real_delay_enabled(void) { return rbe_sched_real_delay_enabled(); }
void np_sched_sync_delay_from_session(void) { rbe_sched_sync_delay_from_session(); }
int np_sched_pre_admit(uint32_t sim, uint32_t wire, const VNetSessionStats* stats) {
  return rbe_sched_pre_admit(sim, wire, stats);
}
int np_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* stats,
                            int32_t prediction_cap, const char** reason) {
  return rbe_sched_on_remote_miss(seat, sim, wire, stats, prediction_cap, reason);
}
void np_sched_note_remote_hit(void) { rbe_sched_note_remote_hit(); }
void np_sched_post_admit(bool invented_any) { rbe_sched_post_admit(invented_any); }
void np_sched_set_admit_stall(const char* tag) { rbe_sched_set_admit_stall(tag); }
void np_sched_clear_admit_stall(void) { rbe_sched_clear_admit_stall(); }
const char* np_sched_admit_stall_tag(void) { return rbe_sched_admit_stall_tag(); }
void np_sched_note_mispredict(uint32_t ticks_behind) { rbe_sched_note_mispredict(ticks_behind); }
void np_sched_note_episode_boundary(void) { rbe_sched_note_episode_boundary(); }
// Makes the same scheduler call as np_sched_note_episode_boundary, so calling both for one
// boundary notes it twice.
void psx_netplay_timesync_on_episode_boundary(void) { rbe_sched_note_episode_boundary(); }
void np_sched_arm_absurd_invent_catchup(void) { rbe_sched_arm_absurd_invent_catchup(); }

}  // extern "C"
