// Load acceleration: a native replay of the game library's vertical-blank
// counter query (the vertical-sync call with mode -1), with exactly the
// guest-visible effects of the guest path, and the event-horizon jump at
// registered call sites while the CD-ROM loads.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Guest addresses of the query function, the counter variable, the
// variables holding the GPUSTAT and root counter 1 register addresses and
// the cached root counter 1 value.
void psx_vsync_query_hle_configure(uint32_t func, uint32_t counter, uint32_t gpustat_ptr, uint32_t timer1_ptr,
                                   uint32_t timer1_cache);

// Each stores flag != 0 and answers the stored 0/1.
int psx_vsync_query_hle_set_enabled(int flag);
int psx_vsync_query_hle_set_horizon_enabled(int flag);
int psx_vsync_query_hle_set_extra_horizon_enabled(int flag);
int psx_vsync_query_hle_set_horizon_any(int flag);

// Up to 48 distinct non-zero return addresses per list; 0, duplicates and
// additions to a full list are ignored.
void psx_vsync_query_hle_add_event_horizon_site(int address);
void psx_vsync_query_hle_add_extra_event_horizon_site(int address);

// Translated code calls this on entry to every function it offers: 1 when pc
// is the configured query and the call was handled (cpu->pc holds the return
// address), 0 when the function must run.
int psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc);
int psx_vsync_query_hle_enter(CPUState* cpu, uint32_t func, uint32_t counter, uint32_t gpustat_ptr,
                              uint32_t timer1_ptr, uint32_t timer1_cache);

// JSON members without braces; never writes past size bytes (NUL included).
// Answers the length written.
int psx_vsync_query_hle_stats_json(char* buffer, size_t size);
// Hits and cycles of both site lists together; null pointers are skipped.
void psx_vsync_query_hle_horizon_totals(uint64_t* out_hits, uint64_t* out_cycles);

#ifdef __cplusplus
}
#endif
