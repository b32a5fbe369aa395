// The shared lobby settings (see the header): their start values.
#include "netplay/adapters/zu_np_lobby_settings.h"

// Defines the lobby globals and their start values. Input delay 6 and prediction 10 begin inside
// the setters' ranges; the game name starts empty, the card offer and both LAN flags zero.
int32_t g_lnch_lobby_input_delay = 6;
int32_t g_lnch_lobby_input_prediction = 10;
int32_t g_lnch_rollback = 1;
int32_t g_lnch_force_turn = 0;
int32_t g_lnch_force_input_relay = 0;
int32_t g_lnch_guest_memcard = 1;
int32_t g_lnch_lan_guest_memcard_allow = 1;
int32_t g_lnch_list_scope = 0;
int32_t g_lnch_host_max_slots = 2;
int32_t g_lnch_game_players = 2;
std::string g_lnch_netplay_game_name;
ZuMemcardOffer g_lnch_memcard_offer = {};
int32_t g_lnch_hosting_lan = 0;
int32_t g_lnch_joined_lan = 0;
