// A reply assembled with printf formats into a buffer the caller owns: what
// does not fit is dropped, and the text stays terminated.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include <cstdio>

struct ReplyText {
  char* buf;
  size_t size;
  size_t len;
  void put(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
    if (n > 0) len = (len + static_cast<size_t>(n) < size - 1) ? len + static_cast<size_t>(n) : size - 1;
  }
};
