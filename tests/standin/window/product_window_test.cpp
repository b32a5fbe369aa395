// The product for the demo disc in a window on the X server: the demo plays
// at the display's pace and a key held on the keyboard (the X server's own
// key event, sent with xdotool) moves the demo's sprite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/launcher/xvfb.h"
#include "tests/support/testsupport.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;

std::map<std::string, std::string> read_report(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_text(p));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// Starts argv with its output in log; the caller waits for it.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log, const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Exit status, or -1 when it had not ended after `seconds` (it is then
// stopped).
int wait_for(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Every test types into an X server of its own: a window of another test
// mapped under the pointer of a shared server would take its keys, so the
// tests can run beside the rest of the suite.
class ProductWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x_.name().empty()) << "Xvfb did not start";
    setenv("DISPLAY", x_.name().c_str(), 1);
  }
  Xvfb x_{1280, 1024};
};

// Held Right, at 4:3 and with the display widened to 16:9 as a widescreen
// mod asks for it (the probe makes the mod's call at frame 5): widened, the
// engine runs native-wide once the game proper has started, and the demo's
// right-edge test, a kept cull site of its [widescreen] table, no longer
// stops the sprite at the 4:3 edge.
TEST_F(ProductWindow, HeldKeyMovesTheSprite) {
  ASSERT_TRUE(have_program("xdotool")) << "make deps installs xdotool";
  struct Case {
    const char* aspect;  // TW_PROBE_ASPECT, or null for none
    const char* ws_mode;
    const char* ws_margin;
    bool past_edge;  // the sprite went past the 4:3 edge at 288
    double min_ratio, max_ratio;  // the window's width over its height
  } cases[] = {
      {nullptr, "0", "0", false, 1.2, 1.34},
      // 53 = (4 * 9 + (3 * 16 - 4 * 9) * 320) / (8 * 9): half the extra width
      // of a 320-pixel display at 16:9.
      {"16:9@5", "2", "53", true, 1.6, 1.78},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect ? c.aspect : "4:3");
    TempDir dir;
    const fs::path prog = dir / "prog";
    fs::create_directories(prog / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
    write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
    EnvGuard env;
    env.set("HOME", (dir / "home").string());
    env.set("SDL_AUDIODRIVER", "dummy");
    env.set("ASAN_OPTIONS", "detect_leaks=0");
    env.unset("PSX_HEADLESS");
    // About eight seconds at the display's pace.
    env.set("TW_PROBE_FRAMES", "480");
    env.set("TW_PROBE_REPORT", (dir / "report.txt").string());
    if (c.aspect) env.set("TW_PROBE_ASPECT", c.aspect);
    else env.unset("TW_PROBE_ASPECT");

    const pid_t pid = spawn({(prog / "tarnwheel").string(), "--no-launcher", "--game", TW_DEMO_TOML, "--disc",
                             TW_DEMO_CUE, "--memcard-dir", (dir / "saves").string()},
                            dir / "log.txt", prog);
    ASSERT_GT(pid, 0);
    // Wait for the window, put the pointer on it (no window manager: the
    // keyboard follows the pointer) and hold Right until the run ends (on a
    // busy machine the demo may reach its pad stage late).
    std::string out;
    const int found = run_program({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                   std::to_string(pid)},
                                  &out);
    EXPECT_EQ(found, 0) << out << read_text(dir / "log.txt");
    std::istringstream ids(out);
    std::string window;
    ids >> window;
    int width = 0, height = 0;
    if (!window.empty()) {
      // Below the menu bar, so the keys go to the game.
      run_program({"xdotool", "mousemove", "--window", window, "200", "200"}, &out);
      run_program({"xdotool", "windowfocus", "--sync", window}, &out);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(run_program({"xdotool", "keydown", "Right"}, &out), 0) << out;
      // The aspect asked for at frame 5 reshapes the window (a busy machine
      // may take its time to reach that frame).
      for (int i = 0; i < 60; ++i) {
        if (run_program({"xdotool", "getwindowgeometry", "--shell", window}, &out) != 0) break;
        std::sscanf(out.c_str() + out.find("WIDTH="), "WIDTH=%d", &width);
        std::sscanf(out.c_str() + out.find("HEIGHT="), "HEIGHT=%d", &height);
        if (!c.aspect || (height > 0 && double(width) / height >= c.min_ratio)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
    const int status = wait_for(pid, 120);
    if (!window.empty()) run_program({"xdotool", "keyup", "Right"}, &out);
    ASSERT_EQ(status, 0) << read_text(dir / "log.txt");

    auto r = read_report(dir / "report.txt");
    ASSERT_EQ(r["frames"], "480") << read_text(dir / "log.txt");
    EXPECT_EQ(std::stoul(r["status8"], nullptr, 16), 6u) << "every stage of the demo ran";
    EXPECT_EQ(r["game_started"], "1");
    // The sprite starts at x 144 and moves two pixels a frame while Right is
    // held.
    const unsigned x = std::stoul(r["status2"], nullptr, 16);
    EXPECT_GT(x, 144u + 20) << read_text(dir / "log.txt");
    if (c.past_edge) EXPECT_GT(x, 288u);
    else EXPECT_LE(x, 288u) << "the game's own answer at 4:3";
    EXPECT_EQ(r["ws_mode"], c.ws_mode);
    EXPECT_EQ(r["ws_margin"], c.ws_margin);
    ASSERT_GT(height, 0) << out;
    EXPECT_GE(double(width) / height, c.min_ratio) << width << "x" << height;
    EXPECT_LE(double(width) / height, c.max_ratio) << width << "x" << height;
  }
}

// Slots from the player's own keys in the window: F7 opens the slot menu, S
// saves the selected slot, F7 and Enter load it, and a second save after the
// load is written too. The X server's key events go through the window.
TEST_F(ProductWindow, SlotKeysSaveAndLoad) {
  ASSERT_TRUE(have_program("xdotool")) << "make deps installs xdotool";
  TempDir dir;
  const fs::path prog = dir / "prog";
  fs::create_directories(prog / "bios");
  fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
  write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  EnvGuard env;
  env.set("HOME", (dir / "home").string());
  env.set("SDL_AUDIODRIVER", "dummy");
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  env.unset("PSX_HEADLESS");
  env.set("TW_PROBE_FRAMES", "600");
  env.set("TW_PROBE_REPORT", (dir / "report.txt").string());
  env.set("TW_PROBE_LOG", (dir / "probe.log").string());
  const pid_t pid = spawn({(prog / "tarnwheel").string(), "--no-launcher", "--game", TW_DEMO_TOML, "--disc",
                           TW_DEMO_CUE, "--memcard-dir", (dir / "saves").string()},
                          dir / "log.txt", prog);
  ASSERT_GT(pid, 0);
  std::string out;
  const int found = run_program({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                 std::to_string(pid)},
                                &out);
  EXPECT_EQ(found, 0) << out << read_text(dir / "log.txt");
  std::istringstream ids(out);
  std::string window;
  ids >> window;
  // Each step waits for the line it causes, so a busy machine only slows
  // the test down.
  auto wait_line = [&](const std::string& line, size_t count, const char* file = "log.txt") {
    for (int i = 0; i < 300; ++i) {
      const std::string log = fs::exists(dir / file) ? read_text(dir / file) : std::string();
      size_t n = 0;
      for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
      if (n >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  auto keys = [&](std::initializer_list<const char*> names) {
    for (const char* k : names) {
      EXPECT_EQ(run_program({"xdotool", "key", k}, &out), 0) << out;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  };
  ASSERT_FALSE(window.empty());
  run_program({"xdotool", "mousemove", "--window", window, "200", "200"}, &out);
  run_program({"xdotool", "windowfocus", "--sync", window}, &out);
  // Keys go in once the demo plays: X delivers the first ones while the
  // window is still being set up, and SDL may drop them then.
  ASSERT_TRUE(wait_line("play frame=", 1, "probe.log")) << read_text(dir / "log.txt");
  keys({"F7", "s"});
  EXPECT_TRUE(wait_line("savestate: SAVED slot 0 @ pc=", 1)) << read_text(dir / "log.txt");
  keys({"F7", "Return"});
  EXPECT_TRUE(wait_line("savestate: LOADED slot 0 ", 1)) << read_text(dir / "log.txt");
  keys({"F7", "s"});
  EXPECT_TRUE(wait_line("savestate: SAVED slot 0 @ pc=", 2)) << read_text(dir / "log.txt");
  ASSERT_EQ(wait_for(pid, 120), 0) << read_text(dir / "log.txt");
  const std::string log = read_text(dir / "log.txt");
  EXPECT_EQ(log.find("SAVE FAILED"), std::string::npos) << log;
  EXPECT_EQ(log.find("LOAD FAILED"), std::string::npos) << log;
  // The slot and its thumbnail are on disk, and the demo played on.
  size_t slots = 0, thumbs = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir / "saves")) {
    const std::string name = e.path().filename().string();
    if (name.find("_slot00.pst") != std::string::npos) ++slots;
    if (name.find("_slot00.thumb") != std::string::npos) ++thumbs;
  }
  EXPECT_EQ(slots, 1u);
  EXPECT_EQ(thumbs, 1u);
  auto r = read_report(dir / "report.txt");
  EXPECT_EQ(r["frames"], "600") << log;
}

// Rewind on, in a window as a player has it: captures are taken at their
// interval during ordinary play, and stepping back two captures in the strip
// (the probe opens it, moves and accepts as the player's keys do) loads the
// machine of that capture: the demo's own frame counter goes back, and the
// demo plays on from there.
TEST_F(ProductWindow, RewindStepsBackToACapture) {
  TempDir dir;
  const fs::path prog = dir / "prog";
  fs::create_directories(prog / "bios");
  fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
  write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  EnvGuard env;
  env.set("HOME", (dir / "home").string());
  env.set("SDL_AUDIODRIVER", "dummy");
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  env.unset("PSX_HEADLESS");
  env.set("PSX_REWIND", "1");
  env.set("PSX_REWIND_INTERVAL", "15");
  env.set("TW_PROBE_LOG", (dir / "probe.log").string());
  env.set("TW_PROBE_REWIND_AT", "300");
  env.set("TW_PROBE_FRAMES", "330");
  env.set("TW_PROBE_REPORT", (dir / "report.txt").string());
  const pid_t pid = spawn({(prog / "tarnwheel").string(), "--no-launcher", "--game", TW_DEMO_TOML, "--disc",
                           TW_DEMO_CUE, "--memcard-dir", (dir / "saves").string()},
                          dir / "log.txt", prog);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(wait_for(pid, 120), 0) << read_text(dir / "log.txt");
  const std::string log = read_text(dir / "log.txt");
  EXPECT_NE(log.find("tarnwheel: rewind on (interval=15 "), std::string::npos) << log;

  const std::string text = read_text(dir / "probe.log");
  unsigned frame = 0, tick = 0, before = 0, pc = 0, after = 0;
  int count = 0;
  const size_t at = text.find("rewind frame=");
  ASSERT_NE(at, std::string::npos) << text;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "rewind frame=%u count=%d tick=%u demo_frames=%u", &frame, &count,
                        &tick, &before),
            4)
      << text;
  // A capture every 15 frames from the first: 20 by frame 300.
  EXPECT_GE(count, 19) << text;
  const size_t back = text.find("rewound frame=");
  ASSERT_NE(back, std::string::npos) << "the capture was not loaded\n" << text << log;
  ASSERT_EQ(std::sscanf(text.c_str() + back, "rewound frame=%u pc=%x demo_frames=%u", &frame, &pc, &after), 3);
  EXPECT_LE(frame, 301u) << "loaded within a frame";
  EXPECT_LT(after, before) << "the demo went back";
  EXPECT_GE(after + 50, before) << "by about three captures (45 frames)";
  auto r = read_report(dir / "report.txt");
  EXPECT_GT(std::stoul(r["status1"], nullptr, 16), after) << "and played on from there";
}


// ---- A widened guest scene from its own disc

// The screen as ffmpeg grabs it from the X server, as packed RGB.
struct Shot {
  int w = 0, h = 0;
  std::string rgb;
  uint32_t at(int x, int y) const {
    const size_t i = 3 * (size_t(y) * size_t(w) + size_t(x));
    return uint32_t(uint8_t(rgb[i])) << 16 | uint32_t(uint8_t(rgb[i + 1])) << 8 | uint8_t(rgb[i + 2]);
  }
};

bool grab_screen(const fs::path& ppm, Shot* shot) {
  const char* display = std::getenv("DISPLAY");
  std::string out;
  if (run_program({"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", display, "-frames:v", "1", "-c:v",
                   "ppm", "-f", "image2", ppm.string()},
                  &out) != 0)
    return false;
  const std::string data = read_text(ppm);
  int maxval = 0, used = 0;
  if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &shot->w, &shot->h, &maxval, &used) != 3 || maxval != 255)
    return false;
  shot->rgb = data.substr(size_t(used) + 1);
  return shot->rgb.size() >= 3 * size_t(shot->w) * size_t(shot->h);
}

// Colours of the scene (tests/guest/ws_scene.c), as the presenter shows
// 15-bit colour.
bool is_red(uint32_t c) { return (c >> 16) > 0xE0 && ((c >> 8) & 0xFF) < 0x20 && (c & 0xFF) < 0x20; }
bool is_green(uint32_t c) { return (c >> 16) < 0x20 && ((c >> 8) & 0xFF) > 0xE0 && (c & 0xFF) < 0x20; }
bool is_yellow(uint32_t c) { return (c >> 16) > 0xE0 && ((c >> 8) & 0xFF) > 0xE0 && (c & 0xFF) < 0x20; }
bool is_backdrop(uint32_t c) { return (c >> 16) < 0x10 && ((c >> 8) & 0xFF) > 0x10 && (c & 0xFF) > 0x50; }

// A cross-built scene whose cull, angle and dome sites, HUD corners and
// backdrop its game.toml names, played by the product from its own disc: at
// 4:3 the game's own answers; widened to 16:9 native-wide the bar past the
// 4:3 edge is kept, the field of view widened, the corners sit at the wide
// screen's edges and the backdrop spans it; widened as a stretched picture
// (native_wide = false) the plain projection is squeezed and the dome
// site's is not.
TEST_F(ProductWindow, WideSceneFollowsItsTable) {
  for (const char* p : {"xdotool", "ffmpeg", "xorriso", "mipsel-linux-gnu-gcc", "mipsel-linux-gnu-nm"})
    ASSERT_TRUE(have_program(p)) << "make deps installs " << p;
  TempDir dir;
  // The game: its program, its disc and its game.toml.
  std::string out;
  fs::create_directories(dir / "root");
  const fs::path exe = dir / "root/WIDE_000.01";
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o", exe.string(),
                         "--elf", (dir / "ws.elf").string(), (source_dir() / "tests/guest/ws_scene.c").string()},
                        &out),
            0)
      << out;
  write_text(dir / "root/SYSTEM.CNF", "BOOT = cdrom:\\WIDE_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
  ASSERT_EQ(run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (dir / "ws.iso").string(),
                         "-volid", "WIDE", "-padding", "0", "-map", (dir / "root").string(), "/", "-commit"},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mkdisc.py").string(), "--iso", (dir / "ws.iso").string(),
                         "-o", (dir / "ws.cue").string()},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"mipsel-linux-gnu-nm", (dir / "ws.elf").string()}, &out), 0) << out;
  std::map<std::string, uint32_t> sym;
  {
    std::istringstream lines(out);
    std::string a, k, name;
    while (lines >> a >> k >> name) sym[name] = uint32_t(std::stoull(a, nullptr, 16));
  }
  const Bytes image = read_file(exe);
  const uint32_t load = uint32_t(image[0x18]) | uint32_t(image[0x19]) << 8 | uint32_t(image[0x1A]) << 16 |
                        uint32_t(image[0x1B]) << 24;
  auto site = [&](const char* name, bool with_word) {
    const uint32_t a = sym.at(name);
    const size_t off = 2048 + (a - load);
    EXPECT_LT(off + 4, image.size() + 1) << name;
    char b[96];
    if (with_word)
      std::snprintf(b, sizeof b, "address = \"%08X\"\nexpected = \"%02X%02X%02X%02X\"\n", a, image[off + 3],
                    image[off + 2], image[off + 1], image[off]);
    else
      std::snprintf(b, sizeof b, "\"%08X\"", a);
    return std::string(b);
  };
  auto game_toml = [&](bool native_wide) {
    return std::string("[game]\nname = \"Wide Scene\"\nid = \"WIDE-00001\"\nregion = \"NTSC-U\"\n"
                       "exe = \"root/WIDE_000.01\"\ndisc = \"ws.cue\"\n[recompiler]\nseeds = \"seeds.txt\"\n"
                       "[widescreen]\nfull_2d = true\nnw_hud_corners = true\nnw_backdrop = true\n") +
           (native_wide ? "" : "native_wide = false\n") + "[[widescreen.cull.keep]]\n" +
           site("ws_cull_site", true) + "result = 1\n[[widescreen.cull.angle]]\n" + site("ws_angle_site", true) +
           "[widescreen.dome]\ncall_sites = [" + site("ws_dome_site", false) + "]\n";
  };
  fs::create_directories(dir / ".git");
  write_text(dir / "seeds.txt", "");

  const fs::path prog = dir / "prog";
  fs::create_directories(prog / "bios");
  fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
  write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  EnvGuard env;
  env.set("HOME", (dir / "home").string());
  env.set("SDL_AUDIODRIVER", "dummy");
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  env.unset("PSX_HEADLESS");
  env.set("TW_PROBE_LOG", (dir / "probe.log").string());
  env.set("TW_PROBE_REPORT", (dir / "report.txt").string());

  struct Case {
    const char* name;
    const char* aspect;
    bool native_wide;
    const char* ws_mode;
    unsigned cull, angle;
    bool dome_wider;  // the dome site's projection lies right of the plain one
    bool wide_shot;   // corners at the window's edges, the backdrop across it
  } cases[] = {
      {"4:3", nullptr, true, "0", 0, 512, false, false},
      // 604: 512 widened by the 4:3 to 16:9 ratio, as the engine's own
      // angle sites give it.
      {"16:9 native-wide", "16:9@5", true, "2", 1, 604, false, true},
      {"16:9 stretched", "16:9@5", false, "1", 1, 604, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(dir / "game.toml", game_toml(c.native_wide));
    if (c.aspect) env.set("TW_PROBE_ASPECT", c.aspect);
    else env.unset("TW_PROBE_ASPECT");
    env.set("TW_PROBE_FRAMES", "600");
    fs::remove(dir / "probe.log");
    const pid_t pid = spawn({(prog / "tarnwheel").string(), "--no-launcher", "--game", (dir / "game.toml").string(),
                             "--disc", (dir / "ws.cue").string(), "--memcard-dir", (dir / "saves").string()},
                            dir / "log.txt", prog);
    ASSERT_GT(pid, 0);
    const int found = run_program({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                   std::to_string(pid)},
                                  &out);
    EXPECT_EQ(found, 0) << out << read_text(dir / "log.txt");
    std::istringstream ids(out);
    std::string window;
    ids >> window;
    // Once the scene plays and the window has its shape, the screen until
    // the scene shows in it.
    Shot shot;
    int wx = 0, wy = 0, ww = 0, wh = 0;
    for (int i = 0; i < 300 && !window.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (!fs::exists(dir / "probe.log") || read_text(dir / "probe.log").find("play frame=") == std::string::npos)
        continue;
      if (run_program({"xdotool", "getwindowgeometry", "--shell", window}, &out) != 0) break;
      std::sscanf(out.c_str() + out.find("X="), "X=%d", &wx);
      std::sscanf(out.c_str() + out.find("Y="), "Y=%d", &wy);
      std::sscanf(out.c_str() + out.find("WIDTH="), "WIDTH=%d", &ww);
      std::sscanf(out.c_str() + out.find("HEIGHT="), "HEIGHT=%d", &wh);
      if (c.aspect && double(ww) / std::max(wh, 1) < 1.5) continue;
      if (!grab_screen(dir / "shot.ppm", &shot) || wx + ww > shot.w || wy + wh > shot.h) continue;
      bool backdrop = false;
      for (int x = wx; x < wx + ww && !backdrop; ++x) backdrop = is_backdrop(shot.at(x, wy + wh / 2));
      if (backdrop) break;
      shot = Shot{};
    }
    const int status = wait_for(pid, 180);
    ASSERT_EQ(status, 0) << read_text(dir / "log.txt");
    auto r = read_report(dir / "report.txt");
    ASSERT_EQ(r["frames"], "600") << read_text(dir / "log.txt");
    ASSERT_EQ(r["status0"], "53575754") << "the scene ran";
    EXPECT_EQ(r["ws_mode"], c.ws_mode);
    EXPECT_EQ(std::stoul(r["status2"], nullptr, 16), c.cull) << "the cull site's answer";
    EXPECT_EQ(std::stoul(r["status3"], nullptr, 16), c.angle) << "the angle site's value";
    const int plain = int(std::stoul(r["status4"], nullptr, 16)), dome = int(std::stoul(r["status5"], nullptr, 16));
    if (c.dome_wider) {
      // x 100 at depth 500, distance 200: 40 right of the centre, 30 once
      // squeezed to 3/4.
      EXPECT_NEAR(dome - 160, 40, 1);
      EXPECT_NEAR(plain - 160, 30, 1);
    } else {
      EXPECT_EQ(plain, dome);
      EXPECT_NEAR(plain - 160, 40, 1);
    }

    // The picture: where the corners, the bar and the backdrop are.
    ASSERT_GT(shot.w, 0) << "no frame of the scene was seen in the window";
    int red_left = -1, green_right = -1, blue_left = -1, blue_right = -1;
    bool yellow = false;
    for (int y = wy; y < wy + wh; ++y)
      for (int x = wx; x < wx + ww; ++x) {
        const uint32_t px = shot.at(x, y);
        if (is_red(px) && (red_left < 0 || x < red_left)) red_left = x;
        if (is_green(px)) green_right = std::max(green_right, x);
        if (is_yellow(px)) yellow = true;
        if (is_backdrop(px)) {
          if (blue_left < 0 || x < blue_left) blue_left = x;
          blue_right = std::max(blue_right, x);
        }
      }
    ASSERT_GE(red_left, 0);
    ASSERT_GE(green_right, 0);
    ASSERT_GE(blue_left, 0);
    EXPECT_EQ(yellow, c.cull == 1) << "the bar past the 4:3 edge";
    const double span = double(blue_right - blue_left + 1) / ww;
    if (c.wide_shot) {
      EXPECT_LE(red_left - wx, 4) << "the left corner at the wide screen's edge";
      EXPECT_LE(wx + ww - 1 - green_right, 4) << "the right corner at the wide screen's edge";
      EXPECT_GT(span, 0.9) << "the backdrop stretched across the wide screen";
    }
  }
}


