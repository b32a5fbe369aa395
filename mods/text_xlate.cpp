// Guest text translation, the Shift-JIS side: reading text records out of
// guest RAM, judging whether a record is Japanese text worth listing, and
// converting a UTF-8 translation to Shift-JIS code units. No state; every
// RAM read is checked against the 2 MiB array.
#include "mods/text_xlate.h"

namespace TarnwheelV4 {
namespace {

bool lead(uint8_t b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }
bool trail(uint8_t b) { return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFC); }
bool single_char(uint8_t b) { return (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF); }

uint8_t ram_byte(const uint8_t* ram, uint32_t address) { return ram[address & 0x1FFFFFu]; }

// Full-width forms of '!' .. '_' that are not letters or digits; 0 marks
// the characters without one (the full-width space stands in).
constexpr uint16_t kPunct[0x5F - 0x21 + 1] = {
    0x8149, 0x8168, 0x8140, 0x8190, 0x8193, 0x8195, 0x8166, 0x8169, 0x816A, 0x8196, 0x817B,  // ! .. +
    0x8143, 0x817C, 0x8144, 0x815E,                                                          // , - . /
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,                                                            // digits
    0x8146, 0x8147, 0x8183, 0x8181, 0x8184, 0x8148, 0x8197,                                  // : .. @
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,            // letters
    0x816D, 0x8140, 0x816E, 0x8140, 0x8151,                                                  // [ \ ] ^ _
};

uint16_t code_unit(uint32_t cp) {
  if (cp >= 0xFF01 && cp <= 0xFF5E) cp -= 0xFEE0;
  if (cp >= 'A' && cp <= 'Z') return uint16_t(0x8260 + (cp - 'A'));
  if (cp >= 'a' && cp <= 'z') return uint16_t(0x8281 + (cp - 'a'));
  if (cp >= '0' && cp <= '9') return uint16_t(0x824F + (cp - '0'));
  if (cp >= 0x21 && cp <= 0x5F && kPunct[cp - 0x21]) return kPunct[cp - 0x21];
  return 0x8140;
}

}  // namespace

uint64_t xlate_source_hash(const uint8_t* bytes, size_t length) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (size_t i = 0; i < length; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
  return h;
}

std::vector<uint8_t> xlate_hex_bytes(std::string_view text) {
  auto digit = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

bool sj_first_byte_textish(uint8_t b) {
  return (b >= 0x20 && b <= 0x7E) || (b >= 0x81 && b <= 0x9F) || (b >= 0xA1 && b <= 0xDF) || (b >= 0xE0 && b <= 0xFC);
}

bool sj_read_record(const uint8_t* ram, uint32_t address, uint8_t* buffer, size_t* length, XlateTerm* term) {
  if (!ram || !buffer || !length || !term || !xlate_in_ram(address)) return false;
  size_t n = 0, doubles = 0, chars = 0;
  uint32_t at = address;
  for (;;) {
    const uint8_t b = ram_byte(ram, at);
    const uint32_t next = at + 1;
    if (lead(b) && xlate_in_ram(next) && trail(ram_byte(ram, next))) {
      if (n + 2 > kXlateRecordMax) return false;
      buffer[n++] = b;
      buffer[n++] = ram_byte(ram, next);
      ++doubles;
      ++chars;
      at += 2;
    } else {
      if (n + 1 > kXlateRecordMax) return false;
      buffer[n++] = b;
      chars += single_char(b);
      at += 1;
    }
    if (!xlate_in_ram(at) || ram_byte(ram, at) == 0x00) {
      *term = XlateTerm::nul;
      break;
    }
    if (ram_byte(ram, at) == 0xFF && xlate_in_ram(at + 1) && ram_byte(ram, at + 1) == 0xFF) {
      *term = XlateTerm::ffff;
      break;
    }
  }
  buffer[n] = 0;
  *length = n;
  return doubles >= 2 || chars >= 3;
}

bool sj_capture_worthy(const uint8_t* bytes, size_t length) {
  if (!bytes || length < 4) return false;
  size_t pairs = 0, good = 0, kana = 0;
  for (size_t i = 0; i + 1 < length;) {
    const uint8_t a = bytes[i], b = bytes[i + 1];
    if (!lead(a) || !trail(b)) {
      ++i;
      continue;
    }
    ++pairs;
    good += (a >= 0x81 && a <= 0x83) || (a >= 0x88 && a <= 0x9F) || (a >= 0xE0 && a <= 0xEA);
    kana += a == 0x83 || (a == 0x82 && b > 0x4E);
    i += 2;
  }
  return pairs > 0 && kana > 1 && good * 5 >= pairs * 4 && good * 4 >= length;
}

std::string sj_transcode(std::string_view text, bool trail_first) {
  std::string out;
  const size_t n = text.size();
  auto byte = [&](size_t i) { return uint8_t(text[i]); };
  for (size_t i = 0; i < n;) {
    const uint8_t b = byte(i);
    uint32_t cp = 0x3000;  // stands for "undecodable": becomes 0x8140
    size_t used = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < n) {
      cp = uint32_t(b & 0x1F) << 6 | (byte(i + 1) & 0x3F);
      used = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < n) {
      cp = uint32_t(b & 0x0F) << 12 | uint32_t(byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
      used = 3;
    }
    i += used;
    if (cp == 0x0A || cp == 0x0C || cp == 0x0D) {
      out.push_back(char(cp));
      continue;
    }
    const uint16_t unit = code_unit(cp);
    const char hi = char(unit >> 8), lo = char(unit & 0xFF);
    if (trail_first) {
      out.push_back(lo);
      out.push_back(hi);
    } else {
      out.push_back(hi);
      out.push_back(lo);
    }
  }
  return out;
}

}  // namespace TarnwheelV4
