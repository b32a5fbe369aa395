// The netplay pages' status and error lines from the lobby component's
// error codes, and this machine's address list from which a host picks the
// address it advertises. Writes only launcher model fields; no state of its
// own. UI thread only.
#pragma once

#include "launcher/model/launcher_model.h"

extern "C" {

// Turns the table's pending error code into its sentence (or reopens the
// dialog it concerns) and acknowledges it; called once per frame after
// pump by the netplay page and the lobby room.
void np_ingest_last_error(LauncherModel* model, const VantleLauncherCNetplayCallbacks* callbacks);
// Rebuilds the local address list (at most 8, no repeats) and chooses the
// advertised address: the wanted one when still present, else the first;
// "Unavailable" when there is none.
void np_refresh_host_ip(LauncherModel* model);

}  // extern "C"
