// The LAN host's start of a match: agrees the session BIOS over the seated
// members' offers, marks the lobby started under a new session id and sends
// START to every guest. Also the launcher's LAN views of the lobby's members.
#pragma once
#include "host/hooks/launcher_hooks.h"
#include "netplay/table/zu_np_lan_state.h"

// "scph1001" when every named seat among the first slot_count offers the
// retail BIOS and either the host prefers it or nobody prefers OpenBIOS;
// else "openbios" (also for a lobby with nobody named).
const char* zu_np_lan_settle_session_bios(const ZuLanLobbyState& state);

// The host's start button in a LAN lobby: 0 when START went out; -1 when not
// hosting, the lobby cannot be read, fewer than two seats are named or the
// state file cannot be written.
int zu_np_lan_request_start(const VantleLauncherCSettings* settings);

// Named seats among the first slot_count (at most 8).
int zu_np_lan_named_seats(const ZuLanLobbyState& state);
