// A cheap look over TOML text before the TOML library parses it. The library
// recurses once per nested array or inline table and slows down sharply on
// keys of thousands of dotted parts, so a small damaged or hostile file could
// crash or stall the program at start-up. No hand-written configuration comes
// near these limits. The text must also be well-formed UTF-8, as TOML
// requires: the library reads past its buffer when it reports a bad byte
// inside a quoted string, so such text never reaches it.
#pragma once

#include <string_view>

namespace TarnwheelV4 {

inline constexpr int kTomlMaxNesting = 64;       // arrays and inline tables
inline constexpr int kTomlMaxKeyDotsPerLine = 128;

// True when the text is well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool toml_text_is_utf8(std::string_view text);

// True when the text is well-formed UTF-8 and stays within the limits above.
// Strings and comments are skipped; anything the scan is unsure about counts
// against the text.
bool toml_text_within_limits(std::string_view text);

}  // namespace TarnwheelV4
