// The mod archive DEFLATE decoder against zlib's encoder, and hand-made
// streams for each rule a stream can break.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "mods/mod_inflate.h"

namespace TarnwheelV4 {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes make_data(const std::string& kind, size_t size) {
  Bytes out(size);
  uint32_t x = 0x12345678u;
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  static const char* const kWords[] = {"the ", "mod ", "archive ", "installs ", "into ", "a ", "folder\n",
                                       "of ", "its ", "own. "};
  if (kind == "text") {
    size_t i = 0;
    while (i < size)
      for (const char* c = kWords[next() % 10]; *c && i < size; ++c) out[i++] = static_cast<uint8_t>(*c);
  } else if (kind == "binary") {
    // Records with counters, small fields and runs of zeros.
    for (size_t i = 0; i < size; ++i) {
      const size_t record = i / 32, field = i % 32;
      out[i] = field < 4 ? static_cast<uint8_t>(record >> (8 * field))
               : field < 12 ? static_cast<uint8_t>(next() & 0x0F)
               : field < 20 ? 0
                            : static_cast<uint8_t>(field * 7 + (record & 3));
    }
  } else {
    for (auto& b : out) b = static_cast<uint8_t>(next() >> 11);
  }
  return out;
}

Bytes zlib_raw(const Bytes& data, int level, int strategy) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  Bytes out(deflateBound(&z, data.size()) + 16);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ModInflate, ZlibStreamsOfEveryStrategy) {
  const struct {
    const char* name;
    int level;
    int strategy;
  } modes[] = {
      {"default", 6, Z_DEFAULT_STRATEGY}, {"level 9", 9, Z_DEFAULT_STRATEGY}, {"filtered", 6, Z_FILTERED},
      {"huffman only", 6, Z_HUFFMAN_ONLY}, {"rle", 6, Z_RLE},                {"fixed", 6, Z_FIXED},
      {"level 0", 0, Z_DEFAULT_STRATEGY},
  };
  for (const auto& mode : modes)
    for (const char* kind : {"text", "binary", "random"})
      for (size_t size : {size_t{0}, size_t{1}, size_t{258}, size_t{70000}, size_t{300000}}) {
        SCOPED_TRACE(std::string(mode.name) + " " + kind + " " + std::to_string(size));
        const Bytes data = make_data(kind, size);
        const Bytes packed = zlib_raw(data, mode.level, mode.strategy);
        Bytes out;
        ASSERT_TRUE(inflate_deflate(packed.data(), packed.size(), data.size(), out));
        ASSERT_TRUE(out == data);
      }
}

TEST(ModInflate, SixteenMebibytes) {
  for (const char* kind : {"text", "binary", "random"}) {
    SCOPED_TRACE(kind);
    const Bytes data = make_data(kind, size_t{16} << 20);
    const Bytes packed = zlib_raw(data, 1, Z_DEFAULT_STRATEGY);
    Bytes out;
    ASSERT_TRUE(inflate_deflate(packed.data(), packed.size(), data.size(), out));
    ASSERT_TRUE(out == data);
  }
}

// Bits as a DEFLATE stream holds them: values least significant bit first,
// Huffman codes most significant bit first.
class BitWriter {
 public:
  BitWriter& bits(uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i) put((value >> i) & 1u);
    return *this;
  }
  BitWriter& code(uint32_t code, unsigned length) {
    for (unsigned i = length; i-- > 0;) put((code >> i) & 1u);
    return *this;
  }
  BitWriter& bytes(const Bytes& b) {
    while (used_ % 8) put(0);
    for (uint8_t v : b) bits(v, 8);
    return *this;
  }
  Bytes take() const { return out_; }

 private:
  void put(uint32_t bit) {
    if (used_ % 8 == 0) out_.push_back(0);
    out_.back() |= static_cast<uint8_t>(bit << (used_ % 8));
    ++used_;
  }
  Bytes out_;
  size_t used_ = 0;
};

// Fixed codes: literals 0-143 are 8 bits from 0x30, 256-279 7 bits from 0,
// 280-287 8 bits from 0xC0; distances 5 bits.
BitWriter& fixed_literal(BitWriter& w, unsigned symbol) { return w.code(0x30 + symbol, 8); }

