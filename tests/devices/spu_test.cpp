// Sound processor: register readback, sound-RAM interrupts, transfers, the
// CD audio ring, capture areas, reverb work area bounds and bus gains.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/interrupts.h"
#include "devices/audio/spu.h"

namespace {

constexpr uint32_t kCnt = 0x1F801DAA, kStat = 0x1F801DAE, kIrqAddr = 0x1F801DA4, kXferAddr = 0x1F801DA6,
                   kXferData = 0x1F801DA8;

uint32_t voice(int v, uint32_t off) { return 0x1F801C00 + 16 * v + off; }

uint16_t ram16(uint32_t a) {
  uint16_t v;
  memcpy(&v, spu_get_ram_ptr() + a, 2);
  return v;
}

std::vector<int16_t> render(int n) {
  std::vector<int16_t> out((size_t)n * 2, 0x5555);
  spu_render(out.data(), n);
  return out;
}

// A 16-byte block: filter 0, the given shift, every nibble = nib.
void put_block(uint32_t addr, uint8_t shift, uint8_t flags, uint8_t nib) {
  uint8_t* p = spu_get_ram_ptr() + addr;
  p[0] = shift;
  p[1] = flags;
  memset(p + 2, nib | nib << 4, 14);
}

// Voice v playing from addr at pitch, fast attack then a frozen sustain.
void setup_voice(int v, uint32_t addr, uint16_t pitch) {
  spu_write(voice(v, 0x0), 0x3FFF);
  spu_write(voice(v, 0x2), 0x3FFF);
  spu_write(voice(v, 0x4), pitch);
  spu_write(voice(v, 0x6), addr / 8);
  spu_write(voice(v, 0x8), 0x00FF);
  spu_write(voice(v, 0xA), 0x1FC0);
}

class Spu : public ::testing::Test {
 protected:
  void SetUp() override {
    spu_init();
    spu_set_bus_gains(100, 100, 100);
    spu_set_sfx_voice_mask(0);
  }
};

}  // namespace

TEST_F(Spu, RegisterReadback) {
  struct Case {
    const char* what;
    uint32_t write_addr, write_value, read_addr, expect;
  } cases[] = {
      // SPUSTAT: SPUCNT bits 0-5, bit 7 mirrors SPUCNT bit 5, nothing else.
      {"stat low bits", kCnt, 0x803F, kStat, 0x00BF},
      {"stat without bit 5", kCnt, 0xFF9F, kStat, 0x001F},
      // A fixed volume reads back raw; its current volume is value x 2.
      {"fixed volume raw", voice(2, 0x0), 0x1234, voice(2, 0x0), 0x1234},
      {"fixed volume current", voice(2, 0x0), 0x1234, 0x1F801E08, 0x2468},
      {"0x4000 means -32768", voice(5, 0x2), 0x4000, 0x1F801E16, 0x8000},
      {"main volume current", 0x1F801D82, 0x2001, 0x1F801DBA, 0x4002},
      {"main volume raw", 0x1F801D80, 0x3FFF, 0x1F801D80, 0x3FFF},
      // Sweep mode reads the sweep level, which starts where the fixed
      // volume left it.
      {"voice sweep reads level", voice(7, 0x2), 0x8000, voice(7, 0x2), 0x0000},
      {"stored only", 0x1F801D90, 0xBEEF, 0x1F801D90, 0xBEEF},
      {"reverb register", 0x1F801DC4, 0x6D80, 0x1F801DC4, 0x6D80},
      {"past the volume block", 0x1F801E60, 0x1234, 0x1F801E60, 0},
      {"below the registers", 0x1F801BFE, 0x1234, 0x1F801BFE, 0},
      {"out of range", 0x1F802000, 0x1234, 0x1F802000, 0},
  };
  for (const Case& c : cases) {
    spu_init();
    spu_write(c.write_addr, c.write_value);
    EXPECT_EQ(spu_read(c.read_addr), c.expect) << c.what;
  }
  spu_write(kCnt, 0x8040);
  EXPECT_EQ(spu_ctrl_read(), 0x8040u);
  // A sweep keeps its level when the register moves to sweep mode.
  spu_write(voice(3, 0x0), 0x1000);
  spu_write(voice(3, 0x0), 0xC07F);
  EXPECT_EQ(spu_read(voice(3, 0x0)), 0x2000u);
  EXPECT_EQ(spu_read(0x1F801E0C), 0x2000u);
}

TEST_F(Spu, EndFlagsEnvelopeAndOneShotEnd) {
  // One block with the loop-end flag and no repeat: the voice plays it once
  // and falls silent in the frame that needs the next block.
  put_block(0x1000, 0, 0x01, 1);
  setup_voice(0, 0x1000, 0x1000);
  spu_write(0x1F801DAA, 0x8000);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801D88, 0x0001);
  EXPECT_EQ(spu_read(0x1F801D9C), 0u);
  auto out = render(40);
  EXPECT_EQ(spu_read(0x1F801D9C), 1u) << "end flag set when the end block was fetched";
  // Attack rate 0 takes the level 0 -> 14336 -> 28672 -> 32767 in three ticks.
  EXPECT_EQ(out[0], 0);
  EXPECT_NE(out[2 * 4], 0);
  EXPECT_NE(out[2 * 27], 0);
  for (int f = 28; f < 40; f++) EXPECT_EQ(out[2 * f], 0) << "frame " << f;
  EXPECT_EQ(spu_read(voice(0, 0xC)), 0u);
  // A new key on clears the end flag.
  spu_write(0x1F801D88, 0x0001);
  EXPECT_EQ(spu_read(0x1F801D9C), 0u);
  render(4);
  EXPECT_EQ(spu_read(voice(0, 0xC)), 0x7FFFu);
}

TEST_F(Spu, HandCheckedSteadyVoice) {
  // A looping block of constant 4096 (filter 0, shift 0, nibbles 1) at pitch
  // 0x1000: one sample per frame, Gaussian phase 0, so the weights are
  // g[255] = 4807, g[511] = 22963, g[256] = 4871, g[0] = -1 on samples
  // idx-3 .. idx, the ones before the first block being 0:
  //   frame 0: -1 * 4096 >> 15 = -1, level 0                    -> 0
  //   frame 1: (4871 - 1) * 4096 >> 15 = 608, level 14336        -> 266
  //   frame 2: (22963 + 4871 - 1) * 4096 >> 15 = 3479, level 28672 -> 3044
  //   frame 3+: 32640 * 4096 >> 15 = 4080, level 32767           -> 4079
  // then voice volume 0x3FFF (32766) and main volume 0x3FFF, each
  // x * 32766 >> 15: 0, 264, 3042, 4077.
  put_block(0x1000, 0, 0x07, 1);
  setup_voice(0, 0x1000, 0x1000);
  spu_write(kCnt, 0x8000);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801D88, 0x0001);
  const auto out = render(100);
  const int16_t expect[] = {0, 264, 3042, 4077, 4077};
  for (int f = 0; f < 100; f++) {
    ASSERT_EQ(out[2 * f], expect[f < 4 ? f : 4]) << "frame " << f;
    ASSERT_EQ(out[2 * f + 1], out[2 * f]);
  }
  EXPECT_EQ(spu_read(voice(0, 0xC)), 0x7FFFu);
  EXPECT_EQ(spu_read(0x1F801D9C), 1u) << "the looping block still sets its end flag";
}

