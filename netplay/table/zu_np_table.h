// The launcher's netplay callback table: the launcher reaches the lobby only
// through these adapters. Also the lobby settings the adapters keep (shared
// with the LAN lobby) and the match capabilities built from them.
#pragma once

#include <stdint.h>

#include <string>

#include "host/hooks/launcher_hooks.h"
#include "netplay/lobby/psx_lobby_client.h"
#include "netplay/adapters/zu_np_lobby_settings.h"

// Capabilities of a match from the launcher's settings (null: defaults) and
// the lobby settings.
PsxLobbyMatchCaps zu_netplay_caps_from_settings(const VantleLauncherCSettings* settings);
// Sends the client's current capabilities with the lobby settings applied.
void zu_np_push_match_caps(void);

// The table: slots 1 to 45 are set from the start; slots 64 to 88 and 90 to
// 111 once zu_np_store_game_info_slots ran (the game-info fill does it
// before the launcher window opens). 46 to 63 and 89 stay null.
const VantleLauncherCNetplayCallbacks* zu_np_callbacks(void);
// Whether the chat's context was a seat in a lobby when last looked at; a
// change empties the LAN chat ring.
extern bool g_lnch_chat_was_seated;
void zu_np_store_game_info_slots(void);
