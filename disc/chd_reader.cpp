// CHD reader: header and hunk map parsing for versions 3 to 5, the CD codecs
// and their plain counterparts, and the rebuild of sector sync, header and
// parity that the CD codecs strip. State: per open file only (the header
// and the decoded map). Invariant: every length and offset
// read from the file is checked before it is used.
#include "disc/chd_reader.h"

#include <FLAC/stream_decoder.h>
#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace PS1 {

namespace {

// One frame of a CD hunk is a sector followed by its subcode: 2352 + 96 = 2448 bytes. cd_codec
// splits and rejoins hunks in these units.
constexpr uint32_t kFrameBytes = 2448;   // sector plus subcode
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kSubcodeBytes = 96;
// These limits are tested in parse before a map is sized from the header. With 4,194,304 hunks at
// most, an expanded 12-byte-per-hunk map stays within 48 MiB.
constexpr uint32_t kMaxHunkBytes = 8u << 20;
constexpr uint32_t kMaxHunks = 1u << 22;
constexpr uint32_t kMaxMetadataEntries = 4096;

// The first character lands in the top byte, so a tag equals be32 of the same four characters in
// the file: "zlib" gives 0x7A6C6962. Casting through uint8_t keeps a signed char from spreading
// its sign bit over the higher bytes.
constexpr uint32_t tag4(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
constexpr uint32_t kZlib = tag4('z', 'l', 'i', 'b');
constexpr uint32_t kLzma = tag4('l', 'z', 'm', 'a');
constexpr uint32_t kZstd = tag4('z', 's', 't', 'd');
constexpr uint32_t kFlac = tag4('f', 'l', 'a', 'c');
constexpr uint32_t kHuff = tag4('h', 'u', 'f', 'f');
constexpr uint32_t kCdZlib = tag4('c', 'd', 'z', 'l');
constexpr uint32_t kCdLzma = tag4('c', 'd', 'l', 'z');
constexpr uint32_t kCdZstd = tag4('c', 'd', 'z', 's');
constexpr uint32_t kCdFlac = tag4('c', 'd', 'f', 'l');

uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
// Each byte is widened before the shift; a top byte of 0x80 or more shifted by 24 as a plain int
// would run into the sign bit.
uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t be48(const uint8_t* p) { return (uint64_t(be16(p)) << 32) | be32(p + 2); }
uint64_t be64(const uint8_t* p) { return (uint64_t(be32(p)) << 32) | be32(p + 4); }
void put_be16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put_be24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
// Inverse of be48: shifts run 40, 32, ... 0, and bits above the 48th are dropped.
void put_be48(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 6; ++i) p[i] = uint8_t(v >> (40 - 8 * i));
}

// CRC-16/CCITT (polynomial 0x1021, register starts at 0xFFFF): hunk and map
// checksums of version 5 files.
struct Crc16Table {
  // Entry i is what byte i leaves in the register after eight shifts, which lets crc16 take a
  // whole byte per step. For i = 1 the bit reaches 0x8000 after seven shifts and the eighth leaves
  // 0x1021.
  uint16_t t[256];
  constexpr Crc16Table() : t() {
    for (int i = 0; i < 256; ++i) {
      uint16_t r = uint16_t(i << 8);
      for (int b = 0; b < 8; ++b) r = uint16_t((r & 0x8000) ? (r << 1) ^ 0x1021 : (r << 1));
      t[i] = r;
    }
  }
};
constexpr Crc16Table kCrc16;

// Checks both decoded hunks and the expanded map. An empty input returns the start value 0xFFFF.
uint16_t crc16(const uint8_t* p, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) crc = uint16_t((crc << 8) ^ kCrc16.t[((crc >> 8) ^ p[i]) & 0xFF]);
  return crc;
}

// CD-ROM sector error correction (P and Q parity over the Mode 1 layout).
// The CD codecs drop the sync pattern and parity of sectors whose parity was
// intact and rebuild them here.
struct EccTables {
  // Table f doubles a byte in the field, and b undoes x ^ 2x, which is a division by 3. For i =
  // 0x80, 0x100 ^ 0x11D = 0x1D, so f[0x80] = 0x1D and b[0x9D] = 0x80. Multiplying by 3 maps no two
  // bytes to the same value, so the loop fills every entry of b.
  uint8_t f[256];
  uint8_t b[256];
  constexpr EccTables() : f(), b() {
    for (int i = 0; i < 256; ++i) {
      const int j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
      f[i] = uint8_t(j);
      b[i ^ j] = uint8_t(i);
    }
  }
};
constexpr EccTables kEcc;

// Multiplies each of the eight bytes of x by the field's generator (x^8 +
// x^4 + x^3 + x^2 + 1), as the table f does one byte at a time.
inline uint64_t gf_mul2_x8(uint64_t x) {
  // The first mask clears each byte's top bit so the shift cannot leak into its neighbour. The
  // second moves those top bits to bit 0, where multiplying by 0x1D puts the reduction in just the
  // bytes that had one: 0x80 becomes 0x1D. No carry crosses bytes, because 0x1D fits in one.
  return ((x & 0x7F7F7F7F7F7F7F7Full) << 1) ^ (((x >> 7) & 0x0101010101010101ull) * 0x1Du);
}

// memcpy allows any alignment. The word is in host byte order, which does not matter here: the
// bytes are processed independently and copied back out the same way.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Each parity column is a polynomial evaluated by Horner's rule: a = (a ^ v)
// times the generator, per byte of the column, and b the plain XOR. Doing
// eight columns per 64-bit word keeps the rebuild off the per-byte table
// chain, which made parity the larger part of a CHD sector read.
// P parity: 86 columns of 24 bytes, column m at m + 86k.
void ecc_p(const uint8_t* src, uint8_t* dest) {
  // Eleven words hold 88 columns, two more than the 86 in use. Both accumulators start at zero, so
  // an all-zero column yields zero parity.
  uint64_t a[11] = {}, b[11] = {};
  for (int k = 0; k < 24; ++k) {
    // The eleventh word reads two bytes past the row (inside the sector);
    // their columns are dropped below.
    const uint8_t* row = src + 86 * k;
    for (int j = 0; j < 11; ++j) {
      const uint64_t v = load64(row + 8 * j);
      a[j] = gf_mul2_x8(a[j] ^ v);
      b[j] ^= v;
    }
  }
  uint8_t ab[88], bb[88];
  std::memcpy(ab, a, sizeof ab);
  std::memcpy(bb, b, sizeof bb);
  for (int m = 0; m < 86; ++m) {
    // Solves for two parity bytes p and q that make the column's XOR zero and its weighted sum
    // zero, with p weighted 2 and q weighted 1. The column bytes weigh 4 and up after one more
    // doubling through f. Since q = p ^ bb, the weighted sum reduces to 3p = f[ab] ^ bb, and table
    // b divides by 3.
    const uint8_t p = kEcc.b[kEcc.f[ab[m]] ^ bb[m]];
    dest[m] = p;
    dest[m + 86] = p ^ bb[m];
  }
}

