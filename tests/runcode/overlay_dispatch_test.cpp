// Native overlay execution over real libraries: region loading on demand,
// validation against guest RAM (generation fast path, stale after a write,
// revalidated after the bytes return), the flavour order of candidates, a
// library entered where it cannot run, a function that writes its own code,
// and every refusal of the library loader with its message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/traps.h"
#include "runcode/overlay_loader.h"
#include "standin/standin.h"
#include "tests/runcode/overlay_fixture.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kFn = 0x800A0000u, kSelfMod = 0x800A0100u, kRet = 0x80060000u;
// addiu v0,a0,1 ; jr ra ; nop
constexpr uint32_t kCode[3] = {0x24820001u, 0x03E00008u, 0x00000000u};
// sw a0,8(t0) ; jr ra ; nop
constexpr uint32_t kSelfModCode[3] = {0xAD040008u, 0x03E00008u, 0x00000000u};

std::string manifest_for(uint32_t entry, uint32_t crc, const char* extra = "") {
  char m[160];
  std::snprintf(m, sizeof m, "%sF %08X %08X\nR %08X C\n", extra, entry, crc, entry);
  return m;
}

class OverlayDispatch : public ::testing::Test {
 protected:
  TempDir root_, work_;
  CPUState cpu_{};
  uint32_t crc_ = crc32_compute(kCode, sizeof kCode);
  void SetUp() override {
    if (!have_program("gcc") || !have_program("tcc")) GTEST_SKIP() << "gcc or tcc not installed";
    write_file(work_ / "bios.bin", make_bios(7));
    attach_fresh_bus(cpu_, (work_ / "bios.bin").c_str());
    for (int i = 0; i < 3; ++i) psx_write_word(kFn + 4u * i, kCode[i]);
    for (int i = 0; i < 3; ++i) psx_write_word(kSelfMod + 4u * i, kSelfModCode[i]);
    unsetenv("PSX_OVERLAY_NATIVE_OFF");
  }
  void TearDown() override { memory_set_sr_ptr(nullptr); }
  void init() { overlay_loader_init(root_.str().c_str(), "GAME-1", kOverlayTestHash); }
  int call(uint32_t pc, uint32_t a0 = 41) {
    cpu_.gpr[4] = a0;
    cpu_.gpr[2] = cpu_.gpr[3] = 0;
    cpu_.gpr[31] = kRet;
    cpu_.pc = pc;
    return overlay_loader_dispatch(&cpu_, pc);
  }
  uint64_t native() {
    uint64_t n = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr);
    return n;
  }
  uint32_t rehashes() {
    uint32_t r = 0;
    overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, &r, nullptr, nullptr);
    return r;
  }
  int32_t revalidations() {
    int32_t r = 0;
    overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, &r);
    return r;
  }
};

TEST_F(OverlayDispatch, RunsNativelyWhileRamHoldsItsBytes) {
  for (const char* cc : {"gcc", "tcc"}) {
    TempDir root;
    overlay_put_library(overlay_tag_dir(root, cc), "000A0000_00000001.so",
                        overlay_fixture_library(cc, {"FIXTURE_MARK=7"}), manifest_for(kFn, crc_));
    overlay_loader_init(root.str().c_str(), "GAME-1", kOverlayTestHash);
    ASSERT_EQ(call(kFn), 1) << cc << ": " << overlay_loader_last_msg();
    EXPECT_EQ(cpu_.gpr[2], 42u);
    EXPECT_EQ(cpu_.gpr[3], 7u);
    EXPECT_EQ(cpu_.pc, kRet);
    EXPECT_EQ(native(), 1u);
    EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
    EXPECT_EQ(overlay_loader_native_inprogress(), 0u);

    // No write: the generation fast path, no re-hash.
    const uint32_t hashed = rehashes();
    const uint64_t fast = overlay_loader_gen_fastpath();
    ASSERT_EQ(call(kFn, 1), 1);
    EXPECT_EQ(cpu_.gpr[2], 2u);
    EXPECT_EQ(rehashes(), hashed);
    EXPECT_EQ(overlay_loader_gen_fastpath(), fast + 1);

    // One word rewritten: interpreted; restored: native after one re-hash.
    psx_write_word(kFn, 0x24820002u);
    EXPECT_EQ(call(kFn), 0);
    EXPECT_EQ(cpu_.gpr[2], 0u);
    EXPECT_EQ(revalidations(), 0);
    psx_write_word(kFn, kCode[0]);
    EXPECT_EQ(call(kFn), 1);
    EXPECT_EQ(revalidations(), 1);
    EXPECT_EQ(rehashes(), hashed + 2);
    EXPECT_EQ(native(), 3u);
  }
}

TEST_F(OverlayDispatch, GccFirstAndTccWhenGccDoesNotMatch) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so",
                      overlay_fixture_library("gcc", {"FIXTURE_MARK=2"}), manifest_for(kFn, crc_));
  overlay_put_library(overlay_tag_dir(root_, "tcc"), "000A0000_00000001.so",
                      overlay_fixture_library("tcc", {"FIXTURE_MARK=1"}), manifest_for(kFn, crc_));
  init();
  ASSERT_EQ(call(kFn), 1);
  EXPECT_EQ(cpu_.gpr[3], 2u);

  TempDir other;
  overlay_put_library(overlay_tag_dir(other, "gcc"), "000A0000_00000001.so",
                      overlay_fixture_library("gcc", {"FIXTURE_MARK=2"}), manifest_for(kFn, crc_ ^ 1u));
  overlay_put_library(overlay_tag_dir(other, "tcc"), "000A0000_00000001.so",
                      overlay_fixture_library("tcc", {"FIXTURE_MARK=1"}), manifest_for(kFn, crc_));
  overlay_loader_init(other.str().c_str(), "GAME-1", kOverlayTestHash);
  ASSERT_EQ(call(kFn), 1);
  EXPECT_EQ(cpu_.gpr[3], 1u);
}

