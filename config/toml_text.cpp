// The one place the TOML library's parser is instantiated. No state.
#include "config/toml_text.h"

#include <sstream>

namespace TarnwheelV4 {

toml::value toml_parse_text(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  return toml::parse(in, name);
}

}  // namespace TarnwheelV4
