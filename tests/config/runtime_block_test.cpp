// game.toml runtime tables ([localization], [runtime], [tolvane_timing],
// [video], [audio], [controller]): values, defaults and exact refusals.

#include <gtest/gtest.h>
#include <toml.hpp>

#include "config/runtime_block.h"
#include "config/toml_text.h"
#include "config/user_settings.h"
#include "tests/config/game_toml_project.h"

using namespace tw_test;
using TarnwheelV4::RuntimeConfig;

namespace {

RuntimeConfig runtime_of(const std::string& tables) { return GameTomlProject(tables).load().runtime; }

struct Case {
  std::string tables, error;  // "" when the load succeeds
};

void expect_errors(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    GameTomlProject p(c.tables);
    EXPECT_EQ(p.error(), c.error) << c.tables;
  }
}

std::string route(const std::string& arm, const std::string& lbas, const std::string& extra = "") {
  return "[[runtime.warm_cd_routes]]\narm_lba = " + arm + "\nlbas = " + lbas + "\n" + extra;
}

}  // namespace

TEST(RuntimeBlock, NoTablesGiveTheDefaults) {
  const RuntimeConfig r = runtime_of("");
  EXPECT_FALSE(r.has_debug_port || r.has_window_title || r.has_controller || r.has_memcard_dir || r.has_disc_speed ||
               r.has_instant_max_per_frame || r.has_turbo_loads || r.has_offer_turbo_loads ||
               r.has_overlay_autocompile_cmd || r.has_overlay_autocompile_cmd_tcc || r.has_overlay_region_floor ||
               r.has_tolvane_timing || r.has_pad_modes || r.has_p1_device || r.has_p2_device || r.has_deadzone ||
               r.has_multitap_port || r.has_multitap_analog || r.has_anti_deadzone);
  EXPECT_EQ(r.language, "en");
  EXPECT_TRUE(r.languages.empty());
  EXPECT_TRUE(r.warm_cd_routes.empty());
  EXPECT_TRUE(r.openbios && r.bios_hle && r.hle_scheduler);
  EXPECT_FALSE(r.fast_boot || r.overlay_cache || r.idle_skip);
  EXPECT_EQ(r.tolvane_mode, "stock");
  EXPECT_EQ(r.supersampling, 1u);
  EXPECT_EQ(r.window_width, 0u);
  EXPECT_TRUE(r.antialiasing);
  EXPECT_EQ(r.renderer, 1u);
  EXPECT_EQ(r.pgxp_tolerance, 0.5);
  EXPECT_EQ(r.vsync, 1);
  EXPECT_TRUE(r.offer_frame_interpolation && r.offer_skip_fmv && r.low_latency_input);
  EXPECT_EQ(r.scanline_strength, 0.5);
  EXPECT_EQ(r.fmv_skip_no_xa_hold, 4u);
  EXPECT_EQ(r.aspect_w, 4);
  EXPECT_EQ(r.aspect_h, 3);
  EXPECT_EQ(r.buffer_ms, 180u);
  EXPECT_EQ(r.p1_mode, 1);
  EXPECT_EQ(r.p2_mode, 1);
  EXPECT_EQ(r.multitap_port, 1u);
  EXPECT_TRUE(r.multitap_analog);
}

