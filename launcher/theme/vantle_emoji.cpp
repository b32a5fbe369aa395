// Emoji sequence scanning and rendering. See the header. The code point sets
// are sorted range tables searched by bisection; the only state is the back
// end's probe, which on this platform finds none.
#include "launcher/theme/vantle_emoji.h"

#include <stdlib.h>

namespace {

struct Range {
  uint32_t lo, hi;
};

// Code points that are emoji on their own (sorted).
constexpr Range kPresentation[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F},
    {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
};

// Code points that are emoji only when U+FE0F follows (sorted).
constexpr Range kTextPresentation[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x2328, 0x2328},   {0x23CF, 0x23CF},
    {0x23ED, 0x23EF},   {0x23F1, 0x23F2},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FC},   {0x2600, 0x2604},   {0x260E, 0x260E},
    {0x2611, 0x2611},   {0x2618, 0x2618},   {0x261D, 0x261D},   {0x2620, 0x2620},   {0x2622, 0x2623},
    {0x2626, 0x2626},   {0x262A, 0x262A},   {0x262E, 0x262F},   {0x2638, 0x263A},   {0x2640, 0x2640},
    {0x2642, 0x2642},   {0x265F, 0x2660},   {0x2663, 0x2663},   {0x2665, 0x2666},   {0x2668, 0x2668},
    {0x267B, 0x267B},   {0x267E, 0x267E},   {0x2692, 0x2692},   {0x2694, 0x2697},   {0x2699, 0x2699},
    {0x269B, 0x269C},   {0x26A0, 0x26A0},   {0x26A2, 0x26A7},   {0x26B0, 0x26B1},   {0x26C8, 0x26CD},
    {0x26CF, 0x26CF},   {0x26D1, 0x26D1},   {0x26D3, 0x26D3},   {0x26E9, 0x26E9},   {0x26EB, 0x26F1},
    {0x26F4, 0x26F4},   {0x26F7, 0x26F9},   {0x2702, 0x2704},   {0x2708, 0x2709},   {0x270C, 0x270D},
    {0x270F, 0x270F},   {0x2712, 0x2712},   {0x2714, 0x2714},   {0x2716, 0x2716},   {0x271D, 0x271D},
    {0x2721, 0x2721},   {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},   {0x2763, 0x2764},
    {0x27A1, 0x27A1},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x3030, 0x3030},   {0x303D, 0x303D},
    {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F170, 0x1F171}, {0x1F17E, 0x1F17F}, {0x1F202, 0x1F202},
    {0x1F237, 0x1F237},
};

template <size_t N>
bool in_set(const Range (&set)[N], uint32_t cp) {
  size_t lo = 0, hi = N;
  while (lo < hi) {
    const size_t mid = (lo + hi) / 2;
    if (cp < set[mid].lo) hi = mid;
    else if (cp > set[mid].hi) lo = mid + 1;
    else return true;
  }
  return false;
}

constexpr uint32_t kVs16 = 0xFE0F, kKeycap = 0x20E3, kZwj = 0x200D, kTagEnd = 0xE007F;

