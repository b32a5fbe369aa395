// The widescreen engine's configuration, margin and frame-by-frame decision,
// driven through the real GPU ports, the real MDEC decoder and guest RAM,
// and its split-screen detection through display settings, draw areas and
// vblank ticks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "gpu/shared/gpu_interface.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/gpu_vblank_fakes.h"
#include "tests/gpu/ws_test_support.h"

namespace {

using ws_test::next_frame;

uint32_t xy(int x, int y) { return uint32_t(y) << 16 | (uint32_t(x) & 0xFFFF); }

class WsEngine : public gpu_test::GpuTest {
 protected:
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    vblank_fakes::reset();
    ws_test::reset_engine();
    gp1(0x08000001);  // 320 x 240, 15-bit
  }
  void TearDown() override {
    ws_test::reset_engine();
    vblank_fakes::release();
    gpu_test::GpuTest::TearDown();
  }
  static int native43() { return gpu_ws_present_native_43(); }
  static GpuWsDebug dbg() {
    GpuWsDebug d;
    std::memset(&d, 0x5A, sizeof d);
    gpu_ws_get_debug(&d);
    return d;
  }
  // A flat triangle reaching 100 pixels left of the screen.
  static void overhang(int n) {
    for (int i = 0; i < n; ++i) gp0({0x20000000, xy(-100, 0), xy(10, 0), xy(0, 10)});
  }
  // One colour macroblock out of the real decoder.
  static void decode_colour_macroblock() {
    mdec_write(0x1F801820, 0x60000000);
    for (int i = 0; i < 32; ++i) mdec_write(0x1F801820, 0);
    mdec_write(0x1F801820, 0x38000006u);
    const uint16_t h[] = {0x0000, 0xFE00, 0x0000, 0xFE00, 0x01FF, 0xFE00,
                          0x01FF, 0xFE00, 0x01FF, 0xFE00, 0x01FF, 0xFE00};
    for (int i = 0; i < 12; i += 2) mdec_write(0x1F801820, h[i] | uint32_t(h[i + 1]) << 16);
  }
};

TEST_F(WsEngine, ConfigurationAndMarginTable) {
  gpu_ws_set_full_2d(1);  // keep stretch frames wide whatever was drawn
  struct Row {
    int num, den, mode, xnum, xden, margin;
  } rows[] = {
      {16, 9, 1, 3, 4, 53}, {16, 9, 2, 1, 1, 53}, {21, 9, 1, 4, 7, 120},
      {21, 9, 2, 1, 1, 120}, {4, 3, 1, 1, 1, 0},   {4, 3, 2, 1, 1, 0},
      {0, 0, 1, 1, 1, 0},   {-5, 9, 0, 1, 1, 0},
  };
  for (const Row& r : rows) {
    gpu_ws_configure(r.num, r.den, 0, 0, r.mode);
    EXPECT_EQ(ws_xnum, r.xnum) << r.num << ":" << r.den << " mode " << r.mode;
    EXPECT_EQ(ws_xden, r.xden) << r.num << ":" << r.den << " mode " << r.mode;
    EXPECT_EQ(psx_ws_x_margin(), r.margin) << r.num << ":" << r.den << " mode " << r.mode;
  }
  int num = 0, den = 0;
  gpu_ws_configure(0, 0, 0, 0, 1);
  gpu_ws_get_aspect(&num, &den);
  EXPECT_EQ(num * 10 + den, 43);

  // Guards are clamped into 0..256 and added to the computed margin; the
  // activation guard only to the activation margin.
  gpu_ws_configure(16, 9, 0, 0, 2);
  struct Guard {
    int cull, act, margin, activation;
  } guards[] = {{-5, -5, 53, 53}, {10, 7, 63, 70}, {300, 999, 309, 565}, {256, 256, 309, 565}};
  for (const Guard& g : guards) {
    gpu_ws_set_cull_guard_pixels(g.cull);
    gpu_ws_set_activation_guard_pixels(g.act);
    EXPECT_EQ(psx_ws_x_margin(), g.margin) << g.cull;
    EXPECT_EQ(psx_ws_activation_margin(), g.activation) << g.cull;
  }
  gpu_ws_set_cull_guard_pixels(0);
  gpu_ws_set_activation_guard_pixels(5);

  // The override replaces the computed margin, 0 included; the activation
  // margin is 0 below 1.
  gpu_ws_set_margin_override(0);
  EXPECT_EQ(psx_ws_x_margin(), 0);
  EXPECT_EQ(psx_ws_activation_margin(), 0);
  EXPECT_EQ(dbg().activation_margin, 0);
  gpu_ws_set_margin_override(17);
  EXPECT_EQ(psx_ws_x_margin(), 17);
  EXPECT_EQ(psx_ws_activation_margin(), 22);
  gpu_ws_set_margin_override(-1);

  gpu_ws_configure(16, 9, 0x80012345u, 1, 1);
  const GpuWsDebug d = dbg();
  EXPECT_EQ(d.configured, 1);
  EXPECT_EQ(d.active, 1);
  EXPECT_EQ(d.game_mode, 1);
  EXPECT_EQ(d.present_native_43, 0);
  EXPECT_EQ(d.x_margin, 53);
  EXPECT_EQ(d.activation_margin, 58);
  EXPECT_EQ(d.squash[0], 3);
  EXPECT_EQ(d.squash[1], 4);
  EXPECT_EQ(d.mode, 1);
  EXPECT_EQ(d.cur_frame, s_frame_count);
  EXPECT_EQ(d.ot_rank, -1);
  EXPECT_EQ(d.cone_calls, 0u);
  EXPECT_EQ(ws_hud_sprt, 1);
  gpu_ws_get_debug(nullptr);  // ignored

  // Gate values are clamped to 16 entries; a null list empties the gate.
  std::vector<uint32_t> many(40, 0);
  many[16] = 0x55;
  gpu_ws_set_gameplay_state_gate(0x80001000u, many.data(), 40);
  std::memset(memory_get_ram_ptr() + 0x1000, 0, 4);
  memory_get_ram_ptr()[0x1000] = 0x55;
  gpu_ws_set_full_2d(0);
  next_frame();
  EXPECT_EQ(native43(), 1) << "value 17 was cut off";
  gpu_ws_set_gameplay_state_gate(0x80001000u, nullptr, 5);
  EXPECT_EQ(native43(), 1) << "no gate and no activity";
}