TEST_F(OverlayDispatch, BadEntryFallsBackForThatCallOnly) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so",
                      overlay_fixture_library("gcc", {"FIXTURE_BAD_ENTRY"}), manifest_for(kFn, crc_));
  init();
  EXPECT_EQ(call(kFn), 0);
  EXPECT_EQ(native(), 0u);
  EXPECT_EQ(g_native_bad_entry, 0);
  int32_t owner = 0;
  overlay_loader_bad_entry_stats(&owner, nullptr, nullptr);
  EXPECT_EQ(uint32_t(owner), kFn);
  EXPECT_EQ(call(kFn), 0);  // tried again each time, never blacklisted
  uint32_t valid = 0;
  overlay_loader_get_reload_debug(&valid, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(valid, 1u);
}

TEST_F(OverlayDispatch, AFunctionWritingItsOwnCodeIsBlacklisted) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kSelfMod, crc32_compute(kSelfModCode, sizeof kSelfModCode)));
  init();
  ASSERT_EQ(call(kSelfMod, 0x12345678u), 1);  // the call finishes natively
  EXPECT_EQ(psx_read_word(kSelfMod + 8), 0x12345678u);
  EXPECT_STREQ(overlay_loader_last_msg(), "blacklist self-mod entry 0x000A0100 (write 0x000A0108)");
  psx_write_word(kSelfMod + 8, 0);  // the bytes are back, but the candidate stays out
  EXPECT_EQ(call(kSelfMod), 0);
  EXPECT_EQ(native(), 1u);
}

// A guest exception taken inside native code leaves through the owner's
// jump buffer, as the interrupt code does it: the fix-up, then the jump.
std::jmp_buf g_escape_buffer;
void store_that_escapes(uint32_t, uint32_t) {
  overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
  std::longjmp(g_escape_buffer, 1);
}

TEST_F(OverlayDispatch, AnEscapeOutOfNativeCodeLeavesNoCallUnderWay) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kSelfMod, crc32_compute(kSelfModCode, sizeof kSelfModCode)));
  init();
  const auto own_store = cpu_.write_word;
  cpu_.write_word = store_that_escapes;
  PsxEscapeFlags armed;
  psx_escape_flags_take(&armed);
  volatile int landed = 0;
  if (setjmp(g_escape_buffer) == 0) {
    cpu_.gpr[31] = kRet;
    overlay_loader_call_native(&cpu_, kSelfMod);
  } else {
    landed = 1;
    psx_escape_flags_put(&armed);
  }
  cpu_.write_word = own_store;
  ASSERT_EQ(landed, 1);
  EXPECT_EQ(g_overlay_flush_pending_cycles, nullptr);
  EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
  EXPECT_EQ(overlay_loader_call_unit_depth(), 0);
  // Nothing runs natively now: the interpreter writing into the function's
  // code is no self-modification, and the function stays usable.
  psx_write_word(kSelfMod + 8, 0);
  EXPECT_EQ(call(kSelfMod, 0), 1);
  EXPECT_EQ(native(), 2u);
}

struct Probe {
  uint32_t pc = 0, found = 0;
  uint64_t seen = 0;
  int32_t candidate = 0, nranges = 0, matched = 0, outcome = 0, in_range = 0;
};
Probe probe() {
  Probe p;
  overlay_loader_cps_probe_get(&p.pc, &p.seen, &p.found, &p.candidate, &p.nranges, &p.matched, &p.outcome,
                               &p.in_range);
  return p;
}

// Continuation mode: an address inside a loaded function's ranges, with no
// entry of its own, resumes the function there while its bytes match.
TEST_F(OverlayDispatch, ContinuationModeResumesInsideAFunction) {
  constexpr uint32_t kTwo = 0x800A0200u, kInside = kTwo + 4;
  constexpr uint32_t kTwoCode[4] = {0x24820001u, 0x24420001u, 0x03E00008u, 0x00000000u};
  for (int i = 0; i < 4; ++i) psx_write_word(kTwo + 4u * i, kTwoCode[i]);
  char m[96];
  std::snprintf(m, sizeof m, "F %08X %08X\nR %08X 10\n", kTwo, crc32_compute(kTwoCode, sizeof kTwoCode), kTwo);
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}), m);
  init();
  ASSERT_EQ(call(kTwo, 5), 1);  // loads the library
  EXPECT_EQ(cpu_.gpr[2], 7u);
  EXPECT_EQ(overlay_find_by_range(kInside & 0x1FFFFFFFu), overlay_find_by_range(kTwo & 0x1FFFFFFFu));
  EXPECT_EQ(overlay_find_by_range(0x000A0210u), -1);

  overlay_loader_cps_probe_set(kInside);
  g_psx_cps_mode = 1;
  cpu_.gpr[31] = kRet;
  cpu_.gpr[2] = 10;
  cpu_.pc = 0;
  ASSERT_EQ(overlay_loader_dispatch(&cpu_, kInside), 1);
  EXPECT_EQ(cpu_.gpr[2], 11u);  // only the second instruction ran
  EXPECT_EQ(cpu_.pc, kRet);
  Probe p = probe();
  EXPECT_EQ(p.pc, kInside & 0x1FFFFFFFu);
  EXPECT_EQ(p.seen, 1u);
  EXPECT_EQ(p.found, kTwo & 0x1FFFFFFFu);
  EXPECT_GE(p.candidate, 0);
  EXPECT_EQ(p.nranges, 1);
  EXPECT_EQ(p.matched, 1);
  EXPECT_EQ(p.outcome, 2);
  EXPECT_EQ(p.in_range, 1);
  EXPECT_EQ(native(), 2u);

  // Changed bytes: interpreted; back: resumed again; blocked at the resume pc.
  psx_write_word(kTwo + 12, 0x24420001u);
  EXPECT_EQ(overlay_loader_dispatch(&cpu_, kInside), 0);
  EXPECT_EQ(probe().candidate, -1);  // the range lookup itself validates
  EXPECT_EQ(probe().outcome, 0);
  psx_write_word(kTwo + 12, 0);
  EXPECT_EQ(overlay_loader_dispatch(&cpu_, kInside), 1);
  ASSERT_GT(overlay_loader_native_block_add(kInside), 0);
  EXPECT_EQ(overlay_loader_dispatch(&cpu_, kInside), 0);
  EXPECT_EQ(probe().outcome, 4);
  overlay_loader_native_block_clear();

  // Off: the address has no entry of its own.
  g_psx_cps_mode = 0;
  EXPECT_EQ(overlay_loader_dispatch(&cpu_, kInside), 0);
  EXPECT_EQ(native(), 3u);
}

