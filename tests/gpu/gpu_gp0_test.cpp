// GP0 command execution: what reaches the back end for each command kind,
// with the exact arguments and calling order.
#include <gtest/gtest.h>

#include <cmath>

#include "gpu/shared/gpu_interface.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "tests/gpu/gpu_test_backend.h"

namespace {

using gpu_test::call;
using gpu_test::calls;
using gpu_test::calls_named;
using gpu_test::draws;
using Calls = std::vector<std::string>;

// Tests start with an empty call log, because the set-up commands are cleared from it, and with an
// inclusive drawing area that ends at column 319 and row 239. The culling cases depend on these
// limits.
class Gp0Exec : public gpu_test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A 320 x 240 drawing area at the origin, as most games set it.
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319});
    gpu_test::clear();
  }
};

// Vertex coordinates are signed 11-bit fields, so -5 becomes 0x7FB. Only -1024 to 1023 can be
// expressed; values beyond that wrap.
uint32_t xy(int x, int y) {
  return (static_cast<uint32_t>(x) & 0x7FF) | (static_cast<uint32_t>(y) & 0x7FF) << 16;
}
// high carries the CLUT with a polygon's first vertex or with a rectangle, and the texture page
// with a polygon's second vertex. u and v are not masked, so each must fit in a byte.
uint32_t uv(int u, int v, uint32_t high = 0) {
  return static_cast<uint32_t>(u) | static_cast<uint32_t>(v) << 8 | high << 16;
}

constexpr uint32_t kRed24 = 0x0000F8;  // colour15 31
constexpr int kRed15 = 31;

// Comparing the whole log checks that the state calls come before the draw. The back end receives
// final coordinates: vertex (100, 0) plus offset (10, 20) arrives as (110, 20).
TEST_F(Gp0Exec, TriangleCallingOrderAndOffset) {
  // The offset command packs y from bit 11, not from bit 16 as a vertex does, so xy() can supply
  // only the x part.
  gp0({0xE5000000 | xy(10, 0) | (20u << 11)});  // offset (10, 20)
  gpu_test::clear();
  gp0({0x22000000 | kRed24, xy(0, 0), xy(100, 0), xy(0, 50)});
  EXPECT_EQ(calls(), (Calls{call("set_semi_transparency", {1, 0}),
                            "set_perspective_triangle(0,0,0,0)",
                            call("set_precise_triangle", {0, 0, 0, 0, 0, 0, 0}),
                            call("draw_flat_triangle", {10, 20, 110, 20, 10, 70, kRed15})}));
}

// Opcode bit 1 asks for semi-transparency and bit 0 for raw texture: 0x25 gives semi flag 0 and
// raw flag 1, and 0x37 gives 1 for both. The raw flag goes out with the modulation call for a
// flat-shaded triangle, but as the last draw argument for a shaded one.
TEST_F(Gp0Exec, TrianglesOfEveryKind) {
  const uint32_t clut = (2u) | (5u << 6);  // clut_x 32, clut_y 5
  // Bits 5 and 6 of the page hold the semi-transparency mode, so 2u << 5 is what appears as the
  // second argument of set_semi_transparency in the cases below.
  const uint32_t page = 3 | 1u << 4 | 2u << 5 | 1u << 7;
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    Calls want;
  } cases[] = {
      {"textured flat",
       {0x25102030, xy(0, 0), uv(1, 2, clut), xy(8, 0), uv(3, 4, page), xy(0, 8), uv(5, 6)},
       {call("set_color_modulation", {0x30, 0x20, 0x10, 1}), call("set_semi_transparency", {0, 2}),
        "set_perspective_triangle(0,0,0,0)", call("set_precise_triangle", {0, 0, 0, 0, 0, 0, 0}),
        "set_perspective_triangle(0,0,0,0)",
        call("draw_textured_triangle", {0, 0, 1, 2, 8, 0, 3, 4, 0, 8, 5, 6, 32, 5, page})}},
      {"gouraud",
       {0x300000F8, xy(0, 0), 0x00F800, xy(8, 0), 0xF80000, xy(0, 8)},
       // the page of the triangle before is still the state
       {call("set_semi_transparency", {0, 2}), "set_perspective_triangle(0,0,0,0)",
        call("set_precise_triangle", {0, 0, 0, 0, 0, 0, 0}),
        call("draw_gouraud_triangle", {0, 0, 31, 8, 0, 31 << 5, 0, 8, 31 << 10})}},
      {"gouraud textured",
       {0x37112233, xy(0, 0), uv(1, 2, clut), 0x445566, xy(8, 0), uv(3, 4, page), 0x778899,
        xy(0, 8), uv(5, 6)},
       {call("set_semi_transparency", {1, 2}), "set_perspective_triangle(0,0,0,0)",
        call("set_precise_triangle", {0, 0, 0, 0, 0, 0, 0}), "set_perspective_triangle(0,0,0,0)",
        call("draw_shaded_textured_triangle",
             {0, 0, 1, 2, 0x112233, 8, 0, 3, 4, 0x445566, 0, 8, 5, 6, 0x778899, 32, 5, page, 1})}},
  };
  // Clearing the log does not reset the GPU. The page set by one case carries over to the next, so
  // the order of the cases matters.
  for (const Case& c : cases) {
    gpu_test::clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(calls(), c.want) << c.name;
  }
  // The polygon's page became the drawing state.
  EXPECT_EQ(gpu_read_gpustat() & 0x1FF, page);
}

