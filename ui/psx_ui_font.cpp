// The in-game UI font. Three TrueType faces are compiled in; each requested
// (pixel size, style) pair is rasterised once with stb_truetype into a
// 1024 x 1024 coverage atlas and kept in a 16-slot cache.
//
// State: the face cache (16 slots, each owning its atlas), one stb_truetype
// font-info record per style with its attempted/succeeded flags, and the
// per-style data pointers (the compiled-in arrays unless a test swapped
// them).
// Invariants: a slot in use has an atlas and its glyph table; a style whose
// font info failed once is never initialised again (until a test installs
// other data); at most 16 atlases (16 MiB) exist at once; drawing never
// allocates and writes only inside the destination buffer.
#include "ui/psx_ui_font.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ui/psx_ui_blend.h"
#include "ui/psx_ui_font_data.h"

#define STBRP_STATIC
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

static_assert(sizeof(PsxUiFontGlyph) == sizeof(stbtt_packedchar), "glyph entry layout");
static_assert(offsetof(PsxUiFontGlyph, xoff) == offsetof(stbtt_packedchar, xoff), "glyph entry layout");
static_assert(offsetof(PsxUiFontGlyph, yoff2) == offsetof(stbtt_packedchar, yoff2), "glyph entry layout");

namespace {

enum { kStyles = 3, kAscii = 95, kExtras = 14, kIcons = 8, kMinPx = 6, kMaxPx = 200 };

constexpr int kExtra[kExtras] = {0x00D7, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D,
                                 0x2022, 0x2026, 0x2190, 0x2191, 0x2192, 0x2193, 0x2713};
constexpr int kIconCp[kIcons] = {0xE050, 0xE2C7, 0xE417, 0xE429, 0xE6EC, 0xE87B, 0xEA0B, 0xEF5B};

PsxUiFontFace s_faces[PSX_UI_FONT_CACHE_SLOTS];
stbtt_fontinfo s_info[kStyles];
int32_t s_info_tried[kStyles];
int32_t s_info_ok[kStyles];
const unsigned char* s_data_override[kStyles];

const unsigned char* style_data(int style) {
  if (s_data_override[style]) return s_data_override[style];
  switch (style) {
    case 1: return PSX_UI_FONT_SEMIBOLD_TTF;
    case 2: return PSX_UI_FONT_ICONS_TTF;
    default: return PSX_UI_FONT_REGULAR_TTF;
  }
}

void free_slot(PsxUiFontFace* f) {
  free(f->atlas);
  memset(f, 0, sizeof(*f));
}

void flush_all() {
  for (PsxUiFontFace& f : s_faces) free_slot(&f);
}

bool info_ready(int style) {
  if (!s_info_tried[style]) {
    s_info_tried[style] = 1;
    const unsigned char* data = style_data(style);
    const int offset = stbtt_GetFontOffsetForIndex(data, 0);
    s_info_ok[style] = offset >= 0 && stbtt_InitFont(&s_info[style], data, offset) ? 1 : 0;
  }
  return s_info_ok[style] != 0;
}

bool build(PsxUiFontFace* f, int style, int px) {
  if (!info_ready(style)) return false;
  f->atlas = static_cast<uint8_t*>(malloc(size_t(PSX_UI_FONT_ATLAS_SIZE) * PSX_UI_FONT_ATLAS_SIZE));
  if (!f->atlas) return false;
  stbtt_pack_context pc = {};
  if (!stbtt_PackBegin(&pc, f->atlas, PSX_UI_FONT_ATLAS_SIZE, PSX_UI_FONT_ATLAS_SIZE, 0, 1,
                       nullptr)) {
    return false;
  }
  stbtt_PackSetOversampling(&pc, 1, 1);
  stbtt_packedchar packed[PSX_UI_FONT_TEXT_GLYPHS] = {};
  stbtt_pack_range ranges[2] = {};
  int count = 0;
  if (style == 2) {
    ranges[0].font_size = float(px);
    ranges[0].array_of_unicode_codepoints = const_cast<int*>(kIconCp);
    ranges[0].num_chars = kIcons;
    ranges[0].chardata_for_range = packed;
    count = 1;
  } else {
    ranges[0].font_size = float(px);
    ranges[0].first_unicode_codepoint_in_range = 32;
    ranges[0].num_chars = kAscii;
    ranges[0].chardata_for_range = packed;
    ranges[1].font_size = float(px);
    ranges[1].array_of_unicode_codepoints = const_cast<int*>(kExtra);
    ranges[1].num_chars = kExtras;
    ranges[1].chardata_for_range = packed + kAscii;
    count = 2;
  }
  const int ok = stbtt_PackFontRanges(&pc, style_data(style), 0, ranges, count);
  stbtt_PackEnd(&pc);
  if (!ok) return false;
  static_assert(sizeof(f->glyphs) == sizeof(packed), "glyph table size");
  memcpy(f->glyphs, packed, sizeof(packed));

  int a = 0, d = 0, g = 0;
  stbtt_GetFontVMetrics(&s_info[style], &a, &d, &g);
  if (a - d <= 0) return false;
  const float scale = float(px) / float(a - d);
  f->in_use = 1;
  f->pixel_size = px;
  f->style = style;
  f->ascent = int(float(a) * scale + 0.5f);
  f->descent = int(float(-d) * scale + 0.5f);
  f->line_height = int(float(a - d + g) * scale + 0.5f);
  return true;
}

// One decoded character: its code point, or -1 for a malformed sequence,
// and the bytes it took.
struct Char {
  int32_t cp;
  int len;
};

bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the character at s. Continuation bytes are taken while they are
// there; a missing one ends a malformed character before the offending
// byte. The terminating NUL is never a continuation, so decoding never
// reads past it.
Char decode(const unsigned char* s) {
  const unsigned char b = s[0];
  if (b < 0x80) return {b, 1};
  int need;
  int32_t cp;
  if ((b & 0xE0) == 0xC0) {
    need = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3;
    cp = b & 0x07;
  } else {
    return {-1, 1};  // continuation byte or 11111xxx in lead position
  }
  for (int i = 1; i <= need; ++i) {
    if (!is_cont(s[i])) return {-1, i};
    cp = cp << 6 | (s[i] & 0x3F);
  }
  return {cp, need + 1};
}

// The glyph entry of a character in a face, or -1 when the face skips it.
int glyph_index(int style, int32_t cp) {
  if (style == 2) {
    for (int i = 0; i < kIcons; ++i) {
      if (kIconCp[i] == cp) return i;
    }
    return -1;
  }
  if (cp >= 32 && cp <= 126) return cp - 32;
  for (int i = 0; i < kExtras; ++i) {
    if (kExtra[i] == cp) return kAscii + i;
  }
  return '?' - 32;
}

// Calls fn(glyph) for each drawn or measured character of the first len
// bytes (len < 0: up to the NUL). A sequence starting inside len may take
// its continuation bytes past len; nothing is read past the NUL.
template <typename Fn>
void for_each_glyph(const PsxUiFontFace* face, const char* text, int len, Fn fn) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  int i = 0;
  while (s[i] != 0 && (len < 0 || i < len)) {
    const Char c = decode(s + i);
    i += c.len;
    const int g = glyph_index(face->style, c.cp);
    if (g >= 0) fn(face->glyphs[g]);
  }
}

}  // namespace

