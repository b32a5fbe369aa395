// A corpus of GP0 scenes for comparing a hardware back end with the software
// rasteriser word for word: hand-built scenes (texture and CLUT uploads,
// every primitive family, semi modes, mask bits, texture windows, draw
// areas and offsets, size and UV limits, fills over the edges, copies, VRAM
// reads mid-scene, lines) and seeded random streams with wild values. Each
// case is a list of GP0 words and GPUREAD pulls, plus the VRAM boxes where a
// back end may differ and why. Header-only, so every back end's harness can
// use it; no state.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace draw_corpus {

// Why a box may differ between back ends. Bilinear texture filtering is a
// host setting that no GP0 word turns on, so the corpus never uses it: the
// hardware back ends do not filter the way the software rasteriser does.
enum class Allow {
  kLine,          // lines follow the driver's rule: only pixels outside the segment's box compare
  kCopyEdge,      // copies are cut at the VRAM edges, not wrapped
  kCopyOverlap,   // an overlapping copy reads its source as it was before the copy
};

struct Box {
  int x0, y0, x1, y1;  // inclusive VRAM pixels
  Allow why;
};

struct Step {
  uint32_t word;
  int reads;  // 0: word goes to GP0; >0: pull that many GPUREAD words
};

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<Box> allowed;
  bool has_lines = false;
};

inline const char* allow_reason(Allow a) {
  switch (a) {
    case Allow::kLine: return "lines follow the driver's rule";
    case Allow::kCopyEdge: return "copies are cut at the VRAM edges, not wrapped";
    default: return "an overlapping copy reads its source as before the copy";
  }
}

inline uint32_t xy(int x, int y) {
  return (static_cast<uint32_t>(y & 0xFFFF) << 16) | static_cast<uint32_t>(x & 0xFFFF);
}

inline uint32_t rgb(int r, int g, int b) {
  return static_cast<uint32_t>((r & 255) | ((g & 255) << 8) | ((b & 255) << 16));
}

inline int sx11(int v) { return ((v & 0x7FF) ^ 0x400) - 0x400; }

// Texture page word: page x (0..15), page y (0..1), semi mode, depth.
inline int tpage(int px, int py, int semi, int depth) {
  return (px & 15) | ((py & 1) << 4) | ((semi & 3) << 5) | ((depth & 3) << 7);
}

inline int clut(int x, int y) { return ((x >> 4) & 63) | ((y & 511) << 6); }

class Builder {
 public:
  explicit Builder(std::string name) { c_.name = std::move(name); }

