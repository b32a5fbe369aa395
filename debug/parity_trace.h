// Parity trace: watched guest words and who wrote them.
#pragma once

#include <stdint.h>

#include "core/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

void parity_trace_note_write(uint32_t address, uint32_t width, uint32_t pc);

typedef uint32_t (*parity_trace_reader)(CPUState* cpu, uint32_t address);
int parity_trace_is_armed(void);
void parity_trace_record(int kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t extra,
                         parity_trace_reader reader, CPUState* cpu);

#ifdef __cplusplus
}
#endif
