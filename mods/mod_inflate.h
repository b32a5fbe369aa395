// The DEFLATE decoder mod archives are unpacked with: raw streams (no zlib
// or gzip wrapper) whose decoded size is known beforehand, refused whole on
// any fault. Canonical Huffman codes as RFC 1951 defines them, with a small
// lookup table for the short codes in front of the bit-at-a-time decoder
// (same results, fewer steps).
//
// No state outside the records a call is given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace TarnwheelV4 {

// The input cursor: bits are taken from each byte least significant first.
struct DeflateBits {
  const uint8_t* next = nullptr;
  const uint8_t* end = nullptr;
  uint64_t buffer = 0;
  unsigned count = 0;  // bits held in `buffer`

  // The next `count` bits (0 to 32), first bit lowest; false when the input
  // ends before them.
  bool read(unsigned count, uint32_t& value);
  // Tops the buffer up to at least 56 bits while input is left.
  void refill();
};

// Short codes looked up at once: an entry holds symbol << 4 | length, 0 for a
// code longer than this (or none).
inline constexpr unsigned kDeflateFastBits = 10;

// A canonical Huffman code: how many codes have each length, and the symbols
// ordered by length, then by value.
struct DeflateHuffman {
  std::array<uint16_t, 16> counts{};
  std::vector<uint16_t> symbols;
  std::array<uint16_t, 1u << kDeflateFastBits> fast{};
};

// Builds the code for the given lengths (0: symbol unused). Fails on a length
// above 15, when every length is 0, or when the lengths over-subscribe the
// code space; incomplete codes are accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table);

// Decodes one symbol; fails on a code no symbol has within 15 bits and when
// the input ends.
bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol);

// Decodes one raw DEFLATE stream whose output must be exactly expected_size
// bytes. Input after the final block is ignored.
bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size,
                     std::vector<uint8_t>& out);

// Why a decode failed, for the tests and the comparison with other decoders.
enum class InflateFailure : uint8_t {
  none,
  input_ended,
  block_type,       // block type 3
  stored_length,    // NLEN is not the complement of LEN
  bad_code,         // a code table refused (over-subscribed, all lengths 0)
  no_distance_code, // a dynamic block whose distance lengths are all 0
  bad_repeat,       // length 16 first, or a repeat past the declared total
  bad_symbol,       // no symbol for the code, or symbol 286/287, distance 30/31
  distance_too_far, // a match reaching before the output's start
  too_long,         // output beyond the expected size
  too_short,        // the final block ended before the expected size
};

struct InflateReport {
  InflateFailure failure = InflateFailure::none;
  // A table was accepted that zlib's decoder refuses: an incomplete code
  // other than a single one-bit code, an incomplete code length code, or more
  // than 286 literal/length or 30 distance lengths.
  bool beyond_zlib = false;
};

// inflate_deflate with the reason of a failure.
bool inflate_deflate_report(const uint8_t* data, size_t size, size_t expected_size,
                            std::vector<uint8_t>& out, InflateReport& report);

}  // namespace TarnwheelV4