  void w(uint32_t word) { c_.steps.push_back(Step{word, 0}); }
  void env_reset() {
    area(0, 0, 1023, 511);
    offset(0, 0);
    mask(0, 0);
    window(0, 0, 0, 0);
    page(0, 0, 0, 0);
  }
  void area(int x1, int y1, int x2, int y2) {
    ax1_ = x1, ay1_ = y1, ax2_ = x2, ay2_ = y2;
    w(0xE3000000u | static_cast<uint32_t>((x1 & 0x3FF) | ((y1 & 0x3FF) << 10)));
    w(0xE4000000u | static_cast<uint32_t>((x2 & 0x3FF) | ((y2 & 0x3FF) << 10)));
  }
  void offset(int x, int y) {
    ox_ = sx11(x), oy_ = sx11(y);
    w(0xE5000000u | static_cast<uint32_t>((x & 0x7FF) | ((y & 0x7FF) << 11)));
  }
  void mask(int set, int check) { w(0xE6000000u | static_cast<uint32_t>((set & 1) | ((check & 1) << 1))); }
  void window(int mx, int my, int ox, int oy) {
    w(0xE2000000u | static_cast<uint32_t>((mx & 31) | ((my & 31) << 5) | ((ox & 31) << 10) |
                                          ((oy & 31) << 15)));
  }
  void page(int px, int py, int semi, int depth) {
    w(0xE1000000u | static_cast<uint32_t>(tpage(px, py, semi, depth)));
  }
  void fill(int x, int y, int wd, int ht, uint32_t colour) {
    w(0x02000000u | (colour & 0xFFFFFF));
    w(xy(x, y));
    w(xy(wd, ht));
  }
  void upload(int x, int y, int wd, int ht, const std::vector<uint16_t>& px) {
    w(0xA0000000u);
    w(xy(x, y));
    w(xy(wd, ht));
    const size_t n = static_cast<size_t>(wd) * static_cast<size_t>(ht);
    for (size_t i = 0; i < n; i += 2) {
      const uint32_t lo = i < px.size() ? px[i] : 0;
      const uint32_t hi = i + 1 < n && i + 1 < px.size() ? px[i + 1] : 0;
      w(lo | (hi << 16));
    }
  }
  void read(int x, int y, int wd, int ht) {
    w(0xC0000000u);
    w(xy(x, y));
    w(xy(wd, ht));
    c_.steps.push_back(Step{0, (wd * ht + 1) / 2});
  }
  // Copies that wrap or overlap are marked as allowed differences.
  void copy(int sx, int sy, int dx, int dy, int wd, int ht) {
    w(0x80000000u);
    w(xy(sx, sy));
    w(xy(dx, dy));
    w(xy(wd, ht));
    sx &= 1023, sy &= 511, dx &= 1023, dy &= 511;
    wd = ((wd - 1) & 1023) + 1;
    ht = ((ht - 1) & 511) + 1;
    const bool wraps = sx + wd > 1024 || dx + wd > 1024 || sy + ht > 512 || dy + ht > 512;
    const bool overlap = sx < dx + wd && dx < sx + wd && sy < dy + ht && dy < sy + ht;
    if (wraps || overlap) {
      const Allow why = wraps ? Allow::kCopyEdge : Allow::kCopyOverlap;
      for (int oy = 0; oy <= 512; oy += 512)
        for (int ox = 0; ox <= 1024; ox += 1024)
          allow(dx - ox, dy - oy, dx - ox + wd - 1, dy - oy + ht - 1, why);
    }
  }
  void tri(uint32_t op_colour, int x0, int y0, int x1, int y1, int x2, int y2) {
    w(op_colour);
    w(xy(x0, y0));
    w(xy(x1, y1));
    w(xy(x2, y2));
  }
  void flat_tri(uint32_t colour, bool semi, const int v[6]) {
    tri(0x20000000u | (semi ? 0x02000000u : 0) | colour, v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  void flat_quad(uint32_t colour, bool semi, const int v[8]) {
    w(0x28000000u | (semi ? 0x02000000u : 0) | colour);
    for (int i = 0; i < 4; ++i) w(xy(v[2 * i], v[2 * i + 1]));
  }
  void gouraud(bool quad, bool semi, const uint32_t* c, const int* v) {
    const int n = quad ? 4 : 3;
    for (int i = 0; i < n; ++i) {
      w((i == 0 ? ((quad ? 0x38000000u : 0x30000000u) | (semi ? 0x02000000u : 0)) : 0) | c[i]);
      w(xy(v[2 * i], v[2 * i + 1]));
    }
  }
  // Textured triangle or quad: v = x, y pairs, uv = u, v pairs.
  void textured(bool quad, bool semi, bool raw, uint32_t colour, const int* v, const int* uv,
                int clut_word, int page_word) {
    const int n = quad ? 4 : 3;
    w((quad ? 0x2C000000u : 0x24000000u) | (semi ? 0x02000000u : 0) | (raw ? 0x01000000u : 0) |
      colour);
    for (int i = 0; i < n; ++i) {
      w(xy(v[2 * i], v[2 * i + 1]));
      uint32_t hi = 0;
      if (i == 0) hi = static_cast<uint32_t>(clut_word) << 16;
      if (i == 1) hi = static_cast<uint32_t>(page_word) << 16;
      w(hi | static_cast<uint32_t>((uv[2 * i] & 255) | ((uv[2 * i + 1] & 255) << 8)));
    }
  }
  void shaded_textured(bool quad, bool semi, bool raw, const uint32_t* c, const int* v,
                       const int* uv, int clut_word, int page_word) {
    const int n = quad ? 4 : 3;
    for (int i = 0; i < n; ++i) {
      w((i == 0 ? ((quad ? 0x3C000000u : 0x34000000u) | (semi ? 0x02000000u : 0) |
                   (raw ? 0x01000000u : 0))
                : 0) |
        c[i]);
      w(xy(v[2 * i], v[2 * i + 1]));
      uint32_t hi = 0;
      if (i == 0) hi = static_cast<uint32_t>(clut_word) << 16;
      if (i == 1) hi = static_cast<uint32_t>(page_word) << 16;
      w(hi | static_cast<uint32_t>((uv[2 * i] & 255) | ((uv[2 * i + 1] & 255) << 8)));
    }
  }
  // size: 0 variable (wd, ht), 1, 8 or 16.
  void rect(uint32_t colour, bool semi, int size, int x, int y, int wd = 0, int ht = 0) {
    const uint32_t op = size == 1 ? 0x68 : size == 8 ? 0x70 : size == 16 ? 0x78 : 0x60;
    w((op << 24) | (semi ? 0x02000000u : 0) | colour);
    w(xy(x, y));
    if (!size) w(xy(wd, ht));
  }
  void sprite(uint32_t colour, bool semi, bool raw, int size, int x, int y, int u, int v,
              int clut_word, int wd = 0, int ht = 0) {
    const uint32_t op = size == 1 ? 0x6C : size == 8 ? 0x74 : size == 16 ? 0x7C : 0x64;
    w((op << 24) | (semi ? 0x02000000u : 0) | (raw ? 0x01000000u : 0) | colour);
    w(xy(x, y));
    w((static_cast<uint32_t>(clut_word) << 16) | static_cast<uint32_t>((u & 255) | ((v & 255) << 8)));
    if (!size) w(xy(wd, ht));
  }
  // Lines: the box of each drawn segment (after the offset) may differ.
  void line(uint32_t colour, bool semi, int x0, int y0, int x1, int y1) {
    w(0x40000000u | (semi ? 0x02000000u : 0) | colour);
    w(xy(x0, y0));
    w(xy(x1, y1));
    line_box(x0, y0, x1, y1);
  }
  void shaded_line(uint32_t c0, uint32_t c1, bool semi, int x0, int y0, int x1, int y1) {
    w(0x50000000u | (semi ? 0x02000000u : 0) | c0);
    w(xy(x0, y0));
    w(c1);
    w(xy(x1, y1));
    line_box(x0, y0, x1, y1);
  }
  void polyline(uint32_t colour, const std::vector<int>& v) {
    w(0x48000000u | colour);
    for (size_t i = 0; i + 1 < v.size(); i += 2) w(xy(v[i], v[i + 1]));
    w(0x55555555u);
    for (size_t i = 2; i + 1 < v.size(); i += 2) line_box(v[i - 2], v[i - 1], v[i], v[i + 1]);
  }
  void allow(int x0, int y0, int x1, int y1, Allow why) {
    c_.allowed.push_back(Box{x0, y0, x1, y1, why});
  }
  Case take() { return std::move(c_); }

 private:
  void line_box(int x0, int y0, int x1, int y1) {
    c_.has_lines = true;
    x0 = sx11(x0) + ox_, x1 = sx11(x1) + ox_, y0 = sx11(y0) + oy_, y1 = sx11(y1) + oy_;
    allow(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1), Allow::kLine);
  }
  Case c_;
  int ax1_ = 0, ay1_ = 0, ax2_ = 1023, ay2_ = 511, ox_ = 0, oy_ = 0;
};

// ---- The shared scene: textures and CLUTs every textured case samples.
// 4-bit page 10 (x 640), 8-bit page 11 (x 704), 15-bit page 12 (x 768), all
// at y 0, 64 rows; CLUTs at (0, 480) (16 entries) and (0, 481) (256).
constexpr int kPage4 = 10, kPage8 = 11, kPage15 = 12;
constexpr int kClutX = 0, kClut4Y = 480, kClut8Y = 481;

inline std::vector<uint16_t> texels(uint32_t seed, int n, bool words_with_stp) {
  std::mt19937 rng(seed);
  std::vector<uint16_t> v(static_cast<size_t>(n));
  for (auto& p : v) {
    p = static_cast<uint16_t>(rng());
    if (!words_with_stp) continue;
    const uint32_t k = rng() % 16;
    if (k == 0) p = 0;            // transparent
    else if (k == 1) p = 0x8000;  // black with STP
    else if (k < 6) p |= 0x8000;
    else p &= 0x7FFF;
  }
  return v;
}

inline void upload_textures(Builder& b) {
  b.upload(kPage4 * 64, 0, 64, 64, texels(1, 64 * 64, false));
  b.upload(kPage8 * 64, 0, 128, 64, texels(2, 128 * 64, false));
  b.upload(kPage15 * 64, 0, 64, 64, texels(3, 64 * 64, true));
  b.upload(kClutX, kClut4Y, 16, 1, texels(4, 16, true));
  b.upload(kClutX, kClut8Y, 256, 1, texels(5, 256, true));
  // A grey background so that blending and transparency show.
  b.fill(0, 0, 640, 480, rgb(0x60, 0x70, 0x80));
}

inline int page_of_depth(int depth) { return depth == 0 ? kPage4 : depth == 1 ? kPage8 : kPage15; }
inline int clut_of_depth(int depth) { return clut(kClutX, depth == 0 ? kClut4Y : kClut8Y); }

// ---- Hand-built scenes.

inline std::vector<Case> hand_cases() {
  std::vector<Case> out;
  auto start = [](const char* name) {
    Builder b(name);
    b.env_reset();
    upload_textures(b);
    return b;
  };

  {
    Builder b = start("flat_triangles_all_shapes");
    const int shapes[][6] = {
        {10, 10, 300, 12, 20, 14},     // shallow, long edges
        {10, 20, 12, 200, 14, 30},     // steep
        {100, 100, 150, 150, 100, 150},  // 45 degrees
        {200, 40, 201, 41, 199, 42},   // tiny
        {300, 40, 340, 80, 380, 120},  // collinear
        {400, 300, 350, 250, 450, 260},
        {500, 10, 620, 13, 499, 90},
        {-50, -40, 60, 30, 5, 120},    // partly off VRAM
        {600, 400, 590, 470, 630, 471},
    };
    int k = 0;
    for (const auto& s : shapes) {
      b.flat_tri(rgb(40 * k + 10, 255 - 20 * k, 90 + 13 * k), false, s);
      ++k;
    }
    for (int m = 0; m < 4; ++m) {
      b.page(0, 0, m, 0);
      const int v[6] = {20 + 60 * m, 300, 70 + 60 * m, 310, 30 + 60 * m, 370};
      b.flat_tri(rgb(0xF8, 0x30, 0x78), true, v);
      const int q[8] = {25 + 60 * m, 380, 75 + 60 * m, 382, 22 + 60 * m, 420, 80 + 60 * m, 430};
      b.flat_quad(rgb(0x18, 0xC0, 0x48), true, q);
    }
    out.push_back(b.take());
  }
  {
    Builder b = start("gouraud_triangles_and_quads");
    const uint32_t c[4] = {rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(255, 255, 255)};
    const int t1[6] = {10, 10, 200, 30, 60, 180};
    b.gouraud(false, false, c, t1);
    const int t2[6] = {220, 5, 221, 250, 600, 100};
    b.gouraud(false, false, c, t2);
    const int q1[8] = {300, 260, 500, 270, 290, 400, 520, 420};
    b.gouraud(true, false, c, q1);
    for (int m = 0; m < 4; ++m) {
      b.page(0, 0, m, 0);
      const int q[8] = {20 + 70 * m, 420, 80 + 70 * m, 425, 15 + 70 * m, 470, 90 + 70 * m, 478};
      b.gouraud(true, true, c, q);
    }
    out.push_back(b.take());
  }
  for (int depth = 0; depth < 3; ++depth) {
    static const char* const kNames[3] = {"textured_4bit", "textured_8bit", "textured_15bit"};
    Builder b = start(kNames[depth]);
    const int pw = tpage(page_of_depth(depth), 0, 0, depth);
    const int cw = clut_of_depth(depth);
    const uint32_t mods[4] = {rgb(128, 128, 128), rgb(0x30, 0x90, 0xF0), rgb(255, 255, 255),
                              rgb(10, 200, 77)};
    for (int k = 0; k < 4; ++k) {
      const int v[6] = {10 + 150 * k, 10, 140 + 150 * k, 20, 30 + 150 * k, 150};
      const int uv[6] = {0, 0, 63, 5, 7, 63};
      b.textured(false, false, k == 3, mods[k], v, uv, cw, pw);
      const int q[8] = {10 + 150 * k, 160, 150 + 150 * k, 170, 5 + 150 * k, 280, 140 + 150 * k, 300};
      const int quv[8] = {60, 2, 0, 0, 63, 63, 3, 60};
      b.textured(true, false, false, mods[k], q, quv, cw, pw);
    }
    for (int m = 0; m < 4; ++m) {
      const int spw = tpage(page_of_depth(depth), 0, m, depth);
      const int v[6] = {10 + 120 * m, 310, 120 + 120 * m, 330, 20 + 120 * m, 470};
      const int uv[6] = {0, 0, 50, 10, 5, 60};
      b.textured(false, true, false, rgb(128, 128, 128), v, uv, cw, spw);
      const int v2[6] = {40 + 120 * m, 320, 130 + 120 * m, 360, 30 + 120 * m, 440};
      b.textured(false, true, true, 0, v2, uv, cw, spw);
    }
    out.push_back(b.take());
  }
  {
    Builder b = start("shaded_textured");
    const uint32_t c[4] = {rgb(255, 40, 40), rgb(40, 255, 40), rgb(40, 40, 255), rgb(128, 128, 128)};
    for (int depth = 0; depth < 3; ++depth) {
      const int pw = tpage(page_of_depth(depth), 0, depth == 2 ? 1 : 0, depth);
      const int v[8] = {10 + 200 * depth, 10, 180 + 200 * depth, 30, 20 + 200 * depth, 200,
                        190 + 200 * depth, 210};
      const int uv[8] = {0, 0, 60, 0, 0, 60, 60, 60};
      b.shaded_textured(true, depth == 2, false, c, v, uv, clut_of_depth(depth), pw);
      const int t[6] = {30 + 200 * depth, 250, 150 + 200 * depth, 240, 60 + 200 * depth, 400};
      b.shaded_textured(false, false, depth == 1, c, t, uv, clut_of_depth(depth), pw);
    }
    out.push_back(b.take());
  }
  {
    Builder b = start("rectangles_and_sprites");
    b.rect(rgb(200, 10, 10), false, 0, 5, 5, 100, 37);
    b.rect(rgb(10, 200, 10), false, 1, 120, 5);
    b.rect(rgb(10, 10, 200), false, 8, 130, 5);
    b.rect(rgb(200, 200, 10), false, 16, 150, 5);
    b.rect(rgb(0, 0, 0), false, 0, 200, 5, 0, 10);  // width 0 draws nothing
    for (int m = 0; m < 4; ++m) {
      b.page(0, 0, m, 0);
      b.rect(rgb(0x90, 0x50, 0xF8), true, 0, 10 + 60 * m, 60, 50, 30);
    }
    for (int depth = 0; depth < 3; ++depth) {
      b.page(page_of_depth(depth), 0, 1, depth);
      const int cw = clut_of_depth(depth);
      const int y = 100 + 110 * depth;
      b.sprite(rgb(128, 128, 128), false, false, 0, 10, y, 3, 2, cw, 61, 50);
      b.sprite(0, false, true, 16, 80, y, 0, 0, cw);
      b.sprite(rgb(0x40, 0xA0, 0xFF), false, false, 8, 100, y, 9, 9, cw);
      b.sprite(rgb(128, 128, 128), true, false, 0, 120, y, 0, 0, cw, 64, 64);
      b.sprite(0, true, true, 0, 190, y, 20, 20, cw, 40, 60);
      b.sprite(rgb(255, 255, 255), false, false, 1, 240, y, 5, 5, cw);
    }
    out.push_back(b.take());
  }
  {
    Builder b = start("scaled_and_mirrored_sprites");
    for (int depth = 0; depth < 3; ++depth) {
      const int pw = tpage(page_of_depth(depth), 0, 0, depth);
      const int cw = clut_of_depth(depth);
      const int y = 10 + 150 * depth;
      struct S {
        int x, w, h, u0, v0, u1, v1;
      };
      const S s[] = {{10, 100, 60, 0, 0, 30, 20},   {120, 30, 90, 0, 0, 60, 63},
                     {160, 64, 64, 63, 0, 0, 63},   {240, 64, 64, 0, 63, 63, 0},
                     {320, 50, 40, 60, 50, 10, 5},  {400, 64, 64, 0, 0, 64, 64}};
      for (const S& r : s) {
        const int q[8] = {r.x, y, r.x + r.w, y, r.x, y + r.h, r.x + r.w, y + r.h};
        const int uv[8] = {r.u0, r.v0, r.u1, r.v0, r.u0, r.v1, r.u1, r.v1};
        b.textured(true, false, false, rgb(128, 128, 128), q, uv, cw, pw);
      }
    }
    out.push_back(b.take());
  }
  {
    Builder b = start("mask_set_and_check");
    b.mask(1, 0);
    const int t[6] = {10, 10, 200, 20, 50, 150};
    b.flat_tri(rgb(255, 0, 0), false, t);
    b.sprite(rgb(128, 128, 128), false, false, 0, 100, 100, 0, 0, clut_of_depth(2), 64, 64);
    b.mask(0, 1);
    const int t2[6] = {0, 0, 300, 5, 20, 250};
    b.flat_tri(rgb(0, 255, 0), false, t2);
    b.page(kPage15, 0, 1, 2);
    b.sprite(rgb(128, 128, 128), true, false, 0, 90, 90, 0, 0, clut_of_depth(2), 64, 64);
    const uint32_t c[3] = {rgb(0, 0, 255), rgb(255, 0, 255), rgb(0, 255, 255)};
    const int g[6] = {5, 100, 250, 110, 40, 300};
    b.gouraud(false, true, c, g);
    const int tv[6] = {60, 60, 260, 80, 90, 260};
    const int uv[6] = {0, 0, 63, 0, 0, 63};
    b.textured(false, false, false, rgb(128, 128, 128), tv, uv, clut_of_depth(0),
               tpage(kPage4, 0, 0, 0));
    b.mask(1, 1);
    b.rect(rgb(255, 255, 0), false, 0, 0, 0, 300, 300);
    b.copy(0, 0, 400, 0, 200, 200);
    b.mask(0, 1);
    b.copy(100, 100, 420, 300, 100, 100);
    // A transfer under mask check writes regardless.
    b.upload(150, 150, 16, 16, texels(9, 256, false));
    b.rect(rgb(9, 9, 9), true, 0, 140, 140, 40, 40);
    b.mask(0, 0);
    out.push_back(b.take());
  }
  {
    Builder b = start("texture_windows");
    const struct {
      int mx, my, ox, oy;
    } wins[] = {{0, 0, 0, 0}, {31, 0, 16, 0}, {0, 31, 0, 8}, {7, 7, 3, 5}, {31, 31, 31, 31}, {3, 12, 1, 4}};
    int k = 0;
    for (const auto& wv : wins) {
      b.window(wv.mx, wv.my, wv.ox, wv.oy);
      const int depth = k % 3;
      const int pw = tpage(page_of_depth(depth), 0, 0, depth);
      const int x = 10 + 100 * k;
      const int v[6] = {x, 10, x + 90, 20, x + 5, 200};
      const int uv[6] = {0, 0, 200, 30, 40, 250};
      b.textured(false, false, false, rgb(128, 128, 128), v, uv, clut_of_depth(depth), pw);
      b.page(page_of_depth(depth), 0, 0, depth);
      b.sprite(rgb(128, 128, 128), false, false, 0, x, 220, 250, 0, clut_of_depth(depth), 90, 90);
      ++k;
    }
    b.window(0, 0, 0, 0);
    out.push_back(b.take());
  }
  {
    Builder b = start("draw_areas_and_offsets");
    const uint32_t c[3] = {rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255)};
    const int g[6] = {0, 0, 400, 30, 60, 400};
    b.area(50, 60, 250, 200);
    b.gouraud(false, false, c, g);
    b.area(300, 10, 299, 400);  // x2 < x1: nothing
    b.gouraud(false, false, c, g);
    b.area(300, 300, 600, 310);
    b.offset(250, 250);
    b.gouraud(false, false, c, g);
    b.area(0, 0, 1023, 511);
    b.offset(-100, 40);
    b.rect(rgb(0, 128, 255), false, 0, 90, 0, 60, 60);
    b.sprite(rgb(128, 128, 128), false, false, 0, 200, 0, 0, 0, clut_of_depth(1), 60, 60);
    b.offset(1023, 0);  // -1
    const int t[6] = {500, 400, 700, 410, 520, 500};
    b.flat_tri(rgb(0xAA, 0x55, 0x11), false, t);
    b.offset(0, 0);
    b.area(700, 0, 1023, 511);
    b.page(0, 0, 0, 0);
    b.rect(rgb(1, 2, 3), false, 0, 650, 50, 300, 20);
    b.area(0, 0, 1023, 511);
    out.push_back(b.take());
  }
  {
    Builder b = start("size_limits");
    const int ok_w[6] = {0, 10, 1023, 12, 5, 30};      // 1023 wide: drawn
    const int big_w[6] = {0, 40, 1024, 42, 5, 60};     // 1024 wide: dropped
    const int ok_h[6] = {100, 0, 104, 511, 110, 20};   // 511 tall: drawn
    const int big_h[6] = {200, 0, 204, 512, 210, 20};  // 512 tall: dropped
    b.flat_tri(rgb(255, 0, 0), false, ok_w);
    b.flat_tri(rgb(0, 255, 0), false, big_w);
    b.flat_tri(rgb(0, 0, 255), false, ok_h);
    b.flat_tri(rgb(255, 255, 0), false, big_h);
    const int uv[6] = {0, 0, 255, 0, 0, 255};
    const int tv[6] = {300, 100, 639, 120, 320, 500};
    b.textured(false, false, false, rgb(128, 128, 128), tv, uv, clut_of_depth(0),
               tpage(kPage4, 0, 0, 0));
    b.rect(rgb(5, 6, 7), false, 0, 900, 0, 1023, 511);
    out.push_back(b.take());
  }
  {
    Builder b = start("uv_limits");
    const int pw = tpage(kPage15, 0, 0, 2);
    struct T {
      int v[6], uv[6];
    };
    const T ts[] = {
        {{10, 10, 74, 10, 10, 74}, {0, 0, 64, 0, 0, 64}},
        {{100, 10, 164, 10, 100, 74}, {63, 63, 0, 63, 63, 0}},
        {{200, 10, 264, 74, 200, 74}, {0, 0, 63, 63, 0, 63}},
        {{300, 10, 364, 10, 364, 74}, {10, 5, 50, 5, 50, 60}},
        {{400, 10, 410, 200, 500, 100}, {255, 0, 0, 255, 128, 128}},
        {{10, 300, 300, 301, 12, 302}, {0, 0, 255, 1, 1, 2}},
    };
    for (const T& t : ts) b.textured(false, false, false, rgb(128, 128, 128), t.v, t.uv, 0, pw);
    out.push_back(b.take());
  }
  {
    Builder b = start("fills_across_edges");
    b.fill(1008, 20, 32, 40, rgb(255, 0, 0));
    b.fill(100, 500, 64, 30, rgb(0, 255, 0));
    b.fill(1000, 490, 48, 40, rgb(0, 0, 255));
    b.fill(3, 3, 5, 5, rgb(0xF0, 0xF0, 0xF0));  // the core rounds x down, w up
    b.fill(0, 0, 1024, 512, rgb(30 << 3, 30 << 3, 30 << 3));
    b.page(0, 0, 3, 0);
    b.rect(rgb(3 << 3, 3 << 3, 3 << 3), true, 0, 10, 10, 100, 100);
    b.mask(1, 0);
    b.rect(rgb(9 << 3, 9 << 3, 9 << 3), false, 0, 200, 10, 100, 100);
    b.mask(0, 1);
    b.fill(220, 20, 32, 32, rgb(255, 255, 0));  // fills ignore the mask
    b.mask(0, 0);
    out.push_back(b.take());
  }
  {
    Builder b = start("copies");
    b.copy(640, 0, 100, 100, 64, 64);
    b.copy(700, 10, 300, 300, 100, 40);
    b.copy(960, 50, 10, 400, 100, 20);    // source past the right edge
    b.copy(100, 100, 120, 110, 64, 64);   // overlapping
    out.push_back(b.take());
  }
  {
    Builder b = start("vram_reads_mid_scene");
    const uint32_t c[3] = {rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255)};
    const int g[6] = {10, 10, 200, 20, 50, 150};
    b.gouraud(false, false, c, g);
    b.read(0, 0, 64, 32);
    b.sprite(rgb(128, 128, 128), false, false, 0, 40, 40, 0, 0, clut_of_depth(2), 64, 64);
    b.read(30, 30, 17, 9);
    b.fill(1000, 0, 48, 16, rgb(1, 2, 3));
    b.read(1020, 2, 8, 3);  // wraps
    const int t[6] = {100, 100, 300, 120, 150, 300};
    b.flat_tri(rgb(9, 99, 199), true, t);
    out.push_back(b.take());
  }
  {
    Builder b = start("sampling_just_drawn_pixels");
    // Draw into the 15-bit page and its CLUT row, then sample them.
    const int t[6] = {768, 0, 830, 10, 770, 60};
    b.flat_tri(rgb(255, 128, 0), false, t);
    const int uv[6] = {0, 0, 63, 0, 0, 63};
    const int v[6] = {10, 10, 200, 20, 20, 200};
    b.textured(false, false, false, rgb(128, 128, 128), v, uv, 0, tpage(kPage15, 0, 0, 2));
    b.rect(rgb(0, 200, 0), false, 0, 0, kClut4Y, 8, 1);
    b.textured(false, false, false, rgb(128, 128, 128), v, uv, clut_of_depth(0),
               tpage(kPage4, 0, 0, 0));
    // A textured primitive drawn into a page that the next one samples.
    b.sprite(rgb(128, 128, 128), false, false, 0, 780, 20, 0, 0, clut_of_depth(0), 40, 40);
    const int v2[6] = {300, 10, 400, 10, 300, 100};
    b.textured(false, false, false, rgb(128, 128, 128), v2, uv, 0, tpage(kPage15, 0, 0, 2));
    out.push_back(b.take());
  }
  {
    Builder b = start("lines");
    b.line(rgb(255, 0, 0), false, 10, 10, 300, 40);
    b.line(rgb(0, 255, 0), false, 20, 300, 25, 30);
    b.shaded_line(rgb(255, 0, 0), rgb(0, 0, 255), false, 400, 10, 600, 200);
    b.page(0, 0, 1, 0);
    b.line(rgb(100, 100, 100), true, 50, 100, 50, 100);
    b.polyline(rgb(255, 255, 0), {500, 300, 600, 320, 550, 400, 500, 300});
    out.push_back(b.take());
  }
  {
    // Flat triangles whose long edge climbs a few rows over hundreds of
    // columns: each row's end falls on a fraction close to a whole column,
    // where a coverage rule of its own gains or loses a pixel. Slopes from
    // 1/975 to 65/975, the edge above and below, left and right, vertex
    // orders either way, vertices far off VRAM, opaque and blended.
    Builder b = start("flat_triangles_shallow_edges");
    const int shapes[][6] = {
        {544, 272, 364, 96, -431, 337},    // the long edge under the rest
        {-431, 337, 364, 96, 544, 272},    // same, the other order
        {-300, 5, 700, 6, 200, 40},        // one row over 1000 columns
        {700, 50, -300, 53, 100, 20},      // three rows, edge below
        {10, 60, 990, 67, 500, 120},       // seven rows, rising right
        {990, 130, 15, 137, 400, 180},     // seven rows, rising left
        {-200, 200, 610, 211, 620, 190},   // eleven rows, a thin sliver
        {1000, 230, 30, 260, 1010, 262},   // thirty rows, tip at the right
        {-500, 300, 400, 330, -400, 331},  // tip far off the left edge
        {100, 400, 1020, 413, 101, 480},   // near-vertical edge on the left
        {1023, 470, 50, 511, 0, 440},      // against the bottom and right edges
    };
    int k = 0;
    for (const auto& s : shapes) {
      b.flat_tri(rgb(20 * k + 30, 250 - 17 * k, 60 + 15 * k), false, s);
      ++k;
    }
    // A quad like the one that found the fault, and blended shallow ones.
    const int q[8] = {544, 272, 364, 96, -431, 337, 394, 399};
    b.flat_quad(rgb(0xF8, 0xF8, 0xF8), false, q);
    for (int m = 0; m < 4; ++m) {
      b.page(0, 0, m, 0);
      const int v[6] = {-100 + 5 * m, 140 + 40 * m, 900, 143 + 40 * m + 2 * m, 300, 170 + 40 * m};
      b.flat_tri(rgb(0xF8, 0x30, 0x78), true, v);
    }
    out.push_back(b.take());
  }
  return out;
}

