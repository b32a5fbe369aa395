// Guest memory map and bus.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One guest byte as a guest load would see it, in the low 8 bits.
uint32_t psx_read_byte(uint32_t address);

#ifdef __cplusplus
}
#endif
