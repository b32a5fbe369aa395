// The post-load probe over 300 vblanks with a scripted GP0 word count:
// steady drawing thins the lines out, a stall lists its PCs when drawing
// resumes, and a run still stalled at the end says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "host/frame/frame_calls.h"

namespace {

uint64_t s_gp0 = 0;

}  // namespace

extern "C" uint64_t __wrap_gpu_get_gp0_count(void) { return s_gp0; }

namespace {

uint32_t zero_word(uint32_t) { return 0; }

// Runs one armed probe; draw(i) says whether probed vblank i (1-based) has
// GP0 traffic, pc(i) is the live PC then. Returns stderr.
template <class Draw, class Pc>
std::string run_probe(Draw draw, Pc pc) {
  setenv("PSX_POST_LOAD_PROBE", "1", 1);
  static CPUState cpu{};
  cpu.read_word = zero_word;
  debug_cpu_ptr = &cpu;
  testing::internal::CaptureStderr();
  post_load_probe_arm();
  for (int i = 1; i <= 302; ++i) {
    if (draw(i)) s_gp0 += 12;
    cpu.pc = pc(i);
    post_load_probe_on_vblank(0, 1);
  }
  debug_cpu_ptr = nullptr;
  return testing::internal::GetCapturedStderr();
}

std::vector<int> probe_lines(const std::string& out) {
  std::vector<int> idx;
  const std::string head = "post_load_probe #";
  for (size_t p = out.find(head); p != std::string::npos; p = out.find(head, p + 1)) {
    const size_t colon = out.find(": live=", p);
    if (colon != std::string::npos && colon < out.find('\n', p)) idx.push_back(std::stoi(out.substr(p + head.size())));
  }
  return idx;
}

TEST(PostLoadProbe, SteadyDrawingPrintsTheThinnedOutLines) {
  const std::string out = run_probe([](int) { return true; }, [](int) { return 0x80010000u; });
  EXPECT_NE(out.find("savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n"),
            std::string::npos);
  std::vector<int> want;
  for (int i = 1; i <= 32; ++i) want.push_back(i);
  for (int i = 45; i <= 300; i += 15) want.push_back(i);
  EXPECT_EQ(probe_lines(out), want);
  EXPECT_NE(out.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=3600\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("post_load_probe #1: live=0x80010000 "), std::string::npos);
  EXPECT_NE(out.find(" gp0=12 "), std::string::npos);
}

TEST(PostLoadProbe, AStallListsItsFirstEightPcsWhenDrawingResumes) {
  // Probed vblanks 40..51 draw nothing, each at another PC.
  const std::string out =
      run_probe([](int i) { return i < 40 || i > 51; }, [](int i) { return 0x80020000u + 4u * uint32_t(i); });
  std::vector<int> lines = probe_lines(out);
  // Every stalled vblank has its line; 52 (drawing again, not a 15th) none.
  for (int i = 40; i <= 51; ++i)
    EXPECT_NE(std::find(lines.begin(), lines.end(), i), lines.end()) << "line of vblank " << i;
  EXPECT_EQ(std::find(lines.begin(), lines.end(), 52), lines.end());
  EXPECT_NE(out.find("post_load_probe STALL_END at #52 after 12 vblanks (irq_pc="), std::string::npos) << out;
  const size_t live = out.find("post_load_probe live_pcs (end):");
  ASSERT_NE(live, std::string::npos) << out;
  const std::string row = out.substr(live, out.find('\n', live) - live);
  EXPECT_NE(row.find(" 0x800200A0\xC3\x97" "1"), std::string::npos) << row;  // vblank 40
  EXPECT_NE(row.find(" 0x800200BC\xC3\x97" "1"), std::string::npos) << row;  // vblank 47, the 8th
  EXPECT_EQ(row.find("0x800200C0"), std::string::npos) << row;                // vblank 48, dropped
  EXPECT_EQ(out.find("done-still-stalled"), std::string::npos);
  EXPECT_NE(out.find("post_load_probe DONE: n=300 "), std::string::npos);
}

TEST(PostLoadProbe, StillStalledAtTheEnd) {
  const std::string out = run_probe([](int i) { return i < 290; }, [](int) { return 0x80030000u; });
  EXPECT_NE(out.find("post_load_probe live_pcs (done-still-stalled): 0x80030000\xC3\x97" "11\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("STALL_END"), std::string::npos);
  const size_t tables = out.find("done-still-stalled");
  EXPECT_LT(tables, out.find("post_load_probe DONE: n=300 "));
}

}  // namespace
