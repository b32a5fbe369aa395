// The widescreen engine's code-site hooks as translated code calls them, the
// automatic recognisers over hand-assembled code, angle widening and the
// aspect cone with its kept-state over guest RAM across frames.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "gpu/widescreen/ws_aspect_cone_math.h"
#include "runcode/interp_widescreen.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/ws_test_support.h"

namespace {

using namespace ws_test;

// Runs the hooks directly, without executing guest code: a test configures the display and site
// tables, calls a hook with the values an instruction would have, and compares the answer with
// worked numbers. Engine state is global, so it is reset both before and after each test; a table
// or margin override left behind would change the results of whatever runs next.
class WsHooks : public gpu_test::GpuTest {
 protected:
  // The display width must be 320 before wide_53, because the expected margins follow from it. The
  // width is set last so that it applies to an engine already put back to its defaults.
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    reset_engine();
    gp1(0x08000001);  // 320 wide
  }
  void TearDown() override {
    reset_engine();
    gpu_test::GpuTest::TearDown();
  }
  // Widening 320 from 4:3 to 16:9 gives 320 * 4/3 = 426 columns, and half of the extra 106 is the
  // margin of 53 on either side.
  static void wide_53() { gpu_ws_configure(16, 9, 0, 0, 2); }
};

TEST_F(WsHooks, HookResultsAtMargin53AndWithoutMargin) {
  // Captureless lambdas convert to plain function pointers, so one row can be evaluated again
  // after the configuration changes. At M = 53, 330 < 320 + 53 holds but 373 < 373 does not; an
  // unsigned range check shifts both sides, so -40 becomes 13 < 426. Depth scales by 4/3 and
  // truncates toward zero (-7 gives -9), while plane_nx scales by 3/4 and rounds down, so -1 stays
  // -1.
  struct Row {
    const char* what;
    int (*fn)();
    int wide, plain;  // at M = 53 (16:9 native wide); with no margin (4:3 stretch)
  } rows[] = {
      {"slti 330<320", [] { return psx_ws_cull_slti(330, 320); }, 1, 0},
      {"slti 373<320", [] { return psx_ws_cull_slti(373, 320); }, 0, 0},
      {"slti_lower -40", [] { return psx_ws_cull_slti_lower(-40, 0); }, 0, 1},
      {"slti_lower -54", [] { return psx_ws_cull_slti_lower(-54, 0); }, 1, 1},
      {"bltz -40", [] { return psx_ws_cull_bltz(-40); }, 0, 1},
      {"bltz -54", [] { return psx_ws_cull_bltz(-54); }, 1, 1},
      {"screen_x -160", [] { return psx_ws_screen_x_bound(-160); }, -213, -160},
      {"screen_x 160", [] { return psx_ws_screen_x_bound(160); }, 213, 160},
      {"screen_x 0", [] { return psx_ws_screen_x_bound(0); }, 0, 0},
      {"player_x 160", [] { return psx_ws_player_x_bound(160); }, 213, 160},
      {"player_x lui", [] { return psx_ws_player_x_bound(160 << 16); }, 213 << 16, 160 << 16},
      {"vxrange 0xFFF0", [] { return psx_ws_cull_vxrange(0xFFF0, 320); }, 1, 0},
      {"vxrange 100", [] { return psx_ws_cull_vxrange(100, 320); }, 1, 1},
      {"sltiu -40", [] { return psx_ws_cull_sltiu(-40, 320); }, 1, 0},
      {"sltiu 400", [] { return psx_ws_cull_sltiu(400, 320); }, 0, 0},
      {"depth -7", [] { return psx_ws_depth_bound(-7); }, -9, -7},
      {"depth -3", [] { return psx_ws_depth_bound(-3); }, -4, -3},
      {"plane_nx 100", [] { return psx_ws_plane_nx(100); }, 75, 100},
      {"plane_nx -1", [] { return psx_ws_plane_nx(-1); }, -1, -1},
      {"xclip 5", [] { return psx_ws_xclip_bound(5); }, 0x7FFFFFFF, 5},
      {"keep_result", [] { return psx_ws_cull_keep_result(0, 7); }, 1, 0},
      {"x_margin", [] { return psx_ws_x_margin(); }, 53, 0},
      {"activation", [] { return psx_ws_activation_margin(); }, 53, 0},
      {"angle_widen 512", [] { return psx_ws_angle_widen(512); }, 604, 512},
  };
  wide_53();
  for (const Row& r : rows) EXPECT_EQ(r.fn(), r.wide) << r.what;
  // With no margin the hooks must reproduce the game's own instruction, so the same rows are run
  // again against the plain column.
  gpu_ws_configure(4, 3, 0, 0, 1);
  gpu_ws_set_full_2d(1);
  for (const Row& r : rows) EXPECT_EQ(r.fn(), r.plain) << r.what;

  // Override 0: the hooks compute with M = 0 instead of the game's value.
  wide_53();
  // An override of 0 is a real margin of zero, unlike -1, which hands control back to the computed
  // value.
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(psx_ws_xclip_bound(5), 5);
  EXPECT_EQ(psx_ws_cull_slti(330, 320), 0);
  // With a margin the second argument would decide and give 0; at M = 0 the first argument, the
  // instruction's own result, stands.
  EXPECT_EQ(psx_ws_cull_keep_result(1, 0), 1);

  // No guest value overflows (the debug build traps signed overflow); what
  // fits keeps its value.
  gpu_ws_set_margin_override(-1);
  // 4/3 of either extreme does not fit in 32 bits, so the result saturates instead of wrapping to
  // the opposite sign.
  EXPECT_EQ(psx_ws_depth_bound(INT_MAX), INT_MAX);
  EXPECT_EQ(psx_ws_depth_bound(INT_MIN), INT_MIN);
  EXPECT_EQ(psx_ws_depth_bound(1 << 20), (1 << 20) * 4 / 3);
  // Three quarters of an int fits in an int, but the product by 3 does not, so the multiplication
  // needs a wider type. INT_MAX gives 1610612735.25, rounded down.
  EXPECT_EQ(psx_ws_plane_nx(INT_MIN), -1610612736);
  EXPECT_EQ(psx_ws_plane_nx(INT_MAX), 1610612735);
  EXPECT_EQ(psx_ws_screen_x_bound(INT_MAX), INT_MAX);
  EXPECT_EQ(psx_ws_player_x_bound(INT_MAX), INT_MAX);
  EXPECT_EQ(psx_ws_cull_slti(INT_MAX, 0xFFFF), 0);
  // The value is taken as 16 bits: 0xFFFF + 53 wraps to 52, which is below 0x7FFF + 106.
  EXPECT_EQ(psx_ws_cull_vxrange(INT_MAX, 0x7FFF), 1);
  // The largest override puts the margin itself at the edge of the range, so sums such as 320 + 2
  // * M exceed 32 bits.
  gpu_ws_set_margin_override(INT_MAX);
  // Both sides wrap modulo 2^32 as the instruction's own sums would.
  EXPECT_EQ(psx_ws_cull_sltiu(0, 320), 0);    // 0x7FFFFFFF < 318
  EXPECT_EQ(psx_ws_cull_vxrange(0, 320), 0);  // 0xFFFF < 318
  // The lower bound is -INT_MAX, one above INT_MIN, so INT_MIN is still culled.
  EXPECT_EQ(psx_ws_cull_bltz(INT_MIN), 1);
  EXPECT_EQ(psx_ws_activation_margin(), INT_MAX);
}