TEST_F(OverlayDispatch, NativeOffAndBlockListSendCallsToTheInterpreter) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kFn, crc_));
  init();
  overlay_loader_set_native_exec(0);
  EXPECT_EQ(call(kFn), 0);
  overlay_loader_set_native_exec(1);
  EXPECT_EQ(overlay_loader_native_block_add(kFn), 1);
  EXPECT_EQ(call(kFn), 0);
  overlay_loader_native_block_clear();
  EXPECT_EQ(call(kFn), 1);
}

TEST_F(OverlayDispatch, LoaderRefusals) {
  const fs::path gcc = overlay_tag_dir(root_, "gcc");
  write_text(gcc / "000B0000_00000009.so", "not an ELF file");
  write_text(gcc / "000B0000_00000009.ranges", manifest_for(kFn, crc_));
  init();
  struct Case {
    const char* what;
    std::vector<std::string> defines;
    std::string manifest;  // empty: none
    const char* message;   // %s: the library path
  } cases[] = {
      {"no manifest", {}, "", "no/empty manifest %.*s.ranges — DLL left to interpreter"},
      {"ABI 0x16", {"FIXTURE_ABI=0x16"}, manifest_for(kFn, crc_),
       "ABI/flavor mismatch in %s: dll=0x16 runtime=0x17 — rejecting without pathname deletion"},
      {"no overlay_abi", {"FIXTURE_NO_ABI"}, manifest_for(kFn, crc_),
       "ABI/flavor mismatch in %s: dll=0x0 runtime=0x17 — rejecting without pathname deletion"},
      {"P line, no pair export", {}, manifest_for(kFn, crc_, "P 1234\n"),
       "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
      {"pair export, no P line", {"FIXTURE_PAIR=0x1234ull"}, manifest_for(kFn, crc_),
       "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
      {"other pair id", {"FIXTURE_PAIR=0x1235ull"}, manifest_for(kFn, crc_, "P 1234\n"),
       "DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)"},
      {"no overlay_init", {"FIXTURE_NO_INIT"}, manifest_for(kFn, crc_), "no overlay_init in %s"},
      {"missing export", {}, manifest_for(0x800B0000u, crc_),
       "manifest/export mismatch in %s: missing func_800B0000 -- rejecting whole DLL"},
      {"no flush export", {"FIXTURE_NO_FLUSH"}, manifest_for(kFn, crc_), "no ABI-v11 cycle flush export in %s"},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const char* cc : {"gcc", "tcc"}) {
      char name[32];
      std::snprintf(name, sizeof name, "000C%04X_00000001.so", n++);
      overlay_put_library(gcc, name, overlay_fixture_library(cc, c.defines), c.manifest);
      const std::string path = (gcc / name).string();
      EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0) << c.what;
      char want[1200];
      if (c.manifest.empty()) std::snprintf(want, sizeof want, c.message, int(path.size() - 3), path.c_str());
      else std::snprintf(want, sizeof want, c.message, path.c_str());
      EXPECT_STREQ(overlay_loader_last_msg(), want) << c.what << " " << cc;
    }
  }
  const std::string bad = (gcc / "000B0000_00000009.so").string();
  EXPECT_EQ(load_one_dll(bad.c_str(), nullptr), 0);
  const std::string msg = overlay_loader_last_msg(), prefix = "refusing overlay library: dlopen failed: ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
  EXPECT_EQ(msg.substr(msg.size() - bad.size() - 2), ": " + bad);
  EXPECT_EQ(msg.find(bad), msg.rfind(bad)) << "the path once: " << msg;
  EXPECT_EQ(overlay_loader_registered_count(), 0);
}

TEST_F(OverlayDispatch, DuplicatePairsWithinOneFlavour) {
  const std::string m = manifest_for(kFn, crc_, "# tarnwheel overlay provenance hosted-v1\nP 1234\n");
  const fs::path gcc = overlay_tag_dir(root_, "gcc"), tcc = overlay_tag_dir(root_, "tcc");
  const fs::path lib = overlay_fixture_library("gcc", {"FIXTURE_PAIR=0x1234ull"});
  overlay_put_library(gcc, "000D0000_00000001.so", lib, m);
  overlay_put_library(gcc, "000D0000_00000002.so", lib, m);
  overlay_put_library(tcc, "000D0000_00000001.so", lib, m);
  init();
  EXPECT_EQ(load_one_dll((gcc / "000D0000_00000001.so").c_str(), nullptr), 1);
  EXPECT_EQ(load_one_dll((gcc / "000D0000_00000002.so").c_str(), nullptr), -1);
  EXPECT_STREQ(overlay_loader_last_msg(),
               ("validated duplicate overlay pair in " + (gcc / "000D0000_00000002.so").string() +
                " -- reusing canonical candidate bundle")
                   .c_str());
  EXPECT_EQ(overlay_loader_pair_aliases(), 1u);
  EXPECT_EQ(load_one_dll((tcc / "000D0000_00000001.so").c_str(), nullptr), 1);
  EXPECT_EQ(overlay_loader_pair_aliases(), 1u);
}

TEST_F(OverlayDispatch, PublicationStaysInsideTheCacheRoot) {
  const fs::path gcc = overlay_tag_dir(root_, "gcc");
  init();
  const fs::path lib = overlay_fixture_library("gcc", {});
  overlay_put_library(gcc, "000A0000_00000001.so", lib, manifest_for(kFn, crc_));
  overlay_put_library(work_.path(), "000A0000_00000001.so", lib, manifest_for(kFn, crc_));
  overlay_put_library(gcc, "not_a_library.so", lib, "");
  fs::create_directory_symlink(work_.path(), gcc / "escape");
  for (const fs::path& p : {work_.path() / "000A0000_00000001.so", gcc / "escape" / "000A0000_00000001.so",
                            gcc / ".." / ".." / ".." / ".." / ".." / "000A0000_00000001.so", gcc / "not_a_library.so"})
    EXPECT_EQ(overlay_loader_prepare_published(p.c_str()), nullptr) << p;
  void* h = overlay_loader_prepare_published((gcc / "000A0000_00000001.so").c_str());
  ASSERT_NE(h, nullptr);
  overlay_loader_set_load_freeze(1);
  EXPECT_EQ(overlay_loader_commit_published(h), 0);
  overlay_loader_set_load_freeze(0);
  h = overlay_loader_prepare_published((gcc / "000A0000_00000001.so").c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(overlay_loader_commit_published(h), 1);
  EXPECT_EQ(call(kFn), 1);
}

}  // namespace

