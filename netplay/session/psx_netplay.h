// Netplay driver: one peer session per match, turned on from the start block
// the front end fills (defaults, then environment, then command line), the
// per-tick staging of the local pad, the admission poll with its starvation
// latch, the end-of-frame advance and the catch-up budget. The functions the
// front end calls are declared by the host headers it owns
// (host/startup/front_calls.h, host/frame/frame_calls.h, host/hooks/netplay_calls.h); this header
// adds what tests and the rest of netplay/ reach. The match's seats and roles
// (whether it is on, the local seat, the pad port of a seat) are queried
// from psx_netplay_seats.h, included here, which the driver writes.
#pragma once

#include <sched.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "host/startup/boot_config.h"
#include "host/hooks/netplay_calls.h"
#include "net/rollback/rbe_hash_confirm.h"
#include "net/rollback/rbe_input_hist.h"
#include "net/session/vnet_session.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/match/psx_netplay_seats.h"

extern "C" {
void psx_netplay_config_defaults(PsxNetplayConfig* config);
void psx_netplay_apply_env(PsxNetplayConfig* config);
int psx_netplay_start(const PsxNetplayConfig* config);
// The host of a LAN-lobby match learns its guest from the network; the
// lobby names the guest's IPv4 host here ("" for none) and the next start
// without a peer adopts its peer only from that host (the start clears it).
void psx_netplay_set_expected_peer_host(const char* host);
const char* psx_netplay_expected_peer_host(void);
void psx_netplay_shutdown(void);
int psx_netplay_remote_lead(void);
int psx_netplay_input_delay(void);
int psx_netplay_is_spectator(void);
int psx_netplay_host_spectates(void);
int psx_netplay_rollback_mode(void);
int psx_netplay_catchup_budget(void);
int psx_netplay_catchup_consume_frame(void);
void psx_netplay_release_pads(void);
// 1 while an ICE match's connection has failed.
int psx_netplay_ice_failed(void);
// The highest tick through which both machines' digests agree (0 outside a
// match), and whether `tick` is confirmed so.
uint32_t psx_netplay_resolved_through(void);
int psx_netplay_hash_confirm_through(uint32_t tick);

// Rollback mode: admission with prediction, the wire reconciliation, frame
// commits and the divergence check, and the rollback core's callbacks.
int np_try_admit_rollback(void);
// The rollback admission while a load barrier applies and resumes.
int np_try_admit_load_barrier_rb(void);
// The load sync's reset of the input history, the hash confirmation and the
// rollback diagnostics, in either mode: the ticks restart from 0.
void np_rb_load_sync_reset(void);
// True while a rollback match's load is queued or applied and the peers have
// not resumed: the rollback side keeps still (the first call of a barrier
// clears its tables and quiets the pads).
bool np_rb_load_parked(void);
void np_rb_produce_local_tip_for_sim(uint32_t tick);
void np_rollback_reconcile_wire(void);
void np_emit_frame_commit(uint32_t tick);
void np_drain_peer_frame_commits(void);
// Also in delay mode, where a mismatch found outside a load ends the match
// (psx_netplay_diverged).
void np_check_core_diverge(void);
void np_scrub_ahead_predicted(int seat, uint32_t from, const RbeInputFrame* confirmed);
bool np_hash_confirm_promote_gate(void* context);
void np_rb_apply_frame_slot(int seat, uint32_t tick, uint16_t buttons, int stick_x, int stick_y, uint8_t analog);
void np_publish_hist_sio(uint32_t tick);
int psx_netplay_on_rb_snap_loaded(void);
void psx_netplay_hc_fork_recovery_restart(void);
// psx_netplay_hc_fork_recovery_clear: declared by the rollback core
// (psx_netplay_rb.h), which calls it.
// The match's input history and hash confirmation (null outside a match).
RbeInputHistory* psx_netplay_rb_history(void);
RbeHashConfirm* psx_netplay_hash_confirm(void);
// Forgets the cached rollback switches so the next use reads them (tests).
void psx_netplay_rb_driver_env_reload(void);
}

// The session's callbacks, reachable for tests.
void netplay_host_sample_local(uint32_t tick, VNetInputFrame* out, void* user);
void netplay_host_publish(uint32_t tick, const VNetInputFrame* frames, int count, void* user);
// ICE signalling through the lobby: the session's signal_out hands its
// descriptions and candidates to the lobby relay; the pump feeds relayed ones
// back (a remote's local description/candidate becomes our remote one, text
// cut to 2047 characters).
extern "C" void host_on_signal(const void* signal, void* user);
extern "C" void drain_lobby_signals(void);
// The live session (null when none).
VNetSession* netplay_session(void);
// The processors a loopback peer at `seat` is pinned to: its half of the
// `cpus` online ones that `inherited` allows; false (pin nothing) when that
// leaves none or the machine has fewer than 4.
bool netplay_loopback_cpus(const cpu_set_t* inherited, long cpus, int seat, cpu_set_t* out);
// Frames the driver finished in this match, and the bound CPU record.
uint32_t psx_netplay_frames_finished(void);
CPUState* psx_netplay_cpu(void);
