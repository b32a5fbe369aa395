// The small text rules of mod packages (ids, digests, hex bytes, semantic
// versions, canonical integers, names inside a package folder), the removal
// of developer-only features and the size-limited whole-file reader. Pure
// functions: no state, any thread.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "launcher/setup/zip_safety.h"
#include "mods/mod_packages.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at least one, value within int64 (leading zeros allowed).
bool parse_digits_int64(std::string_view text, int64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = static_cast<int64_t>(value);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reduces the result of compare, whose size is unspecified, to -1, 0 or 1, so that compare_semver
// returns the same three values on every path.
int byte_compare(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// Accepts 1 to 96 bytes. Dots may stand inside, even two in a row, but not at either end. Capital
// letters are refused.
bool valid_id(std::string_view text) {
  if (text.empty() || text.size() > 96) return false;
  if (text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Takes lower-case digits only, so that one digest has one accepted spelling and can be compared
// as plain text.
bool valid_sha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

// Separators are dropped before the digits are paired, so they may stand anywhere: "1 23_4" gives
// 0x12 0x34. Text without digits succeeds with an empty result. The bytes are built aside and
// moved to `out` at the end, so a failure leaves the caller's buffer as it was.
bool parse_hex_bytes(std::string_view text, ModBytes& out) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
      continue;
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) return false;
  ModBytes bytes;
  bytes.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]);
    const int lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  out = std::move(bytes);
  return true;
}

// Splits at the first '-', then reads three numbers separated by dots: "1.2.3-rc.1" gives 1, 2, 3
// and "rc.1". On an early return `valid` is not set although some numbers may already be filled
// in, so callers must test `valid` before using the parts.
SemanticVersion parse_semver(std::string_view text) {
  SemanticVersion v;
  std::string_view core = text;
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    core = text.substr(0, dash);
    v.prerelease = std::string(text.substr(dash + 1));
  }
  // One '.' directly after the third part is tolerated.
  int64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    size_t end = core.find('.', pos);
    if (i < 2 && end == std::string_view::npos) return v;
    if (i == 2) {
      if (end != std::string_view::npos && end != core.size() - 1) return v;
      if (end == std::string_view::npos) end = core.size();
    }
    if (!parse_digits_int64(core.substr(pos, end - pos), *parts[i])) return v;
    pos = end + 1;
  }
  v.valid = true;
  return v;
}

int compare_semver(std::string_view a, std::string_view b) {
  const SemanticVersion va = parse_semver(a);
  const SemanticVersion vb = parse_semver(b);
  // If either side does not parse, both are compared as raw bytes, so two arbitrary strings still
  // get a definite order.
  if (!va.valid || !vb.valid) return byte_compare(a, b);
  if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
  if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
  if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
  const bool pa = !va.prerelease.empty();
  const bool pb = !vb.prerelease.empty();
  // With equal numbers, the version that carries a prerelease suffix sorts first: 1.2.0-beta comes
  // before 1.2.0.
  if (pa != pb) return pa ? -1 : 1;
  return byte_compare(va.prerelease, vb.prerelease);
}

// Allows one spelling per number: "+5", "007" and "-0" are refused, as is an empty text or a lone
// '-'. `out` is written only on success.
bool parse_canonical_int64(std::string_view text, int64_t& out) {
  const bool negative = !text.empty() && text.front() == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  if (digits.empty() || digits.size() > 19) return false;
  if (digits.front() == '0' && (digits.size() > 1 || negative)) return false;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (!is_digit(c)) return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');  // 19 digits cannot wrap
  }
  // The negative side reaches one further, to 2^63. The magnitude is negated as an unsigned value,
  // because negating 2^63 as int64 would overflow; the cast then yields INT64_MIN.
  const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX;
  if (magnitude > limit) return false;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

// Collects the ids of the developer features, then erases the features and each record that names
// one of them. The result says whether the package has a feature left; it is false for a package
// that had none to begin with.
bool strip_developer_features(ModPackage& package) {
  // The ids are copies, since the first drop erases the very features they come from and the later
  // drops still look them up.
  std::set<std::string> removed;
  for (const ModFeature& f : package.features)
    if (f.channel == ModChannel::developer) removed.insert(f.id);
  if (removed.empty()) return !package.features.empty();
  auto drop = [&removed](auto& records, auto feature_of) {
    std::erase_if(records, [&](const auto& r) { return removed.count(feature_of(r)) != 0; });
  };
  drop(package.features, [](const ModFeature& r) -> const std::string& { return r.id; });
  drop(package.options, [](const ModOption& r) -> const std::string& { return r.feature; });
  drop(package.constraints, [](const ModConstraint& r) -> const std::string& { return r.feature; });
  drop(package.patches, [](const ModPatch& r) -> const std::string& { return r.feature; });
  drop(package.overlays, [](const ModOverlay& r) -> const std::string& { return r.feature; });
  drop(package.plugins, [](const ModPlugin& r) -> const std::string& { return r.feature; });
  drop(package.resources, [](const ModResource& r) -> const std::string& { return r.feature; });
  return !package.features.empty();
}

// The size test is inclusive: a file of exactly kModReadFileLimit bytes passes. `size` is set only
// on success, and `error` may be null.
bool check_readable_file(const fs::path& path, uint64_t& size, std::string* error) {
  // Only regular files: a folder has no content, and opening a FIFO or a
  // device could block for ever or never reach an end.
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) {
    if (error) *error = "cannot open " + path.string();
    return false;
  }
  const uintmax_t bytes = fs::file_size(path, ec);
  if (ec || bytes > kModReadFileLimit) {
    if (error) *error = "archive is too large";
    return false;
  }
  size = bytes;
  return true;
}

