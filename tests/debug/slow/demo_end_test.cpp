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

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <cctype>
#include <string>
#include <vector>

#include "tests/debug/child_process.h"
#include "tests/support/testsupport.h"
#include "tests/support/loopback_client.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using debug_test::Child;
using debug_test::dumps_in;
using debug_test::json_members;

#ifdef TW_PRODUCT_DIR

class DemoEnd : public ::testing::Test {
 protected:
  void SetUp() override {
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

  // The product, or (probe) the test build with the probe switches.
  Child* start(std::vector<std::string> env = {}, std::vector<std::string> args = {}, bool probe = false) {
    if (probe && !fs::exists(dir_ / "tarnwheel_probe"))
      fs::copy_file(fs::path(TW_PRODUCT_DIR) / "tarnwheel_demo_probe", dir_ / "tarnwheel_probe");
    env.push_back("HOME=" + (dir_ / "home").string());
    for (const char* v : {"SDL_AUDIODRIVER=dummy", "PSX_PORTABLE", "APPIMAGE", "PSX_HEADLESS", "PSX_NO_LAUNCHER",
                          "PSX_BIOS_HLE", "PSX_LOAD_SLOT", "TW_PROBE_FRAMES", "TW_PROBE_REPORT",
                          "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:allow_user_segv_handler=1"})
      env.push_back(v);
    std::vector<std::string> argv = {(dir_ / (probe ? "tarnwheel_probe" : "tarnwheel")).string(), "--headless", "--game", TW_DEMO_TOML, "--disc",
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
  EXPECT_EQ(m["cpu.pc"].size(), 12u) << m["cpu"];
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
  EXPECT_NE(d["cpu.pc"], "\"0x00000000\"");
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

using tw_test::free_port;

using tw_test::ask;

uint64_t frame_of(const std::string& reply) {
  const size_t p = reply.find("\"frame\":");
  return p == std::string::npos ? 0 : std::stoull(reply.substr(p + 8));
}

// The stores a wtrace_dump reply lists.
size_t wtrace_stores(const std::string& reply) {
  size_t n = 0;
  for (size_t p = reply.find("{\"seq\":"); p != std::string::npos; p = reply.find("{\"seq\":", p + 1)) ++n;
  return n;
}

TEST_F(DemoEnd, DebugPortServesWhilePlayingAndQuitEndsWithTcpQuit) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  ASSERT_TRUE(ch->wait_for("tarnwheel: debug server LISTENING on 127.0.0.1:" + std::to_string(port), 120000))
      << ch->output();
  wait_playing(ch);
  const uint64_t f1 = frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":1}\n"));
  std::string r2;
  tw_test::wait_until([&] { return frame_of(r2 = ask(port, "{\"cmd\":\"frame\",\"id\":2}\n")) > f1; });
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

// The function symbols (text, global or local) of one of the demo's ELF
// files beside its disc image: name to guest address.
std::map<std::string, uint32_t> demo_functions(const std::string& elf) {
  const std::string cmd = "mipsel-linux-gnu-nm " + (fs::path(TW_DEMO_CUE).parent_path() / elf).string();
  std::map<std::string, uint32_t> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    char sym[128] = {};
    unsigned long long addr = 0;
    char type = 0;
    if (std::sscanf(line, "%llx %c %127s", &addr, &type, sym) == 3 && (type == 'T' || type == 't'))
      out[sym] = uint32_t(addr);
  }
  pclose(p);
  return out;
}

// The guest address of a demo function, from the demo's ELF symbols.
uint32_t demo_symbol(const std::string& name) {
  const auto f = demo_functions("demo.elf");
  const auto it = f.find(name);
  return it == f.end() ? 0 : it->second;
}

// Every reply is one JSON value by Python's reader.
std::string python_json_errors(const fs::path& dir, const std::vector<std::string>& replies) {
  std::string files;
  for (size_t i = 0; i < replies.size(); ++i) {
    const fs::path f = dir / ("reply_" + std::to_string(i) + ".json");
    tw_test::write_text(f, replies[i]);
    files += " " + f.string();
  }
  const std::string cmd =
      "python3 -c 'import json,sys\nfor f in sys.argv[1:]:\n  try: json.loads(open(f).read())\n  except Exception as "
      "e: print(f, e)' " + files + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

std::string member(const std::string& reply, const std::string& key) {
  const size_t p = reply.find("\"" + key + "\":");
  if (p == std::string::npos) return "<absent>";
  const size_t v = p + key.size() + 3;
  size_t e = v;
  while (e < reply.size() && reply[e] != ',' && reply[e] != '}') ++e;
  return reply.substr(v, e - v);
}

// A count member while waiting for it to grow: 0 when the reply lacks it.
uint64_t count_of(const std::string& reply, const std::string& key) {
  const std::string v = member(reply, key);
  return v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) ? 0 : std::stoull(v);
}

// The file a reply names (its "path" member, or another), as seen from the
// product's folder dir. Files go to the debug output folder beside the saves.
fs::path written(const fs::path& dir, const std::string& reply, const std::string& key = "path") {
  std::string m = member(reply, key);
  if (m.size() >= 2 && m.front() == '"') m = m.substr(1, m.size() - 2);
  const fs::path p(m);
  EXPECT_EQ(p.parent_path().filename(), "debug") << reply;
  return p.is_absolute() ? p : dir / p;
}

TEST_F(DemoEnd, DebugCommandsSeeThePlayingDemo) {
  const uint32_t gfx_frame = demo_symbol("gfx_frame");
  ASSERT_NE(gfx_frame, 0u);
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  // Run control answers its errors while frames go on.
  const uint64_t f0 = frame_of(req("{\"cmd\":\"frame\",\"id\":1}"));
  for (const char* cmd : {"pause", "step", "continue", "run_to_frame"}) {
    const std::string r = req(std::string("{\"cmd\":\"") + cmd + "\",\"id\":2}");
    EXPECT_EQ(member(r, "ok"), "false") << r;
    EXPECT_NE(r.find(std::string("\"error\":\"") + cmd + " is removed"), std::string::npos) << r;
  }
  EXPECT_EQ(req("{\"cmd\":\"turbo\",\"id\":3,\"enabled\":1}"), "{\"id\":3,\"ok\":true,\"enabled\":1}\n");
  EXPECT_EQ(req("{\"cmd\":\"turbo_state\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"enabled\":1}\n");
  char range[160];
  std::snprintf(range, sizeof range, "{\"cmd\":\"dirty_break_range\",\"id\":5,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}",
                gfx_frame, gfx_frame + 4);
  EXPECT_EQ(member(req(range), "active"), "true");
  // The break fires on the next frame; the fingerprints below want four
  // frames since f0.
  tw_test::wait_until([&] {
    return member(ask(port, "{\"cmd\":\"dirty_break_state\",\"id\":6}\n"), "active") == "false" &&
           frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":7}\n")) > f0 + 4;
  });
  const std::string st = req("{\"cmd\":\"dirty_break_state\",\"id\":6}");
  EXPECT_EQ(member(st, "active"), "false") << st;
  EXPECT_EQ(member(st, "hits"), "1") << st;
  // gfx_frame(angle, sprites, shown): one sprite shown (no pad on port 2),
  // the players' sprites still where they start, (144, 160) and (176, 160).
  EXPECT_EQ(member(st, "a2"), "\"0x00000001\"") << st;
  EXPECT_EQ(member(req("{\"cmd\":\"read_ram\",\"id\":6,\"addr\":" + member(st, "a1") + ",\"len\":16}"), "hex"),
            "\"90000000a0000000b0000000a0000000\"")
      << st;
  EXPECT_GT(frame_of(req("{\"cmd\":\"frame\",\"id\":7}")), f0);

  // The fingerprints of the last frames follow one another.
  const std::string fp = req("{\"cmd\":\"frame_fingerprint\",\"id\":8,\"count\":4,\"frame_lo\":" +
                             std::to_string(f0) + "}");
  std::vector<uint64_t> frames;
  for (size_t p = fp.find("{\"frame\":"); p != std::string::npos; p = fp.find("{\"frame\":", p + 1))
    frames.push_back(std::stoull(fp.substr(p + 9)));
  ASSERT_EQ(frames.size(), 4u) << fp;
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[i - 1] + 1) << fp;

  // Over a second of samples.
  tw_test::wait_until([&] {
    const std::string p = ask(port, "{\"cmd\":\"phase_profile\",\"id\":9,\"window\":2}\n");
    return count_of(p, "samples") > 100u;
  }, tw_test::kHangMs, 100);
  const std::string prof = req("{\"cmd\":\"phase_profile\",\"id\":9,\"window\":2}");
  EXPECT_GT(std::stoul(member(prof, "samples")), 100u) << prof;
  // Every guest instruction of the demo runs in the interpreter: its work
  // is reported as interpreted, not as translated code.
  EXPECT_GT(std::stoul(member(prof, "interp_samples")), 4 * std::stoul(member(prof, "static_samples"))) << prof;
  EXPECT_EQ(member(req("{\"cmd\":\"phase_hot\",\"id\":10}"), "ok"), "true");
  // Translated code's share names the functions it entered last: the
  // demo's, its overlay's and the boot ROM's, the main loop's among them.
  std::map<uint32_t, std::string> entries;
  for (const char* elf : {"demo.elf", "ovl_a.elf", "ovl_b.elf"})
    for (const auto& [name, addr] : demo_functions(elf)) entries[addr] = name;
  std::string hot;
  std::vector<uint32_t> hot_addrs;
  const auto is_main_loop = [&](uint32_t a) {
    const auto it = entries.find(a);
    if (it == entries.end()) return false;
    const std::string& name = it->second;
    return name == "gfx_frame" || name == "pad_read" || name == "sound_tick" || name == "ovl_main";
  };
  // The samples build up as the demo plays: on a busy machine the boot
  // ROM's can fill the first ones.
  bool main_loop = false;
  tw_test::wait_until([&] {
    hot = ask(port, "{\"cmd\":\"phase_hot\",\"id\":10,\"set\":\"static\"}\n");
    hot_addrs.clear();
    for (size_t p = hot.find("{\"addr\":\"0x"); p != std::string::npos; p = hot.find("{\"addr\":\"0x", p + 1))
      hot_addrs.push_back(uint32_t(std::stoul(hot.substr(p + 11, 8), nullptr, 16)));
    main_loop = std::any_of(hot_addrs.begin(), hot_addrs.end(), is_main_loop);
    return hot_addrs.size() >= 3 && main_loop;
  }, tw_test::kHangMs, 200);
  replies.push_back(hot);
  ASSERT_GE(hot_addrs.size(), 3u) << hot;
  for (uint32_t a : hot_addrs) {
    const bool rom = a >= 0xBFC00000u && a < 0xBFC80000u;
    EXPECT_TRUE(rom || entries.count(a)) << std::hex << a << " is no function entry: " << hot;
  }
  EXPECT_TRUE(main_loop) << hot;
  EXPECT_EQ(member(req("{\"cmd\":\"freeze_check\",\"id\":11,\"window\":0}"), "window"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"freeze_check\",\"id\":12,\"window\":100000}"), "window"), "65536");
  EXPECT_EQ(member(req("{\"cmd\":\"ce_profile\",\"id\":13}"), "ok"), "true");
  EXPECT_EQ(member(req("{\"cmd\":\"stack_profile\",\"id\":14}"), "ok"), "true");
  EXPECT_EQ(member(req("{\"cmd\":\"record_frame\",\"id\":15,\"frame\":-1}"), "armed_frame"), "-1");
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}