// Sizes are tested at the first value that fails: -512 to 512 is 1024 wide, and -256 to 256 is 512
// high. The position cases miss the area by one pixel, starting at x 320 or ending at y -1.
TEST_F(Gp0Exec, OversizedOrOutsideTrianglesAreDropped) {
  const uint32_t page = 5 | 1u << 4 | 3u << 5 | 2u << 7;
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
  } cases[] = {
      {"1024 wide", {0x20000000, xy(-512, 0), xy(512, 0), xy(0, 10)}},
      {"512 high", {0x20000000, xy(0, -256), xy(10, 256), xy(0, 0)}},
      {"right of area", {0x20000000, xy(320, 0), xy(400, 0), xy(320, 10)}},
      {"above area", {0x20000000, xy(0, -20), xy(10, -20), xy(0, -1)}},
      {"textured, too wide", {0x24000000, xy(-600, 0), 0, xy(600, 0), uv(0, 0, page), xy(0, 5), 0}},
  };
  // The log is not cleared between cases. It has to stay empty throughout, so a dropped triangle
  // may not even send its state calls.
  for (const Case& c : cases) {
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_TRUE(calls().empty()) << c.name;
  }
  // A dropped textured triangle still changes the page state.
  EXPECT_EQ(gpu_read_gpustat() & 0x1FF, page);
}

TEST_F(Gp0Exec, TextureCorrectionOffCountsAttemptsOnly) {
  // The counters run on from earlier work, so the test compares differences. One textured triangle
  // raises the first and the third by one and leaves the other three where they were.
  uint64_t a0, armed0, nc0, ns0, nd0, a1, armed1, nc1, ns1, nd1;
  gpu_texture_correction_stats(&a0, &armed0, &nc0, &ns0, &nd0);
  gp0({0x24808080, xy(0, 0), 0, xy(8, 0), 0, xy(0, 8), 0});
  gpu_texture_correction_stats(&a1, &armed1, &nc1, &ns1, &nd1);
  EXPECT_EQ(a1 - a0, 1u);
  EXPECT_EQ(nc1 - nc0, 1u);
  EXPECT_EQ(armed1, armed0);
  EXPECT_EQ(ns1, ns0);
  EXPECT_EQ(nd1, nd0);
}

// Depths 100, 200 and 400 give 100 over each depth, that is 1, 0.5 and 0.25. A zero in any
// position would mean a division by zero, so the function returns 0 and writes nothing.
TEST(Gp0Perspective, ZeroDepthNeverGivesWeights) {
  struct Case {
    uint16_t z[3];
    int ok;
    float q[3];
  } cases[] = {
      {{100, 200, 400}, 1, {1.0f, 0.5f, 0.25f}},
      {{65535, 65535, 65535}, 1, {1.0f, 1.0f, 1.0f}},
      {{0, 200, 400}, 0, {}},
      {{100, 0, 400}, 0, {}},
      {{100, 200, 0}, 0, {}},
  };
  for (const Case& c : cases) {
    // None of the expected weights is negative, so -1 tells an untouched element from a written
    // one.
    float q[3] = {-1, -1, -1};
    EXPECT_EQ(gpu_perspective_weights(c.z, q), c.ok);
    for (int k = 0; k < 3; ++k) {
      if (c.ok) {
        EXPECT_FLOAT_EQ(q[k], c.q[k]);
      } else {
        EXPECT_EQ(q[k], -1.0f);  // left alone, nothing infinite
      }
    }
  }
}

