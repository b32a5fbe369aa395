// The determinism self-check on the demo product, headless: windows of
// recorded frames replay to the same machine, an injected fault is caught as
// a cold mismatch, and a real divergence fails its window while play goes on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_PRODUCT_DIR

// Each test starts the probe build as a child process in its own directory, waits for it to exit,
// and judges the run purely from the text it printed. The fixture lays out the directory, passes
// the self-check settings through the environment and keeps the self-check's lines. The tests then
// search those lines for window snapshots, replays and verdicts, so they depend on the exact
// wording of the log.
const fs::path kBuild = TW_PRODUCT_DIR;

class SelfcheckProduct : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bios");
    fs::create_symlink(kBuild / "tarnwheel_demo_probe", dir_.path() / "tarnwheel");
    write_file(dir_.path() / "bios/openbios.bin", read_file(kBuild / "bios/openbios.bin"));
  }

  // Runs frames with the self-check at interval 120, span 32, mash on; the
  // self-check's lines.
  std::vector<std::string> run(int frames, std::vector<std::pair<std::string, std::string>> extra = {}) {
    const fs::path d = dir_.path();
    std::vector<std::pair<std::string, std::string>> env = {
        {"HOME", (d / "home").string()},         {"SDL_AUDIODRIVER", "dummy"},
        {"ASAN_OPTIONS", "detect_leaks=0"},      {"TW_PROBE_FRAMES", std::to_string(frames)},
        {"TW_PROBE_REPORT", (d / "report.txt").string()}, {"TW_PROBE_LOG", (d / "probe.log").string()},
        {"PSX_RB_SELFCHECK", "1"},               {"PSX_RB_SELFCHECK_INTERVAL", "120"},
        {"PSX_RB_SELFCHECK_SPAN", "32"},         {"PSX_RB_SELFCHECK_MASH", "1"}};
    // The caller's entries go after the defaults, so a test adds its fault or poke setting without
    // restating the rest.
    env.insert(env.end(), extra.begin(), extra.end());
    ChildProcess p;
    // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, which a function
    // returning a vector can't do.
    EXPECT_TRUE(p.start({(d / "tarnwheel").string(), "--headless", "--game", TW_DEMO_TOML, "--disc", TW_DEMO_CUE,
                         "--memcard-dir", (d / "saves").string()},
                        env));
    EXPECT_EQ(p.wait(240000), 0) << p.err();
    std::vector<std::string> out;
    std::istringstream lines(p.out());
    std::string line;
    // rfind with position 0 matches only at the start of the line, so the prefix further along a
    // line does not count.
    while (std::getline(lines, line))
      if (line.rfind("tarnwheel: selfcheck", 0) == 0) out.push_back(line);
    return out;
  }

  // Lines holding every one of the texts.
  static std::vector<std::string> grep(const std::vector<std::string>& lines, std::vector<std::string> texts) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      // Starts true, so an empty list of texts keeps every line.
      bool all = true;
      for (const auto& t : texts) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  // PASS lines come first, then FAIL lines, not in log order. An empty win takes the verdicts of
  // all windows; the space after the name keeps "win#1" from matching "win#10".
  static std::vector<std::string> verdicts(const std::vector<std::string>& lines, const std::string& win) {
    auto v = grep(lines, {win + " PASS "});
    for (const auto& l : grep(lines, {win + " FAIL "})) v.push_back(l);
    return v;
  }
  static unsigned long boundary(const std::string& line) {
    const size_t at = line.find("boundary=");
    // Skips the 9 characters of "boundary="; stoul stops at the first non-digit, so "boundary=900
    // " gives 900. A line without the field gives 0.
    return at == std::string::npos ? 0 : std::stoul(line.substr(at + 9));
  }

  // gtest builds a new fixture for each test, so saves, home and reports never carry over from one
  // test to the next.
  TempDir dir_;
};

