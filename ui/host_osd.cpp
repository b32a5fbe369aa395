// On-screen display: toasts, the status line and the volume bar, drawn in
// software into ARGB images, and the SDL 2D compositor that puts every
// in-game overlay (rewind strip, save-state menu, volume bar, menu bar,
// toast) over the software presenter's frame.
//
// State (emulation thread): the toast text and its expiry tick, the status
// line, the shared text image (a live toast is shown instead of the status
// line), the host volume and the bar image with its own expiry, the layout
// unit, the one-more-present request, and one streaming texture per overlay
// with the renderer they belong to.
// Invariants: texts hold at most 63 bytes and end on a whole UTF-8
// character; images are redrawn only when marked (new text, value or unit)
// and live in static buffers of their largest size, so presenting never
// allocates; ticks are compared by signed 32-bit difference, so a wrapped
// SDL tick counter works; host_osd_draw_sdl leaves the renderer's logical
// size, viewport, clip and scale as it found them.
#include "ui/host_osd.h"

#include <SDL.h>
#include <string.h>

#include <algorithm>

#include "core/util/big_table.h"
#include "host/hooks/device_hooks.h"
#include "host/frame/present_hooks.h"
#include "ui/osd_overlays.h"
#include "ui/psx_ui_draw.h"
#include "ui/psx_ui_font.h"

namespace {

enum {
  kTextMax = 63,
  kImgMaxW = 1792,
  kImgMaxH = 160,
  kVolMaxW = 160,
  kVolMaxH = 1088,
  kDefaultMs = 2000,
};

// Toast.
char s_msg[kTextMax + 1];
int s_active;
uint32_t s_expire_ms;
// Status line.
char s_status_msg[kTextMax + 1];
int s_status_active;
int s_status_dirty;
// The text image the toast and the status line share.
BigTable<uint32_t, kImgMaxW * kImgMaxH> s_img("the OSD image");
int s_img_w, s_img_h;
int s_img_dirty = 1;
// Volume.
int s_volume = 100;
int s_vol_pct = 100;
int s_vol_active;
uint32_t s_vol_expire_ms;
int s_vol_dirty = 1;
uint32_t s_vol_img[kVolMaxW * kVolMaxH];
int s_vol_w, s_vol_h;

float s_unit = 1.0f;
int s_needs_clear;

// Streaming textures of the SDL path, one per overlay.
enum { kTexRewind, kTexSaveMenu, kTexVolume, kTexMenuBar, kTexText, kTexCount };
struct OverlayTexture {
  SDL_Texture* tex;
  int w, h;
};
OverlayTexture s_tex[kTexCount];
SDL_Renderer* s_tex_renderer;

uint32_t now_ms() { return SDL_GetTicks(); }
bool reached(uint32_t now, uint32_t at) { return int32_t(now - at) >= 0; }
int units(float n) { return int(n * s_unit + 0.5f); }

// Copies text cut to 63 bytes; a character the cut would split goes whole.
void copy_text(char* dst, const char* src) {
  size_t n = strnlen(src, kTextMax + 1);
  if (n > kTextMax) {
    n = kTextMax;
    // src[n] is the first byte left out: while it continues a character,
    // that character started inside the kept part (at most 3 bytes back).
    for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(src[n]) & 0xC0) == 0x80; ++k) {
      --n;
    }
  }
  memcpy(dst, src, n);
  dst[n] = 0;
}

float unit_for_height(int height) {
  const float u = float(std::max(height, 120)) / 480.0f;
  return std::clamp(u, 1.0f, 5.0f);
}

void set_unit(float u) {
  if (u == s_unit) return;
  s_unit = u;
  s_img_dirty = 1;
  s_status_dirty = 1;
  s_vol_dirty = 1;
}

// Switches off what has expired; each end asks for one more present.
void expire(uint32_t now) {
  if (s_active && reached(now, s_expire_ms)) {
    s_active = 0;
    s_msg[0] = 0;
    s_needs_clear = 1;
    s_img_dirty = 1;
  }
  if (s_vol_active && reached(now, s_vol_expire_ms)) {
    s_vol_active = 0;
    s_needs_clear = 1;
  }
}

