// Account client: the signed-in player's session with the lobby service.
// Only the session token is declared so far; the lobby's hello carries it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The current session token, "" when not signed in. Never null.
const char* vnet_account_session(void);

#ifdef __cplusplus
}
#endif
