// A cheap look over TOML text before the TOML library parses it: the one
// guard of every TOML reader. The library recurses once per nested array or
// inline table and slows down sharply on keys of thousands of dotted parts
// (a key of 20,000 parts stalls it for most of a minute), so a small damaged
// or hostile file could crash or stall the program at start-up. No
// hand-written configuration comes near these limits. The text must also be
// well-formed UTF-8, as TOML requires: the library reads past its buffer when
// it reports a bad byte inside a quoted string, so such text never reaches it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace TarnwheelV4 {

inline constexpr int kTomlMaxNesting = 64;       // arrays and inline tables
inline constexpr int kTomlMaxKeyDotsPerLine = 128;
inline constexpr size_t kTomlMaxFileBytes = 16u << 20;

// True when the text is well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool toml_text_is_utf8(std::string_view text);

// Why the text must not reach the TOML library (a short phrase such as "the
// file is not valid UTF-8"), or an empty string when it may. Strings and
// comments are skipped; anything the scan is unsure about counts against the
// text. Every TOML reader asks this before it parses.
std::string toml_text_problem(std::string_view text);

inline bool toml_text_within_limits(std::string_view text) { return toml_text_problem(text).empty(); }

}  // namespace TarnwheelV4
