// Host stick positions to DualShock stick bytes: a circular dead zone, an
// optional anti-dead-zone and a radial rescale that keeps the direction.
// No state.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// x and y are SDL axis values (taken as signed 16-bit); the outputs are
// 0 (left/up) .. 0x80 (centre) .. 255 (right/down).
void psx_stick_to_dualshock(int x, int y, int deadzone, int anti_deadzone, uint8_t* out_x,
                            uint8_t* out_y);

#ifdef __cplusplus
}
#endif
