// The PGXP guest program (a triangle projected by the GTE and sent by DMA
// and through the GP0 port) on the three renderers: at scales 2 and 4 the
// OpenGL (llvmpipe) and Vulkan (lavapipe) pictures follow the precise
// positions as the software hi-res pass draws them, up to the rounding of an
// edge to the scaled grid, and not the whole-pixel corners; OpenGL's 1x
// words stay the software rasteriser's. A textured guest triangle whose
// depths PGXP tracks reaches each renderer's perspective setter and is drawn
// perspective-correct. And one scene on both hardware renderers:
// a two-colour checker magnified four times with filtering on blends the
// same on OpenGL as on Vulkan, within one step of each 5-bit channel.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/gte/gte.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "devices/dma/dma.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/core/gpu_diag.h"
#include "gpu/opengl/gpu_gl_internal.h"
#include "gpu/opengl/gpu_gl_present.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/vulkan/gpu_vk_internal.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "host/frame/frame_calls.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/gpu/window/gl_window.h"
#include "tests/gpu/window/vk_window.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/guest_flat.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLoad = 0x80010000u, kReturn = 0x80170000u, kOut = 0x80180000u;
// The region the triangle lies in (1x pixels).
constexpr int kX0 = 64, kY0 = 40, kW = 192, kH = 160;
constexpr int kWideW = 320;  // the Vulkan surface that holds the scaled picture

enum class Renderer { sw, gl, vk };

vk_window::SuiteWindow g_vk;
SDL_Window* g_gl = nullptr;
Bytes g_image;     // the programs, built once
Bytes g_textured;

class ThreeRenderers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_gl = open_hidden_gl_window("pgxp gl");
    g_vk.open("pgxp_renderers", "pgxp vk", 0);
  }
  static void TearDownTestSuite() {
    g_vk.close();
    if (g_gl) SDL_DestroyWindow(g_gl);
    g_gl = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(g_gl, nullptr) << SDL_GetError();
    ASSERT_NE(g_vk.window, nullptr);
    g_vk.fresh_messages();
  }
  void TearDown() override {
    pgxp_set_enabled(false);
    pgxp_set_cpu_mode(false);
    gte_geometry_correction_set(false);
    gpu_texture_correction_set(0);
    down();
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(g_vk.fresh_messages(), "");
  }

  // The renderer's context at scale s (the software one needs none).
  static bool up(Renderer r, int s) {
    down();
    if (r == Renderer::gl) {
      GL_BACKEND.set_scale(s);
      testing::internal::CaptureStdout();
      const int ok = gl_renderer_init_context(g_gl);
      testing::internal::GetCapturedStdout();
      s_up = r;
      return ok == 1;
    }
    if (r == Renderer::vk) {
      s_up = r;
      return vk_window::context_up(g_vk.window, s);
    }
    return true;
  }
  static void down() {
    if (s_up == Renderer::gl) gl_renderer_shutdown();
    if (s_up == Renderer::vk) {
      vk_renderer_shutdown();
      vkb_set_scale(1);
    }
    s_up = Renderer::sw;
    sw_renderer_set_scale(1);
    gr_set_backend(0);
  }
  // The GPU reset on the renderer's table, with a full-VRAM drawing area.
  static void start(Renderer r, int s) {
    gr_set_backend_table(r == Renderer::gl ? &GL_BACKEND : r == Renderer::vk ? &VK_BACKEND : &SW_BACKEND);
    gpu_init();
    if (r == Renderer::gl) gl_renderer_restage_vram_after_savestate();
    else if (r == Renderer::vk) vk_renderer_restage_vram_after_savestate();
    else sw_renderer_set_scale(s);
    for (uint32_t w : {0xE1000000u, 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u})
      gpu_write_gp0(w);
    if (r == Renderer::vk) {
      vkb_wide_configure(kWideW, 0);
      vkb_wide_set_target(0);
    }
  }
  // The region at scale s. Vulkan keeps its scaled picture on the GPU: a
  // native-wide surface without margins, current while the guest draws,
  // holds it (every batch is mirrored there).
  static std::vector<uint32_t> hires(Renderer r, int s) {
    std::vector<uint32_t> px(size_t(kW * s) * size_t(kH * s));
    if (r == Renderer::vk) {
      const int w = kWideW * s;
      std::vector<uint32_t> rows(size_t(w) * size_t(kH * s));
      EXPECT_EQ(vkb_render_wide_display(rows.data(), w * 4, 0, kY0, kH), w * kH * s);
      for (int y = 0; y < kH * s; ++y)
        for (int x = 0; x < kW * s; ++x) px[size_t(y * kW * s + x)] = rows[size_t(y * w + kX0 * s + x)];
    } else {
      EXPECT_EQ(gr_render_display_hires(px.data(), kW * s * 4, kX0, kY0, kW, kH), kW * s * kH * s);
    }
    for (uint32_t& p : px) p &= 0xF8F8F8;
    return px;
  }
  static std::vector<uint16_t> words(Renderer r) {
    if (r == Renderer::gl) gl_renderer_sync_cpu();
    if (r == Renderer::vk) vk_renderer_sync_cpu();
    const uint16_t* v = gpu_get_vram();
    return std::vector<uint16_t>(v, v + 1024 * 512);
  }

  // Runs the guest program on a fresh machine (DMA and the port both).
  void run_guest(bool features, bool textured = false) {
    Bytes& image = textured ? g_textured : g_image;
    if (image.empty()) {
      std::string out;
      ASSERT_TRUE(build_guest_flat(dir_.path(), textured ? "pgxp_textured.c" : "pgxp_triangle.c", &image, &out))
          << out;
    }
    gpu_texture_correction_set(features && textured ? 1 : 0);
    write_file(dir_ / "bios.bin", make_bios(5));
    pgxp_set_enabled(features);
    pgxp_set_cpu_mode(features);
    gte_geometry_correction_set(features);
    interp_machine_reset(cpu_, dir_ / "bios.bin");
    interrupts_init();
    dma_init();
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image.data(), image.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image.size()) + 0x1000);
    psx_write_word(kOut, 0xDEADBEEFu);
    psx_write_word(kOut + 0x40, 3u);
    cpu_.gpr[29] = 0x801FFF00u;
    cpu_.gpr[31] = kReturn;
    uint32_t pc = kLoad;
    for (int i = 0; i < 100000 && pc != kReturn; ++i) {
      ASSERT_EQ(dirty_ram_dispatch(&cpu_, pc, kReturn), 1);
      pc = cpu_.pc;
    }
    ASSERT_EQ(pc, kReturn);
  }

  CPUState cpu_{};
  TempDir dir_;
  inline static Renderer s_up = Renderer::sw;
};

