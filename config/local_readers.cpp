/*
 * Stateless helpers that turn configuration text and paths into plain values: a bad hex string is
 * an error, while a missing project marker or an unknown extension falls back to a default.
 */
#include "config/local_readers.h"

#include <fmt/format.h>

#include <stdexcept>

namespace TarnwheelV4::local_readers {

namespace fs = std::filesystem;

uint64_t parse_hex(const std::string& text, const std::string& field) {
  try {
    return std::stoul(text, nullptr, 16);
  } catch (const std::exception& e) {
    throw std::runtime_error(
        fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, e.what()));
  }
}

fs::path find_project_root(const fs::path& config_path) {
  const fs::path start = fs::absolute(config_path).parent_path();
  fs::path dir = start;
  for (int i = 0; i < 8; ++i) {
    for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"}) {
      // symlink_status does not follow links, so a marker that is a dangling link still counts.
      if (fs::exists(fs::symlink_status(dir / marker))) return dir;
    }
    fs::path parent = dir.parent_path();
    // The root directory is its own parent, so the climb ends there.
    if (parent == dir) break;
    dir = parent;
  }
  return start;
}

std::string derive_out_stem(const std::string& name) {
  auto ends_ci = [&](const char* ext) {
    // Without this the index below would wrap for names under four characters.
    if (name.size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      char c = name[name.size() - 4 + i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != ext[i]) return false;
    }
    return true;
  };
  if (ends_ci(".bin") || ends_ci(".exe")) return name.substr(0, name.size() - 4);
  return name;
}

}  // namespace TarnwheelV4::local_readers
