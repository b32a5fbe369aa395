// The overlay loader's start-up over real cache trees: libraries built by
// gcc and tcc from a fixture source, the ABI sweep with its messages and
// marker, the cache and lazy manifest indexes, the loader's switches, the
// tag warning, the inventory lines and the ownership rule.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/gte/gte.h"
#include "core/cpu/instruction_timing.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader.h"
#include "runcode/precise_slice.h"
#include "runcode/ws_site_hooks.h"
#include "tests/runcode/overlay_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// The hash handed to overlay_loader_init and the folder name kTag have to describe the same build.
// TagMismatchWarningAndMissingCache puts a library under a different tag, and with this hash it is
// not indexed.
constexpr uint32_t kHash = kOverlayTestHash;
const char* const kTag = kOverlayTestTag;

// An empty defines list gives the plain fixture library. Macros such as FIXTURE_ABI=0x16 or
// FIXTURE_NO_ABI give variants that the sweep must reject.
const fs::path& built(const std::string& compiler, const std::vector<std::string>& defines) {
  return overlay_fixture_library(compiler, defines);
}
fs::path tag_dir(const TempDir& root, const char* flavour, const char* tag = kTag) {
  return overlay_tag_dir(root, flavour, tag);
}
// The ranges text is the manifest: an F line gives a function's entry and CRC, and the R lines
// after it give start and length in hex, so "R 80090000 C" covers 12 bytes. Empty text leaves the
// library without a manifest.
void put_library(const fs::path& folder, const std::string& name, const fs::path& lib, const std::string& ranges) {
  overlay_put_library(folder, name, lib, ranges);
}

class OverlayLoader : public ::testing::Test {
 protected:
  // The cache root passed to the loader. GoogleTest builds a new fixture object for each test, so
  // no test sees another's libraries or marker files.
  TempDir root_;
  // The switches are read from the environment at start-up and can replace the last log message,
  // which many tests compare. Clearing them here guards against the caller's shell and also
  // against tests such as SwitchMessages and InventoryLines, which end with some of them still
  // set.
  void SetUp() override {
    if (!have_program("gcc") || !have_program("tcc")) GTEST_SKIP() << "gcc or tcc not installed";
    for (const char* v : {"PSX_NATIVE_BLOCK", "PSX_OVERLAY_NATIVE_OFF", "PSX_OVERLAY_IRQ_SUPPRESS",
                          "PSX_OVERLAY_IRQ_RATELIMIT", "PSX_OVERLAY_IRQ_BUDGET", "PSX_OVERLAY_IRQ_NO_CDROM",
                          "PSX_OVERLAY_IRQ_DEFER_CDROM", "PSX_OVERLAY_IRQ_POST_PUMP", "PSX_OVERLAY_DIFF",
                          "PSX_OVERLAY_DIFF_ADDR", "PSX_OVERLAY_CACHE_INVENTORY"})
      unsetenv(v);
  }
  // May be called repeatedly within a test: each call reads the folders and the environment again
  // and rebuilds the indexes, so a test changes the tree and calls it once more to see the effect.
  void init() { overlay_loader_init(root_.str().c_str(), "GAME-1", kHash); }
  // Lists the library names in the loader's own index order. The flavour prefix keeps apart a gcc
  // and a tcc library that share a file name.
  std::vector<std::string> indexed_names() {
    std::vector<std::string> v;
    for (int i = 0; i < overlay_loader_cache_count(); ++i) {
      const PsxOverlayCacheEntry* e = overlay_loader_cache_entry(i);
      v.push_back(std::string(e->flavour == 2 ? "gcc/" : "tcc/") + fs::path(e->path).filename().string());
    }
    return v;
  }
};