// ---- The texture-filter row of the F10 menu on OpenGL

// Red and blue at once: a texel edge the picture blended.
bool is_mixed(uint32_t c) { return (c >> 16) > 0x30 && (c & 0xFF) > 0x30; }

// A cross-built scene shows a checker magnified 16 times on the OpenGL
// renderer; the player opens the menu with F10, goes to Video, Texture
// filter and switches it: the picture on the screen, grabbed before and
// after, shows the texels blended where it showed them apart.
TEST_F(ProductWindow, TextureFilterRowChangesThePictureOnOpenGl) {
  for (const char* p : {"xdotool", "ffmpeg", "xorriso", "mipsel-linux-gnu-gcc"})
    ASSERT_TRUE(have_program(p)) << "make deps installs " << p;
  TempDir dir;
  std::string out;
  fs::create_directories(dir / "root");
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                         (dir / "root/FILT_000.01").string(), (source_dir() / "tests/guest/filter_scene.c").string()},
                        &out),
            0)
      << out;
  write_text(dir / "root/SYSTEM.CNF", "BOOT = cdrom:\\FILT_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
  ASSERT_EQ(run_program({"xorriso", "-no_rc", "-report_about", "SORRY", "-outdev", (dir / "tf.iso").string(),
                         "-volid", "FILT", "-padding", "0", "-map", (dir / "root").string(), "/", "-commit"},
                        &out),
            0)
      << out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tools/mkdisc.py").string(), "--iso", (dir / "tf.iso").string(),
                         "-o", (dir / "tf.cue").string()},
                        &out),
            0)
      << out;
  write_text(dir / "game.toml", "[game]\nname = \"Filter Scene\"\nid = \"FILT-00001\"\nregion = \"NTSC-U\"\n"
                                "exe = \"root/FILT_000.01\"\ndisc = \"tf.cue\"\n[recompiler]\nseeds = \"seeds.txt\"\n");
  fs::create_directories(dir / ".git");
  write_text(dir / "seeds.txt", "");
  const fs::path prog = dir / "prog";
  fs::create_directories(prog / "bios");
  fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog / "tarnwheel");
  write_file(prog / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  EnvGuard env;
  env.set("HOME", (dir / "home").string());
  env.set("SDL_AUDIODRIVER", "dummy");
  env.set("ASAN_OPTIONS", "detect_leaks=0");
  env.unset("PSX_HEADLESS");
  env.unset("TW_PROBE_ASPECT");
  env.set("TW_PROBE_LOG", (dir / "probe.log").string());
  env.set("TW_PROBE_REPORT", (dir / "report.txt").string());
  env.set("TW_PROBE_FRAMES", "100000");  // ended by the test
  const pid_t pid = spawn({(prog / "tarnwheel").string(), "--no-launcher", "--renderer", "opengl", "--game",
                           (dir / "game.toml").string(), "--disc", (dir / "tf.cue").string(), "--memcard-dir",
                           (dir / "saves").string()},
                          dir / "log.txt", prog);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(run_program({"timeout", "30", "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                         std::to_string(pid)},
                        &out),
            0)
      << out << read_text(dir / "log.txt");
  std::istringstream ids(out);
  std::string window;
  ids >> window;
  ASSERT_FALSE(window.empty());
  run_program({"xdotool", "mousemove", "--window", window, "200", "200"}, &out);
  run_program({"xdotool", "windowfocus", "--sync", window}, &out);
  for (int i = 0; i < 300; ++i) {
    if (fs::exists(dir / "probe.log") && read_text(dir / "probe.log").find("play frame=") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The mixed pixels in the window, once the checker shows.
  auto mixed = [&](int* shown) {
    int wx = 0, wy = 0, ww = 0, wh = 0;
    if (run_program({"xdotool", "getwindowgeometry", "--shell", window}, &out) != 0) return -1;
    std::sscanf(out.c_str() + out.find("X="), "X=%d", &wx);
    std::sscanf(out.c_str() + out.find("Y="), "Y=%d", &wy);
    std::sscanf(out.c_str() + out.find("WIDTH="), "WIDTH=%d", &ww);
    std::sscanf(out.c_str() + out.find("HEIGHT="), "HEIGHT=%d", &wh);
    Shot shot;
    if (!grab_screen(dir / "shot.ppm", &shot) || wx + ww > shot.w || wy + wh > shot.h) return -1;
    int n = 0;
    *shown = 0;
    for (int y = wy; y < wy + wh; ++y)
      for (int x = wx; x < wx + ww; ++x) {
        n += is_mixed(shot.at(x, y));
        *shown += is_red(shot.at(x, y));
      }
    return n;
  };
  int before = -1, shown = 0;
  tw_test::wait_until([&] {
    before = mixed(&shown);
    return before >= 0 && shown >= 1000;
  }, tw_test::kHangMs, 200);
  ASSERT_GE(shown, 1000) << "the checker never showed\n" << read_text(dir / "log.txt");
  // F10, Video (two menus right), Texture filter (two rows down), switch,
  // close.
  for (const char* k : {"F10", "Right", "Right", "Down", "Down", "Return", "F10"}) {
    EXPECT_EQ(run_program({"xdotool", "key", k}, &out), 0) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  int after = -1;
  tw_test::wait_until([&] {
    after = mixed(&shown);
    return after > 2 * before + 1000;
  }, tw_test::kHangMs, 200);
  kill(pid, SIGTERM);
  wait_for(pid, 60);
  EXPECT_GT(after, 2 * before + 1000) << "before " << before << "\n" << read_text(dir / "log.txt");
}

#endif

}  // namespace
