// TCP JSON debug server and the hooks the runtime calls into it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_debug_current_func_addr;  // guest function being executed
extern uint32_t g_debug_last_store_pc;      // guest pc of the last store

void debug_server_poll(void);
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint32_t width);

#ifdef __cplusplus
}
#endif
