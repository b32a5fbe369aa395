// Runtime device initialisation with the real devices: its lines, the menu
// file's supersampling, the player device texts, the pads as the serial port
// reports them, a PAL disc from xorriso, the text image guard from a
// cross-built EXE and from SYSTEM.CNF, a CUE whose BIN is missing, and the
// exit handlers of the first pass only.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "devices/sio/sio.h"
#include "gpu/shared/render_backend.h"
#include "host/frame/session.h"
#include "host/frame/player_input.h"
#include "tests/host/host_test_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using host_test::SessionTest;
using session_fakes::S;

// Fixture for passes of init_runtime_devices over the real devices. A test fills config_, the
// video globals and the fake session state S(), calls pass(), then compares the printed lines and
// the state left in the devices. The globals outlive a test, so SetUp gives them plain values and
// TearDown undoes the ones that would disturb later tests.
class Devices : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Points the player data at the temporary folder, so a pass does not depend on settings files
    // of the user running the tests.
    config_.player_data_dir = dir_.path();
    g_video_renderer = 0;
    g_video_scale = 1;
    g_video_texfilter = 0;
    saved_aa_ = g_video_aa;
    g_video_aa = 0;
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    g_video_screen = 0;
    g_video_geometry_correction = g_video_perspective_texturing = 0;
    g_audio_spu_hq = 0;
  }
  void TearDown() override {
    // A PAL disc changes the frame length for the whole process, so the NTSC length is put back
    // here.
    interrupts_set_frame_base_cycles(PSX_FRAME_CYCLES_NTSC);
    g_video_renderer = 0;
    g_video_scale = 1;
    g_video_aa = saved_aa_;
    g_video_aspect_num = 4;
    g_video_aspect_den = 3;
    SessionTest::TearDown();
  }
  // Runs one pass; returns stdout (stderr into *err).
  std::string pass(const fs::path& disc, bool rematch = false, bool* ok = nullptr,
                   std::string* err = nullptr) {
    char arg0[] = "/opt/tarnwheel/tarnwheel";
    char* argv[] = {arg0, nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Both streams are captured around this call alone, and both captures must be ended before any
    // check can return or print.
    const bool r = init_runtime_devices(argv, config_, disc, rematch);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (ok) *ok = r;
    if (err) *err = e;
    // A failed pass is a test failure unless the caller handed in ok, which says that it judges
    // the result itself.
    EXPECT_TRUE(r || ok) << e;
    return out;
  }
  // A PS-X EXE built from a guest program.
  fs::path build_exe() {
    std::string out;
    const fs::path exe = dir_ / "SLES_123.45";
    // Needs python3 and the MIPS cross compiler, so the callers skip their test first when the
    // compiler is absent. The tool's output is shown if the build fails.
    EXPECT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                           exe.string(), (source_dir() / "tests/guest/interp_arith.c").string()},
                          &out),
              0)
        << out;
    return exe;
  }
  TempDir dir_;
  PsxBootConfig config_;
  int saved_aa_ = 0;
};

