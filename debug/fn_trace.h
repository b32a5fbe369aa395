// The debug server's function-level traces: commands over the dispatch
// trace the core keeps for armed function addresses, the function entry
// and exit rings with their address filter and counters, the dispatch
// address set and counters, the call-focus ring, the two function-entry
// hooks offered to translated code (declared with the machine's
// diagnostic hooks) and the freeze-dump writers of the
// entry ring and the interpreter block log. The interpreter's calls and
// returns feed the entry, exit and call-focus rings while the function
// filter is active; nothing feeds the address set or the block log yet. The
// feed functions below put one record directly (tests).
#pragma once

#include <stdint.h>

#include "core/hooks/diag_hooks.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FN_TRACE_CAP 262144u
#define CALL_FOCUS_CAP 1048576u
#define DISPATCH_SET_SLOTS 4096u

typedef struct FnEntryRecord {
  uint64_t seq, exit_seq;
  uint32_t func, ra, a0, a1, a2, a3, t1, s0, s1, s2, s3, depth, frame;
} FnEntryRecord;

typedef struct FnExitRecord {
  uint64_t seq, entry_seq;
  uint32_t func, v0, v1, depth, frame;
} FnExitRecord;

typedef struct CallFocusEntry {
  uint64_t seq;
  uint32_t func, ra, pc, frame, sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3;
  uint32_t stk10, stk14, stk18, stk20, stk40;
  uint32_t obj, obj10, obj14, obj18, obj30, obj30_0, obj30_1, obj34, obj35, obj36, obj37, obj38, obj3c, obj40, obj44,
      obj45, obj46, obj49, obj4a, obj50, obje0, obje3, obje4, obje5, obje6, obje8, obje9, objea;
} CallFocusEntry;

typedef struct DirtyBlockLogEntry {
  uint64_t seq;
  uint32_t target, ra, a0, a1, a2, a3, t0, t1, unused, sp, frame;
} DirtyBlockLogEntry;

// The latest function address reported through the entry hook (the phase
// sampler may read it from its thread).
extern uint32_t g_psx_last_fn_entry;

// Allocates the entry, exit and call-focus rings (once), zeroes the
// function-trace state, arms the dispatch trace from PSX_FNTRACE_ARM and
// the function filter from PSX_FN_FILTER.
void fn_trace_start(void);
// The function-entry ring's total, and the record of sequence number seq
// (null when the ring is absent or no longer holds it).
uint64_t fn_trace_entry_total(void);
const FnEntryRecord* fn_trace_entry_at(uint64_t seq);

// The server stopped: the interpreter stops reporting transfers.
void fn_trace_stop(void);

// Feeders: each stores a copy of *r with the ring's next sequence number
// (the entry and exit rings and the call-focus ring), adds an address to
// the dispatch set (0 is never stored) or logs an interpreter block.
void fn_trace_feed_entry(const FnEntryRecord* r);
void fn_trace_feed_exit(const FnExitRecord* r);
void fn_trace_feed_call_focus(const CallFocusEntry* r);
void fn_trace_feed_dispatch(uint32_t addr);
void fn_trace_feed_dirty_block(const DirtyBlockLogEntry* r);

void handle_fntrace_arm(int id, const char* req);
void handle_fntrace_arm_clear(int id, const char* req);
void handle_fntrace_armed(int id, const char* req);
void handle_fntrace_clear(int id, const char* req);
void handle_fntrace_dump(int id, const char* req);
void handle_fn_filter(int id, const char* req);
void handle_fn_disable(int id, const char* req);
void handle_fn_clear(int id, const char* req);
void handle_fn_stats(int id, const char* req);
void handle_fn_entry_dump(int id, const char* req);
void handle_fn_exit_dump(int id, const char* req);
void handle_fn_entry_tail(int id, const char* req);
void handle_dispatch_tail(int id, const char* req);
void handle_dispatch_check(int id, const char* req);
void handle_dispatch_stats(int id, const char* req);
void handle_call_focus_dump(int id, const char* req);
void handle_call_focus_stats(int id, const char* req);
void handle_call_focus_reset(int id, const char* req);

#ifdef __cplusplus
}
#endif
