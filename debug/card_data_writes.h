// One-shot watch for a byte value being stored into guest RAM.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void card_data_writes_check(uint32_t address, uint32_t value, uint32_t width);
// Arms the watch with the byte the memory card just sent.
void card_data_writes_arm(uint8_t value, uint16_t state, uint8_t idx, uint8_t slot);

#ifdef __cplusplus
}
#endif