// Opens the fixture library directly, without the cache scan, hands it the table through
// overlay_init and reads back the pointer it kept. Then one callback is called through the table
// to prove that the bad-entry slot does its work.
TEST_F(OverlayLoader, LibraryReceivesTheCallbackTable) {
  init();
  // Libraries find callbacks by position, so this order is part of the ABI. Slot 7 is expected to
  // be null. A new callback needs a new row here, a larger array size and a larger bound in the
  // comparison loop; a size raised without a row would just expect null there.
  const void* want[46] = {
      (void*)overlay_dispatch_call_probed, (void*)overlay_ci_wrapper, (void*)overlay_ci_at_wrapper,
      (void*)psx_advance_cycles, (void*)gte_execute, (void*)psx_syscall, (void*)psx_unknown_dispatch, nullptr,
      (void*)psx_restore_state_escape, (void*)&g_psx_call_bail, (void*)&g_psx_bail_first,
      (void*)&g_psx_bail_resolved, (void*)psx_ws_backdrop_x, (void*)psx_ws_x_margin, (void*)psx_ws_sprite_tag,
      (void*)psx_ws_backdrop_value, (void*)psx_native_bad_entry, (void*)psx_cyc_load_word_slow,
      (void*)psx_cyc_load_half_slow, (void*)psx_cyc_load_byte, (void*)psx_cyc_lwc2_read, (void*)psx_icache_fetch_fn,
      (void*)psx_muldiv_set, (void*)psx_muldiv_stall, (void*)psx_mult_latency_s, (void*)psx_mult_latency_u,
      (void*)psx_gte_stall, (void*)psx_gte_read, (void*)psx_slice_block_impl, (void*)gte_read_data,
      (void*)gte_read_ctrl, (void*)gte_write_data, (void*)gte_write_ctrl, (void*)psx_rfe_mark_escape,
      (void*)psx_ws_player_x_bound, (void*)gte_precision_store_word, (void*)psx_ws_depth_bound,
      (void*)psx_ws_plane_nx, (void*)psx_ws_xclip_bound, (void*)psx_ws_cull_keep_result,
      (void*)psx_ws_aspect_cone_result, (void*)psx_ws_angle_widen, (void*)psx_game_text_native_ok,
      (const void*)&pgxp_hooks_table, (void*)psx_ws_screen_x_bound, (void*)psx_mod_function_entry};
  for (const char* cc : {"gcc", "tcc"}) {
    char err[256] = "";
    void* h = psx_overlay_posix_library_open(built(cc, {}).c_str(), err, sizeof err);
    ASSERT_NE(h, nullptr) << err;
    auto init_fn = reinterpret_cast<void (*)(PsxOverlayCallbacks*)>(psx_overlay_posix_library_symbol(h, "overlay_init"));
    auto table_fn = reinterpret_cast<const PsxOverlayCallbacks* (*)(void)>(
        psx_overlay_posix_library_symbol(h, "fixture_table"));
    ASSERT_TRUE(init_fn && table_fn);
    init_fn(&s_callbacks);
    const PsxOverlayCallbacks* got = table_fn();
    // Pointer identity is checked, not equal contents: the library must keep the loader's own
    // table and not a copy.
    ASSERT_EQ(got, &s_callbacks) << cc;
    // Viewing the struct as an array of pointers works only while each member is pointer-sized,
    // with no padding between members.
    const void* const* slots = reinterpret_cast<const void* const*>(got);
    for (int i = 0; i < 46; ++i) EXPECT_EQ(slots[i], want[i]) << cc << " slot " << i;
    // The symbol lookup uses the full address, segment bits included. The lazy entry index
    // differs: there 0x800A0000 and 0x000A0000 find the same rows.
    EXPECT_NE(psx_overlay_posix_library_entry(h, 0x80090000u), nullptr);
    EXPECT_EQ(psx_overlay_posix_library_entry(h, 0x00090000u), nullptr);  // func_00090000
    psx_overlay_posix_library_close(h);
  }
  int32_t owner = 0, pc = 0;
  uint64_t before = 0, after = 0;
  // The bad-entry count runs on for the whole process, so the test compares it before and after
  // instead of expecting 1. Outputs that are not wanted may be null.
  overlay_loader_bad_entry_stats(nullptr, nullptr, &before);
  g_native_bad_entry = 0;
  s_callbacks.native_bad_entry(nullptr, 0x80090000u, 0x80090010u);
  overlay_loader_bad_entry_stats(&owner, &pc, &after);
  EXPECT_EQ(after, before + 1);
  // The statistics come back as int32_t, where 0x80090000 is negative; the cast restores the guest
  // address before comparing.
  EXPECT_EQ(uint32_t(owner), 0x80090000u);
  EXPECT_EQ(uint32_t(pc), 0x80090010u);
  EXPECT_EQ(g_native_bad_entry, 1);
}