TEST_F(Spu, KeyOffInTheSameIntervalAsKeyOnIsIgnored) {
  put_block(0x1000, 0, 0x07, 1);  // loops on itself
  setup_voice(0, 0x1000, 0x1000);
  setup_voice(1, 0x1000, 0x1000);
  spu_write(voice(0, 0xA), 0x1FDF);  // release shift 31: a released voice never moves
  spu_write(voice(1, 0xA), 0x1FDF);
  spu_write(kCnt, 0x8000);
  spu_write(0x1F801D88, 0x0001);
  spu_write(0x1F801D8C, 0x0001);  // ignored: voice 0 was keyed on since the last render
  render(8);
  spu_write(0x1F801D88, 0x0002);
  render(8);
  spu_write(0x1F801D8C, 0x0003);  // both released now
  EXPECT_EQ(spu_read(voice(0, 0xC)), 0x7FFFu);
  render(8);
  // Voice 0 kept its attack through the first key off: at the top, frozen in
  // release. Voice 1 likewise reached the top before its key off.
  EXPECT_EQ(spu_read(voice(0, 0xC)), 0x7FFFu);
  EXPECT_EQ(spu_read(voice(1, 0xC)), 0x7FFFu);
  EXPECT_EQ(spu_read(0x1F801D8C), 0x0003u) << "the key-off register reads back what was written";
}

TEST_F(Spu, SoundRamInterruptFiresOnEveryAccessKind) {
  struct Case {
    const char* what;
    uint32_t irq_unit;
    std::function<void()> access;
  } cases[] = {
      {"transfer address write", 0x0100, [] { spu_write(kXferAddr, 0x0100); }},
      // Units are 8 bytes: the fifth halfword from unit 0x100 is in 0x101.
      {"data port write", 0x0101, [] {
         spu_write(kXferAddr, 0x0100);
         for (int i = 0; i < 5; i++) spu_write(kXferData, 0x1111);
       }},
      // The third word from unit 0x101 is in 0x102.
      {"dma write", 0x0102, [] {
         spu_write(kXferAddr, 0x0101);
         for (int i = 0; i < 3; i++) spu_dma_write(1);
       }},
      {"dma read", 0x0103, [] {
         spu_write(kXferAddr, 0x0102);
         for (int i = 0; i < 3; i++) spu_dma_read();
       }},
      {"voice block fetch", 0x0200, [] {
         put_block(0x1000, 0, 0x00, 1);
         setup_voice(4, 0x1000, 0x1000);
         spu_write(0x1F801D88, 0x0010);
         render(40);  // the first block, at 0x1000, is unit 0x200
       }},
      {"capture write", 0x0081, [] { render(8); }},  // voice 1 area 0x800 + 8 bytes
      {"reverb work area read", 0xF000, [] {
         spu_write(0x1F801DA2, 0xF000);
         render(4);
       }},
  };
  for (const Case& c : cases) {
    spu_init();
    psx_i_stat = 0;
    spu_write(kIrqAddr, c.irq_unit);
    spu_write(kCnt, 0x8040);  // on, interrupt enabled, reverb writes off
    EXPECT_EQ(spu_read(kStat) & 0x40, 0u) << c.what;
    c.access();
    EXPECT_EQ(spu_read(kStat) & 0x40, 0x40u) << c.what;
    EXPECT_EQ(psx_i_stat, 1u << 9) << c.what << ": interrupt line 9";
    psx_i_stat = 0;
    // Acknowledge by clearing SPUCNT bit 6; the flag stays clear while the
    // interrupt is disabled whatever is accessed.
    spu_write(kCnt, 0x8000);
    EXPECT_EQ(spu_read(kStat) & 0x40, 0u) << c.what;
    c.access();
    EXPECT_EQ(spu_read(kStat) & 0x40, 0u) << c.what;
    EXPECT_EQ(psx_i_stat, 0u) << c.what;
  }
  // Writing the interrupt address or SPUCNT checks the transfer address.
  spu_init();
  spu_write(kXferAddr, 0x0300);
  spu_write(kCnt, 0x0040);
  EXPECT_EQ(spu_read(kStat) & 0x40, 0u);
  spu_write(kIrqAddr, 0x0300);
  EXPECT_EQ(spu_read(kStat) & 0x40, 0x40u);
  spu_write(kCnt, 0x0000);
  spu_write(kCnt, 0x0040);
  EXPECT_EQ(spu_read(kStat) & 0x40, 0x40u);
}

