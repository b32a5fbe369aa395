// The product in a window with the OpenGL renderer and the debug server:
// the renderer's VRAM holds what the CPU copy holds where the demo uploaded
// its textures, the present rings fill, a present shot writes its picture,
// F10 through the server hides and reopens the menu bar, and a toast comes back
// escaped; with frame interpolation on, its buffers come back as PNG files.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"
#include "tests/support/loopback_client.h"
#include "tests/support/wait_until.h"

extern char** environ;

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

using tw_test::free_port;

// One request line and its reply.
std::string ask(int port, const std::string& request) { return tw_test::ask(port, request + "\n"); }

std::string member(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}') ++e;
  return reply.substr(v, e - v);
}

uint64_t frame_of(const std::string& reply) {
  const std::string f = member(reply, "frame");
  return f == "<absent>" ? 0 : std::stoull(f);
}

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class DebugWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server";
    env_.set("HOME", (dir_ / "home").string());
    env_.set("SDL_AUDIODRIVER", "dummy");
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    env_.unset("PSX_HEADLESS");
    prog_ = dir_ / "prog";
    fs::create_directories(prog_ / "bios");
    fs::create_symlink(fs::path(TW_PRODUCT_DIR) / "tarnwheel_demo", prog_ / "tarnwheel");
    write_file(prog_ / "bios/openbios.bin", read_file(fs::path(TW_PRODUCT_DIR) / "bios/openbios.bin"));
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 600 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) pause_ms(100);
    if (kill(pid_, 0) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The product in a window, in its own folder, with the server on port.
  void start(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {(prog_ / "tarnwheel").string(), "--no-launcher", "--game", TW_DEMO_TOML,
                                     "--disc", TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string(),
                                     "--debug-port", std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "log.txt").string();
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, prog_.c_str());
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  bool wait_frames(uint64_t frames) {
    for (int i = 0; i < 900; ++i) {
      if (frame_of(ask(port_, "{\"cmd\":\"frame\",\"id\":1}")) >= frames) return true;
      pause_ms(100);
    }
    return false;
  }
  std::string log() { return read_text(dir_ / "log.txt"); }

  TempDir dir_;
  EnvGuard env_;
  fs::path prog_;
  int port_ = free_port();
  pid_t pid_ = -1;
};

// The quoted texts of a JSON list such as ["a","b"] (no escapes inside).
std::vector<fs::path> quoted_paths(const std::string& list) {
  std::vector<fs::path> out;
  for (size_t q = list.find('"'); q != std::string::npos; q = list.find('"', q + 1)) {
    const size_t end = list.find('"', q + 1);
    if (end == std::string::npos) break;
    out.emplace_back(list.substr(q + 1, end - q - 1));
    q = end;
  }
  return out;
}

