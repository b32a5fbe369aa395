// Seats and roles of the running match (see psx_netplay_seats.h). Owns
// g_seats: the live flag, the local seat, the host-spectates flag and the
// slot->port map. Invariants: live is set only while the driver holds a
// session, and cleared the moment it lets go of it; local_seat is the
// session's seat while live; the port map is read only while port_map_valid
// and its entries are -1 otherwise; the roles outlive a start that fails
// after setting them until the next start or shutdown rewrites them.
#include "netplay/match/psx_netplay_seats.h"

#include "core/hooks/session_hooks.h"
#include "host/startup/front_calls.h"
#include "host/frame/present_hooks.h"
#include "ui/savestate_hooks.h"

namespace {

NpSeats g_seats = {0, 0, 0, 0, {-1, -1, -1}};

}  // namespace

const NpSeats& np_seats(void) { return g_seats; }

void np_seats_set_ports(int host_spectates, const int32_t* port_of_slot) {
  g_seats.host_spectates = host_spectates ? 1 : 0;
  g_seats.port_map_valid = port_of_slot ? 1 : 0;
  for (int i = 0; i < 3; i++) g_seats.port_of_slot[i] = port_of_slot ? port_of_slot[i] : -1;
}

void np_seats_go_live(int local_seat) {
  g_seats.local_seat = local_seat;
  g_seats.live = 1;
}

void np_seats_go_idle(void) { g_seats.live = 0; }

void np_seats_clear(void) { g_seats = NpSeats{0, 0, 0, 0, {-1, -1, -1}}; }

int netplay_port_of_seat(int seat) {
  if (seat < 0) return -1;
  if (g_seats.port_map_valid) return seat < 3 ? g_seats.port_of_slot[seat] : -1;
  if (g_seats.host_spectates) return seat - 1;
  return seat;
}

extern "C" {

int psx_netplay_active(void) { return g_seats.live ? 1 : 0; }
int psx_netplay_local_slot(void) { return g_seats.live ? g_seats.local_seat : -1; }
int psx_netplay_is_host(void) { return g_seats.live && g_seats.local_seat == 0 ? 1 : 0; }

}  // extern "C"
