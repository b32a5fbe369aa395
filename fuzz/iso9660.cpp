// ISO 9660 directory walk: the input is a cooked image from LBA 16 on (the
// volume descriptor, then directories); the first 16 sectors are blank.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "disc/iso_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static const std::string path = "/tmp/fuzz_iso9660_" + std::to_string(getpid()) + ".iso";
  std::vector<uint8_t> image(16 * 2048, 0);
  image.insert(image.end(), data, data + size);
  image.resize((image.size() + 2047) / 2048 * 2048, 0);
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(image.data(), 1, image.size(), f);
  std::fclose(f);
  PS1::ISOReader r;
  if (r.Open(path)) {
    std::vector<uint8_t> buf(4096);
    for (const auto& e : r.ListFiles("")) {
      if (e.is_directory) {
        for (const auto& sub : r.ListFiles(e.name)) r.ReadFile(e.name + "/" + sub.name, buf.data(), uint32_t(buf.size()));
      } else {
        r.ReadFile(e.name, buf.data(), uint32_t(buf.size()));
      }
    }
    PS1::ISOFileEntry entry;
    r.FindFile("SYSTEM.CNF", entry);
    r.FindFile("a\\b", entry);
  }
  std::remove(path.c_str());
  return 0;
}
