// settings.toml from arbitrary bytes: the reader must never crash, and what
// the writer makes of any record must read back to the same record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <toml.hpp>

#include "config/user_settings.h"

namespace fs = std::filesystem;
using namespace TarnwheelV4;

static fs::path scratch() {
  static fs::path dir = [] {
    // tmpfs when there is one: every save is flushed to disk.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path d = base / ("fuzz_user_settings." + std::to_string(getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path in = scratch() / "in.toml";
  const fs::path out = scratch() / "out.toml";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  UserSettings first;
  try {
    first = load_user_settings(in);
  } catch (const toml::type_error&) {
    return 0;  // a known table name bound to a non-table: reported to the caller
  }
  if (!save_user_settings(out, first)) std::abort();
  UserSettings second = load_user_settings(out);
  if (second.parse_failed) std::abort();
  // Saving normalises once (analog keys become mode lines, pad 1's dead zone
  // becomes the shared one); after that the file is a fixed point.
  if (!save_user_settings(out, second)) std::abort();
  if (!(load_user_settings(out) == second)) std::abort();
  return 0;
}
