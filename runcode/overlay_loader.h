// Native overlay libraries: the hooks the bus calls on guest stores.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Flush export of the library running now (cycles batched inside it), or null.
extern void (*g_overlay_flush_pending_cycles)(void);

void overlay_loader_note_code_write(void);
void overlay_loader_active_write_check(uint32_t address, uint32_t size);

#ifdef __cplusplus
}
#endif
