// Crash reports and the fatal halt.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records the reason ("(fatal)" for null), writes the run report once and
// ends the process with exit status 1. Never returns.
__attribute__((noreturn)) void psx_fatal_halt(const char* reason);

// The reason recorded by the first psx_fatal_halt, or null.
const char* psx_fatal_halt_reason(void);

// Writes the run report with the given reason.
void psx_crash_trace_dump(const char* reason, int flag);
// One dispatch to a guest address without native code.
void psx_unknown_dispatch_record(uint32_t target, uint32_t physical, uint32_t ra, uint32_t a0,
                                 uint32_t a1);
// The dispatch ring of the crash trace: sequence and entries.
uint64_t crash_trace_dispatch_seq_get(void);
uint32_t crash_trace_dispatch_ring_get(uint32_t index);

#ifdef __cplusplus
}
#endif
