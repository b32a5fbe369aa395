// The selection file reader over arbitrary text: nothing may throw or crash,
// and a file it accepts must save to text that loads back to the same
// selections.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "mods/mod_packages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path root = fuzz_scratch::folder() / "mods";
  fs::create_directories(root);
  {
    std::ofstream out(root / "state.toml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TarnwheelV4::ModPackageManager manager(root);
  std::string error;
  if (!manager.load_state(&error)) {
    if (error.rfind((root / "state.toml").string() + ": ", 0) != 0) __builtin_trap();
    return 0;
  }
  const auto loaded = manager.selections;
  if (!manager.save_state(&error)) __builtin_trap();
  if (!manager.load_state(&error) || manager.selections != loaded) __builtin_trap();
  return 0;
}
