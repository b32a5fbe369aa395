// The last word of every run: crash and exit handlers, the run report
// psx_last_run_report.json, the fatal halt, and the crash-trace rings
// (unknown dispatches, BIOS calls, dispatch addresses) that the report and
// the debug commands read. What the machine calls is declared in
// core/hooks/diag_hooks.h; this header adds what the debug folder and tests use.
#pragma once

#include <stdint.h>

#include "core/hooks/diag_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CRASH_TRACE_RING_SIZE 65536u
#define CRASH_TRACE_UNKNOWN_DISTINCT 1024u
#define CRASH_TRACE_BIOS_DISTINCT 2048u

typedef struct UnknownDispatchEntry {
  uint64_t seq;
  uint32_t addr;
  uint32_t phys;
  uint32_t ra;
  uint32_t a0;
  uint32_t a1;
  uint32_t frame;
} UnknownDispatchEntry;

typedef struct BiosCallRecord {
  uint64_t seq;
  uint32_t table;
  uint32_t index;
  uint32_t func;
  uint32_t a0, a1, a2, a3;
  uint32_t ra;
  uint32_t current_func;
  uint32_t frame;
  uint8_t in_exception;
} BiosCallRecord;

typedef struct UnknownDispatchDistinct {
  uint32_t phys;
  uint64_t count;  // 0: free (so physical address 0 is counted too)
} UnknownDispatchDistinct;

typedef struct BiosCallDistinct {
  uint32_t table;
  uint32_t index;
  uint64_t count;  // 0: free
} BiosCallDistinct;

// The rings and their counters, read directly by the debug commands.
extern uint64_t g_unknown_dispatch_seq;
extern UnknownDispatchDistinct g_unknown_dispatch_distinct[CRASH_TRACE_UNKNOWN_DISTINCT];
extern uint32_t g_unknown_dispatch_distinct_count;
extern uint32_t g_dispatch_ring[CRASH_TRACE_RING_SIZE];
extern uint64_t g_bioscall_seq;
extern BiosCallDistinct g_bioscall_distinct[CRASH_TRACE_BIOS_DISTINCT];
extern uint32_t g_bioscall_distinct_count;

// Written only by translated code: the last 64 functions entered, their
// count, and the function at which its recursion guard tripped.
extern uint32_t g_psx_recent_fn[64];
extern uint32_t g_psx_recent_fn_i;
extern uint32_t g_psx_recursion_func;

// The first fatal reason (a fatal halt or a crash signal); null until then.
extern const char* g_psx_fatal_reason;

// Installs SIGSEGV and SIGABRT (crash), SIGINT, SIGTERM and SIGUSR1 (soft
// exit) and the exit handler; returns the result of atexit.
int psx_crash_trace_install_handlers(void);

uint64_t crash_trace_unknown_seq_get(void);
void crash_trace_unknown_get(UnknownDispatchEntry* out, uint32_t seq);
// Counts one dispatch to phys into the distinct table (the recording probe).
void crash_trace_unknown_distinct_count(uint32_t phys);

void psx_bioscall_record(uint32_t table, uint32_t index, uint32_t func, uint32_t a0, uint32_t a1,
                         uint32_t a2, uint32_t a3, uint32_t ra);

// What the fatal halt asks of the debug server: whether it listens, on
// which port, and the error of a failed bind (0 when none).
void debug_server_get_status(int* listening, int* port, int* listen_error);

// Stores the exit origin (a text that lives for the run; null ignored).
void psx_crash_trace_set_exit_origin(const char* origin);
// The exit origin as stored ("unknown" until someone sets it).
const char* psx_crash_trace_exit_origin(void);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "core/util/big_table.h"
// The two largest rings live outside the data segment (see big_table.h).
extern BigTable<UnknownDispatchEntry, CRASH_TRACE_RING_SIZE> g_unknown_dispatch_ring;
extern BigTable<BiosCallRecord, CRASH_TRACE_RING_SIZE> g_bioscall_ring;
#endif
