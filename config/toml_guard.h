// A cheap look over TOML text before the TOML library parses it. The library
// recurses once per nested array or inline table and slows down sharply on
// keys of thousands of dotted parts, so a small damaged or hostile file could
// crash or stall the program at start-up. No hand-written configuration comes
// near these limits.
#pragma once

#include <string_view>

namespace TarnwheelV4 {

inline constexpr int kTomlMaxNesting = 64;       // arrays and inline tables
inline constexpr int kTomlMaxKeyDotsPerLine = 128;

// True when the text stays within the limits above. Strings and comments
// are skipped; anything the scan is unsure about counts against the text.
bool toml_text_within_limits(std::string_view text);

}  // namespace TarnwheelV4