TEST_F(Spu, DataPortAndDmaTransfers) {
  spu_write(kXferAddr, 0x0200);
  spu_write(kXferData, 0x1234);
  spu_write(kXferData, 0xABCD);
  spu_dma_write(0xDEADBEEF);
  EXPECT_EQ(ram16(0x1000), 0x1234);
  EXPECT_EQ(ram16(0x1002), 0xABCD);
  EXPECT_EQ(ram16(0x1004), 0xBEEF);
  EXPECT_EQ(ram16(0x1006), 0xDEAD);
  spu_write(kXferAddr, 0x0200);
  EXPECT_EQ(spu_dma_read(), 0xABCD1234u);
  EXPECT_EQ(spu_dma_read(), 0xDEADBEEFu);
  EXPECT_EQ(spu_dma_ready(), 1);

  // At the end of sound RAM: the last word fits, the one after wraps to 0
  // with its data dropped only when it would run past the end.
  spu_write(kXferAddr, 0xFFFF);  // 0x7FFF8
  spu_dma_write(0x11112222);     // 0x7FFF8
  spu_dma_write(0x33334444);     // 0x7FFFC
  spu_dma_write(0x55556666);     // wrapped to 0
  EXPECT_EQ(ram16(0x7FFF8), 0x2222);
  EXPECT_EQ(ram16(0x7FFFE), 0x3333);
  EXPECT_EQ(ram16(0x0000), 0x6666);
  spu_write(kXferAddr, 0xFFFF);
  spu_write(kXferData, 1);
  spu_write(kXferData, 2);
  spu_write(kXferData, 3);
  spu_write(kXferData, 4);  // 0x7FFFE: still inside
  spu_write(kXferData, 5);  // wrapped to 0
  EXPECT_EQ(ram16(0x7FFFE), 4);
  EXPECT_EQ(ram16(0x0000), 5);
  // From 0x7FFFE a word would straddle the end: dropped, not wrapped, and
  // the address still moves on (to 2).
  spu_write(kXferAddr, 0xFFFF);
  spu_write(kXferData, 7);
  spu_write(kXferData, 7);
  spu_write(kXferData, 7);  // transfer address now 0x7FFFE
  spu_dma_write(0x99998888);
  EXPECT_EQ(ram16(0x7FFFE), 4);
  EXPECT_EQ(ram16(0x0000), 5);
  EXPECT_EQ(spu_dma_read(), 0x00005555u);  // bytes 2-5
  spu_write(kXferAddr, 0xFFFF);
  for (int i = 0; i < 3; i++) spu_write(kXferData, 7);
  EXPECT_EQ(spu_dma_read(), 0u) << "reads past the end give 0";
  EXPECT_EQ(spu_dma_read(), 0x00005555u) << "and the address still moves on";

  uint8_t buf[64];
  EXPECT_EQ(spu_ram_peek(0x7FFF0, buf, 64), 16u);
  EXPECT_EQ(spu_ram_peek(0x80000, buf, 4), 0u);
  EXPECT_EQ(spu_ram_peek(0, nullptr, 4), 0u);
  EXPECT_EQ(spu_get_ram_bytes(), 524288u);
  EXPECT_EQ(spu_get_ram(), spu_get_ram_ptr());
}

TEST_F(Spu, RenderIgnoresNullBufferAndEmptyRequests) {
  spu_write(kCnt, 0x8000);
  spu_render(nullptr, 100);
  std::vector<int16_t> out(4, 0x7777);
  spu_render(out.data(), 0);
  spu_render(out.data(), -3);
  EXPECT_EQ(out[0], 0x7777);
  // Nothing was rendered: capture position still 0.
  render(255);
  EXPECT_EQ(spu_read(kStat) & 0x800, 0u);
}

TEST_F(Spu, DisabledSpuIsSilentAndLeavesCdAudioQueued) {
  std::vector<int16_t> cd(2 * 300);
  for (int i = 0; i < 300; i++) {
    cd[2 * i] = (int16_t)(1000 + i);
    cd[2 * i + 1] = (int16_t)(-1000 - i);
  }
  spu_cd_audio_push(cd.data(), 300);
  spu_write(0x1F801DB0, 0x7FFF);
  spu_write(0x1F801DB2, 0x7FFF);
  spu_write(kCnt, 0x0001);  // CD audio on, SPU off
  auto out = render(100);
  for (int16_t s : out) ASSERT_EQ(s, 0);
  EXPECT_EQ(ram16(0x000), 0) << "no capture while disabled";
  spu_write(kCnt, 0x8001);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  out = render(2);
  // Capture areas: raw CD samples before volume.
  EXPECT_EQ((int16_t)ram16(0x000), 1000);
  EXPECT_EQ((int16_t)ram16(0x400), -1000);
  EXPECT_EQ((int16_t)ram16(0x002), 1001);
  // 1000 * 0x7FFF >> 15 = 999; then * 0x7FFE >> 15 = 998.
  EXPECT_EQ(out[0], 998);
  // -1000 * 0x7FFF >> 15 and * 0x7FFE >> 15 both round down to -1000.
  EXPECT_EQ(out[1], -1000);
}

TEST_F(Spu, CdRingOverflowKeepsTheNewestFrames) {
  const int n = 400000;
  std::vector<int16_t> cd(2 * (size_t)n);
  for (int i = 0; i < n; i++) {
    cd[2 * (size_t)i] = (int16_t)(i & 0x7FFF);
    cd[2 * (size_t)i + 1] = (int16_t)(i >> 15);
  }
  spu_cd_audio_push(cd.data(), n);
  spu_write(kCnt, 0x8000);  // CD audio disabled: still taken from the ring and captured
  int frames = 0;
  auto step = [&](int k) {
    render(k);
    frames += k;
  };
  // Left and right raw CD samples of the last rendered frame.
  auto captured = [&] {
    const uint32_t pos = (uint32_t)((frames - 1) * 2) & 0x3FF;
    return std::make_pair((int)ram16(0x000 + pos), (int)ram16(0x400 + pos));
  };
  step(1);
  EXPECT_EQ(captured(), std::make_pair(47200 & 0x7FFF, 47200 >> 15));
  // The rest of the 352,800 kept frames, then silence.
  step(352800 - 1);
  EXPECT_EQ(captured(), std::make_pair((n - 1) & 0x7FFF, (n - 1) >> 15));
  step(1);
  EXPECT_EQ(captured(), std::make_pair(0, 0));

  // Pushing past a partly full ring drops the oldest frames, not the new.
  std::vector<int16_t> a(2 * 352000), b(2 * 1000, 2);
  for (int i = 0; i < 352000; i++) a[2 * (size_t)i] = (int16_t)(i & 0x3FFF);
  spu_cd_audio_push(a.data(), 352000);
  spu_cd_audio_push(b.data(), 1000);
  step(1);
  EXPECT_EQ(captured().first, 200);
  spu_cd_audio_reset();
  step(1);
  EXPECT_EQ(captured(), std::make_pair(0, 0));
  spu_cd_audio_push(nullptr, 5);
  spu_cd_audio_push(b.data(), 0);
  spu_cd_audio_push(b.data(), -1);
  step(1);
  EXPECT_EQ(captured(), std::make_pair(0, 0));
}

TEST_F(Spu, CaptureHalfFlipsEvery256Frames) {
  spu_write(kCnt, 0x8000);
  std::vector<int> flips;
  uint32_t prev = spu_read(kStat) & 0x800;
  for (int f = 1; f <= 1024; f++) {
    render(1);
    const uint32_t now = spu_read(kStat) & 0x800;
    if (now != prev) flips.push_back(f);
    prev = now;
  }
  EXPECT_EQ(flips, (std::vector<int>{256, 512, 768, 1024}));
}

