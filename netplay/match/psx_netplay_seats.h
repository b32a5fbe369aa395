// Seats and roles of the running match: whether a match is on, which seat
// this machine plays, whether the host only watches, and which pad port each
// seat's input drives. The driver (psx_netplay.cpp) writes them at start and
// shutdown through the np_seats_* calls below and nothing else writes them;
// the card sync, the save/load barrier and the rest of netplay/ read them
// through the queries, so they need nothing of the driver.
// psx_netplay_active, psx_netplay_is_host and psx_netplay_local_slot are
// defined here; the front end, the machine and the menus declare them in
// their own headers (core/hooks/session_hooks.h, host/startup/front_calls.h,
// host/frame/present_hooks.h, ui/savestate_hooks.h). Emulation thread only.
#pragma once

#include <stdint.h>

struct NpSeats {
  int32_t live;             // a match is on: its session exists
  int32_t local_seat;       // this machine's seat (meaningful while live)
  int32_t host_spectates;   // seat 0 runs the match with a muted pad
  int32_t port_map_valid;   // port_of_slot holds the match's slot->port map
  int32_t port_of_slot[3];  // the map's ports (-1 without a map)
};

// The record as the driver last wrote it.
const NpSeats& np_seats(void);
// The match's roles, set before its session exists: host_spectates, and
// the slot->port map (null: no map, a seat drives the port of its number,
// shifted down by one when the host spectates).
void np_seats_set_ports(int host_spectates, const int32_t* port_of_slot);
// The session exists (live) or has just gone (not live); the roles stay.
void np_seats_go_live(int local_seat);
void np_seats_go_idle(void);
// Back to no match: not live, seat 0, no spectating host, no port map.
void np_seats_clear(void);

// The pad port a seat's input drives, or -1 for none.
int netplay_port_of_seat(int seat);
