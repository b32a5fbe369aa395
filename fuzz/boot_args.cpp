// The command-line scanner of the boot configuration over arbitrary argument
// vectors: one argument per line of the input (an empty line is an empty
// argument), argv[0] first.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host/startup/boot_config.h"

namespace {

bool points_into(const char* p, const std::vector<std::string>& storage, char** argv, int argc) {
  if (!p) return true;
  for (const std::string& s : storage)
    if (p == s.c_str()) return true;
  for (int i = 0; i < argc; ++i)
    if (p == argv[i]) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size && words.size() <= 128; ++i) {
    if (data[i] == '\n') words.emplace_back();
    else words.back().push_back(static_cast<char>(data[i]));
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  PsxBootConfig config;
  config.arg_storage.reserve(static_cast<size_t>(argc));
  const char* const default_bios = config.bios_path;
  boot_config_scan_args(argc, argv.data(), config);

  // Every text the scanner stored is one of the arguments or an owned copy
  // that stayed where it was put.
  if (config.arg_storage.size() > static_cast<size_t>(argc)) __builtin_trap();
  if (config.bios_path != default_bios &&
      !points_into(config.bios_path, config.arg_storage, argv.data(), argc))
    __builtin_trap();
  for (const char* p : {config.game_toml, config.disc_path, config.memcard_dir, config.window_title})
    if (!points_into(p, config.arg_storage, argv.data(), argc)) __builtin_trap();
  if (std::memchr(config.netplay.bind, 0, sizeof config.netplay.bind) == nullptr) __builtin_trap();
  if (std::memchr(config.netplay.peer, 0, sizeof config.netplay.peer) == nullptr) __builtin_trap();
  if (config.renderer < -1 || config.renderer > 2) __builtin_trap();
  if (config.debug_port < -1 || config.debug_port > 65535) __builtin_trap();
  (void)std::strlen(config.bios_path);
  return 0;
}
