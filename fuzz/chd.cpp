// CHD reader: header, hunk map, metadata and hunk decompression of an
// arbitrary file image, then the same image mounted as a disc (track
// metadata, spans and sector reads).
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disc/chd_reader.h"
#include "disc/iso_reader.h"

// The image is parsed twice, first from memory and then through a file on disk. An image the
// memory reader rejects ends the run before any file is written.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PS1::ChdFile* chd = nullptr;
  if (PS1::chd_open_memory(data, size, &chd) != PS1::CHDERR_NONE) return 0;
  const PS1::ChdHeader* h = PS1::chd_get_header(chd);
  char meta[256];
  for (uint32_t i = 0; i < 4; ++i) {
    std::memset(meta, 0, sizeof meta);
    // The zeroed buffer is offered one byte short, so its last byte stays zero. The first index
    // without an entry ends the loop.
    if (PS1::chd_get_metadata(chd, 0x43485432, i, meta, sizeof meta - 1, nullptr) != PS1::CHDERR_NONE) break;
  }
  std::vector<uint8_t> hunk(h->hunk_bytes);
  // The hunk count comes from the input, so the cap bounds the work of one run: a header claiming
  // 5000 hunks gets 64 reads.
  const uint32_t hunks = h->hunk_count < 64 ? h->hunk_count : 64;
  for (uint32_t i = 0; i < hunks; ++i) PS1::chd_read(chd, i, hunk.data());
  PS1::chd_close(chd);

  static const std::string path = "/tmp/fuzz_chd_" + std::to_string(getpid()) + ".chd";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  PS1::ISOReader r;
  if (r.Open(path)) {
    uint8_t raw[2352], q[12];
    bool flag = false;
    const uint32_t count = r.GetSectorCount();
    for (uint32_t lba = 0; lba < count && lba < 64; ++lba) {
      r.ReadRawSector(lba, raw);
      r.ReadSector(lba, raw);
      r.ReadSubChannelQ(lba, q, &flag);
    }
    // Tracks count from 1, and a start may lie beyond the 64 sectors read above.
    for (int t = 1; t <= r.TrackCount(); ++t) r.ReadRawSector(r.TrackStartLBA(t), raw);
  }
  std::remove(path.c_str());
  return 0;
}
