/*
 * Checks the layer of gr_ calls that forwards drawing work to the renderer through a table of
 * function pointers. The tests cover which slots each table fills, how a selection installs a
 * table or falls back, how arguments and results pass through, and what happens when optional
 * slots are empty. Forwarding is observed by installing RECORDING_BACKEND and comparing the call
 * strings it logs. The installed table is shared by the whole process, so tests that replace it
 * end with gr_set_backend(0).
 */
#include "gpu/shared/render_backend.h"

#include <gtest/gtest.h>

#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/vulkan/gpu_vk_renderer.h"
#include "tests/gpu/gpu_test_backend.h"

// The Vulkan table's getter, wrapped (see cmake/tests.cmake): a test may
// make it answer null, as a build without the table would.
namespace {
bool g_hide_vk_table = false;
}
// With the linker's symbol wrapping, references to vk_backend_get land in the __wrap_ function and
// __real_ reaches the genuine getter. C linkage keeps both names unmangled so the linker can match
// them.
extern "C" const GrBackend* __real_vk_backend_get(void);
extern "C" const GrBackend* __wrap_vk_backend_get(void) {
  return g_hide_vk_table ? nullptr : __real_vk_backend_get();
}

namespace {

using gpu_test::call;
using gpu_test::calls;

// The operation slots of a table, in slot order.
const void* const* slots(const GrBackend& t) {
  // Views the table as an array starting at init, which holds only while the members from there on
  // are contiguous function pointers the size of a data pointer. Index i is reported as slot i +
  // 1.
  return reinterpret_cast<const void* const*>(&t.init);
}

TEST(GrBackendTable, SoftwareServesUntilSelectedAndFillsEverySlot) {
  EXPECT_EQ(gr_backend(), 0);
  EXPECT_EQ(gr_backend_table(), &SW_BACKEND);
  EXPECT_STREQ(SW_BACKEND.name, "software");
  EXPECT_STREQ(GL_BACKEND.name, "opengl");
  EXPECT_STREQ(VK_BACKEND.name, "vulkan");
  // The bound is written by hand: a slot added to the table goes unchecked until the count grows
  // here and below.
  for (int i = 0; i < 38; ++i) EXPECT_NE(slots(SW_BACKEND)[i], nullptr) << "slot " << i + 1;
  for (int i = 0; i < 38; ++i) EXPECT_NE(slots(GL_BACKEND)[i], nullptr) << "opengl slot " << i + 1;
  EXPECT_EQ(gl_backend_get(), &GL_BACKEND);
  // Vulkan fills every slot but the whole-surface dump.
  for (int i = 0; i < 37; ++i) EXPECT_NE(slots(VK_BACKEND)[i], nullptr) << "vulkan slot " << i + 1;
  EXPECT_EQ(VK_BACKEND.wide_dump_full, nullptr);
  EXPECT_EQ(vk_backend_get(), &VK_BACKEND);
}

TEST(GrBackendTable, SelectionFallsBackToSoftware) {
  struct Case {
    int which;
    const char* printed;
    int effective;
    const GrBackend* table;
    bool hide_vk;
  } cases[] = {
      {0, "", 0, &SW_BACKEND, false},
      {7, "", 0, &SW_BACKEND, false},
      {-1, "", 0, &SW_BACKEND, false},
      // Both hardware tables are always available; a failed context set-up
      // is what sends the window back to software.
      {1, "tarnwheel: renderer = opengl (opengl)\n", 1, &GL_BACKEND, false},
      {2, "tarnwheel: renderer = vulkan (vulkan)\n", 2, &VK_BACKEND, false},
      // A missing table falls back to software.
      {2, "tarnwheel: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to software\n", 0,
       &SW_BACKEND, true},
  };
  for (const Case& c : cases) {
    g_hide_vk_table = c.hide_vk;
    // Starting from the recording table proves that each selection really replaces the table, even
    // when the result is software.
    gr_set_backend_table(&gpu_test::RECORDING_BACKEND);
    testing::internal::CaptureStdout();
    gr_set_backend(c.which);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.which;
    // The effective index is what was installed, not what was asked for: the hidden Vulkan case
    // requests 2 and reads back 0.
    EXPECT_EQ(gr_backend(), c.effective) << c.which;
    EXPECT_EQ(gr_backend_table(), c.table) << c.which;
  }
  g_hide_vk_table = false;
  gr_set_backend(0);
}

TEST(GrBackendTable, ForwardsArgumentsAndNarrowsSixteenBitOnes) {
  gr_set_backend_table(&gpu_test::RECORDING_BACKEND);
  gpu_test::clear();
  gr_set_semi_transparency(1, 3);
  // Only the low 16 bits of the last three arguments survive: 0x10010 arrives as 0x10, 0x20001 as
  // 1 and 0x301FF as 0x1FF.
  gr_draw_textured_triangle(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10010, 0x20001, 0x301FF);
  // The per-vertex colours need more than 16 bits and must arrive whole, unlike the three
  // arguments after the last vertex.
  gr_draw_shaded_textured_triangle(1, 2, 3, 4, 0xABCDEF, 5, 6, 7, 8, 0x123456, 9, 10, 11, 12, 0x654321,
                                   0x10020, 0x10002, 0x10100, 1);
  gr_draw_textured_rect(1, 2, 3, 4, 5, 6, 0x1FFFF, 0x10000, 0x10001);
  gr_draw_textured_rect_scaled(1, 2, 3, 4, 5, 6, 7, 8, 0x10010, 0x10011, 0x10012);
  gr_vram_write(3, 4, 0x18001);
  gr_set_perspective_triangle(1, 0.5f, 1.0f, 0.25f);
  EXPECT_EQ(gr_wide_supported(), 1);
  uint32_t out[4];
  // The 7 comes from the recording table, showing that results travel back to the caller.
  EXPECT_EQ(gr_render_wide_display(out, 16, 64, 0, 1), 7);
  int w = 0, h = 0;
  EXPECT_EQ(gr_wide_dump_full(out, 4, &w, &h, 64), 1);
  const std::vector<std::string> want = {
      call("set_semi_transparency", {1, 3}),
      call("draw_textured_triangle", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x10, 1, 0x1FF}),
      call("draw_shaded_textured_triangle",
           {1, 2, 3, 4, 0xABCDEF, 5, 6, 7, 8, 0x123456, 9, 10, 11, 12, 0x654321, 0x20, 2, 0x100, 1}),
      call("draw_textured_rect", {1, 2, 3, 4, 5, 6, 0xFFFF, 0, 1}),
      call("draw_textured_rect_scaled", {1, 2, 3, 4, 5, 6, 7, 8, 0x10, 0x11, 0x12}),
      call("vram_write", {3, 4, 0x8001}),
      "set_perspective_triangle(1,0.5,1,0.25)",
      call("render_wide_display", {64, 0, 1}),
      call("wide_dump_full", {4, 64}),
  };
  EXPECT_EQ(calls(), want);
  gr_set_backend(0);
}

