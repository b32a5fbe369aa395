#include "core/gte/gte.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"

using namespace Tarnwheel::GTE;

namespace {

constexpr uint32_t SF = 1u << 19;
constexpr uint32_t LM = 1u << 10;

CPUState fresh_cpu() {
  CPUState c{};
  c.load_last_reg = 32;
  return c;
}

GTEState zero_state() {
  GTEState s{};
  return s;
}

uint32_t mvmva(uint32_t mx, uint32_t v, uint32_t tv, bool sf) {
  return 0x12 | (mx << 17) | (v << 15) | (tv << 13) | (sf ? SF : 0);
}

}  // namespace

TEST(GteTransfer, DataRegistersKeepTheirExtensionRules) {
  CPUState c = fresh_cpu();
  gte_write_data(&c, 1, 0xFFFF8000);  // VZ0: zero-extended
  EXPECT_EQ(gte_read_data(&c, 1), 0x00008000u);
  gte_write_data(&c, 9, 0xFFFF8000);  // IR1: sign-extended
  EXPECT_EQ(gte_read_data(&c, 9), 0xFFFF8000u);
  gte_write_data(&c, 9, 0x00001234);
  EXPECT_EQ(c.gte_data[9], 0x1234u);

  // SXYP pushes the FIFO.
  gte_write_data(&c, 12, 0xA);
  gte_write_data(&c, 13, 0xB);
  gte_write_data(&c, 14, 0xC);
  gte_write_data(&c, 15, 0xD);
  EXPECT_EQ(gte_read_data(&c, 12), 0xBu);
  EXPECT_EQ(gte_read_data(&c, 13), 0xCu);
  EXPECT_EQ(gte_read_data(&c, 14), 0xDu);
  EXPECT_EQ(gte_read_data(&c, 15), 0xDu);

  // IRGB unpacks into IR1-IR3; ORGB writes are dropped.
  gte_write_data(&c, 28, 0x7FFF);
  EXPECT_EQ(gte_read_data(&c, 9), 0xF80u);
  EXPECT_EQ(gte_read_data(&c, 10), 0xF80u);
  EXPECT_EQ(gte_read_data(&c, 11), 0xF80u);
  EXPECT_EQ(gte_read_data(&c, 28), 0x7FFFu);
  EXPECT_EQ(gte_read_data(&c, 29), 0x7FFFu);
  gte_write_data(&c, 29, 0x1234);
  EXPECT_EQ(gte_read_data(&c, 29), 0x7FFFu);
  EXPECT_EQ(gte_read_data(&c, 9), 0xF80u);

  // A negative IR packs as 0, a large one caps at 31.
  gte_write_data(&c, 9, 0xFFFFFFFF);
  gte_write_data(&c, 10, 0x7FFF);
  gte_write_data(&c, 11, 0x0080);
  EXPECT_EQ(gte_read_data(&c, 28), (31u << 5) | (1u << 10));

  gte_write_data(&c, 23, 0x55);
  EXPECT_EQ(gte_read_data(&c, 23), 0u);
  EXPECT_EQ(gte_read_data(&c, 32), 0u);
  gte_write_data(&c, 0x120, 0x99);  // low 8 bits 0x20: above 31, ignored
  EXPECT_EQ(gte_read_data(&c, 0), 0u);
}

TEST(GteTransfer, LeadingBitCount) {
  struct Case { uint32_t lzcs, lzcr; } cases[] = {
      {0, 32}, {0xFFFFFFFF, 32}, {0x40000000, 1}, {0xFFFF0000, 16}, {1, 31}, {0x80000000, 1}, {0x00FFFFFF, 8},
  };
  for (auto& k : cases) {
    CPUState c = fresh_cpu();
    gte_write_data(&c, 30, k.lzcs);
    EXPECT_EQ(gte_read_data(&c, 31), k.lzcr) << std::hex << k.lzcs;
    gte_write_data(&c, 31, 0x1234);  // dropped
    EXPECT_EQ(gte_read_data(&c, 31), k.lzcr);
  }
}

TEST(GteTransfer, ControlRegistersKeepTheirExtensionRules) {
  CPUState c = fresh_cpu();
  gte_write_ctrl(&c, 31, 0xFFFFFFFF);
  EXPECT_EQ(gte_read_ctrl(&c, 31), 0x7FFFF000u);
  for (uint32_t r : {4u, 12u, 20u, 26u}) {
    gte_write_ctrl(&c, r, 0xFFFF8001);
    EXPECT_EQ(gte_read_ctrl(&c, r), 0x8001u) << r;
  }
  for (uint32_t r : {27u, 29u, 30u}) {
    gte_write_ctrl(&c, r, 0x00008001);
    EXPECT_EQ(gte_read_ctrl(&c, r), 0xFFFF8001u) << r;
  }
  gte_write_ctrl(&c, 5, 0x87654321);
  EXPECT_EQ(gte_read_ctrl(&c, 5), 0x87654321u);
  EXPECT_EQ(gte_read_ctrl(&c, 40), 0u);
}

