// Precise-coordinate shadows of GTE screen coordinates.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void pgxp_gte_reg_written(uint32_t reg, uint32_t value);
void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t sz3, uint32_t sxy2_word);
int pgxp_suppress_begin(void);
void pgxp_suppress_end(void);
void pgxp_invalidate_all(void);

#ifdef __cplusplus
}
#endif