extern "C" {

PsxUiFontFace* psx_ui_font_face(int style, float px) {
  if (style != 1 && style != 2) style = 0;
  int size;
  if (!(px >= float(kMinPx))) {
    size = kMinPx;  // NaN included
  } else if (px > float(kMaxPx)) {
    size = kMaxPx;
  } else {
    size = int(px + 0.5f);
  }
  int free_at = -1;
  for (int i = 0; i < PSX_UI_FONT_CACHE_SLOTS; ++i) {
    PsxUiFontFace* f = &s_faces[i];
    if (f->in_use) {
      if (f->pixel_size == size && f->style == style) return f;
    } else if (free_at < 0) {
      free_at = i;
    }
  }
  if (free_at < 0) {
    flush_all();
    free_at = 0;
  }
  PsxUiFontFace* f = &s_faces[free_at];
  if (!build(f, style, size)) {
    free_slot(f);
    return nullptr;
  }
  return f;
}

void psx_ui_font_reset(void) { flush_all(); }

int psx_ui_font_ascent(const PsxUiFontFace* face) { return face ? face->ascent : 0; }
int psx_ui_font_descent(const PsxUiFontFace* face) { return face ? face->descent : 0; }
int psx_ui_font_line_height(const PsxUiFontFace* face) { return face ? face->line_height : 0; }

char* psx_ui_font_utf8(uint32_t cp, char* out) {
  if (!out) return nullptr;
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = uint8_t(cp);
    o[1] = 0;
  } else if (cp < 0x800) {
    o[0] = uint8_t(0xC0 | cp >> 6);
    o[1] = uint8_t(0x80 | (cp & 0x3F));
    o[2] = 0;
  } else if (cp <= 0xFFFF) {
    o[0] = uint8_t(0xE0 | cp >> 12);
    o[1] = uint8_t(0x80 | (cp >> 6 & 0x3F));
    o[2] = uint8_t(0x80 | (cp & 0x3F));
    o[3] = 0;
  } else {
    o[0] = uint8_t(0xF0 | (cp >> 18 & 0x07));
    o[1] = uint8_t(0x80 | (cp >> 12 & 0x3F));
    o[2] = uint8_t(0x80 | (cp >> 6 & 0x3F));
    o[3] = uint8_t(0x80 | (cp & 0x3F));
    o[4] = 0;
  }
  return out;
}

