// ISO 9660 directory walk and file lookups. An input that starts with the
// CHD signature is mounted as a CHD image (its track metadata, hunks and
// the file system inside); any other input is a cooked image from LBA 16 on
// (the volume descriptor, then directories), the first 16 sectors blank.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "disc/iso_reader.h"

namespace {

bool write_image(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void lookups(PS1::ISOReader& r) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string stem = "/tmp/fuzz_iso9660_" + std::to_string(getpid());
  const bool chd = size >= 8 && std::memcmp(data, "MComprHD", 8) == 0;
  const std::string path = stem + (chd ? ".chd" : ".iso");
  bool written;
  if (chd) {
    written = write_image(path, data, size);
  } else {
    std::vector<uint8_t> image(16 * 2048, 0);
    image.insert(image.end(), data, data + size);
    image.resize((image.size() + 2047) / 2048 * 2048, 0);
    written = write_image(path, image.data(), image.size());
  }
  if (written) {
    PS1::ISOReader r;
    if (r.Open(path)) lookups(r);
  }
  std::remove(path.c_str());
  return 0;
}