// Q parity: 52 columns of 43 bytes along the diagonals, byte pair c (columns
// 2c and 2c + 1) of step k at 2 * ((43c + 44k) mod 1118).
void ecc_q(const uint8_t* src, uint8_t* dest) {
  uint64_t a[7] = {}, b[7] = {};
  for (int k = 0; k < 43; ++k) {
    // A diagonal's bytes are not adjacent, so they are gathered into a row first. Only 52 of the
    // 56 bytes are filled; the last four stay zero and their columns are never written out.
    uint8_t row[56] = {};
    // w counts byte pairs, not bytes. Both w and the step of 43 are below 1118, so one subtraction
    // is enough to wrap: at k = 1, c = 25 the index is 44 + 1075 = 1119, which becomes 1, or byte
    // offset 2.
    int w = (44 * k) % 1118;
    for (int c = 0; c < 26; ++c) {
      std::memcpy(row + 2 * c, src + 2 * w, 2);
      w += 43;
      if (w >= 1118) w -= 1118;
    }
    for (int j = 0; j < 7; ++j) {
      const uint64_t v = load64(row + 8 * j);
      a[j] = gf_mul2_x8(a[j] ^ v);
      b[j] ^= v;
    }
  }
  uint8_t ab[56], bb[56];
  std::memcpy(ab, a, sizeof ab);
  std::memcpy(bb, b, sizeof bb);
  for (int m = 0; m < 52; ++m) {
    // Same two equations as in ecc_p, solved for the two bytes that extend this diagonal.
    const uint8_t q = kEcc.b[kEcc.f[ab[m]] ^ bb[m]];
    dest[m] = q;
    dest[m + 52] = q ^ bb[m];
  }
}

// Mode 2 parity is computed as if the four header bytes (12-15) were zero,
// so that it survives a change of address; Mode 1 parity covers the header.
// The real header is put back after the parity is rebuilt.
void ecc_generate(uint8_t* sector) {
  uint8_t header[4];
  std::memcpy(header, sector + 12, sizeof header);
  // Byte 15, the last of the four saved, is the sector's mode. The clearing has to come before
  // both parity passes, since each of them starts reading at byte 12.
  if (header[3] == 2) std::memset(sector + 12, 0, sizeof header);
  // P must come first. Q covers 1118 pairs, or 2236 bytes from offset 12, which is the 2064 data
  // bytes plus the 172 P bytes just written; it ends exactly where its own parity starts, at
  // 0x8C8.
  ecc_p(sector + 0xC, sector + 0x81C);
  ecc_q(sector + 0xC, sector + 0x8C8);
  std::memcpy(sector + 12, header, sizeof header);
}

