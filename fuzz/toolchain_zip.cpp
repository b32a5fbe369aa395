// The toolchain archive's directory reader and entry checks over arbitrary
// bytes: the end record search, the central directory walk and, for link
// entries, the reading of their targets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "fuzz/fuzz_scratch.h"
#include "launcher/setup/toolchain_zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_scratch::input_file(data, size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<toolchain_zip::Entry> entries;
  std::string error;
  if (toolchain_zip::read_directory(fd, size, "fuzz", entries, &error))
    toolchain_zip::check_entries(fd, size, "fuzz", entries, &error);
  ::close(fd);
  return 0;
}