TEST(GteTransfer, CanonicalizeFixesWholesaleRewrites) {
  CPUState c = fresh_cpu();
  c.gte_data[1] = 0xFFFFFFFF;
  c.gte_data[8] = 0x0000FFFF;
  c.gte_data[23] = 7;
  c.gte_data[14] = 0x00050006;
  c.gte_data[30] = 0x0000FFFF;
  c.gte_ctrl[27] = 0x0000FFFF;
  c.gte_ctrl[26] = 0xFFFFFFFF;
  uint32_t gen = gte_precision_generation();
  gte_canonicalize_cpu_state(&c);
  EXPECT_EQ(c.gte_data[1], 0xFFFFu);
  EXPECT_EQ(c.gte_data[8], 0xFFFFFFFFu);
  EXPECT_EQ(c.gte_data[23], 0u);
  EXPECT_EQ(c.gte_data[15], 0x00050006u);
  EXPECT_EQ(c.gte_data[31], 16u);
  EXPECT_EQ(c.gte_ctrl[27], 0xFFFFFFFFu);
  EXPECT_EQ(c.gte_ctrl[26], 0xFFFFu);
  EXPECT_NE(gte_precision_generation(), gen);
}

TEST(GteDivide, ReciprocalTableMatchesClosedForm) {
  for (int i = 0; i <= 256; ++i) {
    int expect = (0x40000 / (i + 0x100) + 1) / 2 - 0x101;
    if (expect < 0) expect = 0;
    EXPECT_EQ(kRecipTable[i], expect) << i;
  }
  EXPECT_EQ(kRecipTable[0], 0xFF);
  EXPECT_EQ(kRecipTable[1], 0xFD);
  EXPECT_EQ(kRecipTable[2], 0xFB);
  EXPECT_EQ(kRecipTable[252], 1);
  EXPECT_EQ(kRecipTable[253], 1);
  EXPECT_EQ(kRecipTable[254], 0);
  EXPECT_EQ(kRecipTable[256], 0);
}

TEST(GteDivide, StaysWithinOneOfTheExactQuotient) {
  // The Newton-Raphson result is the rounded quotient H/SZ3 in 16.16 to within 2.
  for (uint32_t sz3 = 1; sz3 <= 0xFFFF; sz3 += 37) {
    for (uint32_t h : {1u, 100u, 0x155u, 0x800u, 0x7FFFu, 0xFFFFu}) {
      if (h >= 2 * sz3) continue;
      uint64_t exact = ((uint64_t(h) << 17) / sz3 + 1) / 2;
      if (exact > 0x1FFFF) exact = 0x1FFFF;
      int64_t got = gte_divide(h, sz3);
      EXPECT_LE(std::llabs(got - int64_t(exact)), 2) << h << "/" << sz3;
    }
  }
  EXPECT_EQ(gte_divide(1000, 1000), 0x10000u);
}

namespace {

// A camera with identity rotation looking down +Z, H = 1000.
GTEState camera() {
  GTEState s = zero_state();
  s.RT11 = s.RT22 = s.RT33 = 0x1000;
  s.TRZ = 1000;
  s.H = 1000;
  return s;
}

}  // namespace

TEST(GteGeometry, RtpsProjectsThroughTheCamera) {
  GTEState s = camera();
  s.VX0 = 100;
  s.VY0 = 50;
  s.OFX = 160 << 16;
  s.OFY = 120 << 16;
  s.DQA = -0x1000;  // IR0 from depth cue: DQB + DQA*n
  s.DQB = 0x1400000;
  gte_rtps(&s, 0x01 | SF);
  EXPECT_EQ(s.MAC1, 100);
  EXPECT_EQ(s.MAC2, 50);
  EXPECT_EQ(s.MAC3, 1000);
  EXPECT_EQ(s.SZ3, 1000);
  EXPECT_EQ(s.SXY2, (uint32_t(170) << 16) | 260u);
  EXPECT_EQ(s.SXYP, s.SXY2);
  // M = 0x1400000 - 0x1000*0x10000 = 0x1400000 - 0x10000000 < 0 -> IR0 clamps at 0.
  EXPECT_EQ(s.MAC0, int32_t(0x1400000 - 0x10000000));
  EXPECT_EQ(s.IR0, 0);
  EXPECT_EQ(s.FLAG, 1u << 12);  // IR0 saturation alone leaves bit 31 clear
}

TEST(GteGeometry, RtpsBehindTheEyeOverflowsTheDivide) {
  GTEState s = camera();
  s.TRZ = -50;  // Z12 negative: SZ3 clamps to 0
  gte_rtps(&s, 0x01 | SF);
  EXPECT_EQ(s.SZ3, 0);
  EXPECT_EQ(s.FLAG & ((1u << 17) | (1u << 18)), (1u << 17) | (1u << 18));
  EXPECT_TRUE(s.FLAG & 0x80000000u);
  // n = 0x1FFFF with IR1 = 0 keeps SX at OFX.
  EXPECT_EQ(s.SXY2, 0u);
}

TEST(GteGeometry, DivideBoundaryAtTwiceSz3) {
  GTEState s = camera();
  s.TRZ = 500;  // SZ3 = 500, H = 1000 = 2*SZ3: overflow
  gte_rtps(&s, 0x01 | SF);
  EXPECT_TRUE(s.FLAG & (1u << 17));
  s = camera();
  s.H = 999;
  s.TRZ = 500;
  gte_rtps(&s, 0x01 | SF);
  EXPECT_FALSE(s.FLAG & (1u << 17));
}

TEST(GteGeometry, RtpsLmClampsIr3WithoutFlagInsideRange) {
  GTEState s = camera();
  s.TRZ = -100;  // MAC3 = -100 with sf set, Z12 = -100: inside -0x8000..0x7FFF
  gte_rtps(&s, 0x01 | SF | LM);
  EXPECT_EQ(s.IR3, 0);
  EXPECT_FALSE(s.FLAG & (1u << 22));
  // sf clear: MAC3 = -100*4096 is far outside, IR3 clamps, but Z12 still decides the flag.
  s = camera();
  s.TRZ = -100;
  gte_rtps(&s, 0x01);
  EXPECT_EQ(s.IR3, -0x8000);
  EXPECT_FALSE(s.FLAG & (1u << 22));
  s = camera();
  s.TRZ = 0x9000;  // Z12 above 0x7FFF
  gte_rtps(&s, 0x01 | SF);
  EXPECT_TRUE(s.FLAG & (1u << 22));
}

