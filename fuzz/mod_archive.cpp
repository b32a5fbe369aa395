// Mod archive installation over arbitrary archive bytes, into a fresh mods
// root each time: whatever the archive holds, nothing may appear anywhere
// but inside installed/<id>/<version> (and the empty staging root), no link
// may be made, and a refusal leaves no staging folder.
#include <cstdint>
#include <string>
#include <system_error>

#include "fuzz/fuzz_scratch.h"
#include "mods/mod_packages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path base = fuzz_scratch::folder() / "area";
  const fs::path root = base / "mods";
  std::error_code ec;
  fs::remove_all(base, ec);
  fs::create_directories(root);
  const std::string& archive = fuzz_scratch::input_file(data, size);

  TarnwheelV4::ModPackageManager manager{root};
  std::string id, version, error;
  const bool ok = manager.install_archive(archive, &id, &version, &error);
  if (!ok && error.empty()) __builtin_trap();
  if (ok && manager.catalog.size() != 1) __builtin_trap();
  const fs::path allowed = root / "installed" / id / version;

  // The area holds the root only.
  for (const auto& e : fs::directory_iterator(base))
    if (e.path() != root) __builtin_trap();
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (it->is_symlink()) __builtin_trap();
    if (p == root / ".staging") {
      if (!fs::is_empty(p)) __builtin_trap();
      it.disable_recursion_pending();
      continue;
    }
    if (!ok) __builtin_trap();
    if (p == root / "installed" || p == root / "installed" / id) continue;
    const fs::path rel = p.lexically_relative(allowed);
    if (rel.empty() || *rel.begin() == "..") __builtin_trap();
  }
  return 0;
}