TEST_F(WsHooks, SiteTablesAddressFormsAndCounts) {
  wide_53();
  // The flag must start clear, or the check after the first setter would prove nothing.
  EXPECT_EQ(g_ws_interp_hooks, 0);
  const uint32_t slti_sites[] = {0x80012340u};
  // A null list with a count of 5 is treated as empty, and the single entry in the second list is
  // enough to arm the interpreter's hooks.
  gpu_ws_set_explicit_cull_sites(nullptr, 5, slti_sites, 1, nullptr, 0);
  EXPECT_EQ(g_ws_interp_hooks, 1);
  // KSEG1, KSEG0 and KUSEG addresses name the same physical word, so a site registered in one form
  // must match in the others.
  for (uint32_t pc : {0x80012340u, 0xA0012340u, 0x00012340u})
    EXPECT_EQ(psx_ws_is_cull_slti_site(pc), 1) << std::hex << pc;
  EXPECT_EQ(psx_ws_is_cull_slti_site(0x80012344u), 0);
  EXPECT_EQ(psx_ws_is_cull_bias_site(0x80012340u), 0);

  // Every plain table, its setter and its query.
  struct Table {
    // Pairing the setter with its query lets one loop check that the tables share the same limits.
    void (*set)(const uint32_t*, int);
    int (*is)(uint32_t);
  } tables[] = {
      {gpu_ws_set_slti_lower_cull_sites, psx_ws_is_cull_slti_lower_site},
      {gpu_ws_set_negsub_cull_sites, psx_ws_is_cull_negsub_site},
      {gpu_ws_set_vxrange_cull_sites, psx_ws_is_cull_vxrange_site},
      {gpu_ws_set_depth_cull_sites, psx_ws_is_cull_depth_site},
      {gpu_ws_set_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
      {gpu_ws_set_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
  };
  std::vector<uint32_t> many;
  for (uint32_t i = 0; i < 100; ++i) many.push_back(0x80020000u + 4 * i);
  for (const Table& t : tables) {
    // Entry 63 is the last one stored and entry 64 the first one dropped. The count of -1 that
    // follows empties the table.
    t.set(many.data(), 100);  // cut to 64
    EXPECT_EQ(t.is(0xA0020000u + 4 * 63), 1);
    EXPECT_EQ(t.is(0x80020000u + 4 * 64), 0);
    t.set(many.data(), -1);
    EXPECT_EQ(t.is(0x80020000u), 0);
  }
  // The three lists are bias, slti and range sites. A count of 0 empties the slti table even
  // though its pointer is valid, which removes the site registered above.
  gpu_ws_set_explicit_cull_sites(many.data(), 100, many.data(), 0, many.data(), 2);
  EXPECT_EQ(psx_ws_is_cull_bias_site(0x80020000u + 4 * 63), 1);
  EXPECT_EQ(psx_ws_is_cull_slti_site(0x80012340u), 0);
  EXPECT_EQ(psx_ws_is_cull_range_site(0x80020004u), 1);
  EXPECT_EQ(psx_ws_is_cull_range_site(0x80020008u), 0);

  // Keep and signed x-bound sites match the instruction word too.
  const uint32_t keep_addr[] = {0x80012000u, 0x80012004u};
  const uint32_t keep_word[] = {slti(2, 4, 320), sltiu(3, 5, 16)};
  const uint32_t keep_res[] = {5, 0};
  // Matching the word as well as the address keeps a hook from firing when other code is loaded at
  // the same place.
  gpu_ws_set_cull_keep_sites(keep_addr, keep_word, keep_res, 2);
  int out = -7;
  EXPECT_EQ(psx_ws_cull_keep_site(0xA0012000u, slti(2, 4, 321), 0, &out), 0);
  EXPECT_EQ(out, -7) << "another word is not the site";
  EXPECT_EQ(psx_ws_cull_keep_site(0xA0012000u, keep_word[0], 0, &out), 1);
  EXPECT_EQ(out, 1) << "keep stored as a flag";
  EXPECT_EQ(psx_ws_cull_keep_site(0x80012004u, keep_word[1], 1, &out), 1);
  EXPECT_EQ(out, 0);
  // A null output pointer turns the call into a query for whether the site matches.
  EXPECT_EQ(psx_ws_cull_keep_site(0x80012004u, keep_word[1], 1, nullptr), 1);
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(psx_ws_cull_keep_site(0x80012000u, keep_word[0], 0, &out), 1);
  EXPECT_EQ(out, 0) << "no margin: the instruction's own result";
  gpu_ws_set_margin_override(-1);

  const uint32_t xb_addr[] = {0x80013000u};
  const uint32_t xb_word[] = {addiu(2, 0, -160)};
  gpu_ws_set_signed_x_bound_sites(xb_addr, xb_word, 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x00013000u, xb_word[0]), 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80013000u, addiu(2, 0, -161)), 0);
  // These sites cannot match without their words, so a null word list leaves the table empty.
  gpu_ws_set_signed_x_bound_sites(xb_addr, nullptr, 1);
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80013000u, xb_word[0]), 0);

  // Immediate lists: a null list keeps the old one; counts cut to 8.
  EXPECT_EQ(psx_ws_is_cull_w_imm(320) + psx_ws_is_cull_w_imm(321), 2);
  const int h3[] = {200, 201, 202};
  gpu_ws_set_cull_imms(nullptr, 0, h3, 3);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320) + psx_ws_is_cull_w_imm(321), 2);
  // A function counts as a screen cull when it compares against both a listed width and a listed
  // height. The width 320 is still listed, so the result here turns on 202 having replaced 224.
  const uint32_t new_h[] = {slti(8, 4, 320), slti(9, 5, 202)};
  const uint32_t old_h[] = {slti(8, 4, 320), slti(9, 5, 224)};
  EXPECT_EQ(psx_ws_func_has_screen_cull(new_h, 2), 1);
  EXPECT_EQ(psx_ws_func_has_screen_cull(old_h, 2), 0);
  const int w9[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The new widths replace the old ones rather than adding to them, and the ninth is cut. The null
  // height list leaves the heights alone despite its count of 4.
  gpu_ws_set_cull_imms(w9, 9, nullptr, 4);
  EXPECT_EQ(psx_ws_is_cull_w_imm(8), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(9), 0);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320), 0);

  // The mode value 3 is reported as a plain 1.
  gpu_ws_set_auto_hooks(3, 0);
  EXPECT_EQ(psx_ws_auto_cull_on(), 1);

  // Emptying every table disarms the interpreter's hooks again.
  reset_engine();
  EXPECT_EQ(g_ws_interp_hooks, 0);
}

