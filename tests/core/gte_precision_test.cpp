// The GTE's precision features through real projections: widescreen
// scaling with its far threshold, dome expansion, dome sites and the dome
// probe; the geometry-correction cache; the precision timeline; the precise
// facing test of NCLIP. The widescreen engine's answers (native 4:3 frame,
// precise n-clip wish) come from the engine itself, configured as the host
// does.
#include <gtest/gtest.h>

#include "core/gte/gte.h"
#include "core/gte/gte_precision.h"
#include "core/gte/pgxp.h"
#include "core/hooks/session_hooks.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"

namespace {

namespace G = Tarnwheel::GTE;

constexpr int32_t kOfx = 160 << 16, kOfy = 120 << 16;

uint32_t pack(int x, int y) { return uint32_t(uint16_t(y)) << 16 | uint16_t(x); }
int32_t fx(double v) { return int32_t(v * 65536.0); }

class GtePrecision : public ::testing::Test {
 protected:
  CPUState cpu{};

  void SetUp() override {
    restore();
    // Identity rotation, no translation: IR1 = VX, SZ3 = VZ.
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 24, uint32_t(kOfx));
    gte_write_ctrl(&cpu, 25, uint32_t(kOfy));
    gte_write_ctrl(&cpu, 26, 200);  // H
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
    pgxp_set_enabled(1);  // the screen FIFO's precise shadows show the projected x
  }
  void TearDown() override { restore(); }
  static void restore() {
    gte_set_display_aspect(4, 3);
    gte_ws_set_suppress(0);
    gte_ws_set_far_threshold(900);
    gte_ws_set_dome_expand(0, 4, 3);
    gte_ws_configure_dome_sites(nullptr, 0);
    gte_dome_probe(0, 4000);
    gte_geometry_correction_set(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_full_2d(0);
    gpu_ws_set_precise_nclip(0);
    G::s_gte_caller_ra = 0;
    while (G::s_speculative_depth > 0) gte_precision_speculative_end();
    pgxp_set_enabled(0);
    ++s_frame_count;  // the engine's precise n-clip wish is asked again
  }

  // Projects (vx, vy, vz) with RTPS; returns the precise x the GTE pushed
  // into the screen FIFO's shadow (OFX + the scaled product), 0 when it
  // pushed nothing.
  int32_t project(int vx, int vz, int vy = 0) {
    gte_write_data(&cpu, 0, pack(vx, vy));
    gte_write_data(&cpu, 1, uint32_t(vz));
    gte_execute(&cpu, 0x00080001u);
    int32_t x = 0, y = 0;
    pgxp_get_gte_sxy(2, &x, &y);
    return x;
  }
  // The product IR1 * n of a vertex without any scaling.
  int64_t plain(int vx, int vz) {
    gte_set_display_aspect(4, 3);
    return int64_t(project(vx, vz)) - kOfx;
  }
  static void stats(uint32_t* mn, uint32_t* mx, uint32_t* n, uint32_t* far) { gte_ws_get_sz_stats(mn, mx, n, far); }
};

TEST_F(GtePrecision, AspectAndDomeRatiosScaleProjectedX) {
  const int64_t p = plain(100, 500), pf = plain(100, 1000);
  ASSERT_GT(p, 0);
  struct Case {
    int num, den;
    int64_t mul, div;
  } aspects[] = {{16, 9, 3, 4}, {4, 3, 1, 1}, {0, 9, 1, 1}, {21, 9, 4, 7}, {16, -1, 1, 1}};
  for (const auto& a : aspects) {
    SCOPED_TRACE(testing::Message() << a.num << ":" << a.den);
    gte_set_display_aspect(a.num, a.den);
    EXPECT_EQ(project(100, 500) - kOfx, p * a.mul / a.div);
  }
  // Dome expansion widens far vertices on a plain 4:3 projection.
  gte_set_display_aspect(4, 3);
  gte_ws_set_dome_expand(1, 16, 9);
  EXPECT_EQ(project(100, 1000) - kOfx, pf * 48 / 36);
  EXPECT_EQ(project(100, 500) - kOfx, p);  // near: unscaled
  gte_ws_set_dome_expand(1, 4, 3);         // the ratio must exceed 1
  EXPECT_EQ(project(100, 1000) - kOfx, pf);
  // The integer result follows the scaled position.
  gte_set_display_aspect(16, 9);
  project(100, 500);
  EXPECT_EQ(int16_t(cpu.gte_data[14] & 0xFFFF), int16_t((kOfx + p * 3 / 4) >> 16));
}

TEST_F(GtePrecision, FarThresholdSuppressesScalingAndCountsDepths) {
  const int64_t p899 = plain(100, 899), p900 = plain(100, 900);
  gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
  for (int dome : {0, 1}) {
    SCOPED_TRACE(dome ? "dome expansion on" : "dome expansion off");
    gte_set_display_aspect(16, 9);
    ASSERT_EQ(gpu_ws_present_native_43(), 0);
    gte_ws_set_dome_expand(dome, 16, 9);
    EXPECT_EQ(gte_ws_set_suppress(7), 1);
    gte_ws_set_far_threshold(900);
    EXPECT_EQ(gte_ws_get_far_threshold(), 900);
    EXPECT_EQ(project(100, 899) - kOfx, p899 * 3 / 4);
    EXPECT_EQ(project(100, 900) - kOfx, dome ? p900 * 48 / 36 : p900);
    uint32_t mn = 1, mx = 1, n = 0, far = 0;
    stats(&mn, &mx, &n, &far);
    EXPECT_EQ(mn, 899u);
    EXPECT_EQ(mx, 900u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(far, 1u);
    // Read resets them.
    stats(&mn, &mx, &n, &far);
    EXPECT_EQ(mn + mx + n + far, 0u);
  }
  // Inside a GTE replay nothing is recorded.
  ASSERT_EQ(gte_replay_side_effects_begin(), 1);
  gte_write_data(&cpu, 0, pack(100, 0));
  gte_write_data(&cpu, 1, 950);
  gte_execute(&cpu, 0x00080001u);
  gte_replay_side_effects_end();
  uint32_t n = 9;
  stats(nullptr, nullptr, &n, nullptr);
  EXPECT_EQ(n, 0u);
}

TEST_F(GtePrecision, NativeFramesAndDomeSitesStayUnscaled) {
  const int64_t p = plain(100, 500);
  gte_set_display_aspect(16, 9);
  // A widescreen mode whose frame is shown as plain 4:3.
  gpu_ws_configure(16, 9, 0, 0, 1);
  ASSERT_EQ(gpu_ws_present_native_43(), 1);
  EXPECT_EQ(project(100, 500) - kOfx, p);
  gpu_ws_set_full_2d(1);
  ASSERT_EQ(gpu_ws_present_native_43(), 0);
  EXPECT_EQ(project(100, 500) - kOfx, p * 3 / 4);
  // A configured dome site is the call into the projecting routine: it
  // matches when r31 at the projection is the site + 8, in any address form.
  const uint32_t site = 0x80012340u;
  gte_ws_configure_dome_sites(&site, 1);
  EXPECT_EQ(project(100, 500) - kOfx, p * 3 / 4);
  for (uint32_t ra : {site + 8, (site + 8) & 0x1FFFFFFFu, (site + 8) | 0xA0000000u}) {
    cpu.gpr[31] = ra;
    EXPECT_EQ(project(100, 500) - kOfx, p) << std::hex << ra;
  }
  cpu.gpr[31] = site + 12;
  EXPECT_EQ(project(100, 500) - kOfx, p * 3 / 4);
}

TEST_F(GtePrecision, DomeProbeKeepsFortyEightCallers) {
  gte_dome_probe(1, 1000);
  for (uint32_t i = 0; i < 49; ++i) {
    cpu.gpr[31] = 0x80020000u + 8 * i;
    project(10, 1200);
  }
  cpu.gpr[31] = 0x80020000u;
  project(10, 1500);
  project(10, 999);  // below the threshold
  int32_t pcs[64], counts[64], max_sz[64];
  ASSERT_EQ(gte_dome_probe_dump(pcs, counts, max_sz, 64), 48);
  EXPECT_EQ(uint32_t(pcs[0]), 0x80020000u);
  EXPECT_EQ(counts[0], 2);
  EXPECT_EQ(max_sz[0], 1500);
  EXPECT_EQ(uint32_t(pcs[47]), 0x80020000u + 8 * 47);
  EXPECT_EQ(counts[47], 1);
  EXPECT_EQ(gte_dome_probe_dump(pcs, counts, max_sz, 5), 5);
  EXPECT_EQ(gte_dome_probe_dump(pcs, counts, max_sz, 0), 0);
  // Off keeps the entries; on clears them.
  gte_dome_probe(0, 0);
  EXPECT_EQ(gte_dome_probe_dump(pcs, counts, max_sz, 64), 48);
  gte_dome_probe(1, 0);
  EXPECT_EQ(gte_dome_probe_dump(pcs, counts, max_sz, 64), 0);
}

TEST_F(GtePrecision, CorrectionCacheRemembersPreciseProjections) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(gte_geometry_correction_enabled(), 1u);
  uint32_t lookups = 9, hits = 9, unrec = 9, ambig = 9;
  gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
  EXPECT_EQ(lookups + hits + unrec + ambig, 0u);

  const int32_t x = project(37, 700, 11);
  const uint32_t word = cpu.gte_data[14];
  int32_t cx = 0, cy = 0;
  ASSERT_EQ(gte_geometry_correction_lookup(word, &cx, &cy), 1);
  EXPECT_EQ(cx, x);
  EXPECT_NE(cx & 0xFFFF, 0);  // a fractional position

  // The same integer position from a different precise one: ambiguous.
  gte_write_ctrl(&cpu, 24, uint32_t(kOfx + 1));
  project(37, 700, 11);
  ASSERT_EQ(cpu.gte_data[14], word);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &cx, &cy), 0);
  gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
  EXPECT_EQ(ambig, 1u);
  // ... until the generation advances, after which the cell is stale.
  gte_precision_timeline_invalidate();
  EXPECT_EQ(gte_geometry_correction_lookup(word, &cx, &cy), 0);
  gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
  EXPECT_EQ(unrec, 1u);
  EXPECT_EQ(lookups, 3u);
  EXPECT_EQ(gte_geometry_correction_hits(), 1u);

  // Saturated positions are not cached.
  gte_write_ctrl(&cpu, 24, uint32_t(1023 << 16));
  project(500, 300);
  const uint32_t edge = cpu.gte_data[14];
  ASSERT_EQ(int16_t(edge & 0xFFFF), 1023);
  EXPECT_EQ(gte_geometry_correction_lookup(edge, &cx, &cy), 0);
  gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
  EXPECT_EQ(unrec, 2u);

  // Words outside -1024..1023 answer 0 uncounted.
  EXPECT_EQ(gte_geometry_correction_lookup(pack(1024, 0), &cx, &cy), 0);
  EXPECT_EQ(gte_geometry_correction_lookup(0x8000u, &cx, &cy), 0);
  uint32_t after = 0;
  gte_geometry_correction_stats(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, lookups);

  // Nothing is stored or answered inside a speculative section, and an
  // invalidation there waits for the outermost end.
  gte_write_ctrl(&cpu, 24, uint32_t(kOfx));
  const uint32_t gen = gte_precision_generation();
  gte_precision_speculative_begin();
  gte_precision_speculative_begin();
  project(-50, 600, 20);
  const uint32_t spec_word = cpu.gte_data[14];
  EXPECT_EQ(gte_geometry_correction_lookup(spec_word, &cx, &cy), 0);
  gte_precision_timeline_invalidate();
  gte_precision_speculative_end();
  EXPECT_EQ(gte_precision_generation(), gen);
  gte_precision_speculative_end();
  EXPECT_EQ(gte_precision_generation(), gen + 1);
  gte_precision_speculative_end();  // not open: nothing
  EXPECT_EQ(gte_precision_generation(), gen + 1);
  EXPECT_EQ(gte_geometry_correction_lookup(spec_word, &cx, &cy), 0);
  gte_geometry_correction_stats(&after, nullptr, nullptr, nullptr);
  EXPECT_EQ(after, lookups + 1);
}

