#include "config/user_settings.h"

#include <cctype>
#include <stdexcept>

namespace TarnwheelV4 {

namespace {

std::string lower_bytes(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

int pad_mode_from_string(const std::string& text, int fallback) {
  const std::string mode = lower_bytes(text);
  if (mode == "analog") return 1;
  if (mode == "digital") return 2;
  if (mode == "hybrid") {
    throw std::runtime_error(
        "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod "
        "policy, not a game.toml value. Use \"analog\" or \"digital\" here.");
  }
  return fallback;
}

bool parse_aspect_ratio(const std::string& text, int* num_out, int* den_out) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  auto whole_int = [](const std::string& part, int& out) {
    try {
      size_t used = 0;
      out = std::stoi(part, &used, 10);
      return used == part.size();
    } catch (...) {
      return false;
    }
  };
  int num = 0, den = 0;
  if (!whole_int(text.substr(0, colon), num) || !whole_int(text.substr(colon + 1), den)) {
    return false;
  }
  if (num < 1 || num > 99 || den < 1 || den > 99) return false;
  if (3 * num < 4 * den || 9 * num > 32 * den) return false;
  if (num_out) *num_out = num;
  if (den_out) *den_out = den;
  return true;
}

}  // namespace TarnwheelV4