TEST_F(WsHooks, RecognisersOnHandAssembledCode) {
  const uint32_t nop = 0;
  struct Case {
    // i is the index of the instruction tested as a left-edge check, while has_cull describes the
    // whole word list. The pair form is a sprite test: x + w < 0 through ADDU and BLTZ, then x - w
    // < 320 through SUBU and SLTI, so both must use the same registers. The search for the compare
    // is measured from the SUBU: two words later is accepted, three is too far, though the
    // distance from the BLTZ is four in both rows.
    const char* what;
    std::vector<uint32_t> words;
    int i, has_cull, bltz;
  } cases[] = {
      {"compare after BLTZ", {bltz(4, 8), slti(8, 4, 320), slti(9, 5, 224)}, 0, 1, 1},
      {"SLTIU after BLTZ", {bltz(4, 8), sltiu(8, 4, 321), slti(9, 5, 241)}, 0, 1, 1},
      {"height only", {bltz(4, 8), slti(8, 4, 224)}, 0, 0, 0},
      {"BGEZ", {bgez(4, 8), slti(8, 4, 320), slti(9, 5, 224)}, 0, 1, 0},
      {"ADDU/SUBU pair",
       {slti(9, 5, 224), addu(2, 4, 5), bltz(2, 8), nop, subu(3, 4, 5), nop, slti(8, 3, 320)},
       2, 1, 1},
      {"SUBU of other registers",
       {slti(9, 5, 224), addu(2, 4, 5), bltz(2, 8), nop, subu(3, 4, 6), slti(8, 3, 320)}, 2, 1, 0},
      {"ADDU writes another register",
       {slti(9, 5, 224), addu(7, 4, 5), bltz(2, 8), subu(3, 4, 5), slti(8, 3, 320)}, 2, 1, 0},
      {"compare too far",
       {slti(9, 5, 224), addu(2, 4, 5), bltz(2, 8), subu(3, 4, 5), nop, nop, slti(8, 3, 320)}, 2, 1, 0},
      {"index past the end", {bltz(4, 8), slti(8, 4, 320)}, 2, 0, 0},
      {"negative index", {bltz(4, 8), slti(8, 4, 320)}, -1, 0, 0},
  };
  for (const Case& c : cases) {
    const int n = int(c.words.size());
    EXPECT_EQ(psx_ws_cull_bltz_at(c.words.data(), n, c.i), c.bltz) << c.what;
    // Rows with an index outside the list exercise the bounds check alone.
    if (c.i >= 0 && c.i < n) {
      EXPECT_EQ(psx_ws_func_has_screen_cull(c.words.data(), n), c.has_cull) << c.what;
    }
  }
  // A null pointer with a positive count must be rejected before a word is read.
  EXPECT_EQ(psx_ws_func_has_screen_cull(nullptr, 4), 0);
  EXPECT_EQ(psx_ws_cull_bltz_at(nullptr, 4, 0), 0);
}

