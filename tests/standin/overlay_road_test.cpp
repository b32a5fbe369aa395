// The road of the demo's run-time code through the product: the first start
// interprets the two code overlays the demo reads by CD-ROM DMA and
// captures them; the background-compile command the product configured
// builds them into the overlay cache; the next start runs them natively and
// the demo computes the same values at the same frame.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_env.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

const fs::path kBuild = TW_PRODUCT_DIR;
constexpr int kFrames = 330;

std::map<std::string, std::string> read_report(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

// The code windows at the overlays' address in a capture file, with
// whether the overlay's entry was dispatched there: bytes -> dispatched.
void overlay_windows(const fs::path& file, std::map<std::string, bool>* out) {
  const std::string text = read_text(file);
  for (size_t at = text.find("\"load_addr\": \"0x800C0000\""); at != std::string::npos;
       at = text.find("\"load_addr\": \"0x800C0000\"", at + 1)) {
    const size_t b = text.find("\"bytes_b64\": \"", at) + 14;
    const std::string bytes = text.substr(b, text.find('"', b) - b);
    const size_t d = text.find("\"dispatch_entry_pcs\": [", at);
    const std::string pcs = text.substr(d, text.find(']', d) - d);
    (*out)[bytes] = (*out)[bytes] || pcs.find("\"0x800C0000\"") != std::string::npos;
  }
}

// The overlay entry calls of a fingerprint log: registers in and out of
// each call of the overlays' entry (k0 and k1 left out: interrupts use them).
std::vector<std::string> entry_calls(const fs::path& file) {
  std::vector<std::string> out;
  const auto doc = nlohmann::json::parse(read_text(file), nullptr, false);
  if (!doc.is_array()) return out;
  for (const auto& r : doc) {
    if (r.value("addr", std::string()) != "0x000C0000") continue;
    std::string call;
    for (const char* key : {"in_regs", "out_regs"}) {
      int i = 0;
      for (const auto& v : r[key]) {
        if (i != 26 && i != 27) call += v.get<std::string>() + " ";
        ++i;
      }
      call += "| ";
    }
    out.push_back(call);
  }
  return out;
}

class OverlayRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kBuild / "overlay_toolchain/tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain";
    for (const char* v : {"PSX_PORTABLE", "APPIMAGE", "PSX_HEADLESS", "PSX_NO_LAUNCHER", "PSX_OVERLAY_CAPTURES",
                          "PSX_OVERLAY_CAPTURE_ROOT", "PSX_OVERLAY_AUTOCOMPILE_CMD", "PSX_OVERLAY_AUTOCOMPILE_OFF",
                          "PSX_OVERLAY_AUTOCOMPILE_CWD", "PSX_OVERLAY_BACKEND", "PSX_OVERLAY_NATIVE_OFF",
                          "PSX_OVERLAY_FP_LOG", "PSX_OVERLAY_DIFF", "TW_PROBE_PADS", "TW_PROBE_SAVES"})
      env_.unset(v);
    env_.set("HOME", (dir_ / "home").string());
    env_.set("SDL_AUDIODRIVER", "dummy");
    env_.set("ASAN_OPTIONS", "detect_leaks=0");
    fs::create_directories(prog_ / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", prog_ / "tarnwheel");
    fs::create_directory_symlink(kBuild / "overlay_toolchain", prog_ / "overlay_toolchain");
    write_file(prog_ / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  }

  std::map<std::string, std::string> run(const std::string& name) {
    const fs::path report = dir_ / (name + ".txt");
    env_.set("TW_PROBE_FRAMES", std::to_string(kFrames));
    env_.set("TW_PROBE_REPORT", report.string());
    const int status = run_program({(prog_ / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML, "--disc",
                                    TW_DEMO_CUE, "--memcard-dir", (dir_ / "saves").string()},
                                   &out_, prog_);
    EXPECT_EQ(status, 0) << out_;
    auto r = read_report(report);
    EXPECT_EQ(r["frames"], std::to_string(kFrames)) << out_;
    return r;
  }

  // Run 1, the compile, run 2; the two reports.
  void road(const std::string& compiler) {
    auto first = run("first");
    EXPECT_EQ(first["status8"], "00000006") << "every stage of the demo ran";
    EXPECT_EQ(first["status9"], "00000000") << "no errors";
    EXPECT_NE(first["status12"], "00000000") << "overlay files read";
    EXPECT_EQ(first["ovl_native"], "0");

    // The capture store and its history hold both overlays, each entered
    // through the dispatcher at its first word.
    ASSERT_TRUE(fs::exists(store_)) << out_;
    std::map<std::string, bool> windows;
    overlay_windows(store_, &windows);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_.string() + ".d", ec))
      if (e.path().extension() == ".json") overlay_windows(e.path(), &windows);
    EXPECT_EQ(windows.size(), 2u) << "two overlays at one address";
    for (const auto& [bytes, dispatched] : windows) EXPECT_TRUE(dispatched);

    // The command the overlay-cache worker built, run as the product would.
    const std::string command = first["autocompile_cmd"];
    ASSERT_NE(command, "") << out_;
    EXPECT_NE(command.find("--captures \"" + store_.string() + "\""), std::string::npos) << command;
    if (!cwd_.empty()) {
      EXPECT_EQ(first["autocompile_cwd"], cwd_.string());
    }
    EXPECT_NE(command.find("--compiler " + compiler), std::string::npos) << command;
    std::string log;
    ASSERT_EQ(run_program({"sh", "-c", command}, &log, first["autocompile_cwd"]), 0) << command << "\n" << log;
    int libraries = 0;
    for (const auto& e : fs::recursive_directory_iterator(prog_ / "cache" / "TWDM-00001" / compiler, ec))
      libraries += e.path().extension() == ".so";
    EXPECT_EQ(libraries, 2) << log;

    auto second = run("second");
    EXPECT_EQ(second["ovl_loaded"], "2") << "both libraries";
    EXPECT_GT(std::stoull(second["ovl_native"]), 0u) << out_;
    EXPECT_GT(std::stoull(second["ovl_stale"]), 0u) << "the library in place went stale at a swap";
    // The libraries are opened while the demo runs, not at start: one after
    // the overlays began to be read, the other by a region load at a later
    // swap.
    int first_load = 0, second_load = 0;
    ASSERT_EQ(std::sscanf(second["ovl_loaded_at"].c_str(), "%d,%d", &first_load, &second_load), 2)
        << second["ovl_loaded_at"];
    EXPECT_GE(first_load, 128);
    EXPECT_GT(second_load, first_load);
    for (int i = 0; i < 14; ++i) {
      const std::string key = "status" + std::to_string(i);
      EXPECT_EQ(second[key], first[key]) << key << " at frame " << kFrames;
    }

    // The fingerprint log: native and interpreted, the same calls with the
    // same registers in and out.
    env_.set("PSX_OVERLAY_FP_LOG", "1");
    run("native_fp");
    const auto native_calls = entry_calls(prog_ / "overlay_fp.json");
    env_.set("PSX_OVERLAY_NATIVE_OFF", "1");
    auto off = run("interpreted_fp");
    EXPECT_EQ(off["ovl_native"], "0");
    const auto interpreted_calls = entry_calls(prog_ / "overlay_fp.json");
    EXPECT_GT(native_calls.size(), 50u);
    EXPECT_EQ(native_calls, interpreted_calls);

    // The shadow comparison: each library function runs interpreted, then
    // natively on a copy with the same memory traffic; no call leaves a
    // different pc, register or coprocessor state, and none fails to run
    // natively (the timing kinds may differ).
    env_.unset("PSX_OVERLAY_FP_LOG");
    env_.unset("PSX_OVERLAY_NATIVE_OFF");
    env_.set("PSX_OVERLAY_DIFF", "1");
    auto shadow = run("shadow");
    EXPECT_GT(std::stoull(shadow["shadow_calls"]), 0u) << out_;
    std::stringstream records(shadow["shadow_records"]);
    for (std::string record; std::getline(records, record, ',');) {
      const int kind = std::atoi(record.c_str());
      EXPECT_FALSE((kind >= 1 && kind <= 7) || kind == 16) << record;
    }
    for (int i = 0; i < 14; ++i) {
      const std::string key = "status" + std::to_string(i);
      EXPECT_EQ(shadow[key], first[key]) << key << " at frame " << kFrames << " with the shadow comparison";
    }
  }

  TempDir dir_;
  fs::path prog_ = dir_ / "prog";
  fs::path store_ = prog_ / "overlay_captures.json";  // where run 1 captures
  fs::path cwd_;  // where the command runs when not the game's folder
  EnvGuard env_;
  std::string out_;
};

TEST_F(OverlayRoad, CapturedOnTheFirstStartCompiledWithGccNativeOnTheNext) { road("gcc"); }

TEST_F(OverlayRoad, TheSameRoadWithTheTccTier) {
  if (!fs::exists(kBuild / "overlay_toolchain/tcc/tcc")) GTEST_SKIP() << "tcc not installed";
  env_.set("PSX_OVERLAY_BACKEND", "tcc");
  // The store from an environment file in the program folder's parent, its
  // relative value in quotes taken against that folder; the command runs
  // where PSX_OVERLAY_AUTOCOMPILE_CWD says.
  write_text(dir_ / ".tarnwheel.env", "# where captures go\nPSX_OVERLAY_CAPTURES = 'caps/store.json'\n");
  store_ = dir_ / "caps" / "store.json";
  cwd_ = dir_ / "work";
  fs::create_directories(cwd_);
  env_.set("PSX_OVERLAY_AUTOCOMPILE_CWD", cwd_.string());
  road("tcc");
}

#endif  // TW_PRODUCT_DIR

}  // namespace
