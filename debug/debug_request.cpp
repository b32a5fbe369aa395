// Debug request readers (see debug_request.h). Pure functions; every read
// of the request text stops at its NUL.
#include "debug/debug_request.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first character after the quoted key and the blanks and colons that
// follow it; null when the key is absent.
const char* value_of(const char* json, const char* key) {
  if (!json || !key) return nullptr;
  const size_t klen = std::strlen(key);
  for (const char* p = std::strchr(json, '"'); p; p = std::strchr(p + 1, '"')) {
    // The closing quote is tested only after strncmp has matched all klen characters, so p[1 +
    // klen] is at worst the NUL. It also keeps "id" from matching "idx".
    if (std::strncmp(p + 1, key, klen) == 0 && p[1 + klen] == '"') {
      const char* v = p + 2 + klen;
      while (*v == ' ' || *v == '\t' || *v == ':') ++v;
      return v;
    }
  }
  return nullptr;
}

// isspace is undefined for negative values, which a plain char above 0x7F can have, hence the
// cast.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

extern "C" {

char* json_get_str(const char* json, const char* key, char* out, int size) {
  if (!out || size <= 0) return nullptr;
  const char* v = value_of(json, key);
  if (!v) return nullptr;
  // One byte stays reserved for the NUL, so with size 1 both loops below store nothing and the
  // result is "".
  const int cap = size - 1;
  int n = 0;
  if (*v == '"') {
    for (const char* p = v + 1; *p && *p != '"' && n < cap; ++p) {
      if (*p != '\\') {
        out[n++] = *p;
        continue;
      }
      // Reading p[1] is in bounds because *p is a backslash, not the NUL. Stepping over the
      // escaped character here keeps an escaped quote from ending the value.
      const char e = p[1];
      if (!e) break;  // a backslash that ends the text ends the value
      ++p;
      switch (e) {
        case '"': out[n++] = '"'; break;
        case '/': out[n++] = '/'; break;
        case '\\': out[n++] = '\\'; break;
        case 'b': out[n++] = '\b'; break;
        case 'f': out[n++] = '\f'; break;
        case 'n': out[n++] = '\n'; break;
        case 'r': out[n++] = '\r'; break;
        case 't': out[n++] = '\t'; break;
        default:
          if (n + 2 > cap) {
            out[n] = '\0';
            return out;
          }
          out[n++] = '\\';
          out[n++] = e;
      }
    }
    out[n] = '\0';
    return out;
  }
  if (!*v || *v == ',' || *v == '}' || *v == ' ') {
    out[0] = '\0';
    return out;
  }
  bool digits = true;
  const char* p = v;
  for (; *p && *p != ',' && *p != '}' && *p != ' ' && n < cap; ++p) {
    digits = digits && *p >= '0' && *p <= '9';
    out[n++] = *p;
  }
  out[n] = '\0';
  // A bare 255 becomes "0xFF", so json_get_hex reads it as 255, while a quoted "255" stays as it
  // is and reads as 0x255.
  if (digits && n > 0) {
    const unsigned long long value = std::strtoull(out, nullptr, 10);
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%llX", value);
    // The hex text can be longer than the decimal it replaces (9 becomes 0x9), so it is built
    // apart and copied within size.
    std::snprintf(out, static_cast<size_t>(size), "%s", hex);
  }
  return out;
}

int json_get_int(const char* json, const char* key, int def) {
  const char* v = value_of(json, key);
  if (!v) return def;
  if (*v == '"') ++v;
  // strtol gives 0 for a word such as true; testing the first character lets def come back
  // instead.
  if (!((*v >= '0' && *v <= '9') || *v == '-')) return def;
  // Base 0 follows the prefix: 0x10 is 16 and 010 is 8.
  return static_cast<int>(std::strtol(v, nullptr, 0));
}

double json_get_double(const char* json, const char* key, double def) {
  const char* v = value_of(json, key);
  if (!v) return def;
  if (*v == '"') ++v;
  if (!((*v >= '0' && *v <= '9') || *v == '-' || *v == '.')) return def;
  return std::strtod(v, nullptr);
}

// Stops at the first character that is no hex digit, so "12zz" gives 0x12; json_get_hex therefore
// checks the whole text before calling.
uint32_t hex_to_u32(const char* text) {
  if (!text) return 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 16));
}

int json_get_hex(const char* json, const char* key, uint32_t* out) {
  char buf[32];
  if (!json_get_str(json, key, buf, sizeof buf)) return 0;
  // Only a whole hexadecimal number of at most 32 bits is an address; text
  // that is none would otherwise read as 0 (or as its low bits).
  const char* p = buf;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // Refuses an empty value and a lone "0x". *out is written only on success.
  if (!*p) return 0;
  while (*p == '0' && p[1]) ++p;
  size_t digits = 0;
  for (const char* q = p; *q; ++q, ++digits)
    if (!std::isxdigit(static_cast<unsigned char>(*q))) return 0;
  // Leading zeros are already skipped, so 0000000080010000 counts as eight digits and passes.
  if (digits > 8) return 0;
  *out = hex_to_u32(buf);
  return 1;
}