// ---- Seeded random streams with wild values. Lines come last so that
// nothing samples their pixels; copies stay inside VRAM and apart.

inline Case random_case(uint32_t seed, int commands) {
  std::mt19937 rng(seed);
  auto r = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<uint32_t>(hi - lo + 1)); };
  auto col = [&] { return static_cast<uint32_t>(rng() & 0xFFFFFF); };
  auto coord = [&] { return r(0, 7) == 0 ? r(-1024, 1023) : r(-40, 700); };
  Builder b("random_" + std::to_string(seed));
  b.env_reset();
  upload_textures(b);
  for (int i = 0; i < commands; ++i) {
    const int kind = r(0, 17);
    const bool semi = r(0, 2) == 0;
    int v[8];
    for (int k = 0; k < 8; k += 2) {
      v[k] = coord();
      v[k + 1] = r(0, 3) == 0 ? r(-1024, 1023) : r(-30, 520);
    }
    if (r(0, 1)) {  // keep most primitives small and near each other
      for (int k = 2; k < 8; k += 2) {
        v[k] = v[0] + r(-120, 120);
        v[k + 1] = v[1] + r(-120, 120);
      }
    }
    int uv[8];
    for (int& x : uv) x = r(0, 255);
    const int cw = r(0, 3) == 0 ? static_cast<int>(rng() & 0x7FFF) : clut_of_depth(r(0, 1));
    const int depth = r(0, 3);
    const int pw = r(0, 2) == 0 ? static_cast<int>(rng() & 0x1FF)
                                : tpage(page_of_depth(std::min(depth, 2)), 0, r(0, 3), depth);
    uint32_t cs[4] = {col(), col(), col(), col()};
    switch (kind) {
      case 0: b.flat_tri(col(), semi, v); break;
      case 1: b.flat_quad(col(), semi, v); break;
      case 2: b.gouraud(r(0, 1), semi, cs, v); break;
      case 3:
      case 4: b.textured(r(0, 1), semi, r(0, 1), col(), v, uv, cw, pw); break;
      case 5: b.shaded_textured(r(0, 1), semi, r(0, 1), cs, v, uv, cw, pw); break;
      case 6: {
        static const int kSizes[4] = {0, 1, 8, 16};
        b.rect(col(), semi, kSizes[r(0, 3)], v[0], v[1], r(0, 1100), r(0, 600));
        break;
      }
      case 7:
        b.page(r(0, 15), r(0, 1), r(0, 3), r(0, 3));
        b.sprite(col(), semi, r(0, 1), r(0, 1) ? 0 : 16, v[0], v[1], uv[0], uv[1], cw, r(0, 300),
                 r(0, 300));
        break;
      case 8: b.page(r(0, 15), r(0, 1), r(0, 3), r(0, 3)); break;
      case 9: b.window(r(0, 31), r(0, 31), r(0, 31), r(0, 31)); break;
      case 10:
        if (r(0, 3) == 0) b.window(0, 0, 0, 0);
        else b.area(r(0, 1023), r(0, 511), r(0, 1023), r(0, 511));
        break;
      case 11: b.offset(r(-1024, 1023), r(-1024, 1023)); break;
      case 12: b.mask(r(0, 1), r(0, 1)); break;
      case 13: b.fill(r(0, 1023), r(0, 511), r(0, 1100), r(0, 600), col()); break;
      case 14: {
        const int wd = r(1, 200), ht = r(1, 100);
        const int sx = r(0, 1023 - wd), sy = r(0, 511 - ht);
        int dx = r(0, 1023 - wd), dy = r(0, 511 - ht);
        if (sx < dx + wd && dx < sx + wd && sy < dy + ht && dy < sy + ht) break;
        b.copy(sx, sy, dx, dy, wd, ht);
        break;
      }
      case 15: {
        const int wd = r(1, 40), ht = r(1, 20);
        b.upload(r(0, 1023), r(0, 511), wd, ht, texels(rng(), wd * ht, true));
        break;
      }
      case 16: b.area(0, 0, 1023, 511); b.offset(0, 0); break;
      default: {
        const int tv[6] = {v[0], v[1], v[0] + r(-60, 60), v[1] + r(-60, 60), v[0] + r(-60, 60),
                           v[1] + r(-60, 60)};
        b.textured(false, semi, false, col(), tv, uv, cw, pw);
        break;
      }
    }
  }
  b.offset(0, 0);
  for (int i = 0; i < 6; ++i) {
    const int x0 = r(0, 1000), y0 = r(0, 500);
    b.line(col(), r(0, 1), x0, y0, std::min(x0 + r(-200, 200), 1023), std::min(y0 + r(-100, 100), 511));
  }
  return b.take();
}

