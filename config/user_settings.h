// The pad-mode and aspect conversions that settings.toml and the game.toml
// runtime block share.
#pragma once

#include <string>

namespace TarnwheelV4 {

// game.toml pad modes: 1 "analog", 2 "digital" (any case); "hybrid" throws;
// anything else gives fallback.
int pad_mode_from_string(const std::string& text, int fallback);

// "num:den" with both in 1..99 and the ratio between 4:3 and 32:9. Writes the
// outputs only on success.
bool parse_aspect_ratio(const std::string& text, int* num_out, int* den_out);

}  // namespace TarnwheelV4
