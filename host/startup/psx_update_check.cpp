// The update check. No state: the check is a stub that never reports a
// newer release; psx_update_version_cmp is what a real check would use to
// decide whether a published version is newer.
#include "host/startup/psx_update_check.h"

#include <cstdint>

extern "C" {

void psx_update_check_start(void*) {}

const char* psx_update_check_current_version(void) { return "0.6.2"; }

int psx_update_check_take(char*, size_t, char*, size_t) { return 0; }

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal component; 0 without advancing when not at a digit. Very long
// components saturate instead of wrapping.
uint64_t read_component(const char** p) {
  uint64_t v = 0;
  while (is_digit(**p)) {
    const uint64_t d = static_cast<uint64_t>(**p - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
    ++*p;
  }
  return v;
}

const char* skip_prefix(const char* s) {
  if (!s) return "";
  while (*s == ' ' || *s == '\t') ++s;
  if (*s == 'v' || *s == 'V') ++s;
  return s;
}

}  // namespace

int psx_update_version_cmp(const char* a, const char* b) {
  a = skip_prefix(a);
  b = skip_prefix(b);
  while (*a || *b) {
    const uint64_t x = read_component(&a), y = read_component(&b);
    if (x != y) return x < y ? -1 : 1;
    if (*a == '.') ++a;
    if (*b == '.') ++b;
    if (!is_digit(*a) && !is_digit(*b)) break;
  }
  return 0;
}

}  // extern "C"