// Lines have the same size limits as triangles: -600 to 424 is 1024 wide and -300 to 212 is 512
// high, and both are dropped. A line that crosses the area is drawn although both ends lie
// outside, and its ends are passed on unclipped.
TEST_F(Gp0Exec, LinesAreCulledAndDrawnWithOffset) {
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    Calls want;
  } cases[] = {
      {"mono", {0x400000F8, xy(1, 2), xy(30, 40)}, {call("draw_line", {1, 2, 30, 40, kRed15})}},
      {"shaded", {0x500000F8, xy(1, 2), 0x00F800, xy(30, 40)},
       {call("draw_shaded_line", {1, 2, kRed15, 30, 40, 31 << 5})}},
      {"too wide", {0x40000000, xy(-600, 0), xy(424, 0)}, {}},
      {"too high", {0x40000000, xy(0, -300), xy(0, 212)}, {}},
      {"left of area", {0x40000000, xy(-50, 5), xy(-1, 5)}, {}},
      {"below area", {0x40000000, xy(0, 240), xy(10, 300)}, {}},
      {"crosses the area", {0x40000000, xy(-50, -50), xy(400, 300)},
       {call("draw_line", {-50, -50, 400, 300, 0})}},
  };
  for (const Case& c : cases) {
    gpu_test::clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    // draws() leaves out the state calls, so the expected lists hold drawing calls alone.
    EXPECT_EQ(draws(), c.want) << c.name;
  }
}

// Culling depends on the kind of rectangle, and the cases pin each one: a 1x1 flat rectangle
// outside the area is dropped but a textured one is drawn, while for 16x16 the flat one is drawn
// and the textured one dropped.
TEST_F(Gp0Exec, RectanglesOfEveryKind) {
  const uint32_t clut = 3u | (7u << 6);  // clut_x 48, clut_y 7
  // A rectangle's words have room for a CLUT but not for a texture page, so the page expected in
  // the textured cases comes from this command.
  gp0({0xE1000000 | 9 | 1u << 5 | 1u << 7});  // state page 0xA9
  const int page = 9 | 1 << 5 | 1 << 7;
  // The offset is added before culling: x -50 becomes -46, and a width of 46 then covers columns
  // -46 to -1, just outside the area.
  gp0({0xE5000000 | 4 | (6u << 11)});         // offset (4, 6)
  // Oversized fields are treated differently by the two variable kinds. The flat one limits 1024 x
  // 600 to 1023 x 511, while a textured height field of 512 draws nothing. A width of 0 draws
  // nothing in either.
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    Calls want;
  } cases[] = {
      {"variable flat", {0x600000F8, xy(10, 20), (30u << 16) | 40},
       {call("draw_flat_rect", {14, 26, 40, 30, kRed15})}},
      {"variable flat, width field 1024 and height 600", {0x60000000, xy(0, 0), (600u << 16) | 1024},
       {call("draw_flat_rect", {4, 6, 1023, 511, 0})}},
      {"variable flat, width 0", {0x60000000, xy(0, 0), (10u << 16)}, {}},
      {"variable flat, left of area", {0x60000000, xy(-50, 0), (10u << 16) | 46}, {}},
      {"1x1 flat", {0x680000F8, xy(7, 8)}, {call("draw_flat_rect", {11, 14, 1, 1, kRed15})}},
      {"1x1 flat outside", {0x68000000, xy(-5, 8)}, {}},
      {"1x1 textured outside is not culled", {0x6C808080, xy(-5, 8), uv(1, 2, clut)},
       {call("draw_textured_rect", {-1, 14, 1, 1, 1, 2, 48, 7, page})}},
      {"8x8 flat", {0x70000000, xy(1, 2)}, {call("draw_flat_rect", {5, 8, 8, 8, 0})}},
      {"8x8 flat outside", {0x70000000, xy(400, 2)}, {}},
      {"8x8 textured", {0x74808080, xy(1, 2), uv(16, 32, clut)},
       {call("draw_textured_rect", {5, 8, 8, 8, 16, 32, 48, 7, page})}},
      {"16x16 flat far outside still drawn", {0x78000000, xy(900, -900)},
       {call("draw_flat_rect", {904, -894, 16, 16, 0})}},
      {"16x16 textured", {0x7C808080, xy(1, 2), uv(16, 32, clut)},
       {call("draw_textured_rect", {5, 8, 16, 16, 16, 32, 48, 7, page})}},
      {"16x16 textured outside", {0x7C808080, xy(1, 300), uv(16, 32, clut)}, {}},
      {"variable textured", {0x64808080, xy(10, 20), uv(3, 4, clut), (8u << 16) | 12},
       {call("draw_textured_rect", {14, 26, 12, 8, 3, 4, 48, 7, page})}},
      {"variable textured, width 0", {0x64808080, xy(10, 20), uv(3, 4, clut), (8u << 16)}, {}},
      {"variable textured, height field 512", {0x64808080, xy(10, 20), uv(3, 4, clut), (512u << 16) | 8}, {}},
  };
  for (const Case& c : cases) {
    gpu_test::clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(draws(), c.want) << c.name;
  }
  // Textured rectangles set the modulation and then the semi-transparency.
  gpu_test::clear();
  // Opcode 0x67 has both low bits set, so the raw flag and the semi flag are 1. The semi mode,
  // also 1, comes from bits 5 and 6 of the state page.
  gp0({0x67102030, xy(10, 20), uv(3, 4, clut), (8u << 16) | 12});
  EXPECT_EQ(calls(), (Calls{call("set_color_modulation", {0x30, 0x20, 0x10, 1}),
                            call("set_semi_transparency", {1, 1}),
                            call("draw_textured_rect", {14, 26, 12, 8, 3, 4, 48, 7, page})}));
}