TEST_F(WsEngine, NativeFourThreeDecisionOverScriptedFrames) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  gpu_ws_set_gte_game_mode(1);
  EXPECT_EQ(native43(), 1) << "nothing drawn yet";
  EXPECT_EQ(psx_ws_x_margin(), 0);

  // Two vertices a frame never start GTE activity.
  for (int f = 0; f < 60; ++f) {
    next_frame();
    psx_ws_note_gte_project(1);
    psx_ws_note_gte_project(1);
    ASSERT_EQ(native43(), 1) << f;
  }
  // 48 vertices in one frame start it; it lasts 45 frames.
  next_frame();
  const uint64_t start = s_frame_count;
  for (int i = 0; i < 16; ++i) psx_ws_note_gte_project(3);
  EXPECT_EQ(native43(), 0);
  EXPECT_EQ(psx_ws_x_margin(), 53);
  next_frame();
  psx_ws_note_gte_project(3);
  EXPECT_EQ(dbg().gte_verts, 48) << "the count of the frame just before";
  s_frame_count = start + 45;
  EXPECT_EQ(native43(), 0);
  // Within the window three vertices refresh the stamp.
  psx_ws_note_gte_project(3);
  s_frame_count = start + 90;
  EXPECT_EQ(native43(), 0);
  s_frame_count = start + 91;
  EXPECT_EQ(native43(), 1);

  // A 24-bit display or recent movie output shows 4:3 even during 3D.
  next_frame();
  for (int i = 0; i < 16; ++i) psx_ws_note_gte_project(3);
  EXPECT_EQ(native43(), 0);
  gp1(0x08000011);  // 24-bit
  EXPECT_EQ(native43(), 0) << "the movie test is cached for the frame";
  next_frame();
  psx_ws_note_gte_project(3);
  EXPECT_EQ(native43(), 1);
  EXPECT_EQ(psx_ws_x_margin(), 0);
  gp1(0x08000001);
  next_frame();
  psx_ws_note_gte_project(3);
  EXPECT_EQ(native43(), 0);
  decode_colour_macroblock();
  next_frame();
  psx_ws_note_gte_project(3);
  EXPECT_EQ(native43(), 1) << "recent MDEC colour output";
  psx_cycle_count += 31ull * 338688u;
  next_frame();
  psx_ws_note_gte_project(3);
  EXPECT_EQ(native43(), 0);

  // Mode 2 keeps its margin on frames shown as 4:3.
  gpu_ws_configure(16, 9, 0, 0, 2);
  gp1(0x08000011);
  next_frame();
  EXPECT_EQ(native43(), 1);
  EXPECT_EQ(psx_ws_x_margin(), 53);
  gp1(0x08000001);
  gpu_ws_configure(0, 0, 0, 0, 0);
  EXPECT_EQ(native43(), 0) << "mode 0 is never native 4:3";
}

