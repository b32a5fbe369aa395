// The debug server's filtered write ring: guest RAM and scratchpad stores
// whose physical address lies in the write-trace range table, with the
// guest registers at the store, their range table and commands, and the
// ring's writer into the fatal freeze dump.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WTRACE_CAP 262144u
#define WTRACE_MAX_RANGES 64

typedef struct WriteTraceEntry {
  uint64_t seq;
  uint32_t addr, old, new_value, ra, func, pc, cpu_pc;
  uint32_t sp, v0, v1, a0, a1, a2, a3, t0, t1, s0, s1, s2, s3, s4, s5;
  uint32_t frame;
  uint8_t w;
  int8_t dma_ch;
} WriteTraceEntry;

// Allocates the ring (once), zeroes its counters and installs the 22
// default ranges; the write check records from then on.
void write_trace_start(void);
// The server stopped: stores are no longer checked (the ring stays).
void write_trace_stop(void);

void handle_wtrace_add(int id, const char* req);
void handle_wtrace_del(int id, const char* req);
void handle_wtrace_disarm_all(int id, const char* req);
void handle_wtrace_range(int id, const char* req);
void handle_wtrace_ranges(int id, const char* req);
void handle_wtrace_clear(int id, const char* req);
void handle_wtrace_stats(int id, const char* req);
void handle_wtrace_dump(int id, const char* req);

#ifdef __cplusplus
}
#endif
