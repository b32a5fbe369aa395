// The data-shard recorder fed by the real bus: what poisons a capture and
// what does not, the touch budget's edge, the replay's cycle chunks, where
// shard files go and the statistics text.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/machine/bus_devices.h"
#include "core/machine/data_shards.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/check_points.h"
#include "tests/support/json_members.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// The recorder takes a return as the capture's own when both of these match the values at entry.
constexpr uint32_t kRet = 0x80061000u, kSp = 0x801FF000u;

// Tests compare a counter with its value from before the action, so counts left by earlier
// captures do no harm.
uint64_t stat(const char* name) { return stats_member_u64(ds_stats_json, name); }

class DataShards : public ::testing::Test {
 protected:
  CPUState cpu{};
  TempDir dir_;
  void SetUp() override {
    write_file(dir_ / "bios.bin", make_bios(4));
    attach_fresh_bus(cpu, (dir_ / "bios.bin").c_str());
    psx_cycles_reset_for_boot();
    // Puts the next service out of reach, so advancing cycles in a test does not run into it.
    psx_next_service_cycle = ~0ull;
    ds_set_enabled(1);
    ds_init("", "-");  // no folder: memory only
    at_entry(0x80100000u);
  }
  void TearDown() override {
    ds_set_enabled(0);
    memory_set_sr_ptr(nullptr);
  }
  // Gives every register but r0 a known value, r5 = 0x305 for example. A replay needs the entry
  // state the capture saw, so tests call this again before entering a function a second time.
  void at_entry(uint32_t a0) {
    for (uint32_t i = 1; i < 32; ++i) cpu.gpr[i] = 0x300u + i;
    cpu.gpr[4] = a0;
    cpu.gpr[29] = kSp;
    cpu.gpr[31] = kRet;
  }
  // The function's return as translated code reports it.
  void ret() {
    cpu.gpr[29] = kSp;
    cpu.gpr[31] = kRet;
    psx_datashard_ret(&cpu);
  }
};

// Each case runs its action between entry and return. A poisoned capture raises its reason counter
// and the poisoned total and adds no shard; a good one adds exactly one shard.
TEST_F(DataShards, WhatPoisonsACapture) {
  struct Case {
    const char* name;
    void (*act)(CPUState&, uint32_t key);
    const char* reason;  // null: the capture stays good
  };
  const Case cases[] = {
      {"GPUSTAT read", [](CPUState&, uint32_t) { psx_read_word(0x1F801814u); }, "poison_mmio"},
      {"I_MASK store", [](CPUState&, uint32_t) { psx_write_word(0x1F801074u, 0); }, "poison_mmio"},
      {"store during DMA",
       [](CPUState&, uint32_t) {
         // Raised around the one store and put back at once, so the return and the later cases run
         // outside DMA.
         g_dma_exec_depth = 1;
         psx_write_word(0x80100100u, 1);
         g_dma_exec_depth = 0;
       },
       "poison_dma"},
      {"guest thread switch", [](CPUState&, uint32_t) { ds_note_thread_switch(); }, "poison_thread"},
      {"entered again", [](CPUState& c, uint32_t key) { EXPECT_EQ(psx_datashard_enter(&c, key, 0), 0); },
       "poison_stale"},
      {"entered again on another CPU record",
       [](CPUState& c, uint32_t key) {
         // The key differs here, as in the nested call below, but the CPU record is another one.
         // That makes the open capture stale, whereas a different key on the same record is an
         // ordinary nested call.
         CPUState other = c;
         EXPECT_EQ(psx_datashard_enter(&other, key + 4, 0), 0);
       },
       "poison_stale"},
      {"a nested call of another function",
       [](CPUState& c, uint32_t key) { EXPECT_EQ(psx_datashard_enter(&c, key + 4, 0), 0); }, nullptr},
      {"BIOS read", [](CPUState&, uint32_t) { psx_read_word(0xBFC00100u); }, nullptr},
      {"RAM and scratchpad", [](CPUState&, uint32_t) {
         psx_write_word(0x80100000u, psx_read_word(0x80100004u) + 1);
         psx_write_half(0x1F800010u, 7);
       }, nullptr},
  };
  uint32_t key = 0x80020000u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh key for each case keeps an earlier shard from being replayed, which would make the
    // entry return 1 and record nothing.
    key += 0x100;
    at_entry(0x80100000u);
    const uint64_t ok = stat("captures_ok"), poisoned = stat("captures_poisoned"), shards = stat("shards");
    const uint64_t reason = c.reason ? stat(c.reason) : 0;
    ASSERT_EQ(psx_datashard_enter(&cpu, key, 0), 0);
    ASSERT_EQ(g_ds_recording, 1);
    c.act(cpu, key);
    ret();
    EXPECT_EQ(g_ds_recording, 0);
    if (c.reason) {
      EXPECT_EQ(stat(c.reason), reason + 1);
      EXPECT_EQ(stat("captures_poisoned"), poisoned + 1);
      // The key reported is that of the open capture, also where the action entered key + 4.
      EXPECT_EQ(stat("last_poison_key"), key);
      EXPECT_EQ(stat("shards"), shards);
    } else {
      EXPECT_EQ(stat("captures_poisoned"), poisoned);
      EXPECT_EQ(stat("captures_ok"), ok + 1);
      EXPECT_EQ(stat("shards"), shards + 1);
    }
  }
}