namespace {

using namespace tw_test;

// Every JSON view parses at every buffer size (empty when not even its
// frame fits), never writes past the size, and a buffer large enough holds
// every entry.
TEST_F(OverlayDispatch, JsonViewsParseAtEveryBufferSize) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so",
                      overlay_fixture_library("gcc", {"FIXTURE_MARK=2"}), manifest_for(kFn, crc_));
  overlay_put_library(overlay_tag_dir(root_, "tcc"), "000A0000_00000001.so",
                      overlay_fixture_library("tcc", {"FIXTURE_MARK=1"}), manifest_for(kFn, crc_));
  init();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(kFn), 1);
  using Writer = std::function<int(char*, int)>;
  const struct {
    const char* name;
    Writer write;
    const char* list;  // the key of the entries, null for a bare array
    size_t entries;
  } views[] = {
      {"ring", overlay_loader_dump_native_ring, "recent", 0},  // the ring outlives a loader start
      {"candidates", overlay_loader_dump_candidates, nullptr, 1},  // the gcc library alone was loaded
      {"candidates at", [](char* b, int n) { return overlay_loader_dump_candidates_at(kFn, b, n); }, nullptr, 1},
      {"lazy at", [](char* b, int n) { return overlay_loader_dump_lazy_at(kFn, b, n); }, "entries", 2},
  };
  for (const auto& v : views) {
    std::vector<char> big(1 << 16);
    const int full = v.write(big.data(), int(big.size()));
    ASSERT_GT(full, 0) << v.name;
    const auto doc = nlohmann::json::parse(big.data());
    const auto& list = v.list ? doc.at(v.list) : doc;
    if (v.entries) EXPECT_EQ(list.size(), v.entries) << v.name << ": " << big.data();
    else EXPECT_GE(list.size(), 3u) << v.name;
    for (int size = 0; size <= full + 1; ++size) {
      std::vector<char> buf(size_t(size) + 16, '#');
      const int n = v.write(buf.data(), size);
      ASSERT_LE(n, std::max(size - 1, 0)) << v.name << " size " << size;
      for (size_t k = size_t(size); k < buf.size(); ++k) ASSERT_EQ(buf[k], '#') << v.name << " size " << size;
      if (size == 0) continue;
      ASSERT_EQ(std::strlen(buf.data()), size_t(n));
      if (n > 0) {
        EXPECT_TRUE(nlohmann::json::accept(buf.data())) << v.name << " size " << size;
      }
    }
  }
  std::vector<char> big(1 << 16);
  overlay_loader_dump_candidates_at(kFn, big.data(), int(big.size()));
  const auto at = nlohmann::json::parse(big.data());
  EXPECT_EQ(at[0]["addr"], "0x000A0000");
  EXPECT_EQ(at[0]["match"], 1);
  overlay_loader_dump_native_ring(big.data(), int(big.size()));
  const auto ring = nlohmann::json::parse(big.data());
  EXPECT_EQ(ring["calls_total"], 3);
  EXPECT_GT(ring["recent"][0]["seq"].get<uint64_t>(), ring["recent"][1]["seq"].get<uint64_t>());  // newest first
  EXPECT_EQ(ring["recent"][0]["addr"], "0x000A0000");
  overlay_loader_dump_lazy_at(kFn, big.data(), int(big.size()));
  const auto lazy = nlohmann::json::parse(big.data());
  EXPECT_EQ(lazy["recovered_region"], "0x000A0000");
  EXPECT_EQ(lazy["entries"][0]["file"], "000A0000_00000001.so");
  EXPECT_EQ(lazy["entries"][0]["contains"], 1);
}

class OverlayRegions : public OverlayDispatch {};

TEST_F(OverlayRegions, RecoveredRegionWalksDownDirtyPages) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kFn, crc_));
  struct Case {
    uint32_t pc;
    std::vector<uint32_t> dirty_pages;
    uint32_t region;
  } cases[] = {
      {0x0009F000u, {0x9E, 0x9D}, 0x0009D000u},
      {0x0009F010u, {0x9E, 0x9D, 0x9C, 0x9B, 0x9A, 0x99, 0x98, 0x97}, 0x00098000u},  // stops at the floor
      {0x0000F000u, {0xE, 0xD, 0x1, 0x0}, 0x0000D000u},
      {0x00003000u, {0x2, 0x1, 0x0}, 0x00000000u},
      {0x00050000u, {0x4F, 0x4E}, 0x0004E000u},
      {0x00012000u, {0x11, 0x10, 0xF}, 0x00010000u},  // below the floor: page 16 at most
  };
  for (const Case& c : cases) {
    attach_fresh_bus(cpu_, (work_ / "bios.bin").c_str());
    g_overlay_region_floor = 0x98000u;
    for (uint32_t p : c.dirty_pages) dirty_ram_mark_executable_range(p << 12, 4);
    init();
    EXPECT_EQ(try_load_region(c.pc), 0);
    uint32_t regions[4] = {};
    int32_t copied = 0;
    overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, regions, 4, &copied, nullptr,
                              nullptr);
    ASSERT_EQ(copied, 1);
    EXPECT_EQ(regions[0], c.region) << std::hex << c.pc;
  }
}

