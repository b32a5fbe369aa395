// One-shot watch for a byte value being stored into guest RAM.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void card_data_writes_check(uint32_t address, uint32_t value, uint32_t width);

#ifdef __cplusplus
}
#endif