// A return with only one of the two values matching leaves the recording open: first the stack
// pointer is 32 lower, then the stack pointer fits but the return address is 8 further on.
TEST_F(DataShards, InnerReturnsAreIgnored) {
  ASSERT_EQ(psx_datashard_enter(&cpu, 0x80021000u, 0), 0);
  cpu.gpr[29] = kSp - 32;  // a callee's frame
  psx_datashard_ret(&cpu);
  EXPECT_EQ(g_ds_recording, 1);
  cpu.gpr[29] = kSp;
  cpu.gpr[31] = kRet + 8;
  psx_datashard_ret(&cpu);
  EXPECT_EQ(g_ds_recording, 1);
  ret();
  EXPECT_EQ(g_ds_recording, 0);
}

// First reads plus first writes may reach 0x400000; one more poisons.
TEST_F(DataShards, TouchBudgetEdge) {
  constexpr uint32_t kRamWords = 0x200000u / 4;
  // The value of extra is also the expected result: 0 gives one good capture and no budget poison,
  // 1 gives the reverse.
  for (uint32_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    const uint64_t budget = stat("poison_budget"), ok = stat("captures_ok");
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80022000u + extra * 4, 0), 0);
    for (uint32_t i = 0; i < kRamWords; ++i) ds_note_read(0x80000000u + 4 * i, 4);
    for (uint32_t i = 0; i < 0x400; i += 4) ds_note_read(0x1F800000u + i, 4);
    // 2,098,176 first reads; 2,096,128 first writes make exactly 0x400000.
    for (uint32_t i = 0; i < 2096128u / 4; ++i) ds_note_write(0x80000000u + 4 * i, 4);
    // Reading or writing a byte a second time costs nothing.
    ds_note_read(0x80000000u, 4);
    ds_note_write(0x80000000u, 4);
    // This is the first byte the loop above left unwritten. It was already read, so it costs one
    // first write and no first read, which brings the total to 0x400001.
    if (extra) ds_note_write(0x80000000u + 2096128u, 1);
    ret();
    EXPECT_EQ(stat("poison_budget"), budget + extra);
    EXPECT_EQ(stat("captures_ok"), ok + 1 - extra);
  }
}

// Records a function that doubles a word in RAM, then enters it again with the same inputs. The
// second entry returns 1 and has done the whole call: registers, memory, program counter and
// cycles.
TEST_F(DataShards, ReplayChargesItsCyclesInChunksWithCheckPoints) {
  constexpr uint32_t kKey = 0x80023000u;
  psx_write_word(0x80100000u, 10);
  const uint64_t shards = stat("shards"), credited = stat("cyc_credited"), bytes = stat("bytes_replayed"),
                 replays = stat("replays");
  ASSERT_EQ(psx_datashard_enter(&cpu, kKey, 0), 0);
  psx_write_word(0x80100010u, psx_read_word(0x80100000u) * 2);
  cpu.gpr[2] = 20;
  cpu.hi = 0xAA;
  cpu.lo = 0xBB;
  psx_advance_cycles(5000);
  ret();
  ASSERT_EQ(stat("shards"), shards + 1);

  // Wipes the result so that only the replay can bring 20 back. The function wrote this word
  // without reading it, so it is no input and its new value does not prevent the match; the input
  // word still holds 10.
  psx_write_word(0x80100010u, 0);
  at_entry(0x80100000u);
  const uint64_t c0 = psx_get_cycle_count_inline();
  check_points() = {};
  // Switched on for the replay alone, so the list holds no check points from the capture.
  check_points().on = true;
  ASSERT_EQ(psx_datashard_enter(&cpu, kKey, 0), 1);
  check_points().on = false;
  EXPECT_EQ(cpu.pc, kRet);
  EXPECT_EQ(cpu.gpr[2], 20u);
  EXPECT_EQ(cpu.hi, 0xAAu);
  EXPECT_EQ(cpu.lo, 0xBBu);
  EXPECT_EQ(psx_read_word(0x80100010u), 20u);
  // The 5000 cycles are charged as 2048 + 2048 + 904, with a check point after each chunk that
  // already carries the return address.
  EXPECT_EQ(check_points().points,
            (std::vector<CheckPoint>{{kRet, c0 + 2048}, {kRet, c0 + 4096}, {kRet, c0 + 5000}}));
  EXPECT_EQ(stat("cyc_credited"), credited + 5000);
  // The function stored one word, so four bytes are replayed.
  EXPECT_EQ(stat("bytes_replayed"), bytes + 4);
  EXPECT_EQ(stat("replays"), replays + 1);
}

