// The GPU register snapshot: its byte layout, save / reload / save giving the
// same bytes, drawing after a reload matching drawing without one, streams
// with impossible values refused without touching the GPU, and the text dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "tests/gpu/gpu_test_backend.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes snapshot() {
  Bytes b(static_cast<size_t>(gpu_snapshot_bytes()));
  gpu_snapshot_write(b.data());
  return b;
}

uint32_t xy(int x, int y) { return (uint32_t(y) & 0xFFFF) << 16 | (uint32_t(x) & 0xFFFF); }

void gp0(const std::vector<uint32_t>& words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

uint32_t le(const Bytes& b, size_t off, int size) {
  uint32_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = v << 8 | b[off + size_t(i)];
  return v;
}

void put(Bytes& b, size_t off, int size, uint32_t v) {
  for (int i = 0; i < size; ++i) b[off + size_t(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Drawing state that the back end keeps: mask bits, texture window, area.
const std::vector<uint32_t> kEnvironment = {
    0xE1000285,  // page 5, 8-bit, dither
    0xE2000421,  // texture window
    0xE3000000 | 10u | 5u << 10, 0xE4000000 | 300u | 200u << 10,
    0xE5000000 | 3u | (4u << 11),
    0xE6000001,  // set the mask bit on every drawn pixel
};

class GpuSnapshot : public gpu_test::GpuTest {};

TEST_F(GpuSnapshot, StreamLayout) {
  EXPECT_EQ(gpu_snapshot_bytes(), 288);
  EXPECT_EQ(gpu_cosim_snapshot_bytes(), 288);
  gp0({0xE10002D7, 0xE5000000 | 0x7FD});  // page 7/1, semi 2, 8-bit, dither; offset x -3
  gp0({0x48000000 | 0xF8, xy(5, 6), xy(7, 8), 0x55555555});
  gp1(0x05000000 | 100u | 200u << 10);
  gp1(0x10000007);
  gpu_set_gp0_source(0x80012340);
  gp0({0xA0000000, xy(10, 20), xy(5, 3), 0x11112222});
  const Bytes b = snapshot();
  struct Case {
    size_t off;
    int size;
    uint32_t want;
  } cases[] = {
      {0, 4, 7},           {4, 4, 1},           {8, 4, 2},           {12, 4, 1},
      {16, 4, 1},          {64, 4, 0xFFFFFFFD}, {96, 4, 1},          {112, 4, 100},
      {116, 4, 200},       {120, 4, 0x200},     {124, 4, 0xC00},     {128, 4, 16},
      {132, 4, 256},       {136, 4, 2},         {140, 4, 2},         {144, 4, 0xA0000000},
      {148, 4, xy(10, 20)}, {152, 4, xy(5, 3)}, {208, 4, 3},         {212, 4, 3},
      {216, 4, 0x80012340}, {220, 4, 0x80012340}, {224, 2, 0x001F},  {226, 4, 4},  // x 7 plus offset -3
      {230, 4, 8},         {234, 2, 0x001F},    {240, 4, 2},         {244, 2, 10},
      {246, 2, 20},        {248, 2, 5},         {250, 2, 3},         {252, 2, 2},
      {254, 2, 0},         {256, 4, 7},         {260, 4, 0},         {276, 4, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(le(b, c.off, c.size), c.want) << "offset " << c.off;
  Bytes co(b.size());
  gpu_cosim_snapshot_write(co.data());
  EXPECT_EQ(co, b);
}

TEST_F(GpuSnapshot, WrongLengthOrMissingBufferChangesNothing) {
  gp0({0xE1000285});
  const Bytes before = snapshot();
  Bytes other = before;
  put(other, 0, 4, 9);
  for (uint32_t len : {0u, 3u, 287u, 289u}) EXPECT_EQ(gpu_snapshot_read(other.data(), len), 0) << len;
  EXPECT_EQ(gpu_snapshot_read(nullptr, 288), 0);
  EXPECT_EQ(snapshot(), before);
  gpu_snapshot_write(nullptr);  // sizing only
}

// A corrupt or crafted savestate must not make the GPU index its arrays out
// of range later: every counter, cursor and bit field is checked, and a
// refused stream leaves the state exactly as it was.
TEST_F(GpuSnapshot, ImpossibleValuesAreRefusedWithoutChange) {
  gp0({0xA0000000, xy(10, 20), xy(5, 3), 0x11112222});  // upload in progress
  const Bytes valid = snapshot();
  gpu_init();
  gp0({0xE1000285});
  gp1(0x08000001);
  const Bytes current = snapshot();
  struct Patch {
    size_t off;
    int size;
    uint32_t value;
  };
  struct Case {
    const char* what;
    std::vector<Patch> patches;
  } cases[] = {
      {"texpage_x", {{0, 4, 16}}},
      {"semi_transparency", {{8, 4, 4}}},
      {"texture window", {{28, 4, 0x100000}}},
      {"mask bit", {{32, 4, 2}}},
      {"draw area", {{48, 4, 1024}}},
      {"negative draw area", {{60, 4, 0xFFFFFFFF}}},
      {"draw offset", {{64, 4, 5000}}},
      {"hres1", {{72, 4, 4}}},
      {"display area y", {{116, 4, 512}}},
      {"horizontal range", {{120, 4, 4096}}},
      {"vertical range", {{132, 4, 1024}}},
      {"gp0_state", {{140, 4, 5}}},
      {"words needed", {{208, 4, 0}, {212, 4, 17}}},
      {"collected above needed", {{208, 4, 4}}},
      {"collecting with no word", {{140, 4, 1}, {208, 4, 0}}},
      {"collecting past the command", {{140, 4, 1}, {208, 4, 2}, {212, 4, 12}}},
      {"parameters pending outside collecting", {{140, 4, 0}, {208, 4, 1}, {212, 4, 4}}},
      {"polyline colour", {{224, 2, 0x8000}}},
      {"polyline vertex", {{226, 4, 0x80000000}}},
      {"polyline progress", {{240, 4, 4}}},
      {"mono polyline progress", {{140, 4, 3}, {240, 4, 3}}},
      {"upload x", {{244, 2, 1024}}},
      {"upload width", {{248, 2, 2000}}},
      {"upload height", {{250, 2, 0}}},
      {"upload huge", {{248, 2, 0xFFFF}, {250, 2, 0xFFFF}, {256, 4, 0x7FFF8000}}},
      {"upload column", {{252, 2, 5}}},
      {"upload row", {{254, 2, 3}}},
      {"upload words left", {{256, 4, 0}}},
      {"upload words too many", {{256, 4, 9}}},
      {"download active flag", {{260, 4, 2}}},
      {"download cursor", {{260, 4, 1}, {264, 2, 0}, {268, 2, 4}, {270, 2, 4}, {272, 2, 4}}},
      {"download y", {{266, 2, 512}}},
      {"upload span", {{276, 4, 1025}}},
      {"present hold", {{280, 4, 0xFFFFFFFF}}},
      {"previous height", {{284, 4, 1024}}},
  };
  for (const Case& c : cases) {
    Bytes bad = valid;
    for (const Patch& p : c.patches) put(bad, p.off, p.size, p.value);
    EXPECT_EQ(gpu_snapshot_read(bad.data(), uint32_t(bad.size())), 0) << c.what;
    EXPECT_EQ(snapshot(), current) << c.what;
  }
  // The untouched stream and the limits themselves load.
  Bytes edge = valid;
  put(edge, 248, 2, 1024);
  put(edge, 250, 2, 512);
  put(edge, 256, 4, 262144);
  put(edge, 64, 4, 0xFFFFFC00);  // offset -1024
  EXPECT_EQ(gpu_snapshot_read(edge.data(), uint32_t(edge.size())), 1);
  EXPECT_EQ(snapshot(), edge);
  EXPECT_EQ(gpu_snapshot_read(valid.data(), uint32_t(valid.size())), 1);
  EXPECT_EQ(snapshot(), valid);
}

// On the software back end: stop a command stream half-way, save, let the
// rest run; then restart from a fresh GPU, load the save and VRAM, run the
// same rest, and compare VRAM and registers.
class GpuSnapshotDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    gr_set_backend(0);
    gpu_init();
  }
  void TearDown() override { gpu_init(); }
  static std::vector<uint16_t> vram_copy() {
    const uint16_t* v = gpu_get_vram();
    return std::vector<uint16_t>(v, v + 1024 * 512);
  }
};

TEST_F(GpuSnapshotDrawing, DrawingAfterAReloadEqualsDrawingWithoutIt) {
  struct Case {
    const char* what;
    std::vector<uint32_t> before, after;
  } cases[] = {
      {"upload in progress",
       {0xA0000000, xy(40, 30), xy(5, 3), 0x7C1F03E0, 0x001F7FFF},
       {0x12345678, 0x0F0F0F0F, 0x7FFF0000, 0x00000421, 0x33335555, 0x44444444, 0x20FF8040, xy(40, 40),
        xy(90, 50), xy(60, 80)}},
      {"shaded polyline in progress",
       {0x580000FF, xy(20, 20), 0x0000FF00},
       {xy(120, 60), 0x00FF0000, xy(30, 100), 0x55555555, 0x02808080, xy(200, 150), xy(32, 8)}},
      {"quad parameters in progress",
       {0x2C808080, xy(50, 50), 0x78000000 | 0x0000, xy(150, 50)},
       {0x00050010, xy(50, 120), 0x00000800, xy(150, 120), 0x00001010}},
      // 15-bit page at x 640 over the row-0 pattern: the window forces texel
      // bit 3 of u to 1, so a windowed sprite repeats texels 8-15 and 24-31.
      {"windowed sprite after the load", {0xE100010A}, {0x64808080, xy(20, 180), 0, (1u << 16) | 32}},
  };
  for (const Case& c : cases) {
    gpu_init();
    gp0(kEnvironment);
    gpu_write_gp1(0x08000001);
    for (int i = 0; i < 64; ++i) gpu_get_vram()[2 * 1024 * 0 + 640 + i] = uint16_t(0x1111 * (i % 7 + 1));
    gp0(c.before);
    const Bytes saved = snapshot();
    const std::vector<uint16_t> saved_vram = vram_copy();
    gp0(c.after);
    const Bytes end_regs = snapshot();
    const std::vector<uint16_t> end_vram = vram_copy();

    // The game runs on with other settings when the player loads.
    gpu_init();
    gp0({0xE2000000, 0xE6000002});
    std::memcpy(gpu_get_vram(), saved_vram.data(), saved_vram.size() * 2);
    ASSERT_EQ(gpu_snapshot_read(saved.data(), uint32_t(saved.size())), 1) << c.what;
    EXPECT_EQ(snapshot(), saved) << c.what << ": save, reload, save";
    gp0(c.after);
    EXPECT_EQ(snapshot(), end_regs) << c.what;
    EXPECT_TRUE(vram_copy() == end_vram) << c.what;
  }
}

// A load hands the back end the state it keeps for drawing (area, mask bits,
// texture window) and nothing else: the drawing offset is the core's own.
TEST_F(GpuSnapshot, LoadTellsTheBackEndOnlyWhatItDrawsWith) {
  for (uint32_t w : kEnvironment) gpu_write_gp0(w);
  const Bytes saved = snapshot();
  gp0({0xE2000000, 0xE3000000, 0xE4000000 | 1023u | 511u << 10, 0xE5000000, 0xE6000002});
  gpu_test::clear();
  ASSERT_EQ(gpu_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
  const std::vector<std::string> want = {
      gpu_test::call("set_draw_area", {10, 5, 300, 200}), gpu_test::call("set_mask_bits", {1, 0}),
      gpu_test::call("set_texture_window", {0x421})};
  EXPECT_EQ(gpu_test::calls_named({"set_"}), want);
}

TEST_F(GpuSnapshot, CosimDump) {
  char buf[4096];
  gpu_cosim_dump(buf, sizeof buf);
  const std::string line = buf;
  EXPECT_EQ(line.rfind(" texpage_x 0 texpage_y 0 semi_transparency 0", 0), 0u);
  EXPECT_NE(line.find(" gp0_cmd_buf0 00000000 gp0_cmd_buf1 00000000"), std::string::npos);
  EXPECT_NE(line.find(" gp0_cmd_buf15 00000000 gp0_words_collected 0"), std::string::npos);
  EXPECT_NE(line.find(" gp0_cmd_source_addr ffffffff polyline_color 0"), std::string::npos);
  EXPECT_NE(line.find(" h_display_x1 200 h_display_x2 c00"), std::string::npos);
  EXPECT_EQ(line.find("s_d24"), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 17), " vram_read_row 0\n");

  gp0({0xE5000000 | 0x7FD});
  gpu_cosim_dump(buf, sizeof buf);
  EXPECT_NE(std::string(buf).find(" draw_offset_x fffffffd "), std::string::npos);

  char small[16];
  std::memset(small, 'x', sizeof small);
  gpu_cosim_dump(small, 16);
  EXPECT_STREQ(small, " texpage_x 0 te");
  small[0] = 'x';
  gpu_cosim_dump(small, 1);
  EXPECT_STREQ(small, "");
  small[0] = 'x';
  gpu_cosim_dump(small, 0);
  gpu_cosim_dump(nullptr, 16);
  EXPECT_EQ(small[0], 'x');
}

}  // namespace