TEST_F(Gp0Exec, FillsCopiesAndTransfersIgnoreTheDrawingArea) {
  // A non-zero offset is set on purpose: if a fill or a copy used it, the coordinates below would
  // be off by (4, 6).
  gp0({0xE5000000 | 4 | (6u << 11)});
  // Fills work in steps of 16 columns: x 17 goes down to 16 and width 1 up to 16, and likewise
  // 1000 becomes 992 and 40 becomes 48. That fill reaches past column 1023 and row 511 and is
  // passed on without being split. A copy's words are source, destination and size.
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    Calls want;
  } cases[] = {
      {"fill rounds x down and width up", {0x020000F8, xy(17, 5), (3u << 16) | 1},
       {call("fill_rect", {16, 5, 16, 3, kRed15})}},
      {"fill far outside", {0x02000000, (511u << 16) | 1000, (2u << 16) | 40},
       {call("fill_rect", {992, 511, 48, 2, 0})}},
      {"copy", {0x80000000, (3u << 16) | 2, (5u << 16) | 4, (7u << 16) | 6},
       {call("copy_rect", {2, 3, 4, 5, 6, 7})}},
      {"copy of zero sizes is all of VRAM", {0x9F000000, 0, 0, 0},
       {call("copy_rect", {0, 0, 0, 0, 1024, 512})}},
  };
  for (const Case& c : cases) {
    gpu_test::clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(draws(), c.want) << c.name;
  }
}

TEST_F(Gp0Exec, EnvironmentCommandsForwardAtOnce) {
  // Offsets are signed 11-bit fields, so 0x7FF arrives as -1 and 0x400 as -1024. The texture
  // window is forwarded as its raw low 20 bits, which drops the F of 0xE2F12345. For the mask
  // command, bit 0 is the first argument and bit 1 the second.
  struct Case {
    uint32_t word;
    Calls want;
  } cases[] = {
      {0xE1000FFF, {}},
      {0xE2F12345, {call("set_texture_window", {0x12345})}},
      // A draw-area change re-evaluates the native-wide target: none while
      // widescreen is off.
      {0xE3000000 | (7u << 10) | 5,
       {call("set_draw_area", {5, 7, 319, 239}), call("wide_disable_target")}},
      {0xE4000000 | (100u << 10) | 200,
       {call("set_draw_area", {5, 7, 200, 100}), call("wide_disable_target")}},
      {0xE5000000 | 0x7FF | (0x400u << 11), {call("set_draw_offset", {-1, -1024})}},
      {0xE6000002, {call("set_mask_bits", {0, 1})}},
      {0x00FFFFFF, {}},
      {0x03000000, {}},
      {0xE0000000, {}},
      {0xE7000000, {}},
      {0xFF000000, {}},
  };
  // The drawing area builds up over the cases: the bottom-right command expects the corner (5, 7)
  // left by the top-left command before it.
  for (const Case& c : cases) {
    gpu_test::clear();
    gpu_write_gp0(c.word);
    EXPECT_EQ(calls(), c.want) << std::hex << c.word;
  }
  // The bound is one-sided because an offset of -1024 has just been written, and a lower value
  // from before would be acceptable as well.
  EXPECT_LE(g_doff_min_this, -1024);
}

TEST_F(Gp0Exec, ResetKeepsVramAndReinitialisesTheBackEnd) {
  // The upload puts 0x5678, the low half of the data word, in the first pixel. The next two
  // commands give the page and mask state values that the reset has to undo.
  gp0({0xA0000000, 0, (1u << 16) | 2, 0x12345678});
  gp0({0xE1000003, 0xE6000001});
  gpu_test::clear();
  gpu_write_gp1(0x00000000);
  EXPECT_EQ(calls(), Calls{call("init")});
  EXPECT_EQ(gpu_test::vram()[0], 0x5678);
  EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);
  // Unlike the GP1 reset, gpu_init also clears VRAM.
  gpu_init();
  EXPECT_EQ(gpu_test::vram()[0], 0);
}

