// PGXP shadows: the load, store, COP2 and multiply hooks as the interpreter
// calls them with encoded instruction words, the GPU's vertex lookup, the
// generation and suppression rules, and the switches.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/gte/gte.h"
#include "core/gte/pgxp.h"
#include "core/gte/pgxp_shadow.h"

using namespace Tarnwheel::Pgxp;

// Lets a test make the precision tables' allocation fail.
static bool g_fail_table_alloc = false;
// The GPU decides from texture correction, geometry correction and precise
// n-clip whether PGXP runs (tested with the GPU); here the core's own
// switches are tested alone, so that decision is left out.
extern "C" void __wrap_gpu_pgxp_rederive_enable(void) {}

extern "C" void* __real_precision_table_alloc(size_t bytes);
extern "C" void* __wrap_precision_table_alloc(size_t bytes) {
  return g_fail_table_alloc ? nullptr : __real_precision_table_alloc(bytes);
}

namespace {

constexpr uint32_t kRam = 0x80010000u, kRam2 = 0x80010100u, kScratch = 0x1F800010u, kIo = 0x1F801810u;

uint32_t itype(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm) {
  return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFFu);
}
uint32_t cop2(uint32_t sub, uint32_t rt, uint32_t rd) { return 0x12u << 26 | sub << 21 | rt << 16 | rd << 11; }
constexpr uint32_t LW = 0x23, LH = 0x21, LHU = 0x25, LB = 0x20, SW = 0x2B, SH = 0x29, SB = 0x28, SWL = 0x2A,
                   LWC2 = 0x32, SWC2 = 0x3A;

uint32_t pack(int x, int y) { return uint32_t(uint16_t(y)) << 16 | uint16_t(x); }
int32_t fx(double v) { return int32_t(v * 65536.0); }

// A precise shadow for word (from x, y in pixels).
PGXPValue precise(uint32_t word, double x, double y, uint16_t z = 0) {
  return PGXPValue{fx(x), fx(y), z, uint16_t(z ? 7 : 3), word, s_gen};
}

class Pgxp : public ::testing::Test {
 protected:
  void SetUp() override {
    while (pgxp_test_suppress_depth() > 0) pgxp_suppress_end();
    pgxp_set_enabled(1);
    ASSERT_EQ(pgxp_enabled(), 1);
    pgxp_invalidate_all();
    pgxp_set_cpu_mode(0);
    pgxp_set_tolerance(0.5f);
    gte_geometry_correction_set(0);
  }
  void TearDown() override { pgxp_set_tolerance(0.5f); }
  static PGXPValue& mem(uint32_t a) { return *memory_shadow(a); }
  static PgxpStats stats() {
    PgxpStats s{};
    pgxp_get_stats(&s);
    return s;
  }
};

TEST_F(Pgxp, LoadsGiveTheRegisterTheWordsShadowOrAnInvalidOne) {
  const uint32_t w = pack(100, 50);
  struct Case {
    const char* what;
    uint32_t op, address, value;
    bool seed_current;
    uint16_t flags;
    int32_t x, y;
  } cases[] = {
      {"LW of a current word copies x, y, z", LW, kRam, w, true, 7, fx(100.25), fx(50.5)},
      {"LW from the scratchpad", LW, kScratch, w, true, 7, fx(100.25), fx(50.5)},
      {"LW of a stale word", LW, kRam, w, false, 0, 0, 0},
      {"LW from an I/O address", LW, kIo, w, true, 0, 0, 0},
      {"LW of a word whose low half changed keeps y only", LW, kRam, pack(101, 50), true, 2, fx(100.25), fx(50.5)},
      {"LH of the low half", LH, kRam, 100, true, 3, fx(100.25), 0},
      {"LHU of the high half", LHU, kRam + 2, 50, true, 3, fx(50.5), 0},
      {"LH of a half that differs: high exact only", LH, kRam, 99, true, 2, 0, 0},
      {"LH of a negative half: high half exact -1", LH, kRam2, 0xFFFFFFF0u, false, 2, 0, int32_t(0xFFFF0000u)},
      {"LB", LB, kRam, 100, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pgxp_invalidate_all();
    if (c.seed_current) {
      if (PGXPValue* m = memory_shadow(c.address)) *m = precise(w, 100.25, 50.5, 300);
    }
    psx_pgxp_load(nullptr, itype(c.op, 4, 9, 0), c.address, c.value);
    const PGXPValue& r = s_gpr[9];
    EXPECT_TRUE(current(r));
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.flags, c.flags);
    if (c.flags & kX) {
      EXPECT_EQ(r.x, c.x);
    }
    if (c.flags & kY) {
      EXPECT_EQ(r.y, c.y);
    }
  }
  // A load into r0 changes no shadow.
  s_gpr[0] = PGXPValue{};
  psx_pgxp_load(nullptr, itype(LW, 4, 0, 0), kRam, w);
  EXPECT_FALSE(current(s_gpr[0]));
}

