// The GTE geometry coprocessor and its precision helpers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t gte_geometry_correction_enabled(void);
// The precise position and depth recorded for a vertex word loaded from a
// guest address; 0 when none is known.
int gte_precision_load_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z);

#ifdef __cplusplus
}
#endif