TEST_F(DemoEnd, AfterAFatalHaltTheServerAnswersWithAFrozenFrame) {
  const int port = free_port();
  Child* ch = start({"TW_PROBE_FATAL=120"}, {"--debug-port", std::to_string(port)}, true);
  ASSERT_TRUE(ch->wait_for("TCP debug server stays live on port " + std::to_string(port), 180000)) << ch->output();
  const std::string p1 = ask(port, "ping\n");
  usleep(300 * 1000);
  const std::string p2 = ask(port, "ping\n");
  EXPECT_EQ(member(p1, "ok"), "true") << p1;
  EXPECT_EQ(frame_of(p1), frame_of(p2));
  const std::string fc = ask(port, "{\"cmd\":\"freeze_check\",\"id\":3}\n");
  EXPECT_EQ(member(fc, "frame_count"), std::to_string(frame_of(p1))) << fc;
  EXPECT_EQ(python_json_errors(dir_, {p1, fc}), "");
  ch->signal(SIGTERM);
  const int st = ch->wait(60000);
  ASSERT_TRUE(WIFEXITED(st)) << st << " " << ch->output();
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(json_members(dir_ / "psx_last_run_report.json", {"reason"})["reason"],
            "\"probe: fatal error at the requested frame\"");
}

// A little-endian 32-bit word at byte offset off of a read_ram reply's hex.
int32_t hex_word(const std::string& reply, size_t off) {
  const std::string hex = member(reply, "hex");
  if (hex.size() < 2 + 2 * (off + 4)) return -99999;
  uint32_t v = 0;
  for (int b = 3; b >= 0; --b) v = v << 8 | uint32_t(std::stoul(hex.substr(1 + 2 * (off + size_t(b)), 2), nullptr, 16));
  return int32_t(v);
}

// Waits (at most a minute) until the demo's loop runs: stage 6 in its
// status block and a few frames counted, so obj_x and obj_y hold the loop's
// values. On a loaded machine the boot takes a while.
void wait_running(int port) {
  for (int i = 0; i < 600; ++i) {
    const std::string st = ask(port, "{\"cmd\":\"read_ram\",\"id\":0,\"addr\":\"0x801FF000\",\"len\":44}\n");
    if (hex_word(st, 32) == 6 && hex_word(st, 4) >= 3) return;
    usleep(100 * 1000);
  }
}

// Waits (at most a minute) until n more frames have run: pressed and
// routed input lasts frames, not seconds, on a loaded machine.
void wait_frames(int port, uint64_t n) {
  const uint64_t start = frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":0}\n"));
  for (int i = 0; i < 1200 && frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":0}\n")) < start + n; ++i)
    usleep(50 * 1000);
}

// The demo reads an overlay from the disc at its frame 128 and every 64
// frames after; the read holds its loop for a few vblanks, in which held
// input moves nothing. Waits (at most a minute) until the next read is at
// least n demo frames away and the last one ended a few frames ago, so that
// input held for fewer than n frames from now moves the player on every
// frame, and the frames just run all drew.
void wait_clear_of_overlay_reads(int port, int32_t n) {
  for (int i = 0; i < 3000; ++i) {
    const int32_t f = hex_word(ask(port, "{\"cmd\":\"read_ram\",\"id\":0,\"addr\":\"0x801FF000\",\"len\":8}\n"), 4);
    const int32_t next = f < 128 ? 128 : 128 + ((f - 128) / 64 + 1) * 64;
    const int32_t since = f < 128 ? f : (f - 128) % 64;
    if (since >= 3 && next - f >= n) return;
    usleep(20 * 1000);
  }
}

TEST_F(DemoEnd, DebugCommandsDriveTheDemoAsAPlayer) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  wait_running(port);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  auto status = [&] { return req("{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x801FF000\",\"len\":44}"); };
  const std::string s0 = status();
  EXPECT_EQ(member(s0, "hex").substr(0, 9), "\"5457444d") << s0;
  const int32_t x0 = hex_word(s0, 8), y0 = hex_word(s0, 12);

  EXPECT_EQ(member(req("{\"cmd\":\"set_snapshot\",\"id\":2,\"slot\":0,\"addr\":\"0x801FF000\"}"), "ok"), "true");
  wait_clear_of_overlay_reads(port, 38);
  const uint64_t pressed_from = frame_of(req("{\"cmd\":\"frame\",\"id\":2}")) + 2;
  EXPECT_EQ(req("{\"cmd\":\"press\",\"id\":2,\"buttons\":\"0xFFDF\",\"frames\":30}"), "{\"id\":2,\"ok\":true}\n");
  const std::string pad = req("{\"cmd\":\"pad_status\",\"id\":3}");
  EXPECT_EQ(member(pad, "override"), "65503") << pad;
  wait_frames(port, 36);
  const std::string s1 = status();
  EXPECT_NEAR(hex_word(s1, 8) - x0, 60, 2) << s1;
  EXPECT_EQ(member(req("{\"cmd\":\"pad_status\",\"id\":4}"), "override"), "-1");
  // The frame history saw the pressed frames: obj_x rises frame by frame
  // and the pad word is the override.
  int rises = 0, last = -1;
  for (uint64_t f = pressed_from; f < pressed_from + 20; ++f) {
    const std::string r = req("{\"cmd\":\"read_frame_ram\",\"id\":30,\"frame\":" + std::to_string(f) +
                              ",\"addr\":\"0x801FF008\",\"len\":4}");
    const std::string h = member(r, "hex");
    ASSERT_EQ(h.size(), 10u) << r;
    const int x = int(std::stoul(h.substr(3, 2) + h.substr(1, 2), nullptr, 16));
    if (last >= 0 && x > last) ++rises;
    last = x;
  }
  EXPECT_GE(rises, 15);
  EXPECT_NE(req("{\"cmd\":\"get_frame\",\"id\":31,\"frame\":" + std::to_string(pressed_from + 10) + "}")
                .find("\"pad_buttons\":\"0xFFDF\""),
            std::string::npos)
      << replies.back();
  EXPECT_EQ(member(req("{\"cmd\":\"frame_range\",\"id\":32,\"start\":" + std::to_string(pressed_from) +
                       ",\"end\":" + std::to_string(pressed_from + 5) + "}"), "ok"), "true");
  EXPECT_NE(member(req("{\"cmd\":\"history\",\"id\":33}"), "count"), "0");

  // A route: 20 frames Right, then 20 Down.
  EXPECT_EQ(member(req("{\"cmd\":\"input_route_append\",\"id\":5,\"frames\":20,\"buttons\":\"0xFFDF\"}"), "steps"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"input_route_append\",\"id\":6,\"frames\":20,\"buttons\":\"0xFFBF\"}"), "steps"), "2");
  wait_clear_of_overlay_reads(port, 48);
  EXPECT_EQ(member(req("{\"cmd\":\"input_route_start\",\"id\":7}"), "steps"), "2");
  wait_frames(port, 46);
  const std::string s2 = status();
  EXPECT_NEAR(hex_word(s2, 8) - hex_word(s1, 8), 40, 2) << s2;
  EXPECT_NEAR(hex_word(s2, 12) - y0, 40, 2) << s2;
  EXPECT_EQ(req("{\"cmd\":\"input_route_status\",\"id\":8}"),
            "{\"id\":8,\"ok\":true,\"active\":false,\"steps\":2,\"index\":2,\"remaining\":0}\n\n");

  // Memory: a write the demo never touches reads back later; a file dump
  // equals the read.
  EXPECT_EQ(req("{\"cmd\":\"write_mem\",\"id\":9,\"addr\":\"0x801FF024\",\"hex\":\"5a5A0102\"}"),
            "{\"id\":9,\"ok\":true,\"addr\":\"0x801FF024\",\"len\":4}\n");
  wait_frames(port, 60);
  EXPECT_EQ(member(req("{\"cmd\":\"read_ram\",\"id\":10,\"addr\":\"0x801FF024\",\"len\":4}"), "hex"), "\"5a5a0102\"");
  const std::string words = req("{\"cmd\":\"mem_words\",\"id\":11,\"addr\":\"0x801FF000\",\"count\":2}");
  EXPECT_NE(words.find("\"words\":[\"0x4D445754\","), std::string::npos) << words;
  const std::string dump = req("{\"cmd\":\"ram_dump_file\",\"id\":12,\"addr\":\"0x80010000\",\"len\":256,\"path\":\"ram.bin\"}");
  EXPECT_EQ(member(dump, "ok"), "true") << dump;
  const std::string code = req("{\"cmd\":\"read_ram\",\"id\":13,\"addr\":\"0x80010000\",\"len\":256}");
  const auto bytes = tw_test::read_file(written(dir_, dump));
  std::string hex;
  char two[3];
  for (uint8_t b : bytes) std::snprintf(two, sizeof two, "%02x", b), hex += two;
  EXPECT_EQ("\"" + hex + "\"", member(code, "hex"));
  EXPECT_EQ(req("{\"cmd\":\"ram_dump_file\",\"id\":14,\"path\":\"../escape.bin\"}"),
            "{\"id\":14,\"ok\":false,\"error\":\"path outside the working folder\"}\n");
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.bin"));

  const std::string regs = req("{\"cmd\":\"get_registers\",\"id\":15}");
  EXPECT_EQ(member(regs, "ok"), "true") << regs;
  EXPECT_EQ(member(req("{\"cmd\":\"irq_state\",\"id\":16}"), "ok"), "true");
  EXPECT_EQ(member(req("{\"cmd\":\"cpu_clock\",\"id\":17,\"mult\":0}"), "mult"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"vblank_scale\",\"id\":18}"), "ok"), "true");
  for (const char* knob : {"game_speed", "frame_pacing", "audio_buffer", "frame_gate", "game_options"})
    EXPECT_EQ(member(req(std::string("{\"cmd\":\"") + knob + "\",\"id\":40}"), "ok"), "true") << replies.back();

  // Savestates: the reply comes before the file; a load brings obj_x back.
  const std::string path = req("{\"cmd\":\"savestate\",\"id\":19,\"slot\":1,\"op\":\"path\"}");
  EXPECT_EQ(member(path, "configured"), "true") << path;
  EXPECT_EQ(req("{\"cmd\":\"savestate\",\"id\":20,\"slot\":1,\"op\":\"save\"}"),
            "{\"id\":20,\"ok\":true,\"op\":\"save\",\"slot\":1}\n");
  wait_frames(port, 20);
  EXPECT_EQ(member(req("{\"cmd\":\"savestate_status\",\"id\":21}"), "ok"), "true");
  const int32_t saved_x = hex_word(status(), 8);
  req("{\"cmd\":\"press\",\"id\":22,\"buttons\":\"0xFF7F\",\"frames\":20}");  // Left
  wait_frames(port, 26);
  EXPECT_LT(hex_word(status(), 8), saved_x - 20);
  EXPECT_EQ(member(req("{\"cmd\":\"savestate\",\"id\":23,\"slot\":1,\"op\":\"load\"}"), "ok"), "true");
  wait_frames(port, 20);
  EXPECT_NEAR(hex_word(status(), 8), saved_x, 4);
  EXPECT_EQ(req("{\"cmd\":\"synth_recurse\",\"id\":24}"), "");
  replies.pop_back();
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}