TEST_F(Pgxp, StoresFollowTheRegisterIntoMemory) {
  const uint32_t w = pack(100, 50);
  // SW of a precise register; SW from r0; SW to I/O is not tracked.
  s_gpr[9] = precise(w, 100.25, 50.5, 300);
  psx_pgxp_store(nullptr, itype(SW, 4, 9, 0), kRam, w);
  EXPECT_EQ(mem(kRam).flags, 7);
  EXPECT_EQ(mem(kRam).x, fx(100.25));
  psx_pgxp_store(nullptr, itype(SW, 4, 0, 0), kRam, 0);
  EXPECT_TRUE(current(mem(kRam)));
  EXPECT_EQ(mem(kRam).flags, 0);
  EXPECT_EQ(memory_shadow(kIo), nullptr);
  psx_pgxp_store(nullptr, itype(SW, 4, 9, 0), kIo, w);  // ignored, no crash

  // SH of the register's low half into the high half of a word moves x into y.
  pgxp_invalidate_all();
  s_gpr[9] = precise(pack(50, 7), 50.75, 7.0);
  psx_pgxp_store(nullptr, itype(SH, 4, 9, 2), kRam + 2, 50);
  EXPECT_EQ(mem(kRam).value, 50u << 16);
  EXPECT_EQ(mem(kRam).flags, kY);
  EXPECT_EQ(mem(kRam).y, fx(50.75));
  // ... then the low half from another register completes the word.
  s_gpr[10] = precise(pack(100, 0), 100.25, 0.0);
  psx_pgxp_store(nullptr, itype(SH, 4, 10, 0), kRam, 100);
  EXPECT_EQ(mem(kRam).value, pack(100, 50));
  EXPECT_EQ(mem(kRam).flags, kX | kY);
  EXPECT_EQ(mem(kRam).x, fx(100.25));
  // SH of a half that does not match the register's shadow clears that half.
  s_gpr[11] = precise(pack(3, 0), 3.5, 0.0);
  psx_pgxp_store(nullptr, itype(SH, 4, 11, 0), kRam, 4);
  EXPECT_EQ(mem(kRam).flags, kY);

  // SB into a shadowed word clears the half it touches and the depth.
  mem(kRam2) = precise(w, 100.25, 50.5, 300);
  psx_pgxp_store(nullptr, itype(SB, 4, 9, 3), kRam2 + 3, 0x12);
  EXPECT_EQ(mem(kRam2).flags, kX);
  EXPECT_EQ(mem(kRam2).value, (w & 0x00FFFFFFu) | 0x12000000u);
  EXPECT_EQ(mem(kRam2).z, 0);
  // SB into a stale word leaves it alone.
  pgxp_invalidate_all();
  psx_pgxp_store(nullptr, itype(SB, 4, 9, 0), kRam2, 0x12);
  EXPECT_FALSE(current(mem(kRam2)));

  // SWL/SWR make the word's shadow stale.
  mem(kRam2) = precise(w, 100.25, 50.5);
  psx_pgxp_store(nullptr, itype(SWL, 4, 9, 0), kRam2, w);
  EXPECT_EQ(mem(kRam2).gen, 0u);
}

