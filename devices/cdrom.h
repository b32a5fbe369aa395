// CD-ROM controller.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void cdrom_advance(uint32_t cycles);
uint32_t cdrom_cycles_to_irq(uint32_t mask);  // 0xFFFFFFFF: none

#ifdef __cplusplus
}
#endif