// A PNG the server wrote: pngcheck accepts it, Python's zlib inflates it,
// and the reply is "W H X" with X the mean column of the sprite's centre
// colour (248, 248, 0) in rows y0..y0+15 (-1 when absent).
std::string png_probe(const fs::path& png, int y0) {
  static const char* const kScript = R"(
import struct, sys, zlib
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'\x89PNG\r\n\x1a\n'
w, h = struct.unpack('>II', d[16:24])
pos, idat = 8, b''
while pos < len(d):
    n = struct.unpack('>I', d[pos:pos + 4])[0]
    if d[pos + 4:pos + 8] == b'IDAT':
        idat += d[pos + 8:pos + 8 + n]
    pos += 12 + n
raw = zlib.decompress(idat)
assert len(raw) == h * (1 + 3 * w)
y0 = int(sys.argv[2])
xs = [x for y in range(max(0, y0), min(h, y0 + 16)) for x in range(w)
      if raw[y * (1 + 3 * w) + 1 + 3 * x:y * (1 + 3 * w) + 4 + 3 * x] == bytes([248, 248, 0])]
print(w, h, sum(xs) // len(xs) if xs else -1)
)";
  std::string out;
  if (tw_test::have_program("pngcheck") && tw_test::run_program({"pngcheck", "-q", png.string()}, &out) != 0)
    return "pngcheck: " + out;
  tw_test::run_program({"python3", "-c", kScript, png.string(), std::to_string(y0)}, &out);
  return out;
}

// Pictures of the playing demo (headless, software renderer): screenshots
// before and after a held Right show the sprite moved by what obj_x says;
// the display ring holds the last 64 frames' pictures and VRAM; the OpenGL
// peeks and the present shot refuse without their renderer; paths stay under
// the working folder.
TEST_F(DemoEnd, DebugPicturesOfThePlayingDemo) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  wait_running(port);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  auto status = [&] { return req("{\"cmd\":\"read_ram\",\"id\":1,\"addr\":\"0x801FF000\",\"len\":44}"); };
  const std::string s0 = status();
  const int32_t x0 = hex_word(s0, 8), y0 = hex_word(s0, 12);
  const std::string before_shot = req("{\"cmd\":\"screenshot_file\",\"id\":2,\"path\":\"before.png\"}");
  EXPECT_EQ(member(before_shot, "width"), "320") << before_shot;
  EXPECT_EQ(member(before_shot, "height"), "240") << before_shot;
  // A read stalls the loop for frames in which the sprite stays put: the
  // press starts clear of one.
  wait_clear_of_overlay_reads(port, 38);
  req("{\"cmd\":\"press\",\"id\":3,\"buttons\":\"0xFFDF\",\"frames\":30}");
  // The press has ended once the sprite stays put over a few frames (on a
  // busy machine it can end later than its thirty frames after the request).
  int32_t last = x0;
  tw_test::wait_until([&] {
    wait_frames(port, 6);
    const int32_t x = hex_word(status(), 8);
    const bool settled = x == last && x > x0;
    last = x;
    return settled;
  }, tw_test::kHangMs, 10);
  const std::string s1 = status();
  const int32_t x1 = hex_word(s1, 8);
  EXPECT_GT(x1, x0 + 40) << s1;
  const std::string after_shot = req("{\"cmd\":\"screenshot\",\"id\":4,\"path\":\"after.png\"}");
  EXPECT_EQ(member(after_shot, "width"), "320");
  int w = 0, h = 0, before = -1, after = -1;
  ASSERT_EQ(std::sscanf(png_probe(written(dir_, before_shot), y0).c_str(), "%d %d %d", &w, &h, &before), 3);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  ASSERT_EQ(std::sscanf(png_probe(written(dir_, after_shot), y0).c_str(), "%d %d %d", &w, &h, &after), 3);
  ASSERT_GE(before, 0);
  ASSERT_GE(after, 0);
  EXPECT_NEAR(after - before, x1 - x0, 3) << "the sprite moved as far as obj_x";

  const std::string hires = req("{\"cmd\":\"screenshot_hires\",\"id\":5,\"path\":\"hires.png\"}");
  EXPECT_EQ(member(hires, "scale"), "1") << hires;
  const std::string buf = req("{\"cmd\":\"dump_buffer\",\"id\":6,\"y\":0,\"path\":\"buf.png\"}");
  EXPECT_EQ(member(buf, "y"), "0");
  ASSERT_EQ(std::sscanf(png_probe(written(dir_, buf), 0).c_str(), "%d %d", &w, &h), 2);
  EXPECT_EQ(w, 512);
  EXPECT_EQ(h, 240);

  // The display ring: the first ring command starts the capture; once 64
  // frames are held, the newest frame is a 320x240 picture with the whole
  // VRAM beside it (asked for at once: the ring turns over in about a
  // second); one 64 frames back is gone.
  std::string stats = req("{\"cmd\":\"display_ring_stats\",\"id\":7}");
  for (int i = 0; i < 600 && member(stats, "valid") != "64"; ++i) {
    usleep(100 * 1000);
    stats = ask(port, "{\"cmd\":\"display_ring_stats\",\"id\":7}\n");
  }
  EXPECT_EQ(member(stats, "valid"), "64") << stats;
  const long newest = std::stol(member(stats, "newest_frame"));
  const std::string got = req("{\"cmd\":\"display_ring_get\",\"id\":8,\"frame\":" + std::to_string(newest) +
                              ",\"path\":\"ring.png\"}");
  EXPECT_EQ(member(got, "width"), "320") << got;
  EXPECT_EQ(member(got, "height"), "240") << got;
  const std::string aux = req("{\"cmd\":\"display_ring_aux\",\"id\":10,\"frame\":" + std::to_string(newest) +
                              ",\"path\":\"vram.bin\"}");
  EXPECT_EQ(member(aux, "vram_words"), "524288");
  EXPECT_EQ(png_probe(written(dir_, got), 0).substr(0, 8), "320 240 ");
  EXPECT_EQ(req("{\"cmd\":\"display_ring_get\",\"id\":9,\"frame\":" + std::to_string(newest - 64) +
                ",\"path\":\"old.png\"}"),
            "{\"id\":9,\"ok\":false,\"error\":\"frame not in display ring\"}\n");
  EXPECT_EQ(fs::file_size(written(dir_, aux)), 1048576u);
  const std::string ts = req("{\"cmd\":\"frame_timeseries\",\"id\":11,\"start\":" + std::to_string(newest - 3) +
                             ",\"end\":" + std::to_string(newest) + "}");
  EXPECT_NE(ts.find("{\"f\":" + std::to_string(newest) + ","), std::string::npos) << ts;

  // VRAM peeks: the CPU copy, and no OpenGL renderer to ask.
  const std::string peek = req("{\"cmd\":\"vram_peek\",\"id\":12,\"x\":1020,\"y\":0,\"w\":8}");
  EXPECT_EQ(member(peek, "hex").size(), 2u + 32u) << peek;
  EXPECT_EQ(member(peek, "hex").substr(17, 16), "0000000000000000") << "columns past the right edge";
  EXPECT_EQ(req("{\"cmd\":\"gl_fbo_peek\",\"id\":13}"),
            "{\"id\":13,\"ok\":false,\"error\":\"GL pipeline inactive or rect out of range\"}\n");
  EXPECT_EQ(req("{\"cmd\":\"gl_vram_diff\",\"id\":14}"), "{\"id\":14,\"ok\":false,\"error\":\"GL pipeline inactive\"}\n");
  EXPECT_EQ(req("{\"cmd\":\"present_shot\",\"id\":15}"),
            "{\"id\":15,\"ok\":false,\"error\":\"present_shot unavailable (headless, or the Vulkan backend which has "
            "no present readback)\"}\n");
  EXPECT_EQ(member(req("{\"cmd\":\"present_ring\",\"id\":16,\"n\":4}"), "ok"), "true");
  EXPECT_EQ(member(req("{\"cmd\":\"gl_coh_ring\",\"id\":17}"), "ok"), "true");
  // Paths from a client stay under the working folder.
  for (const char* bad : {"/tmp/x.png", "../x.png", "a/../../x.png"})
    EXPECT_EQ(req(std::string("{\"cmd\":\"screenshot_file\",\"id\":18,\"path\":\"") + bad + "\"}"),
              "{\"id\":18,\"ok\":false,\"error\":\"path outside the working folder\"}\n");
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "x.png"));
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}


size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t p = text.find(piece); p != std::string::npos; p = text.find(piece, p + 1)) ++n;
  return n;
}

