// The manifest reader over arbitrary manifest text, in a package folder of
// its own that holds one payload and one delta file. A refusal must carry
// the path prefix; nothing may throw or crash.
#include <cstdint>
#include <fstream>
#include <string>

#include "fuzz/fuzz_scratch.h"
#include "mods/mod_packages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path d = fuzz_scratch::folder() / "pkg";
    fs::create_directories(d);
    std::ofstream(d / "payload.bin") << "payload bytes";
    std::ofstream(d / "disc.vcdiff") << "delta";
    return d;
  }();
  const fs::path manifest = dir / "manifest.toml";
  {
    std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  TarnwheelV4::ModPackage package;
  std::string error;
  if (!TarnwheelV4::ModPackageManager::read_manifest(manifest, package, &error)) {
    const std::string prefix = manifest.string() + ": ";
    if (error.compare(0, prefix.size(), prefix) != 0) __builtin_trap();
  } else if (package.features.empty() || package.targets.empty()) {
    __builtin_trap();
  }
  return 0;
}