// Pixels of `got` that differ from `want` where no neighbour (8 around)
// holds that value in `want`: a moved edge differs only next to the other
// side's colour.
int off_edge(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int w, int h) {
  int n = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint32_t g = got[size_t(y * w + x)];
      if (g == want[size_t(y * w + x)]) continue;
      bool near = false;
      for (int dy = -1; dy <= 1 && !near; ++dy)
        for (int dx = -1; dx <= 1 && !near; ++dx) {
          const int xx = x + dx, yy = y + dy;
          near = xx >= 0 && yy >= 0 && xx < w && yy < h && want[size_t(yy * w + xx)] == g;
        }
      n += !near;
    }
  return n;
}

int differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  int n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

TEST_F(ThreeRenderers, PgxpTriangleFollowsThePrecisePositionsAtScalesTwoAndFour) {
  for (int s : {2, 4}) {
    SCOPED_TRACE(testing::Message() << "scale " << s);
    ASSERT_TRUE(up(Renderer::sw, s));
    start(Renderer::sw, s);
    ASSERT_NO_FATAL_FAILURE(run_guest(true));
    const std::vector<uint32_t> soft = hires(Renderer::sw, s);
    start(Renderer::sw, s);
    ASSERT_NO_FATAL_FAILURE(run_guest(false));
    const std::vector<uint32_t> soft_whole = hires(Renderer::sw, s);
    ASSERT_GT(differing(soft, soft_whole), 50 * s);

    for (Renderer r : {Renderer::gl, Renderer::vk}) {
      SCOPED_TRACE(r == Renderer::gl ? "OpenGL" : "Vulkan");
      ASSERT_TRUE(up(r, s));
      start(r, s);
      ASSERT_NO_FATAL_FAILURE(run_guest(true));
      const std::vector<uint32_t> got = hires(r, s);
      start(r, s);
      ASSERT_NO_FATAL_FAILURE(run_guest(false));
      const std::vector<uint32_t> whole = hires(r, s);
      EXPECT_EQ(off_edge(got, soft, kW * s, kH * s), 0);
      EXPECT_LT(differing(got, soft), differing(got, soft_whole)) << "nearer the precise drawing";
      EXPECT_GT(differing(got, whole), 25 * s) << "the precise drawing is not the whole-pixel one";
    }
  }
  // Scale 1: OpenGL's words are the software rasteriser's whole-pixel
  // drawing. (Vulkan draws the precise positions at every scale, into its
  // 1x words too.)
  ASSERT_TRUE(up(Renderer::sw, 1));
  start(Renderer::sw, 1);
  ASSERT_NO_FATAL_FAILURE(run_guest(true));
  const std::vector<uint16_t> want = words(Renderer::sw);
  ASSERT_NE(std::count_if(want.begin(), want.end(), [](uint16_t w) { return w != 0; }), 0);
  ASSERT_TRUE(up(Renderer::gl, 1));
  start(Renderer::gl, 1);
  ASSERT_NO_FATAL_FAILURE(run_guest(true));
  EXPECT_TRUE(words(Renderer::gl) == want);
}