// The diagnostic rings read from the playing demo: events, device trace,
// latency, the card save it wrote at boot, the serial port and the kernel's
// event blocks.
TEST_F(DemoEnd, DiagnosticRingsFollowTheDemo) {
  const int port = free_port();
  Child* ch = start({"PSX_DEVTRACE=1"}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };

  for (int i = 0; i < 600 && frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":0}\n")) < 150; ++i) usleep(100 * 1000);
  // Events: vblanks are raised and delivered, and once the game loop runs
  // every frame kicks the GPU's DMA channel, except while the demo's loop
  // waits on its overlay read from the disc (frame 128, then every 64
  // frames): those frames come in a few short runs.
  const std::string tail = req("{\"cmd\":\"event_ring_tail\",\"id\":1,\"n\":4000}");
  EXPECT_GT(occurrences(tail, "\"kind\":\"IRQ_DELIVER\""), 0u) << tail.substr(0, 2000);
  size_t vblanks = 0, kicks = 0, kicks_between = 0, run = 0, longest_run = 0, runs = 0;
  bool looping = false;
  for (size_t p = tail.find("{\"seq\":"); p != std::string::npos; p = tail.find("{\"seq\":", p + 1)) {
    const std::string e = tail.substr(p, tail.find('}', p) - p);
    EXPECT_TRUE(e.find("\"mode\":\"STATIC\"") != std::string::npos || e.find("\"mode\":\"INTERP\"") != std::string::npos)
        << e;
    const bool kick = e.find("\"kind\":\"DMA_KICK\"") != std::string::npos && e.find("\"detail\":2,") != std::string::npos;
    looping |= kick;
    // A kick is a store of the demo's code, which the interpreter runs.
    if (kick) {
      EXPECT_NE(e.find("\"mode\":\"INTERP\""), std::string::npos) << e;
    }
    if (looping && e.find("\"kind\":\"ISTAT_RAISE\"") != std::string::npos && e.find("\"detail\":0,") != std::string::npos) {
      kicks_between += kicks > 0;
      run = kicks > 0 ? 0 : run + 1;
      runs += run == 1;
      longest_run = std::max(longest_run, run);
      ++vblanks;
      kicks = 0;
    }
    kicks += kick;
  }
  EXPECT_GE(vblanks, 20u);
  EXPECT_GT(kicks_between, vblanks * 3 / 4) << "frames without a GPU DMA kick";
  EXPECT_LE(runs, vblanks / 64 + 2) << "frames without a GPU DMA kick outside the overlay reads";
  EXPECT_LE(longest_run, 30u) << "the loop held longer than an overlay read";
  const std::string dumped = req("{\"cmd\":\"event_ring_dump\",\"id\":2,\"path\":\"events.json\"}");
  const fs::path events = written(dir_, dumped, "file");
  EXPECT_EQ(events.filename(), "events.json") << dumped;
  const std::string check = "python3 -c 'import json,sys\ne=json.load(open(sys.argv[1]))\ns=[x[\"seq\"] for x in e]\n"
                            "print(len(e)>0 and s==list(range(s[0],s[0]+len(s))))' " + events.string();
  FILE* py = popen(check.c_str(), "r");
  char line[64] = {};
  if (py) {
    EXPECT_NE(std::fgets(line, sizeof line, py), nullptr);
    EXPECT_STREQ(line, "True\n");
  }
  if (py) pclose(py);
  EXPECT_EQ(req("{\"cmd\":\"event_ring_dump\",\"id\":3,\"path\":\"../escape.json\"}"),
            "{\"id\":3,\"ok\":false,\"error\":\"path outside the working folder\"}\n");

  // Device trace from the environment: vblanks frame after frame.
  const std::string dev = req("{\"cmd\":\"devtrace_dump\",\"id\":4,\"src\":0,\"count\":2000}");
  EXPECT_EQ(member(dev, "armed"), "1");
  std::vector<uint64_t> frames;
  for (size_t p = dev.find("\"frame\":"); p != std::string::npos; p = dev.find("\"frame\":", p + 1))
    frames.push_back(std::strtoull(dev.c_str() + p + 8, nullptr, 10));
  ASSERT_GE(frames.size(), 10u) << dev.substr(0, 500);
  // Frame after frame: never back, never a frame skipped.
  size_t steps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    ASSERT_LE(frames[i] - frames[i - 1], 1u) << i;
    steps += frames[i] == frames[i - 1] + 1;
  }
  EXPECT_GE(steps, frames.size() / 3);
  EXPECT_EQ(occurrences(dev, "\"src\":\"vblank\""), frames.size());
  EXPECT_EQ(member(req("{\"cmd\":\"parity_ctl\",\"id\":5,\"arm\":1}"), "armed"), "1");
  EXPECT_EQ(req("{\"cmd\":\"parity_ctl\",\"id\":6,\"reset\":1,\"arm\":0}"),
            "{\"id\":6,\"ok\":true,\"armed\":0,\"frozen\":0,\"total\":0}\n");

  const std::string lat = req("{\"cmd\":\"latency\",\"id\":7}");
  EXPECT_NE(member(lat, "frames"), "0") << lat;
  EXPECT_EQ(member(req("{\"cmd\":\"frame_perf\",\"id\":8}"), "ok"), "false");

  // The save the demo wrote at boot: block 1's frame (sector 0x40), then
  // its directory frame (sector 1).
  const std::string st = req("{\"cmd\":\"mc_status\",\"id\":9}");
  EXPECT_NE(st.find("\"slot0\":{\"present\":true,"), std::string::npos) << st;
  EXPECT_NE(st.find("\"magic\":\"MC\""), std::string::npos) << st;
  const std::string txn = req("{\"cmd\":\"card_txn_dump\",\"id\":10,\"count\":64}");
  const size_t w40 = txn.find("\"cmd\":\"0x57\",\"sector\":\"0x0040\"");
  ASSERT_NE(w40, std::string::npos) << txn.substr(0, 3000);
  EXPECT_NE(txn.find("\"cmd\":\"0x57\",\"sector\":\"0x0001\""), std::string::npos);
  const size_t obj = txn.rfind("{\"txn_seq\":", w40);
  const std::string w = txn.substr(obj, txn.find("]}", txn.find("\"rx\":", obj)) - obj);
  EXPECT_NE(w.find("\"end_reason\":\"success\""), std::string::npos) << w;
  // tx: 0x81 'W' 00 00 msb lsb, then the 128 data bytes.
  std::string tx_hex;
  size_t k = 0;
  for (size_t p = w.find("\"tx\":[") + 6; k < 134; ++k) {
    const size_t q = w.find("\"0x", p);
    if (k >= 6) tx_hex += w.substr(q + 3, 2);
    p = q + 6;
  }
  for (char& c : tx_hex) c = static_cast<char>(std::tolower(c));
  const std::string buf = req("{\"cmd\":\"card_buffer_dump\",\"id\":11,\"offset\":8192,\"len\":128}");
  EXPECT_EQ(member(buf, "hex"), "\"" + tx_hex + "\"");
  EXPECT_NE(req("{\"cmd\":\"card_read_summary\",\"id\":12}").find("\"cap\":32"), std::string::npos);

  for (const char* c : {"sio_state", "sio_trace", "sio_irq_dump", "pace_state", "sio_arm_audit", "sio_burst_stats",
                        "card_handoff", "card_data_writes", "evcb_walk_stats"})
    EXPECT_EQ(member(req(std::string("{\"cmd\":\"") + c + "\",\"id\":13}"), "ok"), "true") << c;
  EXPECT_NE(member(req("{\"cmd\":\"sio_trace\",\"id\":14,\"count\":4}"), "count"), "0");
  const std::string im = req("{\"cmd\":\"imask_trace\",\"id\":15,\"count\":4096}");
  EXPECT_NE(im.find("\"new\":\"0x001\""), std::string::npos) << im.substr(0, 800);
  const std::string ev = req("{\"cmd\":\"evcb_snapshot\",\"id\":16}");
  EXPECT_EQ(member(ev, "tag"), "\"entry\"") << ev;
  // The boot ROM's table pointer (0 until the kernel opens an event).
  EXPECT_EQ(member(ev, "evcb_total_bytes") == "0", member(ev, "entry_count") == "0") << ev;
  EXPECT_EQ(req("{\"cmd\":\"card_mgr_trace\",\"id\":17}"), "{\"id\":17,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}\n");
  EXPECT_EQ(req("{\"cmd\":\"sio_ctrl_reg_trace\",\"id\":18}"),
            "{\"id\":18,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
  EXPECT_EQ(req("{\"cmd\":\"chain_trace\",\"id\":19}"), "{\"id\":19,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[]}\n");
  EXPECT_EQ(req("{\"cmd\":\"starv_ring\",\"id\":20}"), "{\"id\":20,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}\n");

  // The demo's frame counter: one store a frame, old + 1, from its main.
  EXPECT_EQ(req("{\"cmd\":\"wtrace_range\",\"id\":21,\"lo\":\"0x1FF004\",\"hi\":\"0x1FF008\"}"),
            "{\"id\":21,\"ok\":true,\"lo\":\"0x001FF004\",\"hi\":\"0x001FF008\"}\n");
  tw_test::wait_until([&] { return wtrace_stores(ask(port, "{\"cmd\":\"wtrace_dump\",\"id\":22,\"count\":20}\n")) >= 5; });
  const std::string wt = req("{\"cmd\":\"wtrace_dump\",\"id\":22,\"count\":20}");
  const uint32_t main_at = demo_symbol("main");
  ASSERT_NE(main_at, 0u);
  size_t stores = 0;
  for (size_t p = wt.find("{\"seq\":"); p != std::string::npos; p = wt.find("{\"seq\":", p + 1), ++stores) {
    EXPECT_EQ(member(wt.substr(p), "addr"), "\"0x001FF004\"");
    const uint32_t old_v = uint32_t(std::stoul(member(wt.substr(p), "old").substr(1), nullptr, 16));
    const uint32_t new_v = uint32_t(std::stoul(member(wt.substr(p), "new").substr(1), nullptr, 16));
    const uint32_t pc = uint32_t(std::stoul(member(wt.substr(p), "pc").substr(1), nullptr, 16));
    EXPECT_EQ(new_v, old_v + 1);
    EXPECT_GE(pc, main_at);
    EXPECT_LT(pc, main_at + 0x800) << std::hex << pc << " main " << main_at;
  }
  EXPECT_GE(stores, 5u) << wt.substr(0, 1500);
  // The same stores in the all-writes and transition logs: one counter
  // value after the other, each change from the one before.
  const std::string all = req("{\"cmd\":\"wtrace_all_dump\",\"id\":40,\"count\":20}");
  std::vector<uint32_t> counted;
  for (size_t p = all.find("{\"seq\":"); p != std::string::npos; p = all.find("{\"seq\":", p + 1)) {
    EXPECT_EQ(member(all.substr(p), "addr"), "\"0x001FF004\"");
    counted.push_back(uint32_t(std::stoul(member(all.substr(p), "new").substr(1), nullptr, 16)));
  }
  ASSERT_GE(counted.size(), 5u) << all.substr(0, 1500);
  for (size_t i = 1; i < counted.size(); ++i) EXPECT_EQ(counted[i], counted[i - 1] + 1) << i;
  const std::string trans = req("{\"cmd\":\"wtrace_trans_dump\",\"id\":41,\"count\":20}");
  size_t changes = 0;
  for (size_t p = trans.find("{\"seq\":"); p != std::string::npos; p = trans.find("{\"seq\":", p + 1), ++changes) {
    const uint32_t old_v = uint32_t(std::stoul(member(trans.substr(p), "old").substr(1), nullptr, 16));
    const uint32_t new_v = uint32_t(std::stoul(member(trans.substr(p), "new").substr(1), nullptr, 16));
    EXPECT_EQ(new_v, old_v + 1);
  }
  EXPECT_GE(changes, 5u) << trans.substr(0, 1500);

  // The function rings on the demo's frame function: one entry a frame,
  // each closed by its return.
  const uint32_t gfx_frame = demo_symbol("gfx_frame");
  ASSERT_NE(gfx_frame, 0u);
  char filter[160];
  std::snprintf(filter, sizeof filter, "{\"cmd\":\"fn_filter\",\"id\":42,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", gfx_frame,
                gfx_frame + 4);
  EXPECT_EQ(member(req(filter), "active"), "1");
  tw_test::wait_until([&] { return count_of(ask(port, "{\"cmd\":\"fn_stats\",\"id\":0}\n"), "exit_total") >= 5; });
  const std::string fe = req("{\"cmd\":\"fn_entry_dump\",\"id\":43,\"count\":8}");
  std::vector<uint64_t> fn_frames;
  for (size_t p = fe.find("{\"seq\":"); p != std::string::npos; p = fe.find("{\"seq\":", p + 1)) {
    EXPECT_EQ(uint32_t(std::stoul(member(fe.substr(p), "func").substr(1), nullptr, 16)), gfx_frame);
    fn_frames.push_back(std::stoull(member(fe.substr(p), "frame")));
  }
  ASSERT_GE(fn_frames.size(), 5u) << fe.substr(0, 1500);
  for (size_t i = 1; i < fn_frames.size(); ++i) EXPECT_GT(fn_frames[i], fn_frames[i - 1]) << fe.substr(0, 1500);
  const std::string fx = req("{\"cmd\":\"fn_exit_dump\",\"id\":44,\"count\":8}");
  size_t exits = 0;
  for (size_t p = fx.find("{\"seq\":"); p != std::string::npos; p = fx.find("{\"seq\":", p + 1), ++exits)
    EXPECT_EQ(uint32_t(std::stoul(member(fx.substr(p), "func").substr(1), nullptr, 16)), gfx_frame);
  EXPECT_GE(exits, 5u) << fx.substr(0, 1500);
  const std::string fc = req("{\"cmd\":\"freeze_check\",\"id\":45}");
  char hist[64];
  std::snprintf(hist, sizeof hist, "\"hist\":[{\"func\":\"0x%08X\",", gfx_frame);
  EXPECT_NE(fc.find(hist), std::string::npos) << fc;
  EXPECT_EQ(member(req("{\"cmd\":\"fn_disable\",\"id\":46}"), "active"), "0");
  EXPECT_EQ(member(req("{\"cmd\":\"wtrace_stats\",\"id\":23}"), "ranges"), "1");
  EXPECT_EQ(req("{\"cmd\":\"wtrace_del\",\"id\":24,\"slot\":0}"), "{\"id\":24,\"ok\":true}\n");
  EXPECT_EQ(member(req("{\"cmd\":\"wtrace_ranges\",\"id\":25}"), "count"), "0");
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}