TEST_F(Spu, ReverbStaysInsideItsWorkArea) {
  // Work area start 0xFFFF: 8 bytes at the very top of sound RAM. Every
  // address register, however large, lands inside it.
  uint8_t* ram = spu_get_ram_ptr();
  for (uint32_t a = 0x1000; a < 0x80000; a++) ram[a] = (uint8_t)(a * 7);
  std::vector<uint8_t> before(ram, ram + 0x80000);
  put_block(0x1000, 0, 0x07, 3);
  setup_voice(0, 0x1000, 0x1000);
  spu_write(0x1F801D98, 0x0001);
  for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, 0x7FFF - (r & 0xFF) * 97);
  spu_write(0x1F801DA2, 0xFFFF);
  spu_write(kCnt, 0x8080);
  spu_write(0x1F801D88, 0x0001);
  render(500);
  size_t changed_outside = 0, changed_inside = 0;
  for (uint32_t a = 0x1000; a < 0x80000; a++) {
    if (ram[a] == before[a]) continue;
    if (a >= 0x7FFF8) {
      changed_inside++;
    } else if (a >= 0x1010) {
      changed_outside++;
    }
  }
  EXPECT_EQ(changed_outside, 0u);
  EXPECT_GT(changed_inside, 0u);
}

// Long calls check the reverb's accesses against the interrupt address only
// where a tap can reach it. Reverb on a small work area with the address at
// units ahead of the taps, behind them, at the area's first and last unit
// and below it: one long call must raise the interrupt in exactly the frame
// where one frame per call does (a call of one frame less leaves it clear).
TEST_F(Spu, ReverbInterruptFrameMatchesFrameByFrame) {
  const uint16_t units[] = {0xF000 + 0x0100, 0xF000 + 0x0FF0, 0xFFFF, 0xF000,
                            0xF000 + 0x04D5, 0xF000 + 0x01B4, 0xEFFF, 0xF000 + 0x7A31 / 8};
  const int kMaxFrames = 33000;  // the 0x8000-byte area wraps once in 32768 frames
  for (const uint16_t unit : units) {
    auto program = [unit] {
      spu_init();
      const uint16_t rev[32] = {0x007D, 0x005B, 0x6D80, 0x54B8, 0xBED0, 0x0000, 0x0000, 0xBA80,
                                0x5800, 0x5300, 0x04D6, 0x0333, 0x03F0, 0x0227, 0x0374, 0x01EF,
                                0x0334, 0x01B5, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
                                0x0000, 0x0000, 0x01B4, 0x0136, 0x00B8, 0x005C, 0x8000, 0x8000};
      for (int i = 0; i < 32; i++) spu_write(0x1F801DC0 + 2 * i, rev[i]);
      spu_write(0x1F801DA2, 0xF000);
      spu_write(kIrqAddr, unit);
      spu_write(kCnt, 0x80C0);
    };
    auto raised = [] { return (spu_read(kStat) & 0x40) != 0; };
    program();
    int first = 0;
    for (int f = 1; f <= kMaxFrames && !first; f++) {
      render(1);
      if (raised()) first = f;
    }
    if (unit < 0xF000) {
      EXPECT_EQ(first, 0) << "below the work area";
    } else {
      EXPECT_GT(first, 0) << unit;
    }
    const int calls[] = {first - 1, first == 0 ? kMaxFrames : first};
    for (const int n : calls) {
      if (n <= 0) continue;
      program();
      render(n);
      EXPECT_EQ(raised(), first != 0 && n >= first) << "unit " << unit << ", " << n << " frames";
    }
  }
}

TEST_F(Spu, ReverbWithoutWriteEnableOnlyReads) {
  put_block(0x1000, 0, 0x07, 3);
  setup_voice(0, 0x1000, 0x1000);
  spu_write(0x1F801D98, 0x0001);
  for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, 0x0100 + (r & 0xFF));
  spu_write(0x1F801DA2, 0xE000);
  spu_write(kIrqAddr, 0xE000 + 0x01D8);  // comb 1 left (0x1D8 units) at the first step
  spu_write(kCnt, 0x8040);               // bit 7 (reverb writes) clear
  spu_write(0x1F801D88, 0x0001);
  uint8_t* ram = spu_get_ram_ptr();
  std::vector<uint8_t> before(ram + 0x70000, ram + 0x80000);
  render(300);
  EXPECT_TRUE(std::equal(before.begin(), before.end(), ram + 0x70000));
  EXPECT_EQ(spu_read(kStat) & 0x40, 0x40u) << "reads of the work area still raise the interrupt";
}

TEST_F(Spu, BusGainsClampAndScale) {
  // Voice 0: music bus. Voice 1: ADSR registers both 0, so the effects bus.
  put_block(0x1000, 0, 0x07, 2);
  setup_voice(0, 0x1000, 0x1000);
  setup_voice(1, 0x1000, 0x1000);
  spu_write(voice(1, 0x8), 0);
  spu_write(voice(1, 0xA), 0);
  spu_write(voice(1, 0x2), 0);  // voice 1 left only, voice 0 right only
  spu_write(voice(0, 0x0), 0);
  spu_write(kCnt, 0x8000);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801D88, 0x0003);
  EXPECT_EQ(spu_get_sfx_bus_mask(), 0x2u);
  auto full = render(64);

  spu_init();
  put_block(0x1000, 0, 0x07, 2);
  setup_voice(0, 0x1000, 0x1000);
  setup_voice(1, 0x1000, 0x1000);
  spu_write(voice(1, 0x8), 0);
  spu_write(voice(1, 0xA), 0);
  spu_write(voice(1, 0x2), 0);
  spu_write(voice(0, 0x0), 0);
  spu_write(kCnt, 0x8000);
  spu_write(0x1F801D80, 0x3FFF);
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(0x1F801D88, 0x0003);
  spu_set_bus_gains(150, -5, 50);  // stored as 256, 0 and 128
  auto scaled = render(64);
  bool any = false;
  for (int f = 0; f < 64; f++) {
    EXPECT_EQ(scaled[2 * f + 1], 0) << "music gain 0 silences voice 0";
    // Effects at half: the voice's contribution is halved before the main
    // volume, so allow the main volume's own rounding.
    EXPECT_NEAR(scaled[2 * f], full[2 * f] / 2, 1) << f;
    any |= full[2 * f] != 0;
  }
  EXPECT_TRUE(any);
  spu_set_bus_gains(100, 100, 100);
}