// Calls the sweep's per-file step directly, so each verdict shows up in the last message and in
// the counters: counters[0] counts rejected libraries and counters[1] kept ones.
TEST_F(OverlayLoader, SweepJudgesEachLibrary) {
  init();
  TempDir t;
  write_text(t / "00090000_00000001.so", "not an ELF file");
  struct Case {
    std::string cc;
    std::vector<std::string> defines;
    const char* message;  // %s: the path; null: kept, message untouched
  } cases[] = {
      {"gcc", {}, nullptr},
      {"tcc", {}, nullptr},
      {"gcc", {"FIXTURE_PAIR=0x1234ull"}, nullptr},
      {"tcc", {"FIXTURE_PAIR=0x1234ull"}, nullptr},
      {"gcc", {"FIXTURE_ABI=0x16"}, "ABI preflight rejecting %s: dll=0x16 runtime=0x17"},
      {"tcc", {"FIXTURE_ABI=0x16"}, "ABI preflight rejecting %s: dll=0x16 runtime=0x17"},
      {"gcc", {"FIXTURE_NO_ABI"}, "ABI preflight rejecting %s: dll=0x0 runtime=0x17"},
      {"tcc", {"FIXTURE_NO_ABI"}, "ABI preflight rejecting %s: dll=0x0 runtime=0x17"},
  };
  for (const Case& c : cases) {
    PsxOverlayCacheFile f{};
    std::snprintf(f.name, sizeof f.name, "00090000_00000001.so");
    std::snprintf(f.path, sizeof f.path, "%s", built(c.cc, c.defines).c_str());
    // A known message is planted first, so that a kept library can be shown to have logged
    // nothing.
    loader_log("before");
    int32_t counters[2] = {0, 0};
    posix_abi_sweep_file(&f, counters);
    if (!c.message) {
      EXPECT_STREQ(overlay_loader_last_msg(), "before") << c.cc;
      EXPECT_EQ(counters[0], 0);
      EXPECT_EQ(counters[1], 1);
    } else {
      char want[1024];
      std::snprintf(want, sizeof want, c.message, f.path);
      EXPECT_STREQ(overlay_loader_last_msg(), want) << c.cc;
      EXPECT_EQ(counters[0], 1);
      EXPECT_EQ(counters[1], 0);
    }
  }
  PsxOverlayCacheFile f{};
  std::snprintf(f.path, sizeof f.path, "%s", (t / "00090000_00000001.so").c_str());
  int32_t counters[2] = {0, 0};
  posix_abi_sweep_file(&f, counters);
  // The reason in the middle is the system loader's text, which differs between systems, so only
  // the fixed start and the path at the end are compared.
  const std::string msg = overlay_loader_last_msg(), prefix = "ABI preflight rejecting unloadable library: ";
  EXPECT_EQ(msg.substr(0, prefix.size()), prefix);
  // The 2 stands for the ": " before the path. A strictly greater length means that at least one
  // character of reason is present.
  EXPECT_GT(msg.size(), prefix.size() + std::strlen(f.path) + 2) << "a reason before the path";
  EXPECT_EQ(msg.substr(msg.size() - std::strlen(f.path) - 2), std::string(": ") + f.path);
  // The system loader's error normally names the file itself; equal first and last positions prove
  // that the path was not printed a second time.
  EXPECT_EQ(msg.find(f.path), msg.rfind(f.path)) << "the path once: " << msg;
  EXPECT_EQ(counters[0], 1);
}