TEST_F(WsHooks, AngleWideningAndSites) {
  // With 4096 units to a turn, 512 is 45 degrees. Its tangent grows by 213/160, and the arctangent
  // of 1.331 is 53.1 degrees, or 604. Results stop at 1023, just short of 90 degrees where the
  // tangent has no value, and a margin of zero or less leaves the angle as it is.
  struct Row {
    uint32_t angle;
    int margin, want;
  } rows[] = {{512, 53, 604}, {100, 53, 132}, {1000, 53, 1006}, {0, 53, 0},       {1024, 53, 1023},
              {5, 0, 5},      {5, -3, 5},     {0xFFFFFFFFu, 53, 1023}, {1, 53, 1}, {1023, 500, 1023}};
  for (const Row& r : rows)
    EXPECT_EQ(psx_ws_widen_angle_q12(r.angle, r.margin), r.want) << r.angle << " m " << r.margin;

  wide_53();
  const uint32_t addr[] = {0x80015000u};
  const uint32_t word[] = {addiu(2, 0, 512)};
  gpu_ws_set_angle_sites(addr, word, 1);
  EXPECT_EQ(g_ws_interp_hooks, 1);
  int out = -1;
  EXPECT_EQ(psx_ws_angle_site(0xA0015000u, addiu(2, 0, 513), &out), 0);
  EXPECT_EQ(out, -1) << "another word loads its own immediate";
  EXPECT_EQ(psx_ws_angle_site(0x00015000u, word[0], nullptr), 1);
  EXPECT_EQ(psx_ws_angle_site(0x80015000u, word[0], &out), 1);
  EXPECT_EQ(out, 604);
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(psx_ws_angle_site(0x80015000u, word[0], &out), 1);
  EXPECT_EQ(out, 512);
  GpuWsDebug d;
  gpu_ws_get_debug(&d);
  // The two counted calls are those that matched and had an output pointer; the mismatched word
  // and the null-pointer query add nothing. The second ran at margin 0, hence one identity.
  EXPECT_EQ(d.angle_calls, 2u);
  EXPECT_EQ(d.angle_identity_43, 1u);
  EXPECT_EQ(d.max_vanilla, 512u);
  EXPECT_EQ(d.max_widened, 604u);
  gpu_ws_set_angle_sites(addr, word, 1);
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.angle_calls + d.max_widened, 0u) << "the setter clears the totals";
}