// The textured guest triangle, its vertices at depths 671 to 820, with
// PGXP and perspective-correct texturing on: the GPU core hands each
// renderer the weights its depths give, and each draws the texels
// perspective-correct: its 1x words differ from its affine drawing and lie
// nearer the rasteriser's perspective drawing than its affine one.
TEST_F(ThreeRenderers, PgxpDepthsDrawTheTexturedTrianglePerspectiveCorrect) {
  std::vector<uint16_t> tex(64 * 64);
  for (int v = 0; v < 64; ++v)
    for (int u = 0; u < 64; ++u) tex[size_t(v * 64 + u)] = uint16_t(0x8000 | (u >> 1) | (v >> 1) << 5 | ((u ^ v) & 31) << 10);
  auto draw = [&](Renderer r, bool features) {
    start(r, 1);
    gr_vram_transfer_in(512, 0, 64, 64, tex.data());
    uint64_t attempts = 0, armed0 = 0, armed1 = 0, a = 0, b = 0, c = 0;
    gpu_texture_correction_stats(&attempts, &armed0, &a, &b, &c);
    run_guest(features, true);
    gpu_texture_correction_stats(&attempts, &armed1, &a, &b, &c);
    EXPECT_EQ(armed1 - armed0, features ? 1u : 0u);
    EXPECT_EQ(psx_read_word(kOut) < 0x7FFFFFFFu, true) << "the DMA never ended";
    return words(r);
  };
  auto apart = [](const std::vector<uint16_t>& x, const std::vector<uint16_t>& y) {
    int n = 0;
    for (size_t i = 0; i < x.size(); ++i) n += x[i] != y[i];
    return n;
  };
  ASSERT_TRUE(up(Renderer::sw, 1));
  const std::vector<uint16_t> sw_persp = draw(Renderer::sw, true);
  const std::vector<uint16_t> sw_affine = draw(Renderer::sw, false);
  const int gap = apart(sw_persp, sw_affine);
  ASSERT_GT(gap, 100) << "the depths must change the texels";
  for (Renderer r : {Renderer::gl, Renderer::vk}) {
    SCOPED_TRACE(r == Renderer::gl ? "OpenGL" : "Vulkan");
    ASSERT_TRUE(up(r, 1));
    const std::vector<uint16_t> persp = draw(r, true);
    const std::vector<uint16_t> affine = draw(r, false);
    EXPECT_GT(apart(persp, affine), gap / 2);
    EXPECT_LT(apart(persp, sw_persp), apart(persp, sw_affine));
    // OpenGL draws whole-pixel vertices at scale 1 as the rasteriser does;
    // Vulkan draws the precise ones, so its edges and texel steps move.
    if (r == Renderer::gl) {
      EXPECT_LT(apart(persp, sw_persp), gap / 4);
    }
  }
}

// An 8 x 8 checker of red and blue texels over 32 x 32 pixels, filtering
// on, at scale 1: the blended words of both hardware renderers agree within
// one step of each channel.
TEST_F(ThreeRenderers, FilteredCheckerBlendsAlikeOnOpenGlAndVulkan) {
  constexpr uint16_t kRed = 0x001F, kBlue = 0x7C00;
  constexpr uint16_t kTexpage = 8 | (2 << 7);  // page 8 (x 512), 15-bit texels
  auto draw = [&](Renderer r) {
    start(r, 1);
    const GrBackend* t = r == Renderer::gl ? &GL_BACKEND : &VK_BACKEND;
    t->set_texture_filter(1);
    uint16_t tex[64];
    for (int i = 0; i < 64; ++i) tex[i] = ((i & 7) + (i >> 3)) & 1 ? kBlue : kRed;
    t->vram_transfer_in(512, 0, 8, 8, tex);
    t->set_color_modulation(128, 128, 128, 1);
    t->draw_textured_triangle(8, 8, 0, 0, 40, 8, 8, 0, 8, 40, 0, 8, 0, 0, kTexpage);
    t->draw_textured_triangle(40, 8, 8, 0, 8, 40, 0, 8, 40, 40, 8, 8, 0, 0, kTexpage);
    const std::vector<uint16_t> all = words(r);
    std::vector<uint16_t> out;
    for (int y = 8; y < 40; ++y)
      for (int x = 8; x < 40; ++x) out.push_back(all[size_t(y * 1024 + x)]);
    return out;
  };
  ASSERT_TRUE(up(Renderer::gl, 1));
  const std::vector<uint16_t> gl = draw(Renderer::gl);
  ASSERT_TRUE(up(Renderer::vk, 1));
  const std::vector<uint16_t> vk = draw(Renderer::vk);
  ASSERT_EQ(gl.size(), vk.size());
  int blended = 0, apart = 0;
  for (size_t i = 0; i < gl.size(); ++i) {
    for (int sh : {0, 5, 10}) {
      const int a = (gl[i] >> sh) & 31, b = (vk[i] >> sh) & 31;
      if (std::abs(a - b) > 1) {
        ++apart;
        ADD_FAILURE() << "pixel " << i % 32 << "," << i / 32 << std::hex << " gl " << gl[i] << " vk " << vk[i];
      }
    }
    blended += (gl[i] & 31) != 0 && ((gl[i] >> 10) & 31) != 0;
    if (apart > 8) break;
  }
  EXPECT_GE(blended, 7 * 32) << "filtering blends along every row";
}

}  // namespace