TEST_F(Pgxp, Cop2TransfersAndMultipliesMoveShadowsBetweenRegisterSets) {
  const uint32_t w = pack(100, 50);
  // LWC2 from a shadowed word, then from I/O.
  mem(kRam) = precise(w, 100.25, 50.5, 300);
  psx_pgxp_cop2(nullptr, itype(LWC2, 4, 13, 0), w, kRam);
  EXPECT_EQ(gte_shadow(13).flags, 7);
  EXPECT_EQ(gte_shadow(13).y, fx(50.5));
  psx_pgxp_cop2(nullptr, itype(LWC2, 4, 13, 0), w, kIo);
  EXPECT_EQ(gte_shadow(13).flags, 0);
  // SWC2: copy of a current GTE register; a stale one leaves an invalid word.
  gte_shadow_slot(14) = precise(w, 100.25, 50.5, 300);
  psx_pgxp_cop2(nullptr, itype(SWC2, 4, 14, 0), w, kRam2);
  EXPECT_EQ(mem(kRam2).flags, 7);
  gte_shadow_slot(14).gen = 0;
  psx_pgxp_cop2(nullptr, itype(SWC2, 4, 14, 0), w, kRam2);
  EXPECT_TRUE(current(mem(kRam2)));
  EXPECT_EQ(mem(kRam2).flags, 0);
  // MFC2, CFC2, MTC2.
  gte_shadow_slot(12) = precise(w, 100.25, 50.5);
  psx_pgxp_cop2(nullptr, cop2(0, 8, 12), w, 0);
  EXPECT_EQ(s_gpr[8].flags, 3);
  EXPECT_EQ(s_gpr[8].x, fx(100.25));
  psx_pgxp_cop2(nullptr, cop2(2, 8, 12), w, 0);
  EXPECT_EQ(s_gpr[8].flags, 0);
  s_gpr[9] = precise(w, 1.5, 2.5);
  psx_pgxp_cop2(nullptr, cop2(4, 9, 0), w, 0);
  EXPECT_EQ(gte_shadow(0).flags, 3);
  psx_pgxp_cop2(nullptr, cop2(4, 0, 1), 0, 0);
  EXPECT_TRUE(current(gte_shadow(1)));
  EXPECT_EQ(gte_shadow(1).flags, 0);
  // Multiply and divide leave HI and LO invalid.
  s_gpr[kHi] = precise(1, 1.5, 0);
  psx_pgxp_muldiv(nullptr, 0x18, 7, 8, 1, 2);
  EXPECT_EQ(s_gpr[kHi].flags, 0);
  EXPECT_EQ(s_gpr[kHi].value, 7u);
  EXPECT_EQ(s_gpr[kLo].value, 8u);
}

TEST_F(Pgxp, HooksDoNothingWhileInactive) {
  const uint32_t w = pack(100, 50);
  s_gpr[9] = precise(w, 100.25, 50.5);
  pgxp_suppress_begin();
  EXPECT_EQ(g_pgxp_active, 0);
  psx_pgxp_store(nullptr, itype(SW, 4, 9, 0), kRam, w);
  psx_pgxp_load(nullptr, itype(LW, 4, 10, 0), kRam, w);
  pgxp_suppress_end();
  EXPECT_FALSE(current(mem(kRam)));
  EXPECT_FALSE(current(s_gpr[10]));
}

