// A save slot's thumbnail against the picture as the renderer presents it:
// a picture drawn through the software, OpenGL (Mesa llvmpipe under Xvfb)
// and Vulkan (lavapipe) back ends at internal scales 1 and 4, the slot's
// thumbnail written and read back, and the presented picture at the internal
// scale sampled down at the thumbnail's sampling points. The hardware back
// ends draw into VRAM of their own, so a thumbnail read from the CPU copy
// without bringing the picture back shows something else. The same holds
// for a rollback snapshot (a raw save while VRAM rows are tracked): its
// picture is the back end's, not the CPU copy's stale rows.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/shared/render_backend.h"
#include "gpu/software/gpu_sw_renderer.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "host/session/psx_machine.h"
#include "tests/gpu/window/gl_window.h"
#include "tests/gpu/window/vk_window.h"
#include "tests/support/testsupport.h"
#include "ui/boot_state.h"
#include "ui/savestate.h"

namespace {

constexpr int kW = SAVESTATE_THUMB_W, kH = SAVESTATE_THUMB_H;

class ThumbnailWindow : public GlWindowSuite {
 protected:
  // Beside the suite's OpenGL window, a Vulkan one (its validation layer
  // on: the thumbnail's read-back must not misuse the device either).
  static void SetUpTestSuite() {
    open_window("thumbnail test");
    vk_.open("thumbnail_window", "thumbnail test (vulkan)", 0);
  }
  static void TearDownTestSuite() {
    vk_.close();
    GlWindowSuite::TearDownTestSuite();
  }
  void TearDown() override {
    gpu_vram_dirty_set_tracking(0);
    gl_renderer_set_cpu_auth_dual(0);
    gl_renderer_shutdown();
    vk_renderer_shutdown();
    sw_renderer_set_scale(1);
    gr_set_backend(0);
  }
  // The back end's table at scale s with the GPU reset; false when OpenGL
  // cannot stand at that scale here.
  bool start(const GrBackend* t, int s) {
    if (t == &GL_BACKEND) {
      GL_BACKEND.set_scale(s);
      testing::internal::CaptureStdout();
      const int ok = gl_renderer_init_context(window_);
      testing::internal::GetCapturedStdout();
      if (ok != 1) return false;
    }
    if (t == &VK_BACKEND) {
      if (!vk_.window || !vk_window::context_up(vk_.window, s)) return false;
      vk_.fresh_messages();
    }
    gr_set_backend_table(t);
    gpu_init();
    if (t == &GL_BACKEND) gl_renderer_restage_vram_after_savestate();
    else if (t == &VK_BACKEND) vk_renderer_restage_vram_after_savestate();
    else sw_renderer_set_scale(s);
    return true;
  }
  inline static vk_window::SuiteWindow vk_;
};

// A 320 x 240 picture of flat blocks (edges on multiples of 5 pixels, so the
// thumbnail's sampling points fall on the same blocks whatever the scale),
// drawn by the back end, shown from VRAM (0, 0).
void draw_picture() {
  gpu_write_gp1(0x08000001u);  // 320 x 240, 15-bit
  gpu_write_gp1(0x06000000u | 0x260u | 0xC60u << 12);
  gpu_write_gp1(0x07000000u | 16u | 256u << 10);
  gpu_write_gp1(0x05000000u);
  gpu_write_gp1(0x03000000u);  // display on
  gr_set_draw_area(0, 0, 1023, 511);
  gr_set_draw_offset(0, 0);
  gr_fill_rect(0, 0, 320, 240, 0x0421);                  // dark grey
  gr_fill_rect(0, 0, 160, 120, 0x001F);                  // red
  gr_fill_rect(160, 0, 160, 120, 0x03E0);                // green
  gr_fill_rect(0, 120, 160, 120, 0x7C00);                // blue
  gr_draw_flat_rect(200, 140, 80, 60, 0x7FFF);           // white
  gr_draw_flat_rect(40, 40, 45, 35, 0x3DEF);             // grey
}

std::vector<uint32_t> saved_thumbnail() {
  std::vector<uint32_t> px(size_t(kW) * kH, 0);
  EXPECT_EQ(savestate_capture_thumb(3), 1);
  EXPECT_EQ(savestate_read_thumb(3, px.data(), kW, kH), 1);
  return px;
}

// The picture at the internal scale, sampled at the middle of the scaled
// pixel under each of the thumbnail's sampling points. The Vulkan back end's
// scaled read-out gives the 1x picture, so its internal target is read
// whole instead.
std::vector<uint32_t> presented_downscaled(int s) {
  int stride = 320 * s;
  std::vector<uint32_t> full;
  if (gr_backend_table() == &VK_BACKEND) {
    vk_window::Image target = vk_window::read_target();
    EXPECT_EQ(target.w, 1024 * s);
    stride = target.w;
    full = std::move(target.px);
  } else {
    full.resize(size_t(320 * s) * (240 * s));
    EXPECT_EQ(gr_render_display_hires(full.data(), 320 * s * 4, 0, 0, 320, 240), 320 * s * 240 * s);
  }
  std::vector<uint32_t> out(size_t(kW) * kH);
  if (full.size() < size_t(stride) * 240 * s) return out;
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c) {
      const int x = c * 320 / kW * s + s / 2, y = r * 240 / kH * s + s / 2;
      out[size_t(r) * kW + c] = 0xFF000000u | (full[size_t(y) * stride + x] & 0xFFFFFFu);
    }
  return out;
}

