// Rollback episode state: the bookkeeping core of a rollback correction.
// The host opens an episode (load tick, target tick, corrected seat), seals
// every seat's input for the re-simulation span from its input history,
// exchanges sealed rows with the peer, and moves the phase as it replays,
// verifies, holds at the tip, matches or aborts. The engine simulates,
// loads and compares nothing itself; of the host's operations it calls only
// `get_input_row`.
//
// Every function tolerates a null handle (nothing happens; 0, false or the
// stated default comes back). Runs on the emulation thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/protocol/rbe_input_frame.h"
#include "net/rollback/vnet_input_contract.h"

struct VNetRollbackConfig {
  uint32_t local_seat;  // equal to `players` for an observer
  uint32_t input_delay;
  uint32_t history_window;  // 0 or above 128: 128
  uint32_t players;         // 0: 2; above 8: 8
  uint32_t tip_runway;      // at most 32
  uint32_t tip_seal_slack;  // all ones: 0; at most 8; 0 with a runway: 2
  uint32_t light_tip_max_depth;  // 0: 16; at most 32
};
static_assert(sizeof(VNetRollbackConfig) == 28, "seven 32-bit values");

struct VNetRollbackHostOps {
  void* user;
  int (*save_state)(void* user, uint32_t tick);
  int (*load_state)(void* user, uint32_t tick);
  int (*advance_sim)(void* user);
  uint32_t (*state_digest)(void* user);
  int (*hash_confirm_through)(void* user, uint32_t tick);
  bool (*get_input_row)(void* user, unsigned seat, unsigned tick, RbeInputFrame* row);
  VNetInputContractOps contract;
};
static_assert(sizeof(VNetRollbackHostOps) == 14 * sizeof(void*) &&
                  offsetof(VNetRollbackHostOps, contract) == 7 * sizeof(void*),
              "fourteen pointer-sized slots");

struct VNetRollbackEpisode {
  int32_t epoch_id;
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t corrected_seat;  // -1: none
  uint8_t origin_local;
  uint8_t from_peer;
  uint8_t corr_flags;  // bit 0: light tip recommended
};
static_assert(offsetof(VNetRollbackEpisode, origin_local) == 20 && offsetof(VNetRollbackEpisode, corr_flags) == 22 &&
                  sizeof(VNetRollbackEpisode) == 24,
              "VNetRollbackEpisode layout");

// Seven words whose meaning belongs to whoever queues them.
struct VNetRollbackEvent {
  uint32_t words[7];
};

enum VNetRollbackPhase : uint32_t {
  VNET_RB_IDLE = 0,
  VNET_RB_BEGUN = 1,
  VNET_RB_AWAIT_BASELINE = 2,
  VNET_RB_REPLAY = 3,
  VNET_RB_VERIFY = 4,
  VNET_RB_TIP_HOLD = 5,
  VNET_RB_MATCHED = 6,
  VNET_RB_ABORTED = 7,
};

constexpr uint8_t kVNetRbCorrLightTip = 1;

struct VNetRollback;

VNetRollback* vnet_rb_create(const VNetRollbackConfig* config, const VNetRollbackHostOps* ops);
void vnet_rb_destroy(VNetRollback* rb);
void vnet_rb_session_reset(VNetRollback* rb);

uint32_t vnet_rb_get_phase(const VNetRollback* rb);
bool vnet_rb_is_active(const VNetRollback* rb);
bool vnet_rb_is_resimulating(const VNetRollback* rb);
bool vnet_rb_is_tip_holding(const VNetRollback* rb);
uint32_t vnet_rb_get_tip_runway(const VNetRollback* rb);
uint32_t vnet_rb_get_tip_seal_slack(const VNetRollback* rb);
uint32_t vnet_rb_get_light_tip_max_depth(const VNetRollback* rb);
uint32_t vnet_rb_get_epoch_id(const VNetRollback* rb);
uint32_t vnet_rb_get_mismatch_tick(const VNetRollback* rb);
uint32_t vnet_rb_get_load_tick(const VNetRollback* rb);
uint32_t vnet_rb_get_target_tick(const VNetRollback* rb);
int32_t vnet_rb_get_corrected_slot(const VNetRollback* rb);
bool vnet_rb_is_from_peer_notify(const VNetRollback* rb);
uint8_t vnet_rb_get_corr_flags(const VNetRollback* rb);
bool vnet_rb_recommend_light_tip(const VNetRollback* rb);
bool vnet_rb_is_observer(const VNetRollback* rb);
bool vnet_rb_inputs_sealed(const VNetRollback* rb);
uint32_t vnet_rb_get_seal_span(const VNetRollback* rb);
uint32_t vnet_rb_get_seal_base_tick(const VNetRollback* rb);
uint32_t vnet_rb_resolved_through(const VNetRollback* rb);

void vnet_rb_begin_episode(VNetRollback* rb, const VNetRollbackEpisode* episode);
void vnet_rb_set_phase(VNetRollback* rb, uint32_t phase);
bool vnet_rb_enter_tip_hold(VNetRollback* rb);
void vnet_rb_on_post_match(VNetRollback* rb);
void vnet_rb_on_post_diverge(VNetRollback* rb);
void vnet_rb_commit_promote_sealed(VNetRollback* rb);
void vnet_rb_set_peer_convergence(VNetRollback* rb, uint32_t tick);
void vnet_rb_demote_resolved_through(VNetRollback* rb, uint32_t tick);

uint32_t vnet_rb_suggest_target(const VNetRollback* rb, uint32_t mismatch, uint32_t floor);
bool vnet_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t convergence, uint32_t max_depth);
bool vnet_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t convergence);
bool vnet_rb_can_extend_target(const VNetRollback* rb, uint32_t tip);
bool vnet_rb_extend_target(VNetRollback* rb, uint32_t tip);

void vnet_rb_seal_inputs(VNetRollback* rb, uint32_t base, uint32_t tip);
int vnet_rb_resign_slot_range(VNetRollback* rb, uint32_t seat, uint32_t from, uint32_t to);
bool vnet_rb_tick_in_sealed_span(const VNetRollback* rb, uint32_t tick);
uint8_t vnet_rb_get_sealed_frame(const VNetRollback* rb, int seat, uint32_t tick, RbeInputFrame* out);
bool vnet_rb_seat_row_authoritative(const VNetRollback* rb, int seat, uint32_t tick);
int vnet_rb_export_seal_rows_chunk(const VNetRollback* rb, int seat, uint32_t start, uint32_t max,
                                   RbeInputFrame* out, uint32_t* count);
int vnet_rb_apply_peer_seal_rows(VNetRollback* rb, int32_t epoch_id, uint32_t base_tick, uint32_t peer_target,
                                 uint32_t seat, uint32_t start, const RbeInputFrame* rows, uint32_t count);
bool vnet_rb_peer_seal_rows_complete(const VNetRollback* rb, uint32_t seat);
bool vnet_rb_all_peer_seal_rows_complete(const VNetRollback* rb);

int vnet_rb_decide_stick_replace(const VNetRollback* rb, const VNetContractFrame* held,
                                 const VNetContractFrame* received, bool past);

void vnet_rb_enqueue_event(VNetRollback* rb, const VNetRollbackEvent* event);
bool vnet_rb_drain_next_event(VNetRollback* rb, VNetRollbackEvent* out);
bool vnet_rb_has_pending_events(const VNetRollback* rb);