TEST_F(Spu, ChunkedRenderingMatchesFrameByFrame) {
  // The same program rendered in one call and one frame per call. The
  // voices, reverb, sweeps, noise and CD audio must come out identical.
  auto program = [] {
    spu_init();
    uint8_t* ram = spu_get_ram_ptr();
    uint32_t x = 99;
    for (int b = 0; b < 32; b++) {
      uint8_t* blk = ram + 0x2000 + 16 * b;
      for (int i = 0; i < 16; i++) {
        x = x * 1103515245u + 12345u;
        blk[i] = (uint8_t)(x >> 16);
      }
      blk[0] = (uint8_t)((b % 5) << 4 | (4 + b % 9));
      blk[1] = b == 0 ? 0x04 : (b == 31 ? 0x03 : 0x00);
    }
    for (int v = 0; v < 24; v++) {
      setup_voice(v, 0x2000 + 16 * (v % 8), (uint16_t)(0x0300 + 0x0291 * v));
      spu_write(voice(v, 0x0), v % 3 == 0 ? 0x8000 | (0x40 + v) : 0x1800);
      spu_write(voice(v, 0x8), (uint16_t)(0x3A00 + v * 0x11));
      spu_write(voice(v, 0xA), (uint16_t)(0x4400 + v * 0x40));
    }
    for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, 0x0400 + (r & 0xFF) * 3);
    spu_write(0x1F801D84, 0x2000);
    spu_write(0x1F801D86, 0x2000);
    spu_write(0x1F801DA2, 0xC000);
    spu_write(0x1F801D80, 0xC030);
    spu_write(0x1F801D82, 0x3FFF);
    spu_write(0x1F801D94, 0x0010);
    spu_write(0x1F801D98, 0x0F0F);
    spu_write(0x1F801DB0, 0x4000);
    spu_write(0x1F801DB2, 0x4000);
    std::vector<int16_t> cd(2 * 700);
    for (size_t i = 0; i < cd.size(); i++) cd[i] = (int16_t)(i * 37);
    spu_cd_audio_push(cd.data(), 700);
    spu_write(kCnt, 0xBD85);
    spu_write(0x1F801D88, 0xFFFF);
    spu_write(0x1F801D8A, 0x00FF);
  };
  program();
  auto whole = render(2000);
  std::vector<uint8_t> ram_whole(spu_get_ram_ptr(), spu_get_ram_ptr() + 0x80000);
  program();
  std::vector<int16_t> single;
  for (int f = 0; f < 2000; f++) {
    auto one = render(1);
    single.insert(single.end(), one.begin(), one.end());
  }
  EXPECT_EQ(whole, single);
  EXPECT_TRUE(std::equal(ram_whole.begin(), ram_whole.end(), spu_get_ram_ptr()));
}

// The mixer's SSE2 and AVX2 paths (where the host has AVX2) must give the
// same sound: 24 voices with fixed volumes of both signs and full scale,
// sweeps on either side, half of them into the reverb, a sound-effect bus
// at another gain, with music at full gain and below it, in calls whose
// lengths leave every remainder of the sixteen-frame groups.
TEST_F(Spu, MixerPathsGiveTheSameSound) {
  auto program = [](int music) {
    spu_init();
    spu_set_bus_gains(90, music, 37);
    spu_set_sfx_voice_mask(0x00A5C3);
    uint8_t* ram = spu_get_ram_ptr();
    uint32_t x = 7;
    for (int b = 0; b < 48; b++) {
      uint8_t* blk = ram + 0x3000 + 16 * b;
      for (int i = 2; i < 16; i++) {
        x = x * 1103515245u + 12345u;
        blk[i] = (uint8_t)(x >> 16);
      }
      blk[0] = (uint8_t)((b % 5) << 4 | (b % 13));
      blk[1] = b == 0 ? 0x04 : (b == 47 ? 0x03 : 0x00);
    }
    const uint16_t fixed[] = {0x3FFF, 0x4000, 0x7FFF, 0x0001, 0x2345, 0x5A5A};
    for (int v = 0; v < 24; v++) {
      setup_voice(v, 0x3000 + 16 * (v % 12), (uint16_t)(0x0700 + 0x01F3 * v));
      spu_write(voice(v, 0x0), v % 4 == 1 ? 0x8000 | (0x20 + v) : fixed[v % 6]);
      spu_write(voice(v, 0x2), v % 5 == 2 ? 0x9000 | (0x30 + v) : fixed[(v + 3) % 6]);
    }
    for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, 0x0300 + (r & 0xFF) * 5);
    spu_write(0x1F801DA2, 0xC000);
    spu_write(0x1F801D84, 0x3000);
    spu_write(0x1F801D86, 0x3000);
    spu_write(0x1F801D80, 0x3FFF);
    spu_write(0x1F801D82, 0x3FFF);
    spu_write(0x1F801D98, 0x5555);
    spu_write(0x1F801D9A, 0x0055);
    spu_write(kCnt, 0xC080);
    spu_write(0x1F801D88, 0xFFFF);
    spu_write(0x1F801D8A, 0x00FF);
  };
  const int calls[] = {1, 24, 8, 2048, 1000, 17, 40, 2048};
  auto run = [&](int music) {
    program(music);
    std::vector<int16_t> all;
    for (const int n : calls) {
      auto part = render(n);
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  };
  for (const int music : {100, 71}) {
    ASSERT_EQ(spu_adpcm_select_avx2(0), 0);
    const auto sse2 = run(music);
    if (!spu_adpcm_select_avx2(1)) {
      std::printf("no AVX2 on this host: only the SSE2 path ran\n");
      return;
    }
    const auto avx2 = run(music);
    EXPECT_EQ(sse2, avx2) << "music gain " << music;
    size_t loud = 0;
    for (const int16_t s : sse2) loud += s != 0;
    EXPECT_GT(loud, sse2.size() / 2) << "the voices are heard";
  }
}

