// Diagnostics the machine calls: crash reports and the fatal halt, the debug
// server's trace hooks and globals, the event, device and parity traces and
// the memory-card data watches. The diagnostics module defines them. Every
// hook is cheap to call while its diagnostic is off.
#pragma once

#include <signal.h>
#include <stdint.h>
#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Crash reports and the fatal halt
// Records the reason ("(fatal)" for null), writes the run report once and
// ends the process with exit status 1. Never returns.
__attribute__((noreturn)) void psx_fatal_halt(const char* reason);

// The reason recorded by the first psx_fatal_halt, or null.
const char* psx_fatal_halt_reason(void);

// Writes the run report with the given reason (flag is not used).
void psx_crash_trace_dump(const char* reason, int flag);
// Set (to the signal number) by SIGINT, SIGTERM or SIGUSR1 while a session
// plays: the host's frame loop then ends the session as a window close
// would, keeping the signal's exit origin.
extern volatile sig_atomic_t g_psx_soft_stop;
// The host says whether a session's frame loop is running (it then handles
// a soft stop itself).
void psx_crash_trace_set_session_playing(int playing);
// One dispatch to a guest address without native code.
void psx_unknown_dispatch_record(uint32_t target, uint32_t physical, uint32_t ra, uint32_t a0,
                                 uint32_t a1);
// The dispatch ring of the crash trace: sequence and entries.
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint32_t index);

// ---- Debug server: shared debug globals and the trace hooks the bus calls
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
// Non-zero while the debug server's one-shot call break is armed; the
// interpreter then offers every call target (after its delay slot) to the
// hook, which returns 1 when the break fired.
extern uint32_t g_debug_break_armed;
int debug_server_dirty_break_maybe_pause(uint32_t target, const CPUState* cpu);
// The interpreter loop's pause point, after each of its polls.
void debug_server_wait_if_paused(void);
void debug_server_log_sio_write(uint32_t addr, uint32_t value, uint32_t width);

void debug_server_trace_mmio_read(uint32_t address, uint32_t value, uint32_t width);
void debug_server_trace_mmio_write(uint32_t address, uint32_t value, uint32_t width);
void debug_server_trace_write_check(uint32_t address, uint32_t old_value, uint32_t new_value,
                                    uint32_t width);
void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value, const uint8_t* ram);

// Non-zero while the debug server's function entry and exit rings record;
// the interpreter then reports each control transfer after its delay slot
// (kind 1 a call, 2 a return through $ra, 0 another jump).
extern uint32_t g_debug_fn_trace_armed;
void debug_server_fn_trace_transfer(CPUState* cpu, uint32_t target, int kind);

// Translated code reports each guest function it enters (the phase
// sampler names the last one as the hot function of translated code).
void debug_server_log_call_entry_fn(uint32_t pc);
void debug_server_log_call_entry_cpu(void);

void debug_server_log_restore_event(int kind, uint32_t pc, uint32_t value);
void debug_server_log_thread_event(int kind, CPUState* cpu, uint32_t a, uint32_t b, uint32_t c);

// ---- Event ring: a fixed ring of timed machine events
// Each appends one record and returns the execution context recorded.
int event_ring_record(int kind, int detail);
int event_ring_record_aux(int kind, int detail, uint32_t aux);

// ---- Device trace: interrupt raises with their cycle and frame
void device_trace_note(uint32_t source, uint32_t detail);

// ---- Parity trace: watched guest words and who wrote them
void parity_trace_note_write(uint32_t address, uint32_t width, uint32_t pc);

typedef uint32_t (*parity_trace_reader)(CPUState* cpu, uint32_t address);
int parity_trace_is_armed(void);
void parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t extra,
                         parity_trace_reader reader, CPUState* cpu);

// ---- One-shot watch for a byte value being stored into guest RAM
void card_data_writes_check(uint32_t address, uint32_t value, uint32_t width);
// Arms the watch with the byte the memory card just sent.
void card_data_writes_arm(uint8_t value, uint16_t state, uint8_t idx, uint8_t slot);

// ---- Summaries of completed memory-card sector reads
void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum,
                              uint8_t data_idx, const uint8_t* data16);

#ifdef __cplusplus
}
#endif
