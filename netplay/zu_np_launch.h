// Launch planning: turns a lobby's seats into the netplay session's slots
// and fills the launcher's launch record from the lobby client's join record
// and match capabilities; keeps the session BIOS token of the match.
#pragma once

#include <stdint.h>

#include "host/launcher_hooks.h"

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