// A polygon overhangs when a raw vertex lies more than 24 pixels outside the
// 320-pixel display, whichever vertex of whichever kind; one drawn from a
// packet the game tagged as a sprite does not count.
TEST_F(WsEngine, OverhangCountsUntaggedPolygonsPastTheMargin) {
  gpu_ws_configure(16, 9, 0x80100000, 0, 1);
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    bool tagged;
    int counted;
  } cases[] = {
      {"inside the margins", {0x20000000, xy(-24, 0), xy(344, 0), xy(0, 10)}, false, 0},
      {"left", {0x20000000, xy(-25, 0), xy(10, 0), xy(0, 10)}, false, 1},
      {"right", {0x20000000, xy(0, 0), xy(345, 0), xy(0, 10)}, false, 1},
      {"a quad's fourth vertex", {0x28000000, xy(0, 0), xy(10, 0), xy(0, 10), xy(-30, 10)}, false, 1},
      {"texture words are not vertices",
       {0x24808080, xy(0, 0), 0x01FF, xy(10, 0), 0x01FF, xy(0, 10), 0x01FF}, false, 0},
      {"shaded textured, last vertex", {0x34808080, xy(0, 0), 0, 0, xy(10, 0), 0, 0, xy(400, 10), 0}, false, 1},
      {"tagged", {0x20000000, xy(-100, 0), xy(10, 0), xy(0, 10)}, true, 0},
  };
  for (const Case& c : cases) {
    next_frame();
    if (c.tagged) {
      CPUState cpu{};
      cpu.gpr[4] = 0x80120000;
      psx_ws_sprite_tag(&cpu);
      gpu_set_gp0_source(0x00120000);
    }
    for (uint32_t w : c.words) gpu_write_gp0(w);
    gpu_set_gp0_source(0xFFFFFFFFu);
    next_frame();
    overhang(1);  // closes the case's frame
    EXPECT_EQ(dbg().ovh_prims, c.counted) << c.what;
  }
}

// The overhang edge follows the display width through every register it
// depends on, changed between polygons in any order, by a port write, a
// restored register snapshot or a reset.
TEST_F(WsEngine, OverhangEdgeFollowsDisplayWidthChanges) {
  gpu_ws_configure(16, 9, 0x80100000, 0, 1);
  const auto edge_at = [&](int width, const char* what) {
    for (int past = 0; past <= 1; ++past) {
      next_frame();
      for (uint32_t w : {0x20000000u, xy(0, 0), xy(width + 24 + past, 0), xy(0, 10)}) gpu_write_gp0(w);
      next_frame();
      overhang(1);
      EXPECT_EQ(dbg().ovh_prims, past) << what;
    }
  };
  struct Case {
    uint32_t gp1;
    int width;
  } cases[] = {
      {0x08000001, 320}, {0x08000003, 640}, {0x08000000, 256}, {0x08000041, 364},
      {0x08000002, 512}, {0x08000001, 320}, {0x06000000 | 0xA60u << 12 | 0x260u, 256},
      {0x06000000 | 0xC00u << 12 | 0x200u, 320},
  };
  for (const Case& c : cases) {
    gp1(c.gp1);
    edge_at(c.width, "GP1 write");
  }

  gp1(0x08000003);
  std::vector<uint8_t> snapshot(static_cast<size_t>(gpu_snapshot_bytes()));
  gpu_snapshot_write(snapshot.data());
  gp1(0x08000000);
  edge_at(256, "before the restore");
  ASSERT_EQ(gpu_snapshot_read(snapshot.data(), uint32_t(snapshot.size())), 1);
  edge_at(640, "restored snapshot");
  gpu_reset_state(0);
  edge_at(256, "reset");
}

