// GPU ports: GPUSTAT, GPUREAD, GP1 control, GP0 intake, polylines and the
// CPU-to-VRAM stream, driven through the port functions as the guest does.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include <signal.h>
#include <ucontext.h>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/gpu/gpu_test_backend.h"

namespace {

using gpu_test::call;
using gpu_test::calls_named;
using gpu_test::draws;
using gpu_test::vram;

class GpuPorts : public gpu_test::GpuTest {};

uint16_t px(int x, int y) { return vram()[y * 1024 + x]; }

TEST_F(GpuPorts, StatusAfterInitIsDisplayOffAndReady) {
  EXPECT_EQ(gpu_read_gpustat(), 0x14800000u);
  EXPECT_EQ(gpu_read_gpuread(), 0u);
}

TEST_F(GpuPorts, CommandWordCounts) {
  struct Case {
    uint32_t op;
    int count;
  } cases[] = {{0x00, 1}, {0x01, 1}, {0x02, 3}, {0x03, 1}, {0x1F, 1}, {0x20, 4}, {0x24, 7},
               {0x28, 5}, {0x2C, 9}, {0x30, 6}, {0x34, 9}, {0x38, 8}, {0x3C, 12}, {0x40, 3},
               {0x48, -1}, {0x4F, -1}, {0x50, 4}, {0x58, -1}, {0x5F, -1}, {0x60, 3}, {0x64, 4},
               {0x68, 2}, {0x6C, 3}, {0x70, 2}, {0x74, 3}, {0x78, 2}, {0x7C, 3}, {0x80, 4},
               {0x9F, 4}, {0xA0, 3}, {0xC0, 3}, {0xDF, 3}, {0xE0, 1}, {0xE7, 1}, {0xEF, 1},
               {0xF0, 0}, {0xF5, 0}, {0xFE, 0}, {0xFF, 1}, {0x1FF, 1}, {0x102, 3}};
  for (const Case& c : cases) EXPECT_EQ(gp0_command_word_count(c.op), c.count) << std::hex << c.op;
}

TEST_F(GpuPorts, StatusReportsDrawingAndDisplayState) {
  struct Case {
    bool gp1;
    uint32_t word;
    uint32_t want;
  } cases[] = {
      {false, 0xE1000FFF, 0x14800000 | 0x87FF},  // page, semi, depth, dither, draw-to-display, bit 15
      {false, 0xE6000003, 0x14800000 | 0x1800},
      {true, 0x03000000, 0x14000000},
      {true, 0x03000001, 0x14800000},
      {true, 0x04000001, 0x14800000 | 0x22000000},
      {true, 0x04000002, 0x14800000 | 0x42000000},
      {true, 0x04000003, 0x14800000 | 0x62000000},
      {true, 0x080000FF, 0x14800000 | 0x007F4000},
      {true, 0x08000020, 0x14800000 | 0x00400000},
      {true, 0x02000000, 0x14800000},
      {true, 0x40000000, 0x14800000},  // bits 30-31 are not part of the command
  };
  for (const Case& c : cases) {
    gpu_init();
    if (c.gp1) gp1(c.word);
    else gp0({c.word});
    EXPECT_EQ(gpu_read_gpustat(), c.want) << std::hex << c.word;
  }
}

TEST_F(GpuPorts, Gp1InfoRepliesThroughGpuread) {
  gp0({0xE2012345, 0xE3000000 | (20 << 10) | 10, 0xE4000000 | (239 << 10) | 319,
       0xE5000000 | ((0x7FFu & static_cast<uint32_t>(-8)) << 11) | 16});
  struct Case {
    uint32_t index;
    uint32_t want;
  } cases[] = {{2, 0x12345}, {3, (20u << 10) | 10}, {4, (239u << 10) | 319},
               {5, (0x7F8u << 11) | 16}, {7, 2}, {6, 2}, {0, 2}, {8, 0}, {1, 0}, {15, 0}};
  for (const Case& c : cases) {
    gp1(0x10000000 | c.index);
    EXPECT_EQ(gpu_read_gpuread(), c.want) << c.index;
  }
  gp1(0x1F000007);  // 10h-1Fh all answer
  EXPECT_EQ(gpu_read_gpuread(), 2u);
}

TEST_F(GpuPorts, DisplayStartsAreRememberedOncePerValue) {
  // The list survives resets: first push four values seen nowhere else.
  for (int x : {1, 2, 3, 4, 0, 320, 640, 960, 0, 320}) gp1(0x05000000 | static_cast<uint32_t>(x));
  EXPECT_EQ(ws_fb_n, 4);
  gp1(0x05000000 | 128);
  gp1(0x05000000 | 128 | (100u << 10));
  EXPECT_EQ(ws_fb_n, 4);
  const int want[4] = {320, 640, 960, 128};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ws_fb_base[i], want[i]);
}

