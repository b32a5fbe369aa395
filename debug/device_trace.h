// Device trace: interrupt raises with their cycle and frame.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void device_trace_note(uint32_t source, uint32_t detail);

#ifdef __cplusplus
}
#endif