TEST_F(Pgxp, AGteWordKeepsItsPrecisionThroughSwc2LwSwToTheGpu) {
  pgxp_gte_push_sxy(fx(100.25), fx(50.375), 777, pack(100, 50));
  EXPECT_EQ(gte_shadow(14).flags, 7);
  gte_precision_store_word(kRam, 14);
  psx_pgxp_load(nullptr, itype(LW, 4, 9, 0), kRam, pack(100, 50));
  psx_pgxp_store(nullptr, itype(SW, 4, 9, 0), kRam2, pack(100, 50));
  int32_t x = 0, y = 0;
  uint16_t z = 0;
  EXPECT_EQ(pgxp_get_precise_vertex(kRam2 & 0x1FFFFFFFu, pack(100, 50), 100, 50, &x, &y, &z), 2);
  EXPECT_EQ(x, fx(100.25));
  EXPECT_EQ(y, fx(50.375));
  EXPECT_EQ(z, 777);
  EXPECT_EQ(gte_precision_load_word(kRam2, pack(100, 50), &x, &y, &z), 1);
  EXPECT_GE(stats().swc2_stores, 1u);
}

TEST_F(Pgxp, VertexLookupChecksAgreementWithTheIntegerPosition) {
  const uint32_t w = pack(100, 50);
  struct Case {
    const char* what;
    PGXPValue shadow;
    uint32_t word;
    float tolerance;
    int result;
    uint64_t PgxpStats::*counter;
  } cases[] = {
      {"accepted", precise(w, 100.25, 50.5, 9), w, 0.5f, 2, &PgxpStats::dataflow_hit},
      {"fraction 0.6 over tolerance 0.5", precise(w, 100.6, 50.0), w, 0.5f, 0, &PgxpStats::tolerance_reject},
      {"fraction 0.6 with the test off", precise(w, 100.6, 50.0), w, -1.0f, 2, &PgxpStats::dataflow_hit},
      {"exactly at the tolerance", precise(w, 100.5, 50.5), w, 0.5f, 2, &PgxpStats::dataflow_hit},
      {"word differs from the shadow", precise(pack(101, 50), 101.25, 50.5), w, 0.5f, 0, &PgxpStats::value_mismatch},
      {"precise position truncates elsewhere", precise(w, 99.75, 50.5), w, 0.5f, 0, &PgxpStats::trunc_reject},
      {"only y valid", PGXPValue{0, fx(50.5), 0, kY, w, 0}, w, 0.5f, 0, &PgxpStats::value_mismatch},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    pgxp_set_tolerance(c.tolerance);
    if (c.shadow.gen == 0) c.shadow.gen = s_gen;
    mem(kRam) = c.shadow;
    const PgxpStats before = stats();
    int32_t x = 1, y = 1;
    uint16_t z = 1;
    EXPECT_EQ(pgxp_get_precise_vertex(kRam & 0x1FFFFFu, c.word, 100, 50, &x, &y, &z), c.result);
    const PgxpStats after = stats();
    EXPECT_EQ(after.*(c.counter), before.*(c.counter) + 1);
    EXPECT_EQ(after.lookups, before.lookups + 1);
    if (c.result == 0) {
      EXPECT_EQ(after.native, before.native + 1);
      EXPECT_EQ(x, 100 << 16);
      EXPECT_EQ(y, 50 << 16);
      EXPECT_EQ(z, 0);
    } else {
      EXPECT_EQ(x, c.shadow.x);
      EXPECT_EQ(after.w_valid, before.w_valid + (c.shadow.z ? 1 : 0));
    }
  }
}