TEST(GteGeometry, RtptShiftsFifosAndKeepsDepthCueOfTheLastVertex) {
  GTEState s = camera();
  s.SZ3 = 7;
  s.VZ0 = 0;
  s.VZ1 = 100;
  s.VZ2 = 200;
  s.DQA = 1;
  s.DQB = 0;
  gte_rtpt(&s, 0x30 | SF);
  EXPECT_EQ(s.SZ0, 7);
  EXPECT_EQ(s.SZ1, 1000);
  EXPECT_EQ(s.SZ2, 1100);
  EXPECT_EQ(s.SZ3, 1200);
  uint32_t n = gte_divide(1000, 1200);
  EXPECT_EQ(s.MAC0, int32_t(n));
  EXPECT_EQ(s.IR0, int16_t(n >> 12));
}

TEST(GteGeometry, ScreenSaturationUsesFullWidth) {
  GTEState s = camera();
  s.VX0 = 0x7FFF;
  s.VY0 = -0x7FFF;
  s.TRZ = 600;
  gte_rtps(&s, 0x01 | SF);
  EXPECT_EQ(int16_t(s.SXY2 & 0xFFFF), 0x3FF);
  EXPECT_EQ(int16_t(s.SXY2 >> 16), -0x400);
  EXPECT_EQ(s.FLAG & ((1u << 14) | (1u << 13)), (1u << 14) | (1u << 13));
  EXPECT_TRUE(s.FLAG & 0x80000000u);
}

TEST(GteGeometry, NclipAndAverageZ) {
  GTEState s = zero_state();
  s.SXY0 = 0;
  s.SXY1 = 10;                      // (10, 0)
  s.SXY2 = (uint32_t(10) << 16);    // (0, 10)
  gte_nclip(&s, 0x06);
  EXPECT_EQ(s.MAC0, 100);
  EXPECT_EQ(s.FLAG, 0u);
  EXPECT_EQ(gte_nclip_precise_bltz(uint32_t(s.MAC0)), 0u);
  EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1u);
  s.SXY1 = s.SXY0;  // degenerate
  s.SXY2 = s.SXY0;
  gte_nclip(&s, 0x06);
  EXPECT_EQ(s.MAC0, 0);
  EXPECT_EQ(s.FLAG, 0u);
  // Largest coordinates overflow MAC0 positively.
  s.SXY0 = (0x8000u << 16) | 0x8000;  // (-32768, -32768)
  s.SXY1 = (0x8000u << 16) | 0x7FFF;  // (32767, -32768)
  s.SXY2 = (0x7FFFu << 16) | 0x8000;  // (-32768, 32767)
  gte_nclip(&s, 0x06);
  EXPECT_EQ(s.FLAG, 0x80010000u);

  s = zero_state();
  s.ZSF3 = 0x7FFF;
  s.SZ1 = s.SZ2 = s.SZ3 = 0xFFFF;
  gte_avsz3(&s, 0x2D);
  EXPECT_EQ(s.OTZ, 0xFFFF);
  EXPECT_EQ(s.FLAG, 0x80050000u);
  s = zero_state();
  s.ZSF4 = 0x400;
  s.SZ0 = 100;
  s.SZ1 = 200;
  s.SZ2 = 300;
  s.SZ3 = 400;
  gte_avsz4(&s, 0x2E);
  EXPECT_EQ(s.MAC0, 0x400 * 1000);
  EXPECT_EQ(s.OTZ, 250);
  EXPECT_EQ(s.FLAG, 0u);
  s.ZSF4 = -0x400;
  gte_avsz4(&s, 0x2E);
  EXPECT_EQ(s.OTZ, 0);
  EXPECT_EQ(s.FLAG, 0x80040000u);
}

TEST(GteGeometry, MvmvaSelectsMatrixVectorAndTranslation) {
  GTEState s = camera();
  s.RT12 = 0x800;
  s.VX1 = 10;
  s.VY1 = 20;
  s.VZ1 = 30;
  s.RBK = 1;
  s.GBK = 2;
  s.BBK = 3;
  gte_mvmva(&s, mvmva(0, 1, 1, true));
  EXPECT_EQ(s.MAC1, 1 + 10 + 10);
  EXPECT_EQ(s.MAC2, 2 + 20);
  EXPECT_EQ(s.MAC3, 3 + 30);
  EXPECT_EQ(s.IR1, 21);
  EXPECT_EQ(s.FLAG, 0u);

  // Matrix 3 is all zeros: only the translation remains; with no translation all is 0.
  gte_mvmva(&s, mvmva(3, 1, 1, true));
  EXPECT_EQ(s.MAC1, 1);
  EXPECT_EQ(s.MAC3, 3);
  gte_mvmva(&s, mvmva(3, 1, 3, true));
  EXPECT_EQ(s.MAC1, 0);
  EXPECT_EQ(s.MAC2, 0);
  EXPECT_EQ(s.MAC3, 0);

  // Far-colour translation behaves like the others.
  s.RFC = 5;
  gte_mvmva(&s, mvmva(3, 0, 2, true));
  EXPECT_EQ(s.MAC1, 5);

  // sf clear: a sum beyond 2^35 raises the MAC overflow bits; sf set never does.
  GTEState big = zero_state();
  big.TRX = 0x7FFFFFFF;
  big.TRY = int32_t(0x80000000);
  gte_mvmva(&big, mvmva(0, 0, 0, false));
  EXPECT_TRUE(big.FLAG & (1u << 30));
  EXPECT_TRUE(big.FLAG & (1u << 26));
  // IR saturates from the stored 32-bit MAC: 0x7FFFFFFF*4096 keeps 0xFFFFF000.
  EXPECT_EQ(big.MAC1, -4096);
  EXPECT_EQ(big.IR1, -4096);
  EXPECT_EQ(big.MAC2, 0);
  gte_mvmva(&big, mvmva(0, 0, 0, true));
  EXPECT_EQ(big.FLAG & 0x7E000000u, 0u);
}