TEST_F(WsHooks, ConeContainment) {
  // Directions and forward vectors run x, z, y, with 4096 as unit length. A cosine of 724/1024 is
  // a half-angle of 45 degrees, so 500 across at depth 400 (slope 1.25) is outside, but inside
  // once 53 pixels widen the limit to 1.33. The same 500 vertically stays outside, since height is
  // not widened. Cosines 0 and 1024, a negative margin and a forward vector with no horizontal
  // part contain nothing.
  struct Row {
    int x, z, y, fx, fz, fy, cos, margin, want;
  } rows[] = {
      {100, 400, 0, 0, 4096, 0, 724, 0, 1},   {500, 400, 0, 0, 4096, 0, 724, 0, 0},
      {500, 400, 0, 0, 4096, 0, 724, 53, 1},  {-500, 400, 0, 0, 4096, 0, 724, 53, 1},
      {100, -400, 0, 0, 4096, 0, 724, 53, 0}, {0, 400, 500, 0, 4096, 0, 724, 53, 0},
      {100, 400, 0, 0, 4096, 0, 0, 53, 0},    {100, 400, 0, 0, 4096, 0, 1024, 53, 0},
      {100, 400, 0, 0, 4096, 0, 724, -1, 0},  {100, 400, 0, 0, 0, 4096, 724, 53, 0},
      {400, 100, 0, 4096, 0, 0, 724, 0, 1},   {400, 500, 0, 4096, 0, 0, 724, 0, 0},
  };
  for (const Row& r : rows)
    EXPECT_EQ(psx_ws_aspect_cone_contains(r.x, r.z, r.y, r.fx, r.fz, r.fy, r.cos, r.margin), r.want)
        << r.x << "," << r.z << "," << r.y << " cos " << r.cos << " m " << r.margin;
}

