// Disc identity over arbitrary bytes: the boot-serial scan of a buffer, and
// the whole identification of the bytes written as an image file.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "disc/disc_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string serial = TarnwheelV4::scan_boot_serial(data, size);
  if (!serial.empty()) {
    if (serial.size() != 10 || serial[4] != '-') __builtin_trap();
  }
  (void)TarnwheelV4::region_from_serial(serial);

  static const std::string path = "/tmp/fuzz_disc_identity_" + std::to_string(getpid()) + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  TarnwheelV4::NetplayDiscExpect expect;
  expect.require_cue = true;
  const TarnwheelV4::DiscIdentity id = TarnwheelV4::identify_disc(path, "SLUS-99901", 0, true, true, &expect);
  if (id.crc_computed != id.iso9660_found) __builtin_trap();  // the CRC pass runs exactly on a found volume
  std::remove(path.c_str());
  return 0;
}