TEST(RuntimeBlock, EveryKeyIsRead) {
  GameTomlProject p(
      "[localization]\nlanguage = \"fr\"\ndefault = \"de\"\nlanguages = [{code = \"en\", label = \"English\"}, "
      "{code = \"\", label = \"x\"}, {label = \"no code\"}, {code = \"ja\"}]\n"
      "[runtime]\ndebug_port = 65535\nwindow_title = \"\"\ncontroller = \"DualShock\"\nmemcard_dir = \"cards\"\n"
      "disc_speed = \"whatever\"\ninstant_max_per_frame = 4096\nfast_boot = true\nopenbios = false\n"
      "bios_hle = false\nbios_hle_keep_intro = true\nhle_scheduler = false\noverlay_cache = true\n"
      "overlay_capture_history = true\noverlay_capture_persist_dir = \"cache/..x/./y\"\nturbo_loads = false\n"
      "offer_turbo_loads = true\nturbo_audio_sink = true\nidle_skip = true\n"
      "overlay_autocompile_cmd = \"cc -shared {src} -o {out}\"\noverlay_autocompile_cmd_tcc = \"\"\n"
      "overlay_backend = \"tcc\"\noverlay_region_floor = \"80010000\"\noverlay_native_block = [\"2\", \"1\", \"2\"]\n"
      "unknown = 3\n"
      "[tolvane_timing]\nmode = \"EASY\"\nextra_early = 0\nextra_late = 60\n"
      "[video]\nsupersampling = 4\nwindow_width = 7680\nantialiasing = false\ntexture_filtering = \"bilinear\"\n"
      "fmv_filter = \"bicubic\"\nrenderer = \"vulkan\"\noffer_vulkan = true\ngeometry_correction = true\n"
      "perspective_texturing = true\npgxp_cpu_mode = true\npgxp_tolerance = 2.25\ncrt_filter = \"trinitron\"\n"
      "scanlines = true\nscanline_strength = 2.5\nauto_skip_fmv = true\noffer_skip_fmv = false\n"
      "fmv_skip_total_table = 4294967297\nfmv_skip_movie_id = -1\nfmv_skip_end_total = 7\nfmv_skip_no_xa = true\n"
      "fmv_skip_no_xa_hold = 3600\nlow_latency_input = false\nvsync = \"adaptive\"\n"
      "frame_interpolation = true\nframe_interpolation_fps = 90\noffer_frame_interpolation = false\n"
      "aspect_ratio = \"21:9\"\n"
      "[audio]\nbuffer_ms = 500\nspu_hq = true\n"
      "[controller]\ndefault_analog = false\np1_mode = \"analog\"\np1_device = \"pad0\"\np2_device = \"\"\n"
      "lock_mode = true\nlock_device = true\ndeadzone = 32767\nmultitap_port = 2\nmultitap_analog = false\n"
      "legacy_pad_config = true\nanti_deadzone = 0\n");
  const RuntimeConfig r = p.load().runtime;
  EXPECT_EQ(r.language, "de");  // default wins over language
  ASSERT_EQ(r.languages.size(), 2u);
  EXPECT_EQ(r.languages[0].code, "en");
  EXPECT_EQ(r.languages[0].label, "English");
  EXPECT_EQ(r.languages[1].code, "ja");
  EXPECT_EQ(r.languages[1].label, "ja");
  EXPECT_TRUE(r.has_debug_port);
  EXPECT_EQ(r.debug_port, 65535);
  EXPECT_TRUE(r.has_window_title);
  EXPECT_EQ(r.window_title, "");
  EXPECT_TRUE(r.has_controller);
  EXPECT_EQ(r.controller, "dualshock");
  EXPECT_TRUE(r.has_memcard_dir);
  EXPECT_EQ(r.memcard_dir, p.dir.path() / "cards");
  EXPECT_TRUE(r.has_disc_speed);
  EXPECT_EQ(r.disc_speed, "whatever");
  EXPECT_TRUE(r.has_instant_max_per_frame);
  EXPECT_EQ(r.instant_max_per_frame, 4096u);
  EXPECT_TRUE(r.fast_boot && r.bios_hle_keep_intro && r.overlay_cache && r.overlay_capture_history);
  EXPECT_FALSE(r.openbios || r.bios_hle || r.hle_scheduler);
  EXPECT_EQ(r.overlay_capture_persist_dir, "cache/..x/./y");
  EXPECT_TRUE(r.has_turbo_loads);
  EXPECT_FALSE(r.turbo_loads);
  EXPECT_TRUE(r.has_offer_turbo_loads && r.offer_turbo_loads);
  EXPECT_TRUE(r.turbo_audio_sink && r.idle_skip);
  EXPECT_TRUE(r.has_overlay_autocompile_cmd);
  EXPECT_EQ(r.overlay_autocompile_cmd, "cc -shared {src} -o {out}");
  EXPECT_FALSE(r.has_overlay_autocompile_cmd_tcc);  // given but empty
  EXPECT_EQ(r.overlay_backend, "tcc");
  EXPECT_TRUE(r.has_overlay_region_floor);
  EXPECT_EQ(r.overlay_region_floor, 0x80010000u);
  EXPECT_EQ(r.overlay_native_block, (std::vector<uint32_t>{2, 1, 2}));
  EXPECT_TRUE(r.has_tolvane_timing);
  EXPECT_EQ(r.tolvane_mode, "easy");
  EXPECT_EQ(r.tolvane_extra_late, 60u);
  EXPECT_EQ(r.supersampling, 4u);
  EXPECT_EQ(r.window_width, 7680u);
  EXPECT_FALSE(r.antialiasing);
  EXPECT_EQ(r.texture_filtering, 1u);
  EXPECT_EQ(r.fmv_filter, 3u);
  EXPECT_EQ(r.renderer, 2u);
  EXPECT_TRUE(r.offer_vulkan && r.geometry_correction && r.perspective_texturing && r.pgxp_cpu_mode);
  EXPECT_EQ(r.pgxp_tolerance, 2.25);
  EXPECT_EQ(r.crt_filter, 3u);
  EXPECT_TRUE(r.scanlines);
  EXPECT_EQ(r.scanline_strength, 1.0);
  EXPECT_TRUE(r.auto_skip_fmv);
  EXPECT_FALSE(r.offer_skip_fmv);
  EXPECT_EQ(r.fmv_skip_total_table, 1u);
  EXPECT_EQ(r.fmv_skip_movie_id, 0xFFFFFFFFu);
  EXPECT_EQ(r.fmv_skip_end_total, 7u);
  EXPECT_TRUE(r.fmv_skip_no_xa);
  EXPECT_EQ(r.fmv_skip_no_xa_hold, 3600u);
  EXPECT_FALSE(r.low_latency_input);
  EXPECT_EQ(r.vsync, -1);
  EXPECT_TRUE(r.frame_interpolation);
  EXPECT_EQ(r.frame_interpolation_fps, 90);
  EXPECT_FALSE(r.offer_frame_interpolation);
  EXPECT_EQ(r.aspect_w, 21);
  EXPECT_EQ(r.aspect_h, 9);
  EXPECT_EQ(r.buffer_ms, 500u);
  EXPECT_TRUE(r.spu_hq);
  EXPECT_TRUE(r.has_pad_modes);
  EXPECT_EQ(r.p1_mode, 1);  // p1_mode wins over default_analog
  EXPECT_EQ(r.p2_mode, 2);
  EXPECT_TRUE(r.has_p1_device);
  EXPECT_EQ(r.p1_device, "pad0");
  EXPECT_FALSE(r.has_p2_device);
  EXPECT_TRUE(r.lock_mode && r.lock_device && r.legacy_pad_config);
  EXPECT_TRUE(r.has_deadzone);
  EXPECT_EQ(r.deadzone, 32767u);
  EXPECT_TRUE(r.has_multitap_port);
  EXPECT_EQ(r.multitap_port, 2u);
  EXPECT_TRUE(r.has_multitap_analog);
  EXPECT_FALSE(r.multitap_analog);
  EXPECT_TRUE(r.has_anti_deadzone);

  // [runtime] language wins over [localization].
  EXPECT_EQ(runtime_of("[localization]\nlanguage = \"fr\"\ndefault = \"de\"\n[runtime]\nlanguage = \"it\"\n").language,
            "it");
  // languages that is not an array is ignored; an empty timing table still counts.
  const RuntimeConfig q = runtime_of("[localization]\nlanguages = 5\n[tolvane_timing]\n");
  EXPECT_TRUE(q.languages.empty());
  EXPECT_TRUE(q.has_tolvane_timing);
  EXPECT_EQ(q.tolvane_mode, "stock");
  // Clamped below, and an absolute persist folder for memory cards is kept.
  const RuntimeConfig s = runtime_of("[video]\nscanline_strength = -0.5\nframe_interpolation_fps = 0\n"
                                     "[runtime]\nmemcard_dir = \"/abs/cards\"\n");
  EXPECT_EQ(s.scanline_strength, 0.0);
  EXPECT_EQ(s.memcard_dir, fs::path("/abs/cards"));
}

