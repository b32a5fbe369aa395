/*
 * Packs an ARGB picture into a PNG and compares such a picture with a stored PNG. A comparison
 * decodes the stored image to RGBA, checks its size, then scans it row by row. A failed comparison
 * leaves through one helper that saves the given picture and completes the reason. The stb code is
 * compiled in as static functions, so another copy in the same program cannot clash.
 */
#include "tests/support/golden_png.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/support/testsupport.h"

#define STBI_ONLY_PNG
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace tw_test {

// Shifts take each pixel apart, so the host's byte order does not matter: 0xFF102030 is stored as
// 10 20 30 FF. Rows must be packed, w pixels each.
bool write_png_argb(const std::string& path, const uint32_t* argb, int w, int h) {
  std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
    rgba[i * 4 + 0] = uint8_t(argb[i] >> 16);
    rgba[i * 4 + 1] = uint8_t(argb[i] >> 8);
    rgba[i * 4 + 2] = uint8_t(argb[i]);
    rgba[i * 4 + 3] = uint8_t(argb[i] >> 24);
  }
  return stbi_write_png(path.c_str(), w, h, 4, rgba.data(), w * 4) != 0;
}

bool matches_golden(const std::string& rel_png, const uint32_t* argb, int w, int h,
                    int tolerance, std::string* why) {
  const fs::path golden = data_path(rel_png);
  const fs::path actual =
      fs::path(TARNWHEEL_BINARY_DIR) / "golden-actual" / fs::path(rel_png).filename();
  // Returns false so that callers can return it directly. Errors in making the folder or saving
  // the picture are dropped, and the reason is still reported.
  auto fail = [&](const std::string& reason) {
    std::error_code ec;
    fs::create_directories(actual.parent_path(), ec);
    write_png_argb(actual.string(), argb, w, h);
    if (why) *why = reason + " (actual picture: " + actual.string() + ")";
    return false;
  };
  int gw = 0, gh = 0, channels = 0;
  // The last argument forces four channels; a PNG without alpha decodes with alpha 255.
  stbi_uc* g = stbi_load(golden.string().c_str(), &gw, &gh, &channels, 4);
  if (!g) return fail("cannot decode " + golden.string());
  if (gw != w || gh != h) {
    stbi_image_free(g);
    return fail("golden is " + std::to_string(gw) + "x" + std::to_string(gh) + ", picture " +
                std::to_string(w) + "x" + std::to_string(h));
  }
  size_t off = 0;
  int first_x = -1, first_y = -1, worst = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint32_t p = argb[size_t(y) * w + x];
      const uint8_t* q = g + (size_t(y) * w + x) * 4;
      const int d[4] = {std::abs(int(p >> 16 & 0xFF) - q[0]), std::abs(int(p >> 8 & 0xFF) - q[1]),
                        std::abs(int(p & 0xFF) - q[2]), std::abs(int(p >> 24) - q[3])};
      for (int k : d) {
        if (k > tolerance) {
          ++off;
          if (first_x < 0) first_x = x, first_y = y;
          worst = k > worst ? k : worst;
          // A pixel counts once, however many of its channels are off.
          break;
        }
      }
    }
  }
  stbi_image_free(g);
  if (off == 0) return true;
  return fail(std::to_string(off) + " pixels differ by more than " + std::to_string(tolerance) +
              " (first at " + std::to_string(first_x) + "," + std::to_string(first_y) +
              ", worst " + std::to_string(worst) + ")");
}

}  // namespace tw_test
