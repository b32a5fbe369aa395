// Finding LAN lobbies: a short browse (one BROWSE broadcast, then the beacons
// that arrive for a window) fills a list of at most 16 found lobbies; the
// lobby of this program folder's state file is listed without any traffic.
#pragma once

#include <stdint.h>

struct ZuLanDiscovered {
  char endpoint[64];  // "a.b.c.d:port", the key of the list
  char lobby_name[64];
  char game[64];
  int32_t members;
  int32_t slot_count;  // 2..8
  int32_t has_password;
  int32_t rtt_ms;  // -1 not measured, 0 the host's own lobby
  int32_t input_delay;
  int32_t input_prediction;
  int32_t rollback;
  uint32_t session_id;    // at least 1
  uint32_t last_seen_ms;  // launcher clock
};

extern ZuLanDiscovered g_lnch_lan_discovered[16];
extern int g_lnch_lan_discovered_n;
extern int g_lan_browse_sock;  // -1 when no browse runs
extern uint32_t g_lan_browse_t0;
extern uint32_t g_lan_browse_deadline;
extern int g_lan_browse_file_pending;
extern int32_t g_lnch_lan_latency_ms;

void zu_np_lan_browse_start(unsigned window_ms);
void zu_np_lan_browse_pump(void);
void zu_np_lan_rescan(void);
void zu_np_lan_file_promote_without_rtt(void);
void zu_np_lan_discovered_upsert(const ZuLanDiscovered& entry);
bool zu_np_lan_list_visible(void);
// Drops the entries last heard more than 8000 ms ago, keeping the order.
void zu_np_lan_discovered_prune(void);
// Closes a running browse and empties the list (tests, shutdown).
void zu_np_lan_browse_reset(void);
