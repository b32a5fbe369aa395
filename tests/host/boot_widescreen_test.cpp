// A game's [widescreen] table through the boot configuration into the
// widescreen engine and the GTE, read back through the engine's own queries:
// every key reaches its hook, an absent table leaves the engine's defaults,
// and a bad table is refused whole with a message naming its table and key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gte/gte.h"
#include "core/gte/pgxp.h"
#include "gpu/opengl/gpu_gl_renderer.h"
#include "gpu/widescreen/ws_bg2d.h"
#include "host/startup/boot_config.h"
#include "host/startup/front_settings.h"
#include "host/platform/psx_paths.h"
#include "runcode/ws_site_hooks.h"
#include "tests/gpu/ws_test_support.h"
#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

const std::string kGameHead =
    "[game]\nname = \"Wide Game\"\nid = \"SLUS-99902\"\nexe = \"MAIN.EXE\"\n"
    "load_address = \"80010000\"\ntext_size = \"2000\"\n[recompiler]\nseeds = \"seeds.txt\"\n";

// Instruction words the reader accepts at the sites.
const char* kSltiV0A0_320 = "28820140";  // slti v0, a0, 320
const char* kAddiuV0_512 = "24020200";   // addiu v0, zero, 512
const char* kAddiuV0_160 = "240200A0";   // addiu v0, zero, 160
const char* kSltiV0A0_100 = "28820064";  // slti v0, a0, 100

const std::string kFullTable = std::string(R"(
[video]
offer_vulkan = true
[widescreen]
auto_ui_squash = true
full_2d = true
gte_game_mode = true
precise_nclip = true
nw_hud_corners = true
nw_left_hud_packet_lo = "80100000"
nw_left_hud_packet_hi = "80100100"
nw_backdrop = true
nw_flat_backdrop = true
nw_phase_backdrop = true
nw_textured_edges = true
nw_textured_edge_scale = 150
nw_full_mirror = true
clear_reveal = true
[[widescreen.signed_x_bound]]
address = "80013000"
expected = ")") + kAddiuV0_160 + R"("
[widescreen.cull]
bias_sites = ["80020000"]
slti_sites = ["80020004"]
range_sites = ["80020008"]
slti_lower_sites = ["8002000C"]
negsub_sites = ["80020010"]
vxrange_sites = ["80020014"]
depth_sites = ["80020018"]
plane_nx_sites = ["8002001C"]
xclip_load_sites = ["80020020"]
guard_pixels = 4
activation_guard_pixels = 6
screen_w_imms = ["180"]
screen_h_imms = ["F0"]
auto_screen_x = true
auto_backdrop = true
[[widescreen.cull.keep]]
address = "80012000"
expected = ")" + kSltiV0A0_320 + R"("
result = 1
[[widescreen.cull.angle]]
address = "80015000"
expected = ")" + kAddiuV0_512 + R"("
[widescreen.cull.aspect_cone]
forward_addr = "800F1000"
object_type_offset = 4
object_reg = 16
x_reg = 8
z_reg = 9
y_reg = 10
queue_count_addrs = ["800F2000", "800F2002", "800F2004"]
queue_capacities = [32, 32, 32]
queue_type_masks = ["1", "2", "4"]
[[widescreen.cull.aspect_cone.sites]]
address = "80017000"
expected = ")" + kSltiV0A0_100 + R"("
[widescreen.dome]
call_sites = ["80012340"]
[widescreen.backdrop]
x_sites = ["80016000"]
[widescreen.bg2d]
packet_cap = 2000
)";

uint32_t word(const char* hex) { return uint32_t(std::stoul(hex, nullptr, 16)); }