// The playing demo seen through the machine reports: its texture uploads,
// one draw offset a frame, vblanks raised and delivered, the next event
// within a frame; the accelerator switches turn and read back; the RAM end
// bounds a fill; a code poke shows the word before and after; the knobs read
// back what was set.
TEST_F(DemoEnd, MachineReportsOfThePlayingDemo) {
  const uint32_t mdec_fn = demo_symbol("mdec_decode_picture");
  ASSERT_NE(mdec_fn, 0u);
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  wait_running(port);
  const std::string a0 = req("{\"cmd\":\"a0_history\",\"id\":1}");
  EXPECT_GE(std::stoi(member(a0, "count")), 2) << a0.substr(0, 400);
  EXPECT_NE(a0.find("\"x\":640,\"y\":0,\"w\":64,\"h\":64,"), std::string::npos) << a0.substr(0, 400);
  EXPECT_NE(a0.find("\"x\":704,\"y\":0,\"w\":16,\"h\":16,"), std::string::npos) << a0.substr(0, 400);
  EXPECT_EQ(member(req("{\"cmd\":\"c0_history\",\"id\":2}"), "ok"), "true");

  const std::string vb0 = req("{\"cmd\":\"vblank_rate\",\"id\":3}");
  tw_test::wait_until([&] {
    return count_of(ask(port, "{\"cmd\":\"vblank_rate\",\"id\":3}\n"), "cycle_paced_raise") >
           count_of(vb0, "cycle_paced_raise");
  });
  const std::string vb = req("{\"cmd\":\"vblank_rate\",\"id\":3}");
  EXPECT_GT(std::stoull(member(vb, "cycle_paced_raise")), std::stoull(member(vb0, "cycle_paced_raise"))) << vb;
  EXPECT_GT(std::stoull(member(vb, "delivered")), 0u) << vb;
  EXPECT_GE(std::stoi(member(vb, "doff_cnt")), 1) << vb;
  for (const char* k : {"doff_min", "doff_max"})
    EXPECT_TRUE(member(vb, k) == "0" || member(vb, k) == "256") << vb;
  // The vblank interrupt is unmasked, so the next event is at most a frame
  // away (33,868,800 / 59.94 cycles).
  const std::string next = req("{\"cmd\":\"cycles_to_next_event\",\"id\":4}");
  EXPECT_EQ(std::stoul(member(next, "i_mask").substr(1), nullptr, 16) & 1u, 1u) << next;
  EXPECT_LE(std::stoull(member(next, "cycles_to_next_event")), 565100u) << next;

  // Switches: set, read back, a value other than 0 or 1 leaves them.
  EXPECT_EQ(member(req("{\"cmd\":\"idle_skip\",\"id\":5,\"enable\":1}"), "enabled"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"idle_skip\",\"id\":6,\"enable\":2}"), "enabled"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"idle_skip\",\"id\":7,\"enable\":0}"), "enabled"), "0");
  const std::string vq = req("{\"cmd\":\"vsync_query_hle\",\"id\":8,\"horizon\":0}");
  EXPECT_EQ(member(vq, "horizon_enabled"), "0") << vq;
  EXPECT_EQ(member(req("{\"cmd\":\"vsync_query_hle\",\"id\":9,\"horizon\":1}"), "horizon_enabled"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"data_shards\",\"id\":10}"), "enabled"), "0");
  for (const char* c : {"kernel_bless", "unaligned_stats", "pad_devices", "input_lag", "savestate_input_trace"})
    EXPECT_EQ(member(req(std::string("{\"cmd\":\"") + c + "\",\"id\":11}"), "ok"), "true") << replies.back();
  EXPECT_NE(req("{\"cmd\":\"pad_devices\",\"id\":12}").find("\"players\":[{\"slot\":0,"), std::string::npos)
      << replies.back();
  EXPECT_EQ(member(req("{\"cmd\":\"unaligned_stats\",\"id\":13}"), "relaxed"), "0");

  // The last byte of RAM takes a fill (of the value it holds); one byte more
  // is refused.
  const std::string last = member(req("{\"cmd\":\"read_ram\",\"id\":14,\"addr\":\"0x1FFFFF\"}"), "hex");
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(req("{\"cmd\":\"fill_ram\",\"id\":15,\"addr\":\"0x1FFFFF\",\"len\":1,\"val\":\"" + last.substr(1, 2) + "\"}"),
            "{\"id\":15,\"ok\":true,\"addr\":\"0x001FFFFF\",\"len\":1,\"val\":" +
                std::to_string(std::stoul(last.substr(1, 2), nullptr, 16)) + "}\n");
  EXPECT_EQ(req("{\"cmd\":\"fill_ram\",\"id\":16,\"addr\":\"0x1FFFFF\",\"len\":2,\"val\":\"0x5A\"}"),
            "{\"id\":16,\"ok\":false,\"error\":\"range outside main RAM\"}\n");
  EXPECT_EQ(member(req("{\"cmd\":\"read_ram\",\"id\":17,\"addr\":\"0x1FFFFF\"}"), "hex"), last);

  // A code poke into a function the demo ran once at boot, then put back.
  char poke[160];
  std::snprintf(poke, sizeof poke, "{\"cmd\":\"poke_code\",\"id\":19,\"addr\":\"0x%08X\",\"val\":\"0\"}", mdec_fn);
  const std::string poked = req(poke);
  EXPECT_EQ(member(poked, "after"), "\"0x00000000\"") << poked;
  const std::string before = member(poked, "before");
  std::snprintf(poke, sizeof poke, "{\"cmd\":\"poke_code\",\"id\":20,\"addr\":\"0x%08X\",\"val\":%s}", mdec_fn,
                before.c_str());
  EXPECT_EQ(member(req(poke), "after"), before);

  const std::string bios = req("{\"cmd\":\"bios_info\",\"id\":21}");
  EXPECT_EQ(member(bios, "match"), "1") << bios;
  const std::string timers = req("{\"cmd\":\"timers_state\",\"id\":22}");
  EXPECT_NE(timers.find("{\"ch\":2,"), std::string::npos) << timers;

  // Knobs read back: the vblank divisor clamps to 4, then back to 1.
  const uint64_t base = std::stoull(member(req("{\"cmd\":\"vblank_scale\",\"id\":23}"), "vblank_cycles"));
  const std::string fast = req("{\"cmd\":\"vblank_scale\",\"id\":24,\"mult\":9}");
  EXPECT_NEAR(double(std::stoull(member(fast, "vblank_cycles"))), double(base) / 4, 1.0) << fast;
  EXPECT_EQ(std::stoull(member(req("{\"cmd\":\"vblank_scale\",\"id\":25,\"mult\":1}"), "vblank_cycles")), base);
  EXPECT_EQ(member(req("{\"cmd\":\"game_speed\",\"id\":27,\"mult\":2}"), "requested"), "2");
  EXPECT_EQ(member(req("{\"cmd\":\"game_speed\",\"id\":28,\"mult\":1}"), "requested"), "1");
  // The gate adds 3 to the errors word (which the demo never writes) at
  // every vblank.
  const std::string gate = req("{\"cmd\":\"frame_gate\",\"id\":29,\"addr\":\"0x801FF024\",\"extra\":3}");
  EXPECT_EQ(member(gate, "addr"), "\"0x801FF024\"") << gate;
  EXPECT_EQ(member(gate, "extra"), "3") << gate;
  std::string mid;
  tw_test::wait_until([&] {
    mid = req("{\"cmd\":\"frame_gate\",\"id\":32}");
    return count_of(mid, "ticks") > 10u;
  }, tw_test::kHangMs, 100);
  const uint64_t ticks = std::stoull(member(mid, "ticks"));
  EXPECT_GT(ticks, 10u) << mid;
  EXPECT_EQ(std::stoull(member(mid, "counter")), std::stoull(member(gate, "counter")) + 3 * ticks) << mid;
  const std::string off = req("{\"cmd\":\"frame_gate\",\"id\":33,\"addr\":\"0\",\"extra\":0}");
  EXPECT_EQ(member(off, "addr"), "\"0x00000000\"") << off;
  EXPECT_EQ(member(req("{\"cmd\":\"cpu_clock\",\"id\":30}"), "mult"), "1");
  EXPECT_EQ(member(req("{\"cmd\":\"game_options\",\"id\":31}"), "ok"), "true");
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}

