// The register fingerprint log: record contents and CRCs, the file text, the
// ring order after it wraps, and the names the file writer accepts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/hooks/cpu_state.h"
#include "core/util/crc32.h"
#include "core/timing/psx_cycles.h"
#include "runcode/overlay_loader.h"
#include "tests/runcode/in_child.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// Fills the register fingerprint log with made-up calls, then checks the JSON text the writer
// produces against text and CRCs built by hand. Records go in through log_call, which snapshots a
// before state and logs it with an after state. The tests that record or set the environment do so
// in a lambda given to in_child and return their findings as one string for the test to compare.
// Each test works in its own temporary folder, because the writer takes bare file names that land
// in the working folder.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs fn with the working folder set to a fresh temporary folder.
class FpLog : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Steps out of the temporary folder before dir_ is destroyed, which happens only after TearDown.
  void TearDown() override { fs::current_path(old_); }
  TempDir dir_;
  fs::path old_;
};

// Gives every register but r0 its own value, so a swapped or shifted one shows: with base 0x1000,
// r5 is 0x1005 before and 0x1105 after.
void log_call(uint32_t pc, uint32_t base, int native) {
  CPUState before{}, after{};
  for (uint32_t i = 1; i < 32; ++i) before.gpr[i] = base + i, after.gpr[i] = base + 0x100 + i;
  before.hi = 0xAA, before.lo = 0xBB, after.hi = 0xCC, after.lo = 0xDD;
  OverlayRegsSnap snap;
  overlay_regs_snap(&snap, &before);
  overlay_fp_log(pc, &snap, &after, native);
}

// Builds the 34 quoted values of a register list in file order: r0, which stays zero, then r1 to
// r31, HI and LO.
std::string regs_text(uint32_t base, uint32_t hi, uint32_t lo) {
  std::string s = "\"0x00000000\"";
  char b[16];
  for (uint32_t i = 1; i < 32; ++i) {
    snprintf(b, sizeof b, "0x%08X", base + i);
    s += std::string(",\"") + b + "\"";
  }
  snprintf(b, sizeof b, "0x%08X", hi);
  s += std::string(",\"") + b + "\"";
  snprintf(b, sizeof b, "0x%08X", lo);
  return s + ",\"" + b + "\"";
}

TEST_F(FpLog, FileTextAndCrcs) {
  const std::string got = in_child([] {
    // Set just before each call, since the record is expected to carry the cycle count of that
    // moment.
    psx_cycle_count = 1234;
    log_call(0x80123450u, 0x1000, 1);
    psx_cycle_count = 1300;
    log_call(0x00020000u, 0x2000, 0);
    const int32_t n = overlay_loader_write_fp_file("fp.json");
    return std::to_string(n) + "|" + slurp("fp.json");
  });
  // The CRC covers r1..r31, HI, LO: r0 is left out.
  CPUState c{};
  for (uint32_t i = 1; i < 32; ++i) c.gpr[i] = 0x1000 + i;
  c.hi = 0xAA, c.lo = 0xBB;
  const uint32_t crc_in = overlay_regs_crc(&c);
  // A nonzero r0 must leave the CRC unchanged.
  c.gpr[0] = 0x5555;
  EXPECT_EQ(overlay_regs_crc(&c), crc_in);
  // 31 registers plus HI and LO make 33 words, with HI at index 31 and LO at 32.
  uint32_t raw[33];
  memcpy(raw, &c.gpr[1], 31 * 4);
  raw[31] = 0xAA, raw[32] = 0xBB;
  EXPECT_EQ(crc_in, crc32_compute(raw, sizeof raw));
  for (uint32_t i = 1; i < 32; ++i) c.gpr[i] = 0x1100 + i;
  c.hi = 0xCC, c.lo = 0xDD;
  const uint32_t crc_out = overlay_regs_crc(&c);
  char head[200];
  // The address is expected without its top bit: 0x80123450 is written as 0x00123450, while
  // 0x00020000 stays as it is.
  snprintf(head, sizeof head, "{\"seq\":0,\"cycle\":1234,\"addr\":\"0x00123450\",\"in\":\"0x%08X\",\"out\":\"0x%08X\",",
           crc_in, crc_out);
  const std::string first = std::string(head) + "\"native\":1,\"in_regs\":[" + regs_text(0x1000, 0xAA, 0xBB) +
                            "],\"out_regs\":[" + regs_text(0x1100, 0xCC, 0xDD) + "]}";
  // These three characters are the record count, the separator from the lambda and the opening
  // bracket, hence the offset of 3 below.
  ASSERT_EQ(got.substr(0, 3), "2|[");
  EXPECT_EQ(got.substr(3, first.size()), first);
  const std::string second = ",\n{\"seq\":1,\"cycle\":1300,\"addr\":\"0x00020000\",\"in\"";
  EXPECT_EQ(got.substr(3 + first.size(), second.size()), second);
  EXPECT_NE(got.find("\"native\":0,"), std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 4), "]}]\n");
}

