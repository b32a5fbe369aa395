// The one guard every TOML reader runs before the TOML library: size, UTF-8,
// nesting depth and dotted-key length limits, scanned in one pass over the
// text. No state. Invariant: text this accepts cannot stall or overrun the
// library; every limit lives here and nowhere else.
#include "config/toml_guard.h"

namespace TarnwheelV4 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool toml_text_is_utf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    int more;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i <= static_cast<size_t>(more)) return false;
    for (int k = 1; k <= more; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) return false;
    }
    i += static_cast<size_t>(more) + 1;
  }
  return true;
}

std::string toml_text_problem(std::string_view text) {
  if (text.size() > kTomlMaxFileBytes) return "the file is larger than " + std::to_string(kTomlMaxFileBytes >> 20) + " MiB";
  if (!toml_text_is_utf8(text)) return "the file is not valid UTF-8";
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
      // Ends at three quotes; up to two more right before them belong to it.
      const std::string_view close = text.substr(i, 3);
      const bool escapes = c == '"';
      i += 3;
      while (i < n && !starts(i, close)) i += (escapes && text[i] == '\\') ? 2 : 1;
      i += 3;
      while (i < n && text[i] == c) ++i;
    } else if (c == '"' || c == '\'') {
      // A single-line string ends at its quote or, being broken, at the line end.
      ++i;
      while (i < n && text[i] != c && text[i] != '\n') i += (c == '"' && text[i] == '\\') ? 2 : 1;
      if (i < n && text[i] == c) ++i;
    } else {
      if (c == '[' || c == '{') {
        if (++depth > kTomlMaxNesting) {
          return "arrays and inline tables nest deeper than " + std::to_string(kTomlMaxNesting) + " levels";
        }
      } else if (c == ']' || c == '}') {
        if (depth > 0) --depth;
      } else if (c == '.') {
        const bool in_number = i > 0 && i + 1 < n && is_digit(text[i - 1]) && is_digit(text[i + 1]);
        if (!in_number && ++dots > kTomlMaxKeyDotsPerLine) {
          return "a line holds more than " + std::to_string(kTomlMaxKeyDotsPerLine) + " dots in keys";
        }
      }
      ++i;
    }
  }
  return {};
}

}  // namespace TarnwheelV4
