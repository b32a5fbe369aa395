// Creating and joining lobbies, LAN and online: the launcher's create and
// join slots. Return codes: 0 done, -1 refused, -2 wrong password, -3 LAN
// host unreachable, -4 no port for hosting; online, the lobby client's.
#pragma once

#include "host/hooks/launcher_hooks.h"

int zu_np_create(void* ctx, const char* name, char* endpoint, const char* password,
                 const VantleLauncherCSettings* settings, int lan, int unused);
int zu_np_join(void* ctx, const char* lobby, const char* password, char* local_endpoint);
