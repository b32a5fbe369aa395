// Launch planning: turns a lobby's seats into the netplay session's slots
// and fills the launcher's launch record from the lobby client's join record
// and match capabilities; keeps the session BIOS token of the match.
#pragma once

#include <stdint.h>

#include "host/hooks/launcher_hooks.h"

struct ZuSlotPlan {
  int32_t local_index;    // session slot of the local player, -1 not found
  int32_t slot_count;     // at least 2
  int32_t slot_mask;      // (1 << slot_count) - 1
  int32_t host_seat;      // lobby seat of session slot 0
  int32_t slot_seats[8];  // lobby seats of session slots 1..8, -1 unused
};

void zu_np_plan_session_slots(const int32_t* seats, int count, int host_seat, int local_seat, bool local_is_host,
                              ZuSlotPlan* plan);
// Slots 25 to 27 of the launcher's netplay table.
int zu_np_launch_pending(void* ctx);
void zu_np_clear_launch_pending(void* ctx);
int zu_np_fill_launch(void* ctx, VantleLauncherCNetplayLaunch* out);
// Keeps "openbios" or "scph1001"; anything else leaves the token empty.
void zu_np_set_session_bios_token(const char* token);
// The LAN launch waiting to be collected (valid 0: none).
extern VantleLauncherCNetplayLaunch g_lnch_pending_direct_launch;

// What a launch reads of the LAN lobby's state.
struct ZuLanLaunchState {
  int32_t started;      // the host's START went out (or arrived)
  int32_t session_id;   // 0 launches as 1
  int32_t host_slot;
  int32_t slot_count;
  int32_t seated[8];    // 1 when the seat has a name or a player id
  char endpoint[64];    // the host's lobby endpoint, "host:port"
};
// Filled by the LAN lobby: 1 with the state, 0 when there is none or it
// cannot be read.
int zu_np_lan_launch_state(ZuLanLaunchState* out);
// Closes the LAN lobby's socket (its port becomes the session's).
void zu_np_lan_udp_close(void);
// The guest's own seat in the LAN lobby (-1 unknown), kept by the LAN lobby.
extern int32_t g_lnch_lan_my_slot;
// Session id of the current LAN match; whether the second player's card is
// used as card 2 in it.
extern uint32_t g_lnch_lan_session_id;
extern int32_t g_lnch_lan_guest_memcard_active;
// Builds the LAN launch record from a started state into the pending record
// (hosting: the local player hosts). Returns 1.
int zu_np_build_lan_launch(const ZuLanLaunchState& state, bool hosting);
