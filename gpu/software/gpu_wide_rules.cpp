// The native-wide surface rules shared by the hardware back ends (see the
// header). Pure functions.
#include "gpu/software/gpu_wide_rules.h"

#include <algorithm>

namespace wide_rules {

int pick_slot(const bool exists[kSlots], const int bases[kSlots], int base, int* fresh) {
  *fresh = 0;
  for (int i = 0; i < kSlots; ++i)
    if (exists[i] && bases[i] == base) return i;
  // Free slots are tried only after every slot failed to match; otherwise a hole before the
  // matching slot would give one base two surfaces.
  for (int i = 0; i < kSlots; ++i)
    if (!exists[i]) {
      *fresh = 1;
      return i;
    }
  return -1;
}

// With S = 2, y = 500 and h = 20 the rows are 1000 to 1040, cut to [1000, 1024).
bool clear_rows(int S, int y, int h, int* r0, int* r1) {
  *r0 = std::max(y * S, 0);
  *r1 = std::min((y + h) * S, 512 * S);
  return *r0 < *r1;
}

int read_rows(int S, int y, int h, int* first) {
  *first = std::max(y * S, 0);
  return std::min(h * S, 512 * S - *first);
}

int margin_cols(int W, int M, int S, int flags, int cols[2][2]) {
  // Margins that meet or overlap leave no band between them, so nothing is selected.
  if (M <= 0 || 2 * M * S >= W * S) return 0;
  int n = 0;
  if (flags & 1) {
    cols[n][0] = 0;
    cols[n][1] = M * S;
    ++n;
  }
  if (flags & 2) {
    cols[n][0] = (W - M) * S;
    cols[n][1] = W * S;
    ++n;
  }
  return n;
}

// With W = 400 and M = 40 the band is 320 wide: x = 0, w = 320 covers base 0 but not base 320.
bool covers_band(int base, int W, int M, int x, int w) {
  const int cw = W - 2 * M;
  return base >= x && cw > 0 && (x + w) - base >= cw;
}

void clear_value(uint16_t colour, float rgba[4], uint32_t* stencil) {
  rgba[0] = static_cast<float>(colour & 31) / 31.0f;
  rgba[1] = static_cast<float>((colour >> 5) & 31) / 31.0f;
  rgba[2] = static_cast<float>((colour >> 10) & 31) / 31.0f;
  rgba[3] = (colour & 0x8000) ? 1.0f : 0.0f;
  *stencil = (colour & 0x8000) ? 1u : 0u;
}

int dump_rows(int width, int S, int capacity) {
  int rows = 512 * S;
  // The division drops a partial row: 1000 pixels at width 400 hold 2 rows.
  if (capacity > 0 && width > 0 && capacity / width < rows) rows = capacity / width;
  return rows;
}

}  // namespace wide_rules