TEST_F(Devices, OfflineLinesAndSettingsReachTheDevices) {
  // Each setting differs from the SetUp value, so its line can appear only if the pass picked the
  // setting up.
  g_video_scale = 2;
  g_video_texfilter = 1;
  g_video_geometry_correction = 1;
  g_video_aspect_num = 16;
  g_video_aspect_den = 9;
  g_ws_native_wide = 0;
  g_ws_hud_sprt = 1;
  g_video_screen = 3;
  config_.disc_speed = "4x";
  config_.instant_max_per_frame = 12;
  config_.warm_cd_routes.push_back({150, {16, 17, 18}, 8});
  const std::string out = pass({});
  // The whole text is compared, so the order of the lines matters and an extra line fails as well.
  // The numbers trace back to the settings above: route {150, {16, 17, 18}, 8} prints LBA 150, 3
  // entries and 8 sectors, and "4x" becomes divisor 4.
  EXPECT_EQ(out,
            "tarnwheel: renderer backend requested: software\n"
            "tarnwheel: geometry correction on, perspective texturing off\n"
            "tarnwheel: widescreen 16:9 (GTE X-squash + stretched present + HUD squash; engages at "
            "game entry)\n"
            "tarnwheel: supersampling 2x (antialiasing off, texture filter bilinear)\n"
            "tarnwheel: screen-colour model trinitron\n"
            "tarnwheel: warm CD route armed at LBA 150 (3 entries, 8 sectors/frame)\n"
            "tarnwheel: disc speed divisor=4 (applied post-BIOS, instant budget 12/frame)\n");
  EXPECT_EQ(gr_scale(), 2);
  // One element, so the divisor was handed over exactly once.
  EXPECT_EQ(S().disc_divisors, std::vector<int>{4});
  // 8:6 is 4:3: no widescreen line.
  g_video_aspect_num = 8;
  g_video_aspect_den = 6;
  g_video_geometry_correction = 0;
  g_video_texfilter = 0;
  g_video_screen = 0;
  config_.warm_cd_routes.clear();
  config_.disc_speed.clear();
  config_.instant_max_per_frame = 0;
  // The scale is still 2, so the supersampling line stays while the lines for the settings now
  // switched off must vanish.
  EXPECT_EQ(pass({}, true), "tarnwheel: renderer backend requested: software\n"
                            "tarnwheel: supersampling 2x (antialiasing off, texture filter nearest)\n");
}

// "armed" is said only of a route the CD-ROM kept: a 17th is refused aloud.
TEST_F(Devices, OnlyRoutesTheCdromKeptAreSaidToBeArmed) {
  // The routes get LBA 1000 to 1016. The first 16 fit, so the refused one is the last, at 1016.
  for (int i = 0; i < 17; ++i) config_.warm_cd_routes.push_back({1000 + i, {16}, 8});
  std::string err;
  const std::string out = pass({}, false, nullptr, &err);
  size_t armed = 0;
  for (size_t at = out.find("warm CD route armed"); at != std::string::npos;
       at = out.find("warm CD route armed", at + 1))
    ++armed;
  EXPECT_EQ(armed, 16u) << out;
  EXPECT_EQ(out.find("armed at LBA 1016"), std::string::npos) << out;
  EXPECT_NE(err.find("tarnwheel: warm CD route at LBA 1016 not armed: the CD-ROM keeps no more routes\n"),
            std::string::npos)
      << err;
  config_.warm_cd_routes.clear();
}

TEST_F(Devices, MenuSupersamplingOfflineAndInNetplay) {
  g_video_scale = 2;
  // The menu file's value wins over the 2x from game.toml, and the output names both.
  S().menu_supersampling = 3;
  EXPECT_EQ(pass({}),
            "tarnwheel: renderer backend requested: software\n"
            "tarnwheel: supersampling 3x from menu_settings.ini (game.toml asked for 2x)\n"
            "tarnwheel: supersampling 3x (antialiasing off, texture filter nearest)\n");
  EXPECT_EQ(gr_scale(), 3);

  // Set again because the expected text still says that game.toml asked for 2x, whatever the first
  // pass left in the global.
  g_video_scale = 2;
  g_video_renderer = 2;
  config_.netplay.enabled = 1;
  EXPECT_EQ(pass({}, true),
            "tarnwheel: netplay — Vulkan present not yet CPU-auth; using software window (was vulkan)\n"
            "tarnwheel: renderer backend requested: software (netplay sim)\n"
            "tarnwheel: supersampling 3x from menu_settings.ini (game.toml asked for 2x)\n"
            "tarnwheel: netplay sim supersampling clamped to 1x (settings 3x kept for offline)\n");
  // The netplay simulation runs at 1x although 3x was chosen; the choice is only reported as kept
  // for offline play.
  EXPECT_EQ(gr_scale(), 1);
  EXPECT_EQ(g_video_renderer, 0);  // stays software afterwards
  EXPECT_EQ(s_netplay_sim_native_scale, 1);
}

