// Backdrops and margin fill: the backdrop hooks and their ring (read back
// by a JSON parser), the backdrop phase and classification, and the margin
// fills of tagged rectangles as the back-end calls the executors make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_state.h"
#include "runcode/interp_widescreen.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/ws_test_support.h"
#include "tests/support/testsupport.h"

namespace {

using Calls = std::vector<std::string>;
using gpu_test::call;
using gpu_test::draws;

uint32_t xy(int x, int y) { return uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF); }
void set_ram_word(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + a, &v, 4); }
void store_packet(uint32_t at, const std::vector<uint32_t>& words) {
  for (size_t i = 0; i < words.size(); ++i) set_ram_word(at + 4 * uint32_t(i), words[i]);
}
void run_from(uint32_t src, const std::vector<uint32_t>& words) {
  gpu_set_gp0_source(src);
  for (uint32_t w : words) gpu_write_gp0(w);
  gpu_set_gp0_source(gpu_core::kNoSource);
}

// Runs Python over the JSON object made of the ring's members; the script
// sees it as `j` and prints its answer.
std::string python_on_ring(const std::string& members, const std::string& script) {
  tw_test::TempDir dir;
  tw_test::write_text(dir / "ring.json", "{" + members + "}");
  std::string out;
  const std::string py = "import json,sys\nj=json.load(open(sys.argv[1]))\n" + script;
  EXPECT_EQ(tw_test::run_program({"python3", "-c", py, (dir / "ring.json").string()}, &out), 0) << out;
  return out;
}

class WsBackdrop : public gpu_test::GpuTest {
 protected:
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    ws_fb_n = 0;
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp1(0x08000001);
    gp1(0x05000000);
    gp1(0x03000000);
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 319});
    gpu_test::clear();
  }
  void TearDown() override {
    g_ws_bd_margin = 0;
    g_dbg_mode = 0;
    gpu_ws_set_auto_hooks(0, 0);
    ws_test::reset_engine();
    gpu_test::GpuTest::TearDown();
  }
};

TEST_F(WsBackdrop, ValueHookMarginsAndRingJson) {
  gpu_ws_set_auto_hooks(0, 1);
  ASSERT_EQ(psx_ws_backdrop_preload(), 1);
  struct Case {
    int margin, right, left;
  } cases[] = {{0, 100, 100}, {-1, 32767, 0}, {16, 116, 84}};
  for (const Case& c : cases) {
    g_ws_bd_margin = c.margin;
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 5), c.right) << c.margin;
    EXPECT_EQ(psx_ws_backdrop_value(100, 0, -5), c.left) << c.margin;
  }
  // The interpreter logs its own entry: the flag suppresses one and is cleared.
  std::vector<char> buf(1 << 18);
  int n = psx_ws_backdrop_ring_json(buf.data(), int(buf.size()));
  const std::string before(buf.data(), size_t(n));
  g_ws_bd_from_interp = 1;
  EXPECT_EQ(psx_ws_backdrop_value(7, 1, 1), 7 + 16);
  EXPECT_EQ(g_ws_bd_from_interp, 0);
  n = psx_ws_backdrop_ring_json(buf.data(), int(buf.size()));
  EXPECT_EQ(std::string(buf.data(), size_t(n)), before);

  // The last six entries, oldest first, as a JSON parser reads them.
  const std::string last6 = python_on_ring(
      before,
      "for e in j['ents'][-6:]: print(e['k'], e['wc'], e['o'], e['fin'], e['pc'], e['base'])\n"
      "print(j['n'] == len(j['ents']), j['seq'] >= j['n'])\n");
  EXPECT_EQ(last6,
            "2 5 100 100 00000000 00000000\n1 5 100 100 00000000 00000000\n"
            "2 5 100 32767 00000000 00000000\n1 5 100 0 00000000 00000000\n"
            "2 5 100 116 00000000 00000000\n1 5 100 84 00000000 00000000\nTrue True\n");

  // Signed 16-bit o and fin, and a buffer too small for every entry: the
  // text stays valid JSON and holds fewer entries than are kept.
  psx_ws_backdrop_ring_note(0x80012345, 2, 3, 0x18000, -2, 4, 5, 6, 0xABC, 0xDEF);
  for (int i = 0; i < 40; ++i) psx_ws_backdrop_ring_note(0, 1, 0, i, i, 0, 0, 0, 0, 0);
  n = psx_ws_backdrop_ring_json(buf.data(), int(buf.size()));
  EXPECT_EQ(python_on_ring(std::string(buf.data(), size_t(n)),
                           "e=j['ents'][-41]\nprint(e['pc'], e['o'], e['fin'], e['base'], e['dl'])\n"),
            "80012345 -32768 -2 00000abc 00000def\n");
  std::vector<char> small(700);
  n = psx_ws_backdrop_ring_json(small.data(), int(small.size()));
  EXPECT_LT(n, 700);
  EXPECT_EQ(python_on_ring(std::string(small.data(), size_t(n)), "print(0 < len(j['ents']) < j['n'])\n"),
            "True\n");

  // Outside native-wide with the hooks on, the game's value stands.
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(psx_ws_backdrop_value(100, 1, 5), 100);
}

