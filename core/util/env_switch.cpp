// Environment switches: one definition of each truth rule (see the header).
// No state: the callers cache what they read.
#include "core/util/env_switch.h"

#include <cstdlib>

extern "C" {

int env_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] && v[0] != '0';
}

int env_switch_on_unless_zero(const char* name) {
  const char* v = std::getenv(name);
  return !(v && v[0] == '0');
}

int env_switch_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '1';
}

int env_switch_present(const char* name) { return std::getenv(name) != nullptr; }

long env_switch_decimal(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (!v || !v[0]) return fallback;
  return std::strtol(v, nullptr, 10);
}

}  // extern "C"
