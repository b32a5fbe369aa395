// Translation table loading from arbitrary TOML text: a file in a temporary
// "translations" folder, loaded as the front end does at start.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "mods/text_xlate.h"

namespace {
namespace fs = std::filesystem;

const fs::path& base() {
  static const fs::path dir = [] {
    fs::create_directories(fuzz_scratch::folder() / "translations");
    return fuzz_scratch::folder();
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(base() / "translations" / "t.toml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  text_xlate_init(base().c_str(), "en");
  char reply[4096];
  text_xlate_debug_json("stats", reply, sizeof reply);
  text_xlate_debug_json("glyph", reply, sizeof reply);
  return 0;
}