TEST_F(GpuPorts, UnknownCommandsEndTheRunNamingTheWord) {
  EXPECT_EXIT(gpu_write_gp0(0xF5123456), testing::ExitedWithCode(1),
              "GPU GP0 unknown command 0xF5 \\(word 0xF5123456\\)");
  EXPECT_EXIT(gpu_write_gp1(0x09000001), testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x09 \\(word 0x09000001\\)");
  EXPECT_EXIT(gpu_write_gp1(0x2A00BEEF), testing::ExitedWithCode(1),
              "GPU GP1 unknown command 0x2A \\(word 0x2A00BEEF\\)");
  EXPECT_EXIT(gpu_write_gp0(0x1F000000), testing::ExitedWithCode(1),
              "GPU GP0 unimplemented command 0x1F \\(word 0x1F000000\\)");
}

TEST_F(GpuPorts, GpuWordsRunInTheGpuPhase) {
  g_exec_phase = 3;
  gp0({0x20001F00, 0, 10, 10 << 16});
  EXPECT_EQ(gpu_test::phase_seen(), 4);
  EXPECT_EQ(g_exec_phase, 3);
  g_exec_phase = 0;
}

// The phase sampler reads g_exec_phase from another thread at any moment, so
// every port write must show phase 4 while it runs, a bare parameter word
// included. Nothing is called while a parameter is stored, so the test
// single-steps the write (x86 trap flag) and notes the phase at every
// instruction.
namespace stepping {
uint32_t g_phases_seen;  // bit p: phase p was seen at some instruction
bool g_step;
void on_step(int, siginfo_t*, void*) {
  const int32_t p = g_exec_phase;
  if (p >= 0 && p < 32) g_phases_seen |= 1u << p;
}
void on_toggle(int, siginfo_t*, void* context) {
  greg_t& flags = static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EFL];
  flags = g_step ? (flags | 0x100) : (flags & ~greg_t{0x100});
}
// The phases seen while fn(word) runs.
uint32_t phases_during(void (*fn)(uint32_t), uint32_t word) {
  g_phases_seen = 0;
  g_step = true;
  raise(SIGUSR1);
  fn(word);
  g_step = false;
  raise(SIGUSR1);
  return g_phases_seen;
}
}  // namespace stepping

TEST_F(GpuPorts, EveryWordOfACommandIsWrittenInTheGpuPhase) {
  struct sigaction step{}, toggle{}, old_step{}, old_toggle{};
  step.sa_sigaction = stepping::on_step;
  step.sa_flags = SA_SIGINFO;
  toggle.sa_sigaction = stepping::on_toggle;
  toggle.sa_flags = SA_SIGINFO;
  ASSERT_EQ(sigaction(SIGTRAP, &step, &old_step), 0);
  ASSERT_EQ(sigaction(SIGUSR1, &toggle, &old_toggle), 0);
  g_exec_phase = 3;
  const struct {
    const char* what;
    uint32_t word;
  } words[] = {
      {"command word of a triangle", 0x20001F00}, {"first vertex", 0}, {"second vertex", 10},
      {"last vertex: the triangle runs", 10u << 16}, {"one-word command", 0xE1000000},
      {"command word of a fill", 0x02000000},     {"fill position", 0}, {"fill size", (1u << 16) | 16},
  };
  for (const auto& w : words) {
    const uint32_t seen = stepping::phases_during(gpu_write_gp0, w.word);
    EXPECT_NE(seen & (1u << 4), 0u) << w.what;
    EXPECT_EQ(seen & ~((1u << 3) | (1u << 4)), 0u) << w.what;
    EXPECT_EQ(g_exec_phase, 3) << w.what;
  }
  g_exec_phase = 0;
  sigaction(SIGTRAP, &old_step, nullptr);
  sigaction(SIGUSR1, &old_toggle, nullptr);
}

