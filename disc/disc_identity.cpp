#include "disc/disc_identity.h"

namespace TarnwheelV4 {

std::string bios_model_token(const std::filesystem::path& path) {
  std::string stem = path.filename().stem().string();
  const size_t dash = stem.rfind('-');
  if (dash != std::string::npos) stem = stem.substr(dash + 1);
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return stem;
}

}  // namespace TarnwheelV4
