// The one guard every TOML reader runs before the TOML library: size, UTF-8,
// nesting depth, dotted-key length and the counts of values, array
// elements, keys and table headers, scanned in one pass over the text. No state. Invariant: text this accepts cannot stall or overrun the
// library; every limit lives here and nowhere else.
#include "config/toml_guard.h"

namespace TarnwheelV4 {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string too_large() { return "the file is larger than " + std::to_string(kTomlMaxFileBytes >> 20) + " MiB"; }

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

std::string toml_file_unreadable(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > kTomlMaxFileBytes && !ec) {
    return too_large();
  }
  return "toml::parse: file open error -> " + path.string();
}

std::string toml_text_problem(std::string_view text) {
  if (text.size() > kTomlMaxFileBytes) return too_large();
  if (!toml_text_is_utf8(text)) return "the file is not valid UTF-8";
  // What each open bracket is: 'a' an array, 't' an inline table, 'h' part
  // of a [table] header. Depth never passes kTomlMaxNesting.
  char kind[kTomlMaxNesting + 1] = {};
  size_t elements[kTomlMaxNesting + 1] = {};  // of the array open at that depth
  bool element_due[kTomlMaxNesting + 1] = {}; // a value starts the next element
  int depth = 0;
  int dots = 0;  // dots of this line that are not inside a number
  bool line_start = true;  // only blanks so far on this line
  size_t values = 0, keys = 0, headers = 0;
  size_t i = 0;
  const size_t n = text.size();
  auto starts = [&](size_t at, std::string_view what) { return text.substr(at, what.size()) == what; };
  // A value begins here: one more element of the array it sits in.
  auto value_starts = [&]() -> std::string {
    if (depth == 0 || kind[depth] != 'a' || !element_due[depth]) return {};
    element_due[depth] = false;
    if (++elements[depth] > kTomlMaxArrayElements) {
      return "an array holds more than " + std::to_string(kTomlMaxArrayElements) + " elements";
    }
    if (++values > kTomlMaxValues) return "the file holds more than " + std::to_string(kTomlMaxValues) + " values";
    return {};
  };
  while (i < n) {
    const char c = text[i];
    if (c == '\n') {
      dots = 0;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    const bool first_on_line = line_start;
    line_start = false;
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (c != ']' && c != '}' && c != ',') {
      if (std::string problem = value_starts(); !problem.empty()) return problem;
    }
    if (starts(i, "\"\"\"") || starts(i, "'''")) {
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
        // A bracket first on a line outside any value opens a table header,
        // and so does the second bracket of [[...]].
        const bool header = c == '[' && ((depth == 1 && first_on_line) || (depth > 1 && kind[depth - 1] == 'h'));
        kind[depth] = header ? 'h' : c == '[' ? 'a' : 't';
        elements[depth] = 0;
        element_due[depth] = kind[depth] == 'a';
        if (header && depth == 1 && ++headers > kTomlMaxTableHeaders) {
          return "the file holds more than " + std::to_string(kTomlMaxTableHeaders) + " table headers";
        }
      } else if (c == ']' || c == '}') {
        if (depth > 0) --depth;
      } else if (c == ',') {
        if (depth > 0 && kind[depth] == 'a') element_due[depth] = true;
      } else if (c == '=') {
        if (++keys > kTomlMaxKeys) return "the file holds more than " + std::to_string(kTomlMaxKeys) + " keys";
        if (++values > kTomlMaxValues) return "the file holds more than " + std::to_string(kTomlMaxValues) + " values";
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