TEST_F(Devices, DeviceTextsChooseTheDeviceKind) {
  struct Case {
    const char* text;
    int kind;
    const char* guid;
  };
  // Held in a named string because the table below stores only a pointer to its characters.
  const std::string long_guid = "03000000DE280000FF11000001000000EXTRA-TEXT-BEYOND";
  // Blanks around the text are trimmed and the known words match in any letter case. Kind 0 is no
  // device, 1 the keyboard and 2 a pad. Other text is taken as a pad's GUID with its case kept,
  // cut to 39 characters: the 32 hex digits and then "EXTRA-T".
  const Case cases[] = {
      {"", 0, ""},
      {"  none ", 0, ""},
      {"NONE", 0, ""},
      {"Keyboard", 1, ""},
      {" GamePad ", 2, ""},
      {"auto", 2, ""},
      {"controller", 2, ""},
      {" 030000005e0400008e02000014010000 ", 2, "030000005e0400008e02000014010000"},
      {long_guid.c_str(), 2, "03000000DE280000FF11000001000000EXTRA-T"},
  };
  for (const Case& c : cases) {
    config_.p1_device = c.text;
    config_.p1_mode = 2;
    config_.p1_deadzone = 1234;
    pass({}, true);
    EXPECT_EQ(g_players[0].kind, c.kind) << "'" << c.text << "'";
    EXPECT_STREQ(g_players[0].guid, c.guid) << "'" << c.text << "'";
    EXPECT_EQ(g_players[0].mode, 2);
    EXPECT_EQ(g_players[0].deadzone, 1234);
  }
  // The last case is still in place here, so this measures the cut GUID: 39 characters and the
  // terminator.
  EXPECT_EQ(std::strlen(g_players[0].guid), 39u);
}

TEST_F(Devices, PadsAsTheSerialPortReportsThem) {
  struct Case {
    const char *p1, *p2;
    int mode1, mode2, any_input;
    int conn[2], analog[2], capable[2];
  };
  // Mode 1 gives an analog pad, except that a keyboard stays digital. Mode 2 is digital and not
  // capable of analog, and mode 3 starts digital but is capable. Analog state is set even for a
  // pad that is not connected, as the last row shows with {0, 0} connected and {1, 1} analog.
  const Case cases[] = {
      {"keyboard", "none", 1, 1, 0, {1, 0}, {0, 1}, {0, 1}},
      {"gamepad", "gamepad", 1, 2, 0, {1, 1}, {1, 0}, {1, 0}},
      {"none", "none", 1, 3, 1, {1, 0}, {1, 0}, {1, 1}},  // pad 1 kept for any input device
      {"none", "none", 1, 1, 0, {0, 0}, {1, 1}, {1, 1}},
  };
  // The pads are checked by plain port number, so the multitap has to be off.
  sio_set_multitap(0);
  for (const Case& c : cases) {
    config_.p1_device = c.p1;
    config_.p2_device = c.p2;
    config_.p1_mode = c.mode1;
    config_.p2_mode = c.mode2;
    S().any_input = c.any_input;
    pass({}, true);
    for (int pad = 0; pad < 2; ++pad) {
      EXPECT_EQ(sio_get_pad_connected(pad), c.conn[pad]) << c.p1 << "/" << c.p2 << " pad " << pad;
      EXPECT_EQ(sio_get_pad_analog(pad), c.analog[pad]) << c.p1 << "/" << c.p2 << " pad " << pad;
      EXPECT_EQ(S().config_capable[pad], c.capable[pad]) << c.p1 << "/" << c.p2 << " pad " << pad;
    }
  }
}

