// DEFLATE decoding for mod archives. See mod_inflate.h.
#include "mods/mod_inflate.h"

#include <cstring>

#include "mods/mod_packages.h"

namespace TarnwheelV4 {

namespace {

// A length is its base plus the value of its extra bits. Symbol 265 has index 8: base 11 and one
// extra bit, so length 11 or 12.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
// Distances work the same way. Index 29 has base 24577 and 13 extra bits, so the farthest distance
// is 24577 + 8191 = 32768.
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                        33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block sends the lengths of its code length code. A block may stop
// early, and the symbols not reached keep length 0.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The canonical decode, one bit at a time from the most significant bit of
// the code.
bool decode_slow(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol) {
  // first is the lowest code of the current length and index the place of its symbol in
  // table.symbols. With code lengths 1, 2, 2 the bits 1, 1 miss at length 1, leaving index 1,
  // first 2 and code 2; the second bit makes code 3, and 1 + (3 - 2) selects symbols[2].
  uint32_t code = 0, first = 0, index = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    uint32_t bit = 0;
    if (!bits.read(1, bit)) return false;
    code |= bit;
    const uint32_t count = table.counts[len];
    // The unsigned difference cannot wrap: a miss means code is at least first + count, and both
    // sides are then doubled alike.
    if (code - first < count) {
      const uint32_t at = index + (code - first);
      if (at >= table.symbols.size()) return false;
      symbol = table.symbols[at];
      return true;
    }
    index += count;
    first = (first + count) << 1;
    code <<= 1;
  }
  return false;
}

inline bool decode(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol) {
  bits.refill();
  // The lookup needs a full index of real bits. Near the end of the input fewer may remain, and
  // decode_slow then checks each bit it takes.
  if (bits.count >= kDeflateFastBits) {
    const uint16_t entry = table.fast[bits.buffer & ((1u << kDeflateFastBits) - 1)];
    // Zero marks a slot without a short code, since a filled entry has a length of at least 1 in
    // its low four bits. Symbol 65 with length 8 is stored as 65 * 16 + 8 = 1048.
    if (entry != 0) {
      const unsigned len = entry & 15u;
      bits.buffer >>= len;
      bits.count -= len;
      symbol = entry >> 4;
      return true;
    }
  }
  return decode_slow(bits, table, symbol);
}

// Whether zlib's table builder would refuse these counts: any incomplete
// code but a single one-bit one (never for the code length code).
bool zlib_refuses(const DeflateHuffman& table, bool code_lengths) {
  int left = 1;
  unsigned longest = 0;
  for (unsigned len = 1; len <= 15; ++len) {
    // left counts the codes still free at this length. Two one-bit codes bring it to 0, a complete
    // set; a single one leaves 1, which doubles at each further length and stays positive.
    left = (left << 1) - table.counts[len];
    if (table.counts[len] != 0) longest = len;
  }
  return left > 0 && (code_lengths || longest != 1);
}

const DeflateHuffman& fixed_literals() {
  static const DeflateHuffman table = [] {
    std::vector<uint8_t> lengths(288);
    // Symbols 286 and 287 take part so that the code is complete, yet they stand for no length;
    // the decoding loops refuse them.
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    DeflateHuffman t;
    build_huffman(lengths, t);
    return t;
  }();
  return table;
}

const DeflateHuffman& fixed_distances() {
  static const DeflateHuffman table = [] {
    DeflateHuffman t;
    // Likewise 32 five-bit codes complete the set, although distance symbols 30 and 31 are refused
    // when decoded.
    build_huffman(std::vector<uint8_t>(32, 5), t);
    return t;
  }();
  return table;
}

// Decodes one stream straight into the caller's buffer, which must hold the expected number of
// bytes and stay in place meanwhile. Bit position and output position carry over from block to
// block, so matches may reach back into earlier blocks. A failing step records its reason in the
// report and returns false up to run.
class Inflater {
 public:
  Inflater(const uint8_t* data, size_t size, size_t expected, uint8_t* out, InflateReport& report)
      : out_(out), expected_(expected), report_(report) {
    bits_.next = data;
    bits_.end = data + size;
  }

