// Netplay driver: one peer session per match, turned on from the start block
// the front end fills (defaults, then environment, then command line), the
// per-tick staging of the local pad, the admission poll with its starvation
// latch, the end-of-frame advance and the catch-up budget. The functions the
// front end calls are declared by the host headers it owns
// (host/startup/front_calls.h, host/frame/frame_calls.h, host/hooks/netplay_calls.h); this header
// adds what tests and the rest of netplay/ reach, with the rollback mode's
// entries from psx_netplay_rollback.h, included here. The match's seats and roles
// (whether it is on, the local seat, the pad port of a seat) are queried
// from psx_netplay_seats.h, included here, which the driver writes.
#pragma once

#include <sched.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"
#include "host/startup/boot_config.h"
#include "host/hooks/netplay_calls.h"
#include "net/session/vnet_session.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/match/psx_netplay_seats.h"
#include "netplay/session/psx_netplay_rollback.h"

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
