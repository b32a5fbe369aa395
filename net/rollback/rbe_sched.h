// Admission scheduler: per admission attempt under rollback, decides whether
// to admit a tick now, stall (retry on the next attempt), or let the host
// invent a missing remote input. Maps guest ticks to wire ticks, keeps the
// input delay in step with the session, records why admission stalled, and
// runs the slower controllers around that decision (timesync debt, auto
// delay, cushion rebuild after an episode, the gap-1 shrink) with their
// "rbe: " lines on stderr.
//
// One scheduler per process (module state); runs on the emulation thread.
// The host answers its questions through the bound callbacks; a missing
// callback counts as a negative answer, 0 ms, or no session.
#pragma once

#include <stdint.h>

#include "net/session/vnet_session.h"

struct RbeSchedBinding {
  VNetSession** session_ref;  // either level may be null: no session
  int32_t* delay_ref;         // input delay D; written when the session commits a new one
  int32_t* prediction_ref;    // prediction cap P
  int32_t* local_seat_ref;
  uintptr_t relay;  // non-zero: forced relay (raises the auto-delay floor)
  int32_t* rollback_flag_ref;
  void* user;
  uint32_t (*now_ms)(void* user);
  uint32_t (*rtt_ms)(void* user);
  bool (*episode_active)(void* user);
  bool (*tip_holding)(void* user);
  bool (*lockstep_no_invent)(void* user);
  const char* (*lockstep_stall_tag)(void* user);
  bool (*media_active)(void* user);
  bool (*desync_hold)(void* user);
  bool (*pre_admit_hold)(void* user, uint32_t sim, uint32_t wire, const char** tag);
  uint32_t (*episode_count)(void* user);
  uint64_t (*replay_ticks_total)(void* user);
};
static_assert(sizeof(RbeSchedBinding) == 18 * sizeof(void*), "eighteen pointer-sized slots");

void rbe_sched_bind(const RbeSchedBinding* binding);
void rbe_sched_reset_session();
bool rbe_sched_real_delay_enabled();
uint32_t rbe_sched_wire_for_sim(uint32_t sim);
void rbe_sched_sync_delay_from_session();
// 1: stall this attempt; 0: go on.
int rbe_sched_pre_admit(uint32_t sim, uint32_t wire, const VNetSessionStats* stats);
// 1: stall; 0: invent the seat's input. *reason (optional) names why.
int rbe_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const VNetSessionStats* stats,
                             int32_t prediction_cap, const char** reason);
void rbe_sched_note_remote_hit();
void rbe_sched_post_admit(bool invented_any);
void rbe_sched_set_admit_stall(const char* tag);
void rbe_sched_clear_admit_stall();
const char* rbe_sched_admit_stall_tag();

void rbe_sched_note_mispredict(uint32_t age);
void rbe_sched_note_episode_boundary();
void rbe_sched_timesync_on_episode_boundary();
void rbe_sched_arm_absurd_invent_catchup();

// CLOCK_MONOTONIC in milliseconds, truncated to 32 bits.
uint32_t rbe_mono_ms();
