// The netplay driver's one doorway to the admission scheduler: the binding
// it fills (the driver's fields plus the gates below, which answer from the
// rollback core at call time) and forwarders of the scheduler's operations.
// Emulation thread only.
#pragma once

#include <stdint.h>

#include "net/rollback/rbe_sched.h"

extern "C" {
// Null unbinds (the scheduler forgets its session state); otherwise the first
// five slots are the caller's and the rest are filled here.
void np_sched_bind(const RbeSchedBinding* binding);

uint32_t np_gate_now_ms(void* user);
uint32_t np_gate_rtt_ms(void* user);
bool np_gate_episode_active(void* user);
bool np_gate_tip_holding(void* user);
bool np_gate_lockstep_no_invent(void* user);
const char* np_gate_lockstep_stall_tag(void* user);
bool np_gate_media_active(void* user);
bool np_gate_desync_hold(void* user);
bool np_gate_pre_admit_hold(void* user, uint32_t sim, uint32_t wire, const char** tag);
uint32_t np_gate_episode_count(void* user);
uint64_t np_gate_replay_ticks_total(void* user);

void np_sched_reset_session(void);
uint32_t np_sched_wire_for_sim(uint32_t sim);
bool np_sched_real_delay_enabled(void);
void np_sched_sync_delay_from_session(void);
int np_sched_pre_admit(uint32_t sim, uint32_t wire, const VNetSessionStats* stats);
int np_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* stats,
                            int32_t prediction_cap, const char** reason);
void np_sched_note_remote_hit(void);
void np_sched_post_admit(bool invented_any);
void np_sched_set_admit_stall(const char* tag);
void np_sched_clear_admit_stall(void);
const char* np_sched_admit_stall_tag(void);
void np_sched_note_mispredict(uint32_t ticks_behind);
void np_sched_note_episode_boundary(void);
void psx_netplay_timesync_on_episode_boundary(void);
void np_sched_arm_absurd_invent_catchup(void);

// What the gates ask of the rollback core (with host/frame/frame_calls.h's tip
// hold and media queries).
uint32_t psx_netplay_rb_rtt_estimate_ms(void);
int psx_netplay_rb_active(void);
int psx_netplay_rb_lockstep_no_invent(void);
int psx_netplay_rb_fmv_desync_hold(void);
int psx_netplay_rb_post_fmv_heal_sticky(void);
int psx_netplay_rb_fmv_settle_active(void);
int psx_netplay_rb_boot_dig0_gate(void);
uint32_t psx_netplay_rb_episode_count(void);
uint64_t psx_netplay_rb_replay_ticks_total(void);
}