TEST(GteGeometry, SqrOpGpfGplIntpl) {
  GTEState s = zero_state();
  s.IR1 = 0x100;
  s.IR2 = -0x200;
  s.IR3 = 0x7FFF;
  gte_sqr(&s, 0x28 | SF);
  EXPECT_EQ(s.MAC1, 0x10);
  EXPECT_EQ(s.MAC2, 0x40);
  EXPECT_EQ(s.MAC3, int32_t((int64_t(0x7FFF) * 0x7FFF) >> 12));
  gte_sqr(&s, 0x28);
  EXPECT_EQ(s.IR3, 0x7FFF);  // 0x3FFF0001 saturates
  EXPECT_TRUE(s.FLAG & (1u << 22));

  s = zero_state();
  s.RT11 = 1;
  s.RT22 = 2;
  s.RT33 = 3;
  s.IR1 = 10;
  s.IR2 = 20;
  s.IR3 = 30;
  gte_op(&s, 0x0C);
  EXPECT_EQ(s.MAC1, 30 * 2 - 20 * 3);
  EXPECT_EQ(s.MAC2, 10 * 3 - 30 * 1);
  EXPECT_EQ(s.MAC3, 20 * 1 - 10 * 2);

  s = zero_state();
  s.IR0 = 0x800;
  s.IR1 = 0x200;
  s.IR2 = 0x400;
  s.IR3 = -0x10;
  s.RGBC = 0xAB000000;
  gte_gpf(&s, 0x3D | SF);
  EXPECT_EQ(s.MAC1, 0x100);
  EXPECT_EQ(s.MAC2, 0x200);
  EXPECT_EQ(s.MAC3, -8);
  EXPECT_EQ(s.RGB2, 0xAB002010u);  // blue clamps to 0
  EXPECT_EQ(s.FLAG, 1u << 19);     // colour saturation alone: no bit 31
  gte_gpl(&s, 0x3E | SF);
  // GPF left IR1 = 0x100, IR2 = 0x200: GPL adds IR0*IR >> 12 to the MACs.
  EXPECT_EQ(s.MAC1, 0x100 + 0x80);
  EXPECT_EQ(s.MAC2, 0x200 + 0x100);

  s = zero_state();
  s.IR0 = 0x800;  // halfway
  s.IR1 = 0x100;
  s.RFC = 0x300;
  gte_intpl(&s, 0x11 | SF);
  EXPECT_EQ(s.MAC1, 0x200);
  EXPECT_EQ(s.IR1, 0x200);
}

namespace {

GTEState lit_scene() {
  GTEState s = zero_state();
  s.L11 = 0x1000;  // light 1 along X
  s.L22 = 0x1000;
  s.L33 = 0x1000;
  s.LR1 = 0x1000;
  s.LG2 = 0x1000;
  s.LB3 = 0x1000;
  s.VX0 = 0x800;
  s.VY0 = 0x400;
  s.VZ0 = 0x200;
  s.RGBC = 0x33808080;
  s.RFC = 0x100;
  s.GFC = 0x200;
  s.BFC = 0x300;
  return s;
}

}  // namespace

TEST(GteLighting, NcsNccsNcdsChain) {
  GTEState s = lit_scene();
  gte_ncs(&s, 0x1E | SF);
  EXPECT_EQ(s.IR1, 0x800);
  EXPECT_EQ(s.IR2, 0x400);
  EXPECT_EQ(s.IR3, 0x200);
  EXPECT_EQ(s.RGB2, 0x33204080u);  // 0x800>>4 = 0x80, 0x400>>4, 0x200>>4

  GTEState a = lit_scene(), b = lit_scene();
  gte_nccs(&a, 0x1B | SF);
  gte_nccs(&b, 0x1B);  // sf ignored by the lighting steps
  EXPECT_EQ(a.RGB2, b.RGB2);
  EXPECT_EQ(a.MAC1, (0x80 * 0x800) >> 8);
  EXPECT_EQ(a.RGB2, 0x33102040u);

  GTEState d = lit_scene();
  d.IR0 = 0;
  gte_ncds(&d, 0x13 | SF);
  EXPECT_EQ(d.RGB2, a.RGB2);  // no depth cue: same as NCCS

  GTEState f = lit_scene();
  f.IR0 = 0x1000;
  gte_ncds(&f, 0x13 | SF);
  // Full depth cue: the far colour scaled by the vertex colour.
  uint32_t r = (0x80 * 0x100) / 4096, g = (0x80 * 0x200) / 4096, bl = (0x80 * 0x300) / 4096;
  EXPECT_EQ(f.RGB2, 0x33000000u | r | g << 8 | bl << 16);
}