TEST(RuntimeBlock, Refusals) {
  const std::string floor_msg =
      "[runtime] overlay_region_floor out of range (0x10000..0x1FFFFF physical, KSEG0/KSEG1 prefix allowed): ";
  expect_errors({
      {"[runtime]\ndebug_port = -1\n", "[runtime] debug_port out of range (0..65535): -1"},
      {"[runtime]\ndebug_port = 65536\n", "[runtime] debug_port out of range (0..65535): 65536"},
      {"[runtime]\ncontroller = \"Analog\"\n", "[runtime] controller must be 'digital' or 'dualshock', got 'analog'"},
      {"[runtime]\ninstant_max_per_frame = 0\n", "[runtime] instant_max_per_frame out of range (1..4096): 0"},
      {"[runtime]\noverlay_region_floor = \"FFFF\"\n", floor_msg + "0x0000FFFF"},
      {"[runtime]\noverlay_region_floor = 4294967296\n", floor_msg + "4294967296"},
      {"[runtime]\noverlay_region_floor = -1\n", floor_msg + "-1"},
      {"[runtime]\noverlay_region_floor = 2148532224\n", ""},  // 0x80100000
      {"[runtime]\noverlay_region_floor = \"A0200000\"\n", floor_msg + "0xA0200000"},
      {"[runtime]\noverlay_region_floor = \"801FFFFF\"\n", ""},
      {"[runtime]\noverlay_region_floor = \"xyz\"\n",
       "config field 'runtime.overlay_region_floor': expected hex string, got 'xyz' (stoul)"},
      {"[runtime]\noverlay_native_block = [\"1\", \"-\"]\n",
       "config field 'runtime.overlay_native_block': expected hex string, got '-' (stoul)"},
      {"[tolvane_timing]\nmode = \"Anything\"\nextra_late = 61\n", "[tolvane_timing] extra_late out of range (0..60): 61"},
      {"[tolvane_timing]\nextra_early = -5\n", "[tolvane_timing] extra_early out of range (0..60): -5"},
      {"[video]\nsupersampling = 5\n", "[video] supersampling out of range (1..4): 5"},
      {"[video]\nwindow_width = 639\n", "[video] window_width out of range (640..7680): 639"},
      {"[video]\ntexture_filtering = \"Bilinear\"\n", "[video] texture_filtering must be \"nearest\" or \"bilinear\": Bilinear"},
      {"[video]\nfmv_filter = \"lanczos\"\n",
       "[video] fmv_filter must be \"nearest\", \"bilinear\", \"sharp\" or \"bicubic\": lanczos"},
      {"[video]\nrenderer = \"OpenGL\"\n", "[video] renderer must be \"software\", \"opengl\" or \"vulkan\": OpenGL"},
      {"[video]\ncrt_filter = \"pvm\"\n", "[video] crt_filter must be \"raw\"|\"crt\"|\"composite\"|\"trinitron\": pvm"},
      {"[video]\nfmv_skip_no_xa_hold = 3\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nfmv_skip_no_xa_hold = 3600\n", ""},
      {"[video]\nfmv_skip_no_xa_hold = -1\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nvsync = \"sometimes\"\n", "[video] vsync must be \"on\"|\"off\"|\"immediate\"|\"adaptive\": sometimes"},
      {"[video]\nframe_interpolation_fps = 60\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      {"[video]\nframe_interpolation_fps = -1\n", "[video] frame_interpolation_fps must be 0 (display) or >= 90"},
      // The whole value counts: cut to 32 bits these would pass as 4 and 90.
      {"[video]\nfmv_skip_no_xa_hold = 4294967300\n", "[video] fmv_skip_no_xa_hold must be between 4 and 3600 vblanks"},
      {"[video]\nframe_interpolation_fps = 4294967386\n",
       "[video] frame_interpolation_fps out of range (0, or 90..2147483647): 4294967386"},
      {"[video]\nframe_interpolation_fps = 2147483648\n",
       "[video] frame_interpolation_fps out of range (0, or 90..2147483647): 2147483648"},
      {"[video]\nframe_interpolation_fps = 2147483647\n", ""},
      {"[video]\nwindow_width = 7681\n", "[video] window_width out of range (640..7680): 7681"},
      {"[controller]\np1_mode = \"unknown\"\n", "[controller] p1_mode must be \"analog\" or \"digital\": unknown"},
      {"[controller]\ndefault_mode = \"dual\"\n", "[controller] default_mode must be \"analog\" or \"digital\": dual"},
      {"[controller]\np2_mode = \"\"\n", "[controller] p2_mode must be \"analog\" or \"digital\": "},
      {"[video]\naspect_ratio = \"1:1\"\n",
       "[video] aspect_ratio must be \"W:H\", no narrower than 4:3 and no wider than 32:9 (e.g. \"4:3\", \"16:9\"): 1:1"},
      {"[video]\naspect_ratio = \"32:9\"\n", ""},
      {"[audio]\nbuffer_ms = 29\n", "[audio] buffer_ms out of range (30..500): 29"},
      {"[controller]\ndeadzone = 32768\n", "[controller] deadzone out of range (0..32767): 32768"},
      {"[controller]\nmultitap_port = 0\n", "[controller] multitap_port must be 1 or 2, got 0"},
      {"[controller]\nanti_deadzone = -7\n", "[controller] anti_deadzone out of range (0..32767): -7"},
      {"[controller]\np2_mode = \"Hybrid\"\n",
       "[controller] pad mode \"hybrid\" is not selectable. Hybrid is a game-owned mod policy, not a game.toml "
       "value. Use \"analog\" or \"digital\" here."},
      // Tables are read in order, and the runtime block only after everything else.
      {"[video]\nsupersampling = 9\n[runtime]\ndebug_port = -2\n", "[runtime] debug_port out of range (0..65535): -2"},
      {"[runtime]\ndebug_port = -2\n[widescreen]\nnw_textured_edge_scale = 1\n",
       "@: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
  });
}

TEST(RuntimeBlock, CaptureFolderStaysInsideTheProject) {
  const std::string field = "runtime.overlay_capture_persist_dir";
  const std::pair<std::string, std::string> cases[] = {
      {"capture", ""},
      {"", ""},
      {"a/./b//c", ""},
      {"..hidden/x", ""},
      {"/tmp/x", field + " must be project-relative"},
      {"\\\\server\\share", field + " must be project-relative"},
      {"C:stuff", field + " must be project-relative"},
      {"1:stuff", ""},  // not a drive letter
      {"..", field + " must stay inside the project"},
      {"a/../../b", field + " must stay inside the project"},
      {"a\\..", field + " must stay inside the project"},
      {"a/b/..", field + " must stay inside the project"},
      {"a\\u0000b", field + " must not contain a NUL byte"},
  };
  for (const auto& [dir, error] : cases) {
    // TOML basic strings: escape the backslashes the case holds, except the
    // \u0000 escape that puts a NUL byte into the value.
    std::string quoted;
    for (size_t i = 0; i < dir.size(); ++i) {
      if (dir[i] == '\\' && dir.compare(i, 6, "\\u0000") != 0) quoted += '\\';
      quoted += dir[i];
    }
    GameTomlProject p("[runtime]\noverlay_capture_persist_dir = \"" + quoted + "\"\n");
    EXPECT_EQ(p.error(), error) << dir;
  }
}

TEST(RuntimeBlock, WarmCdRoutes) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += route(std::to_string(i), "[100]");
  std::string lbas64 = "[0", lbas65;
  for (int i = 1; i < 64; ++i) lbas64 += ", " + std::to_string(i);
  lbas65 = lbas64 + ", 64]";
  lbas64 += "]";
  expect_errors({
      {"[runtime]\nwarm_cd_routes = []\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {sixteen + route("99", "[1]"), "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = 3\n", "[[runtime.warm_cd_routes]] must contain 1..16 routes"},
      {"[runtime]\nwarm_cd_routes = [1]\n", "[[runtime.warm_cd_routes]] entries must be tables"},
      {"[[runtime.warm_cd_routes]]\narm_lba = 1\n", "[[runtime.warm_cd_routes]] entry 0 arm_lba and lbas are required"},
      {route("1", "[5]") + route("2", "[5]") + route("-3", "[5]"),
       "[[runtime.warm_cd_routes]] entry 2 arm_lba out of range: -3"},
      {route("2147483648", "[5]"), "[[runtime.warm_cd_routes]] entry 0 arm_lba out of range: 2147483648"},
      {route("1", "[]"), "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {route("1", lbas64), ""},
      {route("1", lbas65), "[[runtime.warm_cd_routes]] entry 0 lbas must contain 1..64 entries"},
      {route("1", "[5, -1]"), "[[runtime.warm_cd_routes]] entry 0 LBA out of range: -1"},
      {route("1", "[5]", "instant_max_per_frame = 4097\n"),
       "[[runtime.warm_cd_routes]] entry 0 instant_max_per_frame out of range (1..4096): 4097"},
      {route("1", "[5, 6]") + route("1", "[5]"), "[[runtime.warm_cd_routes]] entry 1 duplicates route arm 1 / first LBA 5"},
      {route("1", "[5]") + route("1", "[6, 5]"), ""},
  });

  // The deprecated single route warns, comes first, and counts with the
  // array's routes: the CD-ROM keeps 16 in all, so a 17th is refused.
  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += route(std::to_string(i), "[100]");
  testing::internal::CaptureStderr();
  const RuntimeConfig r = runtime_of("[runtime]\ninstant_max_per_frame = 7\n"
                                     "[runtime.warm_cd_route]\narm_lba = 50\nlbas = [60, 61]\n" +
                                     fifteen);
  const std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned, "tarnwheel: warning: [runtime.warm_cd_route] is deprecated; use [[runtime.warm_cd_routes]]\n");
  ASSERT_EQ(r.warm_cd_routes.size(), 16u);
  EXPECT_EQ(r.warm_cd_routes[0].arm_lba, 50);
  EXPECT_EQ(r.warm_cd_routes[0].lbas, (std::vector<int32_t>{60, 61}));
  EXPECT_EQ(r.warm_cd_routes[0].instant_max_per_frame, 32u);  // not the [runtime] value
  EXPECT_EQ(r.warm_cd_routes[15].arm_lba, 14);
  testing::internal::CaptureStderr();
  GameTomlProject seventeen("[runtime.warm_cd_route]\narm_lba = 50\nlbas = [60, 61]\n" + sixteen);
  EXPECT_EQ(seventeen.error(),
            "[[runtime.warm_cd_routes]] entry 15 is warm CD route 17: at most 16 routes in all, "
            "[runtime.warm_cd_route] included");
  testing::internal::GetCapturedStderr();

  // The warning comes before the route is checked.
  testing::internal::CaptureStderr();
  GameTomlProject bad("[runtime.warm_cd_route]\narm_lba = 50\n");
  EXPECT_EQ(bad.error(), "[runtime.warm_cd_route] arm_lba and lbas are required");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("deprecated"), std::string::npos);
  // A deprecated route and an array entry with the same arm and first sector clash.
  testing::internal::CaptureStderr();
  GameTomlProject clash("[runtime.warm_cd_route]\narm_lba = 1\nlbas = [2]\n" + route("1", "[2]"));
  EXPECT_EQ(clash.error(), "[[runtime.warm_cd_routes]] entry 0 duplicates route arm 1 / first LBA 2");
  testing::internal::GetCapturedStderr();
}

TEST(RuntimeBlock, TomlTypeErrorsTravelUnwrapped) {
  const char* cases[] = {
      "[video]\nscanline_strength = 1\n",    "[video]\npgxp_tolerance = 1\n", "[runtime]\nfast_boot = 1\n",
      "[runtime]\ndebug_port = \"80\"\n",    "[controller]\np1_device = 2\n", "[runtime]\noverlay_region_floor = true\n",
      "[localization]\nlanguages = [1]\n",   "[runtime]\nwarm_cd_route = 5\n", "[audio]\nbuffer_ms = 1.5\n",
  };
  testing::internal::CaptureStderr();  // the deprecated-route warning
  for (const char* c : cases) EXPECT_THROW(GameTomlProject(c).load(), toml::type_error) << c;
  testing::internal::GetCapturedStderr();
  // A runtime table name bound to something else than a table.
  GameTomlProject top("");
  write_text(top.config, "video = 1\n" + kGameTomlHead);
  EXPECT_THROW(top.load(), toml::type_error);
}

TEST(RuntimeBlock, ControllerModesApplyInTableOrder) {
  struct ModeCase {
    std::string keys;
    int p1, p2;
  };
  const ModeCase cases[] = {
      {"default_analog = false\np1_mode = \"analog\"\n", 1, 2},
      {"p2_analog = false\ndefault_mode = \"DIGITAL\"\n", 2, 2},
      {"default_mode = \"digital\"\np1_mode = \"Analog\"\n", 1, 2},
      {"p1_analog = false\n", 2, 1},
  };
  for (const ModeCase& c : cases) {
    const RuntimeConfig r = runtime_of("[controller]\n" + c.keys);
    EXPECT_TRUE(r.has_pad_modes) << c.keys;
    EXPECT_EQ(r.p1_mode, c.p1) << c.keys;
    EXPECT_EQ(r.p2_mode, c.p2) << c.keys;
  }
  EXPECT_FALSE(runtime_of("[controller]\nlock_mode = true\n").has_pad_modes);
}

TEST(RuntimeBlock, ReadsAParsedDocumentDirectly) {
  const toml::value doc =
      TarnwheelV4::toml_parse_text("[runtime]\nmemcard_dir = \"m\"\n[video]\nrenderer = \"software\"\n", "inline");
  const RuntimeConfig r = TarnwheelV4::parse_runtime_block(doc, "/proj");
  EXPECT_EQ(r.memcard_dir, fs::path("/proj/m"));
  EXPECT_EQ(r.renderer, 0u);
}

TEST(RuntimeBlock, AspectRatioSyntax) {
  struct AspectCase {
    const char* text;
    bool ok;
    int w = 0, h = 0;
  };
  const AspectCase cases[] = {{"16:9", true, 16, 9}, {"4:3", true, 4, 3},  {"32:9", true, 32, 9}, {" 21:9", true, 21, 9},
                              {"1:1", false},        {"33:9", false},      {"160:90", false},     {"16:9 ", false},
                              {":9", false},         {"16:", false},       {"16", false},         {"x:y", false}};
  for (const AspectCase& c : cases) {
    int w = -1, h = -1;
    EXPECT_EQ(TarnwheelV4::parse_aspect_ratio(c.text, &w, &h), c.ok) << c.text;
    EXPECT_EQ(w, c.ok ? c.w : -1) << c.text;  // untouched on failure
    EXPECT_EQ(h, c.ok ? c.h : -1) << c.text;
  }
}
