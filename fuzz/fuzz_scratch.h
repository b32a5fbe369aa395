// A private scratch folder for a fuzz target that must hand its input to a
// reader as a file: made once per process in /dev/shm (else the temporary
// folder), named after the target and the process, and removed at exit so a
// run leaves nothing behind.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_scratch {

inline std::filesystem::path& dir_slot() {
  static std::filesystem::path dir;
  return dir;
}

inline void remove_dir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_slot(), ec);
}

inline const std::filesystem::path& folder(const char* target) {
  std::filesystem::path& dir = dir_slot();
  if (dir.empty()) {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir = base / (std::string("fuzz_") + target + "." + std::to_string(getpid()));
    fs::create_directories(dir);
    std::atexit(remove_dir);
  }
  return dir;
}

}  // namespace fuzz_scratch
