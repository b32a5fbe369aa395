// rom_patch_apply over arbitrary bytes: the first byte picks how much of the
// rest is the source; the remainder is the patch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "launcher/model/ips_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = size > 1 ? (size_t(data[0]) * (size - 1)) / 255 : 0;
  const uint8_t* source = data + 1;
  const uint8_t* patch = source + split;
  const size_t patch_size = size - 1 - split;
  uint8_t* out = nullptr;
  size_t out_size = 0;
  if (rom_patch_apply(source, split, patch, patch_size, &out, &out_size)) {
    // Touch the result: its size is what the reader reported.
    if (out_size) out[out_size - 1] ^= 1;
    std::free(out);
  }
  return 0;
}
