// Sequential runs through the interpreter's executor for a caller that keeps
// its own block loop (the stand-in dispatcher): the instructions of one code
// page are executed in a loop inside the interpreter, so the executor is
// inlined once there instead of called per instruction.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs from *pc through the code at page_code (the 4 KiB page holding *pc,
// as the host sees it) with exactly the semantics of exec_one_fetched per
// instruction, adding one to *count for each. Stops after an instruction
// that moved control (returns 1; cpu->pc holds where, *pc the instruction),
// after one that left g_unsupported_seen set (returns 2; *pc the
// instruction), or when the next address leaves the page or equals stop
// (returns 0; *pc the next address).
//
// With quiet non-null a control transfer is a quiet block boundary the
// runner may take in place, as the caller would: no call bail or RFE escape
// pending, no interrupt line up, the target in the same page, nonzero,
// aligned, not stop nor the exception sentinel, its page not dirty (the
// caller's is_dirty_code rule), and *quiet + 1 < quiet_limit; *quiet is then
// incremented, and a call (JAL or JALR) taken in place is reported to
// fntrace_record first (a call bail it raises returns the transfer). Any other transfer is returned to the caller as above.
// Passes of a wait loop taken in place this way (a short loop that only
// computes, loads and branches back, and changes nothing but guest time
// from one pass to the next) may be added up instead of run, where no
// device is serviced and the quiet limit is not reached before their end:
// the machine, *count and *quiet come out as if each pass had run.
int32_t interp_run_page(CPUState* cpu, uint32_t* pc, const uint8_t* page_code, uint32_t stop,
                        uint64_t* count, uint32_t* quiet, uint32_t quiet_limit);

#ifdef __cplusplus
}
#endif