TEST_F(GpuPorts, CpuToVramOddTransferCommitsOnLastPixel) {
  // 3 x 1 at (1022, 511): two words, wrapping in X; the high half of the
  // second word is ignored and the third pixel commits.
  gp0({0xA0000000, (511u << 16) | 1022, (1u << 16) | 3, 0x22221111, 0x44443333});
  EXPECT_EQ(px(1022, 511), 0x1111);
  EXPECT_EQ(px(1023, 511), 0x2222);
  EXPECT_EQ(px(0, 511), 0x3333);
  EXPECT_EQ(px(1, 511), 0);
  EXPECT_EQ(draws(), std::vector<std::string>{call("vram_transfer_in", {1022, 511, 3, 1})});
  EXPECT_EQ(gpu_test::transfers().at(0), (std::vector<uint16_t>{0x1111, 0x2222, 0x3333}));
  // The stream is over: the next word is a command again.
  gp0({0x02000000, 0, (1u << 16) | 1});
  EXPECT_EQ(draws().back(), call("fill_rect", {0, 0, 16, 1, 0}));
}

TEST_F(GpuPorts, CpuToVramHonoursMaskBitsAndMarksDirtyRows) {
  vram()[5 * 1024 + 11] = 0x8000 | 7;
  gpu_vram_dirty_set_tracking(1);
  gpu_vram_dirty_clear();
  gp0({0xE6000003});  // set and check mask
  gp0({0xA0000000, (5u << 16) | 10, (2u << 16) | 2, 0x00020001, 0x00040003});
  EXPECT_EQ(px(10, 5), 0x8001);
  EXPECT_EQ(px(11, 5), 0x8007);  // protected pixel kept, but still counted
  EXPECT_EQ(px(10, 6), 0x8003);
  EXPECT_EQ(px(11, 6), 0x8004);
  EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);
  EXPECT_EQ(gpu_test::transfers().at(0), (std::vector<uint16_t>{0x8001, 0x8007, 0x8003, 0x8004}));
  gpu_vram_dirty_set_tracking(0);
}

TEST_F(GpuPorts, ZeroSizesMeanWholeVram) {
  gp0({0xA0000000, 0, 0});
  const uint32_t words = 1024 * 512 / 2;
  for (uint32_t i = 0; i < words - 1; ++i) gpu_write_gp0(0x00010001);
  EXPECT_TRUE(draws().empty());
  gpu_write_gp0(0x00020002);
  EXPECT_EQ(draws(), std::vector<std::string>{call("vram_transfer_in", {0, 0, 1024, 512})});
  EXPECT_EQ(px(1023, 511), 2);
}

TEST_F(GpuPorts, AbandonedUploadStillReachesTheBackEnd) {
  // 4 x 3 at (100, 200): one full row and half of the next, then GP1(01h).
  gp0({0xA0000000, (200u << 16) | 100, (3u << 16) | 4, 0x00020001, 0x00040003, 0x00060005});
  EXPECT_TRUE(draws().empty());
  gp1(0x01000000);
  EXPECT_EQ(draws(), (std::vector<std::string>{call("vram_transfer_in", {100, 200, 4, 1}),
                                               call("vram_transfer_in", {100, 201, 2, 1})}));
  EXPECT_EQ(gpu_test::transfers().at(0), (std::vector<uint16_t>{1, 2, 3, 4}));
  EXPECT_EQ(gpu_test::transfers().at(1), (std::vector<uint16_t>{5, 6}));
  EXPECT_EQ(px(101, 201), 6);
  // The next word starts a command instead of feeding the abandoned upload.
  gp0({0x02000000, 0, (1u << 16) | 1});
  EXPECT_EQ(draws().back(), call("fill_rect", {0, 0, 16, 1, 0}));

  // A reset mid-upload hands its rows over too; nothing when nothing was written.
  gpu_test::clear();
  gp0({0xA0000000, 0, (1u << 16) | 8, 0x00090009});
  gp1(0x00000000);
  EXPECT_EQ(draws(), std::vector<std::string>{call("vram_transfer_in", {0, 0, 2, 1})});
  gpu_test::clear();
  gp0({0xA0000000, 0, (1u << 16) | 8});
  gp1(0x01000000);
  EXPECT_TRUE(draws().empty());
}

