// Shift-JIS records in guest RAM, the capture test and the UTF-8 to
// Shift-JIS conversion, on a RAM-sized array.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mods/text_xlate.h"

namespace TarnwheelV4 {
namespace {

// Checks how Shift-JIS records are read out of guest RAM, how UTF-8 text is turned into full-width
// Shift-JIS, which byte strings count as Japanese enough to capture, and how hex text and source
// hashes are computed. The functions under test work on plain buffers, so each test is a table of
// inputs and expected results. hex() renders bytes as text, which makes mismatches in unprintable
// strings readable.
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

TEST(TextXlate, RecordsEndAtTheirTerminatorOrTheEndOfRam) {
  std::vector<uint8_t> ram(2u << 20, 0);
  auto put = [&](uint32_t at, const std::vector<uint8_t>& bytes) {
    // The mask folds an address into the 2 MiB array: 0x807FFFFD lands at 0x1FFFFD, so its three
    // bytes fill RAM to the last one. Elsewhere the zero fill supplies the 00 terminator.
    for (size_t i = 0; i < bytes.size(); ++i) ram[(at + i) & 0x1FFFFF] = bytes[i];
  };
  // 511 bytes is the longest record accepted here; one more is refused, not cut.
  const std::vector<uint8_t> a511(511, 'A'), a512(512, 'A');
  struct Case {
    const char* what;
    uint32_t address;
    std::vector<uint8_t> bytes;
    bool ok;
    size_t length;
    XlateTerm term;
  } cases[] = {
      {"511 bytes then 00", 0x80010000u, a511, true, 511, XlateTerm::nul},
      {"512 bytes", 0x80020000u, a512, false, 0, XlateTerm::nul},
      {"two double-byte characters then FF FF", 0x80030000u, {0x83, 0x4A, 0x83, 0x5E, 0xFF, 0xFF}, true, 4,
       XlateTerm::ffff},
      {"a single FF is a byte", 0x80040000u, {'A', 0xFF, 'B', 'C'}, true, 4, XlateTerm::nul},
      {"two characters are too few", 0x80050000u, {'A', 'B'}, false, 0, XlateTerm::nul},
      {"a lead byte without a trail counts nothing", 0x80060000u, {0x83, 0x0A, 'A', 'B'}, false, 0, XlateTerm::nul},
      {"running off the end of the mirrors", 0x807FFFFDu, {'A', 'B', 'C'}, true, 3, XlateTerm::nul},
      {"outside RAM", 0x1F800000u, {}, false, 0, XlateTerm::nul},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.address, c.bytes);
    uint8_t buffer[kXlateRecordMax + 1];
    size_t length = 0;
    // No case expects none, so a reader that forgets to set the terminator is caught.
    XlateTerm term = XlateTerm::none;
    ASSERT_EQ(sj_read_record(ram.data(), c.address, buffer, &length, &term), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(term, c.term);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + length), std::vector<uint8_t>(c.bytes.begin(), c.bytes.begin() + length));
  }
  EXPECT_FALSE(sj_read_record(nullptr, 0x80010000u, nullptr, nullptr, nullptr));
}

TEST(TextXlate, TranscodesToFullWidthShiftJis) {
  struct Case {
    const char* text;
    bool trail_first;
    // Letters are offsets from full-width A at 82 60: H is seven further, 82 67. trail_first swaps
    // the two bytes of each pair. Characters with no mapping become the full-width space 81 40,
    // one for each byte of a four-byte character, while line breaks stay single bytes.
    std::string want;
  } cases[] = {
      {"Hi!", false, "\x82\x67\x82\x89\x81\x49"},
      {"Hi!", true, "\x67\x82\x89\x82\x49\x81"},
      {"\xE3\x82\xA2", false, "\x81\x40"},                          // kana
      {"\xF0\x9F\x98\x80", false, "\x81\x40\x81\x40\x81\x40\x81\x40"},  // a four-byte character
      {"\t", false, "\x81\x40"},
      {"a\nb\r", false, "\x82\x81\n\x82\x82\r"},
      {"\xEF\xBC\xA1" "0", false, "\x82\x60\x82\x4F"},  // full-width A, then 0
      {"[`]", false, "\x81\x6D\x81\x40\x81\x6E"},
      {"\xC3", false, "\x81\x40"},  // a lead without its second byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(hex(sj_transcode(c.text, c.trail_first)), hex(c.want));
  }
}

TEST(TextXlate, CaptureWantsJapaneseText) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    // Kana is what qualifies: kanji alone fails, and so do four kana bytes among twelve.
    bool worthy;
  } cases[] = {
      {"katakana", {0x83, 0x4A, 0x83, 0x5E, 0x83, 0x4A, 0x83, 0x69}, true},
      {"hiragana and kanji", {0x82, 0xA0, 0x82, 0xA2, 0x88, 0x9F}, true},
      {"kanji alone", {0x88, 0x9F, 0x88, 0x9F}, false},
      {"ASCII", {'A', 'B', 'C', 'D'}, false},
      {"too short", {0x83, 0x4A, 0x83}, false},
      {"one pair in much ASCII", {0x83, 0x4A, 0x83, 0x4A, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sj_capture_worthy(c.bytes.data(), c.bytes.size()), c.worthy) << c.what;
  // Stops before 0xFF because a uint8_t counter would wrap to 0 and never end the loop.
  for (uint8_t b = 0; b < 0xFF; ++b) {
    const bool want = (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xDF) || b >= 0xE0;
    EXPECT_EQ(sj_first_byte_textish(b), want && b <= 0xFC) << int(b);
  }
}

TEST(TextXlate, HexTextsAndTheSourceHash) {
  struct Case {
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {{"8140", {0x81, 0x40}}, {"81 40", {}}, {"81G0", {}}, {"814", {0x81}},
               {"aBcD", {0xAB, 0xCD}}, {"", {}},     {"81x", {0x81}}};
  for (const Case& c : cases) EXPECT_EQ(xlate_hex_bytes(c.text), c.bytes) << c.text;
  EXPECT_EQ(xlate_source_hash(nullptr, 0), 0x14650FB0739D0383ull);
  const uint8_t one[] = {0x81};
  // Each byte is XORed in before the multiplication, which wraps at 64 bits. No input returns the
  // start value.
  EXPECT_EQ(xlate_source_hash(one, 1), (0x14650FB0739D0383ull ^ 0x81) * 0x100000001B3ull);
}

}  // namespace
}  // namespace TarnwheelV4