TEST_F(Devices, PalIsoBootsItsSystemCnfFileWithTheTextGuard) {
  if (!have_program("xorriso") || !have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP();
  const fs::path exe = build_exe();
  const Bytes exe_bytes = read_file(exe);
  // The first 2048 bytes of a PS-X EXE are its header. The file must be longer, or the
  // subtractions below would leave no text image to compare.
  ASSERT_GT(exe_bytes.size(), 2048u);
  const fs::path root = dir_ / "root";
  fs::create_directories(root);
  fs::copy_file(exe, root / "SLES_123.45");
  // BOOT names the file with the drive, a backslash and the version suffix ";1"; the printed guard
  // line must show the bare name SLES_123.45.
  write_text(root / "SYSTEM.CNF", "BOOT = cdrom:\\SLES_123.45;1\r\nTCB = 4\r\nEVENT = 10\r\n");
  const fs::path iso = dir_ / "game.iso";
  std::string out;
  ASSERT_EQ(run_program({"xorriso", "-as", "mkisofs", "-quiet", "-V", "GAME", "-o", iso.string(),
                         root.string()},
                        &out),
            0)
      << out;
  // Region and serial come from the fake session state, so the small ISO needs no licence data of
  // its own.
  S().region = "PAL";
  S().serial = "SLES-12345";
  config_.game_toml = "game.toml";
  config_.load_address = 0x80010000u;
  config_.exe_path = "";  // no local EXE: the disc's boot file
  const std::string lines = pass(iso);
  char guard[128];
  // The end address is exclusive and leaves out the header: an EXE of 6144 bytes would give
  // 0x80010000 + 4096 = 0x80011000.
  std::snprintf(guard, sizeof guard, "tarnwheel: text image guard armed (0x80010000..0x%08X, disc SLES_123.45)\n",
                0x80010000u + uint32_t(exe_bytes.size() - 2048));
  EXPECT_EQ(lines, std::string("tarnwheel: renderer backend requested: software\n"
                               "tarnwheel: disc region PAL (serial SLES-12345)\n") +
                       guard);
  // The 33,868,800 Hz CPU clock divided by 50 gives 677376 cycles a frame, and 1000 / 50 gives the
  // 20 ms below.
  EXPECT_EQ(interrupts_get_vblank_cycles(), 677376u);
  EXPECT_EQ(g_guest_frame_period_ms, 20.0);
  EXPECT_EQ(g_frame_period_base_ms, 20.0);
  EXPECT_EQ(g_frame_period_ms, 20.0);
  EXPECT_EQ(S().scex, "SCEE");
  ASSERT_EQ(S().text_images.size(), 1u);
  // The image is registered by physical address: 0x80010000 without its KSEG0 bit is 0x00010000.
  EXPECT_EQ(S().text_images[0].first, 0x00010000u);
  EXPECT_EQ(S().text_images[0].second, Bytes(exe_bytes.begin() + 2048, exe_bytes.end()));

  // The file name part of exe_path is looked up on the disc first.
  S().text_images.clear();
  // This Windows path does not exist on the host, so no local EXE is found and the part after the
  // last backslash has to be matched on the disc. The list was cleared first so that the size
  // check counts this pass alone.
  config_.exe_path = "C:\\build\\SLES_123.45";
  EXPECT_NE(pass(iso, true).find("disc SLES_123.45)"), std::string::npos);
  ASSERT_EQ(S().text_images.size(), 1u);

  // The other regions' letters; a rematch with a non-PAL disc is back on
  // the NTSC frame. An unknown region changes nothing.
  const std::pair<const char*, const char*> regions[] = {{"NTSC-J", "SCEI"}, {"NTSC-U", "SCEA"}};
  for (const auto& [region, letters] : regions) {
    S().region = region;
    // Emptied before each pass, so letters left from the previous region cannot satisfy the check.
    S().scex.clear();
    pass(iso, true);
    EXPECT_EQ(S().scex, letters);
    // The cycle count follows an even 60 Hz (33,868,800 / 60), while the host's frame period uses
    // 59.94 Hz; the two are not derived from each other.
    EXPECT_EQ(interrupts_get_vblank_cycles(), 564480u);
    EXPECT_NEAR(g_frame_period_ms, 1000.0 / 59.94, 1e-9);
  }
  S().region = "ASIA";
  S().scex.clear();
  // The unknown region is still printed, but no letters are passed on.
  EXPECT_NE(pass(iso, true).find("tarnwheel: disc region ASIA (serial SLES-12345)\n"), std::string::npos);
  EXPECT_EQ(S().scex, "");
}

TEST_F(Devices, TextGuardFromALocalExeCappedAtGuestRam) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP();
  const fs::path exe = build_exe();
  const Bytes exe_bytes = read_file(exe);
  config_.game_toml = "game.toml";
  config_.load_address = 0x80010000u;
  config_.exe_path = exe.string();
  char want[128];
  std::snprintf(want, sizeof want, "tarnwheel: text image guard armed (0x80010000..0x%08X, local EXE)\n",
                0x80010000u + uint32_t(exe_bytes.size() - 2048));
  // No disc is given, so the bytes can come only from the file named by exe_path, and the line
  // says "local EXE" in place of a disc name.
  EXPECT_EQ(pass({}), std::string("tarnwheel: renderer backend requested: software\n") + want);
  ASSERT_EQ(S().text_images.size(), 1u);
  EXPECT_EQ(S().text_images[0].second, Bytes(exe_bytes.begin() + 2048, exe_bytes.end()));

  // A file claiming more than guest RAM registers at most 2 MiB.
  Bytes big(2048 + 3 * 1024 * 1024, 0x5A);
  write_file(dir_ / "big.exe", big);
  config_.exe_path = (dir_ / "big.exe").string();
  S().text_images.clear();
  EXPECT_NE(pass({}, true).find("(0x80010000..0x80210000, local EXE)"), std::string::npos);
  ASSERT_EQ(S().text_images.size(), 1u);
  EXPECT_EQ(S().text_images[0].second.size(), 2u * 1024 * 1024);

  // Neither a local EXE nor a disc: the warning.
  config_.exe_path = (dir_ / "missing.exe").string();
  EXPECT_NE(pass({}, true).find("tarnwheel: WARNING: text image guard NOT armed (no local EXE, no disc "
                                "boot EXE) — native text dispatch will be conservative\n"),
            std::string::npos);
}