// These 12 bytes lie before the area the parity covers, so restoring them has no effect on the
// parity values.
constexpr uint8_t kSync[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// MSB-first bit reader; reads past the end give zero bits and mark overflow.
struct BitReader {
  // The reader borrows the bytes, which must outlive it. It loads ahead of what is consumed, so
  // next can pass len without an error; only used decides whether the stream was overrun.
  const uint8_t* p;
  size_t len;
  size_t next = 0;      // next byte to load
  uint64_t acc = 0;     // bits left-aligned
  int have = 0;         // valid bits in acc
  uint64_t used = 0;    // bits consumed
  bool overflow = false;

  // Takes 0 to 32 bits. Zero is handled apart because a shift by 64 is undefined. The refill
  // leaves at least 57 valid bits, so 32 are available even after earlier odd-sized reads.
  uint32_t peek(int bits) {
    if (bits == 0) return 0;
    while (have <= 56) {
      const uint64_t b = next < len ? p[next] : 0;
      ++next;
      acc |= b << (56 - have);
      have += 8;
    }
    return uint32_t(acc >> (64 - bits));
  }
  // Overflow is raised here and not in peek, because a table lookup near the end may look at more
  // bits than the code uses. With one byte of input, peek(16) then remove(8) is fine, and one more
  // removed bit sets the flag. It stays set, so callers may test it once after a batch of reads.
  void remove(int bits) {
    acc <<= bits;
    have -= bits;
    used += uint64_t(bits);
    if (used > uint64_t(len) * 8) overflow = true;
  }
  uint32_t read(int bits) {
    const uint32_t v = peek(bits);
    remove(bits);
    return v;
  }
};

// Canonical Huffman decoder as the CHD format uses it: codes are assigned
// from the longest length down, and a lookup table of MaxBits indexes them.
template <uint32_t Codes, int MaxBits>
class Huffman {
 public:
  // The table has one entry for each MaxBits-wide pattern: 256 for the hunk map, 65,536 for the
  // byte codec.
  Huffman() : table_(size_t(1) << MaxBits) {}

  // Code lengths sent directly, with 1 as an escape for runs (hunk maps).
  bool import_rle(BitReader& br) {
    // The field width follows MaxBits; the map's 8-bit tree uses 4-bit fields. The fields 1, 5, 2
    // mean length 5 for 2 + 3 = 5 symbols, while 1, 1 means a single length of 1.
    const int width = MaxBits >= 16 ? 5 : MaxBits >= 8 ? 4 : 3;
    uint32_t cur = 0;
    while (cur < Codes) {
      uint32_t bits = br.read(width);
      if (bits != 1) {
        len_[cur++] = uint8_t(bits);
      } else {
        bits = br.read(width);
        if (bits == 1) {
          len_[cur++] = 1;
        } else {
          uint32_t rep = br.read(width) + 3;
          // A run past the last symbol is rejected before the copy, which would otherwise write
          // beyond len_.
          if (rep + cur > Codes) return false;
          while (rep--) len_[cur++] = uint8_t(bits);
        }
      }
      // Past the end the reader supplies zeros, which would pass for unused codes; stopping here
      // keeps a truncated tree from being accepted.
      if (br.overflow) return false;
    }
    return build();
  }

  // Code lengths coded by a small Huffman tree of their own (the huff codec).
  bool import_huffman(BitReader& br) {
    // The helper tree has 24 symbols: 0 announces a run, and symbol v stands for code length v -
    // 1. Its own lengths are 3-bit fields.
    Huffman<24, 6> small;
    small.len_[0] = uint8_t(br.read(3));
    const uint32_t start = br.read(3) + 1;
    uint32_t count = 0;
    for (uint32_t i = 1; i < 24; ++i) {
      // Symbols 1 to start - 1 are unused and take no bits from the stream. A field of 7 ends the
      // list, leaving the remaining lengths at zero.
      if (i < start || count == 7) {
        small.len_[i] = 0;
      } else {
        count = br.read(3);
        small.len_[i] = uint8_t(count == 7 ? 0 : count);
      }
    }
    if (!small.build()) return false;
    int rle_bits = 0;
    // Counts the bits needed for the longest run extension. With 256 codes, 247 needs 8 bits.
    for (uint32_t t = Codes - 9; t != 0; t >>= 1) ++rle_bits;
    uint32_t cur = 0;
    uint8_t last = 0;
    while (cur < Codes) {
      const int v = small.decode(br);
      if (v < 0 || br.overflow) return false;
      if (v != 0) {
        // A length can come out as high as 22 here; build rejects those above MaxBits.
        len_[cur++] = last = uint8_t(v - 1);
      } else {
        // Repeats the previous length, which is zero before the first one is seen. Field values 0
        // to 6 give 2 to 8 repeats; 7 gives 9 plus the extension, so an extension of 20 makes 29.
        // Unlike import_rle, a run that is too long is cut at the last symbol.
        uint32_t n = br.read(3) + 2;
        if (n == 7 + 2) n += br.read(rle_bits);
        for (; n != 0 && cur < Codes; --n) len_[cur++] = last;
      }
    }
    return !br.overflow && build();
  }

  // Returns -1 for a bit pattern no code covers.
  int decode(BitReader& br) {
    // The lookup takes MaxBits bits, but only the matched code's own length is consumed. A code
    // that ran past the input still returns a symbol, so callers must also check br.overflow.
    const Entry e = table_[br.peek(MaxBits)];
    if (e.bits == 0) return -1;
    br.remove(e.bits);
    return e.symbol;
  }

 private:
  // import_huffman fills the private lengths of a Huffman<24, 6> and calls its build, which is a
  // different class to the compiler.
  template <uint32_t, int>
  friend class Huffman;
  struct Entry {
    uint16_t symbol = 0;
    uint8_t bits = 0;
  };

  // Turns len_ into the lookup table, and must run after each change of lengths. For lengths 1, 2,
  // 2 with MaxBits 8, the two-bit codes are 00 and 01 and the one-bit code is 1, filling entries
  // 0-63, 64-127 and 128-255.
  bool build() {
    uint32_t histo[33] = {};
    for (uint32_t i = 0; i < Codes; ++i) {
      // Also keeps the index inside histo and the shift below from going negative.
      if (len_[i] > MaxBits) return false;
      histo[len_[i]]++;
    }
    uint32_t start = 0;
    for (int len = 32; len > 0; --len) {
      // Codes of one length, together with the prefixes used by longer ones, must pair up to form
      // the next shorter prefixes, so an odd total is an invalid tree. Length 1 is exempt, which
      // admits a tree with a single one-bit code. histo[len] changes from a count to the first
      // code of that length.
      const uint32_t next = (start + histo[len]) >> 1;
      if (len != 1 && next * 2 != start + histo[len]) return false;
      histo[len] = start;
      start = next;
    }
    // Clearing first drops an earlier tree's entries; patterns that no code claims keep bits = 0,
    // and decode reports them as -1.
    std::fill(table_.begin(), table_.end(), Entry{});
    for (uint32_t i = 0; i < Codes; ++i) {
      if (len_[i] == 0) continue;
      const uint32_t code = histo[len_[i]]++;
      const int shift = MaxBits - len_[i];
      const uint64_t first = uint64_t(code) << shift;
      const uint64_t count = uint64_t(1) << shift;
      // Lengths that claim more code space than exists would run off the table's end.
      if (first + count > table_.size()) return false;
      for (uint64_t k = 0; k < count; ++k) table_[size_t(first + k)] = Entry{uint16_t(i), len_[i]};
    }
    return true;
  }

  uint8_t len_[Codes] = {};
  std::vector<Entry> table_;
};

using MapHuffman = Huffman<16, 8>;
using ByteHuffman = Huffman<256, 16>;

// Values 0 to 3 select a slot in header.compressors. Those from kRleSmall up occur only in the
// packed map: decode_v5_map resolves them, so read_hunk_v5 meets nothing above kTypeParent.
enum MapType : uint8_t {
  kType0 = 0,
  kType3 = 3,
  kTypeNone = 4,
  kTypeSelf = 5,
  kTypeParent = 6,
  kRleSmall = 7,
  kRleLarge = 8,
  kSelf0 = 9,
  kSelf1 = 10,
  kParentSelf = 11,
  kParent0 = 12,
  kParent1 = 13,
};

// Dictionary size the compressor chose for a hunk of `bytes` (level 9,
// shrunk to the smallest 2<<i or 3<<i that holds the hunk).
uint32_t lzma_dict_size(uint32_t bytes) {
  // Eight CD sectors are 18,816 bytes: 16,384 is too small, so the result is 3 << 13 = 24,576. The
  // starting value of 64 MiB is returned only for sizes at or above it, beyond the hunk limit.
  uint32_t dict = 1u << 26;
  if (dict > bytes) {
    for (int i = 11; i <= 30; ++i) {
      if (bytes <= (2u << i)) return 2u << i;
      if (bytes <= (3u << i)) return 3u << i;
    }
  }
  return dict;
}

// State shared by the decoder callbacks during one flac_decode call. The pointers are borrowed,
// and the initializer there is positional, so the order of the fields matters.
struct FlacRun {
  const uint8_t* header;
  size_t header_len;
  const uint8_t* data;
  size_t data_len;
  size_t offset = 0;  // over header then data
  uint8_t* out;
  uint32_t samples_wanted;  // stereo sample pairs
  bool big_endian;
  uint32_t samples_done = 0;
  bool bad = false;
};

// Presents the made-up stream header and the hunk's frames as one continuous stream; a single
// request may span both.
FLAC__StreamDecoderReadStatus flac_read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                        void* client) {
  auto* run = static_cast<FlacRun*>(client);
  const size_t total = run->header_len + run->data_len;
  size_t n = 0;
  while (n < *bytes && run->offset < total) {
    if (run->offset < run->header_len) {
      const size_t take = std::min(*bytes - n, run->header_len - run->offset);
      std::memcpy(buffer + n, run->header + run->offset, take);
      n += take;
      run->offset += take;
    } else {
      const size_t at = run->offset - run->header_len;
      const size_t take = std::min(*bytes - n, run->data_len - at);
      std::memcpy(buffer + n, run->data + at, take);
      n += take;
      run->offset += take;
    }
  }
  *bytes = n;
  // Zero bytes means both parts are used up.
  return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

// libFLAC needs this callback to report a decode position, which it derives by subtracting the
// input it has buffered but not used. flac_decode depends on that to find where the frames end.
FLAC__StreamDecoderTellStatus flac_tell(const FLAC__StreamDecoder*, FLAC__uint64* pos, void* client) {
  *pos = static_cast<FlacRun*>(client)->offset;
  return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderWriteStatus flac_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                          const FLAC__int32* const buffer[], void* client) {
  auto* run = static_cast<FlacRun*>(client);
  // The output loop assumes two channels of 16 bits, and would read a missing channel or cut
  // samples otherwise.
  if (frame->header.channels != 2 || frame->header.bits_per_sample != 16) {
    run->bad = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // CD sectors are coded as big-endian samples; the plain codec says.
  const int hi = run->big_endian ? 0 : 1;
  // Both limits matter: a block can hold more samples than the output still needs, and the excess
  // is dropped so that out is not overrun.
  for (uint32_t s = 0; s < frame->header.blocksize && run->samples_done < run->samples_wanted; ++s) {
    uint8_t* o = run->out + size_t(run->samples_done) * 4;
    for (int ch = 0; ch < 2; ++ch) {
      const uint16_t v = uint16_t(buffer[ch][s]);
      // Sample 0x1234 is stored as 12 34 when big_endian is set, and as 34 12 otherwise.
      o[ch * 2 + hi] = uint8_t(v >> 8);
      o[ch * 2 + (1 - hi)] = uint8_t(v);
    }
    ++run->samples_done;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC may go on after an error such as a bad frame checksum; the flag makes flac_decode reject
// the hunk.
void flac_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* client) {
  static_cast<FlacRun*>(client)->bad = true;
}

}  // namespace

// An open file with its codec states and work buffers. These are created on demand and reused from
// hunk to hunk, so even reads change the object and two threads must not use one handle at the
// same time.
struct ChdFile {
  int fd = -1;
  std::vector<uint8_t> mem;
  bool in_memory = false;
  uint64_t file_size = 0;
  ChdHeader header;
  // File offset of the first metadata entry; zero means there is none.
  uint64_t meta_offset = 0;
  enum class Map { V5Compressed, V5Plain, V34 } map_kind = Map::V5Compressed;
  uint32_t v34_compression = 0;
  std::vector<uint8_t> map;  // 12 (v5 compressed), 4 (v5 plain) or 16 (v3/v4) bytes per hunk
  std::vector<uint8_t> comp;     // compressed bytes of one hunk
  // cd_codec decodes here first, because the planes have to be interleaved into the caller's
  // buffer afterwards.
  std::vector<uint8_t> scratch;  // sector and subcode planes of a CD hunk
  z_stream z{};
  bool z_ready = false;
  // The static initializer lets the destructor call lzma_end even if no LZMA hunk was read.
  lzma_stream lz = LZMA_STREAM_INIT;
  ZSTD_DCtx* zs = nullptr;
  FLAC__StreamDecoder* flac = nullptr;
  // Allocated at the first huff hunk because its table is large; each import rewrites every length
  // before decoding.
  std::unique_ptr<ByteHuffman> huff;

  ~ChdFile() {
    if (fd >= 0) close(fd);
    if (z_ready) inflateEnd(&z);
    lzma_end(&lz);
    if (zs) ZSTD_freeDCtx(zs);
    if (flac) FLAC__stream_decoder_delete(flac);
  }

  // Single entry point for file data. Comparing len with file_size - offset, after offset itself
  // has passed, avoids the wrap that offset + len could have.
  bool read_at(uint64_t offset, void* dst, size_t len) {
    if (offset > file_size || len > file_size - offset) return false;
    if (in_memory) {
      if (len) std::memcpy(dst, mem.data() + offset, len);
      return true;
    }
    auto* p = static_cast<uint8_t*>(dst);
    while (len > 0) {
      // pread may return fewer bytes than asked, hence the loop, and leaves the descriptor's
      // position alone. A result of 0 means the file is now shorter than when it was opened, and
      // counts as failure.
      const ssize_t n = pread(fd, p, len, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      p += n;
      len -= size_t(n);
      offset += uint64_t(n);
    }
    return true;
  }

  bool inflate_raw(const uint8_t* src, size_t srclen, uint8_t* dst, size_t dstlen) {
    if (!z_ready) {
      // Negative window bits select raw deflate, without the zlib header and checksum. The state
      // is set up once and only reset for later hunks, which saves allocating it again.
      if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
      z_ready = true;
    } else if (inflateReset(&z) != Z_OK) {
      return false;
    }
    z.next_in = const_cast<Bytef*>(src);
    z.avail_in = uInt(srclen);
    z.next_out = dst;
    z.avail_out = uInt(dstlen);
    z.total_out = 0;
    inflate(&z, Z_FINISH);
    // Success means the output was filled exactly; the return code of inflate is not consulted.
    return z.total_out == dstlen;
  }

  bool lzma_raw(const uint8_t* src, size_t srclen, uint8_t* dst, size_t dstlen, uint32_t config_bytes) {
    // A raw LZMA stream carries no header, so the decoder has to be given the dictionary size and
    // the lc, lp and pb values the encoder used.
    lzma_options_lzma opt{};
    opt.dict_size = lzma_dict_size(config_bytes);
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_raw_decoder(&lz, filters) != LZMA_OK) return false;
    lz.next_in = src;
    lz.avail_in = srclen;
    lz.next_out = dst;
    lz.avail_out = dstlen;
    // The stream has no end marker: it ends when the hunk is full.
    while (lz.avail_out > 0) {
      // Truncated or damaged input makes lzma_code return something other than LZMA_OK, which ends
      // the loop with output space left and so reports failure.
      const lzma_ret r = lzma_code(&lz, LZMA_FINISH);
      if (r != LZMA_OK) break;
    }
    return lz.avail_out == 0;
  }

  bool zstd(const uint8_t* src, size_t srclen, uint8_t* dst, size_t dstlen) {
    if (!zs && !(zs = ZSTD_createDCtx())) return false;
    const size_t r = ZSTD_decompressDCtx(zs, dst, dstlen, src, srclen);
    // A frame that decodes without error but to a shorter length is also refused.
    return !ZSTD_isError(r) && r == dstlen;
  }

  // Returns the number of compressed bytes the FLAC frames used, or -1.
  long flac_decode(const uint8_t* src, size_t srclen, uint8_t* dst, uint32_t bytes, uint32_t max_block,
                   bool big_endian) {
    // The frames are stored without a FLAC stream header, which libFLAC requires, so one is put
    // together here and served first by flac_read.
    if (!flac && !(flac = FLAC__stream_decoder_new())) return -1;
    // Counts stereo pairs of 4 bytes, then halves until within the limit. Eight CD sectors give
    // 18,816 / 4 = 4704, halved once to 2352.
    uint32_t block = bytes / 4;
    while (block > max_block) block /= 2;
    uint8_t header[0x2a] = {0x66, 0x4C, 0x61, 0x43, 0x80, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x0A, 0xC4, 0x42, 0xF0, 0x00, 0x00, 0x00, 0x00};
    // The block size goes in twice, as the stream's smallest and largest.
    header[0x08] = header[0x0a] = uint8_t(block >> 8);
    header[0x09] = header[0x0b] = uint8_t(block);
    FlacRun run{header, sizeof header, src, srclen, 0, dst, bytes / 4, big_endian};
    if (FLAC__stream_decoder_init_stream(flac, flac_read, nullptr, flac_tell, nullptr, nullptr, flac_write, nullptr,
                                         flac_error, &run) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return -1;
    long used = -1;
    // Each step handles one metadata block or one frame. The guard bounds the loop even if steps
    // succeed without delivering samples.
    for (uint32_t guard = 0; guard < run.samples_wanted + 8 && run.samples_done < run.samples_wanted; ++guard) {
      if (!FLAC__stream_decoder_process_single(flac) || run.bad) break;
      const auto st = FLAC__stream_decoder_get_state(flac);
      if (st == FLAC__STREAM_DECODER_END_OF_STREAM || st == FLAC__STREAM_DECODER_ABORTED) break;
    }
    // The position counts from the start of the made-up header, so its size is subtracted to get
    // the bytes used in src. A result is given only if every wanted sample arrived.
    FLAC__uint64 pos = 0;
    if (!run.bad && run.samples_done == run.samples_wanted && FLAC__stream_decoder_get_decode_position(flac, &pos) &&
        pos >= sizeof header && pos - sizeof header <= srclen)
      used = long(pos - sizeof header);
    // Returns the decoder to its uninitialised state after success and failure alike; without it
    // the next init call would be refused.
    FLAC__stream_decoder_finish(flac);
    return used;
  }

  bool plain_codec(uint32_t codec, const uint8_t* src, size_t srclen, uint8_t* dst, uint32_t dstlen) {
    switch (codec) {
      case kZlib:
        return inflate_raw(src, srclen, dst, dstlen);
      case kLzma:
        return lzma_raw(src, srclen, dst, dstlen, dstlen);
      case kZstd:
        return zstd(src, srclen, dst, dstlen);
      case kHuff: {
        if (!huff) huff = std::make_unique<ByteHuffman>();
        BitReader br{src, srclen};
        if (!huff->import_huffman(br)) return false;
        // The loop ends after dstlen symbols whatever the input, since the reader supplies zeros
        // past the end; one overflow test afterwards is enough.
        for (uint32_t i = 0; i < dstlen; ++i) {
          const int v = huff->decode(br);
          if (v < 0) return false;
          dst[i] = uint8_t(v);
        }
        return !br.overflow;
      }
      case kFlac:
        // One byte names the sample byte order, then the FLAC frames.
        if (srclen < 1 || (src[0] != 'L' && src[0] != 'B') || dstlen % 4 != 0) return false;
        // Nothing follows the frames in this format, so the byte count only serves to tell success
        // from failure.
        return flac_decode(src + 1, srclen - 1, dst, dstlen, 2048, src[0] == 'B') >= 0;
      default:
        return false;
    }
  }

  // A CD hunk is stored as two streams, all its sectors and then all its subcode, which are
  // decoded separately and interleaved again frame by frame.
  bool cd_codec(uint32_t codec, const uint8_t* src, size_t srclen, uint8_t* dst, uint32_t dstlen) {
    if (dstlen % kFrameBytes != 0) return false;
    const uint32_t frames = dstlen / kFrameBytes;
    const uint32_t sector_bytes = frames * kSectorBytes;
    const uint32_t sub_bytes = frames * kSubcodeBytes;
    scratch.resize(size_t(frames) * kFrameBytes);
    uint8_t* sectors = scratch.data();
    uint8_t* subcode = sectors + sector_bytes;
    size_t ecc_bytes = 0;
    if (codec == kCdFlac) {
      // This layout has no header giving the length of the audio part: the subcode starts where
      // the FLAC frames stopped. ecc_bytes stays 0, so the sync and parity step below is skipped.
      const long used = flac_decode(src, srclen, sectors, sector_bytes, kSectorBytes, true);
      if (used < 0) return false;
      if (!inflate_raw(src + used, srclen - size_t(used), subcode, sub_bytes)) return false;
    } else {
      // The header is a bitmap with one bit per frame, then the length of the sector stream. Eight
      // frames (19,584 bytes) take 1 + 2 bytes; 27 frames (66,096 bytes) take 4 + 3.
      const size_t len_bytes = dstlen < 65536 ? 2 : 3;
      ecc_bytes = (frames + 7) / 8;
      const size_t header_bytes = ecc_bytes + len_bytes;
      if (srclen < header_bytes) return false;
      // With three length bytes 01 23 45, be16 gives 0x0123 and the next line extends it to
      // 0x012345.
      size_t base_len = be16(src + ecc_bytes);
      if (len_bytes > 2) base_len = (base_len << 8) | src[ecc_bytes + 2];
      // header_bytes is already known to fit, so the subtraction cannot wrap, and sub_len below
      // cannot either.
      if (base_len > srclen - header_bytes) return false;
      const uint8_t* base = src + header_bytes;
      const uint8_t* sub = base + base_len;
      const size_t sub_len = srclen - header_bytes - base_len;
      bool ok = false;
      if (codec == kCdZlib) {
        ok = inflate_raw(base, base_len, sectors, sector_bytes) && inflate_raw(sub, sub_len, subcode, sub_bytes);
      } else if (codec == kCdLzma) {
        ok = lzma_raw(base, base_len, sectors, sector_bytes, sector_bytes) &&
             inflate_raw(sub, sub_len, subcode, sub_bytes);
      } else if (codec == kCdZstd) {
        ok = zstd(base, base_len, sectors, sector_bytes) && zstd(sub, sub_len, subcode, sub_bytes);
      }
      if (!ok) return false;
    }
    for (uint32_t f = 0; f < frames; ++f) {
      uint8_t* out = dst + size_t(f) * kFrameBytes;
      std::memcpy(out, sectors + size_t(f) * kSectorBytes, kSectorBytes);
      std::memcpy(out + kSectorBytes, subcode + size_t(f) * kSubcodeBytes, kSubcodeBytes);
      // Bits count from the lowest: frame 10 is bit 2 of byte 1. The sector must already be in
      // place, because the parity is computed from its contents in out.
      if (ecc_bytes && (src[f / 8] & (1u << (f % 8)))) {
        std::memcpy(out, kSync, sizeof kSync);
        ecc_generate(out);
      }
    }
    return true;
  }

  // Output is a whole hunk, so dst must have room for header.hunk_bytes.
  bool decompress(uint32_t codec, const uint8_t* src, size_t srclen, uint8_t* dst) {
    const uint32_t len = header.hunk_bytes;
    switch (codec) {
      case kCdZlib:
      case kCdLzma:
      case kCdZstd:
      case kCdFlac:
        return cd_codec(codec, src, srclen, dst, len);
      default:
        return plain_codec(codec, src, srclen, dst, len);
    }
  }

  bool read_compressed(uint64_t offset, uint32_t length) {
    // Bounds the allocation before the length from the map is used. A 19,584-byte hunk allows up
    // to 104,704 bytes; at the largest hunk size the sum still fits in 32 bits.
    if (length > header.hunk_bytes * 2u + 65536u) return false;
    comp.resize(length);
    return read_at(offset, comp.data(), length);
  }

  ChdError read_hunk_v5(uint32_t hunk, uint8_t* dst);
  ChdError read_hunk_v34(uint32_t hunk, uint8_t* dst);
  ChdError parse();
  ChdError decode_v5_map(uint64_t map_offset);
};

// Expands the packed map into 12-byte entries: type, 3-byte length, 6-byte offset, 2-byte
// checksum. The bit stream holds the types of all hunks first and their fields after, so two
// passes in that order are needed.
ChdError ChdFile::decode_v5_map(uint64_t map_offset) {
  uint8_t mh[16];
  if (!read_at(map_offset, mh, sizeof mh)) return CHDERR_INVALID_FILE;
  const uint32_t map_bytes = be32(mh);
  const uint64_t first_offset = be48(mh + 4);
  const uint16_t map_crc = be16(mh + 10);
  const int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
  // BitReader::read can deliver at most 32 bits at a time.
  if (length_bits > 32 || self_bits > 32 || parent_bits > 32) return CHDERR_INVALID_DATA;
  const uint32_t hunks = header.hunk_count;
  // At most a code, a 24-bit length and a checksum per hunk after the tree.
  if (map_bytes > file_size || uint64_t(map_bytes) > uint64_t(hunks) * 12 + 4096) return CHDERR_INVALID_DATA;
  std::vector<uint8_t> packed(map_bytes);
  if (!read_at(map_offset + 16, packed.data(), map_bytes)) return CHDERR_INVALID_FILE;
  // A run-length code covers at most 273 hunks with three symbols of at least
  // one bit each: a map this short cannot describe more hunks than that.
  if (uint64_t(hunks) > (uint64_t(map_bytes) * 8 + 8) * 273) return CHDERR_INVALID_DATA;

  BitReader br{packed.data(), packed.size()};
  MapHuffman huff;
  if (!huff.import_rle(br)) return CHDERR_INVALID_DATA;
  map.assign(size_t(hunks) * 12, 0);
  uint32_t repeat = 0;
  // The type a run repeats. The run codes leave it unchanged, so consecutive runs continue the
  // same type.
  uint8_t last = 0;
  for (uint32_t h = 0; h < hunks; ++h) {
    if (repeat > 0) {
      map[size_t(h) * 12] = last;
      --repeat;
      continue;
    }
    const int v = huff.decode(br);
    if (v < 0 || br.overflow) return CHDERR_INVALID_DATA;
    if (v == kRleSmall) {
      const int n = huff.decode(br);
      if (n < 0) return CHDERR_INVALID_DATA;
      map[size_t(h) * 12] = last;
      // This hunk takes the type now and the count covers those after it: n = 3 gives 5 more, 6 in
      // all. A count reaching past the last hunk is simply left unused.
      repeat = 2 + uint32_t(n);
    } else if (v == kRleLarge) {
      const int hi = huff.decode(br);
      const int lo = huff.decode(br);
      if (hi < 0 || lo < 0) return CHDERR_INVALID_DATA;
      map[size_t(h) * 12] = last;
      // Two symbols form an 8-bit count: hi = 1 and lo = 4 give 18 + 16 + 4 = 38 further hunks.
      repeat = 2 + 16 + (uint32_t(hi) << 4) + uint32_t(lo);
    } else {
      map[size_t(h) * 12] = last = uint8_t(v);
    }
  }
  // Stored data lies back to back in hunk order, so the stream gives lengths only and offsets are
  // summed. From 1000, lengths 300 and 200 give offsets 1000 and 1300. References occupy no space
  // and leave cur alone.
  uint64_t cur = first_offset;
  uint64_t last_self = 0, last_parent = 0;
  const uint32_t hb = header.hunk_bytes;
  for (uint32_t h = 0; h < hunks; ++h) {
    uint8_t* e = &map[size_t(h) * 12];
    uint64_t offset = cur;
    uint32_t length = 0;
    uint16_t crc = 0;
    switch (e[0]) {
      case 0:
      case 1:
      case 2:
      case 3:
        // The length comes before the checksum in the stream, so the order of these reads is
        // fixed.
        length = br.read(length_bits);
        cur += length;
        crc = uint16_t(br.read(16));
        break;
      case kTypeNone:
        // An uncompressed hunk has the full size, so the stream holds just its checksum.
        length = hb;
        cur += length;
        crc = uint16_t(br.read(16));
        break;
      case kTypeSelf:
        // For a self reference the offset field is a hunk number, not a file position.
        last_self = offset = br.read(self_bits);
        break;
      case kTypeParent:
        last_parent = offset = br.read(parent_bits);
        break;
      case kSelf1:
        // Short form for a run of copied hunks: after a reference to hunk 40, this one means 41.
        // The increment must precede the shared code, which uses last_self as it stands.
        ++last_self;
        [[fallthrough]];
      case kSelf0:
        // The short form is replaced by the general type, both for read_hunk_v5 and because the
        // map checksum covers the expanded entries.
        e[0] = kTypeSelf;
        offset = last_self;
        break;
      case kParentSelf:
        e[0] = kTypeParent;
        if (header.unit_bytes == 0) return CHDERR_INVALID_DATA;
        // Parent positions are counted in units. Hunk 3 with 19,584-byte hunks and 2448-byte units
        // gives 24, and a following kParent1 adds 8.
        last_parent = offset = uint64_t(h) * hb / header.unit_bytes;
        break;
      case kParent1:
        if (header.unit_bytes == 0) return CHDERR_INVALID_DATA;
        last_parent += hb / header.unit_bytes;
        [[fallthrough]];
      case kParent0:
        e[0] = kTypeParent;
        offset = last_parent;
        break;
      default:
        return CHDERR_INVALID_DATA;
    }
    // Byte order and layout must stay exactly this, since the checksum below is taken over these
    // bytes.
    put_be24(e + 1, length);
    put_be48(e + 4, offset);
    put_be16(e + 10, crc);
  }
  // One test covers the whole second pass: its length is fixed by hunks, and reads past the end
  // only give zeros.
  if (br.overflow) return CHDERR_INVALID_DATA;
  if (crc16(map.data(), map.size()) != map_crc) return CHDERR_INVALID_DATA;
  return CHDERR_NONE;
}

// Reads the common 16 bytes first, as the version decides how long the rest is and where its
// fields lie. Sizes are range-checked before a map is allocated from them.
ChdError ChdFile::parse() {
  uint8_t h[124];
  if (file_size < 16 || !read_at(0, h, 16)) return CHDERR_INVALID_FILE;
  if (std::memcmp(h, "MComprHD", 8) != 0) return CHDERR_INVALID_FILE;
  const uint32_t length = be32(h + 8);
  const uint32_t version = be32(h + 12);
  header.version = version;
  uint64_t map_offset = 0;
  if (version == 5) {
    if (length != 124 || !read_at(0, h, 124)) return CHDERR_INVALID_FILE;
    for (int i = 0; i < 4; ++i) header.compressors[i] = be32(h + 16 + 4 * i);
    header.logical_bytes = be64(h + 32);
    map_offset = be64(h + 40);
    meta_offset = be64(h + 48);
    header.hunk_bytes = be32(h + 56);
    header.unit_bytes = be32(h + 60);
    // A nonzero byte in this field names a parent file, which this reader does not support.
    for (int i = 0; i < 20; ++i)
      if (h[104 + i] != 0) return CHDERR_REQUIRES_PARENT;
  } else if (version == 3 || version == 4) {
    const uint32_t want = version == 3 ? 120 : 108;
    if (length != want || !read_at(0, h, want)) return CHDERR_INVALID_FILE;
    if (be32(h + 16) & 1) return CHDERR_REQUIRES_PARENT;
    v34_compression = be32(h + 20);
    header.hunk_count = be32(h + 24);
    header.logical_bytes = be64(h + 28);
    meta_offset = be64(h + 36);
    header.hunk_bytes = be32(h + (version == 3 ? 76 : 44));
    // These headers have no unit size, so a unit is taken to be a whole hunk.
    header.unit_bytes = header.hunk_bytes;
    map_offset = want;
  } else {
    return CHDERR_UNSUPPORTED_VERSION;
  }
  // Must precede the division below, which would otherwise divide by zero.
  if (header.hunk_bytes == 0 || header.hunk_bytes > kMaxHunkBytes) return CHDERR_INVALID_DATA;
  if (version == 5) {
    // Rounds up so that a partial last hunk counts: 20,000 bytes in 19,584-byte hunks make 2.
    const uint64_t hunks = (header.logical_bytes + header.hunk_bytes - 1) / header.hunk_bytes;
    // logical_bytes is tested as well as the count, because a value near the 64-bit limit would
    // wrap in the rounding sum and give a small, plausible count.
    if (header.logical_bytes > (uint64_t(1) << 52) || hunks > kMaxHunks) return CHDERR_INVALID_DATA;
    header.hunk_count = uint32_t(hunks);
    // An empty first slot marks an uncompressed file, whose map is just a 4-byte block number per
    // hunk.
    if (header.compressors[0] == 0) {
      map_kind = Map::V5Plain;
      const uint64_t bytes = uint64_t(header.hunk_count) * 4;
      if (map_offset > file_size || bytes > file_size - map_offset) return CHDERR_INVALID_FILE;
      map.resize(bytes);
      if (!read_at(map_offset, map.data(), bytes)) return CHDERR_INVALID_FILE;
    } else {
      map_kind = Map::V5Compressed;
      if (const ChdError e = decode_v5_map(map_offset)) return e;
    }
  } else {
    map_kind = Map::V34;
    if (header.hunk_count > kMaxHunks) return CHDERR_INVALID_DATA;
    if (v34_compression > 2) return CHDERR_UNSUPPORTED_VERSION;
    const uint64_t bytes = uint64_t(header.hunk_count) * 16;
    // The whole header has been read by now, so file_size is at least map_offset and the
    // difference cannot wrap.
    if (bytes > file_size - map_offset) return CHDERR_INVALID_FILE;
    map.resize(bytes);
    if (!read_at(map_offset, map.data(), bytes)) return CHDERR_INVALID_FILE;
  }
  return CHDERR_NONE;
}

ChdError ChdFile::read_hunk_v5(uint32_t hunk, uint8_t* dst) {
  const uint32_t hb = header.hunk_bytes;
  if (map_kind == Map::V5Plain) {
    // Block numbers count whole hunks from the start of the file: block 5 with 19,584-byte hunks
    // is at 97,920. Zero marks a hunk with no stored data, which reads as zeros. This map has no
    // checksums.
    const uint64_t block = be32(&map[size_t(hunk) * 4]);
    if (block == 0) {
      std::memset(dst, 0, hb);
      return CHDERR_NONE;
    }
    return read_at(block * hb, dst, hb) ? CHDERR_NONE : CHDERR_READ_ERROR;
  }
  // Self references point at earlier hunks; following them strictly
  // backwards cannot loop.
  for (;;) {
    // Fetched again on each round, so after a self reference the target's type, offset and
    // checksum apply.
    const uint8_t* e = &map[size_t(hunk) * 12];
    const uint32_t length = be24(e + 1);
    const uint64_t offset = be48(e + 4);
    const uint16_t crc = be16(e + 10);
    switch (e[0]) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const uint32_t codec = header.compressors[e[0]];
        if (codec == 0) return CHDERR_INVALID_DATA;
        if (!read_compressed(offset, length)) return CHDERR_READ_ERROR;
        if (!decompress(codec, comp.data(), length, dst)) return CHDERR_DECOMPRESSION_ERROR;
        // The checksum covers the finished hunk, including rebuilt sync and parity, so a wrong
        // rebuild is caught too. On failure dst may already hold partial data.
        return crc16(dst, hb) == crc ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
      }
      case kTypeNone:
        if (!read_at(offset, dst, hb)) return CHDERR_READ_ERROR;
        return crc16(dst, hb) == crc ? CHDERR_NONE : CHDERR_DECOMPRESSION_ERROR;
      case kTypeSelf:
        // Each step must go to a lower number, such as 7 to 3, so hunk 0 is the last possible
        // stop.
        if (offset >= hunk) return CHDERR_INVALID_DATA;
        hunk = uint32_t(offset);
        continue;
      case kTypeParent:
        return CHDERR_REQUIRES_PARENT;
      default:
        return CHDERR_INVALID_DATA;
    }
  }
}

ChdError ChdFile::read_hunk_v34(uint32_t hunk, uint8_t* dst) {
  const uint32_t hb = header.hunk_bytes;
  for (;;) {
    const uint8_t* e = &map[size_t(hunk) * 16];
    const uint64_t offset = be64(e);
    const uint32_t crc = be32(e + 8);
    // The 24-bit length is split: bytes 12 and 13 are the low half, byte 14 the top. Bytes 34 56
    // 01 give 0x013456.
    const uint32_t length = be16(e + 12) | (uint32_t(e[14]) << 16);
    switch (e[15] & 0x0F) {
      case 1:  // compressed (zlib)
        if (v34_compression == 0) return CHDERR_INVALID_DATA;
        if (!read_compressed(offset, length)) return CHDERR_READ_ERROR;
        if (!inflate_raw(comp.data(), length, dst, hb)) return CHDERR_DECOMPRESSION_ERROR;
        break;
      case 2:  // stored
        if (!read_at(offset, dst, hb)) return CHDERR_READ_ERROR;
        break;
      case 3:  // the 8-byte offset field repeated over the hunk
        // Starts from the field's top byte, so the eight bytes appear in file order and repeat
        // every eighth position.
        for (uint32_t i = 0; i < hb; ++i) dst[i] = uint8_t(offset >> (56 - 8 * (i % 8)));
        break;
      case 4:
        if (offset >= hunk) return CHDERR_INVALID_DATA;
        hunk = uint32_t(offset);
        // Restarts with the target's entry; the break in the other cases leads on to the checksum
        // instead.
        continue;
      case 5:
        return CHDERR_REQUIRES_PARENT;
      default:
        return CHDERR_INVALID_DATA;
    }
    // Flag 0x10 marks an entry without a checksum. For a reference, the flag and checksum are
    // those of the hunk finally reached.
    if ((e[15] & 0x10) == 0 && uint32_t(crc32(0, dst, hb)) != crc) return CHDERR_DECOMPRESSION_ERROR;
    return CHDERR_NONE;
  }
}

namespace {

// Takes ownership: if parsing fails, the file is destroyed here with its descriptor and buffers,
// and *out keeps the null the callers stored.
ChdError finish_open(std::unique_ptr<ChdFile> f, ChdFile** out) {
  if (const ChdError e = f->parse()) return e;
  *out = f.release();
  return CHDERR_NONE;
}

}  // namespace

ChdError chd_open(const char* path, uint32_t mode, ChdFile* parent, ChdFile** out) {
  if (!out) return CHDERR_INVALID_PARAMETER;
  *out = nullptr;
  if (!path || mode != CHD_OPEN_READ) return CHDERR_INVALID_PARAMETER;
  if (parent) return CHDERR_INVALID_PARAMETER;
  std::unique_ptr<ChdFile> f(new (std::nothrow) ChdFile);
  if (!f) return CHDERR_OUT_OF_MEMORY;
  // O_NONBLOCK keeps open from hanging on a pipe with no writer; the S_ISREG test then turns away
  // anything but a regular file.
  f->fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f->fd < 0) return CHDERR_FILE_NOT_FOUND;
  struct stat st {};
  if (fstat(f->fd, &st) != 0 || !S_ISREG(st.st_mode)) return CHDERR_INVALID_FILE;
  // The size is taken once, and read_at checks each access against it.
  f->file_size = uint64_t(st.st_size);
  return finish_open(std::move(f), out);
}