TEST(GrBackendTable, EmptyOptionalSlotsAreHarmless) {
  // A table with only the required slots, and one like Vulkan's that can
  // render wide surfaces but not dump them.
  GrBackend required = gpu_test::RECORDING_BACKEND;
  // Each slot cleared here has a matching call below that must return without jumping through
  // null.
  required.set_precise_triangle = nullptr;
  required.set_perspective_triangle = nullptr;
  required.wide_configure = nullptr;
  required.wide_set_target = nullptr;
  required.wide_disable_target = nullptr;
  required.wide_clear = nullptr;
  required.wide_clear_margins = nullptr;
  required.render_wide_display = nullptr;
  required.wide_dump_full = nullptr;
  GrBackend vk_like = gpu_test::RECORDING_BACKEND;
  vk_like.wide_dump_full = nullptr;

  gr_set_backend_table(&required);
  gpu_test::clear();
  gr_set_precise_triangle(1, 1, 2, 3, 4, 5, 6);
  gr_set_perspective_triangle(1, 1, 1, 1);
  gr_wide_configure(426, 53);
  gr_wide_set_target(0);
  gr_wide_disable_target();
  gr_wide_clear(0, 0, 10, 0);
  gr_wide_clear_margins(0, 0, 10, 0, 3);
  uint32_t out[4];
  // Odd starting values reveal any write to the sizes by a failed dump.
  int w = -5, h = -6;
  EXPECT_EQ(gr_render_wide_display(out, 16, 0, 0, 1), 0);
  EXPECT_EQ(gr_wide_dump_full(out, 4, &w, &h, 0), 0);
  EXPECT_EQ(gr_wide_supported(), 0);
  EXPECT_TRUE(calls().empty());

  gr_set_backend_table(&vk_like);
  // Wide support is still reported without a dump slot, so callers must check the dump's own
  // result.
  EXPECT_EQ(gr_wide_supported(), 1);
  EXPECT_EQ(gr_wide_dump_full(out, 4, &w, &h, 0), 0);
  EXPECT_EQ(w, -5);
  EXPECT_EQ(h, -6);
  // Both installed tables are locals, so software is selected again before they go out of scope.
  gr_set_backend(0);
}

}  // namespace