bool any_active() { return s_active || s_status_active || s_vol_active; }

void rasterize_text(const char* text) {
  const PsxUiFontFace* face = psx_ui_font_face(0, float(units(10.0f)));
  const int p = units(6.0f);
  const int q = units(11.0f);
  int h, w;
  if (face) {
    h = psx_ui_font_ascent(face) + psx_ui_font_descent(face) + 2 * p;
    w = psx_ui_font_text_w(face, text) + 2 * q;
  } else {
    h = units(10.0f) + 2 * p;
    w = 2 * q;
  }
  w = std::clamp(w, 1, int(kImgMaxW));
  h = std::clamp(h, 1, int(kImgMaxH));
  s_img_w = w;
  s_img_h = h;
  memset(s_img.data(), 0, sizeof(uint32_t) * size_t(w) * size_t(h));
  PsxUiCanvas c = {s_img.data(), w, h, 0, 0, 0, 0};
  const float radius = 8.0f * s_unit;
  psx_ui_round_rect(&c, 0, 0, w, h, 0xE8141826u, radius);
  psx_ui_round_rect_line(&c, 0, 0, w, h, 0x40FFFFFFu, radius, std::max(1.0f, s_unit));
  psx_ui_text_clip(&c, q, psx_ui_baseline_in(0, h, face), text, 0xFFC9CFDDu, face, w - 2 * q);
}

void rasterize_volume() {
  const int w = std::clamp(units(28.0f), 4, int(kVolMaxW));
  const int h = std::clamp(units(214.0f), 8, int(kVolMaxH));
  int b = std::max(1, units(2.0f));
  if (2 * b >= w) b = 1;
  s_vol_w = w;
  s_vol_h = h;
  PsxUiCanvas c = {s_vol_img, w, h, 0, 0, 0, 0};
  psx_ui_fill(&c, 0, 0, w, h, 0xFF141826u);
  const uint32_t border = 0xFF3A4352u;
  psx_ui_fill(&c, 0, 0, w, b, border);
  psx_ui_fill(&c, 0, h - b, w, b, border);
  psx_ui_fill(&c, 0, 0, b, h, border);
  psx_ui_fill(&c, w - b, 0, b, h, border);
  const int inner = h - 2 * b;
  const int filled = std::min(inner, (s_vol_pct * inner + 50) / 100);
  psx_ui_fill(&c, b, b + inner - filled, w - 2 * b, filled, 0xFF7FA6FFu);
}

void give(const uint32_t* px, int w, int h, const uint32_t** out, int* ow, int* oh) {
  if (out) *out = px;
  if (ow) *ow = w;
  if (oh) *oh = h;
}

// Uploads an overlay image into its streaming texture and draws it at the
// destination (at the image's own size when dw or dh is not positive). A
// texture that cannot be made skips the overlay for this frame.
void sdl_blit_argb(SDL_Renderer* r, int slot, const uint32_t* px, int w, int h, int dx, int dy,
                   int dw, int dh) {
  if (!px || w <= 0 || h <= 0) return;
  if (r != s_tex_renderer) {
    // Textures of another renderer are that renderer's to free.
    for (OverlayTexture& t : s_tex) t = {};
    s_tex_renderer = r;
  }
  OverlayTexture& t = s_tex[slot];
  if (t.tex && (t.w != w || t.h != h)) {
    SDL_DestroyTexture(t.tex);
    t = {};
  }
  if (!t.tex) {
    t.tex = SDL_CreateTexture(r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
    if (!t.tex) return;
    SDL_SetTextureBlendMode(t.tex, SDL_BLENDMODE_BLEND);
    t.w = w;
    t.h = h;
  }
  void* dst = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(t.tex, nullptr, &dst, &pitch) != 0) return;
  for (int y = 0; y < h; ++y) {
    memcpy(static_cast<uint8_t*>(dst) + size_t(y) * size_t(pitch), px + size_t(y) * size_t(w),
           size_t(w) * sizeof(uint32_t));
  }
  SDL_UnlockTexture(t.tex);
  const SDL_Rect rect = {dx, dy, dw > 0 ? dw : w, dh > 0 ? dh : h};
  SDL_RenderCopy(r, t.tex, nullptr, &rect);
}

