// The mod package value rules over arbitrary bytes; the first byte picks the
// rule. Each rule must answer without crashing and keep its invariants.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "mods/mod_feature_rules.h"
#include "mods/mod_packages.h"

using namespace TarnwheelV4;

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The round trip is judged on bytes, not on text: hex_bytes may spell the digits differently from
// the input, but what it writes must parse again.
void check_hex(std::string_view text) {
  ModBytes bytes;
  if (!parse_hex_bytes(text, bytes)) return;
  ModBytes again;
  if (!parse_hex_bytes(hex_bytes(bytes), again) || again != bytes) __builtin_trap();
}

void check_semver(std::string_view text) {
  const size_t cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  // Without a newline b is empty, so the comparison must also order a version against no text.
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  // Swapping the arguments must flip the sign; the magnitudes may differ, hence sign().
  if (sign(compare_semver(a, b)) != -sign(compare_semver(b, a))) __builtin_trap();
  if (compare_semver(a, a) != 0) __builtin_trap();
  const SemanticVersion v = parse_semver(a);
  if (v.valid) {
    if (v.major < 0 || v.minor < 0 || v.patch < 0) __builtin_trap();
    // The first dash starts the prerelease, so a valid 1.0.0-a-b must give a-b.
    const size_t dash = a.find('-');
    const std::string_view pre = dash == std::string_view::npos ? std::string_view() : a.substr(dash + 1);
    if (v.prerelease != pre) __builtin_trap();
  }
}

void check_name(std::string_view name) {
  if (!safe_archive_name(name)) return;
  if (name.find('\0') != std::string_view::npos) __builtin_trap();
  // A backslash separates parts of a ZIP name, as a slash does.
  std::string slashed(name);
  for (char& c : slashed)
    if (c == '\\') c = '/';
  const std::filesystem::path normal = std::filesystem::path(slashed).lexically_normal();
  if (normal.is_absolute() || normal.empty()) __builtin_trap();
  // Normalising folds a/../b to b, but keeps a leading .. and leaves an empty last part after a
  // trailing slash, so an accepted name may have neither.
  for (const auto& part : normal)
    if (part.native().empty() || part == "." || part == "..") __builtin_trap();
}

void check_int(std::string_view text) {
  int64_t value = 0;
  // 007, +7 and -0 would print back as 7, 7 and 0, so accepting one of them traps.
  if (parse_canonical_int64(text, value) && std::to_string(value) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_hex(rest); break;
    case 1: check_semver(rest); break;
    case 2: check_name(rest); break;
    // valid_id and valid_sha256 run for crashes alone; their answers are dropped.
    default: check_int(rest); (void)valid_id(rest); (void)valid_sha256(rest); break;
  }
  return 0;
}
