// Summaries of completed memory-card sector reads.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void card_read_summary_record(uint8_t slot, uint8_t cmd, uint16_t sector, uint8_t checksum,
                              uint8_t data_idx, const uint8_t* data16);

#ifdef __cplusplus
}
#endif