// A dynamic block whose literal/length code holds only 'a' and end of block
// (one bit each), and whose one distance length is `distance_length`.
Bytes one_literal_dynamic(unsigned distance_length) {
  BitWriter w;
  w.bits(1, 1).bits(2, 2);
  w.bits(0, 5).bits(0, 5).bits(14, 4);  // 257 literal/length, 1 distance, 18 code length lengths
  // Code length code: 18 one bit (code 0), 0 and 1 two bits (10, 11).
  const unsigned order_lengths[18] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  for (unsigned l : order_lengths) w.bits(l, 3);
  const auto zeros = [&w](unsigned n) { w.code(0, 1).bits(n - 11, 7); };
  zeros(97);          // 0-96
  w.code(3, 2);       // 'a': length 1
  zeros(138);         // 98-235
  zeros(20);          // 236-255
  w.code(3, 2);       // end of block: length 1
  w.code(distance_length ? 3 : 2, 2);
  // 'a' then end of block.
  w.code(0, 1).code(1, 1);
  return w.take();
}

TEST(ModInflate, HandMadeStreams) {
  const Bytes abc = {'a', 'b', 'c'};
  const struct {
    const char* name;
    Bytes stream;
    size_t expected;
    InflateFailure failure;
  } cases[] = {
      {"stored abc", BitWriter().bits(1, 1).bits(0, 2).bytes({3, 0, 0xFC, 0xFF}).bytes(abc).take(), 3,
       InflateFailure::none},
      {"stored, bad NLEN", BitWriter().bits(1, 1).bits(0, 2).bytes({3, 0, 0xFC, 0xFE}).bytes(abc).take(), 3,
       InflateFailure::stored_length},
      {"stored, one byte short", BitWriter().bits(1, 1).bits(0, 2).bytes({3, 0, 0xFC, 0xFF}).bytes(abc).take(), 4,
       InflateFailure::too_short},
      {"stored, one byte long", BitWriter().bits(1, 1).bits(0, 2).bytes({3, 0, 0xFC, 0xFF}).bytes(abc).take(), 2,
       InflateFailure::too_long},
      {"stored, cut", BitWriter().bits(1, 1).bits(0, 2).bytes({3, 0, 0xFC, 0xFF}).bytes({'a'}).take(), 3,
       InflateFailure::input_ended},
      {"block type 3", BitWriter().bits(1, 1).bits(3, 2).bits(0, 13).take(), 0, InflateFailure::block_type},
      {"fixed: a, match of 3 at distance 1",
       [] { BitWriter w; w.bits(1, 1).bits(1, 2); fixed_literal(w, 'a'); w.code(1, 7).code(0, 5).code(0, 7); return w.take(); }(),
       4, InflateFailure::none},
      {"fixed: literal one past the size",
       [] { BitWriter w; w.bits(1, 1).bits(1, 2); fixed_literal(w, 'a'); fixed_literal(w, 'b'); w.code(0, 7); return w.take(); }(),
       1, InflateFailure::too_long},
      {"fixed: match one past the size",
       [] { BitWriter w; w.bits(1, 1).bits(1, 2); fixed_literal(w, 'a'); w.code(1, 7).code(0, 5).code(0, 7); return w.take(); }(),
       3, InflateFailure::too_long},
      {"fixed: symbol 286",
       [] { BitWriter w; w.bits(1, 1).bits(1, 2); w.code(0xC6, 8).code(0, 7); return w.take(); }(), 0,
       InflateFailure::bad_symbol},
      {"fixed: distance 30",
       [] { BitWriter w; w.bits(1, 1).bits(1, 2); fixed_literal(w, 'a'); w.code(1, 7).code(30, 5).code(0, 7); return w.take(); }(),
       4, InflateFailure::bad_symbol},
      {"fixed: distance past the output",
       [] { BitWriter w; w.bits(1, 1).bits(1, 2); fixed_literal(w, 'a'); w.code(1, 7).code(1, 5).code(0, 7); return w.take(); }(),
       4, InflateFailure::distance_too_far},
      {"fixed: no final block", [] { BitWriter w; w.bits(0, 1).bits(1, 2); w.code(0, 7); return w.take(); }(), 0,
       InflateFailure::input_ended},
      {"dynamic: over-subscribed code length code",
       BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(1, 3).bits(1, 3).bits(1, 3).bits(0, 3).bits(0, 32).take(),
       0, InflateFailure::bad_code},
      {"dynamic: length 16 first",
       // Code length code: 16 and 0 one bit each; 16 comes first.
       BitWriter().bits(1, 1).bits(2, 2).bits(0, 5).bits(0, 5).bits(0, 4).bits(1, 3).bits(0, 3).bits(0, 3).bits(1, 3).code(1, 1).bits(0, 32).take(),
       0, InflateFailure::bad_repeat},
      {"dynamic: one zero-length distance code", one_literal_dynamic(0), 1, InflateFailure::no_distance_code},
      {"dynamic: one one-bit distance code", one_literal_dynamic(1), 1, InflateFailure::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    InflateReport report;
    const bool ok = inflate_deflate_report(c.stream.data(), c.stream.size(), c.expected, out, report);
    EXPECT_EQ(ok, c.failure == InflateFailure::none);
    EXPECT_EQ(static_cast<int>(report.failure), static_cast<int>(c.failure));
    if (ok) {
      EXPECT_EQ(out.size(), c.expected);
    }
  }
  // The bytes the accepted ones decode to.
  Bytes out;
  const Bytes match = cases[6].stream;
  ASSERT_TRUE(inflate_deflate(match.data(), match.size(), 4, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "aaaa");
  const Bytes one_bit = one_literal_dynamic(1);
  ASSERT_TRUE(inflate_deflate(one_bit.data(), one_bit.size(), 1, out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "a");
}

TEST(ModInflate, HuffmanTables) {
  const struct {
    std::vector<uint8_t> lengths;
    bool ok;
  } cases[] = {
      {{1, 1}, true},
      {{1, 0, 2, 2}, true},
      {{2}, true},          // incomplete: accepted
      {{1, 1, 1}, false},   // over-subscribed
      {{0, 0, 0}, false},   // no codes at all
      {{16, 1}, false},     // longer than 15 bits
      {{15, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, true},
  };
  for (const auto& c : cases) {
    DeflateHuffman table;
    EXPECT_EQ(build_huffman(c.lengths, table), c.ok) << ::testing::PrintToString(c.lengths);
  }
  // A 15-bit code, past the lookup table, decodes the slow way; an unused
  // code of an incomplete table fails.
  std::vector<uint8_t> lengths = {15, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  DeflateHuffman table;
  ASSERT_TRUE(build_huffman(lengths, table));
  // Symbol 1 has the code of fifteen ones; symbol 15 the code 0.
  const Bytes ones = BitWriter().code(0x7FFF, 15).code(0, 1).take();
  DeflateBits bits{ones.data(), ones.data() + ones.size()};
  uint16_t symbol = 0;
  ASSERT_TRUE(decode_symbol(bits, table, symbol));
  EXPECT_EQ(symbol, 1);
  ASSERT_TRUE(decode_symbol(bits, table, symbol));
  EXPECT_EQ(symbol, 15);
  DeflateHuffman incomplete;
  ASSERT_TRUE(build_huffman({2}, incomplete));
  const Bytes unused = BitWriter().code(1, 2).take();
  DeflateBits b2{unused.data(), unused.data() + unused.size()};
  EXPECT_FALSE(decode_symbol(b2, incomplete, symbol));

  uint32_t value = 0;
  const Bytes word = {0x78, 0x56, 0x34, 0x12, 0xFF};
  DeflateBits b3{word.data(), word.data() + word.size()};
  ASSERT_TRUE(b3.read(32, value));
  EXPECT_EQ(value, 0x12345678u);
  ASSERT_TRUE(b3.read(3, value));
  EXPECT_EQ(value, 7u);
  EXPECT_FALSE(b3.read(6, value));
}

}  // namespace
}  // namespace TarnwheelV4