size_t json_utf8_seq_len(const unsigned char* p) {
  if (!p) return 0;
  const unsigned char c = p[0];
  if (c < 0x80) return c ? 1 : 0;
  size_t len = 0;
  uint32_t cp = 0;
  // C0 and C1 could only start overlong forms, so two-byte sequences need no later range check.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0u) != 0x80u) return 0;  // also stops at the NUL
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3Fu);
  }
  // No overlong forms, no surrogates, nothing past U+10FFFF.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

size_t json_utf8_repair(const char* text, size_t len, char* out) {
  size_t n = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len;) {
    size_t seq = 0;
    // ASCII is handled here because json_utf8_seq_len returns 0 for a NUL, which within len is an
    // ordinary byte to copy.
    if (p[i] < 0x80) {
      seq = 1;
    } else {
      // Bounded by len: a sequence cut by the end of the text is no sequence.
      unsigned char tmp[5] = {0, 0, 0, 0, 0};
      for (size_t k = 0; k < 4 && i + k < len; ++k) tmp[k] = p[i + k];
      seq = json_utf8_seq_len(tmp);
    }
    if (seq) {
      if (out) std::memcpy(out + n, p + i, seq);
      n += seq;
      i += seq;
      continue;
    }
    // snprintf also writes a NUL after the six characters, so out needs one byte more than the
    // returned length; take_reply allots it.
    if (out) std::snprintf(out + n, 7, "\\u00%02X", p[i]);
    n += 6;
    ++i;
  }
  return n;
}

void json_escape_string(char* out, size_t size, const char* text) {
  if (!out || size == 0) return;
  size_t n = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    char piece[8];
    size_t len = 0;
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
      len = 2;
    } else if (c < 0x20) {
      std::snprintf(piece, sizeof piece, "\\u00%02X", c);
      len = 6;
    } else if (c >= 0x80) {
      // A whole UTF-8 sequence goes through as it is; a byte that starts
      // none is escaped, so the reply stays valid UTF-8.
      const size_t seq = json_utf8_seq_len(reinterpret_cast<const unsigned char*>(p));
      if (seq) {
        if (n + seq + 1 > size) break;
        std::memcpy(out + n, p, seq);
        n += seq;
        // The loop's own ++p makes the last step of the sequence.
        p += seq - 1;
        continue;
      }
      std::snprintf(piece, sizeof piece, "\\u00%02X", c);
      len = 6;
    } else {
      piece[0] = static_cast<char>(c);
      len = 1;
    }
    // The extra 1 is for the NUL. With size 8 and n 2, a six-character escape needs 9, so the text
    // ends before it.
    if (n + len + 1 > size) break;
    std::memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = '\0';
}

int psx_debug_parse_trace_ranges(const char* text, TraceRange* out, int capacity) {
  if (!text || !out || capacity < 0) return -1;
  const char* p = text;
  auto skip = [&p] {
    while (*p && is_space(*p)) ++p;
  };
  // Shares the cursor p with skip and moves it past the number only on success.
  auto number = [&p, &skip](uint32_t* v) {
    skip();
    if (!(*p >= '0' && *p <= '9')) return false;  // no sign, no blank text
    // strtoull sets errno only on failure, so an old ERANGE would reject a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long x = std::strtoull(p, &end, 0);
    if (end == p || errno == ERANGE || x > 0xFFFFFFFFull) return false;
    *v = static_cast<uint32_t>(x);
    p = end;
    return true;
  };
  int count = 0;
  skip();
  if (!*p) return 0;
  for (;;) {
    uint32_t lo = 0, hi = 0;
    if (!number(&lo)) return -1;
    skip();
    if (*p != ',') return -1;
    ++p;
    if (!number(&hi)) return -1;
    // Masking comes before the comparison: 0x80010000,0x80020000 is stored as 0x10000,0x20000, and
    // a hi of 0x20000000 becomes 0 and is refused.
    lo &= 0x1FFFFFFFu;
    hi &= 0x1FFFFFFFu;
    if (lo >= hi) return -1;
    // Checked after the range has parsed, so a malformed range gives -1 even when out is full.
    // Ranges stored before an error stay in out.
    if (count >= capacity) return -2;
    out[count++] = TraceRange{lo, hi};
    skip();
    if (!*p) return count;
    if (*p != ';') return -1;
    ++p;
    skip();
    if (!*p) return -1;  // a trailing ';'
  }
}

}  // extern "C"
