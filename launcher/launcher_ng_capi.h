// The launcher's C interface: the records the host and the launcher library
// exchange (game information, settings block, disc and verify records, the
// netplay callback table and the mod provider table). They are the host's
// (host/launcher_hooks.h), so the layer below the launcher can fill them;
// they are part of this interface.
#pragma once

#include "host/launcher_hooks.h"