// Long calls take the mixer's fast paths (runs of steady frames, several
// frames of interpolation at once, blocks decoded ahead side by side); one
// frame per call takes the plain step for much of the rest. A table of
// random programs - every envelope shape and rate, pitches up to the top,
// one-shot and looping blocks of every filter and shift, noise, sweeps -
// must give the same output, sound RAM, voice records and end flags both
// ways, in calls of 2048 frames and of 1, and the CRCs recorded from the
// mixer as it was before it had any fast path (one frame, one voice, one
// block at a time).
TEST_F(Spu, LongCallsMatchFrameByFrameOnRandomPrograms) {
  const uint32_t recorded[6][2] = {
      {0xc1595751u, 0x3193007eu}, {0x739c58adu, 0x1032b65cu}, {0x86e56723u, 0xe6b16131u},
      {0xfc3af171u, 0xfa8b60e0u}, {0xc67bb9a3u, 0x8745c42du}, {0x44830bfeu, 0x22e5bfb7u},
  };
  for (uint32_t seed = 1; seed <= 6; seed++) {
    auto program = [seed] {
      spu_init();
      uint32_t x = seed * 2654435761u;
      auto rnd = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
      };
      uint8_t* ram = spu_get_ram_ptr();
      for (uint32_t b = 0; b < 256; b++) {
        uint8_t* blk = ram + 0x2000 + 16 * b;
        for (int i = 2; i < 16; i++) blk[i] = (uint8_t)rnd();
        blk[0] = (uint8_t)rnd();
        const uint32_t k = rnd() % 16;
        blk[1] = k == 0 ? 0x01 : (k == 1 ? 0x03 : (k == 2 ? 0x04 : (k == 3 ? 0x06 : 0x00)));
      }
      for (int v = 0; v < 24; v++) {
        setup_voice(v, 0x2000 + 16 * (rnd() % 240), (uint16_t)(v % 5 == 0 ? 0x3FFF : rnd() % 0x4000));
        spu_write(voice(v, 0x0), rnd() % 3 ? 0x8000 | (rnd() & 0x7FFF) : rnd() & 0x7FFF);
        spu_write(voice(v, 0x8), (uint16_t)rnd());
        spu_write(voice(v, 0xA), (uint16_t)rnd());
        spu_write(voice(v, 0xE), (0x2000 + 16 * (rnd() % 240)) / 8);
      }
      // Voice 23 holds a looping note: the voice stage (and with it every
      // sweep) runs in every call both ways.
      put_block(0x3000, 4, 0x04, 3);
      put_block(0x3010, 4, 0x03, 5);
      setup_voice(23, 0x3000, 0x1000);
      for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, rnd() & 0x3FF);
      spu_write(0x1F801DA2, 0xE000);
      spu_write(0x1F801D84, 0x2000);
      spu_write(0x1F801D86, 0x2000);
      spu_write(0x1F801D80, 0x3FFF);
      spu_write(0x1F801D82, 0x3FFF);
      spu_write(0x1F801D94, rnd() & 0x0421);
      spu_write(0x1F801D98, rnd() & 0xFFFF);
      spu_write(kCnt, 0xC080);
      spu_write(0x1F801D88, 0xFFFF);
      spu_write(0x1F801D8A, 0x00FF);
    };
    auto state = [] {
      std::vector<uint8_t> s(spu_snapshot_bytes());
      spu_snapshot_write(s.data());
      s.insert(s.end(), spu_get_ram_ptr(), spu_get_ram_ptr() + 0x80000);
      return s;
    };
    program();
    std::vector<int16_t> whole;
    for (int call = 0; call < 3; call++) {
      const auto part = render(2048);
      whole.insert(whole.end(), part.begin(), part.end());
    }
    const auto whole_state = state();
    EXPECT_EQ(crc32_compute((const uint8_t*)whole.data(), whole.size() * 2), recorded[seed - 1][0]) << "seed " << seed;
    EXPECT_EQ(crc32_compute(whole_state.data(), whole_state.size()), recorded[seed - 1][1]) << "seed " << seed;
    program();
    std::vector<int16_t> single;
    for (int f = 0; f < 3 * 2048; f++) {
      const auto one = render(1);
      single.insert(single.end(), one.begin(), one.end());
    }
    ASSERT_EQ(whole, single) << "seed " << seed;
    ASSERT_EQ(whole_state, state()) << "seed " << seed;
  }
}

// The output stage works on several frames at once in long calls. Loud
// voices that clip, main volumes at the extremes (0x4000 is -32768) or
// sweeping, and master gains below full must give the same frames, silent
// frame count and peaks in one long call as one frame per call.
TEST_F(Spu, OutputStageMatchesFrameByFrame) {
  struct Case {
    int master;
    uint16_t main_l, main_r;
    bool one_sided;  // one positive block looping: the output keeps one sign
  };
  const Case cases[] = {
      {100, 0x3FFF, 0x3FFF, false}, {100, 0x4000, 0x7FFF, false}, {37, 0x4000, 0x2000, false},
      {1, 0x7FFF, 0x4000, false},   {63, 0xC045, 0x9030, false}, {0, 0x3FFF, 0x3FFF, false},
      {100, 0x4000, 0x3FFF, true},  {71, 0x6000, 0x2000, true},
  };
  for (const Case& c : cases) {
    auto program = [&c] {
      spu_init();
      spu_set_bus_gains(c.master, 100, 100);
      // Voices 0..5: full-scale square-ish blocks, some out of phase, so
      // the sums clip both ways; voice 6 quiet, so some frames are small.
      put_block(0x1000, 0, c.one_sided ? 0x07 : 0x06, 7);
      put_block(0x1010, 0, 0x03, 9);
      for (int v = 0; v < 7; v++) {
        setup_voice(v, 0x1000, (uint16_t)(0x0400 + 0x0731 * v));
        spu_write(voice(v, 0x0), v % 2 || c.one_sided ? 0x3FFF : 0x4001);
        spu_write(voice(v, 0x2), v == 6 ? 0x0003 : 0x3FFF);
      }
      spu_write(0x1F801D80, c.main_l);
      spu_write(0x1F801D82, c.main_r);
      spu_write(kCnt, 0x8000);
      spu_write(0x1F801D88, 0x007F);
    };
    auto stats = [] {
      std::vector<uint8_t> d(SPU_DEBUG_INFO_BYTES);
      spu_debug_info(d.data());
      // The count of frames that are not silent, and the peak of all calls.
      std::vector<uint8_t> s(d.begin() + 32, d.begin() + 40);
      s.insert(s.end(), d.begin() + 44, d.begin() + 48);
      return s;
    };
    program();
    const auto whole = render(3000);
    const auto whole_stats = stats();
    program();
    std::vector<int16_t> single;
    for (int f = 0; f < 3000; f++) {
      const auto one = render(1);
      single.insert(single.end(), one.begin(), one.end());
    }
    EXPECT_EQ(whole, single) << c.master << " " << c.main_l << " " << c.main_r;
    EXPECT_EQ(whole_stats, stats()) << c.master << " " << c.main_l << " " << c.main_r;
  }
  spu_set_bus_gains(100, 100, 100);
}

// ---- Savestate section, digests, event ring and debug records ----------------

namespace {

std::vector<uint8_t> spu_save() {
  std::vector<uint8_t> b(spu_snapshot_bytes());
  spu_snapshot_write(b.data());
  return b;
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }

// Looping voices with reverb writing, noise on one, and CD audio enabled:
// every part of the section moves.
void busy_spu() {
  for (int b = 0; b < 8; b++) put_block(0x2000 + 16 * b, 2, b == 7 ? 0x03 : (b == 0 ? 0x04 : 0), uint8_t(b + 3));
  for (int v = 0; v < 5; v++) setup_voice(v, 0x2000, uint16_t(0x0800 + 0x300 * v));
  spu_write(voice(3, 0x0), 0x8000 | 0x1F);  // a left volume sweep
  spu_write(0x1F801D94, 0x0004);           // noise on voice 2
  spu_write(0x1F801D98, 0x001F);           // all five into reverb
  for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, 0x1000 + (r & 0xFF) * 31);
  spu_write(0x1F801DA2, 0xE000);
  spu_write(0x1F801D84, 0x3000);
  spu_write(0x1F801D86, 0x3000);
  spu_write(0x1F801DB0, 0x4000);
  spu_write(0x1F801DB2, 0x4000);
  spu_write(0x1F801D80, 0xC07F);  // main left in sweep mode
  spu_write(0x1F801D82, 0x3FFF);
  spu_write(kCnt, 0xC085);
  spu_write(0x1F801D88, 0x001F);
}

