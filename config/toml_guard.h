// A cheap look over TOML text before the TOML library parses it: the one
// guard of every TOML reader. The library recurses once per nested array or
// inline table and slows down sharply on keys of thousands of dotted parts
// (a key of 20,000 parts stalls it for most of a minute), so a small damaged
// or hostile file could crash or stall the program at start-up. No
// hand-written configuration comes near these limits. The text must also be
// well-formed UTF-8, as TOML requires: the library reads past its buffer when
// it reports a bad byte inside a quoted string, so such text never reaches it.
// The library's parse time also grows with the square of the number of
// values, so a few kilobytes of compressed or repeated text could stall a
// start or an install for minutes: the counts of values, array elements,
// keys and table headers are bounded too, far above any real file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace TarnwheelV4 {

inline constexpr int kTomlMaxNesting = 64;       // arrays and inline tables
inline constexpr int kTomlMaxKeyDotsPerLine = 128;
inline constexpr size_t kTomlMaxFileBytes = 16u << 20;
inline constexpr size_t kTomlMaxValues = 65536;         // key values and array elements
inline constexpr size_t kTomlMaxArrayElements = 16384;  // in any one array
inline constexpr size_t kTomlMaxKeys = 32768;           // key = value pairs, inline tables included
inline constexpr size_t kTomlMaxTableHeaders = 8192;    // [table] and [[array of tables]] lines

// True when the text is well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF.
bool toml_text_is_utf8(std::string_view text);

// Why the text must not reach the TOML library (a short phrase such as "the
// file is not valid UTF-8"), or an empty string when it may. Strings and
// comments are skipped; anything the scan is unsure about counts against the
// text. One linear pass, no parse. Every TOML reader asks this before it
// parses and names the file in the line it reports.
std::string toml_text_problem(std::string_view text);

// Why a TOML file could not be read within kTomlMaxFileBytes: that it is too
// large, or else the TOML library's own open-error text naming the path.
std::string toml_file_unreadable(const std::filesystem::path& path);

inline bool toml_text_within_limits(std::string_view text) { return toml_text_problem(text).empty(); }

}  // namespace TarnwheelV4