TEST_F(DebugWindow, OpenGlVramPresentsMenuAndToast) {
  start({"--renderer", "opengl"});
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(wait_frames(150)) << log();
  auto req = [&](const std::string& r) { return ask(port_, r); };

  // The demo's textures (64x64 at x 640, 16x16 at x 704): the renderer's
  // VRAM equals the CPU copy row by row.
  struct Rect {
    int x, y, w;
  } rects[] = {{640, 0, 64}, {640, 31, 64}, {640, 63, 64}, {704, 7, 16}, {704, 8, 16}};
  for (const Rect& r : rects) {
    const std::string where = ",\"x\":" + std::to_string(r.x) + ",\"y\":" + std::to_string(r.y) +
                              ",\"w\":" + std::to_string(r.w) + ",\"h\":1}";
    const std::string cpu = req("{\"cmd\":\"vram_peek\",\"id\":2" + where);
    const std::string gl = req("{\"cmd\":\"gl_fbo_peek\",\"id\":3" + where);
    ASSERT_EQ(member(gl, "ok"), "true") << gl;
    EXPECT_EQ(member(cpu, "hex").size(), size_t(4 * r.w + 2)) << cpu;
    EXPECT_NE(member(cpu, "hex"), "\"" + std::string(4 * size_t(r.w), '0') + "\"") << "an empty texture row";
    EXPECT_EQ(member(gl, "hex"), member(cpu, "hex")) << r.x << "," << r.y;
  }
  EXPECT_EQ(member(req("{\"cmd\":\"gl_vram_diff\",\"id\":4}"), "ok"), "true");

  // The three present rings have entries.
  for (const char* ring : {"present_ring", "gl_present_ring"}) {
    const std::string r = req(std::string("{\"cmd\":\"") + ring + "\",\"id\":5,\"n\":4}");
    EXPECT_GT(std::stoull(member(r, "total")), 0u) << r;
    EXPECT_NE(r.find("\"events\":[["), std::string::npos) << r;
  }
  EXPECT_EQ(member(req("{\"cmd\":\"gl_coh_ring\",\"id\":6}"), "ok"), "true");

  // A present shot: staged, then written by the next present.
  EXPECT_EQ(req("{\"cmd\":\"present_shot\",\"id\":7,\"path\":\"../shot.png\"}"),
            "{\"id\":7,\"ok\":false,\"error\":\"path outside the working folder\"}\n");
  const std::string staged = req("{\"cmd\":\"present_shot\",\"id\":8,\"path\":\"shot.png\"}");
  EXPECT_EQ(member(staged, "staged"), "true") << staged;
  const int seq = std::stoi(member(staged, "seq"));
  std::string done;
  tw_test::wait_until([&] {
    done = req("{\"cmd\":\"present_shot_seq\",\"id\":9}");
    return std::stoi(member(done, "seq")) > seq;
  }, tw_test::kHangMs, 100);
  EXPECT_EQ(member(done, "wrote"), "1") << done;
  // The shot goes to the debug output folder; the reply names the file.
  const fs::path shot = quoted_paths("[" + member(staged, "path") + "]").at(0);
  EXPECT_EQ(shot.parent_path().filename(), "debug") << staged;
  const auto png = read_file(shot);
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  std::string out;
  if (have_program("pngcheck")) {
    EXPECT_EQ(run_program({"pngcheck", "-q", shot.string()}, &out), 0) << out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "shot.png"));

  // F10 pushed through the server: the bar the window starts with hides,
  // a second F10 shows it with its menu open.
  EXPECT_EQ(member(req("{\"cmd\":\"menu_state\",\"id\":10}"), "visible"), "1");
  auto menu_after_f10 = [&](const char* want) {
    EXPECT_EQ(req("{\"cmd\":\"menu_key\",\"id\":11,\"key\":1073741891}"),
              "{\"id\":11,\"ok\":true,\"key\":1073741891}\n");
    std::string menu;
    tw_test::wait_until([&] {
      menu = req("{\"cmd\":\"menu_state\",\"id\":12}");
      return member(menu, "visible") == want;
    }, tw_test::kHangMs, 100);
    return menu;
  };
  EXPECT_EQ(member(menu_after_f10("0"), "visible"), "0");
  const std::string menu = menu_after_f10("1");
  EXPECT_EQ(member(menu, "visible"), "1") << menu;
  EXPECT_EQ(member(menu, "expanded"), "1") << menu;

  const std::string toast = req("{\"cmd\":\"osd_toast\",\"id\":13,\"msg\":\"saved \\\"A\\\"\\\\1\",\"ms\":1500}");
  EXPECT_NE(toast.find("{\"id\":13,\"ok\":true,\"msg\":\"saved \\\"A\\\"\\\\1\",\"ms\":1500,\"needs_present\":"),
            std::string::npos)
      << toast;
  EXPECT_EQ(member(req("{\"cmd\":\"audio_buffer\",\"id\":14,\"ms\":80}"), "target_ms"), "80.0");
  EXPECT_GT(frame_of(req("{\"cmd\":\"frame\",\"id\":15}")), 150u) << "still playing";
}

// Frame interpolation on under OpenGL: the three blending buffers come back
// as PNG files pngcheck accepts, colour and alpha each.
TEST_F(DebugWindow, InterpolationBuffersComeBackAsPngs) {
  start({"--renderer", "opengl"});
  ASSERT_GT(pid_, 0);
  ASSERT_TRUE(wait_frames(60)) << log();
  auto req = [&](const std::string& r) { return ask(port_, r); };
  const std::string on = req("{\"cmd\":\"gl_interp\",\"id\":1,\"enable\":1,\"fps\":120}");
  EXPECT_EQ(member(on, "enabled"), "1") << on;
  std::string dump;
  tw_test::wait_until([&] {
    dump = req("{\"cmd\":\"interp_dump\",\"id\":2,\"prefix\":\"ip\"}");
    return member(dump, "ok") == "true";
  }, tw_test::kHangMs, 100);
  ASSERT_EQ(member(dump, "ok"), "true") << dump << "\n" << on;
  EXPECT_EQ(member(dump, "prefix"), "\"ip\"");
  const int files = std::stoi(member(dump, "files"));
  EXPECT_GE(files, 2) << dump;
  EXPECT_GT(std::stoi(member(dump, "width")), 0);
  size_t checked = 0;
  // The buffers go to the debug output folder; the reply lists the files.
  const size_t list = dump.find("\"paths\":[");
  ASSERT_NE(list, std::string::npos) << dump;
  for (const fs::path& png : quoted_paths(dump.substr(list + 8, dump.find(']', list) - list - 7))) {
    EXPECT_EQ(png.filename().string().rfind("ip_", 0), 0u) << png;
    {
      if (!fs::exists(png)) continue;
      ++checked;
      std::string out;
      if (have_program("pngcheck")) {
        EXPECT_EQ(run_program({"pngcheck", "-q", png.string()}, &out), 0) << out;
      }
    }
  }
  EXPECT_EQ(checked, size_t(2 * files));
  EXPECT_EQ(req("{\"cmd\":\"interp_dump\",\"id\":3,\"prefix\":\"../ip\"}"),
            "{\"id\":3,\"ok\":false,\"error\":\"path outside the working folder\"}\n");
}

#endif

}  // namespace