TEST_F(Pgxp, WordsWithoutAShadowGoToTheGeometryCache) {
  gte_geometry_correction_set(1);
  ASSERT_EQ(gte_geometry_correction_enabled(), 1u);
  // A projection whose precise position the cache keeps.
  CPUState cpu{};
  gte_write_ctrl(&cpu, 24, uint32_t(fx(160.375)));  // OFX
  gte_write_ctrl(&cpu, 25, uint32_t(fx(120.25)));   // OFY
  gte_write_ctrl(&cpu, 26, 200);                   // H
  gte_write_data(&cpu, 0, 0);
  gte_write_data(&cpu, 1, 1000);
  gte_execute(&cpu, 0x00080001u);  // RTPS: (160.375, 120.25)
  const uint32_t word = cpu.gte_data[14];
  ASSERT_EQ(word, pack(160, 120));
  const PgxpStats before = stats();
  int32_t x = 0, y = 0;
  uint16_t z = 5;
  for (uint32_t address : {0xFFFFFFFFu, kIo}) {
    EXPECT_EQ(pgxp_get_precise_vertex(address, word, 160, 120, &x, &y, &z), 1);
    EXPECT_EQ(x, fx(160.375));
    EXPECT_EQ(y, fx(120.25));
    EXPECT_EQ(z, 0);
  }
  EXPECT_EQ(stats().fallback_hit, before.fallback_hit + 2);
  gte_geometry_correction_set(0);
  EXPECT_EQ(pgxp_get_precise_vertex(0xFFFFFFFFu, word, 160, 120, &x, &y, &z), 0);
}

TEST_F(Pgxp, GenerationWrapClearsEveryShadow) {
  mem(kRam) = precise(1, 1.5, 2.5);
  s_gpr[3] = precise(1, 1.5, 2.5);
  gte_shadow_slot(12) = precise(1, 1.5, 2.5);
  pgxp_test_set_generation(0xFFFFFFFFu);
  mem(kScratch) = precise(1, 1.5, 2.5);  // written in generation 0xFFFFFFFF
  pgxp_invalidate_all();
  EXPECT_EQ(pgxp_test_generation(), 1u);
  const PGXPValue* shadows[] = {&mem(kRam), &mem(kScratch), &s_gpr[3], &gte_shadow(12)};
  for (const PGXPValue* v : shadows) {
    EXPECT_EQ(v->gen, 0u);
    EXPECT_EQ(v->x, 0);
    EXPECT_EQ(v->value, 0u);
  }
}

TEST_F(Pgxp, NestedSuppressionDefersInvalidationToTheOutermostEnd) {
  const uint32_t g = pgxp_test_generation();
  EXPECT_EQ(pgxp_suppress_begin(), 0);
  EXPECT_EQ(pgxp_suppress_begin(), 0);
  EXPECT_EQ(pgxp_test_active(), 0);
  pgxp_invalidate_all();
  pgxp_gte_reg_written(12, 5);  // ignored while suppressed
  EXPECT_EQ(pgxp_test_generation(), g);
  pgxp_suppress_end();
  EXPECT_EQ(pgxp_test_generation(), g);
  EXPECT_EQ(pgxp_test_active(), 0);
  pgxp_suppress_end();
  EXPECT_EQ(pgxp_test_generation(), g + 1);
  EXPECT_EQ(pgxp_test_active(), 1);
  pgxp_suppress_end();  // depth 0: nothing
  EXPECT_EQ(pgxp_test_suppress_depth(), 0);
  // Switching off inside a section defers too.
  pgxp_suppress_begin();
  pgxp_set_enabled(0);
  EXPECT_EQ(pgxp_test_generation(), g + 1);
  pgxp_suppress_end();
  EXPECT_EQ(pgxp_test_generation(), g + 2);
  EXPECT_EQ(pgxp_test_active(), 0);
}