// Counters are read before and after one stream of commands, because they are not reset between
// tests. The stream has 2 + 3 + 5 + 4 + 3 + 4 + 3 = 24 words, and the total counts parameters as
// well as command words.
TEST_F(Gp0Exec, CategoryAndOpcodeCounts) {
  uint64_t n0[5], n1[5];
  gpu_get_gp0_stats(&n0[0], &n0[1], &n0[2], &n0[3], &n0[4]);
  const uint32_t op28 = gpu_get_opcode_count(0x28), op48 = gpu_get_opcode_count(0x48);
  const uint64_t words0 = gpu_get_gp0_count();
  // The polyline needs its 0x50005000 end word; without it the words that follow would be taken as
  // more vertices. 0xE0 adds to none of the five categories, and a VRAM read counts as a copy.
  gp0({0x00000000, 0x01000000,                                          // nop x2
       0x02000000, 0, 0,                                                // fill
       0x28000000, 0, 0, 0, 0, 0x48000000, 0, 0, 0x50005000,            // quad, polyline
       0xE1000000, 0xE6000000, 0xE0000000,                              // env x2, other
       0x80000000, 0, 0, 0, 0xC0000000, 0, 0x00010001});               // copy, read
  gpu_get_gp0_stats(&n1[0], &n1[1], &n1[2], &n1[3], &n1[4]);
  EXPECT_EQ(n1[0] - n0[0], 2u);  // nop
  EXPECT_EQ(n1[1] - n0[1], 1u);  // fill
  EXPECT_EQ(n1[2] - n0[2], 2u);  // draw
  EXPECT_EQ(n1[3] - n0[3], 2u);  // env
  EXPECT_EQ(n1[4] - n0[4], 2u);  // copy
  EXPECT_EQ(gpu_get_opcode_count(0x28) - op28, 1u);
  // The starting value was read with 0x48, so a difference of one shows that 0x148 reaches the
  // same counter: the index is cut to eight bits.
  EXPECT_EQ(gpu_get_opcode_count(0x148) - op48, 1u);
  EXPECT_EQ(gpu_get_gp0_count() - words0, 24u);
}

// A command being assembled counts its words when it runs; every word is in
// the count at once all the same, and a command dropped half-way, or swapped
// for a loaded one, keeps the words that were written.
TEST_F(Gp0Exec, WordCountHoldsEveryWordWrittenWhateverEndsTheCommand) {
  const uint64_t base = gpu_get_gp0_count();
  const auto written = [&] { return gpu_get_gp0_count() - base; };
  // A flat quad takes five words, so the GPU is left waiting for two more, and the snapshot taken
  // next holds this half-built command.
  gp0({0x28000000, 0, 0});
  EXPECT_EQ(written(), 3u) << "half a quad";
  std::vector<uint8_t> mid(static_cast<size_t>(gpu_snapshot_bytes()));
  gpu_snapshot_write(mid.data());
  gp0({0, 0});
  EXPECT_EQ(written(), 5u) << "the quad ran";
  // Two of the triangle's four words are written before GP1(01h) discards it, which brings the
  // total from 5 to 7.
  gp0({0x20000000, 0});
  gpu_write_gp1(0x01000000);  // drops the triangle
  EXPECT_EQ(written(), 7u) << "after the command reset";
  gp0({0x30000000, 0, 0});
  gpu_write_gp1(0x00000000);  // drops the shaded triangle
  EXPECT_EQ(written(), 10u) << "after the GPU reset";
  // This one word belongs to a command that the load replaces. It still counts, while the three
  // words inside the snapshot do not, so the total goes from 10 to 11.
  gp0({0x2C000000});
  ASSERT_EQ(gpu_snapshot_read(mid.data(), uint32_t(mid.size())), 1);
  EXPECT_EQ(written(), 11u) << "the loaded half quad was not written here";
  // The loaded quad already holds three of its five words, so these two complete it.
  gp0({0, 0});
  EXPECT_EQ(written(), 13u) << "its last two words were";
  mid[0] ^= 0xFF;  // an impossible texture page: refused
  gp0({0x2C000000, 0});
  ASSERT_EQ(gpu_snapshot_read(mid.data(), uint32_t(mid.size())), 0);
  EXPECT_EQ(written(), 15u) << "a refused load changes nothing";
  // The two words pending since the refused load are dropped here. They are already in the total
  // and must be neither lost nor counted again.
  gpu_write_gp1(0x01000000);
  EXPECT_EQ(written(), 15u);
}

