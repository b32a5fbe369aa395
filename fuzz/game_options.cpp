// The per-game options file from arbitrary bytes: arming must never crash,
// and the debug snapshot must stay within its buffer.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/game_options.h"
#include "fuzz/fuzz_scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_scratch::input_file(data, size);
  static const uint32_t addrs[] = {0x80010000, 0xA0010000, 0x80010002, 0x1F800000};
  static const uint8_t sizes[] = {1, 2, 2, 1};
  static const char* const names[] = {"speed", "speed", "volume", "a\"b\\c"};
  static const int32_t mins[] = {0, -5, 0, INT32_MIN};
  static const int32_t maxs[] = {100, 5, 65535, INT32_MAX};
  game_options_configure(path.c_str(), addrs, sizes, names, mins, maxs, 4);
  // Restored values passed their option's range (the last one has none).
  for (int i = 0; i < 3; ++i) {
    uint32_t v = psx_game_option_store(addrs[i], 7);
    if (v != 7 && v > 65535) std::abort();
  }
  psx_game_option_store(addrs[3], 7);
  char buf[3072];
  std::memset(buf, 0x55, sizeof buf);
  int n = game_options_debug_json(buf, 100);
  if (n <= 0 || buf[std::min(n, 99)] != '\0' || buf[100] != 0x55) std::abort();
  return 0;
}