  // Returns the number of bytes produced, or fails.
  bool run(size_t& produced) {
    uint32_t final_block = 0;
    do {
      uint32_t type = 0;
      // Each block opens with its final flag and a two-bit type, least significant bit first.
      if (!read(1, final_block) || !read(2, type)) return false;
      bool ok = false;
      switch (type) {
        case 0: ok = stored(); break;
        case 1: ok = codes(fixed_literals(), fixed_distances()); break;
        case 2: ok = dynamic(); break;
        default: return fail(InflateFailure::block_type);
      }
      if (!ok) return false;
    } while (!final_block);
    produced = pos_;
    // Output beyond the expected size is refused while it is being written, so only a shortfall is
    // left to detect here. Input after the final block is not examined.
    if (pos_ != expected_) return fail(InflateFailure::too_short);
    return true;
  }

 private:
  bool fail(InflateFailure why) {
    report_.failure = why;
    return false;
  }
  bool read(unsigned count, uint32_t& value) {
    return bits_.read(count, value) || fail(InflateFailure::input_ended);
  }

  bool stored() {
    // Drop the bits up to the next byte boundary.
    bits_.buffer >>= bits_.count & 7u;
    bits_.count &= ~7u;
    uint32_t len = 0, nlen = 0;
    if (!read(16, len) || !read(16, nlen)) return false;
    // The length is followed by its complement: 0x0005 must come with 0xFFFA.
    if ((len ^ 0xFFFFu) != nlen) return fail(InflateFailure::stored_length);
    if (len > expected_ - pos_) return fail(InflateFailure::too_long);
    // Whole bytes still in the bit buffer come first.
    while (len > 0 && bits_.count >= 8) {
      out_[pos_++] = static_cast<uint8_t>(bits_.buffer);
      bits_.buffer >>= 8;
      bits_.count -= 8;
      --len;
    }
    if (static_cast<size_t>(bits_.end - bits_.next) < len) return fail(InflateFailure::input_ended);
    if (len == 0) return true;
    std::memcpy(out_ + pos_, bits_.next, len);
    bits_.next += len;
    pos_ += len;
    return true;
  }

