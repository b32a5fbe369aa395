#include "config/toml_guard.h"

namespace TarnwheelV4 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool toml_text_within_limits(std::string_view text) {
  int depth = 0;
  int dots = 0;  // dots of this line that are not inside a number
  size_t i = 0;
  const size_t n = text.size();
  auto starts = [&](size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      dots = 0;
      ++i;
    } else if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
    } else if (starts(i, "\"\"\"") || starts(i, "'''")) {
      const std::string_view close = text.substr(i, 3);
      const bool escapes = c == '"';
      i += 3;
      while (i < n && !starts(i, close)) i += (escapes && text[i] == '\\') ? 2 : 1;
      i += 3;
    } else if (c == '"' || c == '\'') {
      // A single-line string ends at its quote or, being broken, at the line end.
      ++i;
      while (i < n && text[i] != c && text[i] != '\n') i += (c == '"' && text[i] == '\\') ? 2 : 1;
      if (i < n && text[i] == c) ++i;
    } else {
      if (c == '[' || c == '{') {
        if (++depth > kTomlMaxNesting) return false;
      } else if (c == ']' || c == '}') {
        if (depth > 0) --depth;
      } else if (c == '.') {
        const bool in_number = i > 0 && i + 1 < n && is_digit(text[i - 1]) && is_digit(text[i + 1]);
        if (!in_number && ++dots > kTomlMaxKeyDotsPerLine) return false;
      }
      ++i;
    }
  }
  return true;
}

}  // namespace TarnwheelV4