TEST_F(GtePrecision, GenerationWrapClearsTheCache) {
  gte_geometry_correction_set(1);
  G::s_geom_generation = 1;
  project(37, 700, 11);
  const uint32_t word = cpu.gte_data[14];
  int32_t cx = 0, cy = 0;
  ASSERT_EQ(gte_geometry_correction_lookup(word, &cx, &cy), 1);
  G::s_geom_generation = 0xFFFFFFFFu;
  gte_precision_timeline_invalidate();
  EXPECT_EQ(gte_precision_generation(), 1u);
  EXPECT_EQ(gte_geometry_correction_lookup(word, &cx, &cy), 0);
}

TEST_F(GtePrecision, PreciseNclipDecidesTheFacingBranch) {
  auto nclip = [&](int x0, int y0, int x1, int y1, int x2, int y2, const double* precise) {
    gte_write_data(&cpu, 12, pack(x0, y0));
    gte_write_data(&cpu, 13, pack(x1, y1));
    gte_write_data(&cpu, 14, pack(x2, y2));
    const int xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    if (precise)
      for (uint32_t i = 0; i < 3; ++i)
        pgxp_test_seed_gte_sxy(i, pack(xs[i], ys[i]), fx(precise[2 * i]), fx(precise[2 * i + 1]), 0, 1);
    gte_execute(&cpu, 0x00000006u);
    return cpu.gte_data[24];
  };
  uint64_t hits = 0, fallbacks = 0, dis = 0;
  const double flat_bent[6] = {0, 0, 10, 0.5, 20, 0}, agree[6] = {0, 0, 10.25, 0, 0, 10.5};

  // Wish off: plain sign, nothing counted.
  project(10, 500);  // the frame's first projection asks for the wish
  EXPECT_EQ(nclip(0, 0, 10, 0, 20, 0, flat_bent), 0u);
  EXPECT_EQ(gte_nclip_precise_bltz(0), 0u);
  gte_nclip_precise_stats(&hits, &fallbacks, &dis);
  EXPECT_EQ(hits + fallbacks + dis, 0u);

  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  gpu_ws_set_precise_nclip(1);
  ASSERT_EQ(gpu_ws_precise_nclip_enabled(), 1);
  ++s_frame_count;  // asked at the first projection of each frame
  project(10, 500);
  // Collinear on the integer grid, clockwise at sub-pixel precision.
  EXPECT_EQ(nclip(0, 0, 10, 0, 20, 0, flat_bent), 0u);
  EXPECT_EQ(gte_nclip_precise_bltz(0), 1u);
  EXPECT_EQ(gte_nclip_precise_bltz(5), 0u);            // not the last MAC0: its sign bit
  EXPECT_EQ(gte_nclip_precise_bltz(0x80000000u), 1u);  // likewise
  gte_nclip_precise_stats(&hits, &fallbacks, &dis);
  EXPECT_EQ(hits, 1u);
  EXPECT_EQ(dis, 1u);
  // Agreeing signs.
  const uint32_t mac0 = nclip(0, 0, 10, 0, 0, 10, agree);
  EXPECT_EQ(int32_t(mac0), 100);
  EXPECT_EQ(gte_nclip_precise_bltz(mac0), 0u);
  gte_nclip_precise_stats(&hits, &fallbacks, &dis);
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(dis, 1u);
  // Shadows that do not describe the words: a fallback, the plain sign.
  nclip(0, 0, 10, 0, 20, 0, nullptr);
  EXPECT_EQ(gte_nclip_precise_bltz(0), 0u);
  gte_nclip_precise_stats(&hits, &fallbacks, &dis);
  EXPECT_EQ(fallbacks, 1u);
  // A speculative section: nothing counted.
  gte_precision_speculative_begin();
  nclip(0, 0, 10, 0, 20, 0, flat_bent);
  gte_precision_speculative_end();
  uint64_t h2 = 0, f2 = 0;
  gte_nclip_precise_stats(&h2, &f2, nullptr);
  EXPECT_EQ(h2, hits);
  EXPECT_EQ(f2, fallbacks);
}