// ---- Quads ------------------------------------------------------------------

TEST_F(Gp0Exec, FlatQuadsSplitIntoTwoTrianglesOrOneRectangle) {
  // The size limit applies to each triangle by itself: with P0 at x -800 and P1 at 300 the first
  // is 1100 wide and dropped, while P2 P1 P3 spans only 290 and is drawn. An axis-aligned quad
  // becomes a single rectangle when it is semi-transparent, whatever its vertex order, or when it
  // covers the whole screen. The latter is tried only if the triangles pass the size limit: -800
  // to 330 is 1130 wide and draws nothing.
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    Calls want;
  } cases[] = {
      {"opaque rectangle: triangles P0 P1 P2 then P2 P1 P3",
       {0x28000000, xy(10, 10), xy(50, 10), xy(10, 40), xy(50, 40)},
       {call("draw_flat_triangle", {10, 10, 50, 10, 10, 40, 0}),
        call("draw_flat_triangle", {10, 40, 50, 10, 50, 40, 0})}},
      {"semi-transparent axis-aligned rectangle",
       {0x2A000000, xy(50, 40), xy(10, 40), xy(50, 10), xy(10, 10)},
       {call("draw_flat_rect", {10, 10, 40, 30, 0})}},
      {"semi-transparent, not axis-aligned",
       {0x2A000000, xy(10, 10), xy(50, 12), xy(10, 40), xy(50, 40)},
       {call("draw_flat_triangle", {10, 10, 50, 12, 10, 40, 0}),
        call("draw_flat_triangle", {10, 40, 50, 12, 50, 40, 0})}},
      {"first triangle 1100 wide: only triangle B",
       {0x28000000, xy(-800, 10), xy(300, 10), xy(10, 40), xy(50, 40)},
       {call("draw_flat_triangle", {10, 40, 300, 10, 50, 40, 0})}},
      {"both too wide: nothing, not even the full-screen path",
       {0x28000000, xy(-800, -8), xy(330, -8), xy(-800, 250), xy(330, 250)},
       {}},
      {"full-screen rectangle", {0x280000F8, xy(-8, -8), xy(330, -8), xy(-8, 250), xy(330, 250)},
       {call("draw_flat_rect", {-8, -8, 338, 258, kRed15})}},
      {"full-screen, one vertex moved",
       {0x28000000, xy(-8, -8), xy(330, -8), xy(-8, 250), xy(331, 250)},
       {call("draw_flat_triangle", {-8, -8, 330, -8, -8, 250, 0}),
        call("draw_flat_triangle", {-8, 250, 330, -8, 331, 250, 0})}},
      {"outside the area", {0x28000000, xy(400, 0), xy(410, 0), xy(400, 10), xy(410, 10)}, {}},
  };
  for (const Case& c : cases) {
    gpu_test::clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(draws(), c.want) << c.name;
  }
}

TEST_F(Gp0Exec, TexturedQuadsUseTheSpritePathWhenUpright) {
  const uint32_t clut = 1u | (2u << 6);
  const uint32_t page = 4 | 1u << 7;
  // What counts is how u runs across the screen, not the order of the vertices. Drawn right to
  // left with u falling from 64 to 0, the texture still reads left to right, so the plain sprite
  // call is used. A truly mirrored u needs the scaled call, which takes both texture corners: (64,
  // 0) and (0, 32). A single vertex one line off, 21 instead of 20, is enough for two triangles.
  struct Case {
    const char* name;
    std::vector<uint32_t> words;
    Calls want;
  } cases[] = {
      {"64 x 32 sprite",
       {0x2C808080, xy(10, 20), uv(0, 0, clut), xy(74, 20), uv(64, 0, page), xy(10, 52), uv(0, 32),
        xy(74, 52), uv(64, 32)},
       {call("draw_textured_rect", {10, 20, 64, 32, 0, 0, 16, 2, page})}},
      {"mirrored u",
       {0x2C808080, xy(10, 20), uv(64, 0, clut), xy(74, 20), uv(0, 0, page), xy(10, 52), uv(64, 32),
        xy(74, 52), uv(0, 32)},
       {call("draw_textured_rect_scaled", {10, 20, 64, 32, 64, 0, 0, 32, 16, 2, page})}},
      {"drawn right to left",
       {0x2C808080, xy(74, 20), uv(64, 0, clut), xy(10, 20), uv(0, 0, page), xy(74, 52), uv(64, 32),
        xy(10, 52), uv(0, 32)},
       {call("draw_textured_rect", {10, 20, 64, 32, 0, 0, 16, 2, page})}},
      {"skewed: two triangles",
       {0x2C808080, xy(10, 20), uv(0, 0, clut), xy(74, 21), uv(64, 0, page), xy(10, 52), uv(0, 32),
        xy(74, 52), uv(64, 32)},
       {call("draw_textured_triangle", {10, 20, 0, 0, 74, 21, 64, 0, 10, 52, 0, 32, 16, 2, page}),
        call("draw_textured_triangle", {10, 52, 0, 32, 74, 21, 64, 0, 74, 52, 64, 32, 16, 2, page})}},
  };
  // The check after the loop reads the log of the last case, so the skewed quad has to stay at the
  // end of the list.
  for (const Case& c : cases) {
    gpu_test::clear();
    for (uint32_t w : c.words) gpu_write_gp0(w);
    EXPECT_EQ(draws(), c.want) << c.name;
  }
  // State before a textured quad's triangles: modulation, semi, then per
  // triangle the precise and perspective set-up.
  EXPECT_EQ(calls_named({"set_"}),
            (Calls{call("set_color_modulation", {128, 128, 128, 0}), call("set_semi_transparency", {0, 0}),
                   "set_perspective_triangle(0,0,0,0)", call("set_precise_triangle", {0, 0, 0, 0, 0, 0, 0}),
                   "set_perspective_triangle(0,0,0,0)", "set_perspective_triangle(0,0,0,0)",
                   call("set_precise_triangle", {0, 0, 0, 0, 0, 0, 0}), "set_perspective_triangle(0,0,0,0)"}));
}