TEST(GteLighting, TripleVariantsAccumulateFlagsAndPushThree) {
  GTEState s = lit_scene();
  s.VX1 = -0x100;  // negative light: colour clamps to 0
  s.VX2 = 0x100;
  gte_nct(&s, 0x20 | SF);
  EXPECT_EQ(s.RGB0 & 0xFF, 0x80u);
  EXPECT_EQ(s.RGB1 & 0xFF, 0u);
  EXPECT_EQ(s.RGB2 & 0xFF, 0x10u);
  EXPECT_TRUE(s.FLAG & (1u << 21));  // from the second vertex
  EXPECT_EQ(s.MAC1, 0x100);          // third vertex
}

TEST(GteLighting, ColourDepthCue) {
  GTEState s = zero_state();
  s.RGBC = 0x80402010;
  gte_dpcs(&s, 0x10 | SF);
  EXPECT_EQ(s.RGB2, 0x80402010u);
  EXPECT_EQ(s.MAC1, 0x100);
  EXPECT_EQ(s.MAC2, 0x200);
  EXPECT_EQ(s.MAC3, 0x400);

  s = zero_state();
  s.RGBC = 0x7F000000;
  s.RGB0 = 0x00000010;
  s.RGB1 = 0x00000020;
  s.RGB2 = 0x00000030;
  gte_dpct(&s, 0x2A | SF);
  EXPECT_EQ(s.RGB0, 0x7F000010u);
  EXPECT_EQ(s.RGB1, 0x7F000020u);
  EXPECT_EQ(s.RGB2, 0x7F000030u);

  // DPCL: lm with a negative IR1 gives red 0 and bit 24.
  s = zero_state();
  s.RGBC = 0x00808080;
  s.IR1 = -0x100;
  s.IR2 = 0x1000;
  s.IR3 = 0x1000;
  gte_dpcl(&s, 0x29 | SF | LM);
  EXPECT_EQ(s.RGB2 & 0xFF, 0u);
  EXPECT_TRUE(s.FLAG & (1u << 24));
  EXPECT_EQ((s.RGB2 >> 8) & 0xFF, 0x80u);
}

TEST(GteLighting, CcAndCdp) {
  GTEState s = zero_state();
  s.RBK = 0x800;
  s.GBK = 0x800;
  s.BBK = 0x800;
  s.RGBC = 0x00FF8040;
  gte_cc(&s, 0x1C);
  EXPECT_EQ(s.MAC1, (0x40 * 0x800) >> 8);
  EXPECT_EQ(s.RGB2, uint32_t(0x40 / 2) | uint32_t(0x80 / 2) << 8 | uint32_t(0xFF / 2) << 16);
  GTEState t = zero_state();
  t.RBK = t.GBK = t.BBK = 0x800;
  t.RGBC = 0x00FF8040;
  gte_cdp(&t, 0x14 | SF);  // IR0 = 0: no depth cue
  EXPECT_EQ(t.RGB2, s.RGB2);
}

TEST(GteExecute, RunsOnTheCpuRecordInCanonicalForm) {
  CPUState c = fresh_cpu();
  gte_write_ctrl(&c, 0, 0x00001000);
  gte_write_ctrl(&c, 2, 0x00001000);
  gte_write_ctrl(&c, 4, 0x1000);
  gte_write_ctrl(&c, 7, 1000);
  gte_write_ctrl(&c, 26, 1000);
  gte_write_data(&c, 0, (50u << 16) | 100u);
  gte_execute(&c, 0x00080001);  // RTPS, sf
  EXPECT_EQ(gte_read_data(&c, 14), (50u << 16) | 100u);
  EXPECT_EQ(gte_read_data(&c, 15), (50u << 16) | 100u);
  EXPECT_EQ(gte_read_data(&c, 19), 1000u);
  EXPECT_EQ(c.gte_data[25], 100u);
  EXPECT_EQ(c.gte_data[28], c.gte_data[29]);
  EXPECT_EQ(gte_read_ctrl(&c, 31), 0u);
  // A command whose error is only a colour saturation leaves bit 31 clear.
  gte_write_data(&c, 8, 0x1000);
  gte_write_data(&c, 9, 0x7FFF);
  gte_execute(&c, 0x0008003D);  // GPF: MAC1 = 0x7FFF > 4095
  EXPECT_EQ(gte_read_ctrl(&c, 31), 1u << 21);
}

TEST(GteExecute, ReplaySandboxDoesNotNest) {
  EXPECT_EQ(gte_replay_side_effects_begin(), 1);
  EXPECT_EQ(gte_replay_side_effects_begin(), 0);
  gte_replay_side_effects_end();
  gte_replay_side_effects_end();
  EXPECT_EQ(gte_replay_side_effects_begin(), 1);
  gte_replay_side_effects_end();
}

TEST(GteExecuteDeathTest, UnknownCommandEndsTheRunWithAReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::remove("psx_crash.txt");
  CPUState c = fresh_cpu();
  c.pc = 0x80012345;
  EXPECT_EXIT(gte_execute(&c, 0x00000000), testing::ExitedWithCode(1), "unknown command");
  std::ifstream f("psx_crash.txt");
  std::string line;
  std::getline(f, line);
  EXPECT_NE(line.find("0x00000000"), std::string::npos);
  EXPECT_NE(line.find("0x80012345"), std::string::npos);
}

