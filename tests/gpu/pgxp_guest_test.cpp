// A guest program built with the MIPS cross toolchain projects a triangle
// with RTPT, moves the vertex words through registers into an ordering-table
// packet, sends it by linked-list DMA and writes it again through the GP0
// port; the interpreter runs it with the real DMA walker, GPU and software
// rasteriser at scales 2 and 4. With PGXP and geometry correction on, the
// hi-res image is the triangle drawn from its precise positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/gte/gte.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "devices/dma/dma.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/guest_flat.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLoad = 0x80010000u, kReturn = 0x80170000u, kOut = 0x80180000u;
constexpr int kDma = 1, kPort = 2;
// The region the triangle lies in (1x pixels).
constexpr int kX0 = 64, kY0 = 40, kW = 192, kH = 160;
// Its colour: command 0x2000_40F0 (red 0xF0, green 0x40).
constexpr uint16_t kColour = (0xF0 >> 3) | (0x40 >> 3) << 5;

Bytes g_image;  // the program, built once

class PgxpGuest : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;

  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
    write_file(dir_ / "bios.bin", make_bios(5));
    if (g_image.empty()) build();
  }
  void TearDown() override {
    features(false);
    pgxp_set_tolerance(0.5f);
    memory_set_sr_ptr(nullptr);
  }

  void build() {
    std::string out;
    ASSERT_TRUE(build_guest_flat(dir_.path(), "pgxp_triangle.c", &g_image, &out)) << out;
    ASSERT_GT(g_image.size(), 16u);
  }

  static void features(bool on) {
    pgxp_set_enabled(on);
    pgxp_set_cpu_mode(on);
    gte_geometry_correction_set(on);
  }

  // A fresh machine and GPU at the scale, with a full-VRAM drawing area.
  void machine(int scale) {
    interp_machine_reset(cpu, dir_ / "bios.bin");
    interrupts_init();
    dma_init();
    gr_set_backend(0);
    gpu_init();
    gr_set_scale(scale);
    for (uint32_t w : {0xE1000000u, 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u, 0xE5000000u})
      gpu_write_gp0(w);
  }

  // Runs the program to its return with the paths asked for.
  void run(int paths) {
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), g_image.data(), g_image.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(g_image.size()) + 0x1000);
    psx_write_word(kOut, 0xDEADBEEFu);
    psx_write_word(kOut + 0x40, uint32_t(paths));
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    uint32_t pc = kLoad;
    for (int i = 0; i < 100000 && pc != kReturn; ++i) {
      ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, kReturn), 1);
      pc = cpu.pc;
    }
    ASSERT_EQ(pc, kReturn);
    if (paths & kDma) {
      ASSERT_LT(psx_read_word(kOut), 0x7FFFFFFFu) << "the DMA never ended";
    }
  }

  static std::vector<uint32_t> hires(int scale) {
    std::vector<uint32_t> px(size_t(kW * scale) * size_t(kH * scale));
    EXPECT_GT(gr_render_display_hires(px.data(), kW * scale * 4, kX0, kY0, kW, kH), 0);
    return px;
  }
  static std::vector<uint16_t> vram_1x() {
    const uint16_t* v = gpu_get_vram();
    return std::vector<uint16_t>(v, v + 1024 * 512);
  }
  // The projected positions the GTE pushed (SXY0-2), in 16.16.
  static void precise_positions(int32_t x[3], int32_t y[3], uint32_t words[3]) {
    for (uint32_t i = 0; i < 3; ++i) {
      int valid = 0;
      pgxp_test_get_gte_sxy(i, &words[i], &x[i], &y[i], nullptr, &valid);
      EXPECT_EQ(valid, 1);
    }
  }
  static PgxpStats stats() {
    PgxpStats s{};
    pgxp_get_stats(&s);
    return s;
  }
};

TEST_F(PgxpGuest, HiResTriangleIsDrawnWherePreciseProjectionPutIt) {
  for (int scale : {2, 4}) {
    SCOPED_TRACE(testing::Message() << "scale " << scale);
    // The reference images: the triangle drawn straight from the GTE's
    // precise positions, and from its integer ones.
    features(true);
    machine(scale);
    ASSERT_NO_FATAL_FAILURE(run(0));
    int32_t x[3], y[3];
    uint32_t w[3];
    precise_positions(x, y, w);
    int fractional = 0;
    for (int i = 0; i < 3; ++i) fractional += (x[i] & 0xFFFF) != 0 && (y[i] & 0xFFFF) != 0;
    ASSERT_EQ(fractional, 3);
    auto ix = [&](int i) { return int(int16_t(w[i] & 0xFFFF)); };
    auto iy = [&](int i) { return int(int16_t(w[i] >> 16)); };
    gr_set_precise_triangle(1, x[0], y[0], x[1], y[1], x[2], y[2]);
    gr_draw_flat_triangle(ix(0), iy(0), ix(1), iy(1), ix(2), iy(2), kColour);
    const auto precise_ref = hires(scale);
    machine(scale);
    gr_draw_flat_triangle(ix(0), iy(0), ix(1), iy(1), ix(2), iy(2), kColour);
    const auto integer_ref = hires(scale);
    ASSERT_NE(precise_ref, integer_ref) << "the precise edges must differ from the integer ones";

    // Each path alone, then both; the sources the GPU's lookups answered from.
    struct Path {
      const char* what;
      int paths;
      uint64_t dataflow, fallback;
    } cases[] = {{"DMA", kDma, 3, 0}, {"GP0 port", kPort, 0, 3}, {"both", kDma | kPort, 3, 3}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      machine(scale);
      const PgxpStats before = stats();
      ASSERT_NO_FATAL_FAILURE(run(c.paths));
      const PgxpStats after = stats();
      EXPECT_EQ(after.dataflow_hit - before.dataflow_hit, c.dataflow);
      EXPECT_EQ(after.fallback_hit - before.fallback_hit, c.fallback);
      EXPECT_EQ(after.native - before.native, 0u);
      EXPECT_EQ(after.lookups - before.lookups, 3 * (c.dataflow != 0) + 3 * (c.fallback != 0) + 0u);
      EXPECT_TRUE(hires(scale) == precise_ref);
    }

    // With the features off the hi-res image is the integer one, and the 1x
    // VRAM is the same either way.
    machine(scale);
    ASSERT_NO_FATAL_FAILURE(run(kDma | kPort));
    const auto vram_on = vram_1x();
    features(false);
    machine(scale);
    ASSERT_NO_FATAL_FAILURE(run(kDma | kPort));
    EXPECT_TRUE(hires(scale) == integer_ref);
    EXPECT_TRUE(vram_1x() == vram_on);
    EXPECT_NE(std::count(vram_on.begin(), vram_on.end(), kColour), 0);
  }
}

}  // namespace
