// Parity trace: watched guest words and who wrote them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void parity_trace_note_write(uint32_t address, uint32_t width, uint32_t pc);

#ifdef __cplusplus
}
#endif