std::string fmt_op(int op) {
  char t[16];
  std::snprintf(t, sizeof t, "\"0x%02X\":", op);
  return t;
}

// A whole-number member of a reply, or -1.
long long num(const std::string& reply, const std::string& key) {
  const std::string v = member(reply, key);
  if (v.empty() || v == "<absent>" || !(std::isdigit(static_cast<unsigned char>(v[0])) || v[0] == '-')) return -1;
  return std::stoll(v);
}

TEST_F(DemoEnd, DeviceCommandsFollowTheDemo) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  wait_running(port);  // past the demo's file read and picture decode
  wait_clear_of_overlay_reads(port, 16);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  // GPU: the demo's 320x240 picture flips between its two buffers.
  const std::string g1 = req("{\"cmd\":\"gpu_state\",\"id\":1}");
  EXPECT_EQ(num(g1, "width"), 320) << g1;
  EXPECT_EQ(num(g1, "height"), 240);
  EXPECT_TRUE(num(g1, "display_y") == 0 || num(g1, "display_y") == 256) << g1;
  wait_frames(port, 3);
  EXPECT_GT(num(req("{\"cmd\":\"gpu_state\",\"id\":2}"), "gp0_draw"), num(g1, "gp0_draw"));
  const std::string ops = req("{\"cmd\":\"gpu_opcodes\",\"id\":3}");
  bool polygon = false, sprite = false;
  for (int op = 0x20; op < 0x40; ++op) polygon |= ops.find(fmt_op(op)) != std::string::npos;
  for (int op = 0x60; op < 0x80; ++op) sprite |= ops.find(fmt_op(op)) != std::string::npos;
  EXPECT_TRUE(polygon && sprite) << ops;
  const std::string rs = req("{\"cmd\":\"gpu_ring_stats\",\"id\":4}");
  EXPECT_GT(num(rs, "total"), 0) << rs;
  const long long last = num(rs, "newest_frame") - 1;
  const std::string fd = req("{\"cmd\":\"gpu_frame_dump\",\"id\":5,\"frame\":" + std::to_string(last) + "}");
  EXPECT_GT(num(fd, "count"), 0) << fd.substr(0, 400);
  size_t from_ram = 0;
  for (size_t p = fd.find("\"src\":\"0x"); p != std::string::npos; p = fd.find("\"src\":\"0x", p + 1))
    from_ram += std::stoul(fd.substr(p + 9, 8), nullptr, 16) < 0x200000u;
  EXPECT_GT(from_ram, 0u);
  const std::string gte = req("{\"cmd\":\"gte_state\",\"id\":6}");
  size_t regs = 0;
  for (size_t p = gte.find("\"0x"); p != std::string::npos; p = gte.find("\"0x", p + 1)) ++regs;
  EXPECT_EQ(regs, 64u) << gte;
  req("{\"cmd\":\"scanline\",\"id\":7,\"on\":1,\"pct\":30}");
  const std::string sc = req("{\"cmd\":\"scanline\",\"id\":7,\"pct\":150}");
  EXPECT_EQ(num(sc, "strength_pct"), 30) << sc;
  EXPECT_EQ(num(req("{\"cmd\":\"geom_correction\",\"id\":8,\"geometry\":1}"), "geometry_correction"), 1);
  EXPECT_EQ(num(req("{\"cmd\":\"pgxp\",\"id\":8,\"cpu_mode\":0}"), "cpu_mode"), 0);

  // CD-ROM: the sectors read are the disc image's, LEVEL.DAT's among them.
  EXPECT_EQ(num(req("{\"cmd\":\"cdrom_state\",\"id\":9}"), "has_disc"), 1);
  std::ifstream bin(fs::path(TW_DEMO_CUE).replace_extension(".bin"), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  const std::string hist = req("{\"cmd\":\"cdrom_sector_history\",\"id\":10,\"count\":512}");
  size_t checked = 0, level = 0;
  for (size_t p = hist.find("{\"seq\":"); p != std::string::npos; p = hist.find("{\"seq\":", p + 1)) {
    const std::string e = hist.substr(p, hist.find('}', p) - p);
    const long long lba = num(e, "lba");
    const std::string hex = member(e, "hex");
    if (lba < 0 || hex.size() < 4) continue;
    std::string expect;
    char two[3];
    for (size_t i = 0; i < (hex.size() - 2) / 2 && size_t(lba) * 2352 + 24 + i < image.size(); ++i) {
      std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(image[size_t(lba) * 2352 + 24 + i]));
      expect += two;
    }
    EXPECT_EQ(hex.substr(1, hex.size() - 2), expect) << "lba " << lba;
    ++checked;
    level += lba >= 56 && lba < 59;  // DATA/LEVEL.DAT's three sectors in the image
  }
  EXPECT_GT(checked, 0u) << hist.substr(0, 600);
  EXPECT_GT(level, 0u);
  // LBA 56 given as hexadecimal text or as a number keeps only its sector.
  for (const char* lba : {"\"38\"", "56"}) {
    const std::string one =
        req(std::string("{\"cmd\":\"cdrom_sector_history\",\"id\":10,\"count\":512,\"lba\":") + lba + "}");
    EXPECT_GT(num(one, "emitted"), 0) << one.substr(0, 300);
    size_t others = 0;
    for (size_t p = one.find("\"lba\":"); p != std::string::npos; p = one.find("\"lba\":", p + 1))
      others += one.compare(p, 9, "\"lba\":56,") != 0;
    EXPECT_EQ(others, 0u) << lba;
  }
  const std::string cmds = req("{\"cmd\":\"cdrom_command_history\",\"id\":11,\"count\":2000}");
  EXPECT_TRUE(cmds.find("\"cmd\":\"0x06\"") != std::string::npos || cmds.find("\"cmd\":\"0x1B\"") != std::string::npos)
      << cmds.substr(0, 600);
  // The boot ROM reads the demo's files through the data port, not DMA:
  // the CD DMA log and history stay empty and still answer.
  const std::string reads = req("{\"cmd\":\"cd_read_log\",\"id\":12}");
  EXPECT_EQ(num(reads, "count"), num(reads, "total") < 256 ? num(reads, "total") : 256) << reads;
  const std::string d1 = req("{\"cmd\":\"dma_state\",\"id\":13}");
  size_t channels = 0;
  for (size_t p = d1.find("{\"ch\":"); p != std::string::npos; p = d1.find("{\"ch\":", p + 1)) ++channels;
  EXPECT_EQ(channels, 7u);
  wait_frames(port, 3);
  EXPECT_GT(num(req("{\"cmd\":\"dma_state\",\"id\":14}"), "starts"), num(d1, "starts"));
  EXPECT_NE(req("{\"cmd\":\"dma_trace_dump\",\"id\":15,\"count\":64}").find("\"kind\":\"S\""), std::string::npos);
  EXPECT_EQ(member(req("{\"cmd\":\"dma_cdrom_history\",\"id\":16}"), "ok"), "true");
  const std::string fl = req("{\"cmd\":\"fast_loads\",\"id\":17}");
  const std::string fl3 = req("{\"cmd\":\"fast_loads\",\"id\":17,\"level\":3}");
  EXPECT_EQ(num(fl3, "requested_level"), 3);
  EXPECT_EQ(member(fl3, "divisor"), member(fl, "divisor"));
  EXPECT_EQ(num(req("{\"cmd\":\"cdrom_instant_rate\",\"id\":18,\"n\":10000}"), "instant_max_per_frame"), 4096);

  // MDEC: the demo's picture, its word count in the status block.
  const std::string md = req("{\"cmd\":\"mdec_state\",\"id\":19}");
  const int32_t mdec_words = hex_word(req("{\"cmd\":\"read_ram\",\"id\":20,\"addr\":\"0x801FF018\",\"len\":4}"), 0);
  EXPECT_GT(mdec_words, 0);
  EXPECT_EQ(num(md, "decode_macroblocks") * 128, mdec_words) << md;
  // The picture was decoded at boot, before this first trace request switched
  // the trace on.
  EXPECT_EQ(num(req("{\"cmd\":\"mdec_trace\",\"id\":21}"), "emitted"), 0);
  char esc[1024];
  std::snprintf(esc, sizeof esc, "\"%s\"", TW_DEMO_TOML);
  EXPECT_EQ(member(req("{\"cmd\":\"fmv_state\",\"id\":22}"), "config_path"), esc);

  // SPU and audio.
  const std::string spu = req("{\"cmd\":\"spu_status\",\"id\":23}");
  EXPECT_EQ(num(spu, "reverb_on"), 1) << spu;
  EXPECT_GT(num(spu, "key_on_count"), 0) << spu;  // its notes come and go: voices keyed, sound made
  EXPECT_GT(num(spu, "nonzero_frames"), 0);
  const std::string voices = req("{\"cmd\":\"spu_voices\",\"id\":24}");
  size_t nv = 0;
  for (size_t p = voices.find("{\"v\":"); p != std::string::npos; p = voices.find("{\"v\":", p + 1)) ++nv;
  EXPECT_EQ(nv, 24u);
  EXPECT_NE(req("{\"cmd\":\"spu_events\",\"id\":25,\"count\":4096}").find("\"kind\":\"KEYON\""), std::string::npos);
  EXPECT_EQ(num(req("{\"cmd\":\"spu_ram\",\"id\":26,\"addr\":\"0x7FFF0\",\"len\":64}"), "len"), 16);
  const std::string as = req("{\"cmd\":\"audio_stats\",\"id\":27}");
  EXPECT_NE(as.find("\"name\":\"host\""), std::string::npos) << as;
  EXPECT_EQ(member(req("{\"cmd\":\"audio_wav\",\"id\":28,\"path\":\"t4.wav\",\"tap\":4}"), "err"),
            "\"dump failed (bad tap/path or empty ring)\"");
  const std::string wav = req("{\"cmd\":\"audio_wav\",\"id\":29,\"path\":\"tap0.wav\",\"tap\":0,\"count\":44100}");
  ASSERT_GT(num(wav, "frames"), 0) << wav;
  const std::string check =
      "python3 -c 'import wave,sys,array\nw=wave.open(sys.argv[1])\na=array.array(\"h\",w.readframes(w.getnframes()))\n"
      "print(w.getnchannels(),w.getsampwidth(),w.getframerate(),w.getnframes(),int(max(abs(x) for x in a)>0))' " +
      written(dir_, wav).string();
  FILE* py = popen(check.c_str(), "r");
  char line[256] = {};
  ASSERT_TRUE(py && std::fgets(line, sizeof line, py));
  pclose(py);
  EXPECT_EQ(std::string(line), "2 2 " + member(wav, "rate") + " " + member(wav, "frames") + " 1\n");

  // Widescreen census: a frame-range dump writes its header line.
  req("{\"cmd\":\"ws_census\",\"id\":30,\"action\":\"on\"}");
  wait_frames(port, 3);
  const long long f = frame_of(req("{\"cmd\":\"frame\",\"id\":31}"));
  const std::string cen = req("{\"cmd\":\"ws_census\",\"id\":32,\"start\":0,\"end\":" + std::to_string(f + 10) +
                              ",\"out\":\"census.csv\"}");
  EXPECT_EQ(member(cen, "ok"), "true") << cen;
  if (num(cen, "rows") > 0) {
    std::ifstream csv(written(dir_, cen));
    std::string header;
    std::getline(csv, header);
    EXPECT_EQ(header, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
  }
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}