// Follows one folder through three starts: with a reject, where no marker is written; without it,
// where the marker appears; and with a stale library added later, which the marker lets through.
TEST_F(OverlayLoader, SweepDropsRejectsAndMarksOnlyACleanFolder) {
  const fs::path gcc = tag_dir(root_, "gcc");
  const std::string fn = "F 80090000 0\nR 80090000 8\n";
  put_library(gcc, "00090000_00000001.so", built("gcc", {}), fn);
  put_library(gcc, "000A0000_00000002.so", built("gcc", {"FIXTURE_ABI=0x16"}), fn);
  init();
  // The summary is logged after the per-file rejection, so it is the message left standing.
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            "abi preflight: rejected 1 stale DLL(s), kept 1 in " + gcc.string());
  EXPECT_EQ(indexed_names(), std::vector<std::string>{"gcc/00090000_00000001.so"});
  // The marker's name holds the runtime ABI in eight hex digits, 0x17 giving 00000017. A runtime
  // with another ABI number would look for another name and not be misled by this one.
  EXPECT_FALSE(fs::exists(gcc / ".abi_00000017.ok"));
  EXPECT_TRUE(fs::exists(gcc / "000A0000_00000002.so"));  // left on disk

  fs::remove(gcc / "000A0000_00000002.so");
  init();
  EXPECT_TRUE(fs::exists(gcc / ".abi_00000017.ok"));
  EXPECT_EQ(fs::file_size(gcc / ".abi_00000017.ok"), 0u);

  // A marked folder is never swept again: a stale library stays indexed.
  put_library(gcc, "000B0000_00000003.so", built("tcc", {"FIXTURE_ABI=0x16"}), fn);
  loader_log("before");
  init();
  // No message at all means that no sweep ran: the added library has ABI 0x16 and would have been
  // rejected.
  EXPECT_STREQ(overlay_loader_last_msg(), "before");
  EXPECT_EQ(overlay_loader_cache_count(), 2);
}

TEST_F(OverlayLoader, IndexesBothFlavoursGccFirst) {
  const fs::path gcc = tag_dir(root_, "gcc"), tcc = tag_dir(root_, "tcc");
  // Two functions of one library on page 0x90 (two links), the first with
  // two ranges on that page (one link).
  put_library(gcc, "00090000_00000001.so", built("gcc", {}),
              "F 80090000 0\nR 80090000 8\nR 80090100 8\nF 80090200 0\nR 80090200 1000\n");
  put_library(gcc, "000A0000_00000002.so", built("gcc", {}), "F 800A0000 0\nR 800A0000 10\n");
  put_library(tcc, "000A0000_00000002.so", built("tcc", {}), "F 800A0000 0\nR 800A0000 10\n");
  put_library(tcc, "000B0000_00000003.so", built("tcc", {}), "");  // no manifest
  init();
  std::vector<std::string> names = indexed_names();
  ASSERT_EQ(names.size(), 4u);
  // Directory order is unspecified, so each half is sorted separately. Sorting the whole list
  // would hide a tcc entry placed before a gcc one.
  std::sort(names.begin(), names.begin() + 2);
  std::sort(names.begin() + 2, names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gcc/00090000_00000001.so", "gcc/000A0000_00000002.so",
                                             "tcc/000A0000_00000002.so", "tcc/000B0000_00000003.so"}));
  // Rows are counted per F line: two from the first library, one from each copy of 000A0000, none
  // from the library without a manifest.
  EXPECT_EQ(overlay_loader_lazy_manifest_count(), 4);
  EXPECT_EQ(overlay_loader_lazy_manifest_overflow(), 0);
  int32_t rows[8];
  // Pages are 4 KiB, so 0x80090000 falls on page 0x90. The function with two ranges there appears
  // once, not twice.
  ASSERT_EQ(overlay_loader_lazy_page_rows(0x90, rows, 8), 2);
  EXPECT_EQ(overlay_loader_lazy_row(rows[0])->manifest.entry, 0x80090000u);
  EXPECT_EQ(overlay_loader_lazy_row(rows[1])->manifest.entry, 0x80090200u);
  EXPECT_EQ(overlay_loader_lazy_page_rows(0x91, rows, 8), 1);  // 0x80090200 + 0x1000 runs onto page 0x91
  EXPECT_EQ(overlay_loader_lazy_page_rows(0xA0, rows, 8), 2);  // one per flavour
  // A link joins one row to one page: one for the first function, two for the second (pages 0x90
  // and 0x91) and one for each copy of 000A0000, which makes 5.
  EXPECT_EQ(overlay_loader_lazy_link_count(), 5);
  EXPECT_EQ(overlay_loader_lazy_entry_rows(0x800A0000u, rows, 8), 2);
  EXPECT_EQ(overlay_loader_lazy_entry_rows(0x000A0000u, rows, 8), 2);
  // 0x80090100 starts a range but has no F line, so it is not an entry.
  EXPECT_EQ(overlay_loader_lazy_entry_rows(0x80090100u, rows, 8), 0);
  for (int i = 0; i < overlay_loader_cache_count(); ++i) {
    const PsxOverlayCacheEntry* e = overlay_loader_cache_entry(i);
    const std::string name = fs::path(e->path).filename().string();
    if (name == "000B0000_00000003.so") {
      EXPECT_EQ(e->has_manifest, 0);
      EXPECT_EQ(e->funcs, 0);
    } else if (name == "00090000_00000001.so") {
      EXPECT_EQ(e->funcs, 2);
      EXPECT_EQ(e->indexed, 2);
      EXPECT_EQ(e->region, 0x00090000u);
    }
  }
  EXPECT_EQ(overlay_loader_is_candidate(0x80090000u), 1);
  EXPECT_EQ(overlay_loader_is_candidate(0x00090200u), 1);
  // 0x80090004 lies inside the first function's range, yet only an entry makes a candidate. The
  // next address is not even word-aligned.
  EXPECT_EQ(overlay_loader_is_candidate(0x80090004u), 0);
  EXPECT_EQ(overlay_loader_is_candidate(0x80090002u), 0);
}

