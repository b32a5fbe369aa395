// Traps raised by translated code.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_psx_call_bail;  // a native call left the guest stack inconsistent
extern int32_t g_psx_dispatch_depth;     // nesting of the translated code's dispatcher
extern uint32_t g_async_rfe_resume_pc;   // where an asynchronous exception return resumes
extern uint64_t g_psx_bail_first;

struct CPUState;
// SYSCALL at cpu->pc: leaves pc at the continuation, or 0 for pc + 4.
void psx_syscall(struct CPUState* cpu);
// BREAK: reports the code and halts.
void psx_break(struct CPUState* cpu, uint32_t code, uint32_t pc);
void psx_bail_record(uint32_t ret, uint32_t sp_before, uint32_t ra, uint32_t sp_after);

#ifdef __cplusplus
}
#endif
