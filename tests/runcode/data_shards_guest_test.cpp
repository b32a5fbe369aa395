// Data shards around a cross-compiled guest function, called the way
// translated code calls a function with shards: enter, run the body (here
// interpreted) when not replayed, report the return. The recorder hears
// every load and store from the real bus.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/machine/data_shards.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/runcode/guest_build.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/check_points.h"
#include "tests/support/json_members.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kText = 0x80040000u, kBss = 0x80042000u;
constexpr uint32_t kIn = 0x80100000u, kOut = 0x80101000u, kN = 16, kK = 7;
constexpr uint32_t kRet = 0x80061000u, kSp = 0x801FF000u;

uint64_t stat(const char* name) { return stats_member_u64(ds_stats_json, name); }

struct Regs {
  uint32_t r[19];
  bool operator==(const Regs&) const = default;
};

Regs regs_of(const CPUState& c) {
  Regs g{};
  for (int i = 1; i <= 15; ++i) g.r[i - 1] = c.gpr[i];
  g.r[15] = c.gpr[24];
  g.r[16] = c.gpr[25];
  g.r[17] = c.hi;
  g.r[18] = c.lo;
  return g;
}

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

class ShardGuest : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;
  GuestImage image_;
  uint32_t fn_ = 0, calls_ = 0;
  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
    ASSERT_TRUE(build_guest_image(dir_.path(), source_dir() / "tests/guest/shard_fn.c", kText, kBss, &image_));
    fn_ = image_.symbols["shard_fn"];
    calls_ = image_.symbols["shard_calls"];
    ASSERT_EQ(fn_, kText);
    ASSERT_GE(calls_, kBss);
    write_file(dir_ / "bios.bin", make_bios(6));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    for (size_t i = 0; i < image_.text.size(); i += 4)
      psx_write_word(kText + uint32_t(i), load_le32(image_.text.data() + i));
    dirty_ram_mark_executable_range(kText & 0x1FFFFFu, uint32_t(image_.text.size()));
    for (uint32_t i = 0; i < kN; ++i) psx_write_word(kIn + 4 * i, 1000 + 17 * i);
    psx_write_word(calls_, 0);
    ds_set_enabled(1);
  }
  void TearDown() override {
    ds_set_enabled(0);
    memory_set_sr_ptr(nullptr);
  }
  // One call as translated code makes it; 1 when the shard was replayed.
  // The function's call counter starts at 0 each time (it is one of the
  // bytes the function reads, so it must match for a replay).
  int call(uint32_t k = kK) {
    psx_write_word(calls_, 0);
    for (uint32_t i = 1; i < 32; ++i) cpu.gpr[i] = 0x500u + i;
    cpu.gpr[4] = kIn;
    cpu.gpr[5] = kOut;
    cpu.gpr[6] = kN;
    cpu.gpr[7] = k;
    cpu.gpr[29] = kSp;
    cpu.gpr[31] = kRet;
    if (psx_datashard_enter(&cpu, fn_, 0)) return 1;
    cpu.pc = fn_;
    for (int i = 0; i < 100 && cpu.pc != kRet; ++i) EXPECT_EQ(dirty_ram_dispatch(&cpu, cpu.pc, kRet), 1);
    EXPECT_EQ(cpu.pc, kRet);
    psx_datashard_ret(&cpu);
    return 0;
  }
  void expect_out(uint32_t k = kK) {
    for (uint32_t i = 0; i < kN; ++i) EXPECT_EQ(psx_read_word(kOut + 4 * i), 3 * (1000 + 17 * i) + k) << i;
  }
};