TEST_F(WsBackdrop, BackdropSitesAreClampedAndArmTheInterpreter) {
  std::vector<uint32_t> sites;
  for (uint32_t i = 0; i < 20; ++i) sites.push_back(0x80010000u + 4 * i);
  psx_ws_set_backdrop_sites(sites.data(), int(sites.size()));
  EXPECT_EQ(g_ws_interp_hooks, 1) << "interpreted code must reach the sites";
  EXPECT_EQ(psx_ws_is_backdrop_site(0x00010000), 1) << "physical form matches";
  EXPECT_EQ(psx_ws_is_backdrop_site(0xA001003C), 1) << "the 16th";
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80010040), 0) << "the 17th is dropped";
  psx_ws_set_backdrop_sites(sites.data(), 0);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80010000), 0);
  EXPECT_EQ(g_ws_interp_hooks, 0);
  psx_ws_set_backdrop_sites(nullptr, 4);
  EXPECT_EQ(psx_ws_is_backdrop_site(0x80010000), 0);
}

TEST_F(WsBackdrop, BackdropXMapsIntoTheWidenedScreen) {
  EXPECT_EQ(psx_ws_backdrop_x(0), -53);
  EXPECT_EQ(psx_ws_backdrop_x(320), 373);
  EXPECT_EQ(psx_ws_backdrop_x(160), 160);
  EXPECT_EQ(psx_ws_backdrop_x(0x10000), -53) << "low 16 bits only";
  gpu_ws_configure(16, 9, 0, 0, 1);  // stretch: squashed towards the centre
  EXPECT_EQ(psx_ws_backdrop_x(0), 40);
  EXPECT_EQ(psx_ws_backdrop_x(320), 280);
  gpu_ws_configure(16, 9, 0, 0, 0);
  EXPECT_EQ(psx_ws_backdrop_x(0), 0);
}

