// Overlay cache fixtures: libraries built from a source of
// tests/runcode/overlay/ (overlay_lib.c unless named) by gcc or tcc (once
// per process, source and variant), and tag
// folders of a cache tree with libraries and manifests put in them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace tw_test {

constexpr uint32_t kOverlayTestHash = 0x0000ABCDu;
inline const char* const kOverlayTestTag = "cg11_f79998c2_gc0000abcd_f0";

inline const fs::path& overlay_fixture_library(const std::string& compiler, const std::vector<std::string>& defines,
                                               const std::string& source = "overlay_lib.c") {
  static TempDir dir;
  static std::map<std::string, fs::path> made;
  std::string key = compiler + ":" + source;
  for (const auto& d : defines) key += ":" + d;
  auto it = made.find(key);
  if (it != made.end()) return it->second;
  const fs::path out = dir / ("lib" + std::to_string(made.size()) + ".so");
  std::vector<std::string> argv = {compiler, "-shared", "-fPIC", "-I" + source_dir().string()};
  for (const auto& d : defines) argv.push_back("-D" + d);
  argv.push_back((source_dir() / "tests/runcode/overlay" / source).string());
  argv.push_back("-o");
  argv.push_back(out.string());
  std::string log;
  EXPECT_EQ(run_program(argv, &log), 0) << log;
  return made.emplace(key, out).first->second;
}

inline fs::path overlay_tag_dir(const TempDir& root, const char* flavour, const char* tag = kOverlayTestTag) {
  const fs::path d = root.path() / "GAME-1" / flavour / "linux-x64" / tag;
  fs::create_directories(d);
  return d;
}

inline void overlay_put_library(const fs::path& folder, const std::string& name, const fs::path& lib,
                                const std::string& ranges) {
  fs::copy_file(lib, folder / name, fs::copy_options::overwrite_existing);
  if (!ranges.empty()) write_text(folder / (name.substr(0, name.size() - 3) + ".ranges"), ranges);
}

}  // namespace tw_test