// The engine as a fresh process has it.
void engine_defaults() {
  ws_test::reset_engine();
  gpu_ws_set_auto_ui_squash(0);
  gpu_ws_set_nw_hud_corners(0);
  gpu_ws_set_nw_left_hud_packet_range(0, 0);
  gpu_ws_set_nw_backdrop(0);
  gpu_ws_set_nw_flat_backdrop(0);
  gpu_ws_set_nw_phase_backdrop(0);
  gpu_ws_set_nw_textured_edges(0, 0);
  gpu_ws_set_clear_reveal(0);
  gl_renderer_set_wide_fast(1);
  gte_ws_configure_dome_sites(nullptr, 0);
  psx_ws_set_backdrop_sites(nullptr, 0);
  gpu_ws_bg2d_configure(0x800971F8u, 0x800A21B8u, 0x800CD338u, 0x8008EC10u, 64, 3, 84, 1000);
  gte_set_display_aspect(4, 3);
  gte_ws_set_dome_expand(0, 4, 3);
  g_ws_native_wide = 1;
}

// The program folder in a temporary tree, as the boot configuration tests
// have it: a portable install, so nothing is written outside it.
class BootWidescreen : public ::testing::Test {
 protected:
  void SetUp() override {
    cwd_.emplace(dir_.path());
    env_.set("HOME", (dir_ / "home").string());
    env_.set("PSX_PORTABLE", "1");
    for (const char* v : {"PSX_HEADLESS", "PSX_IDLE_SKIP", "PSX_OVERLAY_REGION_FLOOR", "APPIMAGE"}) env_.unset(v);
    psx_set_cli_player_data_dir({});
    engine_defaults();
  }
  void TearDown() override {
    engine_defaults();
    g_active_config_path.clear();
    psx_set_cli_player_data_dir({});
    cwd_.reset();
  }

  int resolve_with(const std::string& tables, PsxBootConfig& config) {
    fs::create_directory(dir_ / ".git");
    write_text(dir_ / "game.toml", kGameHead + tables);
    argv_.emplace(std::vector<std::string>{(dir_ / "tarnwheel").string(), "--game", "game.toml"});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = resolve_boot_config(argv_->argc(), argv_->argv(), config);
    out_ = testing::internal::GetCapturedStdout();
    err_ = testing::internal::GetCapturedStderr();
    return rc;
  }

  // Projects x = 100 at depth 500 from a routine that returns to ra: the
  // precise x the GTE pushed, less the screen centre.
  int64_t project_from(uint32_t ra) {
    CPUState cpu{};
    for (int r : {0, 2, 4}) gte_write_ctrl(&cpu, uint32_t(r), 0x1000);
    gte_write_ctrl(&cpu, 24, 160u << 16);
    gte_write_ctrl(&cpu, 25, 120u << 16);
    gte_write_ctrl(&cpu, 26, 200);
    gte_write_data(&cpu, 0, uint32_t(100));
    gte_write_data(&cpu, 1, 500);
    cpu.gpr[31] = ra;
    gte_execute(&cpu, 0x00080001u);  // RTPS
    int32_t x = 0, y = 0;
    pgxp_get_gte_sxy(2, &x, &y);
    return int64_t(x) - (160 << 16);
  }

  TempDir dir_;
  EnvGuard env_;
  std::optional<CwdGuard> cwd_;
  std::optional<Argv> argv_;
  std::string out_, err_;
};

