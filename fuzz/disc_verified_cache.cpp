// The disc verification cache file over arbitrary text.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/startup/disc_check.h"

// Writes the input to a file named after the process id, reads it back through the cache reader,
// and traps if a present record has an empty path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/fuzz_disc_verified_" + std::to_string(getpid()) + ".cfg";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const DiscVerifiedCache c = read_disc_verified_cache(path);
  if (c.present && c.path.empty()) __builtin_trap();
  std::remove(path.c_str());
  return 0;
}