inline std::vector<Case> random_cases(uint32_t first_seed, int count, int commands) {
  std::vector<Case> out;
  for (int i = 0; i < count; ++i) out.push_back(random_case(first_seed + static_cast<uint32_t>(i), commands));
  return out;
}

// ---- Pages and CLUTs past VRAM's right edge. A 15-bit page at x 960 and an
// 8-bit CLUT past x 768 wrap to column 0, as the texel and CLUT fetches do;
// each scene draws there first, so a back end that tests the unwrapped
// columns for pixels still in flight samples stale ones. The seeded streams
// are ones a longer random run found doing the same.

inline std::vector<Case> edge_wrap_cases() {
  std::vector<Case> out;
  auto start = [](const char* name) {
    Builder b(name);
    b.env_reset();
    upload_textures(b);
    b.upload(960, 0, 64, 64, texels(6, 64 * 64, true));
    b.upload(1008, 490, 16, 1, texels(7, 16, true));
    return b;
  };
  const int page15 = tpage(15, 0, 0, 2);
  {
    // Columns 0..63 of the page's wrapped half get fresh pixels, then a
    // sprite and a triangle sample u 0..127 of page 15.
    Builder b = start("page_past_the_right_edge");
    const uint32_t c[4] = {rgb(255, 0, 0), rgb(0, 255, 0), rgb(0, 0, 255), rgb(255, 255, 0)};
    const int v[8] = {0, 0, 64, 0, 0, 64, 64, 64};
    b.gouraud(true, false, c, v);
    b.page(15, 0, 0, 2);
    b.sprite(rgb(128, 128, 128), false, true, 0, 100, 300, 0, 0, 0, 128, 64);
    const int tv[6] = {300, 300, 428, 300, 300, 364};
    const int uv[6] = {0, 0, 127, 0, 0, 63};
    b.textured(false, false, false, rgb(128, 128, 128), tv, uv, 0, page15);
    out.push_back(b.take());
  }
  {
    // Entries 16..255 of a CLUT at x 1008 lie in columns 0..239 of its row.
    Builder b = start("clut_past_the_right_edge");
    b.rect(rgb(0, 200, 80), false, 0, 0, 488, 240, 4);
    b.page(kPage8, 0, 0, 1);
    b.sprite(rgb(128, 128, 128), false, false, 0, 100, 300, 0, 0, clut(1008, 490), 128, 64);
    out.push_back(b.take());
  }
  {
    // A sprite at x 20 sampling u 64 onwards reads columns it writes itself
    // further left in the same rows: columns 0..19 repeat across it.
    Builder b = start("page_past_the_right_edge_own_pixels");
    b.upload(0, 0, 20, 32, texels(8, 20 * 32, true));
    b.page(15, 0, 0, 2);
    b.sprite(rgb(128, 128, 128), false, true, 0, 20, 0, 64, 0, 0, 128, 32);
    out.push_back(b.take());
  }
  for (uint32_t seed : {1012u, 1016u, 1098u}) out.push_back(random_case(seed, 160));
  return out;
}

