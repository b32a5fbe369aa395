// The debug server's three further logs of guest stores beside the filtered
// write ring: the boot write log (filled from slot 0, never wrapped), the
// all-writes ring and the transition ring, with their dump, summary,
// statistics and reset commands and the all-writes writer of the fatal
// freeze dump. The write check records every store its range table selects
// into all three (write_logs_record); the feed functions put one entry
// directly.
#pragma once

#include <stdint.h>

#include "debug/write_trace.h"

#ifdef __cplusplus
extern "C" {
#endif

#define WTRACE_BOOT_CAP 262144u
#define WTRACE_ALL_CAP 4194304u
#define WTRACE_TRANS_CAP 1048576u

typedef struct WriteTraceAllEntry {
  uint64_t seq;
  uint32_t addr, new_value, pc, ra, frame;
  uint8_t w;
} WriteTraceAllEntry;

typedef struct WriteTraceTransEntry {
  uint64_t seq;
  uint32_t addr, old, new_value, pc, func, ra, sp, s0, s1, s2, s3, stk20, stk40, frame;
  uint8_t w;
} WriteTraceTransEntry;

// Allocates the three logs (once) and zeroes their counters; the boot and
// transition range counts become 1.
void write_logs_start(void);

// One store the write check selected: into the boot log and the
// all-writes ring, and into the transition ring when it changed the value.
void write_logs_record(const WriteTraceEntry* e);
// Feeders: each stores a copy of *e with the log's next sequence number.
// The boot log counts every entry but keeps only the first 262,144.
void write_logs_feed_boot(const WriteTraceEntry* e);
void write_logs_feed_all(const WriteTraceAllEntry* e);
void write_logs_feed_trans(const WriteTraceTransEntry* e);

void handle_wtrace_boot_dump(int id, const char* req);
void handle_wtrace_boot_summary(int id, const char* req);
void handle_wtrace_boot_stats(int id, const char* req);
void handle_wtrace_boot_clear(int id, const char* req);
void handle_wtrace_all_dump(int id, const char* req);
void handle_wtrace_all_stats(int id, const char* req);
void handle_wtrace_all_reset(int id, const char* req);
void handle_wtrace_trans_dump(int id, const char* req);
void handle_wtrace_trans_stats(int id, const char* req);
void handle_wtrace_trans_reset(int id, const char* req);

#ifdef __cplusplus
}
#endif