TEST_F(BootWidescreen, EveryKeyReachesTheEngine) {
  PsxBootConfig config;
  ASSERT_EQ(resolve_with(kFullTable, config), 1) << err_;
  EXPECT_EQ(config.offers_vulkan, 1);
  EXPECT_EQ(ws_auto_ui_squash, 1);
  EXPECT_EQ(ws_precise_nclip_cfg, 1);
  EXPECT_EQ(g_ws_native_wide, 1);
  EXPECT_EQ(ws_nw_hud_corners, 1);
  EXPECT_EQ(ws_nw_left_hud_packet_lo, 0x00100000u);  // kept physical
  EXPECT_EQ(ws_nw_left_hud_packet_hi, 0x00100100u);
  EXPECT_EQ(ws_nw_backdrop + ws_nw_phase_backdrop + gpu_ws_nw_flat_backdrop_enabled(), 3);
  EXPECT_EQ(ws_nw_textured_edges, 1);
  EXPECT_EQ(ws_nw_textured_edge_pct, 150);
  EXPECT_EQ(gl_renderer_get_wide_fast(), 0) << "nw_full_mirror turns the fast wide path off";
  EXPECT_EQ(ws_clear_reveal, 1);
  EXPECT_EQ(gpu_ws_cull_guard_pixels(), 4);

  const struct {
    const char* what;
    int (*is_site)(uint32_t);
    uint32_t address;
  } tables[] = {
      {"bias", psx_ws_is_cull_bias_site, 0x80020000u},           {"slti", psx_ws_is_cull_slti_site, 0x80020004u},
      {"range", psx_ws_is_cull_range_site, 0x80020008u},         {"slti_lower", psx_ws_is_cull_slti_lower_site, 0x8002000Cu},
      {"negsub", psx_ws_is_cull_negsub_site, 0x80020010u},       {"vxrange", psx_ws_is_cull_vxrange_site, 0x80020014u},
      {"depth", psx_ws_is_cull_depth_site, 0x80020018u},         {"plane_nx", psx_ws_is_cull_plane_nx_site, 0x8002001Cu},
      {"xclip_load", psx_ws_is_cull_xclip_load_site, 0x80020020u}, {"backdrop", psx_ws_is_backdrop_site, 0x80016000u},
  };
  for (const auto& t : tables) {
    EXPECT_EQ(t.is_site(t.address), 1) << t.what;
    EXPECT_EQ(t.is_site(t.address + 0x100), 0) << t.what;
  }
  EXPECT_EQ(psx_ws_is_signed_x_bound_site(0x80013000u, word(kAddiuV0_160)), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(0x180), 1);
  EXPECT_EQ(psx_ws_is_cull_w_imm(0x140), 0) << "the game's list replaces the default";
  EXPECT_EQ(psx_ws_auto_cull_on(), 1);
  EXPECT_EQ(psx_ws_auto_backdrop_on(), 1);
  GpuWsConeSiteDebug cone{};
  EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80017000u, &cone), 1);

  // At 16:9 native wide the sites give the widened results; full_2d keeps
  // even a stretched frame wide.
  gpu_ws_configure(16, 9, 0, 0, 2);
  ws_test::next_frame();
  GpuWsDebug d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.game_mode, 1);
  int out = -1;
  EXPECT_EQ(psx_ws_cull_keep_site(0x80012000u, word(kSltiV0A0_320), 0, &out), 1);
  EXPECT_EQ(out, 1) << "cull kept";
  EXPECT_EQ(psx_ws_angle_site(0x80015000u, word(kAddiuV0_512), &out), 1);
  EXPECT_GT(out, 512) << "angle widened";
  EXPECT_EQ(psx_ws_bg2d_undercap(1500, 1000), 1) << "the game's packet cap while columns are added";
  gpu_ws_configure(16, 9, 0, 0, 1);
  EXPECT_EQ(gpu_ws_present_native_43(), 0);

  // The dome site: the routine called from 0x80012340 projects unsqueezed
  // while every other caller's x is squeezed to 3/4.
  pgxp_set_enabled(1);
  gte_set_display_aspect(16, 9);
  const int64_t at_site = project_from(0x80012340u + 8);
  const int64_t elsewhere = project_from(0x80012400u + 8);
  pgxp_set_enabled(0);
  EXPECT_NE(at_site, 0);
  EXPECT_EQ(elsewhere, at_site * 3 / 4);

  // At 4:3 the same sites give the game's own results.
  gpu_ws_configure(4, 3, 0, 0, 0);
  ws_test::next_frame();
  out = -1;
  EXPECT_EQ(psx_ws_cull_keep_site(0x80012000u, word(kSltiV0A0_320), 0, &out), 1);
  EXPECT_EQ(out, 0);
  EXPECT_EQ(psx_ws_angle_site(0x80015000u, word(kAddiuV0_512), &out), 1);
  EXPECT_EQ(out, 512);
}

