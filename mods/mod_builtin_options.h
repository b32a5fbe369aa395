// How the built-in plugins read a player's option: a flag, and a positive
// number with a default. Shared by the plugins of mod_builtin_*.cpp.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mods/mod_interface.h"

namespace TarnwheelV4 {

// On only when the value is exactly "true".
inline bool builtin_option_flag(const char* package, const char* feature, const char* option) {
  char value[16];
  return psx_mod_option_value(package, feature, option, value, sizeof value) && std::strcmp(value, "true") == 0;
}

// A base-10 number taken whole, above 0 and at most 4294967295; anything
// else (a trailing letter, a sign, an empty text, a value that does not fit
// in 32 bits) gives `fallback`.
inline uint32_t builtin_option_positive(const char* package, const char* feature, const char* option,
                                        uint32_t fallback) {
  char value[32];
  if (!psx_mod_option_value(package, feature, option, value, sizeof value)) return fallback;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || n <= 0 || n > 0xFFFFFFFFll) return fallback;
  return uint32_t(n);
}

}  // namespace TarnwheelV4