// The cone over guest RAM: forward vector, object types and queue counts
// live where the game keeps them.
class WsCone : public WsHooks {
 protected:
  // kSite has a real cosine and the guard band enabled; kSite0 has a cosine of 0 and no guard
  // band.
  static constexpr uint32_t kSite = 0x80014000u, kSite0 = 0x80014100u;
  static constexpr uint32_t kForward = 0x80002000u, kQueue = 0x80002100u;
  static constexpr uint32_t kObj = 0x80003000u, kObj2 = 0x80003100u, kObj3 = 0x80003200u;
  // The base SetUp must come first, since its reset empties the cone table and clears the margin
  // and guard pixels set here.
  void SetUp() override {
    WsHooks::SetUp();
    wide_53();
    gpu_ws_set_cull_guard_pixels(10);  // M = 63, visible cone at 53
    put16(kForward, 0);
    // The three halfwords are read in the order x, z, y, so this one points the camera along z,
    // the axis on which cull() places objects at 400.
    put16(kForward + 2, 4096);
    put16(kForward + 4, 0);
    queue(2);
    // The object type is the byte at offset 4, the same offset passed to the setter. Type 3
    // selects the first queue through bit 3 of its mask.
    for (uint32_t o : {kObj, kObj2, kObj3}) ram()[(o & 0x1FFFFF) + 4] = 3;
    const uint32_t addr[] = {kSite, kSite0};
    const uint32_t word[] = {slti(2, 8, 1), slti(2, 8, 1)};
    const uint32_t cos[] = {724, 0};
    const uint32_t oreg[] = {4, 4}, xreg[] = {5, 5}, zreg[] = {6, 6}, yreg[] = {7, 7};
    const uint32_t guard[] = {1, 0};
    const uint32_t qaddr[] = {kQueue, 0, 0};
    const int qcap[] = {8, 0, 0};
    const uint32_t qmask[] = {1u << 3, 0, 0};
    // After the forward address come the type offset 4, the hysteresis of 20 pixels and the queue
    // reserve of 1. With a capacity of 8, the queue is full for widened objects from a count of 7.
    gpu_ws_set_aspect_cone(addr, word, cos, oreg, xreg, zreg, yreg, guard, 2, kForward, 4, 20, 1,
                           qaddr, qcap, qmask);
  }
  static uint8_t* ram() { return memory_get_ram_ptr(); }
  static void put16(uint32_t a, uint16_t v) { std::memcpy(ram() + (a & 0x1FFFFF), &v, 2); }
  static void queue(uint16_t n) { put16(kQueue, n); }
  // A result of 1 means the game culls the object and 0 means it is kept. Depth is fixed at 400,
  // so the limits in x are about 532, 557 and 607 for margins of 53, 63 and 83.
  static int cull(uint32_t obj, int x, int result = 1) {
    return psx_ws_aspect_cone_result(kSite, result, obj, x, 400, 0);
  }
  static GpuWsConeSiteDebug site(uint32_t a = kSite) {
    GpuWsConeSiteDebug d{};
    EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(a, &d), 1);
    return d;
  }
};