TEST_F(WsEngine, GameplayGateAndSustainedOverhang) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  uint8_t* ram = memory_get_ram_ptr();
  const uint32_t v7 = 7;
  std::memcpy(ram + 0x1000, &v7, 4);
  const uint32_t values[] = {9, 7};
  gpu_ws_set_gameplay_state_gate(0x80001000u, values, 2);
  next_frame();
  EXPECT_EQ(native43(), 1) << "gate matches, but no sustained overhang";

  // More than three overhanging polygons in two consecutive frames.
  overhang(4);
  next_frame();
  overhang(3);
  EXPECT_EQ(native43(), 1) << "three are not more than three";
  overhang(1);
  const uint64_t sustained = s_frame_count;
  EXPECT_EQ(native43(), 0);
  EXPECT_EQ(dbg().ovh_prims, 4);
  EXPECT_EQ(uint32_t(dbg().last_ovh_frame), uint32_t(sustained));
  s_frame_count = sustained + 6;
  EXPECT_EQ(native43(), 0);
  s_frame_count = sustained + 7;
  EXPECT_EQ(native43(), 1);

  // Game mode (or 2D widescreen) ignores the overhang; a gate word outside
  // the list always means 4:3.
  gpu_ws_set_gte_game_mode(1);
  EXPECT_EQ(native43(), 0);
  EXPECT_EQ(dbg().game_mode, 1);
  const uint32_t v5 = 5;
  std::memcpy(ram + 0x1000, &v5, 4);
  EXPECT_EQ(native43(), 1);
  EXPECT_EQ(dbg().game_mode, 0);

  // A gate in the scratchpad and in the BIOS image is read like RAM; one on
  // a device register reads 0 without touching the device.
  uint8_t* sp = memory_get_scratchpad_ptr();
  std::memcpy(sp + 0x10, &v7, 4);
  gpu_ws_set_gameplay_state_gate(0x1F800010u, values, 2);
  EXPECT_EQ(native43(), 0);
  const uint32_t zero[] = {0};
  gpu_ws_set_gameplay_state_gate(0x1F801814u, zero, 1);  // GPUSTAT
  EXPECT_EQ(native43(), 0) << "a device address reads 0";
}

TEST_F(WsEngine, ForceTwoDSwitchAndPreciseNclip) {
  gpu_ws_configure(16, 9, 0, 0, 1);
  struct Env {
    const char* value;
    int native43;
  } envs[] = {{"1x", 0}, {"1", 0}, {"0", 1}, {"", 1}, {"x1", 1}, {nullptr, 1}};
  for (const Env& e : envs) {
    if (e.value)
      setenv("PSX_WS_FORCE_2D", e.value, 1);
    else
      unsetenv("PSX_WS_FORCE_2D");
    gpu_ws_reload_env();
    next_frame();
    EXPECT_EQ(native43(), e.native43) << (e.value ? e.value : "unset");
  }
  setenv("PSX_WS_FORCE_2D", "1", 1);
  gpu_ws_reload_env();
  next_frame();
  EXPECT_EQ(native43(), 0);
  unsetenv("PSX_WS_FORCE_2D");
  EXPECT_EQ(native43(), 0) << "read once and cached";

  // Precise n-clip: only when configured, in a squashing mode, on wide frames.
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0);
  gpu_ws_set_precise_nclip(5);
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 1);
  gp1(0x08000011);
  next_frame();
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0) << "a movie frame";
  gp1(0x08000001);
  gpu_ws_configure(4, 3, 0, 0, 1);
  next_frame();
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0) << "4:3 squashes nothing";
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(gpu_ws_precise_nclip_enabled(), 0) << "native wide keeps 1/1";
}

// ---- Split screen and the netplay local viewport

class WsSplit : public WsEngine {
 protected:
  void SetUp() override {
    WsEngine::SetUp();
    gp1(0x05000000);               // display area at (0, 0)
    gp1(0x06000000);               // no horizontal range: the mode's width
    gp1(0x07000000 | 16 | 256 << 10);  // lines 16..256: 240
    gp1(0x08000003);               // 640 wide, NTSC, 15-bit
    gp1(0x03000000);               // display on
  }
  static void area(int x0, int y0, int x1, int y1) {
    gp0({0xE3000000u | uint32_t(x0) | uint32_t(y0) << 10});
    gp0({0xE4000000u | uint32_t(x1) | uint32_t(y1) << 10});
  }
  static void left() { area(0, 0, 319, 239); }
  static void right() { area(320, 0, 639, 239); }
  static void ages(int* l, int* r) {
    int active = -1;
    gpu_vertical_split_debug(&active, l, r);
    EXPECT_EQ(active, gpu_last_frame_vertical_split_screen());
  }
};

