// CD-ROM controller ports 0x1F801800..0x1F801803.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t cdrom_read(uint32_t address);
void cdrom_write(uint32_t address, uint32_t value);

// Ages the drive by that many cycles; before the quiet deadline it returns without doing anything.
void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_irq(uint32_t mask);  // 0xFFFFFFFF: none

#ifdef __cplusplus
}
#endif
