// Debug commands: named handlers that game-specific code registers and the
// debug server calls for commands it does not know itself. Up to 128; the
// names are copied into the registry.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_DEBUG_COMMAND_NAME_MAX 63  // longest name accepted, in bytes

// Receives the request id and the request's payload text (may be null).
typedef void (*PsxDebugCommandHandler)(uint32_t id, const char* payload);

// 0 for a null, empty or overlong name, a null handler, a full table or a
// name already present; else 1.
int psx_debug_add_command(const char* name, PsxDebugCommandHandler handler);
// Calls the handler registered under name with (id, payload): 1; 0 for a
// null name or when none matches.
int psx_debug_run_command(const char* name, uint32_t id, const char* payload);

#ifdef __cplusplus
}
#endif