ChdError chd_open_memory(const uint8_t* data, size_t size, ChdFile** out) {
  if (!out) return CHDERR_INVALID_PARAMETER;
  *out = nullptr;
  std::unique_ptr<ChdFile> f(new (std::nothrow) ChdFile);
  if (!f) return CHDERR_OUT_OF_MEMORY;
  f->in_memory = true;
  // The bytes are copied, so the caller may release its buffer after the call.
  f->mem.assign(data, data + size);
  f->file_size = size;
  return finish_open(std::move(f), out);
}

// The pointer refers into the open file and is valid until chd_close.
const ChdHeader* chd_get_header(const ChdFile* chd) { return chd ? &chd->header : nullptr; }

// Walks a linked list of entries, each a 16-byte header followed by its data. index counts only
// entries with the wanted tag, from 0.
ChdError chd_get_metadata(ChdFile* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_len,
                          uint32_t* result_len) {
  if (!chd) return CHDERR_INVALID_PARAMETER;
  uint64_t offset = chd->meta_offset;
  // The step limit ends the walk if the links form a loop.
  for (uint32_t steps = 0; offset != 0 && steps < kMaxMetadataEntries; ++steps) {
    uint8_t h[16];
    if (!chd->read_at(offset, h, sizeof h)) return CHDERR_INVALID_FILE;
    const uint32_t entry_tag = be32(h);
    const uint32_t length = be24(h + 5);
    const uint64_t next = be64(h + 8);
    if (entry_tag == tag) {
      if (index == 0) {
        // Reports the full length even when less is copied, so a caller can pass out_len 0 with a
        // null out to learn the size first.
        if (result_len) *result_len = length;
        const uint32_t copy = std::min(length, out_len);
        if (copy && !out) return CHDERR_INVALID_PARAMETER;
        if (copy && !chd->read_at(offset + 16, out, copy)) return CHDERR_INVALID_FILE;
        return CHDERR_NONE;
      }
      --index;
    }
    offset = next;
  }
  return CHDERR_METADATA_NOT_FOUND;
}

// buffer must have room for header.hunk_bytes, as a whole hunk is written. The range test here is
// what keeps the map lookups in both readers within bounds.
ChdError chd_read(ChdFile* chd, uint32_t hunk, void* buffer) {
  if (!chd || !buffer) return CHDERR_INVALID_PARAMETER;
  if (hunk >= chd->header.hunk_count) return CHDERR_HUNK_OUT_OF_RANGE;
  auto* dst = static_cast<uint8_t*>(buffer);
  return chd->map_kind == ChdFile::Map::V34 ? chd->read_hunk_v34(hunk, dst) : chd->read_hunk_v5(hunk, dst);
}

// Null is accepted, since deleting a null pointer does nothing.
void chd_close(ChdFile* chd) { delete chd; }

}  // namespace PS1