TEST_F(SelfcheckProduct, EveryWindowReplaysToTheSameMachine) {
  const auto lines = run(1450);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "tarnwheel: selfcheck enabled interval=120 span=32 fault=0 prime=1 mash=1 rate=75 "
                      "seed=12648430");
  const auto snaps = grep(lines, {" snap boundary="});
  // Two snapshots are needed because the spacing check at the end reads snaps[1].
  ASSERT_GE(snaps.size(), 2u);
  EXPECT_NE(snaps[0].find("win#1 snap boundary=900 "), std::string::npos) << snaps[0];
  const auto done = verdicts(lines, "");
  ASSERT_GE(done.size(), 1u);
  // verdicts also returns FAIL lines, so a single failed window breaks this loop.
  for (const auto& v : done) {
    EXPECT_NE(v.find(" PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=0/32; restore-drift 0/32 (pass="),
              std::string::npos)
        << v;
    EXPECT_NE(v.find(" mash_edges="), std::string::npos) << v;
  }
  // Each passed window went through its prime pass and three replays.
  EXPECT_EQ(grep(lines, {" ambient-prime done"}).size(), done.size());
  EXPECT_GE(grep(lines, {"replay#1 begin pc=0x", " span=32 post_load core="}).size(), done.size());
  for (const char* r : {"replay#2 begin pc=0x", "replay#3 begin pc=0x"})
    EXPECT_GE(grep(lines, {r, " span=32 post_load MATCH parts=- "}).size(), done.size()) << r;
  EXPECT_TRUE(grep(lines, {"aborted"}).empty());
  // The next window opens one interval after the one before ended.
  EXPECT_GE(boundary(snaps[1]) - boundary(snaps[0]), 120u + 32u);
}

TEST_F(SelfcheckProduct, AnInjectedFaultIsOneColdMismatchAndTheWindowPasses) {
  const auto lines = run(1100, {{"PSX_RB_SELFCHECK_FAULT", "1"}});
  const auto cold = grep(lines, {"win#1 COLD "});
  // Exactly one line: the fault at index 16 must not spread to later indices.
  ASSERT_EQ(cold.size(), 1u);
  EXPECT_NE(cold[0].find("COLD idx=16 parts=ram raw_pc="), std::string::npos) << cold[0];
  EXPECT_EQ(grep(lines, {"win#1 fault injected idx=16"}).size(), 1u);
  const auto v = verdicts(lines, "win#1");
  ASSERT_EQ(v.size(), 1u);
  // The fault shows only between replays #1 and #2; #2 and #3 still agree on 32 of 32, and that
  // comparison decides the verdict.
  EXPECT_NE(v[0].find("PASS warm-resim(#2vs#3) 32/32; cold(#1vs#2) mismatched=1/32; restore-drift 0/32"),
            std::string::npos)
      << v[0];
}

TEST_F(SelfcheckProduct, ARealDivergenceFailsItsWindowAndPlayGoesOn) {
  // Restores of window 1: the prime pass, then replays #1..#3: the fourth is
  // replay #3's.
  const auto lines = run(1450, {{"TW_PROBE_SC_POKE", "801F0000:5A5A5A5A@4"}});
  const auto div = grep(lines, {"win#1 DIVERGE idx="});
  ASSERT_FALSE(div.empty());
  // The poke follows the restore, so the very first compared index already differs.
  EXPECT_NE(div[0].find("DIVERGE idx=0 parts="), std::string::npos) << div[0];
  EXPECT_NE(div[0].find("ram"), std::string::npos) << div[0];
  EXPECT_EQ(grep(lines, {"win#1 idx=0 gpr_diff n="}).size(), 1u);
  const auto v1 = verdicts(lines, "win#1");
  ASSERT_EQ(v1.size(), 1u);
  EXPECT_NE(v1[0].find("FAIL warm-resim(#2vs#3) mismatched="), std::string::npos) << v1[0];
  EXPECT_NE(v1[0].find("(pass=0 fail=1)"), std::string::npos) << v1[0];
  // The game kept running: the next window opens and passes.
  const auto v2 = verdicts(lines, "win#2");
  // One verdict in total, so the PASS below also rules out a FAIL for window 2.
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_NE(v2[0].find("PASS warm-resim(#2vs#3) 32/32;"), std::string::npos) << v2[0];
}

#endif  // TW_PRODUCT_DIR

}  // namespace