TEST_F(WsBackdrop, PhaseEndsOnTheFirstGouraudPolygonAndDiagnosticModes) {
  set_ram_word(0x1000, 0);
  gpu_ws_configure(16, 9, 0x80001000, 0, 2);
  CPUState cpu{};
  cpu.gpr[4] = 0x80004000;
  psx_ws_sprite_tag(&cpu);
  const std::vector<uint32_t> sprite = {0x64808080, xy(10, 10), 0x00400000, (8u << 16) | 8};
  ws_test::next_frame(0);
  run_from(0x4004, sprite);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "tagged, early in the frame";
  run_from(0x5004, sprite);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "untagged";
  gp0({0x30FF0000, xy(0, 0), 0x00FF00, xy(10, 0), 0x0000FF, xy(0, 10)});
  run_from(0x4004, sprite);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "the 3D phase has begun";
  ws_test::next_frame();
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 1) << "a new frame, a new phase";
  ws_bg_phase_note(50);
  EXPECT_EQ(psx_ws_prim_in_backdrop(), 0) << "a 3D rank ends it too";

  // Diagnostic modes over a tagged sprite (textured) and a flat rectangle.
  const std::vector<uint32_t> flat = {0x60808080, xy(10, 10), (8u << 16) | 8};
  struct Mode {
    int mode;
    int sprite_tagged, sprite_untagged, rect;
  } modes[] = {
      // The rectangle runs from the tagged address, so it counts as tagged.
      {1, 1, 0, 1}, {2, 1, 1, 0}, {3, 0, 0, 0}, {4, 1, 0, 1}, {5, 0, 1, 0},
      {6, 1, 1, 0}, {7, 1, 1, 1}, {8, 0, 0, 1}, {9, 0, 0, 0},
  };
  g_dbg_lo = 0x4000;
  g_dbg_hi = 0x4004;
  g_dbg_clut = 0x0040;
  for (const Mode& m : modes) {
    g_dbg_mode = m.mode;
    psx_ws_dbg_gate_frame_snapshot();
    run_from(0x4004, sprite);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), m.sprite_tagged) << m.mode;
    run_from(0x5004, sprite);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), m.sprite_untagged) << m.mode;
    run_from(0x4004, flat);
    EXPECT_EQ(psx_ws_prim_in_backdrop(), m.rect) << m.mode;
    psx_ws_dbg_gate_frame_snapshot();
    EXPECT_EQ(g_dbg_match_n, uint32_t(m.sprite_tagged + m.sprite_untagged + m.rect)) << m.mode;
    EXPECT_EQ(g_dbg_match_tagged, uint32_t(m.sprite_tagged + m.rect)) << m.mode;
  }
  EXPECT_EQ(g_bdg_src_lo, 0x4004u);
  EXPECT_EQ(g_bdg_src_hi, 0x5004u);
}

TEST_F(WsBackdrop, TaggedRectanglesFillAndClearTheMargins) {
  // A repeating strip 16 wide at x 0 with period 16.
  const std::vector<uint32_t> strip = {0x64808080, xy(0, 20), 0x00000000, (16u << 16) | 16};
  store_packet(0x4004, strip);
  gpu_ws_tag_repeat_rect(0x80004000, 16);
  run_from(0x4004, strip);
  auto piece = [](int x, int w, int u) { return call("draw_textured_rect", {x, 20, w, 16, u, 0, 0, 0, 0}); };
  EXPECT_EQ(draws(), (Calls{piece(0, 16, 0), piece(-53, 5, 11), piece(-48, 16, 0), piece(-32, 16, 0),
                            piece(-16, 16, 0), piece(320, 16, 0), piece(336, 16, 0), piece(352, 16, 0),
                            piece(368, 5, 0)}));

  // Not one screen wide (a split-screen half): the strip alone.
  gp0({0xE4000000 | (239u << 10) | 159});
  gpu_test::clear();
  run_from(0x4004, strip);
  EXPECT_EQ(draws(), (Calls{piece(0, 16, 0)}));
  gp0({0xE4000000 | (239u << 10) | 319});

  // A period of 1 on a 1-pixel strip would need 426 copies: nothing.
  const std::vector<uint32_t> thin = {0x64808080, xy(0, 20), 0x00000000, (16u << 16) | 1};
  store_packet(0x4104, thin);
  gpu_ws_tag_repeat_rect(0x80004100, 1);
  gpu_test::clear();
  run_from(0x4104, thin);
  EXPECT_EQ(draws(), (Calls{call("draw_textured_rect", {0, 20, 1, 16, 0, 0, 0, 0, 0})}));

  // A black curtain tagged for reveal clears both margins over its rows
  // before it is drawn; once changed, it is an ordinary rectangle.
  const std::vector<uint32_t> curtain = {0x64000000, xy(0, 100), 0x00000000, (40u << 16) | 64};
  store_packet(0x4204, curtain);
  gpu_ws_tag_black_reveal_rect(0x80004200);
  gpu_test::clear();
  run_from(0x4204, curtain);
  EXPECT_EQ(draws(), (Calls{call("wide_clear_margins", {0, 100, 40, 0, 3}),
                            call("draw_textured_rect", {0, 100, 64, 40, 0, 0, 0, 0, 0})}));
  std::vector<uint32_t> moved = curtain;
  moved[1] = xy(0, 101);
  gpu_test::clear();
  run_from(0x4204, moved);
  EXPECT_EQ(draws(), (Calls{call("draw_textured_rect", {0, 101, 64, 40, 0, 0, 0, 0, 0})}));
}

}  // namespace