std::vector<int16_t> cd_tone(int n) {
  std::vector<int16_t> cd(2 * (size_t)n);
  for (int i = 0; i < 2 * n; i++) cd[i] = (int16_t)(i * 977);
  return cd;
}

}  // namespace

TEST_F(Spu, SnapshotLayout) {
  busy_spu();
  render(300);
  EXPECT_EQ(spu_snapshot_bytes(), 3120u);
  const std::vector<uint8_t> s = spu_save();
  ASSERT_EQ(s.size(), 3120u);
  EXPECT_EQ(s[0x1AA] | s[0x1AB] << 8, 0xC085) << "SPUCNT among the registers";
  EXPECT_EQ(le32(s, 512), 1u) << "voice 0 active";
  const uint32_t v1 = 512 + 106;
  EXPECT_EQ(le32(s, v1 + 4) & 0xF, 0u) << "voice 1 block address";
  EXPECT_LE(le32(s, v1 + 74), 28u) << "sample index";
  EXPECT_LE(s[v1 + 93], 3) << "ADSR phase";
  EXPECT_EQ(le32(s, 3056 + 4), 5u) << "key-on count";
  EXPECT_EQ(le32(s, 3056 + 48), (300u * 2) & 0x3FF) << "capture position";
  EXPECT_EQ(spu_save(), s) << "two saves of one state";
}

TEST_F(Spu, SnapshotRoundTripCarriesOnAndDropsQueuedCdAudio) {
  busy_spu();
  const std::vector<int16_t> cd = cd_tone(2000);
  spu_cd_audio_push(cd.data(), 700);
  render(333);
  spu_cd_audio_reset();  // the ring is outside the section: start the run without it
  const std::vector<uint8_t> snap = spu_save();
  const std::vector<uint8_t> ram(spu_get_ram_ptr(), spu_get_ram_ptr() + spu_get_ram_bytes());
  auto observe = [] {
    std::vector<int16_t> out = render(1500);
    const uint8_t* r = spu_get_ram_ptr();
    out.insert(out.end(), r, r + 0x1000);  // capture areas
    out.push_back((int16_t)spu_read(kStat));
    return out;
  };
  const std::vector<int16_t> first = observe();
  // Audio queued before the load must not play after it.
  spu_cd_audio_push(cd.data(), 2000);
  memcpy(spu_get_ram_ptr(), ram.data(), ram.size());
  ASSERT_EQ(spu_snapshot_read(snap.data(), 3120), 1);
  EXPECT_EQ(spu_save(), snap);
  EXPECT_EQ(observe(), first);
}

TEST_F(Spu, PartDigestsCoverTheSectionButNotGainsOrCdAudio) {
  busy_spu();
  render(200);
  uint32_t d[3];
  spu_snapshot_part_digests(d);
  const std::vector<uint8_t> s = spu_save();
  EXPECT_EQ(d[0], crc32_compute(s.data(), 512));
  EXPECT_EQ(d[1], crc32_compute(s.data() + 512, 2544));
  EXPECT_EQ(d[2], crc32_compute(s.data() + 3056, 64));
  spu_set_bus_gains(30, 70, 10);
  spu_set_sfx_voice_mask(0x3);
  const std::vector<int16_t> cd = cd_tone(500);
  spu_cd_audio_push(cd.data(), 500);
  uint32_t e[3];
  spu_snapshot_part_digests(e);
  EXPECT_EQ(std::vector<uint32_t>(e, e + 3), std::vector<uint32_t>(d, d + 3));
  spu_snapshot_part_digests(nullptr);
}

TEST_F(Spu, RefusedSnapshotChangesNothing) {
  busy_spu();
  render(100);
  const std::vector<uint8_t> before = spu_save();
  std::vector<uint8_t> other = before;
  other[0] ^= 1;
  struct {
    size_t at;
    uint32_t value;
    const char* what;
  } const bad[] = {
      {512 + 74, 29, "sample index"},
      {512 + 5 * 106 + 74, 0xFFFFFFFF, "sample index"},
      {3056 + 48, 0x400, "capture position"},
      {3056 + 27, 0x80000, "reverb position"},
  };
  for (const auto& b : bad) {
    std::vector<uint8_t> x = other;
    put32(x, b.at, b.value);
    EXPECT_EQ(spu_snapshot_read(x.data(), 3120), 0) << b.what;
    EXPECT_EQ(spu_save(), before) << b.what;
  }
  std::vector<uint8_t> x = other;
  x[512 + 2 * 106 + 93] = 4;  // ADSR phase
  EXPECT_EQ(spu_snapshot_read(x.data(), 3120), 0);
  x = other;
  x.push_back(0);
  EXPECT_EQ(spu_snapshot_read(x.data(), 3119), 0);
  EXPECT_EQ(spu_snapshot_read(x.data(), 3121), 0);
  EXPECT_EQ(spu_snapshot_read(nullptr, 3120), 0);
  EXPECT_EQ(spu_save(), before);
}

TEST_F(Spu, EventRingKeepsTheNewestOldestFirst) {
  setup_voice(4, 0x1000, 0x1000);
  spu_write(voice(4, 0x4), 0x1234);
  spu_write(kCnt, 0x8000);
  spu_write(0x1F801D88, 0x0011);  // key on voices 0 and 4
  render(1);
  spu_write(0x1F801D8C, 0x0010);  // key off voice 4
  render(1);
  EXPECT_EQ(spu_event_total(), 3u);
  SpuEvent ev[10];
  ASSERT_EQ(spu_event_get(ev, 10), 3u);
  EXPECT_EQ(ev[0].seq, 0u);
  EXPECT_EQ(ev[0].type, 1);
  EXPECT_EQ(ev[0].voice, 0);
  EXPECT_EQ(ev[1].voice, 4);
  EXPECT_EQ(ev[1].pitch, 0x1234);
  EXPECT_EQ(ev[1].adsr, 0x1FC000FFu);
  EXPECT_EQ(ev[1].vol_l, 0x3FFF);
  EXPECT_EQ(ev[2].type, 2);
  EXPECT_EQ(spu_event_get(nullptr, 10), 0u);
  EXPECT_EQ(spu_event_get(ev, 0), 0u);

  // Past the ring's size the oldest go; voices above 23 carry no registers.
  spu_event_reset();
  const uint32_t ring = SPU_EVENT_RING;
  for (uint32_t i = 0; i < ring + 5; i++) spu_event_record(5, 0xFF, i);
  EXPECT_EQ(spu_event_total(), uint64_t(ring) + 5);
  ASSERT_EQ(spu_event_get(ev, 3), 3u);
  EXPECT_EQ(ev[0].seq, uint64_t(ring) + 2);
  EXPECT_EQ(ev[2].value, ring + 4);
  EXPECT_EQ(ev[2].pitch, 0);
  EXPECT_EQ(ev[2].adsr, 0u);
}