TEST_F(Devices, CueWithAMissingBinCannotBeMounted) {
  // The sheet is well formed but game.bin is never created, so the mount itself has to fail.
  write_text(dir_ / "game.cue", "FILE \"game.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  // Starts as true so that the check below proves the pass reported failure. Handing it in also
  // keeps pass() from failing the test itself.
  bool ok = true;
  std::string err;
  pass(dir_ / "game.cue", false, &ok, &err);
  EXPECT_FALSE(ok);
  // All of stderr is compared: the message must give the full path of the chosen sheet and name
  // the missing file from its FILE line.
  EXPECT_EQ(err, "Disc Could Not Be Mounted: The disc image was found and verified, but the CD-ROM "
                 "drive could not mount it, so the game would boot with an empty drive.\n\nSelected:\n" +
                     (dir_ / "game.cue").string() +
                     "\n\nThe cue sheet \"game.cue\" references files that are not next to it: "
                     "\"game.bin\".\n\nIf this is a .cue, check that every FILE line it names exists next to it; "
                     "selecting the .bin directly also works.\n");
}

TEST_F(Devices, ExitHandlersOnlyOnTheFirstPass) {
  pass({}, false);
  pass({}, true);
  pass({}, false);  // a second first pass in the same process registers nothing again
  // The count covers the whole process, so it must be 1 both when this test runs alone and when
  // earlier tests have already made a first pass.
  EXPECT_EQ(session_fakes::process_heartbeats(), 1);
}

}  // namespace