// The renderer state host_osd_draw_sdl switches away from and back to.
struct RendererState {
  int logical_w, logical_h;
  float scale_x, scale_y;
  SDL_Rect viewport;
  SDL_bool clip_on;
  SDL_Rect clip;
};

RendererState save_state(SDL_Renderer* r) {
  RendererState s = {};
  SDL_RenderGetLogicalSize(r, &s.logical_w, &s.logical_h);
  SDL_RenderGetScale(r, &s.scale_x, &s.scale_y);
  SDL_RenderGetViewport(r, &s.viewport);
  s.clip_on = SDL_RenderIsClipEnabled(r);
  SDL_RenderGetClipRect(r, &s.clip);
  return s;
}

// Scale before viewport and clip: SDL2 stores both in output pixels,
// converted with the scale current when they are set.
void restore_state(SDL_Renderer* r, const RendererState& s) {
  if (s.logical_w > 0 && s.logical_h > 0) SDL_RenderSetLogicalSize(r, s.logical_w, s.logical_h);
  SDL_RenderSetScale(r, s.scale_x, s.scale_y);
  SDL_RenderSetViewport(r, &s.viewport);
  SDL_RenderSetClipRect(r, s.clip_on ? &s.clip : nullptr);
}

}  // namespace

extern "C" {

void host_osd_push(const char* text, int duration_ms) {
  if (!text || !text[0]) return;
  copy_text(s_msg, text);
  s_active = 1;
  s_expire_ms = now_ms() + uint32_t(duration_ms > 0 ? duration_ms : kDefaultMs);
  s_img_dirty = 1;
}

void host_osd_set_status(const char* text) {
  if (!text || !text[0]) {
    if (s_status_active) {
      s_status_active = 0;
      s_status_msg[0] = 0;
      s_needs_clear = 1;
      s_img_dirty = 1;
    }
    return;
  }
  char cut[kTextMax + 1];
  copy_text(cut, text);
  if (s_status_active && strcmp(cut, s_status_msg) == 0) return;
  memcpy(s_status_msg, cut, sizeof(cut));
  s_status_active = 1;
  s_status_dirty = 1;
}

void host_osd_show_volume(int percent, int duration_ms) {
  const int v = std::clamp(percent, 0, 100);
  if (v != s_vol_pct) s_vol_dirty = 1;
  s_vol_pct = v;
  s_vol_active = 1;
  s_vol_expire_ms = now_ms() + uint32_t(duration_ms > 0 ? duration_ms : kDefaultMs);
}

int host_volume_get(void) { return s_volume; }

void host_volume_set(int value) { s_volume = std::clamp(value, 0, 100); }

int host_volume_adjust(int delta) {
  s_volume = int(std::clamp<int64_t>(int64_t(s_volume) + delta, 0, 100));
  host_osd_show_volume(s_volume, kDefaultMs);
  return s_volume;
}

void host_osd_set_layout(int /*width*/, int height) { set_unit(unit_for_height(height)); }

int host_osd_needs_present(void) {
  expire(now_ms());
  if (psx_rewind_needs_present() || psx_savestate_menu_needs_present()) return 1;
  if (any_active()) return 1;
  return s_needs_clear;
}

int host_osd_image(const uint32_t** pixels, int* w, int* h) {
  expire(now_ms());
  if (s_active) {
    if (s_img_dirty) {
      rasterize_text(s_msg);
      s_img_dirty = 0;
      s_status_dirty = 1;  // the status line must be drawn again after the toast
    }
  } else if (s_status_active) {
    if (s_status_dirty || s_img_dirty) {
      rasterize_text(s_status_msg);
      s_status_dirty = 0;
      s_img_dirty = 0;
    }
  } else {
    give(nullptr, 0, 0, pixels, w, h);
    return 0;
  }
  give(s_img.data(), s_img_w, s_img_h, pixels, w, h);
  return 1;
}

int host_osd_volume_image(const uint32_t** pixels, int* w, int* h) {
  expire(now_ms());
  if (!s_vol_active) {
    give(nullptr, 0, 0, pixels, w, h);
    return 0;
  }
  if (s_vol_dirty) {
    rasterize_volume();
    s_vol_dirty = 0;
  }
  give(s_vol_img, s_vol_w, s_vol_h, pixels, w, h);
  return 1;
}

int host_osd_present_done(void) {
  if (!any_active()) s_needs_clear = 0;
  return any_active() ? 1 : 0;
}

void host_osd_draw_sdl(SDL_Renderer* r) {
  if (!r) return;
  // The logical area the game picture is laid out in.
  int aw = 0, ah = 0;
  SDL_RenderGetLogicalSize(r, &aw, &ah);
  if (aw <= 0 || ah <= 0) SDL_GetRendererOutputSize(r, &aw, &ah);
  if (aw <= 0) aw = 640;
  if (ah <= 0) ah = 480;

  const uint32_t* px = nullptr;
  int iw = 0, ih = 0;
  if (psx_rewind_overlay_image(&px, &iw, &ih)) {
    const int64_t tall = int64_t(176) * ah;
    const int s = tall < 3840 ? 176 : int(tall / 480);
    const int y = ah - int(float(s) * psx_rewind_slide() + 0.5f);
    sdl_blit_argb(r, kTexRewind, px, iw, ih, 0, y, aw, s);
  }
  psx_savestate_menu_set_layout(aw, ah);
  if (psx_savestate_menu_overlay_image(&px, &iw, &ih)) {
    sdl_blit_argb(r, kTexSaveMenu, px, iw, ih, 0, 0, aw, ah);
  }

  // The rest is laid out in output pixels.
  const RendererState saved = save_state(r);
  SDL_RenderSetLogicalSize(r, 0, 0);
  SDL_RenderSetScale(r, 1.0f, 1.0f);
  SDL_RenderSetViewport(r, nullptr);
  SDL_RenderSetClipRect(r, nullptr);
  int W = 0, H = 0;
  SDL_GetRendererOutputSize(r, &W, &H);
  if (W > 0 && H > 0) {
    int c = psx_video_menu_ui_scale(W, H);
    if (c < 1) c = 1;
    const int m = H < 480 ? 8 : std::min(64, 8 * (H / 480));
    set_unit(unit_for_height(H));

    if (host_osd_volume_image(&px, &iw, &ih)) {
      const int x = iw + m < W ? W - iw - m : m;
      const int y = ih > H ? m : (H - ih) / 2;
      sdl_blit_argb(r, kTexVolume, px, iw, ih, x, y, 0, 0);
    }
    psx_video_menu_set_layout(W / c, H / c, c);
    if (psx_video_menu_overlay_image(&px, &iw, &ih)) {
      sdl_blit_argb(r, kTexMenuBar, px, iw, ih, 0, 0, iw * c, ih * c);
    }
    if (host_osd_image(&px, &iw, &ih)) {
      sdl_blit_argb(r, kTexText, px, iw, ih, m, psx_video_menu_bar_px(W, H) + m, 0, 0);
    }
  }
  restore_state(r, saved);
  if (!any_active()) s_needs_clear = 0;
}

void host_osd_sdl_forget(void) {
  if (s_tex_renderer) {
    for (OverlayTexture& t : s_tex) {
      if (t.tex) SDL_DestroyTexture(t.tex);
    }
  }
  for (OverlayTexture& t : s_tex) t = {};
  s_tex_renderer = nullptr;
}

}  // extern "C"
