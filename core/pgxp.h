// Precise-geometry shadows of guest memory and GTE registers.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Precise 16.16 position (and depth) of the vertex word read from address
// (0xFFFFFFFF when unknown) whose integer position is sx, sy; 0 when none,
// else the source that answered (1 geometry-correction cache, 2 data flow).
int pgxp_get_precise_vertex(uint32_t address, uint32_t word, int32_t sx, int32_t sy, int32_t* x,
                            int32_t* y, uint16_t* z);

#ifdef __cplusplus
}
#endif