TEST_F(Pgxp, GteSideKeepsTheScreenFifoShadows) {
  pgxp_gte_push_sxy(fx(1.5), fx(2.5), 0, pack(1, 2));
  pgxp_gte_push_sxy(fx(3.5), fx(4.5), 10, pack(3, 4));
  pgxp_gte_push_sxy(fx(5.5), fx(6.5), 20, pack(5, 6));
  int32_t x = 0, y = 0;
  EXPECT_EQ(pgxp_get_gte_sxy(0, &x, &y), 1);
  EXPECT_EQ(x, fx(1.5));
  EXPECT_EQ(gte_shadow(12).flags, 3);
  EXPECT_EQ(gte_shadow(13).flags, 7);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(2, pack(5, 6), 1, &x, &y), 1);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(2, pack(5, 7), 1, &x, &y), 0);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(2, pack(5, 7), 0, &x, &y), 1);
  EXPECT_EQ(pgxp_get_gte_sxy_checked(4, 0, 0, &x, &y), 0);
  // An SXYP write (through the GTE) invalidates 14 and 15 and leaves 12, 13
  // describing the words they described.
  CPUState cpu{};
  gte_write_data(&cpu, 15, pack(9, 9));
  uint32_t word = 0;
  int valid = 0;
  pgxp_test_get_gte_sxy(2, &word, nullptr, nullptr, nullptr, &valid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(word, pack(9, 9));
  pgxp_test_get_gte_sxy(0, &word, &x, nullptr, nullptr, &valid);
  EXPECT_EQ(valid, 1);
  EXPECT_EQ(word, pack(1, 2));
  // GTE register writes reach the shadow even with PGXP off.
  pgxp_set_enabled(0);
  pgxp_test_seed_gte_sxy(0, pack(1, 2), fx(1.5), fx(2.5), 0, 1);
  gte_write_data(&cpu, 12, pack(7, 7));
  pgxp_test_get_gte_sxy(0, &word, nullptr, nullptr, nullptr, &valid);
  EXPECT_EQ(valid, 0);
  EXPECT_EQ(word, pack(7, 7));
  // A precise word is only answered while PGXP is on.
  mem(kRam) = precise(pack(1, 2), 1.5, 2.5, 9);
  EXPECT_EQ(pgxp_load_precise_word(kRam, pack(1, 2), &x, &y, nullptr), 0);
  pgxp_set_enabled(1);
}

TEST_F(Pgxp, SwitchesReportTheirSettings) {
  EXPECT_EQ(pgxp_set_cpu_mode(5), 1);
  EXPECT_EQ(pgxp_cpu_mode(), 1);
  EXPECT_EQ(pgxp_set_cpu_mode(0), 0);
  pgxp_set_tolerance(-1.0f);
  EXPECT_EQ(pgxp_tolerance(), -1.0f);
  EXPECT_EQ(pgxp_hooks_table.load, &psx_pgxp_load);
  EXPECT_EQ(pgxp_hooks_table.cop2, &psx_pgxp_cop2);
  // Enabling twice changes nothing; the generation moves only on a change.
  const uint32_t g = pgxp_test_generation();
  pgxp_set_enabled(1);
  EXPECT_EQ(pgxp_test_generation(), g);
}

// In a child process, because the RAM shadows once allocated stay for the
// process: before they exist, SWC2 of a projected word and every memory
// shadow access do nothing, and a failed allocation leaves PGXP off.
int fresh_process_checks() {
  bool ok = pgxp_enabled() == 0;
  pgxp_gte_push_sxy(fx(1.5), fx(2.5), 9, pack(1, 2));
  gte_precision_store_word(kRam, 14);
  PgxpStats s{};
  pgxp_get_stats(&s);
  ok = ok && s.swc2_stores == 0 && memory_shadow(kRam) == nullptr;
  int32_t x = 0, y = 0;
  ok = ok && pgxp_load_precise_word(kRam, pack(1, 2), &x, &y, nullptr) == 0;
  g_fail_table_alloc = true;
  pgxp_set_enabled(1);
  ok = ok && pgxp_enabled() == 0 && g_pgxp_active == 0;
  gte_geometry_correction_set(1);
  ok = ok && gte_geometry_correction_enabled() == 0;
  g_fail_table_alloc = false;
  pgxp_set_enabled(1);
  ok = ok && pgxp_enabled() == 1 && g_pgxp_active == 1 && memory_shadow(kRam) != nullptr;
  return ok ? 0 : 1;
}

TEST(PgxpFresh, NoMemoryShadowsBeforeTheFirstEnable) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, not a fork
  EXPECT_EXIT(std::exit(fresh_process_checks()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