bool is_modifier(uint32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
bool is_indicator(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// The code point at pos and its byte count (0 at the end). Lenient: a byte
// that does not start a complete form is one byte of U+FFFD.
uint32_t decode(const unsigned char* s, size_t len, size_t pos, size_t* n) {
  if (pos >= len) {
    *n = 0;
    return 0;
  }
  const unsigned char b = s[pos];
  size_t need;
  uint32_t cp;
  if (b < 0x80) {
    *n = 1;
    return b;
  } else if (b >= 0xC0 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF7) {
    need = 3;
    cp = b & 0x07;
  } else {
    *n = 1;
    return 0xFFFD;
  }
  if (len - pos - 1 < need) {
    *n = 1;
    return 0xFFFD;
  }
  for (size_t i = 1; i <= need; ++i) {
    const unsigned char c = s[pos + i];
    if ((c & 0xC0) != 0x80) {
      *n = 1;
      return 0xFFFD;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  *n = need + 1;
  return cp;
}

// The byte length of the one element at pos, 0 when none starts there.
size_t scan_element(const unsigned char* s, size_t len, size_t pos) {
  size_t n = 0, m = 0;
  const uint32_t base = decode(s, len, pos, &n);
  if (!n) return 0;
  size_t p = pos + n;
  if (base == '#' || base == '*' || (base >= '0' && base <= '9')) {
    uint32_t cp = decode(s, len, p, &m);
    if (m && cp == kVs16) {
      p += m;
      cp = decode(s, len, p, &m);
    }
    return m && cp == kKeycap ? p + m - pos : 0;
  }
  if (is_indicator(base)) {
    const uint32_t cp = decode(s, len, p, &m);
    return m && is_indicator(cp) ? p + m - pos : n;
  }
  if (in_set(kPresentation, base)) {
    uint32_t cp = decode(s, len, p, &m);
    if (m && cp == kVs16) {
      p += m;
      cp = decode(s, len, p, &m);
    }
    if (m && is_modifier(cp) && !is_modifier(base)) {
      p += m;
      cp = decode(s, len, p, &m);
    }
    // A tag run counts only with its terminator.
    size_t q = p;
    while (m && cp >= 0xE0020 && cp <= 0xE007E) {
      q += m;
      cp = decode(s, len, q, &m);
    }
    if (q > p && m && cp == kTagEnd) p = q + m;
    return p - pos;
  }
  if (in_set(kTextPresentation, base)) {
    uint32_t cp = decode(s, len, p, &m);
    if (!m || cp != kVs16) return 0;
    p += m;
    cp = decode(s, len, p, &m);
    if (m && is_modifier(cp)) p += m;
    return p - pos;
  }
  return 0;
}

// The back end: probed once; none exists on this platform.
bool s_probed = false;
int s_backend = 0;

int probe_backend() {
  if (!s_probed) {
    s_probed = true;
    s_backend = 0;
  }
  return s_backend;
}

}  // namespace

extern "C" {

int vantle_emoji_scan(const char* text, size_t len, size_t start, size_t* out_start, size_t* out_len) {
  if (!text || !out_start || !out_len) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t pos = start;
  while (pos < len) {
    // Plain ASCII other than the keycap bases starts nothing: the common
    // case of chat text steps over it at once.
    const unsigned char b = s[pos];
    if (b < 0x80 && b != '#' && b != '*' && (b < '0' || b > '9')) {
      ++pos;
      continue;
    }
    size_t el = scan_element(s, len, pos);
    if (el) {
      size_t end = pos + el;
      for (;;) {
        size_t m = 0;
        if (decode(s, len, end, &m) != kZwj || !m) break;
        const size_t next = scan_element(s, len, end + m);
        if (!next) break;
        end += m + next;
      }
      *out_start = pos;
      *out_len = end - pos;
      return 1;
    }
    size_t n = 0;
    decode(s, len, pos, &n);
    pos += n ? n : 1;
  }
  return 0;
}

int vantle_emoji_render(const char* seq, size_t len, int px, VantleEmojiImage* out) {
  if (!seq || !len || px <= 0 || !out) return 0;
  out->width = out->height = 0;
  out->pixels = nullptr;
  char a = 0, b = 0;
  if (vantle_emoji_flags_code(seq, len, &a, &b) && vantle_emoji_flags_has(a, b))
    return vantle_emoji_flags_render(a, b, px, out);
  // No colour emoji back end exists here to try.
  (void)probe_backend();
  return 0;
}

void vantle_emoji_free(VantleEmojiImage* image) {
  if (!image) return;
  free(image->pixels);
  image->pixels = nullptr;
  image->width = image->height = 0;
}

const char* vantle_emoji_backend_name(void) { return probe_backend() == 1 ? "directwrite" : "none"; }
int vantle_emoji_backend_available(void) { return probe_backend() != 0; }

}  // extern "C"
