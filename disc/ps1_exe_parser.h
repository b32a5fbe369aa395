// PS-X EXE reading: the 2048-byte header, its payload and the checks against
// the console's memory map that must pass before anything trusts the numbers.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace Tarnwheel {

// The on-disc header, byte for byte (all words little-endian, as is the host).
struct PS1ExeHeader {
  char magic[8];               // "PS-X EXE"
  uint8_t unused0[8];
  uint32_t initial_pc;         // entry point
  uint32_t initial_gp;
  uint32_t text_address;       // load address of the payload
  uint32_t text_size;          // payload bytes
  uint32_t data_address;
  uint32_t data_size;
  uint32_t bss_address;        // zero-filled area
  uint32_t bss_size;
  uint32_t stack_base;
  uint32_t stack_offset;
  uint32_t reserved[5];        // reserved[0] is normalised like the addresses
  uint8_t marker[1940];        // region marker text and the rest, passed through
  char guard_tag[8];           // "TARNGRD1" when an analysis guard is present
  uint32_t guard_bytes;
  uint8_t tail[20];
};
static_assert(sizeof(PS1ExeHeader) == 2048);
static_assert(offsetof(PS1ExeHeader, initial_pc) == 16);
static_assert(offsetof(PS1ExeHeader, text_address) == 24);
static_assert(offsetof(PS1ExeHeader, bss_address) == 40);
static_assert(offsetof(PS1ExeHeader, stack_base) == 48);
static_assert(offsetof(PS1ExeHeader, reserved) == 56);
static_assert(offsetof(PS1ExeHeader, marker) == 76);
static_assert(offsetof(PS1ExeHeader, guard_tag) == 2016);
static_assert(offsetof(PS1ExeHeader, guard_bytes) == 2024);
static_assert(std::endian::native == std::endian::little, "the header is read by copying bytes");

struct PS1Executable {
  PS1ExeHeader header{};
  std::vector<uint8_t> text;           // exactly header.text_size bytes when valid
  uint32_t analysis_guard_bytes = 0;   // 0: no valid guard

  // Header checks, payload length and the BSS placement. May leave a warning in
  // `error` while returning true.
  bool validate(std::string& error) const;
};

class PS1ExeParser {
 public:
  static constexpr size_t kHeaderSize = 2048;
  static constexpr size_t kMinFileSize = 2052;
  // Largest file worth reading: a header and a payload filling all of RAM.
  static constexpr uint64_t kMaxFileSize = 2048 + 0x200000;

  static std::optional<PS1Executable> parse_file(const std::filesystem::path& path, std::string& error);
  static std::optional<PS1Executable> parse_buffer(const std::vector<uint8_t>& bytes, std::string& error);
  static std::optional<PS1Executable> parse_buffer(const uint8_t* data, size_t size, std::string& error);
  static bool validate_header(const PS1ExeHeader& header, std::string& error);
};

uint32_t decode_analysis_guard_bytes(const PS1ExeHeader& header, uint32_t text_size);

// Bounds the payload to a configured text size; changes the executable only
// when it truncates, and only after every check passed.
bool apply_static_analysis_bound(PS1Executable& executable, uint32_t text_size_bound, std::string& error);

}  // namespace Tarnwheel
