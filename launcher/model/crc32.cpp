// The launcher's CRC-32 and SHA-256 forward to the runtime's (core/crc32,
// disc/psx_sha256): one definition of each standard in the program.
#include "launcher/model/crc32.h"

#include "core/util/crc32.h"
#include "disc/psx_sha256.h"
#include "launcher/model/sha256.h"

extern "C" {

uint32_t vantleui_crc32_compute(const void* data, size_t size) {
  if (!data || size == 0) return 0;
  return crc32_compute(data, size);
}

void vantleui_sha256_compute(const void* data, size_t size, uint8_t out[32]) {
  static const uint8_t kNothing = 0;
  psx_sha256_compute(data ? data : &kNothing, data ? size : 0, out);
}

}  // extern "C"
