// Guest memory and bus.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t psx_read_word(uint32_t address);
void psx_write_word(uint32_t address, uint32_t value);

extern uint64_t g_guest_store_count;  // every guest store attempt
extern uint64_t g_mmio_access_count;  // every I/O register access

#ifdef __cplusplus
}
#endif
