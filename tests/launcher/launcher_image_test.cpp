// Launcher images decoded from PNG and TGA files, the colour key, and files
// that are missing, empty, cut short, corrupt or larger than allowed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/frame/present_ring.h"
#include "launcher/theme/launcher_gl.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// An uncompressed true-colour TGA, top row first; pixels given as RGB.
Bytes tga(int w, int h, int bpp, const std::vector<uint8_t>& rgb) {
  // The 18-byte TGA header: type 2 is uncompressed true colour, and 0x20 in the last byte puts the
  // first row at the top. bpp only goes into the header, while the pixel data is three bytes per
  // pixel whatever it says; callers use that to build files whose header and data disagree.
  ByteBuilder b;
  b.u8(0).u8(0).u8(2).fill(5).le16(0).le16(0).le16(uint16_t(w)).le16(uint16_t(h)).u8(uint8_t(bpp)).u8(0x20);
  // TGA stores blue first, so each triple is reversed; an incomplete last triple is dropped.
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) b.u8(rgb[i + 2]).u8(rgb[i + 1]).u8(rgb[i]);
  return b.take();
}

// Owns the decoded pixels for one scope. A failed load leaves px null, so tests assert on px
// before reading through it.
struct Loaded {
  uint8_t* px = nullptr;
  int w = 0, h = 0;
  explicit Loaded(const fs::path& p) { px = launcher_image_load_rgba(p.c_str(), &w, &h); }
  ~Loaded() { launcher_image_free(px); }
  // Alpha is the fourth byte of a pixel: alpha(2, 0) at width 3 reads byte 11. Nothing checks the
  // range.
  uint8_t alpha(int x, int y) const { return px[(y * w + x) * 4 + 3]; }
};

}  // namespace

TEST(LauncherImage, ColourKeyOnATga) {
  TempDir dir;
  const fs::path p = dir / "art.tga";
  write_file(p, tga(3, 1, 24, {255, 0, 255, 240, 10, 250, 220, 0, 255}));
  Loaded img(p);
  ASSERT_NE(img.px, nullptr);
  ASSERT_EQ(img.w, 3);
  ASSERT_EQ(img.h, 1);
  // Bytes 4 to 6 are the second pixel, back in RGB order.
  EXPECT_EQ(img.px[4], 240);
  EXPECT_EQ(img.px[5], 10);
  EXPECT_EQ(img.px[6], 250);
  // The second pixel differs from the first by 15, 10 and 5, inside the tolerance of 24.
  launcher_image_apply_colorkey(img.px, img.w, img.h, 24);
  EXPECT_EQ(img.alpha(0, 0), 0);
  EXPECT_EQ(img.alpha(1, 0), 0) << "within 24 of the key";
  EXPECT_EQ(img.alpha(2, 0), 255) << "35 away in red";

  const fs::path one = dir / "one.tga";
  write_file(one, tga(1, 1, 24, {10, 20, 30}));
  Loaded dot(one);
  ASSERT_NE(dot.px, nullptr);
  // This colour is far from the one keyed above, so it can only match a key taken from the image
  // itself. A negative tolerance must still accept an identical colour.
  launcher_image_apply_colorkey(dot.px, 1, 1, -5);
  EXPECT_EQ(dot.alpha(0, 0), 0) << "a one-pixel image keys fully";
}

TEST(LauncherImage, PngDecodes) {
  TempDir dir;
  const fs::path p = dir / "box.png";
  const std::vector<uint8_t> rgb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_EQ(png_write_rgb_file(p.c_str(), rgb.data(), 2, 2), 1);
  Loaded img(p);
  ASSERT_NE(img.px, nullptr);
  EXPECT_EQ(img.w, 2);
  EXPECT_EQ(img.h, 2);
  EXPECT_EQ(std::vector<uint8_t>(img.px, img.px + 8), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST(LauncherImage, BadFilesGiveNothing) {
  TempDir dir;
  const std::vector<uint8_t> rgb(64 * 64 * 3, 0x55);
  const fs::path good = dir / "good.png";
  ASSERT_EQ(png_write_rgb_file(good.c_str(), rgb.data(), 64, 64), 1);
  const Bytes png = read_file(good);
  Bytes corrupt = png;
  // Starting at 16 keeps the 8-byte signature and the first chunk's length and type, so the damage
  // begins in the header's data.
  for (size_t i = 16; i < corrupt.size(); ++i) corrupt[i] ^= 0xA5;
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"truncated png", Bytes(png.begin(), png.begin() + png.size() / 2)},
      {"png signature only", Bytes(png.begin(), png.begin() + 8)},
      {"corrupt png", corrupt},
      {"tga with a depth of 13", tga(2, 2, 13, std::vector<uint8_t>(12, 1))},
      {"tga of zero width", tga(0, 2, 24, {})},
      {"tga wider than allowed", tga(9000, 1, 24, std::vector<uint8_t>(27000, 1))},
      {"tga taller than allowed", tga(1, 8193, 24, std::vector<uint8_t>(8193 * 3, 1))},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / "bad.img";
    write_file(p, c.data);
    // 7 is a marker: finding it again shows that a failed load did not write the width.
    int w = 7, h = 7;
    uint8_t* px = launcher_image_load_rgba(p.c_str(), &w, &h);
    EXPECT_EQ(px, nullptr) << c.name;
    EXPECT_EQ(w, 7) << c.name;
    launcher_image_free(px);
  }
  // A header promising more bytes than follow: nothing, or the stated size.
  const fs::path liar = dir / "liar.tga";
  // The header asks for 4 * 4 * 4 = 64 bytes and only 48 follow.
  write_file(liar, tga(4, 4, 32, std::vector<uint8_t>(4 * 4 * 3, 9)));
  int w = 0, h = 0;
  uint8_t* px = launcher_image_load_rgba(liar.c_str(), &w, &h);
  if (px) {
    EXPECT_EQ(w, 4);
    EXPECT_EQ(h, 4);
  }
  launcher_image_free(px);
  EXPECT_EQ(launcher_image_load_rgba((dir / "missing.png").c_str(), &w, &h), nullptr);
  EXPECT_EQ(launcher_image_load_rgba("", &w, &h), nullptr);
  EXPECT_EQ(launcher_image_load_rgba(dir.str().c_str(), &w, &h), nullptr) << "a folder";
  launcher_image_free(nullptr);
}