TEST_F(DataShards, ShardFilesGoOnlyUnderAPlainGameIdentifier) {
  struct Case {
    const char* id;
    bool file;
  };
  const Case cases[] = {{"SLUS-01234_v1.0", true}, {"..", false}, {".", false}, {"a/b", false},
                        {"../datashards", false}, {"", false}, {"x y", false}};
  uint32_t key = 0x80024000u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The identifier is applied below an inner folder, so one that climbs a level, such as "..",
    // still lands inside this case's own cache folder.
    const fs::path cache = dir_ / ("cache" + std::to_string(key));
    // The folder a plain join of the identifier would name exists, so only
    // the check keeps the file out.
    fs::create_directories((cache / "inner" / c.id / "datashards").lexically_normal());
    ds_init((cache / "inner").c_str(), c.id);
    key += 0x100;
    at_entry(0x80100000u);
    const uint64_t shards = stat("shards");
    ASSERT_EQ(psx_datashard_enter(&cpu, key, 0), 0);
    psx_write_word(0x80100020u, psx_read_word(0x80100024u));
    ret();
    EXPECT_EQ(stat("shards"), shards + 1);  // in memory either way
    size_t files = 0;
    // Searches the whole temporary tree and not just the expected folder, so a file that went up a
    // level is counted too.
    for (const auto& e : fs::recursive_directory_iterator(dir_.path()))
      if (e.path().extension() == ".dss") ++files;
    EXPECT_EQ(files, c.file ? 1u : 0u);
    // Removes the one file that was rightly written, so the count of the next case starts from
    // zero.
    if (c.file) fs::remove_all(cache);
  }
}

// The folder is not created when it is missing, yet the shard stays usable: the word set to 0 is
// 99 again after the second entry.
TEST_F(DataShards, AnUnopenableFolderKeepsShardsInMemory) {
  ds_init((dir_ / "missing").c_str(), "GAME");
  constexpr uint32_t kKey = 0x80025000u;
  ASSERT_EQ(psx_datashard_enter(&cpu, kKey, 0), 0);
  psx_write_word(0x80100030u, 99);
  ret();
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
  psx_write_word(0x80100030u, 0);
  at_entry(0x80100000u);
  EXPECT_EQ(psx_datashard_enter(&cpu, kKey, 0), 1);
  EXPECT_EQ(psx_read_word(0x80100030u), 99u);
}

TEST_F(DataShards, OffByDefaultSwitchAndStatisticsText) {
  // With the switch off an entry returns 0 without starting a recording and without even counting
  // as an enter.
  ds_set_enabled(0);
  const uint64_t enters = stat("enters");
  EXPECT_EQ(psx_datashard_enter(&cpu, 0x80026000u, 0), 0);
  EXPECT_EQ(g_ds_recording, 0);
  EXPECT_EQ(stat("enters"), enters);
  ds_set_enabled(1);
  // Left open on purpose until the text has been checked, since that expects recording to be 1 and
  // the last key to be this one.
  EXPECT_EQ(psx_datashard_enter(&cpu, 0x80026000u, 0), 0);
  char buf[1024];
  ds_stats_json(buf, sizeof buf);
  const std::string text(buf);
  EXPECT_EQ(text.rfind("\"enabled\":1,\"enters\":", 0), 0u);
  EXPECT_NE(text.find("\"recording\":1,\"last_key\":\"0x80026000\",\"last_poison_key\":\"0x"), std::string::npos);
  EXPECT_NE(text.find(",\"poison_stale\":"), std::string::npos);
  ret();
  char small[20];
  std::memset(small, 'x', sizeof small);
  // A limit of 12 leaves 11 characters and the terminator, and the return value is the number of
  // characters written. The bytes from index 12 on must stay as they were.
  EXPECT_EQ(ds_stats_json(small, 12), 11);
  EXPECT_EQ(small[11], 0);
  for (size_t i = 12; i < sizeof small; ++i) EXPECT_EQ(small[i], 'x');
  EXPECT_EQ(ds_stats_json(nullptr, 10), 0);
}

}  // namespace
