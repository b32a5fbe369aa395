// The launcher's C interface: the records the host and the launcher library
// exchange (game information, settings block, disc and verify records, the
// netplay callback table and the mod provider table). They are the host's
// (host/launcher_hooks.h), so the layer below the launcher can fill them;
// they are part of this interface.
#pragma once

#include "host/launcher_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

// The executable a run that ended with "relaunch" asked for: copied into buf
// (truncated to size) with 1; 0 without writing when buf is null, size is 0
// or no target is recorded.
int vantle_launcher_relaunch_exe(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
