// Entry points of the debug/ folder that other folders call before the real
// modules exist. Each does nothing or answers 0; delete an entry here when
// its real module lands (the linker reports one left twice).
#include <unistd.h>

#include "core/diag_hooks.h"
#include "debug/crash_trace.h"
#include "debug/freeze_heartbeat.h"

extern "C" {

// The ring writers of the freeze dump (each an empty array until its ring
// lands)
static int write_empty_array(int fd) { return write(fd, "[]", 2) == 2 ? 0 : -1; }
int debug_server_freeze_dump_sio_pc_json(int fd, uint32_t) { return write_empty_array(fd); }

// debug_server
uint32_t g_debug_last_store_pc = 0;
uint32_t g_debug_current_func_addr = 0;
void debug_server_wait_if_paused(void) {}

}  // extern "C"



