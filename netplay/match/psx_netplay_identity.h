// What the two peers of a match play, compared before the first tick: the
// disc (as the front end's disc check identified it) and the build (the
// code generator's version and the program's size). Each side sends its
// text until the peer acknowledges it and answers every text it receives;
// a difference ends the start with a line naming what differs.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net/session/vnet_session.h"

enum NpIdentityState { kNpIdentityWaiting = 0, kNpIdentityAgreed = 1, kNpIdentityMismatch = -1 };

// The local text for a match that compares identities; "" when the front end
// named no disc (then the exchange is off and admission does not wait).
void np_identity_begin(void);
void np_identity_end(void);
// Sends, answers and compares; call from the pump while the session runs.
void np_identity_pump(VNetSession* session, uint64_t now_ms);
// Off (no disc named) counts as agreed.
NpIdentityState np_identity_state(void);
// The line naming what differs ("" unless mismatched).
const char* np_identity_difference(void);
// The text this peer sends ("" when off).
const char* np_identity_local_text(void);
// What differs between two identity texts, as "disc (local X, peer Y); ..."
// ("" when they agree); keys missing on one side count as differing.
size_t np_identity_compare(const char* local, const char* peer, char* out, size_t size);