// Puts real code in guest RAM with a manifest whose CRC fits it, then checks which addresses the
// row answers for and when its match is computed anew.
TEST_F(OverlayLoader, LazyRowsMatchRamByCrcAndSlots) {
  TempDir t;
  write_file(t / "bios.bin", make_bios(5));
  memory_init((t / "bios.bin").c_str());
  uint8_t* ram = memory_get_ram_ptr();
  // addiu v0,a0,1 ; jr ra ; nop
  const uint32_t code[3] = {0x24820001u, 0x03E00008u, 0x00000000u};
  std::memcpy(ram + 0x90000, code, sizeof code);
  // The CRC is taken over the same 12 bytes that the manifest's R line covers (length C); if the
  // two differed, the row would never match.
  const uint32_t crc = crc32_compute(code, sizeof code);
  char manifest[96];
  std::snprintf(manifest, sizeof manifest, "F 80090000 %08X\nR 80090000 C\n", crc);
  put_library(tag_dir(root_, "gcc"), "00090000_00000001.so", built("gcc", {}), manifest);
  init();
  ASSERT_EQ(overlay_loader_lazy_manifest_count(), 1);
  EXPECT_EQ(lazy_is_loadable(0, 0x00090000u, 0x80090000u, 1), 1);
  EXPECT_EQ(lazy_is_loadable(0, 0x00090000u, 0x80090008u, 1), 1);  // inside the range
  EXPECT_EQ(lazy_is_loadable(0, 0x000A0000u, 0x80090000u, 1), 0);  // another region
  EXPECT_EQ(lazy_is_loadable(0, 0x00090000u, 0x8009000Cu, 1), 0);  // past the range
  EXPECT_EQ(overlay_loader_lazy_row(0)->match_state, 0);
  ram[0x90004] ^= 1;  // the bus is bypassed: the generation shortcut still answers
  EXPECT_EQ(lazy_man_matches(0), 1);
  // The byte flip above already left 0x03E00009 in RAM, and this writes that same value. No byte
  // changes; what changes is that the write goes through the bus and moves the generation on,
  // which forces a new CRC and reveals the mismatch.
  psx_write_word(0x80090004u, 0x03E00008u ^ 1u);
  EXPECT_EQ(lazy_man_matches(0), 0);
  EXPECT_EQ(overlay_loader_lazy_row(0)->match_state, 1);
  // A failed match is not final: writing the right word back moves the generation again and the
  // row matches once more.
  psx_write_word(0x80090004u, 0x03E00008u);
  EXPECT_EQ(lazy_man_matches(0), 1);
}