bool close_colour(uint32_t a, uint32_t b) {
  for (int sh = 0; sh < 24; sh += 8) {
    const int d = int((a >> sh) & 0xFF) - int((b >> sh) & 0xFF);
    if (d > 8 || d < -8) return false;
  }
  return true;
}

TEST_F(ThumbnailWindow, ASlotThumbnailIsThePresentedPictureOnEveryRendererAndScale) {
  tw_test::TempDir dir;
  savestate_configure((dir / "saves").c_str(), 0x1234u, 0x80010000u, "scph1001", 0);
  struct Case {
    const char* name;
    const GrBackend* table;
    int scale;
  } cases[] = {{"software x1", &SW_BACKEND, 1}, {"software x4", &SW_BACKEND, 4},
               {"opengl x1", &GL_BACKEND, 1},   {"opengl x4", &GL_BACKEND, 4},
               {"vulkan x1", &VK_BACKEND, 1},   {"vulkan x4", &VK_BACKEND, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start(c.table, c.scale));
    draw_picture();
    const std::vector<uint32_t> thumb = saved_thumbnail();
    const std::vector<uint32_t> want = presented_downscaled(c.scale);
    int wrong = 0;
    for (size_t i = 0; i < want.size(); ++i) wrong += !close_colour(thumb[i], want[i]);
    EXPECT_EQ(wrong, 0) << "first pixel: thumbnail " << std::hex << thumb[0] << ", presented " << want[0];
    if (c.table == &GL_BACKEND) gl_renderer_shutdown();
    if (c.table == &VK_BACKEND) {
      vk_renderer_shutdown();
      EXPECT_EQ(vk_.fresh_messages(), "");
    }
  }
}

// A raw save taken as the rollback core takes its snapshots (VRAM rows
// tracked, the first save copying all of VRAM into the mirror), the picture
// drawn, a second raw save, VRAM cleared, the second save loaded: the picture
// is back. Under OpenGL with the software raster in charge (netplay's dual
// mode) the tracked rows are the drawn ones; otherwise the hardware back ends
// draw where no row is marked.
TEST_F(ThumbnailWindow, ARollbackSnapshotHoldsThePictureTheBackEndDrew) {
  struct Case {
    const char* name;
    const GrBackend* table;
    bool dual;
  } cases[] = {{"software", &SW_BACKEND, false},
               {"opengl", &GL_BACKEND, false},
               {"opengl, software raster in charge", &GL_BACKEND, true},
               {"vulkan", &VK_BACKEND, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gr_set_backend_table(&SW_BACKEND);
    psx_machine_assemble(nullptr);
    ASSERT_TRUE(start(c.table, 1));
    gl_renderer_set_cpu_auth_dual(c.dual ? 1 : 0);
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    CPUState cpu{};
    auto raw_save = [&] {
      uint8_t* p = nullptr;
      size_t n = 0;
      EXPECT_EQ(boot_state_save_buffer_raw(&cpu, 0x1234u, 0x80010000u, &p, &n), 1);
      std::vector<uint8_t> out(p, p + n);
      std::free(p);
      return out;
    };
    raw_save();
    draw_picture();
    const std::vector<uint8_t> snap = raw_save();
    gr_fill_rect(0, 0, 1024, 512, 0);
    ASSERT_EQ(boot_state_load_buffer(snap.data(), snap.size(), 0x1234u, 0x80010000u, &cpu), 1);
    std::vector<uint16_t> vram(1024 * 512);
    gr_vram_transfer_out(0, 0, 1024, 512, vram.data());
    struct Spot {
      int x, y;
      uint16_t colour;
    } spots[] = {{10, 10, 0x001F}, {170, 10, 0x03E0}, {10, 130, 0x7C00}, {210, 150, 0x7FFF}, {50, 50, 0x3DEF}, {300, 230, 0x0421}};
    for (const Spot& sp : spots)
      EXPECT_EQ(vram[size_t(sp.y) * 1024 + sp.x] & 0x7FFF, sp.colour) << "at " << sp.x << "," << sp.y;
    gpu_vram_dirty_set_tracking(0);
    gl_renderer_set_cpu_auth_dual(0);
    if (c.table == &GL_BACKEND) gl_renderer_shutdown();
    if (c.table == &VK_BACKEND) {
      vk_renderer_shutdown();
      EXPECT_EQ(vk_.fresh_messages(), "");
    }
  }
}

}  // namespace
