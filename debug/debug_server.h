// Debug server: shared debug globals and the trace hooks the bus calls.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

extern CPUState* debug_cpu_ptr;              // null until a session registers one
extern uint32_t g_debug_last_store_pc;       // guest pc of the last store
extern uint32_t g_debug_current_func_addr;   // guest function in progress
extern void* g_ram_read_watch_active;        // non-null while the read watch is armed
extern uint64_t g_dispatch_static_hits;      // dispatches served by translated code

// Non-zero while any diagnostic that observes guest RAM stores (write check,
// parity trace, card-data writes) is armed. The bus tests it once per store
// so that disarmed diagnostics cost a single branch.
extern uint32_t g_debug_store_hooks;

void debug_server_poll(void);
// The interpreter loop's pause point, after each of its polls.
void debug_server_wait_if_paused(void);
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint32_t width);

void debug_server_trace_mmio_read(uint32_t address, uint32_t value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t address, uint32_t value, uint32_t width);
void debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value,
                                    uint32_t width);
void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value, const uint8_t* ram);

void debug_server_log_restore_event(int kind, uint32_t pc, uint32_t value);
void debug_server_log_thread_event(int kind, CPUState* cpu, uint32_t a, uint32_t b, uint32_t c);

#ifdef __cplusplus
}
#endif
