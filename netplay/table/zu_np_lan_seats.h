// The LAN host's seat bookkeeping: finding members by id or name, seating a
// guest under a unique name, exchanging seats, the host's side of the seat
// swap handshake, and sending the lobby to every known guest.
#pragma once

#include <stdint.h>

#include <string>

#include "netplay/table/zu_np_lan_state.h"

struct ZuLanSwap {
  uint8_t pending;
  char asker_id[48];
  char asker_name[64];
  int32_t asker_slot;
  int32_t outgoing;  // 0 none, 1 waiting, 2 accepted, -1 refused or not done
};
extern ZuLanSwap g_lnch_lan_swap;

int zu_np_lan_find_slot_by_id(const ZuLanLobbyState& state, const char* id);
int zu_np_lan_find_guest_slot_by_name(const ZuLanLobbyState& state, const char* name);
std::string zu_np_lan_unique_display_name(const ZuLanLobbyState& state, const char* name, int skip_slot);
int zu_np_lan_seat_guest(ZuLanLobbyState& state, const char* id, const char* name);
bool zu_np_lan_swap_seats(int a, int b);
void zu_np_lan_host_seat_answer(const char* answerer_id, const char* asker_id, int accept);
void zu_np_lan_send_update_to_peers(const ZuLanLobbyState& state);