// The gameplay-state gate: while the guest word at the address holds none of
// the listed values (guest RAM is zero here), the frame is shown as plain
// 4:3 even with full_2d on, which keeps it wide without the gate.
TEST_F(BootWidescreen, GameplayGateHoldsTheWidePictureBack) {
  for (const bool gate : {false, true}) {
    engine_defaults();
    PsxBootConfig config;
    const std::string table = std::string("[widescreen]\nfull_2d = true\n") +
                              (gate ? "gameplay_state_addr = \"800F0000\"\ngameplay_state_values = [\"3\", \"4\"]\n" : "");
    ASSERT_EQ(resolve_with(table, config), 1) << err_;
    gpu_ws_configure(16, 9, 0, 0, 1);
    ws_test::next_frame();
    EXPECT_EQ(gpu_ws_present_native_43(), gate ? 1 : 0) << "gate " << gate;
  }
}

TEST_F(BootWidescreen, AbsentTableKeepsTheDefaults) {
  PsxBootConfig config;
  ASSERT_EQ(resolve_with("", config), 1) << err_;
  EXPECT_EQ(config.offers_vulkan, 0);
  EXPECT_EQ(gl_renderer_get_wide_fast(), 1);
  EXPECT_EQ(g_ws_native_wide, 1);
  EXPECT_EQ(ws_auto_ui_squash + ws_nw_hud_corners + ws_nw_backdrop + ws_clear_reveal, 0);
  EXPECT_EQ(psx_ws_is_cull_w_imm(320) + psx_ws_is_cull_w_imm(321), 2);
  EXPECT_EQ(psx_ws_is_cull_bias_site(0x80020000u) + psx_ws_auto_cull_on() + psx_ws_auto_backdrop_on(), 0);
  EXPECT_EQ(gpu_ws_cull_guard_pixels(), 0);
  GpuWsDebug d{};
  gpu_ws_get_debug(&d);
  EXPECT_EQ(d.game_mode, 0);
}

// A bad list leaves the run at the load failure, with nothing of the table
// pushed: the engine keeps what it had.
TEST_F(BootWidescreen, BadTablesAreRefusedWhole) {
  std::string many = "bias_sites = [";
  for (int i = 0; i < WS_SITE_TABLE_CAPACITY + 1; ++i) many += (i ? ", \"" : "\"") + std::to_string(80020000 + i * 4) + "\"";
  many += "]\n";
  std::string many_dome = "call_sites = [";
  for (int i = 0; i < GTE_WS_DOME_SITE_CAPACITY + 1; ++i) many_dome += (i ? ", \"" : "\"") + std::to_string(80030000 + i * 8) + "\"";
  many_dome += "]\n";
  const struct {
    std::string table;
    std::string message;
  } cases[] = {
      {"[widescreen]\nnw_hud_corners = true\n[widescreen.cull]\nbias_sites = [80020000]\n", "bias_sites"},
      {"[widescreen]\nnw_hud_corners = true\n[widescreen.cull]\nslti_sites = [\"80400000\"]\n",
       "[widescreen.cull] slti_sites address 0x80400000 is outside guest RAM"},
      {"[widescreen]\nnw_hud_corners = true\n[widescreen.cull]\nrange_sites = [\"1F801070\"]\n",
       "[widescreen.cull] range_sites address 0x1F801070 is outside guest RAM"},
      {"[widescreen]\nnw_hud_corners = true\n[widescreen.cull]\n" + many,
       "[widescreen.cull] bias_sites lists 65 entries; the widescreen engine holds 64"},
      {"[widescreen]\nnw_hud_corners = true\n[widescreen.dome]\n" + many_dome,
       "[widescreen.dome] call_sites lists 33 entries; the widescreen engine holds 32"},
      {"[widescreen]\nnw_hud_corners = true\n[widescreen.backdrop]\nx_sites = [\"C0001000\"]\n",
       "[widescreen.backdrop] x_sites address 0xC0001000 is outside guest RAM"},
  };
  for (const auto& c : cases) {
    engine_defaults();
    PsxBootConfig config;
    EXPECT_EQ(resolve_with(c.table, config), 0) << c.table;
    EXPECT_NE(err_.find("tarnwheel: failed to load --game "), std::string::npos) << err_;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(ws_nw_hud_corners, 0) << "nothing of the table pushed: " << c.table;
    EXPECT_EQ(psx_ws_is_cull_bias_site(0x80020000u), 0) << c.table;
  }
}

}  // namespace