TEST_F(GtePrecision, ScreenShadowsArePushedWhileSomeoneReadsThem) {
  auto produced = [] {
    PgxpStats st{};
    pgxp_get_stats(&st);
    return st.produced;
  };
  uint64_t before = produced();
  project(10, 500);
  EXPECT_EQ(produced(), before + 1);  // PGXP on
  pgxp_set_enabled(0);
  before = produced();
  project(10, 500);
  EXPECT_EQ(produced(), before);  // nobody reads them
  // The precise n-clip wish, seen at the frame's first projection, brings
  // them back.
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  gpu_ws_set_precise_nclip(1);
  project(10, 500);
  EXPECT_EQ(produced(), before);  // still this frame
  ++s_frame_count;
  project(10, 500);
  EXPECT_EQ(produced(), before + 1);
  int32_t x = 0, y = 0;
  EXPECT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
}

TEST_F(GtePrecision, DiagnosticsRecordNothing) {
  char buf[8] = "xxxxxxx";
  EXPECT_EQ(gte_rtp_ring_total() + gte_latch_total() + gte_intpl_ring_total(), 0u);
  for (auto f : {gte_rtp_ring_dump_json, gte_latch_dump_json, gte_intpl_ring_dump_json, gte_fstat_dump_json}) {
    buf[0] = 'x';
    EXPECT_EQ(f(buf, sizeof buf), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(f(nullptr, 4), 0);
    buf[0] = 'x';
    EXPECT_EQ(f(buf, 0), 0);
    EXPECT_EQ(buf[0], 'x');
  }
}

}  // namespace