// ---- Running and comparing.

// A VRAM image plus the words each GPUREAD pull returned.
struct Result {
  std::vector<uint16_t> vram;
  std::vector<uint32_t> reads;
};

// Runs a case through the given GP0 writer and GPUREAD reader.
inline void run(const Case& c, const std::function<void(uint32_t)>& gp0,
                const std::function<uint32_t()>& gpuread, std::vector<uint32_t>* reads) {
  for (const Step& s : c.steps) {
    if (!s.reads) {
      gp0(s.word);
      continue;
    }
    for (int i = 0; i < s.reads; ++i) {
      const uint32_t w = gpuread();
      if (reads) reads->push_back(w);
    }
  }
}

inline bool allowed_at(const Case& c, int x, int y, bool lines_too) {
  for (const Box& b : c.allowed) {
    if (b.why == Allow::kLine && !lines_too) continue;
    if (x >= b.x0 && x <= b.x1 && y >= b.y0 && y <= b.y1) return true;
  }
  return false;
}

// Empty when equal outside the allowed boxes; else the case name and the
// first differing words.
inline std::string compare(const Case& c, const std::vector<uint16_t>& want,
                           const std::vector<uint16_t>& got, bool lines_allowed = true) {
  std::string msg;
  int shown = 0, total = 0;
  for (int y = 0; y < 512; ++y) {
    for (int x = 0; x < 1024; ++x) {
      const size_t i = static_cast<size_t>(y) * 1024 + static_cast<size_t>(x);
      if (want[i] == got[i] || allowed_at(c, x, y, lines_allowed)) continue;
      ++total;
      if (shown < 8) {
        char buf[96];
        std::snprintf(buf, sizeof buf, " (%d,%d) want %04X got %04X", x, y, want[i], got[i]);
        msg += buf;
        ++shown;
      }
    }
  }
  if (!total) return {};
  return c.name + ": " + std::to_string(total) + " words differ, first:" + msg;
}

// The whole corpus: every hand scene, the edge and wrap scenes and
// `random_count` seeded random streams of 160 commands.
inline std::vector<Case> full_corpus(int random_count) {
  std::vector<Case> all = hand_cases();
  for (Case& c : edge_wrap_cases()) all.push_back(std::move(c));
  for (Case& c : random_cases(1000, random_count, 160)) all.push_back(std::move(c));
  return all;
}

}  // namespace draw_corpus
