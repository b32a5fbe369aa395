// Watch for guest stores of a byte the memory card just sent.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void card_data_writes_arm(uint8_t value, uint16_t state, uint8_t idx, uint8_t slot);

#ifdef __cplusplus
}
#endif
