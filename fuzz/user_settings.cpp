// settings.toml from arbitrary bytes: the reader must never crash, and what
// the writer makes of any record must read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <toml.hpp>

#include "config/user_settings.h"
#include "fuzz/fuzz_scratch.h"

namespace fs = std::filesystem;
using namespace TarnwheelV4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path in = fuzz_scratch::input_file(data, size);
  const fs::path out = fuzz_scratch::folder() / "out.toml";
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
