// Backend records for the stand-in: the identity of the BIOS image a build
// was made for, with the stand-in's dispatch behind it.
#include <cstdio>
#include <cstring>

#include "core/util/crc32.h"
#include "disc/psx_sha256.h"
#include "standin/standin.h"

extern "C" {

// Fills the identity that standin_make_backend later copies into an image record.
void standin_image_id(const uint8_t* data, size_t size, StandinImageId* out) {
  std::memset(out, 0, sizeof *out);
  out->size = uint32_t(size);
  out->crc32 = crc32_compute(data, size);
  uint32_t sum = 0;
  // Little-endian words added modulo 2^32; a tail shorter than four bytes is left out of this sum.
  for (size_t i = 0; i + 4 <= size; i += 4)
    sum += uint32_t(data[i]) | uint32_t(data[i + 1]) << 8 | uint32_t(data[i + 2]) << 16 |
           uint32_t(data[i + 3]) << 24;
  out->wordsum = sum;
  uint8_t digest[32];
  psx_sha256_compute(data, size, digest);
  // Each write puts two digits and a terminator that the next one overwrites, so the text needs 65
  // bytes.
  for (int i = 0; i < 32; ++i) std::snprintf(out->sha256 + 2 * i, 3, "%02x", digest[i]);
}

// The record points at image, and image at the hash text inside id, so both must outlive the
// record.
void standin_make_backend(const StandinImageId* id, const char* image_id, int32_t bundled,
                          PsxBiosImage* image, PsxBiosBackend* record) {
  std::memset(image, 0, sizeof *image);
  image->size = id->size;
  image->crc32 = id->crc32;
  image->image_wordsum = id->wordsum;
  image->sha256 = id->sha256;
  image->image_id = image_id;
  image->bundled = bundled;
  std::memset(record, 0, sizeof *record);
  record->image = image;
  record->dispatch = standin_dispatch;
  record->dispatch_call = standin_dispatch_call;
}

}  // extern "C"