TEST_F(GpuPorts, GpureadStreamsARectangleThenKeepsTheLatch) {
  // 3 x 2 at (1022, 7): rows wrap in X; six pixels in three reads.
  const int cols[3] = {1022, 1023, 0};
  for (int i = 0; i < 3; ++i) {
    vram()[7 * 1024 + cols[i]] = static_cast<uint16_t>(0x100 + i);
    vram()[8 * 1024 + cols[i]] = static_cast<uint16_t>(0x200 + i);
  }
  gp0({0xC0000000, (7u << 16) | 1022, (2u << 16) | 3});
  EXPECT_EQ(gpu_read_gpustat() >> 27 & 1, 1u);
  EXPECT_EQ(gpu_read_gpuread(), 0x01010100u);
  EXPECT_EQ(gpu_read_gpuread(), 0x02000102u);
  EXPECT_EQ(gpu_read_gpuread(), 0x02020201u);
  EXPECT_EQ(gpu_read_gpustat() >> 27 & 1, 0u);
  EXPECT_EQ(gpu_read_gpuread(), 0x02020201u);

  // An odd pixel count ends on a low half; the high half stays 0.
  gp0({0xC0000000, (7u << 16) | 1022, (1u << 16) | 1});
  EXPECT_EQ(gpu_read_gpuread(), 0x00000100u);
  EXPECT_EQ(gpu_read_gpuread(), 0x00000100u);
}

TEST_F(GpuPorts, MonoPolylineTakesTheSecondWordAsVertex) {
  gp0({0xE5000000 | 1 | (2u << 11)});  // offset (1, 2)
  // (-600, -600), then 55555555h = (-683, -683), then (-500, -500), then the
  // terminator.
  gp0({0x4A00001F, 0x05A805A8, 0x55555555, 0x060C060C, 0x55555555});
  EXPECT_EQ(calls_named({"draw_", "set_semi"}),
            (std::vector<std::string>{call("set_semi_transparency", {1, 0}),
                                      call("draw_line", {-599, -598, -682, -681, 3}),
                                      call("draw_line", {-682, -681, -499, -498, 3})}));
  gp0({0x02000000, 0, (1u << 16) | 1});
  EXPECT_EQ(draws().back(), call("fill_rect", {0, 0, 16, 1, 0}));
}

TEST_F(GpuPorts, PolylineSegmentsTooLongAreSkipped) {
  // 0 -> (-1024, 0) is 1024 wide; the next vertex is 512 lower: both skipped.
  gp0({0x48000000, 0, 1024, 1024 | (512u << 16), 0x50005000});
  EXPECT_TRUE(draws().empty());
  gp0({0x48000000, 0, 1023, 0x50005000});
  EXPECT_EQ(draws(), std::vector<std::string>{call("draw_line", {0, 0, 1023, 0, 0})});
}

TEST_F(GpuPorts, ShadedPolylineEndsOnlyAtAColourPositionAfterAPair) {
  // The first vertex takes the command's colour; 55555555h right after it is
  // a colour, not a terminator.
  gp0({0x58000008, 0x00000000, 0x55555555, 0x00050005, 0x00000010, 0x00000006, 0x55555555});
  const int grey = 10 | 10 << 5 | 10 << 10;
  EXPECT_EQ(draws(), (std::vector<std::string>{
                         call("draw_shaded_line", {0, 0, 1, 5, 5, grey}),
                         call("draw_shaded_line", {5, 5, grey, 6, 0, 2}),
                     }));
  gp0({0x02000000, 0, (1u << 16) | 1});
  EXPECT_EQ(draws().back(), call("fill_rect", {0, 0, 16, 1, 0}));
}

TEST_F(GpuPorts, PollHackRaisesVblankOnlyWhenSwitchedOn) {
  for (const char* value : {"1", "0"}) {
    EXPECT_EXIT(
        {
          setenv("PSX_POLLHACK_VBLANK", value, 1);
          for (int i = 0; i < 999; ++i) gpu_read_gpustat();
          const bool before = gpu_read_gpustat() >> 31;  // the 1000th read
          std::exit(before == (value[0] == '1') && g_pollhack_vblank_count == (value[0] == '1') ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << value;
  }
}

}  // namespace
