// The on-screen display's three costs, each next to its peer in the same
// run:
// - BM_OsdDrawSdl_1080p: one host_osd_draw_sdl with an unchanged 63-character
//   toast and the volume bar on SDL's software renderer at 1920 x 1080
//   (state switch and restore, both texture uploads, both blended copies);
//   peer BM_SdlCopyTwoImages_1080p: SDL copying the same two images from
//   textures uploaded once (the floor of putting them on screen).
// - BM_ToastRasterise63: a new 63-character toast drawn into its image
//   (panel, outline, text); peer BM_FontDraw63: the same text alone drawn
//   with the same face into a cleared image of the toast's size.
// - BM_BuildFace200: the 200 px regular face built from nothing (font info
//   kept, atlas packed and rasterised); peer BM_StbPack200: stb_truetype
//   packing the same 109 glyphs into a 1024 x 1024 atlas directly.
#include <benchmark/benchmark.h>

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "ui/host_osd.h"
#include "ui/psx_ui_font.h"
#include "ui/psx_ui_font_data.h"

#define STBRP_STATIC
#define STB_RECT_PACK_IMPLEMENTATION
#include <stb/stb_rect_pack.h>
#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace {

const std::string kToast63 = "Saved slot 3 - " + std::string(48, 'x');

struct Output {
  SDL_Surface* surface = nullptr;
  SDL_Renderer* r = nullptr;
  Output(int w, int h) {
    surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    r = SDL_CreateSoftwareRenderer(surface);
    SDL_RenderSetLogicalSize(r, 640, 480);
  }
  ~Output() {
    host_osd_sdl_forget();
    SDL_DestroyRenderer(r);
    SDL_FreeSurface(surface);
  }
};

void BM_OsdDrawSdl_1080p(benchmark::State& state) {
  Output out(1920, 1080);
  host_osd_push(kToast63.c_str(), 1 << 30);
  host_volume_set(80);
  host_osd_show_volume(host_volume_get(), 1 << 30);
  host_osd_draw_sdl(out.r);  // first frame: images drawn, textures made
  for (auto _ : state) {
    host_osd_draw_sdl(out.r);
    SDL_RenderFlush(out.r);
  }
}
BENCHMARK(BM_OsdDrawSdl_1080p)->Unit(benchmark::kMicrosecond);

void BM_SdlCopyTwoImages_1080p(benchmark::State& state) {
  Output out(1920, 1080);
  SDL_RenderSetLogicalSize(out.r, 0, 0);
  host_osd_push(kToast63.c_str(), 1 << 30);
  host_osd_show_volume(80, 1 << 30);
  host_osd_set_layout(1920, 1080);
  const uint32_t* px[2];
  int w[2], h[2];
  host_osd_image(&px[0], &w[0], &h[0]);
  host_osd_volume_image(&px[1], &w[1], &h[1]);
  SDL_Texture* tex[2];
  for (int i = 0; i < 2; ++i) {
    tex[i] = SDL_CreateTexture(out.r, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STATIC, w[i], h[i]);
    SDL_SetTextureBlendMode(tex[i], SDL_BLENDMODE_BLEND);
    SDL_UpdateTexture(tex[i], nullptr, px[i], w[i] * 4);
  }
  const SDL_Rect dst[2] = {{16, 16, w[0], h[0]}, {1920 - 16 - w[1], (1080 - h[1]) / 2, w[1], h[1]}};
  for (auto _ : state) {
    SDL_RenderCopy(out.r, tex[0], nullptr, &dst[0]);
    SDL_RenderCopy(out.r, tex[1], nullptr, &dst[1]);
    SDL_RenderFlush(out.r);
  }
  for (SDL_Texture* t : tex) SDL_DestroyTexture(t);
}
BENCHMARK(BM_SdlCopyTwoImages_1080p)->Unit(benchmark::kMicrosecond);

// Two texts of the same length alternate, so every push is a new text.
void BM_ToastRasterise63(benchmark::State& state) {
  host_osd_set_layout(1920, 1080);
  std::string texts[2] = {kToast63, kToast63};
  texts[1][0] = 'L';
  const uint32_t* px;
  int w, h;
  int i = 0;
  for (auto _ : state) {
    host_osd_push(texts[i ^= 1].c_str(), 1 << 30);
    host_osd_image(&px, &w, &h);
    benchmark::DoNotOptimize(px);
  }
}
BENCHMARK(BM_ToastRasterise63)->Unit(benchmark::kMicrosecond);

void BM_FontDraw63(benchmark::State& state) {
  // The toast's face at 1080 lines: 10 units of 2.25.
  const PsxUiFontFace* face = psx_ui_font_face(0, 23);
  const int w = psx_ui_font_text_w(face, kToast63.c_str()) + 50;
  const int h = psx_ui_font_ascent(face) + psx_ui_font_descent(face) + 28;
  std::vector<uint32_t> img(size_t(w) * h);
  for (auto _ : state) {
    std::fill(img.begin(), img.end(), 0u);
    benchmark::DoNotOptimize(
        psx_ui_font_draw(img.data(), w, h, 25, 14 + psx_ui_font_ascent(face), kToast63.c_str(),
                         0xFFC9CFDD, face));
  }
}
BENCHMARK(BM_FontDraw63)->Unit(benchmark::kMicrosecond);

void BM_BuildFace200(benchmark::State& state) {
  for (auto _ : state) {
    psx_ui_font_reset();
    benchmark::DoNotOptimize(psx_ui_font_face(0, 200));
  }
  psx_ui_font_reset();
}
BENCHMARK(BM_BuildFace200)->Unit(benchmark::kMillisecond);

void BM_StbPack200(benchmark::State& state) {
  static const int extra[14] = {0x00D7, 0x2013, 0x2014, 0x2018, 0x2019, 0x201C, 0x201D,
                                0x2022, 0x2026, 0x2190, 0x2191, 0x2192, 0x2193, 0x2713};
  for (auto _ : state) {
    unsigned char* atlas = static_cast<unsigned char*>(std::malloc(1024 * 1024));
    stbtt_pack_context pc = {};
    if (!atlas || !stbtt_PackBegin(&pc, atlas, 1024, 1024, 0, 1, nullptr)) {
      state.SkipWithError("no atlas");
      std::free(atlas);
      break;
    }
    stbtt_PackSetOversampling(&pc, 1, 1);
    stbtt_packedchar chars[109];
    stbtt_pack_range ranges[2] = {};
    ranges[0].font_size = 200;
    ranges[0].first_unicode_codepoint_in_range = 32;
    ranges[0].num_chars = 95;
    ranges[0].chardata_for_range = chars;
    ranges[1].font_size = 200;
    ranges[1].array_of_unicode_codepoints = const_cast<int*>(extra);
    ranges[1].num_chars = 14;
    ranges[1].chardata_for_range = chars + 95;
    benchmark::DoNotOptimize(stbtt_PackFontRanges(&pc, PSX_UI_FONT_REGULAR_TTF, 0, ranges, 2));
    stbtt_PackEnd(&pc);
    std::free(atlas);
  }
}
BENCHMARK(BM_StbPack200)->Unit(benchmark::kMillisecond);

}  // namespace