TEST_F(OverlayRegions, GettersSkipNullOutputsAndTerminateTexts) {
  init();
  overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  overlay_loader_get_reload_debug(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  overlay_loader_get_irq_suppress(nullptr, nullptr, nullptr);
  overlay_loader_get_ci_skip_diag(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  overlay_loader_bad_entry_stats(nullptr, nullptr, nullptr);
  overlay_loader_take_hot_native(nullptr, nullptr);
  overlay_loader_get_load_timing(nullptr, nullptr, nullptr);
  uint64_t timing[3] = {7, 7, 7};
  overlay_loader_get_load_timing(&timing[0], &timing[1], &timing[2]);
  EXPECT_EQ(timing[0] | timing[1] | timing[2], 0u) << "load timing reads 0";
  overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
  char root[8], game[4];
  std::memset(root, 'x', sizeof root);
  std::memset(game, 'x', sizeof game);
  int32_t active = 0;
  overlay_loader_get_status(&active, nullptr, nullptr, root, sizeof root, game, sizeof game, nullptr, 0, nullptr,
                            nullptr, nullptr);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(std::string(root), root_.str().substr(0, 7));
  EXPECT_STREQ(game, "GAM");
}

TEST_F(OverlayRegions, HotEntryTakenTwiceGivesZeroTheSecondTime) {
  setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kFn, crc_));
  init();
  unsetenv("PSX_RUNTIME_PERF_DIAG");
  ASSERT_EQ(call(kFn), 1);
  ASSERT_EQ(call(kFn), 1);
  uint32_t pc = 0;
  uint64_t count = 0;
  overlay_loader_take_hot_native(&pc, &count);
  EXPECT_EQ(pc, kFn & 0x1FFFFFFFu);
  EXPECT_EQ(count, 2u);
  overlay_loader_take_hot_native(&pc, &count);
  EXPECT_EQ(pc, 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(overlay_loader_has_cached_crc(0x000A0000u, 1u), 1);
  psx_write_word(kFn, 0);
  EXPECT_EQ(overlay_loader_has_cached_crc(0x000A0000u, 1u), 0);
}

}  // namespace

namespace {

using namespace tw_test;

struct CiCounts {
  uint64_t unit, suppressed, no_irq, sr, delivery, entered;
};

CiCounts ci_counts() {
  CiCounts c{};
  overlay_loader_get_ci_skip_diag(&c.unit, &c.suppressed, &c.no_irq, &c.sr, &c.delivery, &c.entered);
  return c;
}

// The real interrupt controller, and a guest handler behind the RAM
// exception vector run by the stand-in: it counts its deliveries at kOut,
// acknowledges every interrupt and returns with RFE.
constexpr uint32_t kHandler = 0x80001000u, kOut = 0x80180000u;
// Guest cycles past the controller's pause after a delivery.
constexpr uint32_t kPastCooldown = 20000;

class OverlayInterruptChecks : public OverlayDispatch {
 protected:
  PsxBiosImage image_{};
  PsxBiosBackend record_{};
  StandinImageId id_{};
  const PsxBiosBackend* registry_[1] = {&record_};
  void SetUp() override {
    OverlayDispatch::SetUp();
    if (IsSkipped()) return;
    interrupts_init();
    psx_irq_set_cause_ptr(&cpu_.cop0[PSX_COP0_CAUSE]);
    interrupt_check_reload_switches();
    const Bytes rom = read_file(work_ / "bios.bin");
    standin_image_id(rom.data(), rom.size(), &id_);
    standin_make_backend(&id_, "irq-checks", 0, &image_, &record_);
    psx_bios_registry_set(registry_, 1);
    ASSERT_EQ(psx_bios_activate(&record_), 1);
    const uint32_t vector[] = {0x3C1A0000u | (kHandler >> 16), 0x275A0000u | (kHandler & 0xFFFF), 0x03400008u, 0};
    const uint32_t handler[] = {0x3C1A8018u, 0x8F5B0000u, 0, 0x277B0001u, 0xAF5B0000u, 0x3C1B1F80u,
                                0xAF601070u, 0x401A7000u, 0, 0x03400008u, 0x42000010u};
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(0x80000080u + 4 * i, vector[i]);
    for (uint32_t i = 0; i < 11; ++i) psx_write_word(kHandler + 4 * i, handler[i]);
    psx_write_word(kOut, 0);
    cpu_.cop0[PSX_COP0_SR] = 0x401;
    cpu_.gpr[29] = 0x801FFF00u;
    g_psx_dispatch_depth = 0;
    psx_advance_cycles(kPastCooldown);
  }
  void TearDown() override {
    for (const char* v : {"PSX_OVERLAY_IRQ_RATELIMIT", "PSX_OVERLAY_IRQ_NO_CDROM", "PSX_OVERLAY_IRQ_BUDGET",
                          "PSX_OVERLAY_IRQ_DEFER_CDROM", "PSX_OVERLAY_IRQ_POST_PUMP"})
      unsetenv(v);
    g_call_unit_depth = 0;
    psx_bios_registry_set(nullptr, 0);
    psx_bios_active = nullptr;
    psx_irq_set_cause_ptr(nullptr);
    OverlayDispatch::TearDown();
  }
  static uint32_t delivered() { return psx_read_word(kOut); }
};

TEST_F(OverlayInterruptChecks, RateLimitLetsEveryFourthCheckThrough) {
  setenv("PSX_OVERLAY_IRQ_RATELIMIT", "4", 1);
  init();
  for (int i = 0; i < 4; ++i) overlay_ci_wrapper(&cpu_);
  const CiCounts c = ci_counts();
  EXPECT_EQ(c.suppressed, 3u);
  EXPECT_EQ(c.no_irq, 1u);  // the fourth went ahead and found nothing pending
  int32_t on = 0, rate = 0;
  uint64_t held = 0;
  overlay_loader_get_irq_suppress(&on, &rate, &held);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(rate, 4);
  EXPECT_EQ(held, 3u);
}

TEST_F(OverlayInterruptChecks, SkipsAreCountedByReason) {
  setenv("PSX_OVERLAY_IRQ_NO_CDROM", "1", 1);
  init();
  psx_write_word(0x1F801074u, 0x5u);  // I_MASK: vblank and CD-ROM
  g_call_unit_depth = 1;
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(ci_counts().unit, 1u);
  g_call_unit_depth = 0;
  psx_irq_raise(2, 1);  // CD-ROM alone: held back
  overlay_ci_at_wrapper(&cpu_, kFn);
  EXPECT_EQ(ci_counts().suppressed, 1u);
  psx_irq_raise(0, 1);  // vblank beside it: the check goes on, and stops at SR
  cpu_.cop0[PSX_COP0_SR] = 0;
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(ci_counts().sr, 1u);
  EXPECT_EQ(ci_counts().entered, 0u);
}

// Checks that go ahead deliver through the guest's handler; the others
// leave the interrupt pending.
TEST_F(OverlayInterruptChecks, ChecksThatGoAheadDeliverThroughTheGuestHandler) {
  init();
  psx_i_mask = 0x1u;
  psx_irq_raise(0, 1);
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(delivered(), 1u);
  EXPECT_EQ(psx_i_stat & 1u, 0u) << "the handler acknowledged it";
  EXPECT_EQ(ci_counts().entered, 1u);
  EXPECT_EQ(psx_get_in_exception(), 0u);

  // Inside the controller's cooldown after a delivery: a delivery skip.
  psx_irq_raise(0, 1);
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(ci_counts().delivery, 1u);
  EXPECT_EQ(delivered(), 1u);
  psx_advance_cycles(kPastCooldown);
  overlay_ci_at_wrapper(&cpu_, kFn);
  EXPECT_EQ(delivered(), 2u);
  EXPECT_EQ(ci_counts().entered, 2u);

  psx_irq_raise(0, 1);
  cpu_.cop0[PSX_COP0_SR] = 0x001;  // the line's mask bit clear
  overlay_ci_wrapper(&cpu_);
  cpu_.cop0[PSX_COP0_SR] = 0x400;  // interrupts off
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(ci_counts().sr, 2u);
  g_call_unit_depth = 1;  // the interpreter that made the call checks after it
  cpu_.cop0[PSX_COP0_SR] = 0x401;
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(ci_counts().unit, 1u);
  EXPECT_EQ(delivered(), 2u);
  EXPECT_EQ(psx_i_stat & 1u, 1u);
}

TEST_F(OverlayInterruptChecks, BudgetSpacesChecksByGuestCycles) {
  setenv("PSX_OVERLAY_IRQ_BUDGET", "1000", 1);
  init();
  psx_i_mask = 0x1u;
  overlay_ci_wrapper(&cpu_);  // the first check goes ahead, finds nothing
  EXPECT_EQ(ci_counts().no_irq, 1u);
  psx_irq_raise(0, 1);
  psx_advance_cycles(999);
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(delivered(), 0u);
  EXPECT_EQ(ci_counts().suppressed, 1u);
  psx_advance_cycles(1);
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(delivered(), 1u);
  EXPECT_EQ(ci_counts().entered, 1u);
}

TEST_F(OverlayInterruptChecks, CdromDeferralHidesItsLineDuringDelivery) {
  setenv("PSX_OVERLAY_IRQ_DEFER_CDROM", "1", 1);
  init();
  psx_i_mask = 0x5u;
  psx_irq_raise(0, 1);
  psx_irq_raise(2, 1);
  overlay_ci_wrapper(&cpu_);
  EXPECT_EQ(delivered(), 1u);
  // The handler acknowledged everything it saw; the CD-ROM line was hidden
  // from it and is pending again.
  EXPECT_EQ(psx_i_stat & 0x5u, 0x4u);
}

// The post pump: after a native call returns, a pending interrupt is
// delivered at once when it is on, left for later when it is off.
TEST_F(OverlayInterruptChecks, PostPumpDeliversAfterANativeCall) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kFn, crc_));
  for (int on = 0; on < 2; ++on) {
    if (on) setenv("PSX_OVERLAY_IRQ_POST_PUMP", "1", 1);
    init();
    psx_write_word(kOut, 0);
    psx_i_mask = 0x1u;
    psx_advance_cycles(kPastCooldown);
    psx_irq_raise(0, 1);
    ASSERT_EQ(call(kFn), 1);
    EXPECT_EQ(cpu_.gpr[2], 42u);
    EXPECT_EQ(delivered(), uint32_t(on)) << on;
    EXPECT_EQ(psx_i_stat & 1u, on ? 0u : 1u);
    psx_i_stat = 0;
  }
  // With a budget, a pump inside it only counts a held-back check.
  setenv("PSX_OVERLAY_IRQ_BUDGET", "100000", 1);
  init();
  psx_advance_cycles(kPastCooldown);
  psx_irq_raise(0, 1);
  ASSERT_EQ(call(kFn), 1);  // the first pump goes ahead
  psx_advance_cycles(kPastCooldown);
  psx_irq_raise(0, 1);
  ASSERT_EQ(call(kFn), 1);
  int32_t on = 0, rate = 0;
  uint64_t held = 0;
  overlay_loader_get_irq_suppress(&on, &rate, &held);
  EXPECT_EQ(held, 1u);
  EXPECT_EQ(ci_counts().suppressed, 0u) << "no check point of native code was held";
  EXPECT_EQ(delivered(), 2u);
}

}  // namespace