TEST_F(Gp0Exec, ShadedQuadsAndCapture) {
  const uint32_t page = 2;
  // The split is the same as for flat quads, P0 P1 P2 and then P2 P1 P3, and each vertex keeps its
  // own colour and texture coordinates. CLUT value 3 becomes column 48, row 0.
  gp0({0x3C112233, xy(0, 0), uv(1, 2, 3), 0x445566, xy(8, 0), uv(3, 4, page), 0x778899, xy(0, 8),
       uv(5, 6), 0xAABBCC, xy(8, 8), uv(7, 8)});
  EXPECT_EQ(draws(), (Calls{call("draw_shaded_textured_triangle",
                                 {0, 0, 1, 2, 0x112233, 8, 0, 3, 4, 0x445566, 0, 8, 5, 6, 0x778899,
                                  48, 0, page, 0}),
                            call("draw_shaded_textured_triangle",
                                 {0, 8, 5, 6, 0x778899, 8, 0, 3, 4, 0x445566, 8, 8, 7, 8, 0xAABBCC,
                                  48, 0, page, 0})}));

  // The capture holds 32 quads, so the 33rd must still be drawn but not recorded. The textured
  // quad above came before arming and is not in it, otherwise record 31 would hold the quad with x
  // 30.
  gpu_arm_shaded_quad_capture();
  for (int i = 0; i < 33; ++i) {
    gpu_test::clear();
    gp0({0x380000F8, xy(i, 0), 0x00F800, xy(i + 8, 0), 0xF80000, xy(i, 8), 0x0000F8, xy(i + 8, 8)});
    ASSERT_EQ(draws().size(), 2u) << i;  // drawn, recorded or not
  }
  // The log is cleared on each pass, so this is the 33rd quad, the one at x 32.
  EXPECT_EQ(draws()[0], call("draw_gouraud_triangle", {32, 0, kRed15, 40, 0, 31 << 5, 32, 8, 31 << 10}));
  const GpuShadedQuadCapture* recs = nullptr;
  // The fatal check ends the test before recs is read if there are fewer records than expected.
  ASSERT_EQ(gpu_get_shaded_quad_capture(&recs), 32);
  EXPECT_EQ(recs[31].x[0], 31);
  EXPECT_EQ(recs[31].x[3], 39);
  EXPECT_EQ(recs[31].y[3], 8);
  EXPECT_EQ(recs[31].colour24[0], 0xF8u);
  EXPECT_EQ(recs[31].colour24[2], 0xF80000u);
}