TEST_F(FpLog, RingKeepsTheNewestOldestFirst) {
  const std::string got = in_child([] {
    // Three more records than the 65536 the ring keeps, so numbers 0 to 2 are overwritten and the
    // file runs from 3 to 65538.
    for (uint32_t i = 0; i < 65536 + 3; ++i) log_call(0x80100000u + 4 * i, i, 1);
    const int32_t n = overlay_loader_write_fp_file("ring.json");
    const std::string text = slurp("ring.json");
    // Sequence numbers in file order.
    uint64_t expect = 3, count = 0;
    for (size_t p = text.find("{\"seq\":"); p != std::string::npos; p = text.find("{\"seq\":", p + 1)) {
      // The 7 skips the key text, leaving p at the digits.
      if (strtoull(text.c_str() + p + 7, nullptr, 10) != expect) return "out of order at " + std::to_string(count);
      ++expect, ++count;
    }
    return std::to_string(n) + " " + std::to_string(count) + " last=" + std::to_string(expect - 1);
  });
  EXPECT_EQ(got, "65536 65536 last=65538");
}

TEST_F(FpLog, WriterTakesOnlyBareNames) {
  fs::create_directory("sub");
  fs::create_directory("taken");  // a folder where the file should go
  struct Case {
    const char* name;
    int32_t want;
  } cases[] = {
      {"sub/fp.json", -1}, {"../fp.json", -1}, {"..", -1}, {".", -1}, {"", -1},
      {"/tmp/fp.json", -1}, {"taken", -1}, {"fine.json", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the sign of want matters: for a good name the result is compared with a second write of
    // the same file, so no record count is fixed here.
    EXPECT_EQ(overlay_loader_write_fp_file(c.name), c.want >= 0 ? overlay_loader_write_fp_file("fine.json") : -1);
  }
  EXPECT_EQ(overlay_loader_write_fp_file(nullptr), -1);
  EXPECT_FALSE(fs::exists("sub/fp.json"));
  // Nothing but the one good file and the two folders is left behind.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(".")) (void)e, ++entries;
  EXPECT_EQ(entries, 3);
}

TEST_F(FpLog, SettingIsReadFromTheEnvironment) {
  struct Case {
    const char* value;
    int want;
  } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"01", 0}, {"1", 1}, {"yes", 1}};
  // Unset, empty or a leading 0 means off, so "01" is off and "yes" is on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(in_child([&] {
                if (c.value) setenv("PSX_OVERLAY_FP_LOG", c.value, 1);
                else unsetenv("PSX_OVERLAY_FP_LOG");
                // Must follow the environment change and precede the first query, which fixes the
                // answer.
                overlay_fp_reset_env_cache();
                const int first = overlay_fp_enabled();
                // Read once: a later change is not seen.
                setenv("PSX_OVERLAY_FP_LOG", c.want ? "0" : "1", 1);
                // Both digits must match although the variable was flipped in between; rereading
                // it would give "10" instead of "11".
                return std::to_string(first) + std::to_string(overlay_fp_enabled());
              }),
              std::to_string(c.want) + std::to_string(c.want));
  }
}

}  // namespace