namespace {

using namespace tw_test;

int32_t libraries_loaded() {
  int32_t n = 0;
  overlay_loader_get_counters(&n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr);
  return n;
}

// Which of several libraries for one function the region loader picks:
// the higher flavour, then the later modification time, then the greater
// path.
TEST_F(OverlayRegions, RegionLoaderChoosesByFlavourThenTimeThenPath) {
  struct Lib {
    const char* flavour;
    const char* name;
    int age_s;  // seconds before now
    int mark;
  };
  const struct {
    const char* what;
    std::vector<Lib> libs;
    uint32_t want;
  } cases[] = {
      {"flavour", {{"tcc", "000A0000_00000001.so", 0, 1}, {"gcc", "000A0000_00000001.so", 100, 2}}, 2},
      {"time", {{"gcc", "000A0000_00000001.so", 0, 1}, {"gcc", "000A0000_00000002.so", 100, 2}}, 1},
      {"path", {{"gcc", "000A0000_00000002.so", 50, 1}, {"gcc", "000A0000_00000001.so", 50, 2}}, 1},
  };
  const auto now = fs::file_time_type::clock::now();
  for (const auto& c : cases) {
    TempDir root;
    for (const Lib& l : c.libs) {
      const fs::path dir = overlay_tag_dir(root, l.flavour);
      overlay_put_library(dir, l.name,
                          overlay_fixture_library(l.flavour, {"FIXTURE_MARK=" + std::to_string(l.mark)}),
                          manifest_for(kFn, crc_));
      fs::last_write_time(dir / l.name, now - std::chrono::seconds(l.age_s));
    }
    overlay_loader_init(root.str().c_str(), "GAME-1", kOverlayTestHash);
    ASSERT_EQ(call(kFn), 1) << c.what;
    EXPECT_EQ(cpu_.gpr[3], c.want) << c.what;
    EXPECT_EQ(libraries_loaded(), 1) << c.what;
  }
}

// A library that failed to load is not tried again for the process.
TEST_F(OverlayRegions, ATriedFileIsNotTriedAgain) {
  const fs::path mark = work_ / "loaded";
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so",
                      overlay_fixture_library("gcc", {"FIXTURE_NO_INIT", "FIXTURE_LOAD_MARK=\"" + mark.string() + "\""}),
                      manifest_for(kFn, crc_));
  init();
  EXPECT_EQ(call(kFn), 0);
  ASSERT_TRUE(fs::exists(mark)) << "opened once";
  fs::remove(mark);
  dirty_ram_mark_executable_range(0x50000u, 4);  // past the miss cache
  EXPECT_EQ(call(kFn), 0);
  EXPECT_EQ(try_load_region(kFn & 0x1FFFFFFFu), 0);
  EXPECT_FALSE(fs::exists(mark));
  int32_t found = 0;
  overlay_loader_get_status(nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr, &found);
  EXPECT_EQ(found, 1);
}

