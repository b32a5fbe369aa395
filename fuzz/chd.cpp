// CHD reader: header, hunk map, metadata and hunk decompression of an
// arbitrary file image.
#include <cstdio>
#include <cstring>
#include <vector>

#include "disc/chd_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PS1::ChdFile* chd = nullptr;
  if (PS1::chd_open_memory(data, size, &chd) != PS1::CHDERR_NONE) return 0;
  const PS1::ChdHeader* h = PS1::chd_get_header(chd);
  char meta[256];
  for (uint32_t i = 0; i < 4; ++i) {
    std::memset(meta, 0, sizeof meta);
    if (PS1::chd_get_metadata(chd, 0x43485432, i, meta, sizeof meta - 1, nullptr) != PS1::CHDERR_NONE) break;
  }
  std::vector<uint8_t> hunk(h->hunk_bytes);
  const uint32_t hunks = h->hunk_count < 64 ? h->hunk_count : 64;
  for (uint32_t i = 0; i < hunks; ++i) PS1::chd_read(chd, i, hunk.data());
  PS1::chd_close(chd);
  return 0;
}