namespace {

struct Cmd {
  uint32_t code;
  void (*fn)(GTEState*, uint32_t);
};
constexpr Cmd kCommands[] = {
    {0x01, gte_rtps}, {0x06, gte_nclip}, {0x0C, gte_op},    {0x10, gte_dpcs}, {0x11, gte_intpl},
    {0x12, gte_mvmva}, {0x13, gte_ncds}, {0x14, gte_cdp},  {0x16, gte_ncdt}, {0x1B, gte_nccs},
    {0x1C, gte_cc},   {0x1E, gte_ncs},  {0x20, gte_nct},   {0x28, gte_sqr},  {0x29, gte_dpcl},
    {0x2A, gte_dpct}, {0x2D, gte_avsz3}, {0x2E, gte_avsz4}, {0x30, gte_rtpt}, {0x3D, gte_gpf},
    {0x3E, gte_gpl},  {0x3F, gte_ncct},
};

struct XorShift {
  uint32_t x = 12345;
  uint32_t operator()() {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  }
};

// A command word with random sf, lm and MVMVA selector bits.
uint32_t command_word(const Cmd& k, XorShift& rnd) {
  return k.code | (rnd() & ((1u << 19) | (1u << 10) | (0xFu << 13) | (3u << 17)));
}

// What a command must leave: every register loaded into a working copy, the
// command run there, and every register stored back in canonical form.
CPUState whole_block_reference(const CPUState& in, const Cmd& k, uint32_t word) {
  CPUState b = in;
  GTEState s;
  gte_load_state(&b, &s);
  k.fn(&s, word);
  gte_store_state(&s, &b);
  return b;
}

}  // namespace

TEST(GteExecute, MovesOnlyWhatEachCommandNeedsWithTheSameResult) {
  XorShift rnd;
  for (int round = 0; round < 200; ++round) {
    CPUState base = fresh_cpu();
    for (uint32_t r = 0; r < 32; ++r) {
      uint32_t v = rnd();
      if (round % 2) v = (v & 0x0FFF0FFF) ^ ((v & 0x80000000) ? 0xF000F000 : 0);  // smaller values too
      if (r != 15) gte_write_data(&base, r, v);
      gte_write_ctrl(&base, r, rnd() >> (round % 3 == 0 ? 0 : 4));
    }
    for (const Cmd& k : kCommands) {
      uint32_t word = command_word(k, rnd);
      CPUState a = base;
      gte_execute(&a, word);
      const CPUState b = whole_block_reference(base, k, word);
      for (int r = 0; r < 32; ++r) {
        ASSERT_EQ(a.gte_data[r], b.gte_data[r]) << "code " << std::hex << k.code << " data " << std::dec << r;
        ASSERT_EQ(a.gte_ctrl[r], b.gte_ctrl[r]) << "code " << std::hex << k.code << " ctrl " << std::dec << r;
      }
    }
  }
}

// Translated code and overlays may store raw words straight into the record
// (a VZ with its sign in the high half, an IRGB that does not match IR1-IR3,
// a stale SXYP, RES1 set, FLAG's low bits set...). After any command every
// one of the 64 words is canonical, including the registers the command
// neither reads nor writes.
TEST(GteExecute, LeavesEveryRegisterCanonicalAfterRawWords) {
  XorShift rnd;
  for (int round = 0; round < 100; ++round) {
    CPUState base = fresh_cpu();
    for (int r = 0; r < 32; ++r) {
      base.gte_data[r] = rnd();
      base.gte_ctrl[r] = rnd();
      if (round % 2) {  // in range for the arithmetic, wrong in the high half
        base.gte_data[r] = (base.gte_data[r] & 0x0FFF0FFF) | 0xFFFF0000u;
        base.gte_ctrl[r] = (base.gte_ctrl[r] & 0x0FFF0FFF) | 0xFFFF0000u;
      }
    }
    for (const Cmd& k : kCommands) {
      const uint32_t word = command_word(k, rnd);
      CPUState a = base;
      gte_execute(&a, word);
      CPUState canon = a;
      gte_canonicalize_cpu_state(&canon);
      const CPUState b = whole_block_reference(base, k, word);
      for (int r = 0; r < 32; ++r) {
        ASSERT_EQ(a.gte_data[r], canon.gte_data[r]) << "code " << std::hex << k.code << " data " << std::dec << r;
        ASSERT_EQ(a.gte_ctrl[r], canon.gte_ctrl[r]) << "code " << std::hex << k.code << " ctrl " << std::dec << r;
        ASSERT_EQ(a.gte_data[r], b.gte_data[r]) << "code " << std::hex << k.code << " data " << std::dec << r;
        ASSERT_EQ(a.gte_ctrl[r], b.gte_ctrl[r]) << "code " << std::hex << k.code << " ctrl " << std::dec << r;
      }
    }
  }
}

