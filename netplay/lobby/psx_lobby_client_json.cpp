// The lobby client's JSON reader and writer: member lookup, numbers,
// booleans, strings with their escapes, balanced objects and arrays of
// objects, escaping for a JSON string, and bounded formatting of an op.
//
// State: none; every function works on the text it is handed.
//
// Invariants: server text is untrusted. Every read stays inside the text's
// terminating NUL (or the end pointer given), only string tokens followed by
// ':' count as member names, and string contents are never taken for keys or
// braces. A result never holds more than its buffer's size less one byte, and
// never half a character of a decoded escape.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

// ---------------------------------------------------------------- JSON ----

static bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// End of the string token whose opening quote is at s (index of the closing
// quote), or -1 when it does not close before end.
const char* json_string_end(const char* s, const char* end) {
  for (const char* p = s + 1; p < end; ++p) {
    if (*p == '\\') {
      ++p;
      continue;
    }
    if (*p == '"') return p;
  }
  return nullptr;
}

// Position just past the ':' of the first member named `key`, at any depth.
// Only string tokens followed by ':' count as names, so a value (a player's
// name, say) that holds the key's text is never taken for it.
const char* json_find_value(const char* json, const char* key) {
  if (!json || !key) return nullptr;
  size_t klen = strlen(key);
  const char* end = json + strlen(json);
  for (const char* p = json; p < end; ++p) {
    if (*p != '"') continue;
    const char* close = json_string_end(p, end);
    if (!close) return nullptr;
    const char* q = close + 1;
    while (q < end && json_blank(*q)) ++q;
    if (q < end && *q == ':' && static_cast<size_t>(close - p - 1) == klen && memcmp(p + 1, key, klen) == 0)
      return q + 1;
    p = close;
  }
  return nullptr;
}

const char* skip_blanks(const char* p) {
  while (*p && json_blank(*p)) ++p;
  return p;
}

int json_get_int(const char* json, const char* key, int def) {
  const char* v = json_find_value(json, key);
  if (!v) return def;
  v = skip_blanks(v);
  bool neg = false;
  if (*v == '-' || *v == '+') neg = *v++ == '-';
  if (!isdigit(static_cast<unsigned char>(*v))) return def;
  long long n = 0;
  while (isdigit(static_cast<unsigned char>(*v))) {
    if (n < 1LL << 40) n = n * 10 + (*v - '0');
    ++v;
  }
  if (neg) n = -n;
  if (n > INT32_MAX) n = INT32_MAX;
  if (n < INT32_MIN) n = INT32_MIN;
  return static_cast<int>(n);
}

int json_get_bool(const char* json, const char* key, int def) {
  const char* v = json_find_value(json, key);
  if (!v) return def;
  v = skip_blanks(v);
  if (strncmp(v, "true", 4) == 0) return 1;
  if (strncmp(v, "false", 5) == 0) return 0;
  return def;
}

