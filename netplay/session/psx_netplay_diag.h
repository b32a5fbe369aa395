// Netplay diagnostics: the per-match session log (net_diag.jsonl) and the
// opt-in stderr traces (pad edges, Start gestures, start bisect, the
// game-visible Start bit, CD-ROM crumbs in a tick window) that let two
// peers' logs be lined up by simulation tick. Nothing here changes
// emulation or netplay behaviour.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The per-tick hooks' switches as seen by their callers: non-zero while a
// switch is on or not read yet (-1), so that with every switch off a hook
// costs its caller one predictable branch and no call.
extern int g_np_diag_log_maybe;    // the session log
extern int g_np_diag_pad_maybe;    // pad-edge and pad-trace lines
extern int g_np_cd_bisect_maybe;   // the CD bisect
inline bool np_diag_log_maybe(void) { return __builtin_expect(g_np_diag_log_maybe != 0, 0); }
inline bool np_diag_pad_maybe(void) { return __builtin_expect(g_np_diag_pad_maybe != 0, 0); }
inline bool np_cd_bisect_maybe(void) { return __builtin_expect(g_np_cd_bisect_maybe != 0, 0); }

// What start knows about a match, handed over once per match.
struct NpDiagMatch {
  const char* architecture;  // "server_relay", "host_relay" or "p2p"
  int seats;
  int players;
  const char* connection_mode;  // "hosted_lobby" or "direct_ip"
  const char* lobby_url;
  const char* lobby_id;
  int is_host;
  int slot;
  uint32_t session_id;
  int input_delay;
  int force_input_relay;
  int ice;
  const char* bind;
  const char* peer;
  int turn_configured;
  const char* stun_host;
  unsigned stun_port;
  const char* turn_host;
  unsigned turn_port;
};

// Start calls this for every match it starts (closes a still-open log);
// shutdown calls np_diag_close.
void np_diag_match_started(const NpDiagMatch* m);
void np_diag_close(void);

// Record text: bytes below 32 and bytes that are not valid UTF-8 dropped,
// '"' and '\\' escaped, cut at max characters never inside an escape.
void np_diag_json_text(char* out, size_t cap, const char* in, size_t max);

// The session-log interval in ms (PSX_NET_DIAG_HZ).
uint32_t np_diag_interval_ms(void);

// Pad-trace stages of the driver and the rollback core (each does nothing
// unless the pad trace is on).
void np_pad_trace_stage(uint32_t tick, uint16_t old_buttons, uint16_t new_buttons);
void np_pad_trace_live_only(uint32_t tick, uint16_t old_buttons, uint16_t new_buttons);
// The local input the rollback core produced at the tip for a tick, sent on
// the wire for wire; compared with the previous tip sample.
void np_pad_trace_tip_produce(uint32_t tick, uint32_t wire, uint16_t buttons);
void np_pad_trace_sio(int seat, uint32_t tick, uint16_t old_buttons, uint16_t new_buttons);
// After a snapshot load: the continuity line of the local port (seed is the
// last buttons written to that seat's pad before the load), then every local
// trace record restarts from the sample and the SIO apply counters clear.
void np_pad_trace_snap_load(int seat, uint16_t sdl, uint16_t sample, uint16_t sio, uint16_t merged);
// The same restart without a line (a local seat with no port of its own).
void np_pad_trace_reseed(uint16_t sample);
// Cold reset: device and tip records, SIO apply counters, Start-gesture
// marks and the armed CD-bisect window forgotten (switches stay read).
void np_diag_cold_reset(void);
// Forget every cached switch so the next use reads the environment again
// (tests that change it within one process).
void np_diag_env_reload(void);
int np_pad_log_enabled(void);

extern "C" {
void psx_netplay_diag_tick(void);
const char* np_diag_ice_nat(const char* path);
int psx_netplay_diag_snapshot(char* buffer, size_t size, int* seats, int* players);
int np_delay_sync_diag_enabled(void);
int np_pad_trace_enabled(void);
void psx_netplay_pad_trace_dev(int device, int fallback, int sdl_start, uint16_t buttons);
void np_pad_log_edge(const char* source, int seat, uint32_t tick, uint16_t old_buttons, uint16_t new_buttons);

int psx_start_bisect_enabled(void);
int psx_start_bisect_no_gc_update_in_admit(void);
int psx_start_bisect_no_tiphold_capture(void);
int psx_start_bisect_no_catchup(void);
int psx_start_bisect_no_replay_produce(void);
int psx_start_bisect_spin_log(void);
void psx_start_bisect_log(const char* source, int tick, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim);

int psx_start_consumer_enabled(void);
uint32_t psx_start_consumer_offline_frame(void);
void psx_start_consumer_note(int seat, uint32_t tick, uint16_t buttons);

void np_cd_bisect_init(void);
void psx_netplay_cd_bisect_arm(uint32_t tick, uint32_t span);
int psx_netplay_cd_bisect_active(void);
void np_cd_bisect_tick(uint32_t tick);
}
