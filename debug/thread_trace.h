// The debug server's traces of guest threads and state restores: the
// saved-register trace, the thread trace, the restore trace, commands over
// the core's thread-context ring, the hooks through which the core reports
// thread, restore and serial-port events, the thread-trace JSON form and
// the freeze-dump writers of the thread and restore traces. The hooks
// record once the traces are mapped; the feed functions below put an entry
// directly (tests).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SREG_TRACE_CAP 262144u
#define THREAD_TRACE_CAP 65536u
#define RESTORE_TRACE_CAP 65536u

typedef struct SregTraceEntry {
  uint64_t seq;
  uint32_t tcb, func, ra, sp, s0, s1, s2, s3, s4, s5, s6, s7, prev_s0, prev_s1, prev_s2, prev_s3, a0, a1, a2, a3;
  uint32_t stk10, stk14, stk18, stk1c, stk20, stk28, stk40, task_ptr, task_state, task_mode, task_submode, frame;
  uint8_t reason;
} SregTraceEntry;

typedef struct ThreadTraceEntry {
  uint64_t seq;
  uint32_t kind, current_tcb, target_tcb, current_state, target_state, current_ptr, target_pc, func, store_pc;
  uint32_t ra, sp, a0, a1, a2, a3, s0, s1, s2, s3, sr, epc;
  uint32_t saved_a0, saved_a1, saved_a2, saved_a3, saved_s0, saved_s1, saved_s2, saved_s3, saved_sp, saved_ra,
      saved_pc, saved_sr;
  uint32_t task_ptr, task_state, task_mode, task_submode, istat, imask, frame;
  uint8_t in_exc;
} ThreadTraceEntry;

typedef struct RestoreTraceEntry {
  uint64_t seq;
  uint32_t kind, jmp, target, cpu_pc, func, store_pc, byte_seq;
  uint32_t ra, sp, v0, v1, a0, a1, a2, a3, s0, s1, sr, epc, istat, imask, frame;
  uint8_t in_exc;
} RestoreTraceEntry;

// Maps the three traces (once; they are never reset but by their clear
// commands).
void thread_trace_start(void);

// The name of a thread event kind ("unknown" for a value without one).
const char* thread_kind_name(uint32_t kind);
// Appends at buf + pos (bounded by size; a piece that does not fit is cut)
// a comma unless first, then the entry's JSON object. Returns the new end.
size_t append_thread_entry(char* buf, size_t pos, size_t size, const ThreadTraceEntry* e, int first);

// Feeders: each stores a copy of *e with the trace's next sequence number.
void thread_trace_feed_sreg(const SregTraceEntry* e);
void thread_trace_feed_thread(const ThreadTraceEntry* e);
void thread_trace_feed_restore(const RestoreTraceEntry* e);

void handle_sreg_trace_stats(int id, const char* req);
void handle_sreg_trace_clear(int id, const char* req);
void handle_sreg_trace_dump(int id, const char* req);
void handle_sreg_trace_find(int id, const char* req);
void handle_thread_trace(int id, const char* req);
void handle_thread_trace_clear(int id, const char* req);
void handle_thread_ctx_ring(int id, const char* req);
void handle_restore_trace(int id, const char* req);
void handle_restore_trace_window(int id, const char* req);
void handle_restore_trace_clear(int id, const char* req);

#ifdef __cplusplus
}
#endif