// An address that found no code is kept from the region loader until code
// is written, a library is loaded or the cache is scanned again.
TEST_F(OverlayRegions, MissCacheHoldsUntilACodeWriteALoadOrARescan) {
  const fs::path gcc = overlay_tag_dir(root_, "gcc");
  overlay_put_library(gcc, "000A0000_00000001.so", overlay_fixture_library("gcc", {}), manifest_for(kFn, crc_));
  // Elsewhere in RAM: a loaded function whose code a store can touch, and a
  // library the test loads by hand.
  const fs::path other = work_ / "other";
  fs::create_directories(other);
  overlay_put_library(other, "00090000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(0x80090000u, crc_));
  overlay_put_library(other, "00090000_00000002.so", overlay_fixture_library("gcc", {}),
                      manifest_for(0x800A0200u, crc_));
  const struct {
    const char* what;
    std::function<void()> event;
  } events[] = {
      {"dirty-RAM code generation", [] { dirty_ram_mark_executable_range(0x50000u, 4); }},
      {"store into loaded code", [] { psx_write_word(0x80090000u, psx_read_word(0x80090000u)); }},
      {"library load", [&] { EXPECT_GT(load_one_dll((other / "00090000_00000002.so").c_str(), nullptr), 0); }},
      {"rescan", [] { overlay_loader_rescan(); }},
  };
  for (const auto& e : events) {
    init();
    ASSERT_GT(load_one_dll((other / "00090000_00000001.so").c_str(), nullptr), 0);
    overlay_loader_set_load_freeze(1);
    EXPECT_EQ(call(kFn), 0) << e.what;  // frozen: nothing loads, the miss is kept
    overlay_loader_set_load_freeze(0);
    EXPECT_EQ(call(kFn), 0) << e.what;
    EXPECT_EQ(libraries_loaded(), 1) << e.what;
    e.event();
    EXPECT_EQ(call(kFn), 1) << e.what;
  }
}

}  // namespace

namespace {

using namespace tw_test;

// A library of count one-word functions from base on, built with tcc, with
// its manifest (CRCs that do not match RAM: the candidates are stale, which
// is all a capacity test needs).
void generated_library(const fs::path& folder, const std::string& name, uint32_t base, int count) {
  static TempDir work;
  static std::map<std::pair<uint32_t, int>, fs::path> built;
  fs::path& lib = built[{base, count}];
  if (lib.empty()) {
    std::string c = "#include \"runcode/overlay_abi.h\"\n"
                    "uint32_t overlay_abi(void) { return 23; }\n"
                    "void overlay_init(PsxOverlayCallbacks* t) { (void)t; }\n"
                    "void overlay_flush_cycles(void) {}\n";
    char line[96];
    for (int i = 0; i < count; ++i) {
      std::snprintf(line, sizeof line, "void func_%08X(CPUState* c) { c->pc = c->gpr[31]; }\n", base + 4u * i);
      c += line;
    }
    const fs::path src = work / ("gen" + std::to_string(built.size()) + ".c");
    lib = work / ("gen" + std::to_string(built.size()) + ".so");
    write_text(src, c);
    std::string log;
    EXPECT_EQ(run_program({"tcc", "-shared", "-I" + source_dir().string(), src.string(), "-o", lib.string()}, &log),
              0)
        << log;
  }
  std::string m;
  char line[64];
  for (int i = 0; i < count; ++i) {
    std::snprintf(line, sizeof line, "F %08X 00000001\nR %08X 4\n", base + 4u * i, base + 4u * i);
    m += line;
  }
  overlay_put_library(folder, name, lib, m);
}

// The candidate table holds 32768: four libraries of 8191 functions leave
// four slots. A library that does not fit is refused whole, with the
// shortfall counted; a cache file is suppressed and refused quietly after.
TEST_F(OverlayRegions, CandidateTableShortfall) {
  const fs::path gcc = overlay_tag_dir(root_, "gcc");
  for (int i = 1; i <= 4; ++i)
    generated_library(gcc, "000C0000_0000000" + std::to_string(i) + ".so", 0x800C0000u, 8191);
  generated_library(gcc, "000D0000_00000001.so", 0x800D0000u, 8);
  generated_library(gcc, "000D0000_00000002.so", 0x800D1000u, 4);
  generated_library(gcc, "000D0000_00000003.so", 0x800D2000u, 4);
  generated_library(work_.path(), "000D0000_00000001.so", 0x800D0000u, 8);
  init();
  for (int i = 1; i <= 4; ++i)
    ASSERT_EQ(load_one_dll((gcc / ("000C0000_0000000" + std::to_string(i) + ".so")).c_str(), nullptr), 8191);
  EXPECT_EQ(overlay_loader_candidate_overflow(), 0u);
  const auto shortfall = [](const fs::path& p, int n, int left) {
    char m[1200];
    std::snprintf(m, sizeof m,
                  "*** CANDIDATE TABLE SHORTFALL (32768): suppressing %s (%d manifest candidates, %d slots remain); "
                  "native coverage is falling back to the interpreter",
                  p.c_str(), n, left);
    return std::string(m);
  };
  const fs::path eight = gcc / "000D0000_00000001.so";
  EXPECT_EQ(load_one_dll(eight.c_str(), nullptr), 0);
  EXPECT_EQ(overlay_loader_last_msg(), shortfall(eight, 8, 4));
  EXPECT_EQ(overlay_loader_candidate_overflow(), 8u);
  loader_log("marker");
  EXPECT_EQ(load_one_dll(eight.c_str(), nullptr), 0);
  EXPECT_STREQ(overlay_loader_last_msg(), "marker") << "suppressed: refused quietly";
  EXPECT_EQ(overlay_loader_candidate_overflow(), 8u);

  const fs::path outside = work_ / "000D0000_00000001.so";
  EXPECT_EQ(load_one_dll(outside.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "*** CANDIDATE TABLE SHORTFALL (32768): rejecting complete " + outside.string() +
                " pair (8 manifest candidates); native coverage is falling back to the interpreter");
  EXPECT_EQ(overlay_loader_candidate_overflow(), 16u);

  EXPECT_EQ(load_one_dll((gcc / "000D0000_00000002.so").c_str(), nullptr), 4);  // the last four slots
  const fs::path late = gcc / "000D0000_00000003.so";
  EXPECT_EQ(load_one_dll(late.c_str(), nullptr), 0);
  EXPECT_EQ(overlay_loader_last_msg(), shortfall(late, 4, 0));
  EXPECT_EQ(overlay_loader_candidate_overflow(), 20u);
  uint32_t candidates = 0;
  overlay_loader_get_reload_debug(nullptr, nullptr, &candidates, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(candidates, 32768u);
  EXPECT_EQ(overlay_loader_range_index_overflow(), 0);
}

// After a RAM restore every candidate is hashed again, even where the page
// generations came back to the values it was validated at: the restore
// writes RAM behind the bus.
TEST_F(OverlayRegions, RestoreMakesEveryCandidateHashAgain) {
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "000A0000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kFn, crc_));
  init();
  ASSERT_EQ(call(kFn), 1);
  uint8_t* const ram = memory_get_ram_ptr() + (kFn & 0x1FFFFFu);
  const uint32_t changed = 0x24820002u;  // addiu v0,a0,2
  std::memcpy(ram, &changed, 4);
  overlay_loader_resync_validation_after_restore();
  EXPECT_EQ(call(kFn), 0) << "the restored bytes are not the library's";
  std::memcpy(ram, &kCode[0], 4);
  overlay_loader_resync_validation_after_restore();
  EXPECT_EQ(call(kFn), 1);
  int32_t revalidations = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, &revalidations);
  EXPECT_EQ(revalidations, 1);
  const uint64_t fast = overlay_loader_gen_fastpath();
  EXPECT_EQ(call(kFn), 1);
  EXPECT_EQ(overlay_loader_gen_fastpath(), fast + 1) << "hashed once, then the fast path again";
}

}  // namespace

namespace {

using namespace tw_test;

// 4096 library loads fill the table of loaded paths; the next is refused.
TEST_F(OverlayRegions, LoadedLibraryTableFull) {
  const fs::path gcc = overlay_tag_dir(root_, "gcc");
  overlay_put_library(gcc, "000A0000_00000001.so", overlay_fixture_library("gcc", {}), manifest_for(kFn, crc_));
  init();
  const std::string path = (gcc / "000A0000_00000001.so").string();
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(load_one_dll(path.c_str(), nullptr), 1) << i;
  EXPECT_EQ(load_one_dll(path.c_str(), nullptr), 0);
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "*** LOADED-DLL TABLE FULL (4096): refusing " + path +
                " -- its region stays interpreted. Raise MAX_LOADED_DLLS.");
  EXPECT_EQ(call(kFn), 1) << "what was loaded still runs";
}

}  // namespace