TEST_F(WsSplit, HalvesAgeAcrossVblanks) {
  int l = 0, r = 0;
  ages(&l, &r);
  EXPECT_EQ(l * 1000 + r, 255255);
  left();
  right();
  gpu_vblank_tick();
  EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 1);
  ages(&l, &r);
  EXPECT_EQ(l * 1000 + r, 0);

  // Left only: the right half ages; at 9 frames the split is gone.
  for (int f = 1; f <= 9; ++f) {
    left();
    gpu_vblank_tick();
    ages(&l, &r);
    EXPECT_EQ(l, 0);
    EXPECT_EQ(r, f);
    EXPECT_EQ(gpu_last_frame_vertical_split_screen(), f <= 8 ? 1 : 0) << f;
  }
  // A whole-screen draw area is neither half.
  gp0({0xE4000000u | 639 | 239 << 10});
  gp0({0xE3000000u});
  gpu_vblank_tick();
  ages(&l, &r);
  EXPECT_EQ(l * 1000 + r, 1010);

  // A new display size resets both ages in the vblank that first sees it; a
  // matching left half counts at once.
  gp1(0x08000001);  // 320 wide
  area(0, 0, 159, 239);
  gpu_vblank_tick();
  ages(&l, &r);
  EXPECT_EQ(l * 1000 + r, 255);

  // Ages saturate.
  for (int f = 0; f < 600; ++f) gpu_vblank_tick();
  ages(&l, &r);
  EXPECT_EQ(l * 1000 + r, 255255);

  // A 24-bit or disabled display is never traced.
  gp1(0x08000003);
  for (uint32_t cmd : {0x08000013u, 0x03000001u}) {
    gp1(cmd);
    left();
    right();
    gpu_vblank_tick();
    ages(&l, &r);
    EXPECT_EQ(l * 1000 + r, 255255) << std::hex << cmd;
    gp1(0x08000003);
    gp1(0x03000000);
  }
  gpu_ws_set_netplay_local_viewport(1, 0);
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);

  // The GPU reset clears the trace.
  left();
  right();
  gpu_vblank_tick();
  EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 1);
  gpu_reset_state(0);
  EXPECT_EQ(gpu_last_frame_vertical_split_screen(), 0);
}

TEST_F(WsSplit, LocalViewportLayout) {
  left();
  right();
  gpu_vblank_tick();
  gpu_ws_configure(16, 9, 0, 0, 2);
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0) << "not asked for";
  EXPECT_EQ(ws_disp_w(), 640);

  struct Slot {
    int slot, x;
  } slots[] = {{0, 0}, {1, 320}, {7, 0}};
  for (const Slot& s : slots) {
    gpu_ws_set_netplay_local_viewport(1, s.slot);
    int x = -1, half = -1, wide = -1, extra = -1;
    ASSERT_EQ(ws_local_viewport_layout(&x, &half, &wide, &extra), 1) << s.slot;
    EXPECT_EQ(x, s.x);
    EXPECT_EQ(half, 320);
    EXPECT_EQ(wide, 426);
    EXPECT_EQ(extra, 53);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 426);
    EXPECT_EQ(gpu_ws_netplay_local_viewport_base_x(), s.x);
    EXPECT_EQ(ws_disp_w(), 320);
    EXPECT_EQ(psx_ws_x_margin(), 53);
    int target = -1;
    const int other = s.x == 0 ? 320 : 0;
    area(other, 0, other + 319, 239);
    EXPECT_EQ(ws_local_viewport_draw_target(&target), 0) << "the other half " << s.x;
    area(s.x + 10, 0, s.x + 100, 100);
    EXPECT_EQ(ws_local_viewport_draw_target(&target), 1);
    EXPECT_EQ(target, s.x);
    area(0, 0, 639, 239);
  }
  // Switched off, the width is the display's again.
  gpu_ws_set_netplay_local_viewport(0, 0);
  EXPECT_EQ(ws_disp_w(), 640);
  gpu_ws_set_netplay_local_viewport(1, 0);
  gpu_ws_set_cull_guard_pixels(4);
  EXPECT_EQ(psx_ws_x_margin(), 57);
  gpu_ws_set_cull_guard_pixels(0);

  // A 4:3 target or stretch mode makes no local viewport.
  gpu_ws_configure(4, 3, 0, 0, 2);
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ws_disp_w(), 640);
  EXPECT_EQ(gpu_ws_netplay_local_viewport_width(), 0);
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 0);
  gpu_ws_set_netplay_local_viewport(0, 0);
}

}  // namespace