// The four vertices must occupy the four corners of their bounding box, in any order that the
// cases use. In the third case (0, 0) appears twice and (0, 5) is missing, although the box itself
// looks right. A quad of zero size is refused.
TEST(WsAxisAlignedQuad, EachCornerExactlyOnce) {
  struct Case {
    int xs[4], ys[4];
    int want;
  } cases[] = {
      {{0, 10, 0, 10}, {0, 0, 5, 5}, 1},
      {{10, 0, 10, 0}, {5, 5, 0, 0}, 1},
      {{0, 10, 0, 10}, {0, 0, 0, 5}, 0},  // a corner twice, one missing
      {{0, 10, 5, 10}, {0, 0, 5, 5}, 0},  // a vertex inside an edge
      {{0, 0, 0, 0}, {0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ws_axis_aligned_quad(c.xs, c.ys), c.want);
}

}  // namespace

namespace {

// The widescreen engine's settings are plain state; these tests set them
// directly and put them back. 2D scenes are kept wide so that every frame is
// a widescreen frame whatever the game drew before.
class Gp0Widescreen : public Gp0Exec {
 protected:
  void SetUp() override {
    Gp0Exec::SetUp();
    gpu_ws_set_full_2d(1);
  }
  // These are globals that outlive the test, so leaving them set would change what later tests
  // draw. A ratio of 1 to 1 means no squash.
  void TearDown() override {
    gpu_ws_set_full_2d(0);
    ws_mode = 0;
    ws_xnum = ws_xden = 1;
    ws_hud_sprt = 0;
    ws_clear_reveal = 0;
    Gp0Exec::TearDown();
  }
};

// A display start at column 640 registers that column as a frame buffer, so it has to be written
// before the fills. The fill at 640 then adds a margin clear with the same row, height and colour,
// while the fill at 48 stays a plain one.
TEST_F(Gp0Widescreen, NativeWideClearsMarginsOfKnownFrameBuffers) {
  gp1(0x05000000 | 640);  // make 640 a known frame buffer
  ws_mode = 2;
  gp0({0x02000000 | 0x0000F8, xy(640, 16), (8u << 16) | 32});
  gp0({0x02000000, xy(48, 16), (8u << 16) | 32});  // not a frame buffer
  EXPECT_EQ(draws(), (Calls{call("fill_rect", {640, 16, 32, 8, kRed15}),
                            call("wide_clear", {640, 16, 8, kRed15}),
                            call("fill_rect", {48, 16, 32, 8, 0})}));

  // Switching the display off clears every known buffer's margins, but only
  // with the clear-on-reveal option and only when it was on.
  gpu_test::clear();
  gp1(0x03000001);  // already off
  ws_clear_reveal = 1;
  gp1(0x03000000);
  gp1(0x03000001);
  gp1(0x03000001);
  // Of the three writes that switch the display off, only the second should clear: the first comes
  // without the option, and the last finds the display already off. The list therefore holds one
  // clear for each known buffer.
  Calls want;
  for (int i = 0; i < ws_fb_n; ++i) want.push_back(call("wide_clear_margins", {ws_fb_base[i], 0, 512, 0, 3}));
  EXPECT_EQ(draws(), want);
  // Without this check, an empty buffer list would let the comparison pass with nothing cleared.
  EXPECT_FALSE(want.empty());
}

// With a ratio of 3 to 4, the distance from the anchor and the width shrink, while the height and
// the texture range stay. x 10 gives 7.5, rounded to 8; x 150 lies 10 left of 160 and becomes 160
// - 8 = 152; x 300 becomes 320 - 15 = 305. Halves round away from the anchor on both sides.
TEST_F(Gp0Widescreen, StretchModeSquashesHudSpritesTowardsTheirThird) {
  ws_mode = 1;
  ws_xnum = 3;
  ws_xden = 4;
  ws_hud_sprt = 1;
  gp1(0x08000001);  // a 320-pixel display: the thirds are 0, 160 and 320
  // Only the height in the upper half is used; the loop puts each case's own width in the lower
  // half.
  const uint32_t wh = (10u << 16) | 16;
  struct Case {
    int x, w;
    Calls want;
  } cases[] = {
      // Left third: anchored at 0.
      {10, 16, {call("draw_textured_rect_scaled", {8, 5, 12, 10, 0, 0, 16, 10, 0, 0, 0})}},
      // Middle third: anchored at 160.
      {150, 20, {call("draw_textured_rect_scaled", {152, 5, 15, 10, 0, 0, 20, 10, 0, 0, 0})}},
      // Right third: anchored at the right edge.
      {300, 16, {call("draw_textured_rect_scaled", {305, 5, 12, 10, 0, 0, 16, 10, 0, 0, 0})}},
      // One pixel wide stays one pixel wide, so it is drawn unscaled; x 2
      // rounds away from the anchor and stays 2.
      {2, 1, {call("draw_textured_rect", {2, 5, 1, 10, 0, 0, 0, 0, 0})}},
  };
  for (const Case& c : cases) {
    gpu_test::clear();
    gp0({0x64808080, xy(c.x, 5), 0, (wh & 0xFFFF0000u) | static_cast<uint32_t>(c.w)});
    EXPECT_EQ(draws(), c.want) << c.x;
  }
}

}  // namespace