namespace {

using namespace tw_test;

// The checks of a prepared library are made again at commit, on the path as
// it resolves then: a folder swapped for a link out of the root in between
// refuses it, and nothing under either folder changes.
TEST_F(OverlayDispatch, PublicationChecksThePathAgainAtCommit) {
  const fs::path gcc = overlay_tag_dir(root_, "gcc");
  init();
  const fs::path lib = overlay_fixture_library("gcc", {});
  overlay_put_library(gcc, "000A0000_00000001.so", lib, manifest_for(kFn, crc_));
  const fs::path outside = work_ / "outside";
  fs::create_directories(outside);
  overlay_put_library(outside, "000A0000_00000001.so", lib, manifest_for(kFn, crc_));
  const auto listing = [](const fs::path& d) {
    std::vector<std::pair<std::string, Bytes>> files;
    for (const auto& e : fs::recursive_directory_iterator(d))
      if (e.is_regular_file()) files.emplace_back(e.path().string(), read_file(e.path()));
    std::sort(files.begin(), files.end());
    return files;
  };
  void* h = overlay_loader_prepare_published((gcc / "000A0000_00000001.so").c_str());
  ASSERT_NE(h, nullptr);
  fs::rename(gcc, gcc.string() + ".moved");
  fs::create_directory_symlink(outside, gcc);
  const auto before_root = listing(root_.path()), before_outside = listing(outside);
  EXPECT_EQ(overlay_loader_commit_published(h), 0);
  EXPECT_EQ(libraries_loaded(), 0);
  EXPECT_EQ(listing(root_.path()), before_root);
  EXPECT_EQ(listing(outside), before_outside);
  overlay_loader_discard_prepared(nullptr);
  EXPECT_EQ(overlay_loader_commit_published(nullptr), 0);
}

}  // namespace

namespace {

using namespace tw_test;

// Clean static text below the region floor is not the region loader's: a
// dispatch there answers 0 without looking at the cache, until the page is
// written as code.
TEST_F(OverlayRegions, CleanStaticTextBelowTheFloorIsNotLoadedFor) {
  constexpr uint32_t kStatic = 0x80090000u;
  for (int i = 0; i < 3; ++i) psx_write_word(kStatic + 4u * i, kCode[i]);
  overlay_put_library(overlay_tag_dir(root_, "gcc"), "00090000_00000001.so", overlay_fixture_library("gcc", {}),
                      manifest_for(kStatic, crc_));
  g_overlay_region_floor = 0x98000u;
  init();
  EXPECT_EQ(call(kStatic), 0);
  int32_t examined = -1, found = -1;
  overlay_loader_get_status(nullptr, nullptr, &examined, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                            &found);
  EXPECT_EQ(examined, 0);
  EXPECT_EQ(found, 0);
  dirty_ram_mark_executable_range(kStatic & 0x1FFFFFu, 12);
  EXPECT_EQ(call(kStatic), 1);
  EXPECT_EQ(cpu_.gpr[2], 42u);
}

}  // namespace