  bool dynamic() {
    uint32_t hlit = 0, hdist = 0, hclen = 0;
    if (!read(5, hlit) || !read(5, hdist) || !read(4, hclen)) return false;
    // The ranges are 257 to 288 literal/length codes, 1 to 32 distance codes and 4 to 19 code
    // length codes.
    const unsigned nlen = hlit + 257, ndist = hdist + 1, ncode = hclen + 4;
    // beyond_zlib is only a note in the report; decoding continues.
    if (nlen > 286 || ndist > 30) report_.beyond_zlib = true;
    std::vector<uint8_t> code_lengths(19, 0);
    for (unsigned i = 0; i < ncode; ++i) {
      uint32_t v = 0;
      if (!read(3, v)) return false;
      code_lengths[kCodeLengthOrder[i]] = static_cast<uint8_t>(v);
    }
    DeflateHuffman code_table;
    if (!build_huffman(code_lengths, code_table)) return fail(InflateFailure::bad_code);
    if (zlib_refuses(code_table, true)) report_.beyond_zlib = true;

    std::vector<uint8_t> lengths;
    lengths.reserve(nlen + ndist);
    // Literal and distance lengths form one sequence, and a repeat may run across the border
    // between them. They are therefore gathered together and split at nlen afterwards.
    while (lengths.size() < nlen + ndist) {
      uint16_t symbol = 0;
      if (!decode(bits_, code_table, symbol)) return fail_decode();
      if (symbol < 16) {
        lengths.push_back(static_cast<uint8_t>(symbol));
        continue;
      }
      uint8_t value = 0;
      uint32_t repeat = 0;
      // Symbol 16 repeats the previous length 3 to 6 times, 17 gives 3 to 10 zeros and 18 gives 11
      // to 138 zeros, the last from 7 extra bits: 127 + 11.
      if (symbol == 16) {
        if (lengths.empty()) return fail(InflateFailure::bad_repeat);
        value = lengths.back();
        if (!read(2, repeat)) return false;
        repeat += 3;
      } else if (symbol == 17) {
        if (!read(3, repeat)) return false;
        repeat += 3;
      } else {
        if (!read(7, repeat)) return false;
        repeat += 11;
      }
      // A run past the declared total is refused, not cut short, so the vector ends with exactly
      // nlen + ndist entries.
      if (lengths.size() + repeat > nlen + ndist) return fail(InflateFailure::bad_repeat);
      lengths.insert(lengths.end(), repeat, value);
    }
    DeflateHuffman literals, distances;
    if (!build_huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + nlen), literals))
      return fail(InflateFailure::bad_code);
    const std::vector<uint8_t> distance_lengths(lengths.begin() + nlen, lengths.end());
    if (!build_huffman(distance_lengths, distances)) {
      // build_huffman refuses an all-zero set and a malformed one alike; this scan lets the report
      // tell them apart.
      bool any = false;
      for (uint8_t l : distance_lengths) any = any || l != 0;
      return fail(any ? InflateFailure::bad_code : InflateFailure::no_distance_code);
    }
    if (zlib_refuses(literals, false) || zlib_refuses(distances, false)) report_.beyond_zlib = true;
    return codes(literals, distances);
  }

  // A failed decode: the input ended, or no symbol has the code.
  bool fail_decode() {
    // decode gives the same false for both causes. With no input left and fewer than 15 bits in
    // hand, the longest code might not have fitted, so this counts as ended input.
    return fail(bits_.next == bits_.end && bits_.count < 15 ? InflateFailure::input_ended
                                                             : InflateFailure::bad_symbol);
  }

  bool codes(const DeflateHuffman& literals, const DeflateHuffman& distances) {
    // The fast loop writes its position back before returning, so after -1 the loop below
    // continues at the exact next symbol.
    int fast = codes_fast(literals, distances);
    if (fast >= 0) return fast == 1;
    // The last few bytes of input: every read checked.
    for (;;) {
      uint16_t symbol = 0;
      if (!decode(bits_, literals, symbol)) return fail_decode();
      if (symbol < 256) {
        if (pos_ == expected_) return fail(InflateFailure::too_long);
        out_[pos_++] = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == 256) return true;
      // Literals and the end-of-block symbol have been handled above, so the subtraction cannot go
      // below zero.
      symbol -= 257;
      if (symbol >= 29) return fail(InflateFailure::bad_symbol);
      uint32_t extra = 0;
      if (!read(kLengthExtra[symbol], extra)) return false;
      const size_t length = kLengthBase[symbol] + extra;
      uint16_t dsym = 0;
      if (!decode(bits_, distances, dsym)) return fail_decode();
      if (dsym >= 30) return fail(InflateFailure::bad_symbol);
      if (!read(kDistanceExtra[dsym], extra)) return false;
      const size_t distance = kDistanceBase[dsym] + extra;
      if (!copy_match(distance, length, pos_)) return false;
    }
  }

  // Position is a parameter so that the fast loop can pass its local copy. A match may be longer
  // than its distance: after "ab", distance 2 and length 5 append "ababa".
  bool copy_match(size_t distance, size_t length, size_t& pos) {
    if (distance > pos) return fail(InflateFailure::distance_too_far);
    if (length > expected_ - pos) return fail(InflateFailure::too_long);
    uint8_t* to = out_ + pos;
    const uint8_t* from = to - distance;
    // The spare 8 bytes cover the overshoot of the last chunk. A match of 10 bytes writes 16, so
    // it takes this path only with at least 18 bytes of output left.
    if (distance >= 8 && expected_ - pos >= length + 8) {
      // Eight bytes at a time; each chunk reads only bytes already written,
      // and the few written past the match lie inside the output and are
      // written again later.
      uint8_t* const stop = to + length;
      do {
        std::memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (to < stop);
    } else if (distance == 1) {
      // Distance 1 is a run of the previous byte.
      std::memset(to, *from, length);
    } else {
      // Overlapping its own output: byte by byte, each byte possibly just made.
      for (size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    pos += length;
    return true;
  }

  // The block's body while at least 8 input bytes remain: the bit buffer in
  // locals, one refill per symbol (a literal/length code, its extra bits, a
  // distance code and its extra bits take at most 48 bits). Returns 1 at the
  // end of the block, 0 on failure, -1 when the input runs low (the checked
  // loop goes on from there).
  int codes_fast(const DeflateHuffman& literals, const DeflateHuffman& distances) {
    const uint8_t* in = bits_.next;
    const uint8_t* const in_end = bits_.end;
    uint64_t buf = bits_.buffer;
    unsigned cnt = bits_.count;
    size_t pos = pos_;
    uint8_t* const out = out_;
    const size_t limit = expected_;
    int result = -1;
    // No check against the bits in hand: the refill at the top of each round leaves at least 56,
    // more than one round can use. A width of 0 yields 0.
    const auto take = [](uint64_t& b, unsigned& c, unsigned n) {
      const uint32_t v = static_cast<uint32_t>(b & ((uint64_t{1} << n) - 1));
      b >>= n;
      c -= n;
      return v;
    };
    // A code longer than the lookup, the canonical way over bits in hand.
    const auto slow = [](const DeflateHuffman& t, uint64_t& b, unsigned& c, uint16_t& symbol) {
      uint32_t code = 0, first = 0, index = 0;
      for (unsigned len = 1; len <= 15; ++len) {
        code |= static_cast<uint32_t>(b & 1u);
        b >>= 1;
        --c;
        const uint32_t count = t.counts[len];
        if (code - first < count) {
          const uint32_t at = index + (code - first);
          if (at >= t.symbols.size()) return false;
          symbol = t.symbols[at];
          return true;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
      }
      return false;
    };
    // Eight remaining bytes keep the word load inside the input.
    while (in_end - in >= 8) {
      uint64_t word;
      std::memcpy(&word, in, 8);
      buf |= word << cnt;
      in += (63 - cnt) >> 3;
      // Equals adding eight times the bytes consumed. With 13 bits in hand, (63 - 13) >> 3 = 6
      // bytes are taken, and 13 + 48 = 61 = 13 | 56.
      cnt |= 56;

      uint16_t symbol;
      uint16_t entry = literals.fast[buf & ((1u << kDeflateFastBits) - 1)];
      if (entry != 0) {
        take(buf, cnt, entry & 15u);
        symbol = entry >> 4;
      } else if (!slow(literals, buf, cnt, symbol)) {
        result = 0;
        report_.failure = InflateFailure::bad_symbol;
        break;
      }
      if (symbol < 256) {
        if (pos == limit) {
          result = 0;
          report_.failure = InflateFailure::too_long;
          break;
        }
        out[pos++] = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == 256) {
        result = 1;
        break;
      }
      symbol -= 257;
      if (symbol >= 29) {
        result = 0;
        report_.failure = InflateFailure::bad_symbol;
        break;
      }
      const size_t length = kLengthBase[symbol] + take(buf, cnt, kLengthExtra[symbol]);
      uint16_t dsym;
      entry = distances.fast[buf & ((1u << kDeflateFastBits) - 1)];
      if (entry != 0) {
        take(buf, cnt, entry & 15u);
        dsym = entry >> 4;
      } else if (!slow(distances, buf, cnt, dsym)) {
        result = 0;
        report_.failure = InflateFailure::bad_symbol;
        break;
      }
      if (dsym >= 30) {
        result = 0;
        report_.failure = InflateFailure::bad_symbol;
        break;
      }
      const size_t distance = kDistanceBase[dsym] + take(buf, cnt, kDistanceExtra[dsym]);
      // copy_match has already recorded the reason in the report.
      if (!copy_match(distance, length, pos)) {
        result = 0;
        break;
      }
    }
    // Every way out of the loop passes here, since the members were not updated while the locals
    // were in use.
    bits_.next = in;
    bits_.buffer = buf;
    bits_.count = cnt;
    pos_ = pos;
    return result;
  }

  DeflateBits bits_;
  uint8_t* out_;
  size_t expected_;
  // Never exceeds expected_, so the subtractions expected_ - pos_ cannot wrap.
  size_t pos_ = 0;
  InflateReport& report_;
};

}  // namespace

void DeflateBits::refill() {
  if (end - next >= 8) {
    uint64_t word;
    // Loading a whole word relies on a little-endian host, where the first input byte lands in the
    // lowest bits, as in the byte-wise loop below.
    std::memcpy(&word, next, 8);
    buffer |= word << count;
    // Only whole bytes that fit are consumed. The load also sets bits above the new count; they
    // come from the byte next still points to, so a later load of that byte ORs equal bits onto
    // them.
    next += (63 - count) >> 3;
    count |= 56;
    return;
  }
  // Running out of input is no failure here; count simply stays low and the caller has to look at
  // it.
  while (count <= 56 && next < end) {
    buffer |= static_cast<uint64_t>(*next++) << count;
    count += 8;
  }
}

bool DeflateBits::read(unsigned want, uint32_t& value) {
  // Takes in no more bytes than the request needs. When the input ends, value is left as it was,
  // but bytes already loaded stay in the buffer.
  while (count < want) {
    if (next == end) return false;
    buffer |= static_cast<uint64_t>(*next++) << count;
    count += 8;
  }
  // A width of 0, used for symbols without extra bits, gives 0 and consumes nothing.
  value = want == 32 ? static_cast<uint32_t>(buffer)
                     : static_cast<uint32_t>(buffer & ((uint64_t{1} << want) - 1));
  buffer = want == 0 ? buffer : buffer >> want;
  count -= want;
  return true;
}

// Refuses a length above 15, a set with no codes, and more codes than the lengths allow.
// Incomplete sets are accepted, with zlib_refuses there to flag them. After a refusal the table is
// only partly filled and must not be used for decoding.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table) {
  table.counts.fill(0);
  table.fast.fill(0);
  table.symbols.clear();
  for (uint8_t len : lengths) {
    if (len > 15) return false;
    ++table.counts[len];
  }
  if (table.counts[0] == lengths.size()) return false;
  int left = 1;
  for (unsigned len = 1; len <= 15; ++len) {
    // Three one-bit codes give 2 - 3 = -1, one code too many.
    left = (left << 1) - table.counts[len];
    if (left < 0) return false;
  }
  std::array<uint16_t, 16> offsets{};
  // Each length's symbols start where those of the shorter lengths end. Filling them in ascending
  // symbol order gives the canonical order that decode_slow counts on.
  for (unsigned len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + table.counts[len];
  table.symbols.resize(lengths.size() - table.counts[0]);
  for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
    if (lengths[symbol] != 0) table.symbols[offsets[lengths[symbol]]++] = static_cast<uint16_t>(symbol);

  // The lookup for short codes: each code, bit-reversed as it arrives in
  // the stream, fills every slot whose low bits it matches.
  uint32_t code = 0, index = 0;
  for (unsigned len = 1; len <= kDeflateFastBits; ++len) {
    for (unsigned k = 0; k < table.counts[len]; ++k, ++code, ++index) {
      uint32_t reversed = 0;
      // Code 110 of length 3 becomes 011, slot 3, and is repeated at 11, 19 and so on in steps of
      // 8, so the bits following the code do not matter.
      for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
      const uint16_t entry = static_cast<uint16_t>(table.symbols[index] << 4 | len);
      for (uint32_t slot = reversed; slot < (1u << kDeflateFastBits); slot += 1u << len)
        table.fast[slot] = entry;
    }
    // Moves on to the first code of the next length, the same step decode_slow makes with first.
    code <<= 1;
  }
  return true;
}

bool decode_symbol(DeflateBits& bits, const DeflateHuffman& table, uint16_t& symbol) {
  return decode(bits, table, symbol);
}

bool inflate_deflate_report(const uint8_t* data, size_t size, size_t expected_size,
                            std::vector<uint8_t>& out, InflateReport& report) {
  report = InflateReport{};
  out.clear();
  if (out.capacity() < expected_size) {
    out = {};
    reserve_large_buffer(out, expected_size);
  }
  // The size must be final before the Inflater receives the data pointer, as resizing later could
  // move the buffer.
  out.resize(expected_size);
  size_t produced = 0;
  Inflater inflater(data, size, expected_size, out.data(), report);
  if (!inflater.run(produced)) {
    // A failed stream leaves an empty vector, never partial output; the reason is in the report.
    out.clear();
    return false;
  }
  return true;
}

bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size,
                     std::vector<uint8_t>& out) {
  InflateReport report;
  return inflate_deflate_report(data, size, expected_size, out, report);
}

}  // namespace TarnwheelV4