TEST_F(WsCone, KeepsWidenedObjectsAcrossFrames) {
  // x 500 is inside the cone widened by 53, 545 only by 63 (the guard band),
  // 590 only by 63 + 20 (hysteresis), 1000 by nothing.
  EXPECT_EQ(cull(kObj, 1000, 0), 0) << "the game keeps it";
  EXPECT_EQ(cull(kObj, 500), 0);
  EXPECT_EQ(cull(kObj2, 545), 0);
  EXPECT_EQ(cull(kObj3, 590), 1) << "never kept: no hysteresis";
  // Being kept earlier does not help an object that lies beyond even the hysteresis cone.
  EXPECT_EQ(cull(kObj, 1000), 1);
  next_frame();
  EXPECT_EQ(cull(kObj2, 590), 0) << "kept last frame: hysteresis";
  GpuWsConeSiteDebug d = site(0xA0014000u);
  EXPECT_EQ(d.address, kSite);
  // Each call lands in exactly one outcome: one vanilla, one visible, one guard, one hysteresis
  // and two outside add up to six.
  EXPECT_EQ(d.calls, 6u);
  EXPECT_EQ(d.vanilla_keep, 1u);
  EXPECT_EQ(d.visible_keep, 1u);
  EXPECT_EQ(d.guard_keep, 1u);
  EXPECT_EQ(d.hysteresis_keep, 1u);
  EXPECT_EQ(d.outside_reject, 2u);
  EXPECT_EQ(d.queue_reject, 0u);

  // A full queue (count = capacity - reserve) rejects the guard band and
  // hysteresis even for an object kept the frame before.
  next_frame();
  EXPECT_EQ(cull(kObj2, 545), 0);
  queue(7);
  next_frame();
  EXPECT_EQ(cull(kObj2, 545), 1);
  EXPECT_EQ(cull(kObj, 500), 0) << "the visible cone ignores the queue";
  EXPECT_EQ(cull(0, 545), 1) << "object 0";
  // Both refusals at x 545 count here: kObj2 with the queue full, and object 0.
  EXPECT_EQ(site().queue_reject, 2u);
  queue(3);
  // The queue mask has 32 bits, so a type of 40 has no bit to test and must not be used as a shift
  // count.
  ram()[(kObj3 & 0x1FFFFF) + 4] = 40;  // type above 31: kept
  EXPECT_EQ(cull(kObj3, 545), 0);
  ram()[(kObj3 & 0x1FFFFF) + 4] = 5;  // no queue for type 5: kept
  EXPECT_EQ(cull(kObj3, 545), 0);

  // Without a margin the game's result stands and the first such call
  // forgets every kept object.
  EXPECT_EQ(cull(kObj2, 545), 0);
  gpu_ws_configure(4, 3, 0, 0, 1);
  EXPECT_EQ(cull(kObj2, 545), 1);
  EXPECT_EQ(cull(kObj2, 545, 0), 0);
  EXPECT_EQ(site().identity_43, 2u);
  wide_53();
  // A single frame has passed since kObj2 was last kept, so its state would still be recent
  // enough; the refusal shows that it was cleared and did not merely age out.
  next_frame();
  EXPECT_EQ(cull(kObj2, 590), 1) << "hysteresis does not span widescreen periods";

  GpuWsDebug g;
  gpu_ws_get_debug(&g);
  EXPECT_EQ(g.cone_calls, site().calls);
  // The peak count stays at 7 although the queue has since dropped to 3.
  EXPECT_EQ(g.queue_highwater[0], 7u);
  EXPECT_EQ(g.cone_identity_43, 2u);
}