TEST_F(ShardGuest, SecondCallReplaysWithoutRunning) {
  const fs::path folder = dir_ / "cache" / "GAME-1" / "datashards";
  fs::create_directories(folder);
  ds_init((dir_ / "cache").c_str(), "GAME-1");

  const uint64_t armed = stat("captures_armed"), ok = stat("captures_ok"), shards = stat("shards"),
                 replays = stat("replays"), bytes = stat("bytes_replayed");
  const uint64_t c0 = psx_get_cycle_count_inline();
  ASSERT_EQ(call(), 0);
  const uint64_t run_cycles = psx_get_cycle_count_inline() - c0;
  const Regs ran = regs_of(cpu);
  expect_out();
  EXPECT_EQ(psx_read_word(calls_), 1u);
  EXPECT_EQ(stat("captures_armed"), armed + 1);
  EXPECT_EQ(stat("captures_ok"), ok + 1);
  EXPECT_EQ(stat("shards"), shards + 1);

  // Second call: the output is written back and the function does not run
  // (no instruction interpreted; its counter holds the recorded 1).
  for (uint32_t i = 0; i < kN; ++i) psx_write_word(kOut + 4 * i, 0);
  const uint64_t c1 = psx_get_cycle_count_inline();
  const uint64_t insns = g_dirty_ram_insns_run;
  check_points() = {};
  check_points().on = true;
  ASSERT_EQ(call(), 1);
  check_points().on = false;
  EXPECT_EQ(g_dirty_ram_insns_run, insns);
  EXPECT_EQ(cpu.pc, kRet);
  EXPECT_EQ(regs_of(cpu), ran);
  expect_out();
  EXPECT_EQ(psx_read_word(calls_), 1u);
  EXPECT_EQ(psx_get_cycle_count_inline() - c1, run_cycles);
  ASSERT_FALSE(check_points().points.empty());
  uint64_t prev = c1;
  for (const CheckPoint& p : check_points().points) {
    EXPECT_EQ(p.pc, kRet);
    EXPECT_LE(p.cycle - prev, 2048u);
    prev = p.cycle;
  }
  EXPECT_EQ(prev, c1 + run_cycles);
  EXPECT_EQ(stat("replays"), replays + 1);
  EXPECT_EQ(stat("bytes_replayed"), bytes + 4 * kN + 4);

  // The file, read by an independent reader, holds the same shard.
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  std::string out;
  ASSERT_EQ(run_program({"python3", (source_dir() / "tests/runcode/read_dss.py").string(), files[0].string()}, &out),
            0)
      << out;
  std::istringstream lines(out);
  std::string line;
  std::vector<std::string> got;
  while (std::getline(lines, line)) got.push_back(line);
  ASSERT_EQ(got.size(), 9u) << out;
  char want[256];
  std::snprintf(want, sizeof want, "key %08X", fn_);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], "cycles " + std::to_string(run_cycles));
  const std::string crc = got[2].substr(4);
  EXPECT_EQ(files[0].filename().string(), std::string(want + 4) + "_" + crc + ".dss");
  std::snprintf(want, sizeof want, "args %08X %08X %08X %08X", kIn, kOut, kN, kK);
  EXPECT_EQ(got[3], want);
  std::string regs = "regs";
  for (uint32_t r : ran.r) {
    std::snprintf(want, sizeof want, " %08X", r);
    regs += want;
  }
  EXPECT_EQ(got[4], regs);
  // Read before written: the input table and the counter (read, then
  // bumped); written: the counter and the output table.
  std::vector<uint8_t> in(4 * kN), outb(4 * kN);
  std::memcpy(in.data(), memory_get_ram_ptr() + (kIn & 0x1FFFFF), in.size());
  std::memcpy(outb.data(), memory_get_ram_ptr() + (kOut & 0x1FFFFF), outb.size());
  const uint8_t zero[4] = {0, 0, 0, 0}, one[4] = {1, 0, 0, 0};
  std::snprintf(want, sizeof want, "read %08X 4 %s", calls_ & 0x1FFFFF, hex(zero, 4).c_str());
  EXPECT_EQ(got[5], want);
  std::snprintf(want, sizeof want, "read %08X %u ", kIn & 0x1FFFFF, 4 * kN);
  EXPECT_EQ(got[6], want + hex(in.data(), in.size()));
  std::snprintf(want, sizeof want, "write %08X 4 %s", calls_ & 0x1FFFFF, hex(one, 4).c_str());
  EXPECT_EQ(got[7], want);
  std::snprintf(want, sizeof want, "write %08X %u ", kOut & 0x1FFFFF, 4 * kN);
  EXPECT_EQ(got[8], want + hex(outb.data(), outb.size()));
}

TEST_F(ShardGuest, ChangedInputFailsVerificationAndAddsANewerShard) {
  ds_init("", "");
  constexpr uint32_t kK2 = kK + 100;  // arguments of its own
  const uint64_t fails = stat("verify_fail"), shards = stat("shards");
  ASSERT_EQ(call(kK2), 0);
  const uint32_t old_byte = psx_read_byte(kIn + 5);
  psx_write_byte(kIn + 5, old_byte ^ 0x42);  // one input byte changes
  ASSERT_EQ(call(kK2), 0);
  EXPECT_EQ(stat("verify_fail"), fails + 1);
  EXPECT_EQ(stat("shards"), shards + 2);
  const uint32_t changed_out = psx_read_word(kOut + 4);

  // The newest shard is tried first: with the changed input it replays at
  // once; with the old input it fails first, then the older one replays.
  ASSERT_EQ(call(kK2), 1);
  EXPECT_EQ(stat("verify_fail"), fails + 1);
  EXPECT_EQ(psx_read_word(kOut + 4), changed_out);
  psx_write_byte(kIn + 5, old_byte);
  ASSERT_EQ(call(kK2), 1);
  EXPECT_EQ(stat("verify_fail"), fails + 2);
  expect_out(kK2);
}

TEST_F(ShardGuest, DeviceRegisterReadInsideTheFunctionPoisons) {
  ds_init("", "");
  const uint64_t mmio = stat("poison_mmio"), shards = stat("shards");
  // The input pointer aims at GPUSTAT: the function reads a device register.
  for (uint32_t i = 1; i < 32; ++i) cpu.gpr[i] = 0x500u + i;
  cpu.gpr[4] = 0x1F801814u;
  cpu.gpr[5] = kOut;
  cpu.gpr[6] = 1;
  cpu.gpr[7] = kK;
  cpu.gpr[29] = kSp;
  cpu.gpr[31] = kRet;
  ASSERT_EQ(psx_datashard_enter(&cpu, fn_, 0), 0);
  cpu.pc = fn_;
  for (int i = 0; i < 100 && cpu.pc != kRet; ++i) dirty_ram_dispatch(&cpu, cpu.pc, kRet);
  ASSERT_EQ(cpu.pc, kRet);
  psx_datashard_ret(&cpu);
  EXPECT_EQ(stat("poison_mmio"), mmio + 1);
  EXPECT_EQ(stat("shards"), shards);
  EXPECT_EQ(g_ds_recording, 0);
}

}  // namespace
