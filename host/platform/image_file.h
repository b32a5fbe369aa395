// Image files the front end shows (the window icon, bezel artwork): read
// whole into memory and decoded to 8-bit RGBA. A mod or a setting can name
// any path, so only regular files of at most 64 MiB are read. No state.
#pragma once

#include <cstdint>
#include <vector>

constexpr uint64_t kPsxImageFileMaxBytes = 64ull << 20;

// The whole file when it is a regular file of 1..kPsxImageFileMaxBytes bytes
// and reads fully; false (out emptied) otherwise.
bool psx_read_image_file(const char* path, std::vector<uint8_t>* out);

// Decoded RGBA pixels (R, G, B, A bytes in memory order), width x height.
struct PsxRgbaImage {
  std::vector<uint8_t> rgba;
  int width = 0;
  int height = 0;
};
// Decodes PNG (or any kind stb_image accepts); false when it does not decode
// or a size is not positive.
bool psx_decode_rgba(const std::vector<uint8_t>& bytes, PsxRgbaImage* out);