static int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (which must hold them before end), or -1.
static int hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_val(p[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

static size_t utf8_encode(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Reads the string value of `key` into out (at most size-1 bytes, never
// half a character of a decoded escape). Absent key: out empty. Present but
// not a string: out unchanged.
void json_get_str(const char* json, const char* key, char* out, size_t size) {
  if (!out || size == 0) return;
  const char* v = json_find_value(json, key);
  if (!v) {
    out[0] = 0;
    return;
  }
  v = skip_blanks(v);
  if (*v != '"') return;
  const char* end = v + strlen(v);
  size_t o = 0;
  for (const char* p = v + 1; p < end && *p != '"';) {
    char piece[4];
    size_t n = 1;
    if (*p == '\\' && p + 1 < end) {
      char e = p[1];
      p += 2;
      if (e == 'n') {
        piece[0] = '\n';
      } else if (e == 'r') {
        piece[0] = '\r';
      } else if (e == 't') {
        piece[0] = '\t';
      } else if (e == 'u' && hex4(p, end) >= 0) {
        uint32_t cp = static_cast<uint32_t>(hex4(p, end));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && p + 1 < end && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, end) >= 0xDC00 &&
            hex4(p + 2, end) <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(hex4(p + 2, end)) - 0xDC00);
          p += 6;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
          cp = 0xFFFD;  // a lone surrogate names no character
        }
        if (cp == 0) continue;  // a NUL would end the text early
        n = utf8_encode(cp, piece);
      } else {
        piece[0] = e;
      }
    } else {
      piece[0] = *p++;
    }
    if (o + n > size - 1) break;
    memcpy(out + o, piece, n);
    o += n;
  }
  out[o] = 0;
}

// Copies the balanced {...} or [...] starting at p (strings skipped when
// counting) into out, at most cap-1 characters. Returns the position after
// the element, or nullptr when it never closes. *whole tells whether the
// copy holds the element entirely.
const char* json_copy_balanced(const char* p, char* out, size_t cap, bool* whole) {
  const char* end = p + strlen(p);
  int depth = 0;
  const char* q = p;
  for (; q < end; ++q) {
    char c = *q;
    if (c == '"') {
      const char* close = json_string_end(q, end);
      if (!close) return nullptr;
      q = close;
      continue;
    }
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') {
      if (--depth == 0) break;
    }
  }
  if (q >= end) return nullptr;
  size_t len = static_cast<size_t>(q - p + 1);
  size_t n = len < cap - 1 ? len : cap - 1;
  memcpy(out, p, n);
  out[n] = 0;
  if (whole) *whole = n == len;
  return q + 1;
}

// The object value of `key` into out (512 bytes). 1 when a balanced object
// was copied whole.
int json_extract_object(const char* json, const char* key, char* out, size_t cap) {
  out[0] = 0;
  const char* v = json_find_value(json, key);
  if (!v) return 0;
  v = skip_blanks(v);
  if (*v != '{') return 0;
  bool whole = false;
  if (!json_copy_balanced(v, out, cap, &whole) || !whole) {
    out[0] = 0;
    return 0;
  }
  return 1;
}

JsonArrayIter json_array_begin(const char* json, const char* key) {
  const char* v = json_find_value(json, key);
  if (!v) return {nullptr, true};
  v = skip_blanks(v);
  if (*v != '[') return {nullptr, true};
  return {v + 1, false};
}

bool json_array_next(JsonArrayIter* it, char* out, size_t cap) {
  while (!it->done && *it->p) {
    char c = *it->p;
    if (c == ']') break;
    if (c == '"') {
      const char* close = json_string_end(it->p, it->p + strlen(it->p));
      if (!close) break;
      it->p = close + 1;
      continue;
    }
    if (c == '[') {  // a nested array is no element of ours: skip it whole
      bool whole;
      char scratch[2];
      const char* after = json_copy_balanced(it->p, scratch, sizeof scratch, &whole);
      if (!after) break;
      it->p = after;
      continue;
    }
    if (c == '{') {
      bool whole;
      const char* after = json_copy_balanced(it->p, out, cap, &whole);
      if (!after) break;
      it->p = after;
      return true;
    }
    ++it->p;
  }
  it->done = true;
  return false;
}

// Escapes in for a JSON string: quote and backslash prefixed, line feed,
// carriage return and tab written as escapes, other control characters
// dropped. At most size-2 characters, never half an escape pair.
void json_escape(const char* in, char* out, size_t size) {
  if (!out || size == 0) return;
  size_t o = 0;
  size_t limit = size >= 2 ? size - 2 : 0;
  for (const char* p = in ? in : ""; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    char pair[2];
    size_t n = 0;
    if (c == '"' || c == '\\') {
      pair[0] = '\\';
      pair[1] = static_cast<char>(c);
      n = 2;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      pair[0] = '\\';
      pair[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      n = 2;
    } else if (c < 0x20) {
      continue;
    } else {
      pair[0] = static_cast<char>(c);
      n = 1;
    }
    if (o + n > limit) break;
    memcpy(out + o, pair, n);
    o += n;
  }
  out[o] = 0;
}

bool format_op(char* out, size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  return n >= 0 && static_cast<size_t>(n) < cap;
}

}  // namespace lobby_client
