// Stick conversion (see the header).
#include "host/bindings/psx_stick.h"

#include <math.h>

namespace {

int clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Limits the value before the cast, so the conversion to int cannot overflow, then keeps the high
// byte of the shifted 16-bit value: 0 gives 128, 32767 gives 255.
uint8_t to_byte(double v) {
  const double r = v < 0 ? -floor(-v + 0.5) : floor(v + 0.5);  // half away from zero
  const int i = clamp_int(static_cast<int>(fmax(-40000.0, fmin(40000.0, r))), -32768, 32767);
  return static_cast<uint8_t>((i + 32768) >> 8);
}

}  // namespace

extern "C" void psx_stick_to_dualshock(int x, int y, int deadzone, int anti_deadzone,
                                       uint8_t* out_x, uint8_t* out_y) {
  uint8_t bx = 0x80, by = 0x80;
  const double sx = static_cast<int16_t>(x), sy = static_cast<int16_t>(y);
  // A dead zone of 32767 or more leaves both axes centred and keeps the divisor below above zero.
  if (deadzone < 32767) {
    const int d = clamp_int(deadzone, 0, 32767);
    const double m = sqrt(sx * sx + sy * sy);
    if (m > d && m > 0) {
      double t = (fmin(m, 32767.0) - d) / (32767.0 - d);
      t = fmax(0.0, fmin(1.0, t));
      const int a = clamp_int(anti_deadzone, 0, 32767);
      // One factor scales both axes, which keeps the angle. With dead zone 3277 and no
      // anti-dead-zone, x = 20000 becomes about 18581, byte 200.
      const double s = ((32767.0 - a) * t + a) / m;
      bx = to_byte(sx * s);
      by = to_byte(sy * s);
    }
  }
  if (out_x) *out_x = bx;
  if (out_y) *out_y = by;
}
