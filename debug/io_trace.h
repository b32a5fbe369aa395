// The debug server's I/O register traces and its small watches: the ring of
// guest stores to I/O registers, the ring of guest loads from the I/O read
// ranges (and that range table), the eight byte watchpoints, the
// capture-freeze frame marker and the RAM read watch that feeds the
// one-frame access recorder.
#pragma once

#include <stdint.h>

#include "debug/debug_request.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MMIO_TRACE_CAP 262144u
#define MMIO_RTRACE_MAX_RANGES 8
#define DEBUG_WATCHPOINTS 8

typedef struct MmioTraceEntry {
  uint64_t seq;
  uint32_t addr, val, func, pc, cpu_pc, ra, sp, a0, a1, a2, a3, sr, epc, i_stat, i_mask, frame;
  uint8_t w;
} MmioTraceEntry;

typedef struct ByteWatchpoint {
  uint32_t addr;    // as the client gave it
  uint32_t last;    // the byte last seen there
  uint32_t active;  // 0: free
} ByteWatchpoint;

extern ByteWatchpoint s_watchpoints[DEBUG_WATCHPOINTS];
extern uint32_t g_capture_freeze_frame;

// Allocates both rings (once), zeroes their counters, installs the two
// default read ranges, clears the watchpoints and arms the RAM read watch
// from PSX_READ_WATCH; the I/O hooks record from then on.
void io_trace_start(void);
// The server stopped: the I/O hooks and the read watch record nothing more.
void io_trace_stop(void);

void handle_rtrace_arm(int id, const char* req);
void handle_rtrace_ranges(int id, const char* req);
void handle_rtrace_stats(int id, const char* req);
void handle_rtrace_dump(int id, const char* req);
void handle_rtrace_clear(int id, const char* req);
void handle_mmio_dump(int id, const char* req);
void handle_mmio_clear(int id, const char* req);
void handle_watch(int id, const char* req);
void handle_unwatch(int id, const char* req);
void handle_capture_freeze(int id, const char* req);

#ifdef __cplusplus
}
#endif