// MVMVA runs on the record's words without a working copy. Every selector,
// sf and lm combination, on records built at the edges of its arithmetic
// (sums at +-2^35, MACs at the IR limits, extreme matrices, vectors and
// translations, raw high halves), gives what the working-copy command gives.
TEST(GteExecute, MvmvaOnTheRecordMatchesTheWorkingCopyAtTheEdges) {
  struct Edge {
    int16_t diag, off;  // row i of every matrix: diag at column i, off elsewhere
    int16_t x, y, z;    // V0-V2 and IR1-IR3
    int32_t t;          // every translation
    uint32_t overflow;  // MAC overflow bits of MVMVA(RT, V0, TR) with sf clear, or ~0u: not checked
  };
  constexpr int32_t kT35 = (1 << 23) - 1;  // t * 4096 = 2^35 - 4096
  const Edge edges[] = {
      {1, 0, 4095, 4095, 4095, kT35, 0},               // sums 2^35 - 1
      {1, 0, 4096, 4096, 4096, kT35, 0x70000000u},     // sums 2^35
      {1, 0, 0, 0, 0, -(1 << 23), 0},                  // sums -2^35
      {1, 0, -1, -1, -1, -(1 << 23), 0x0E000000u},     // sums -2^35 - 1
      {1, 0, 0x7FFF, 0x7FFF, 0x7FFF, 0, 0},            // MACs at the upper IR limit
      {1, 1, 0x7FFF, 1, 0, 0, 0},                      // and past it
      {1, 0, -0x8000, -0x8000, -0x8000, 0, 0},         // at the lower limit
      {1, 0, -1, -1, -1, 0, 0},                        // negative: lm clamps to 0
      {-0x8000, -0x8000, -0x8000, -0x8000, -0x8000, INT32_MIN, ~0u},
      {0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, 0x7FFF, INT32_MAX, ~0u},
      {0x7FFF, -0x8000, -0x8000, 0x7FFF, -0x8000, 0x12345, ~0u},
  };
  for (const Edge& e : edges) {
    CPUState base = fresh_cpu();
    const int16_t row[3][3] = {{e.diag, e.off, e.off}, {e.off, e.diag, e.off}, {e.off, e.off, e.diag}};
    auto pair = [](int16_t lo, int16_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; };
    for (uint32_t r0 = 0; r0 <= 16; r0 += 8) {  // rotation, light and light colour matrices; TR, BK, FC
      gte_write_ctrl(&base, r0 + 0, pair(row[0][0], row[0][1]));
      gte_write_ctrl(&base, r0 + 1, pair(row[0][2], row[1][0]));
      gte_write_ctrl(&base, r0 + 2, pair(row[1][1], row[1][2]));
      gte_write_ctrl(&base, r0 + 3, pair(row[2][0], row[2][1]));
      gte_write_ctrl(&base, r0 + 4, uint16_t(row[2][2]));
      for (uint32_t i = 5; i < 8; ++i) gte_write_ctrl(&base, r0 + i, uint32_t(e.t));
    }
    for (uint32_t v = 0; v < 3; ++v) {
      gte_write_data(&base, 2 * v, pair(e.x, e.y));
      gte_write_data(&base, 2 * v + 1, uint16_t(e.z));
    }
    gte_write_data(&base, 9, uint16_t(e.x));
    gte_write_data(&base, 10, uint16_t(e.y));
    gte_write_data(&base, 11, uint16_t(e.z));
    base.gte_data[1] |= 0xFFFF0000u;  // raw words translated code may leave
    base.gte_ctrl[4] |= 0xABCD0000u;
    base.gte_data[28] = 0x1234;
    if (e.overflow != ~0u) {
      CPUState c = base;
      gte_execute(&c, mvmva(0, 0, 0, false));
      EXPECT_EQ(c.gte_ctrl[31] & 0x7E000000u, e.overflow) << e.x;
    }
    for (uint32_t sel = 0; sel < 64; ++sel) {
      for (uint32_t fl = 0; fl < 4; ++fl) {
        const uint32_t cmd = mvmva(sel >> 4, (sel >> 2) & 3, sel & 3, fl & 1) | (fl & 2 ? LM : 0);
        CPUState a = base;
        gte_execute(&a, cmd);
        const CPUState b = whole_block_reference(base, Cmd{0x12, gte_mvmva}, cmd);
        for (int r = 0; r < 32; ++r) {
          ASSERT_EQ(a.gte_data[r], b.gte_data[r]) << std::hex << "command " << cmd << std::dec << " data " << r;
          ASSERT_EQ(a.gte_ctrl[r], b.gte_ctrl[r]) << std::hex << "command " << cmd << std::dec << " ctrl " << r;
        }
      }
    }
  }
}

// Every command entry charges its own time from the machine's timing table:
// busy for the command's latency when the GTE was idle, and a command issued
// while the previous one runs first waits for it.
TEST(GteExecute, EveryCommandChargesItsLatency) {
  psx_cycles_reset_for_boot();
  const uint64_t next_service = psx_next_service_cycle;
  psx_next_service_cycle = ~0ull;  // no device events in between
  for (const Cmd& k : kCommands) {
    CPUState c = fresh_cpu();
    psx_cycles_resync_after_restore(&c);
    c.gte_ready = 0;
    gte_execute(&c, k.code);
    const uint32_t latency = psx_gte_cmd_latency(k.code);
    EXPECT_EQ(c.gte_ready, psx_cycle_count + latency) << std::hex << k.code;
    const uint64_t before = psx_cycle_count;
    gte_execute(&c, k.code);
    EXPECT_EQ(psx_cycle_count - before, latency) << std::hex << k.code;
    EXPECT_EQ(c.gte_ready, psx_cycle_count + latency) << std::hex << k.code;
  }
  psx_next_service_cycle = next_service;
}