TEST_F(WsCone, CosineZeroSitesRegistersAndObserverReads) {
  // A cosine of 0 never contains anything: what the game culls stays culled.
  for (int x : {0, 100, 545})
    EXPECT_EQ(psx_ws_aspect_cone_result(kSite0, 1, kObj, x, 400, 0), 1) << x;
  EXPECT_EQ(psx_ws_aspect_cone_result(kSite0, 0, kObj, 5000, 400, 0), 0);
  // The three culled calls are counted as outside; the call the game already kept is not.
  EXPECT_EQ(site(kSite0).outside_reject, 3u);
  GpuWsConeSiteDebug none{};
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80014004u, &none), 0);
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(kSite, nullptr), 0);
  EXPECT_EQ(psx_ws_aspect_cone_result(0x80014004u, 1, kObj, 0, 400, 0), 1) << "not a site";

  // The interpreter's form reads the site's registers (low 16 bits signed).
  CPUState cpu{};
  cpu.gpr[4] = kObj;
  // The upper half is deliberately filled with other bits: x must come from the low half alone,
  // sign-extended to -500.
  cpu.gpr[5] = 0xABCD0000u | uint16_t(int16_t(-500));
  cpu.gpr[6] = 400;
  cpu.gpr[7] = 0;
  int out = -1;
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, 0xA0014000u, slti(2, 8, 2), 1, &out), 0) << "other word";
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, 0xA0014000u, slti(2, 8, 1), 1, &out), 1);
  EXPECT_EQ(out, 0);
  cpu.gpr[5] = 1000;
  EXPECT_EQ(psx_ws_aspect_cone_site(&cpu, kSite, 0, 1, &out), 1) << "word 0: address alone";
  EXPECT_EQ(out, 1);

  // Observers read RAM, scratchpad and BIOS; a device address reads 0.
  uint8_t* sp = memory_get_scratchpad_ptr();
  const int16_t fwd[3] = {0, 4096, 0};
  std::memcpy(sp + 0x40, fwd, 6);
  const uint32_t addr[] = {kSite};
  const uint32_t cos[] = {724};
  const uint32_t qaddr[] = {0x1F801824u, 0x1F800080u, 0};  // MDEC status; scratchpad
  const int qcap[] = {8, 8, 0};
  const uint32_t qmask[] = {0, 0, 0};
  sp[0x80] = 5;
  // A null word list makes the address alone identify the site. With no guard flags and no
  // hysteresis, x 500 is kept by the visible cone.
  gpu_ws_set_aspect_cone(addr, nullptr, cos, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                         0x1F800040u, 4, 0, 0, qaddr, qcap, qmask);
  EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, kObj, 500, 400, 0), 0);
  GpuWsDebug g;
  gpu_ws_get_debug(&g);
  // The device-backed queue count reads as 0, while the scratchpad queue shows the 5 stored at
  // offset 0x80.
  EXPECT_EQ(g.queue_highwater[0], 0u);
  EXPECT_EQ(g.queue_highwater[1], 5u);
  gpu_ws_set_aspect_cone(addr, nullptr, cos, nullptr, nullptr, nullptr, nullptr, nullptr, 1,
                         0x1F801070u, 4, 0, 0, nullptr, nullptr, nullptr);
  // A forward vector at a device address reads as zero, which gives no direction, so even an
  // object almost straight ahead keeps the game's result.
  EXPECT_EQ(psx_ws_aspect_cone_result(kSite, 1, kObj, 10, 400, 0), 1) << "no forward vector";
}

}  // namespace
