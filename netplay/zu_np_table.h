// The launcher's netplay callback table: the launcher reaches the lobby only
// through these adapters. Also the lobby settings the adapters keep (shared
// with the LAN lobby) and the match capabilities built from them.
#pragma once

#include <stdint.h>

#include <string>

#include "host/launcher_hooks.h"
#include "netplay/psx_lobby_client.h"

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

// The LAN lobby's two mode flags (hosting one, guest of one); both 0 until
// the LAN lobby exists.
extern int32_t g_lnch_hosting_lan;
extern int32_t g_lnch_joined_lan;

// The local memory-card offer announced to the room.
struct ZuMemcardOffer {
  int32_t known;
  int32_t has_card;
  int32_t share;
};
extern ZuMemcardOffer g_lnch_memcard_offer;

// Capabilities of a match from the launcher's settings (null: defaults) and
// the lobby settings.
PsxLobbyMatchCaps zu_netplay_caps_from_settings(const VantleLauncherCSettings* settings);
// Sends the client's current capabilities with the lobby settings applied.
void zu_np_push_match_caps(void);

// The table: slots 1 to 45 are set from the start; slots 64 to 88 and 90 to
// 111 once zu_np_store_game_info_slots ran (the game-info fill does it
// before the launcher window opens). 46 to 63 and 89 stay null.
const VantleLauncherCNetplayCallbacks* zu_np_callbacks(void);
void zu_np_store_game_info_slots(void);
