// Lobby client: what the front end tells the lobby about this player.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The disc TOC fingerprint the lobby advertises for this peer: exactly 64
// hex digits are kept, lower-cased; anything else clears it.
void psx_lobby_set_disc_fp(const char* fingerprint);

#ifdef __cplusplus
}
#endif