void reserve_large_buffer(ModBytes& buffer, size_t size) {
  buffer.reserve(size);
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (size < 2 * kHuge) return;
  // Rounds the start up and the end down to 2 MiB, so the advice covers whole huge pages inside
  // the buffer. A buffer of 8 MiB at 0x201000 gives 0x400000 to 0xA00000, three pages. The advice
  // is a hint, so its result is ignored.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(buffer.data()) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buffer.data()) + buffer.capacity()) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

bool read_file(const fs::path& path, ModBytes& bytes, std::string* error) {
  uint64_t size = 0;
  if (!check_readable_file(path, size, error)) return false;
  const auto cannot_read = [&] {
    if (error) *error = "cannot read " + path.string();
    return false;
  };
  // Straight into a buffer of the size just seen: archives run to hundreds
  // of MiB, and growing a buffer as it fills copies and faults them in again
  // and again.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read();
  bytes.clear();
  // Must come before the resize: the advice should be in place before the pages are first touched,
  // and the resize then needs no new allocation.
  reserve_large_buffer(bytes, size);
  bytes.resize(size);
  size_t got = 0;
  bool ok = true;
  for (;;) {
    if (got == bytes.size()) {
      // The file grew since its size was taken: keep reading within the limit.
      if (bytes.size() >= kModReadFileLimit + 1) break;
      // The limit plus one byte of room tells a file of exactly the limit from a longer one: if
      // that extra byte gets filled, `got` exceeds the limit and the read is refused. An unchanged
      // file comes here too, since a read needs free room to report the end.
      bytes.resize(std::min<uint64_t>(kModReadFileLimit + 1, bytes.size() + 65536));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (!ok || got > kModReadFileLimit) return cannot_read();
  // Cuts off the unused room, and also the tail left over when the file shrank after its size was
  // taken.
  bytes.resize(got);
  return true;
}

bool safe_archive_name(std::string_view name) {
  // The shared ZIP name rules, taking the names whose ".." all cancel.
  // A NUL would end the name where the file system sees it: the entry
  // would land under another name than the one checked.
  return name.size() <= 512 && name.find('\0') == std::string_view::npos &&
         zip_name_stays_inside(zip_name_kind(name));
}

bool valid_option_value(const ModOption& option, std::string_view text) {
  switch (option.type) {
    case ModOptionType::boolean: return text == "true" || text == "false";
    case ModOptionType::choice:
      for (const ModChoice& c : option.choices)
        if (c.value == text) return true;
      return false;
    case ModOptionType::integer: {
      int64_t v = 0;
      // The step test has to come before the modulo below, which would divide by zero.
      if (!parse_canonical_int64(text, v) || v < option.min || v > option.max || option.step <= 0)
        return false;
      // Steps count from min: with min 10 and step 5, 25 is valid (15 % 5 = 0) and 27 is not (17 %
      // 5 = 2). The subtraction is unsigned because the distance from INT64_MIN to INT64_MAX does
      // not fit int64.
      return (static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min)) %
                 static_cast<uint64_t>(option.step) == 0;
    }
  }
  return false;
}

bool option_range_fits_encoding(const ModOption& option, ModValueEncoding encoding, int64_t addend) {
  const int64_t min = option.min, max = option.max;
  // Both sums are proved to fit int64 before they are formed below, since signed overflow is
  // undefined.
  if (addend > 0 && (min > INT64_MAX - addend || max > INT64_MAX - addend)) return false;
  if (addend < 0 && (min < INT64_MIN - addend || max < INT64_MIN - addend)) return false;
  if (min + addend < 0) return false;
  uint64_t largest = 0;
  switch (encoding) {
    case ModValueEncoding::u8: largest = 0xFF; break;
    case ModValueEncoding::u16le: largest = 0xFFFF; break;
    case ModValueEncoding::u32le:
    case ModValueEncoding::mips_lui_ori_u32: largest = 0xFFFFFFFF; break;
    default: return false;
  }
  // For u8, a max of 250 with addend 5 gives 255 and fits; addend 6 gives 256 and does not. A
  // negative sum, possible when max lies below min, turns into a huge unsigned value and fails as
  // well.
  return static_cast<uint64_t>(max + addend) <= largest;
}

// Names must match exactly, including case; an unknown name leaves `out` as it was.
bool parse_value_encoding(std::string_view text, ModValueEncoding& out) {
  static constexpr std::pair<std::string_view, ModValueEncoding> kNames[] = {
      {"u8", ModValueEncoding::u8},
      {"u16le", ModValueEncoding::u16le},
      {"u32le", ModValueEncoding::u32le},
      {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32}};
  for (const auto& [name, value] : kNames)
    if (text == name) {
      out = value;
      return true;
    }
  return false;
}

bool parse_integer_predicate_op(std::string_view text, ModIntegerPredicateOp& out) {
  static constexpr std::pair<std::string_view, ModIntegerPredicateOp> kNames[] = {
      {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne},
      {"lt", ModIntegerPredicateOp::lt}, {"le", ModIntegerPredicateOp::le},
      {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge}};
  for (const auto& [name, value] : kNames)
    if (text == name) {
      out = value;
      return true;
    }
  return false;
}

}  // namespace TarnwheelV4
