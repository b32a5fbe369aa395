// Golden images: an ARGB picture compared with a committed PNG under
// tests/data/. On a mismatch the actual picture is written beside the build
// (golden-actual/<name>.png) for a look or for replacing the golden.
#pragma once

#include <cstdint>
#include <string>

namespace tw_test {

// True when every channel of every pixel is within tolerance of the golden
// (alpha included); otherwise false with the reason in *why.
bool matches_golden(const std::string& rel_png, const uint32_t* argb, int w, int h,
                    int tolerance, std::string* why);

// Writes an ARGB picture as an RGBA PNG; false on failure.
bool write_png_argb(const std::string& path, const uint32_t* argb, int w, int h);

}  // namespace tw_test
