// The CPU record the debug server inspects. Owns `debug_cpu_ptr` (declared
// for the lower folders in core/hooks/diag_hooks.h): null until a session
// registers its record, then that record until the next one replaces it.
#pragma once

#include "core/hooks/diag_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registers the session's CPU record (null forgets it); the GPU's command
// rings, the serial-port traces and the debug commands read it from then on.
void debug_server_set_cpu(CPUState* cpu);
// The record registered last, or null.
CPUState* debug_server_cpu(void);

#ifdef __cplusplus
}
#endif
