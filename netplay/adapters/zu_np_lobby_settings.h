// The lobby settings and offers that the launcher's netplay table and the
// LAN lobby share: match settings, the LAN mode flags and the local
// memory-card offer. Plain globals, main thread only.
#pragma once

#include <stdint.h>

#include <string>

// Lobby settings (the LAN lobby reads them into its messages and overwrites
// them from a host's START and UPDATE). Setters clamp delay to 2..20 and
// prediction to 2..16.
extern int32_t g_lnch_lobby_input_delay;       // 6
extern int32_t g_lnch_lobby_input_prediction;  // 10
extern int32_t g_lnch_rollback;                // 1
extern int32_t g_lnch_force_turn;              // 0
extern int32_t g_lnch_force_input_relay;       // 0
extern int32_t g_lnch_guest_memcard;           // 1
extern int32_t g_lnch_lan_guest_memcard_allow;  // 1
extern int32_t g_lnch_list_scope;              // 0 online and LAN, 1 LAN only, 2 online only
extern int32_t g_lnch_host_max_slots;          // 2
extern int32_t g_lnch_game_players;            // 2
extern std::string g_lnch_netplay_game_name;

// The LAN lobby's mode flags: hosting one, guest of one.
extern int32_t g_lnch_hosting_lan;
extern int32_t g_lnch_joined_lan;

// The local memory-card offer announced to the room.
struct ZuMemcardOffer {
  int32_t known;
  int32_t has_card;
  int32_t share;
};
extern ZuMemcardOffer g_lnch_memcard_offer;
