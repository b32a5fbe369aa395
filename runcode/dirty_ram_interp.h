// Interpreter state the bus touches: the executed-code maps and the
// load/store record-and-replay hooks.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t g_dirty_ram_exec_page_bitmap[16];      // one bit per 4 KiB page
extern uint32_t g_dirty_ram_exec_pc_bitmap[16384];     // one bit per RAM word
extern uint32_t g_dirty_ram_dispatch_pc_bitmap[16384]; // one bit per RAM word

extern int32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_suppress_record;  // while positive the bus records nothing

uint32_t ls_read_hook(uint32_t address, unsigned width, uint32_t value);
void ls_write_hook(uint32_t address, unsigned width, uint32_t value);

#ifdef __cplusplus
}
#endif
