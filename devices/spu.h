// SPU.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t spu_ctrl_read(void);  // SPUCNT, 16 bits

#ifdef __cplusplus
}
#endif
