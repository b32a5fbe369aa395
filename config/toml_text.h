// The TOML library's parse, compiled once. Its parser is one large template:
// every unit that called it directly paid most of its own compile time for a
// private copy of the same code. Readers run toml_guard over the text first
// and call this instead.
#pragma once

#include <string>
#include <toml.hpp>

namespace TarnwheelV4 {

// The document in text, as the library parses it. name is the file name its
// syntax errors show. Throws what the library throws (toml::syntax_error for
// text that is not TOML).
toml::value toml_parse_text(const std::string& text, const std::string& name);

}  // namespace TarnwheelV4
