// The widescreen engine's pure cone and angle functions (see the header):
// double precision throughout, no state.
#include "gpu/widescreen/ws_aspect_cone_math.h"

#include <cmath>

extern "C" {

// An angle of 512 is 45 degrees with tangent 1; a margin of 80 scales that by 1.5 and gives 641.
// The cap of 1023 stays just below the quarter turn, where the tangent has no finite value.
int psx_ws_widen_angle_q12(uint32_t angle, int margin) {
  if (margin <= 0 || angle == 0) return static_cast<int>(angle);
  if (angle >= 1024) return 1023;
  constexpr double kTurn = 2.0 * M_PI;
  const double scale = (margin + 160.0) / 160.0;
  const double w = std::atan(scale * std::tan(angle * kTurn / 4096.0)) * 4096.0 / kTurn;
  const long r = std::lround(w);  // half away from zero
  return r < 1 ? 1 : r > 1023 ? 1023 : static_cast<int>(r);
}

// Splits the point into depth d, height v and sideways offset u. Threshold 512 means 60 degrees,
// so at depth 100 both limits are 173, and a margin of 80 raises only the sideways one, to 260.
int psx_ws_aspect_cone_contains(int x, int z, int y, int fx, int fz, int fy, int cos_q10,
                                int margin) {
  if (cos_q10 <= 0 || cos_q10 >= 1024 || margin < 0) return 0;
  const double r = std::hypot(double(fx), double(fz));
  // A vertical forward vector has no sideways direction, and r is a divisor below.
  if (r < 1.0) return 0;
  const double X = x, Z = z, Y = y, FX = fx, FZ = fz, FY = fy;
  const double d = (FX * X + FZ * Z + FY * Y) / 4096.0;
  if (d <= 0.0) return 0;
  const double c = cos_q10 / 1024.0;
  const double t = std::sqrt((1.0 - c * c) / (c * c));
  const double v = (FX * FY * X - Y * r * r + FY * FZ * Z) / (4096.0 * r);
  if (std::fabs(v) > t * d) return 0;
  const double u = std::fabs((FZ * X - FX * Z) / r);
  return (margin + 160.0) / 160.0 * t * d >= u ? 1 : 0;
}

}  // extern "C"
