// The demo product playing headless, ended from outside: SIGTERM ends the
// session as a window close does (status 0, cards flushed, the report says
// who ended it); SIGSEGV ends it by the signal with the report and one
// freeze dump; the runtime perf switches print their lines on the way.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/debug/child_process.h"
#include "tests/support/testsupport.h"

namespace {

namespace fs = std::filesystem;
using debug_test::Child;
using debug_test::dumps_in;
using debug_test::json_members;

#ifdef TW_PRODUCT_DIR

class DemoEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(TW_HOST_PENDING).size()) GTEST_SKIP() << "session entry points still pending";
    // Under the build tree, so the product can be hard-linked: its freeze
    // dumps go beside the executable, into this folder.
    dir_ = fs::current_path() / ("demo_end_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bios");
    std::error_code ec;
    fs::create_hard_link(fs::path(TW_PRODUCT_DIR) / "tarnwheel_demo", dir_ / "tarnwheel", ec);
    if (ec) fs::copy_file(fs::path(TW_PRODUCT_DIR) / "tarnwheel_demo", dir_ / "tarnwheel");
    fs::copy_file(fs::path(TW_PRODUCT_DIR) / "bios/openbios.bin", dir_ / "bios/openbios.bin");
  }
  void TearDown() override {
    child_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  Child* start(std::vector<std::string> env = {}, std::vector<std::string> args = {}) {
    env.push_back("HOME=" + (dir_ / "home").string());
    for (const char* v : {"SDL_AUDIODRIVER=dummy", "PSX_PORTABLE", "APPIMAGE", "PSX_HEADLESS", "PSX_NO_LAUNCHER",
                          "PSX_BIOS_HLE", "PSX_LOAD_SLOT", "TW_PROBE_FRAMES", "TW_PROBE_REPORT",
                          "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"})
      env.push_back(v);
    std::vector<std::string> argv = {(dir_ / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML, "--disc",
                                     TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<Child>(argv, dir_, env);
    return child_.get();
  }
  // Waits for the guest to run and some frames to pass.
  void wait_playing(Child* ch) {
    ASSERT_TRUE(ch->wait_for("tarnwheel runtime: executing from PC=", 120000)) << ch->output();
    usleep(3000 * 1000);
  }

  fs::path dir_;
  std::unique_ptr<Child> child_;
};

TEST_F(DemoEnd, SigtermEndsTheSessionLikeAWindowClose) {
  Child* ch = start();
  wait_playing(ch);
  ch->signal(SIGTERM);
  const int st = ch->wait(120000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  EXPECT_EQ(WEXITSTATUS(st), 0) << ch->output();
  auto m = json_members(dir_ / "psx_last_run_report.json", {"reason", "exit_origin", "frame", "cpu.pc", "cpu"});
  ASSERT_EQ(m.count("<error>"), 0u) << m["<error>"];
  EXPECT_EQ(m["reason"], "\"atexit\"");
  EXPECT_EQ(m["exit_origin"], "\"signal_sigterm\"");
  EXPECT_GT(std::stoull(m["frame"]), 0u);
#ifdef TW_CPU_RECORD_PENDING
  EXPECT_EQ(m["cpu"], "null");  // no session registers its CPU record yet
#else
  EXPECT_EQ(m["cpu.pc"].size(), 12u) << m["cpu"];
#endif
  // The card was flushed whole by the session's own shutdown.
  const fs::path card = dir_ / "saves" / "card1.mcd";
  ASSERT_TRUE(fs::exists(card)) << ch->output();
  EXPECT_EQ(fs::file_size(card), 131072u);
  EXPECT_TRUE(dumps_in(dir_ / "diagnostics").empty());
}

TEST_F(DemoEnd, SegvEndsByTheSignalWithReportAndDump) {
  Child* ch = start();
  wait_playing(ch);
  ch->signal(SIGSEGV);
  const int st = ch->wait(120000);
  ASSERT_TRUE(WIFSIGNALED(st)) << ch->output();
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  auto m = json_members(dir_ / "psx_last_run_report.json", {"reason", "frame"});
  EXPECT_EQ(m["reason"], "\"signal_11\"");
  const auto dumps = dumps_in(dir_ / "diagnostics");
  ASSERT_EQ(dumps.size(), 1u);
  auto d = json_members(dumps[0], {"frame_count", "cpu.pc", "scratchpad", "wedge_kind", "psx_cycle_count"});
  ASSERT_EQ(d.count("<error>"), 0u) << d["<error>"];
  EXPECT_GT(std::stoull(d["frame_count"]), 0u);
  EXPECT_GT(std::stoull(d["psx_cycle_count"]), 0u);
  EXPECT_EQ(d["scratchpad"].size(), 2048u + 2);
  EXPECT_EQ(d["wedge_kind"], "4");
#ifndef TW_CPU_RECORD_PENDING
  EXPECT_NE(d["cpu.pc"], "\"0x00000000\"");
#endif
}

TEST_F(DemoEnd, RuntimePerfCadenceAndBenchWindow) {
  Child* ch = start({"PSX_RUNTIME_PERF_DIAG=1", "PSX_RUNTIME_PERF_DIAG_MS=100", "PSX_BENCH_WINDOW=100:700"});
  ASSERT_TRUE(ch->wait_for("[BENCH] window=100:700 frames=600 ", 300000)) << ch->output();
  ASSERT_TRUE(ch->wait_for("tarnwheel: runtime cadence: guest=", 30000)) << ch->output();
  ch->signal(SIGTERM);
  const int st = ch->wait(120000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  const std::string& out = ch->output();
  EXPECT_NE(out.find("tarnwheel: runtime perf diagnostics enabled: interval=250 ms, bench=100:700\n"),
            std::string::npos);
  size_t n = 0;
  for (size_t p = out.find("[BENCH]"); p != std::string::npos; p = out.find("[BENCH]", p + 1)) ++n;
  EXPECT_EQ(n, 1u);
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string ask(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

uint64_t frame_of(const std::string& reply) {
  const size_t p = reply.find("\"frame\":");
  return p == std::string::npos ? 0 : std::stoull(reply.substr(p + 8));
}

TEST_F(DemoEnd, DebugPortServesWhilePlayingAndQuitEndsWithTcpQuit) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  ASSERT_TRUE(ch->wait_for("tarnwheel: debug server LISTENING on 127.0.0.1:" + std::to_string(port), 120000))
      << ch->output();
  wait_playing(ch);
  const uint64_t f1 = frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":1}\n"));
  usleep(500 * 1000);
  const std::string r2 = ask(port, "{\"cmd\":\"frame\",\"id\":2}\n");
  EXPECT_GT(frame_of(r2), f1) << r2;
  EXPECT_EQ(ask(port, "{\"cmd\":\"pause\",\"id\":3}\n").rfind("{\"id\":3,\"ok\":false,\"error\":\"pause is removed;", 0), 0u);
  EXPECT_EQ(ask(port, "{\"cmd\":\"turbo\",\"id\":4,\"enabled\":1}\n"), "{\"id\":4,\"ok\":true,\"enabled\":1}\n");
  EXPECT_EQ(ask(port, "{\"cmd\":\"quit\",\"id\":5}\n"), "{\"id\":5,\"ok\":true}\n");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(json_members(dir_ / "psx_last_run_report.json", {"exit_origin"})["exit_origin"], "\"tcp_quit\"");
}

TEST_F(DemoEnd, QuitGracefulEndsThroughTheNormalShutdown) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  EXPECT_EQ(ask(port, "{\"cmd\":\"quit_graceful\",\"id\":6}\n"), "{\"id\":6,\"ok\":true}\n");
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFEXITED(st)) << ch->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(json_members(dir_ / "psx_last_run_report.json", {"exit_origin"})["exit_origin"],
            "\"sdl_window_close\"");
}

#endif

}  // namespace