TEST_F(Spu, DebugRecords) {
  busy_spu();
  render(64);
  uint8_t info[SPU_DEBUG_INFO_BYTES], vs[SPU_VOICE_STATE_BYTES], gs[SPU_GLOBAL_STATE_BYTES];
  memset(info, 0xEE, sizeof info);
  spu_debug_info(info);
  uint32_t v;
  memcpy(&v, info, 4);
  EXPECT_EQ(v, 0xC085u);
  memcpy(&v, info + 4, 4);
  EXPECT_EQ(v & 0x1F, 0x1Fu) << "five active voices";
  memcpy(&v, info + 16, 4);
  EXPECT_EQ(v, 5u) << "key-on count";
  EXPECT_EQ(info[20] | info[21] | info[22] | info[23], 0) << "spare bytes zero";
  spu_get_voice_state(1, vs);
  memcpy(&v, vs, 4);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(vs[8] | vs[9] << 8, 0x0B00) << "pitch register";
  spu_get_voice_state(24, vs);
  for (uint8_t b : vs) ASSERT_EQ(b, 0);
  spu_get_global_state(gs);
  memcpy(&v, gs + 32, 4);
  EXPECT_EQ(v & 0x1F, 0x1Fu);
  memcpy(&v, gs + 48, 4);
  EXPECT_EQ(v, 0xE000u * 8);
  EXPECT_EQ(gs[70] & 1, 1) << "main left sweeps";
  spu_debug_info(nullptr);
  spu_get_voice_state(0, nullptr);
  spu_get_global_state(nullptr);
}

// Sound RAM write readers: after each way of writing sound RAM (the data
// port, DMA, the capture areas, the reverb's work area, start-up, a
// writer's note) a take names every page whose bytes changed, and a second
// reader taking later still gets them. The workloads are random and every
// one must change bytes, so a writer the record misses shows as a changed
// page not named.
TEST_F(Spu, RamWriteReadersNameEveryPageThatChanged) {
  static const int readers[2] = {spu_ram_writes_open(), spu_ram_writes_open()};
  ASSERT_GE(readers[0], 0);
  ASSERT_GE(readers[1], 0);
  constexpr uint32_t kPages = 128;
  uint8_t* ram = spu_get_ram_ptr();
  auto taken = [](int r) {
    uint32_t got[SPU_RAM_PAGE_WORDS];
    spu_ram_writes_take(readers[r], got);
    std::vector<bool> pages(kPages);
    for (uint32_t p = 0; p < kPages; ++p) pages[p] = (got[p / 32] >> (p % 32)) & 1u;
    return pages;
  };
  std::mt19937 rng(5);
  // prepare sets a way up (its direct writes noted); write is what is
  // checked.
  struct Way {
    const char* name;
    std::function<void()> prepare, write;
  };
  const Way ways[] = {
      {"data port", [] {},
       [&] {
         spu_write(kXferAddr, rng() % 0x10000);
         for (int n = 1 + rng() % 700; n > 0; --n) spu_write(kXferData, rng() | 1u);
       }},
      {"dma", [] {},
       [&] {
         spu_write(kXferAddr, rng() % 0x10000);
         for (int n = 1 + rng() % 3000; n > 0; --n) spu_dma_write(rng() | 1u);
       }},
      {"capture areas",
       [&] {
         spu_init();
         spu_cd_audio_push(cd_tone(400).data(), 400);
         spu_write(kCnt, 0x8001);  // on, CD audio in, reverb writes off
       },
       [&] { render(int(1 + rng() % 400)); }},
      {"reverb work area",
       [&] {
         spu_init();
         busy_spu();
         spu_note_ram_written(0x2000, 128);  // its blocks
         spu_write(0x1F801DA2, uint16_t(0x2000 + rng() % 0xD000));
       },
       [&] { render(int(50 + rng() % 800)); }},
      {"start-up", [] {}, [] { spu_init(); }},
      {"noted", [] {},
       [&] {
         const uint32_t at = rng() % 0x80000, n = 1 + rng() % 9000;
         for (uint32_t a = at; a < std::min(at + n, 0x80000u); ++a) ram[a] ^= 0x3C;
         spu_note_ram_written(at, n);
       }},
  };
  taken(0);
  taken(1);
  std::vector<bool> second_owes(kPages, false);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (int step = 0; step < 120; ++step) {
    const Way& w = ways[step % 6];
    SCOPED_TRACE(w.name);
    // Noise everywhere, so that any write of any value changes bytes.
    for (uint32_t a = 0; a < 0x80000; a += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      memcpy(ram + a, &x, 8);
    }
    spu_note_ram_written(0, 0x80000);
    w.prepare();
    taken(0);
    const std::vector<uint8_t> before(ram, ram + 0x80000);
    w.write();
    const std::vector<bool> got = taken(0);
    uint32_t changed = 0;
    for (uint32_t p = 0; p < kPages; ++p) {
      if (memcmp(before.data() + p * 4096, ram + p * 4096, 4096) == 0) continue;
      ++changed;
      EXPECT_TRUE(got[p]) << "page " << p << " changed but was not named";
      second_owes[p] = true;
    }
    EXPECT_GT(changed, 0u) << "the workload wrote nothing";
    if (step % 7 == 6) {
      const std::vector<bool> late = taken(1);
      for (uint32_t p = 0; p < kPages; ++p)
        EXPECT_TRUE(!second_owes[p] || late[p]) << "second reader lost page " << p;
      second_owes.assign(kPages, false);
    }
  }
  // A reader that was never opened learns nothing can be trusted.
  uint32_t all[SPU_RAM_PAGE_WORDS];
  spu_ram_writes_take(-1, all);
  for (uint32_t w : all) EXPECT_EQ(w, ~0u);
}