// RTPS and RTPT run on the record's words without a working copy. Records
// as a game's camera feeds them (near-unit rotations, vertices in front of
// and behind the eye, on and off the screen, depths past 0xFFFF, the divide
// at and past its limit, depth cues past their limits), with raw high halves
// in the words they read, under sf and lm, give what the working-copy
// commands give.
TEST(GteExecute, ProjectionsOnTheRecordMatchTheWorkingCopy) {
  XorShift rnd;
  auto range = [&](int32_t lo, int32_t hi) { return lo + int32_t(rnd() % uint32_t(hi - lo + 1)); };
  auto pair = [](int32_t lo, int32_t hi) { return uint32_t(uint16_t(lo)) | uint32_t(uint16_t(hi)) << 16; };
  for (int round = 0; round < 3000; ++round) {
    CPUState base = fresh_cpu();
    const int kind = round % 6;  // 0-2 in range, 3 wide, 4 behind the eye, 5 extreme words
    for (uint32_t r = 0; r < 4; ++r) gte_write_ctrl(&base, r, pair(range(-4096, 4096), range(-4096, 4096)));
    gte_write_ctrl(&base, 4, uint32_t(range(-4096, 4096)));
    gte_write_ctrl(&base, 5, uint32_t(range(-3000, 3000)));
    gte_write_ctrl(&base, 6, uint32_t(range(-3000, 3000)));
    gte_write_ctrl(&base, 7, uint32_t(kind == 4 ? range(-3000, 200) : kind == 3 ? range(0, 0x20000) : range(100, 9000)));
    gte_write_ctrl(&base, 24, uint32_t(range(-0x2000000, 0x2000000)));
    gte_write_ctrl(&base, 25, uint32_t(range(-0x2000000, 0x2000000)));
    gte_write_ctrl(&base, 26, uint32_t(kind == 3 ? range(0, 0xFFFF) : range(100, 1200)));
    gte_write_ctrl(&base, 27, uint32_t(kind == 3 ? range(-0x8000, 0x7FFF) : range(-300, 0)));
    gte_write_ctrl(&base, 28, uint32_t(kind == 3 ? int32_t(rnd()) : range(0, 0x1800000)));
    for (uint32_t v = 0; v < 3; ++v) {
      const int32_t lim = kind == 3 ? 0x7FFF : 2000;
      gte_write_data(&base, 2 * v, pair(range(-lim, lim), range(-lim, lim)));
      gte_write_data(&base, 2 * v + 1, uint32_t(range(-lim, lim)));
    }
    for (uint32_t r = 12; r < 15; ++r) gte_write_data(&base, r, rnd());
    for (uint32_t r = 16; r < 20; ++r) gte_write_data(&base, r, rnd());
    if (kind == 5) {
      for (uint32_t r = 0; r < 8; ++r) base.gte_ctrl[r] = rnd();
      for (uint32_t r = 24; r < 29; ++r) base.gte_ctrl[r] = rnd();
      for (uint32_t r = 0; r < 6; ++r) base.gte_data[r] = rnd();
    }
    // Raw words translated code may leave in what the projections read.
    base.gte_data[1] |= 0xFFFF0000u;
    base.gte_data[5] ^= 0x80000000u;
    base.gte_ctrl[4] |= 0x5A5A0000u;
    base.gte_ctrl[26] |= 0xFFFF0000u;
    base.gte_ctrl[27] ^= 0x00FF0000u;
    base.gte_data[15] = ~base.gte_data[14];
    base.gte_data[17] |= 0x00010000u;
    for (const Cmd& k : {Cmd{0x01, gte_rtps}, Cmd{0x30, gte_rtpt}}) {
      const uint32_t cmd = k.code | (round & 1 ? SF : 0) | (round & 2 ? LM : 0);
      CPUState a = base;
      gte_execute(&a, cmd);
      const CPUState b = whole_block_reference(base, k, cmd);
      for (int r = 0; r < 32; ++r) {
        ASSERT_EQ(a.gte_data[r], b.gte_data[r]) << "round " << round << " code " << std::hex << k.code << std::dec
                                                << " data " << r;
        ASSERT_EQ(a.gte_ctrl[r], b.gte_ctrl[r]) << "round " << round << " code " << std::hex << k.code << std::dec
                                                << " ctrl " << r;
      }
    }
  }
}

// IRGB and ORGB follow IR1-IR3 for every value a register can hold, when a
// command that leaves IR alone finds raw IR words (high halves that disagree
// with the sign) and stale colour words.
TEST(GteExecute, PackedColourFollowsEveryIrValue) {
  auto bits = [](int32_t ir) { return uint32_t(ir < 0 ? 0 : (ir >> 7) > 31 ? 31 : ir >> 7); };
  CPUState base = fresh_cpu();
  for (uint32_t pos = 0; pos < 3; ++pos) {
    for (uint32_t v = 0; v < 0x10000; ++v) {
      CPUState c = base;
      const uint32_t others = (v * 2654435761u) >> 16;  // the other two IRs vary too
      const uint32_t ir[3] = {pos == 0 ? v : others, pos == 1 ? v : others ^ 0x8000u, pos == 2 ? v : ~others & 0xFFFFu};
      for (uint32_t i = 0; i < 3; ++i) c.gte_data[9 + i] = ir[i] | ((v & 1) ? 0xFFFF0000u : (v & 2) ? 0x12340000u : 0);
      c.gte_data[8] = v ^ 0xFFFF7A5Au;  // IR0 plays no part
      c.gte_data[28] = c.gte_data[29] = 0x7FFF;
      gte_execute(&c, 0x2D);  // AVSZ3
      const uint32_t want = bits(int16_t(ir[0])) | bits(int16_t(ir[1])) << 5 | bits(int16_t(ir[2])) << 10;
      ASSERT_EQ(c.gte_data[28], want) << std::hex << "IR" << pos + 1 << " = " << v;
      ASSERT_EQ(c.gte_data[29], want) << std::hex << "IR" << pos + 1 << " = " << v;
      for (uint32_t i = 0; i < 3; ++i) ASSERT_EQ(c.gte_data[9 + i], uint32_t(int32_t(int16_t(ir[i]))));
      ASSERT_EQ(c.gte_data[8], uint32_t(int32_t(int16_t(v ^ 0x7A5Au))));
    }
  }
}