// Sets one switch at a time and compares the message it leaves. The last two rows show that "0"
// and an empty value count as off, while a word such as "yes" counts as on.
TEST_F(OverlayLoader, SwitchMessages) {
  struct Case {
    const char* var;
    const char* value;
    const char* message;
  } cases[] = {
      {"PSX_NATIVE_BLOCK", "0x80091A2C, 0x80091A2C 12",
       "PSX_NATIVE_BLOCK seeded 2 native-block entries from '0x80091A2C, 0x80091A2C 12'"},
      {"PSX_NATIVE_BLOCK", "0x80091A2Cxyz", "PSX_NATIVE_BLOCK seeded 1 native-block entry from '0x80091A2Cxyz'"},
      {"PSX_OVERLAY_NATIVE_OFF", "1", "PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot"},
      {"PSX_OVERLAY_IRQ_SUPPRESS", "yes",
       "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot"},
      {"PSX_OVERLAY_IRQ_RATELIMIT", "0", "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 1 call(s)"},
      {"PSX_OVERLAY_IRQ_RATELIMIT", "0x10",
       "PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every 16 call(s)"},
      {"PSX_OVERLAY_IRQ_BUDGET", "2000",
       "PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every 2000 guest cycle(s)"},
      {"PSX_OVERLAY_IRQ_NO_CDROM", "1",
       "PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed"},
      {"PSX_OVERLAY_IRQ_DEFER_CDROM", "1",
       "PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred"},
      {"PSX_OVERLAY_IRQ_POST_PUMP", "1",
       "PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled"},
      {"PSX_OVERLAY_DIFF", "1", "PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot"},
      {"PSX_OVERLAY_DIFF_ADDR", "0x80091a2c", "PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x80091A2C"},
      {"PSX_OVERLAY_NATIVE_OFF", "0", "before"},
      {"PSX_OVERLAY_IRQ_SUPPRESS", "", "before"},
  };
  for (const Case& c : cases) {
    setenv(c.var, c.value, 1);
    loader_log("before");
    init();
    EXPECT_STREQ(overlay_loader_last_msg(), c.message) << c.var << "=" << c.value;
    // Each start reads the environment afresh, so a switch left set would also speak up in the
    // later rows.
    unsetenv(c.var);
  }
  setenv("PSX_NATIVE_BLOCK", "0x80091A2C, 0x80091A2C 12", 1);
  init();
  uint32_t list[4] = {};
  ASSERT_EQ(overlay_loader_native_block_list(list, 4), 2);
  // Entries are stored without the segment bits, 0x80091A2C becoming 0x00091A2C, and decimal 12 is
  // 0xC.
  EXPECT_EQ(list[0], 0x00091A2Cu);
  EXPECT_EQ(list[1], 0x0000000Cu);
  // Suppression wins over the rate limit, which is then not read.
  setenv("PSX_OVERLAY_IRQ_SUPPRESS", "1", 1);
  setenv("PSX_OVERLAY_IRQ_RATELIMIT", "5", 1);
  init();
  // PSX_NATIVE_BLOCK is still set here, but its message comes earlier and is overwritten. A
  // rate-limit message in this place would mean that the limit had been read after all.
  EXPECT_STREQ(overlay_loader_last_msg(), "PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  EXPECT_EQ(g_overlay_loader_active, 1);
}

// An empty root is an ordinary start with nothing indexed. The warning is for the other case,
// where libraries exist but under a tag this build does not read.
TEST_F(OverlayLoader, TagMismatchWarningAndMissingCache) {
  init();
  EXPECT_EQ(overlay_loader_cache_count(), 0);
  EXPECT_EQ(overlay_loader_lazy_manifest_count(), 0);
  const fs::path other = tag_dir(root_, "tcc", "cg10_12345678_gc0000abcd_f0");
  put_library(other, "00090000_00000001.so", built("tcc", {}), "F 80090000 0\nR 80090000 8\n");
  init();
  EXPECT_EQ(overlay_loader_cache_count(), 0);
  // The whole message: the buffer is not cut at 256 characters.
  EXPECT_EQ(std::string(overlay_loader_last_msg()),
            std::string("*** OVERLAY CACHE HASH MISMATCH: this build reads tcc/") + kTag +
                " but shards exist under tcc/cg10_12345678_gc0000abcd_f0. The autocompile is writing to a DIFFERENT "
                "codegen/config hash than this runtime reads -> ALL overlays run INTERPRETED (slow). Fix "
                "overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS build's framework.");
}

TEST_F(OverlayLoader, InventoryLines) {
  const fs::path gcc = tag_dir(root_, "gcc");
  put_library(gcc, "00090000_00000001.so", built("gcc", {}), "F 80090000 0\nR 80090000 8\nF 80090010 0\nR 80090010 8\n");
  // The mark is a separate file with the library's stem; its presence adds "BIOS-resident" to the
  // inventory line.
  write_text(gcc / "00090000_00000001.resident", "tarnwheel bios resident shard v1\n");
  setenv("PSX_OVERLAY_CACHE_INVENTORY", "1", 1);
  // Capture has to begin before init, as the lines are printed during the scan. The exact
  // comparison also proves that nothing else reaches stderr.
  testing::internal::CaptureStderr();
  init();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "overlay cache scan: 1 shared library file(s) indexed [arch=linux-x64]\n"
            "  [0] 00090000_00000001.so (region=0x00090000, functions=2, BIOS-resident)\n");
  setenv("PSX_OVERLAY_CACHE_INVENTORY", "0", 1);
  testing::internal::CaptureStderr();
  init();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A library is opened (and so runs its initialisers) only when it and its
// folders belong to this user and nobody else may write them.
TEST_F(OverlayLoader, RefusesFilesAndFoldersOthersControl) {
  const fs::path gcc = tag_dir(root_, "gcc");
  // The library creates this file from its load-time initialiser, so the file's existence tells
  // whether the library was opened, whatever the loader logs.
  const fs::path mark = root_.path() / "loaded";
  const fs::path lib = built("gcc", {"FIXTURE_LOAD_MARK=\"" + mark.string() + "\""});
  const std::string fn = "F 80090000 0\nR 80090000 8\n";
  struct Case {
    const char* what;
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {"library owned by another user",
       [&] { ASSERT_EQ(chown((gcc / "00090000_00000001.so").c_str(), 65534, 65534), 0); },
       "refusing overlay library: is owned by another user: " + (gcc / "00090000_00000001.so").string()},
      {"group-writable library", [&] { fs::permissions(gcc / "00090000_00000001.so", fs::perms::group_write, fs::perm_options::add); },
       "refusing overlay library: is writable by group or others: " + (gcc / "00090000_00000001.so").string()},
      {"world-writable tag folder", [&] { fs::permissions(gcc, fs::perms::others_write, fs::perm_options::add); },
       "refusing overlay cache folder: is writable by group or others: " + gcc.string()},
      {"cache root owned by another user", [&] { ASSERT_EQ(chown(root_.str().c_str(), 65534, 65534), 0); },
       "refusing overlay cache folder: is owned by another user: " + root_.str()},
  };
  for (const Case& c : cases) {
    // A new copy for each case, since the previous round changed the owner or mode of the last one
    // and then deleted it.
    put_library(gcc, "00090000_00000001.so", lib, fn);
    c.make();
    init();
    EXPECT_EQ(std::string(overlay_loader_last_msg()), c.message) << c.what;
    EXPECT_EQ(overlay_loader_cache_count(), 0) << c.what;
    EXPECT_FALSE(fs::exists(mark)) << c.what << ": the library was opened";
    EXPECT_FALSE(fs::exists(gcc / ".abi_00000017.ok")) << c.what;
    // Back to a trusted tree.
    ASSERT_EQ(chown(root_.str().c_str(), getuid(), getgid()), 0);
    fs::permissions(gcc, fs::perms::others_write, fs::perm_options::remove);
    fs::remove(gcc / "00090000_00000001.so");
  }
  // The counter-check: the same library in an unaltered tree is indexed and leaves its mark, so
  // the missing mark above really meant that it was not opened.
  put_library(gcc, "00090000_00000001.so", lib, fn);
  init();
  EXPECT_EQ(overlay_loader_cache_count(), 1);
  EXPECT_TRUE(fs::exists(mark));  // the sweep opened the trusted one
}

// Refusals under a long cache path keep their reason and name the path once.
TEST_F(OverlayLoader, ARefusalGivesItsReasonFirstAndTheWholePathOnce) {
  TempDir base;
  fs::path deep = base.path();
  while (deep.string().size() < 440) deep /= std::string(60, 'd');
  // Built by hand in the layout root, game, flavour, platform, tag, because tag_dir takes a
  // TempDir and the root here lies deep below one.
  const fs::path gcc = deep / "GAME-1" / "gcc" / "linux-x64" / kTag;
  fs::create_directories(gcc);
  const fs::path lib = gcc / "00090000_00000001.so";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"group-writable library", [&] { fs::permissions(lib, fs::perms::group_write, fs::perm_options::add); },
       "refusing overlay library: is writable by group or others: "},
      {"world-writable tag folder", [&] { fs::permissions(gcc, fs::perms::others_write, fs::perm_options::add); },
       "refusing overlay cache folder: is writable by group or others: "},
      // The sweep's own file step: its summary line follows at start-up.
      {"unloadable library",
       [&] {
         write_text(lib, "not an ELF file");
         PsxOverlayCacheFile f{};
         std::snprintf(f.path, sizeof f.path, "%s", lib.c_str());
         int32_t counters[2] = {0, 0};
         posix_abi_sweep_file(&f, counters);
       },
       "ABI preflight rejecting unloadable library: "},
  };
  for (const auto& c : cases) {
    put_library(gcc, lib.filename().string(), built("gcc", {}), "F 80090000 0\nR 80090000 8\n");
    // Permission changes must be in place before start-up to be noticed. The sweep case goes the
    // other way round: start-up runs on a sound library, and the direct call afterwards leaves its
    // own message as the last.
    if (c.reason.rfind("ABI", 0) != 0) {
      c.make();
      overlay_loader_init(deep.c_str(), "GAME-1", kHash);
    } else {
      overlay_loader_init(deep.c_str(), "GAME-1", kHash);
      c.make();
    }
    const std::string msg = overlay_loader_last_msg();
    // The reason's wording decides which path must be named: the tag folder for a folder refusal,
    // otherwise the library.
    const std::string at_fault = c.reason.find("folder") != std::string::npos ? gcc.string() : lib.string();
    // Guards the set-up: with a short path the checks below would pass without testing long
    // messages.
    EXPECT_GT(at_fault.size(), 500u);
    EXPECT_EQ(msg.substr(0, c.reason.size()), c.reason) << c.what << ": " << msg;
    EXPECT_EQ(msg.substr(msg.size() - at_fault.size()), at_fault) << c.what << ": the whole path: " << msg;
    EXPECT_EQ(msg.find(at_fault), msg.rfind(at_fault)) << c.what << ": the path once: " << msg;
    fs::permissions(gcc, fs::perms::others_write, fs::perm_options::remove);
    fs::remove(lib);
  }
}

TEST_F(OverlayLoader, ScanChangesNoCacheFile) {
  const fs::path gcc = tag_dir(root_, "gcc");
  put_library(gcc, "00090000_00000001.so", built("gcc", {}), "F 80090000 0\nR 80090000 8\n");
  // The two rejected libraries also keep the sweep from writing its marker, which would otherwise
  // show up as a new file in the snapshot.
  put_library(gcc, "000A0000_00000002.so", built("gcc", {"FIXTURE_ABI=0x16"}), "garbage\n");
  write_text(gcc / "000B0000_00000003.so", "not an ELF file");
  // Maps each regular file to its size and contents, so an added, removed or altered file makes
  // the maps differ. A rewrite with identical bytes is not noticed.
  auto snapshot = [&] {
    std::map<std::string, std::pair<uintmax_t, std::string>> m;
    for (const auto& e : fs::recursive_directory_iterator(root_.path()))
      if (e.is_regular_file()) m[e.path().string()] = {e.file_size(), read_text(e.path())};
    return m;
  };
  const auto before = snapshot();
  init();
  init();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(overlay_loader_cache_count(), 1);
}

}  // namespace