// Run-time code commands on the playing demo: its dirty RAM dumped to files
// named by their CRC, the interpreter's statistics inside the demo's code,
// the interpreter logs and their files, the BIOS and dispatch logs, the
// boot's load transitions, and cycle stamps of the demo's frame function.
uint32_t hex_member(const std::string& reply, const std::string& key) {
  std::string v = member(reply, key);
  if (v.size() > 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
  return uint32_t(std::strtoul(v.c_str(), nullptr, 16));
}

std::string python_out(const std::string& script, const std::string& args) {
  FILE* p = popen(("python3 -c '" + script + "' " + args + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  return out;
}

TEST_F(DemoEnd, RunTimeCodeCommandsSeeTheDemo) {
  const uint32_t gfx_frame = demo_symbol("gfx_frame"), sound_tick = demo_symbol("sound_tick"),
                 main_at = demo_symbol("main");
  ASSERT_NE(gfx_frame, 0u);
  ASSERT_NE(sound_tick, 0u);
  const int port = free_port();
  char probes[64];
  std::snprintf(probes, sizeof probes, "PSX_PC_PROBE=0x%08X,0x%08X,0x%08X", gfx_frame, sound_tick, gfx_frame);
  Child* ch = start({probes}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  EXPECT_NE(ch->output().find("tarnwheel: pc_probe armed (2 pcs)\n"), std::string::npos) << ch->output();
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  const std::string armed = req("{\"cmd\":\"pc_probe_dump\",\"id\":0}");
  EXPECT_EQ(member(armed, "n_pcs"), "2") << armed;
  EXPECT_EQ(member(armed, "sample_max"), "48") << armed;

  // Every run of dirty pages from page 0 goes to "<CRC>.bin" in "ovl".
  const std::string dump = req("{\"cmd\":\"overlay_dump\",\"id\":1,\"lo\":\"0\",\"dir\":\"ovl\"}");
  // The reply names the folder it wrote into: "ovl" in the debug output folder.
  const fs::path ovl = written(dir_, dump, "dir");
  EXPECT_EQ(ovl.filename(), "ovl") << dump;
  size_t regions = 0;
  for (size_t p = dump.find("{\"addr\":"); p != std::string::npos; p = dump.find("{\"addr\":", p + 1), ++regions) {
    const std::string e = dump.substr(p, dump.find('}', p) - p + 1);
    const std::string file = member(e, "file");
    ASSERT_EQ(file.size(), 14u) << e;
    EXPECT_EQ(member(e, "written"), "true") << e;
    const std::string name = file.substr(1, 12);
    const std::string crc = python_out("import zlib,sys\nd=open(sys.argv[1],\"rb\").read()\nprint(\"%08X %d\" % (zlib.crc32(d), len(d)))",
                                       (ovl / name).string());
    EXPECT_EQ(crc, name.substr(0, 8) + " " + member(e, "size") + "\n") << e;
    EXPECT_EQ(member(e, "crc32"), "\"0x" + name.substr(0, 8) + "\"");
  }
  EXPECT_GE(regions, 1u) << dump;
  size_t files = 0;
  for (const auto& f : fs::directory_iterator(ovl)) files += f.is_regular_file();
  EXPECT_EQ(files, regions);

  // The interpreter runs the demo: its instruction count grows. The demo's
  // loop is one interpreted run that never hands control back, so the
  // per-PC entries are the BIOS vectors it calls, entered from its code.
  const std::string s1 = req("{\"cmd\":\"dirty_ram_stats\",\"id\":2}");
  tw_test::wait_until([&] {
    return count_of(ask(port, "{\"cmd\":\"dirty_ram_stats\",\"id\":3}\n"), "insns_run") >
           count_of(s1, "insns_run");
  });
  const std::string s2 = req("{\"cmd\":\"dirty_ram_stats\",\"id\":3}");
  EXPECT_GT(std::stoull(member(s2, "insns_run")), std::stoull(member(s1, "insns_run"))) << s2.substr(0, 400);
  EXPECT_GE(std::stoull(member(s2, "blocks_run")), std::stoull(member(s1, "blocks_run")));
  size_t from_demo = 0;
  for (size_t p = s2.find("{\"pc\":"); p != std::string::npos; p = s2.find("{\"pc\":", p + 1)) {
    const std::string e = s2.substr(p, s2.find('}', p) - p + 1);
    EXPECT_NE(member(e, "entries"), "0") << e;
    const uint32_t ra = hex_member(e, "ext_ra");
    from_demo += ra >= 0x80010000u && ra < main_at + 0x10000u;
  }
  EXPECT_GT(from_demo, 0u) << s2.substr(0, 600);
  const size_t words = s2.find("\"dirty_bitmap_words\":[");
  ASSERT_NE(words, std::string::npos);
  EXPECT_EQ(s2.substr(words + 22, 12), member(s2, "dirty_bitmap"));

  // The logs show their newest record or none, and their files parse.
  for (const char* log : {"dirty_block_log", "dirty_flow_log", "dirty_insn_log"}) {
    const std::string r = req(std::string("{\"cmd\":\"") + log + "\",\"id\":4}");
    EXPECT_EQ(member(r, "ok"), "true") << r;
    EXPECT_EQ(member(r, "emitted"), member(r, "available")) << r;
    EXPECT_EQ(member(r, "available"), member(r, "total") == "0" ? "0" : "1") << r;
  }
  for (const char* cmd : {"dirty_block_dump_file", "dirty_insn_dump_file"}) {
    const std::string r = req(std::string("{\"cmd\":\"") + cmd + "\",\"id\":5}");
    const std::string file = member(r, "file");
    ASSERT_GT(file.size(), 2u) << r;
    EXPECT_EQ(python_out("import json,sys\nprint(len(json.load(open(sys.argv[1]))))",
                         (dir_ / file.substr(1, file.size() - 2)).string()),
              member(r, "entries") + "\n")
        << r;
  }
  EXPECT_EQ(req("{\"cmd\":\"dirty_insn_dump_file\",\"id\":6,\"path\":\"../out.json\"}"),
            "{\"id\":6,\"ok\":false,\"error\":\"path outside the working folder\"}\n");

  // The freeze address is stored in its physical form.
  EXPECT_EQ(member(req("{\"cmd\":\"insn_freeze\",\"id\":7,\"addr\":\"0x80012340\",\"nth\":3}"), "freeze_addr"),
            "\"0x00012340\"");
  const std::string fz = req("{\"cmd\":\"insn_freeze_status\",\"id\":8}");
  EXPECT_EQ(member(fz, "freeze_addr"), "\"0x00012340\"") << fz;
  EXPECT_EQ(member(fz, "nth"), "3");

  // BIOS and dispatch logs.
  const std::string hle = req("{\"cmd\":\"hle_dump\",\"id\":9}");
  EXPECT_GT(member(hle, "backend").size(), 2u) << hle;
  EXPECT_EQ(member(hle, "backend").front(), '"') << hle;
  EXPECT_EQ(member(req("{\"cmd\":\"bioscall_dump\",\"id\":10}"), "total"), "0");
  for (int i = 0; i < 2; ++i) {
    const std::string u = req("{\"cmd\":\"unknown_dispatch_log\",\"id\":11}");
    EXPECT_EQ(member(u, "ok"), "true") << u;
    size_t listed_u = 0;
    for (size_t p = u.find("{\"phys\":"); p != std::string::npos; p = u.find("{\"phys\":", p + 1)) ++listed_u;
    if (i == 1 && listed_u < 200) {
      EXPECT_EQ(std::to_string(listed_u), member(u, "unique")) << u;
    }
  }

  // The boot read the disc: a transition with reading on.
  const std::string lt = req("{\"cmd\":\"load_transitions\",\"id\":12,\"count\":1000}");
  EXPECT_GT(std::stoull(member(lt, "total")), 0u) << lt;
  EXPECT_NE(lt.find("\"read\":1"), std::string::npos) << lt;

  // One frame of guest cycles, from the delivered vblanks.
  const std::string irq = req("{\"cmd\":\"irqctx_ring\",\"id\":13,\"count\":64}");
  std::vector<uint64_t> vb_cycles, vb_frames;
  for (size_t p = irq.find("{\"seq\":"); p != std::string::npos; p = irq.find("{\"seq\":", p + 1)) {
    const std::string e = irq.substr(p, irq.find('}', p) - p);
    if (member(e, "vblank") != "1") continue;
    vb_cycles.push_back(std::stoull(member(e, "cycle")));
    vb_frames.push_back(std::stoull(member(e, "frame")));
  }
  ASSERT_GE(vb_cycles.size(), 3u) << irq.substr(0, 800);
  const double period = double(vb_cycles.back() - vb_cycles[vb_cycles.size() - 2]);
  const std::string lo_hi = ",\"frame_lo\":" + std::to_string(vb_frames.back()) +
                            ",\"frame_hi\":" + std::to_string(vb_frames.back());
  const std::string one = req("{\"cmd\":\"irqctx_ring\",\"id\":14,\"count\":64" + lo_hi + "}");
  EXPECT_GE(std::stoul(member(one, "emitted")), 1u) << one;
  for (size_t p = one.find("\"frame\":"); p != std::string::npos; p = one.find("\"frame\":", p + 1))
    EXPECT_EQ(std::stoull(one.substr(p + 8)), vb_frames.back());

  // Four stamps of the frame function, whole frames apart: one frame, or a
  // few while the demo reads its next overlay (every 64 frames, so at most
  // one of the three gaps).
  char cw[200];
  std::snprintf(cw, sizeof cw, "{\"cmd\":\"cyc_watch\",\"id\":15,\"pc\":\"0x%08X\",\"n\":4}", gfx_frame);
  EXPECT_EQ(member(req(cw), "max_hits"), "4");
  std::string hits;
  tw_test::wait_until([&] {
    hits = req("{\"cmd\":\"cyc_watch_dump\",\"id\":16}");
    return member(hits, "hits") == "4";
  }, tw_test::kHangMs, 100);
  ASSERT_EQ(member(hits, "hits"), "4") << hits;
  EXPECT_EQ(member(hits, "armed"), "0");
  std::vector<uint64_t> stamps;
  for (size_t p = hits.find("\"cycles\":"); p != std::string::npos; p = hits.find("\"cycles\":", p + 1))
    stamps.push_back(std::stoull(hits.substr(p + 9)));
  ASSERT_EQ(stamps.size(), 4u) << hits;
  int single_frames = 0;
  for (size_t i = 1; i < stamps.size(); ++i) {
    const double gap = double(stamps[i] - stamps[i - 1]);
    const double whole = std::max(1.0, std::round(gap / period));
    EXPECT_NEAR(gap, whole * period, period / 100) << hits;
    single_frames += whole == 1.0;
  }
  EXPECT_GE(single_frames, 2) << hits;

  // Region mode: from the sound tick to the frame function, within a frame.
  std::snprintf(cw, sizeof cw, "{\"cmd\":\"cyc_watch\",\"id\":17,\"pc\":\"0x%08X\",\"end\":\"0x%08X\",\"n\":3}",
                sound_tick, gfx_frame);
  EXPECT_EQ(member(req(cw), "region"), "1");
  tw_test::wait_until([&] {
    hits = req("{\"cmd\":\"cyc_watch_dump\",\"id\":18}");
    return member(hits, "hits") == "3";
  }, tw_test::kHangMs, 100);
  ASSERT_EQ(member(hits, "hits"), "3") << hits;
  for (size_t p = hits.find("\"cycles\":"); p != std::string::npos; p = hits.find("\"cycles\":", p + 1)) {
    const uint64_t len = std::stoull(hits.substr(p + 9));
    EXPECT_GT(len, 0u);
    EXPECT_LT(double(len), period);
  }
  EXPECT_EQ(req("{\"cmd\":\"cyc_watch_clear\",\"id\":19}"), "{\"id\":19,\"ok\":true}\n");
  EXPECT_EQ(member(req("{\"cmd\":\"cyc_watch_dump\",\"id\":20}"), "max_hits"), "3");

  // PC probes arm on the demo's functions; the rings fed by translated code answer.
  std::snprintf(cw, sizeof cw, "{\"cmd\":\"pc_probe_arm\",\"id\":21,\"pcs\":\"0x%08X,0x%08X\"}", gfx_frame, sound_tick);
  EXPECT_EQ(member(req(cw), "n_pcs"), "2");
  EXPECT_EQ(member(req("{\"cmd\":\"pc_probe_dump\",\"id\":22}"), "armed"), "1");
  for (const char* c : {"sp_ring", "disp_ring", "probe_trace", "overlay_loader_status", "overlay_native_ring",
                        "overlay_candidates", "overlay_shadow_dump", "autocompile_status", "xprobe", "lockstep",
                        "lockstep_func"})
    EXPECT_EQ(member(req(std::string("{\"cmd\":\"") + c + "\",\"id\":23}"), "ok"), "true") << c;
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}

// The I/O traces, the watches and the RAM read watch on the playing demo:
// its GPU list kick once a frame, the interrupt status it polls, and its
// reads of the vblank counter inside one recorded frame.
TEST_F(DemoEnd, IoTracesAndReadWatchFollowTheDemo) {
  const int port = free_port();
  Child* ch = start({"PSX_READ_WATCH=0xF00C,0xF010"}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  std::vector<std::string> replies;
  auto req = [&](const std::string& r) {
    replies.push_back(ask(port, r + "\n"));
    return replies.back();
  };
  const uint64_t f0 = frame_of(req("{\"cmd\":\"frame\",\"id\":1}"));
  const uint64_t rec = f0 + 20;
  EXPECT_EQ(member(req("{\"cmd\":\"record_frame\",\"id\":2,\"frame\":" + std::to_string(rec) + "}"), "armed_frame"),
            std::to_string(rec));
  const std::string cf = req("{\"cmd\":\"capture_freeze\",\"id\":3,\"frame\":" + std::to_string(rec) + "}");
  EXPECT_EQ(member(cf, "freeze_frame"), std::to_string(rec)) << cf;
  EXPECT_EQ(member(cf, "frozen"), "0") << cf;
  for (int i = 0; i < 600 && frame_of(ask(port, "{\"cmd\":\"frame\",\"id\":0}\n")) < rec + 30; ++i) usleep(100 * 1000);
  EXPECT_EQ(member(req("{\"cmd\":\"capture_freeze\",\"id\":4}"), "frozen"), "1");

  // Channel 2's control register: one store a frame.
  const std::string mm = req("{\"cmd\":\"mmio_dump\",\"id\":5,\"addr\":\"0x1F8010A8\",\"newest\":1,\"count\":20}");
  std::vector<uint64_t> frames;
  for (size_t p = mm.find("{\"seq\":"); p != std::string::npos; p = mm.find("{\"seq\":", p + 1)) {
    EXPECT_EQ(member(mm.substr(p), "addr"), "\"0x1F8010A8\"");
    frames.push_back(std::stoull(member(mm.substr(p), "frame")));
  }
  ASSERT_EQ(frames.size(), 20u) << mm.substr(0, 800);
  size_t steps = 0;
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_LT(frames[i], frames[i - 1]) << "two stores in frame " << frames[i];
    steps += frames[i] + 1 == frames[i - 1];
  }
  EXPECT_GE(steps, 15u) << mm.substr(0, 800);
  EXPECT_NE(member(req("{\"cmd\":\"mmio_dump\",\"id\":6,\"count\":1}"), "total"), "0");

  // The interrupt status it reads, in the default read ranges.
  const std::string rd = req("{\"cmd\":\"rtrace_dump\",\"id\":7,\"addr\":\"0x1F801070\",\"newest\":1,\"count\":4}");
  EXPECT_EQ(occurrences(rd, "\"addr\":\"0x1F801070\""), 4u) << rd.substr(0, 600);
  EXPECT_EQ(member(req("{\"cmd\":\"rtrace_stats\",\"id\":8}"), "ranges"), "2");

  EXPECT_EQ(req("{\"cmd\":\"watch\",\"id\":9,\"addr\":\"0x801FF004\"}"),
            "{\"id\":9,\"ok\":true,\"slot\":0,\"addr\":\"0x801FF004\"}\n");
  EXPECT_EQ(req("{\"cmd\":\"unwatch\",\"id\":10,\"addr\":\"0x801FF004\"}"), "{\"id\":10,\"ok\":true}\n");
  EXPECT_EQ(req("{\"cmd\":\"unwatch\",\"id\":11,\"addr\":\"0x801FF004\"}"),
            "{\"id\":11,\"ok\":false,\"error\":\"watchpoint not found\"}\n");

  // The vblank counter's reads of the recorded frame, and no I/O reads.
  const std::string rr = req("{\"cmd\":\"record_frame_dump\",\"id\":12,\"kind\":4,\"count\":4000}");
  EXPECT_EQ(member(rr, "frame"), std::to_string(rec));
  const size_t reads = occurrences(rr, "\"kind\":\"ramr\"");
  EXPECT_GT(reads, 0u) << rr.substr(0, 600);
  EXPECT_EQ(occurrences(rr, "\"addr\":\"0x0000F00C\""), reads) << rr.substr(0, 600);
  EXPECT_GE(std::stoull(member(rr, "total")), reads);
  EXPECT_EQ(member(rr, "overflow"), "0");
  EXPECT_NE(req("{\"cmd\":\"record_reads_dump\",\"id\":13}").find("\"entries\":[]"), std::string::npos)
      << replies.back().substr(0, 300);
  EXPECT_EQ(python_json_errors(dir_, replies), "");
  ch->signal(SIGTERM);
  EXPECT_TRUE(WIFEXITED(ch->wait(120000)));
}

// A fatal end while the write ring holds the frame counter's stores: the
// freeze dump carries them under "wtrace" and "wtrace_all".
TEST_F(DemoEnd, FreezeDumpCarriesTheWriteRing) {
  const int port = free_port();
  Child* ch = start({}, {"--debug-port", std::to_string(port)});
  wait_playing(ch);
  EXPECT_EQ(member(ask(port, "{\"cmd\":\"wtrace_range\",\"id\":1,\"lo\":\"0x1FF004\",\"hi\":\"0x1FF008\"}\n"), "ok"),
            "true");
  // The dump is checked for five of the counter's stores.
  tw_test::wait_until([&] { return wtrace_stores(ask(port, "{\"cmd\":\"wtrace_dump\",\"id\":2,\"count\":20}\n")) >= 5; });
  ch->signal(SIGSEGV);
  ASSERT_TRUE(WIFSIGNALED(ch->wait(120000))) << ch->output();
  const auto dumps = dumps_in(dir_ / "diagnostics");
  ASSERT_EQ(dumps.size(), 1u);
  const std::string check =
      "python3 -c 'import json,sys\nd=json.load(open(sys.argv[1]))\nw=d[\"wtrace\"]\n"
      "print(len(w)>=5, all(x[\"addr\"]==\"0x001FF004\" and int(x[\"new\"],16)==int(x[\"old\"],16)+1 for x in w), "
      "len(d[\"wtrace_all\"])>=5, all(x[\"addr\"]==\"0x001FF004\" for x in d[\"wtrace_all\"]), "
      "d[\"thread_trace\"], d[\"fn_entry\"])' " + dumps[0].string() + " 2>&1";
  FILE* py = popen(check.c_str(), "r");
  ASSERT_NE(py, nullptr);
  char line[512] = {};
  EXPECT_NE(std::fgets(line, sizeof line, py), nullptr);
  pclose(py);
  // The all-writes ring holds the same stores; the demo switches no thread
  // and no function filter is armed.
  EXPECT_STREQ(line, "True True True True [] []\n");
}

#endif

}  // namespace