int psx_ui_font_text_w_n(const PsxUiFontFace* face, const char* text, int len) {
  if (!face || !text) return 0;
  float sum = 0;
  for_each_glyph(face, text, len, [&](const PsxUiFontGlyph& g) { sum += g.xadvance; });
  return int(sum + 0.5f);
}

int psx_ui_font_text_w(const PsxUiFontFace* face, const char* text) {
  return psx_ui_font_text_w_n(face, text, -1);
}

int psx_ui_font_draw(uint32_t* pixels, int width, int height, int x, int baseline_y,
                     const char* text, uint32_t argb, const PsxUiFontFace* face) {
  if (!pixels || !face || !text || width <= 0 || height <= 0) return x;
  const uint32_t alpha = argb >> 24;
  const uint32_t rgb = argb & 0x00FFFFFFu;
  const uint8_t* atlas = face->atlas;
  // Text usually lies on a plain panel: the results over the first pixel
  // colour met are kept per alpha, so most pixels skip the divisions.
  uint32_t panel = 0;
  bool have_panel = false;
  uint32_t over_panel[256];
  uint8_t known[256] = {};
  auto blend = [&](uint32_t dst, uint32_t a) {
    if (a >= 255) return rgb | 0xFF000000u;
    if (!have_panel) {
      panel = dst;
      have_panel = true;
    }
    if (dst != panel) return psx_ui_over(dst, rgb, a);
    if (!known[a]) {
      over_panel[a] = psx_ui_over(dst, rgb, a);
      known[a] = 1;
    }
    return over_panel[a];
  };
  float sum = 0;  // advances so far; the pen is x + sum
  for_each_glyph(face, text, -1, [&](const PsxUiFontGlyph& g) {
    const int gw = int(g.x1) - int(g.x0);
    const int gh = int(g.y1) - int(g.y0);
    const float fx = float(x) + sum + g.xoff + 0.5f;
    // A pen far outside any buffer draws nothing (and never overflows).
    if (gw > 0 && gh > 0 && alpha != 0 && fx > -1e9f && fx < 1e9f) {
      const int64_t dx = int64_t(int(fx));
      const int64_t dy = int64_t(baseline_y) + int(g.yoff + 0.5f);
      // Only the part of the glyph box that lands inside the buffer.
      const int64_t c0 = dx < 0 ? -dx : 0;
      const int64_t r0 = dy < 0 ? -dy : 0;
      const int64_t c1 = gw < width - dx ? gw : width - dx;
      const int64_t r1 = gh < height - dy ? gh : height - dy;
      for (int64_t r = r0; r < r1; ++r) {
        const uint8_t* src = atlas + size_t(g.y0 + r) * PSX_UI_FONT_ATLAS_SIZE + g.x0;
        uint32_t* row = pixels + size_t(dy + r) * size_t(width);
        for (int64_t c = c0; c < c1; ++c) {
          const uint32_t t = uint32_t(src[c]) * alpha;
          if (t <= 254) continue;
          row[dx + c] = blend(row[dx + c], t / 255);
        }
      }
    }
    sum += g.xadvance;
  });
  return int(float(x) + sum + 0.5f);
}

void psx_ui_font_use_data(int style, const unsigned char* data) {
  if (style != 1 && style != 2) style = 0;
  flush_all();
  s_data_override[style] = data;
  s_info_tried[style] = 0;
  s_info_ok[style] = 0;
}

}  // extern "C"
