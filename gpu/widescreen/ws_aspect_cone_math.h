// Pure geometry of the widescreen aspect cone and angle widening: no state,
// no guest memory. Angles are Q12 fractions of a turn (4096 = 360 degrees),
// direction vectors Q12, cosine thresholds Q10; the margin is screen pixels
// per side of a 320-pixel 4:3 screen, widening the half angle's tangent by
// (margin + 160) / 160.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The field-of-view angle a widened by margin m, in 1..1023; a itself when
// m <= 0 or a is 0; 1023 for a >= 1024 (unsigned, so negatives too).
int psx_ws_widen_angle_q12(uint32_t angle, int margin);
// 1 when the point (x, z, y) relative to the camera lies inside the cone of
// cosine cos_q10 around the forward vector (fx, fz, fy), widened
// horizontally by the margin.
int psx_ws_aspect_cone_contains(int x, int z, int y, int fx, int fz, int fy, int cos_q10,
                                int margin);

#ifdef __cplusplus
}
#endif
