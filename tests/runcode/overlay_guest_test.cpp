// Native overlay execution end to end: a guest program built with the MIPS
// cross toolchain copies two functions above the region floor and calls
// them through the stand-in's dispatch, a root counter interrupting it, and
// fixture libraries built with gcc and tcc implement them. The native run
// must leave RAM and registers as the interpreted run does, and go back to
// the interpreter exactly while RAM does not hold the library's bytes.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/timers.h"
#include "core/machine/traps.h"
#include "runcode/overlay_loader.h"
#include "standin/standin.h"
#include "tests/runcode/interp_machine.h"
#include "tests/runcode/overlay_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLoad = 0x80010000u, kReturn = 0x80170000u, kOut = 0x80180000u;
constexpr uint32_t kFn = 0x800A0000u, kSelf = 0x800A1000u;
constexpr uint32_t kRamSize = 0x200000u;

struct Program {
  Bytes image;
  uint32_t handler = 0, fn_crc = 0, fn_size = 0, self_crc = 0, self_size = 0;
  uint32_t fn_at = 0, self_at = 0;  // offsets of the two functions in the image
  bool built = false;
};

// A guest program built with the cross toolchain, with its two functions
// to copy (symbols first, first_end, second, second_end); false on failure.
bool build_program(const fs::path& dir, const char* source, const char* const names[4], Program* p) {
  std::string log;
  const fs::path elf = dir / "prog.elf", bin = dir / "prog.bin";
  if (run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                   (dir / "prog.exe").string(), "--elf", elf.string(),
                   (source_dir() / "tests/guest" / source).string()},
                  &log) != 0 ||
      run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss", elf.string(), bin.string()},
                  &log) != 0 ||
      run_program({"mipsel-linux-gnu-nm", elf.string()}, &log) != 0) {
    ADD_FAILURE() << log;
    return false;
  }
  std::map<std::string, uint32_t> sym;
  std::istringstream lines(log);
  std::string addr, kind, name;
  while (lines >> addr >> kind >> name) sym[name] = uint32_t(std::stoull(addr, nullptr, 16));
  p->image = read_file(bin);
  const auto bytes_of = [&](const char* from, const char* to, uint32_t* size) {
    *size = sym[to] - sym[from];
    return crc32_compute(p->image.data() + (sym[from] - kLoad), *size);
  };
  p->fn_crc = bytes_of(names[0], names[1], &p->fn_size);
  p->self_crc = bytes_of(names[2], names[3], &p->self_size);
  p->handler = sym["irq_handler"];
  p->fn_at = sym[names[0]] - kLoad;
  p->self_at = sym[names[2]] - kLoad;
  return sym["_start"] == kLoad && p->handler != 0;
}

// The guest program, built once per process.
const Program& program() {
  static TempDir dir;
  static Program p;
  static bool tried = false;
  if (tried) return p;
  tried = true;
  static const char* const names[4] = {"ovl_fn", "ovl_fn_end", "ovl_self", "ovl_self_end"};
  p.built = build_program(dir.path(), "overlay_copy.c", names, &p) && p.fn_size == 32 && p.self_size == 20;
  EXPECT_TRUE(p.built);
  return p;
}

// The program with two polling loops to copy: one on root counter 0, one
// on a flag the interrupt handler sets.
const Program& poll_program() {
  static TempDir dir;
  static Program p;
  static bool tried = false;
  if (tried) return p;
  tried = true;
  static const char* const names[4] = {"ovl_timer", "ovl_timer_end", "ovl_flag", "ovl_flag_end"};
  p.built = build_program(dir.path(), "overlay_poll.c", names, &p) && p.fn_size == 40 && p.self_size == 24;
  EXPECT_TRUE(p.built) << p.fn_size << " " << p.self_size;
  return p;
}

// A manifest for the two copies; crc_xor spoils both CRCs.
std::string manifest(uint32_t crc_xor = 0) {
  const Program& p = program();
  char m[160];
  std::snprintf(m, sizeof m, "F %08X %08X\nR %08X %X\nF %08X %08X\nR %08X %X\n", kFn, p.fn_crc ^ crc_xor, kFn,
                p.fn_size, kSelf, p.self_crc ^ crc_xor, kSelf, p.self_size);
  return m;
}

std::string b64_of(const Bytes& window) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < window.size(); i += 3) {
    const uint32_t v = uint32_t(window[i]) << 16 | uint32_t(i + 1 < window.size() ? window[i + 1] : 0) << 8 |
                       uint32_t(i + 2 < window.size() ? window[i + 2] : 0);
    b64 += kB64[v >> 18 & 63];
    b64 += kB64[v >> 12 & 63];
    b64 += i + 1 < window.size() ? kB64[v >> 6 & 63] : '=';
    b64 += i + 2 < window.size() ? kB64[v & 63] : '=';
  }
  return b64;
}

// A capture file of one window (its last 4 bytes the guard) with these
// entries dispatched.
std::string capture_json(uint32_t at, const Bytes& window, const std::vector<uint32_t>& entries) {
  std::string pcs = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    char one[16];
    std::snprintf(one, sizeof one, "\"0x%08X\"", entries[i]);
    pcs += (i ? ", " : "") + std::string(one);
  }
  pcs += "]";
  char head[200];
  std::snprintf(head, sizeof head,
                "    \"load_addr\": \"0x%08X\",\n    \"size\": %zu,\n    \"guard_bytes\": 4,\n"
                "    \"region_floor\": \"0x00098000\",\n",
                at, window.size());
  return "[\n  {\n    \"schema\": \"tarnwheel overlay capture v2\",\n" + std::string(head) + "    \"bytes_b64\": \"" +
         b64_of(window) + "\",\n    \"executed_pcs\": [],\n    \"dispatch_entry_pcs\": " + pcs +
         ",\n    \"function_entry_pcs\": [],\n    \"seeds\": " + pcs + "\n  }\n]\n";
}

// The capture file the runtime would write for the two copies: one window
// from the first copy's page to past the second, its guard word, both
// entries dispatched. A window loaded elsewhere moves with its entries;
// floor is the region floor the file records (none: a file from before
// windows carried it).
std::string capture_file(uint32_t at = kFn, const char* floor = nullptr, const Program& p = program(),
                         uint32_t second = 0x1000) {
  Bytes window(0x2000 + 4, 0);
  std::memcpy(window.data(), p.image.data() + p.fn_at, p.fn_size);
  std::memcpy(window.data() + second, p.image.data() + p.self_at, p.self_size);
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  for (size_t i = 0; i < window.size(); i += 3) {
    const uint32_t v = uint32_t(window[i]) << 16 | uint32_t(i + 1 < window.size() ? window[i + 1] : 0) << 8 |
                       uint32_t(i + 2 < window.size() ? window[i + 2] : 0);
    b64 += kB64[v >> 18 & 63];
    b64 += kB64[v >> 12 & 63];
    b64 += i + 1 < window.size() ? kB64[v >> 6 & 63] : '=';
    b64 += i + 2 < window.size() ? kB64[v & 63] : '=';
  }
  char head[160], pcs[64];
  std::snprintf(head, sizeof head, "    \"load_addr\": \"0x%08X\",\n    \"size\": 8196,\n    \"guard_bytes\": 4,\n", at);
  std::snprintf(pcs, sizeof pcs, "[\"0x%08X\", \"0x%08X\"]", at, at + second);
  const std::string recorded = floor ? std::string("    \"region_floor\": \"") + floor + "\",\n" : "";
  return "[\n  {\n    \"schema\": \"tarnwheel overlay capture v2\",\n" + std::string(head) + recorded +
         "    \"bytes_b64\": \"" + b64 + "\",\n    \"executed_pcs\": [],\n    \"dispatch_entry_pcs\": " + pcs +
         ",\n    \"function_entry_pcs\": [],\n    \"seeds\": " + pcs + "\n  }\n]\n";
}

const fs::path kToolchain = fs::path(TARNWHEEL_BINARY_DIR) / "overlay_toolchain";

// The overlay compile command as the program builds it, for a capture store
// and a cache folder; its exit status, output in *log.
int compile_overlays(const fs::path& store, const fs::path& toml, const fs::path& cache, const std::string& compiler,
                     std::string* log) {
  std::vector<std::string> argv = {(kToolchain / "python/bin/python3").string(),
                                   (kToolchain / "compile_overlays.py").string(),
                                   "--captures", store.string(), "--game-toml", toml.string(),
                                   "--vantleiler", (kToolchain / "tarnwheel-game").string(),
                                   "--runtime-include", (kToolchain / "include").string(),
                                   "--project-root", kToolchain.string(), "--out-dir", cache.string(),
                                   "--compiler", compiler};
  if (compiler == "tcc") {
    argv.push_back("--tcc");
    argv.push_back((kToolchain / "tcc/tcc").string());
  }
  return run_program(argv, log);
}

// Every file under a folder with its bytes, to show a tree did not change.
std::map<std::string, Bytes> tree(const fs::path& root) {
  std::map<std::string, Bytes> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
    out[it->path().string()] = it->is_regular_file() ? read_file(it->path()) : Bytes{};
  return out;
}

// The configuration hash of the one tag folder under a cache's flavour.
uint32_t tag_hash(const fs::path& cache, const std::string& flavour) {
  uint32_t hash = 0;
  int tags = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(cache / "GAME-1" / flavour / "linux-x64", ec)) {
    unsigned version = 0, codegen = 0, config = 0, f = 9;
    if (std::sscanf(e.path().filename().c_str(), "cg%u_%08x_gc%08x_f%u", &version, &codegen, &config, &f) == 4) {
      hash = config;
      ++tags;
    }
  }
  EXPECT_EQ(tags, 1);
  return hash;
}

// Calls the library at path made so far (0 when it was never loaded).
uint32_t library_calls(const fs::path& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return 0;
  auto calls = reinterpret_cast<uint32_t (*)()>(dlsym(h, "fixture_calls"));
  const uint32_t n = calls ? calls() : 0;
  dlclose(h);
  return n;
}

struct Counts {
  uint64_t native = 0, interpreted = 0, stale = 0, fast = 0;
  int32_t revalidations = 0;
  uint32_t rehashes = 0, misses = 0, selfmod = 0;
};
Counts counts() {
  Counts c;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &c.native, &c.interpreted, &c.stale, nullptr, nullptr,
                              nullptr, nullptr, &c.revalidations);
  overlay_loader_get_reload_debug(nullptr, &c.selfmod, nullptr, nullptr, nullptr, &c.rehashes, &c.misses, nullptr);
  c.fast = overlay_loader_gen_fastpath();
  return c;
}

class OverlayGuest : public ::testing::Test {
 protected:
  TempDir dir_, root_;
  CPUState cpu{};
  PsxBiosImage image_{};
  PsxBiosBackend record_{};
  StandinImageId id_{};
  const PsxBiosBackend* registry_[1] = {&record_};
  std::vector<uint8_t> ram_;
  CPUState regs_{};

  void SetUp() override {
    for (const char* tool : {"mipsel-linux-gnu-gcc", "gcc", "tcc"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " not installed";
    ASSERT_TRUE(program().built);
    g_overlay_loader_active = 0;
  }
  void TearDown() override {
    g_overlay_loader_active = 0;
    g_psx_icache_active = 0;
    psx_bios_registry_set(nullptr, 0);
    psx_bios_active = nullptr;
    psx_irq_set_cause_ptr(nullptr);
    memory_set_sr_ptr(nullptr);
    g_psx_dispatch_depth = 0;
  }

  // A fresh machine with the program in RAM, the exception vector pointing
  // at its handler, interrupts enabled in SR and the root counters live.
  void boot(const Program& p = program()) {
    const Bytes rom = make_bios(5);
    write_file(dir_ / "rom.bin", rom);
    interp_machine_reset(cpu, dir_ / "rom.bin");
    interrupts_init();
    timers_init();
    psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
    interrupt_check_reload_switches();
    standin_image_id(rom.data(), rom.size(), &id_);
    standin_make_backend(&id_, "overlay-guest", 0, &image_, &record_);
    psx_bios_registry_set(registry_, 1);
    ASSERT_EQ(psx_bios_activate(&record_), 1);
    g_overlay_region_floor = 0x98000u;
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), p.image.data(), p.image.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(p.image.size()) + 0x1000);
    const uint32_t vector[] = {0x3C1A0000u | ((p.handler + 0x8000u) >> 16), 0x275A0000u | (p.handler & 0xFFFFu),
                               0x03400008u, 0};
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(0x80000080u + 4 * i, vector[i]);
    cpu.cop0[PSX_COP0_SR] = 0x401;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
  }
  void run() {
    standin_dispatch_call(&cpu, kLoad, kReturn);
    ASSERT_EQ(cpu.pc, 0u) << "the program returned";
    ASSERT_EQ(g_psx_call_bail, 0);
    EXPECT_NE(out(0), 0u) << "the root counter interrupted the program";
  }
  uint32_t out(int i) { return psx_read_word(kOut + 4u * uint32_t(i)); }

  // The interpreted run everything native is held to.
  void reference() {
    boot();
    run();
    ram_.assign(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
    regs_ = cpu;
  }
  // RAM and registers as the reference left them; the handler's count and
  // k0/k1 depend on when the interrupts came, which native code moves.
  void expect_same_as_reference() {
    const uint8_t* ram = memory_get_ram_ptr();
    int shown = 0;
    for (uint32_t a = 0; a < kRamSize; a += 4) {
      if (a == (kOut & 0x1FFFFF)) continue;
      if (std::memcmp(ram + a, ram_.data() + a, 4) != 0 && shown++ < 8) {
        ADD_FAILURE() << "RAM differs at 0x" << std::hex << a;
      }
    }
    for (int r = 0; r < 32; ++r) {
      if (r == 26 || r == 27) continue;
      EXPECT_EQ(cpu.gpr[r], regs_.gpr[r]) << "r" << r;
    }
    EXPECT_EQ(cpu.hi, regs_.hi);
    EXPECT_EQ(cpu.lo, regs_.lo);
  }
  void start_loader() { overlay_loader_init(root_.str().c_str(), "GAME-1", kOverlayTestHash); }
};

TEST_F(OverlayGuest, NativeWhileRamHoldsTheLibrarysBytesAndTheSameResultAsInterpreted) {
  reference();
  {
    // What the program computed, from its own words.
    uint32_t s = 0, acc = 0;
    for (uint32_t i = 0; i < 200; ++i) {
      const uint32_t v = (((i + 3) << 2) ^ i);
      acc += v;
      s = s * 7 + v;
    }
    EXPECT_EQ(out(1), s);
    EXPECT_EQ(out(2), acc);
    EXPECT_EQ(out(3), ((7u + 5) << 2) ^ 7u) << "the rewritten word ran";
    EXPECT_EQ(out(5), ((7u + 3) << 2) ^ 7u);
    EXPECT_EQ(out(8), 0x5678u);
  }
  const fs::path lib = overlay_tag_dir(root_, "gcc") / "000A0000_00000001.so";
  overlay_put_library(lib.parent_path(), lib.filename().string(),
                      overlay_fixture_library("gcc", {}, "overlay_guest_lib.c"), manifest());
  boot();
  start_loader();
  run();
  expect_same_as_reference();

  const Counts c = counts();
  // 200 calls in the loop, the restored word twice, ovl_self once: the
  // rewritten word and the self-storing function's second call interpreted.
  EXPECT_EQ(c.native, 203u) << overlay_loader_last_msg();
  EXPECT_EQ(library_calls(lib), 203u);
  EXPECT_EQ(c.rehashes, 2u) << "the rewrite and the restore; every other call on the generation fast path";
  EXPECT_EQ(c.misses, 1u);
  EXPECT_EQ(c.stale, 1u);
  EXPECT_EQ(c.revalidations, 1);
  EXPECT_EQ(c.fast, 202u) << "the loop, the call without writes, ovl_self's first";
  EXPECT_EQ(c.selfmod, 1u);
  EXPECT_STREQ(overlay_loader_last_msg(), "blacklist self-mod entry 0x000A1000 (write 0x000A1010)");
  EXPECT_EQ(overlay_loader_native_inprogress(), 0u);
  EXPECT_EQ(overlay_loader_call_unit_depth(), 0);
  uint64_t unit = 0, held = 0, no_irq = 0, sr = 0, delivery = 0, entered = 0;
  overlay_loader_get_ci_skip_diag(&unit, &held, &no_irq, &sr, &delivery, &entered);
  EXPECT_GT(entered, 0u) << "interrupts were delivered from inside native code " << unit << " " << held << " "
                         << no_irq << " " << sr << " " << delivery;
}

TEST_F(OverlayGuest, GccRunsFirstAndTccWhenGccsCrcIsWrong) {
  reference();
  const struct {
    const char* what;
    uint32_t gcc_xor;
    uint32_t gcc_calls, tcc_calls;
  } cases[] = {
      {"both right", 0, 203, 0},
      {"gcc wrong", 1, 0, 203},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path gcc = overlay_tag_dir(root, "gcc") / "000A0000_00000001.so";
    const fs::path tcc = overlay_tag_dir(root, "tcc") / "000A0000_00000001.so";
    overlay_put_library(gcc.parent_path(), gcc.filename().string(),
                        overlay_fixture_library("gcc", {}, "overlay_guest_lib.c"), manifest(c.gcc_xor));
    overlay_put_library(tcc.parent_path(), tcc.filename().string(),
                        overlay_fixture_library("tcc", {}, "overlay_guest_lib.c"), manifest());
    boot();
    overlay_loader_init(root.str().c_str(), "GAME-1", kOverlayTestHash);
    run();
    expect_same_as_reference();
    EXPECT_EQ(library_calls(gcc), c.gcc_calls) << c.what;
    EXPECT_EQ(library_calls(tcc), c.tcc_calls) << c.what;
  }
}

TEST_F(OverlayGuest, CapturedCodeCompiledByTheOverlayCompilerRunsNativelyWithTheInterpretersResult) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  reference();
  for (const std::string compiler : {"tcc", "gcc"}) {
    SCOPED_TRACE(compiler);
    TempDir root;
    write_text(dir_ / "caps.json", capture_file());
    write_text(dir_ / "game.toml", "[game]\nid = \"GAME-1\"\n");
    std::string log;
    ASSERT_EQ(compile_overlays(dir_ / "caps.json", dir_ / "game.toml", root.path(), compiler, &log), 0) << log;
    EXPECT_NE(log.find("overlay library 000A0000_"), std::string::npos) << log;
    EXPECT_NE(log.find(": 2 functions, 0 left to the interpreter"), std::string::npos) << log;

    boot();
    overlay_loader_init(root.str().c_str(), "GAME-1", tag_hash(root.path(), compiler));
    run();
    expect_same_as_reference();
    const Counts c = counts();
    // The loop's 200 calls and the restored word's two; the translated
    // self-storing function covers only the words it runs, so its store
    // may or may not count as self-modification.
    EXPECT_GE(c.native, 203u) << overlay_loader_last_msg();

    // A second run finds the window in the cache and builds nothing.
    const auto before = tree(root.path());
    ASSERT_EQ(compile_overlays(dir_ / "caps.json", dir_ / "game.toml", root.path(), compiler, &log), 0) << log;
    EXPECT_NE(log.find("0 new libraries"), std::string::npos) << log;
    EXPECT_EQ(tree(root.path()), before);
  }
}

TEST_F(OverlayGuest, ABadCaptureFileFailsWithOneLineAndLeavesTheCacheAsItWas) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  write_text(dir_ / "game.toml", "[game]\nid = \"GAME-1\"\n");
  TempDir root;
  write_text(dir_ / "good.json", capture_file());
  std::string log;
  ASSERT_EQ(compile_overlays(dir_ / "good.json", dir_ / "game.toml", root.path(), "gcc", &log), 0) << log;
  const auto before = tree(root.path());
  const std::string good = capture_file();
  std::string bad_b64 = good;
  bad_b64.replace(bad_b64.find("\"bytes_b64\": \"") + 14, 4, "@@@@");
  std::string bad_size = good;
  bad_size.replace(bad_size.find("8196"), 4, "9000");
  std::string other_window = good;  // a different window, so only a rejected file keeps it out
  other_window.replace(other_window.find("0x800A0000\","), 12, "0x800C0000\",");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"truncated", other_window.substr(0, other_window.size() / 2)},
      {"not a list", "{\"schema\": 1}"},
      {"bad Base64", bad_b64},
      {"size disagrees with the bytes", bad_size},
      {"no such file", ""},
  };
  for (const auto& c : cases) {
    const fs::path store = dir_ / "bad.json";
    fs::remove(store);
    if (!c.text.empty()) write_text(store, c.text);
    EXPECT_NE(compile_overlays(store, dir_ / "game.toml", root.path(), "gcc", &log), 0) << c.what;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
    EXPECT_EQ(log.rfind("tarnwheel: overlay compile failed: ", 0), 0u) << c.what << ": " << log;
    EXPECT_EQ(tree(root.path()), before) << c.what;
  }
}

TEST_F(OverlayGuest, TheCompilerTakesEveryWindowAboveTheRegionFloorTheCaptureRecords) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  const struct {
    const char* what;
    const char* recorded;
    const char* toml;
    bool built;
  } cases[] = {
      // The demo's floor is its text end, far below the old default of 0x98000.
      {"above the recorded floor", "0x00013000", "", true},
      {"below the recorded floor", "0x00060000", "", false},
      {"no recorded floor: game.toml's", nullptr, "[runtime]\noverlay_region_floor = \"0x13000\"\n", true},
      {"no recorded floor: game.toml's above the window", nullptr,
       "[runtime]\noverlay_region_floor = \"0x60000\"\n", false},
      // The runtime captured the window above the floor it had then.
      {"no floor recorded or set", nullptr, "", true},
  };
  for (const auto& c : cases) {
    TempDir root;
    write_text(dir_ / "caps.json", capture_file(0x80050000u, c.recorded));
    write_text(dir_ / "game.toml", std::string("[game]\nid = \"GAME-1\"\n") + c.toml);
    std::string log;
    ASSERT_EQ(compile_overlays(dir_ / "caps.json", dir_ / "game.toml", root.path(), "gcc", &log), 0) << c.what << log;
    EXPECT_EQ(log.find("overlay library 00050000_") != std::string::npos, c.built) << c.what << ": " << log;
    EXPECT_NE(log.find(c.built ? ": 1 new libraries" : ": 0 new libraries"), std::string::npos) << c.what << log;
  }
}

TEST_F(OverlayGuest, ASpoiltHistoryFileIsSkippedWithOneLineAndTheRestCompile) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  write_text(dir_ / "game.toml", "[game]\nid = \"GAME-1\"\n");
  std::string old_schema = capture_file(0x800E0000u);
  old_schema.replace(old_schema.find("capture v2"), 10, "capture v1");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"cut short", capture_file(0x800E0000u).substr(0, 100)},
      {"old schema", old_schema},
      {"nested too deeply", std::string(200000, '[')},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path store = dir_ / "caps.json", history = dir_ / "caps.json.d";
    fs::remove_all(history);
    fs::create_directories(history);
    write_text(store, capture_file());
    write_text(history / "0000000000000001.json", capture_file(0x800C0000u));
    write_text(history / "0000000000000002.json", c.text);
    std::string log;
    EXPECT_EQ(compile_overlays(store, dir_ / "game.toml", root.path(), "gcc", &log), 0) << c.what << ": " << log;
    const std::string bad = (history / "0000000000000002.json").string();
    size_t lines = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
      if (line.find("skipped a capture file") == std::string::npos) continue;
      ++lines;
      EXPECT_NE(line.find(bad), std::string::npos) << c.what << ": " << line;
      EXPECT_EQ(line.find(bad), line.rfind(bad)) << c.what << ": the path once: " << line;
    }
    EXPECT_EQ(lines, 1u) << c.what << ": " << log;
    EXPECT_NE(log.find("overlay library 000A0000_"), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find("overlay library 000C0000_"), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find(": 2 new libraries"), std::string::npos) << c.what << ": " << log;
  }
}

TEST_F(OverlayGuest, AWrongTypeOrDeepNestingFailsWithOneLineNamingTheFileAndKey) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  TempDir root;
  write_text(dir_ / "good.json", capture_file());
  write_text(dir_ / "good.toml", "[game]\nid = \"GAME-1\"\n");
  std::string log;
  ASSERT_EQ(compile_overlays(dir_ / "good.json", dir_ / "good.toml", root.path(), "gcc", &log), 0) << log;
  const auto before = tree(root.path());
  const std::string game = "[game]\nid = \"GAME-1\"\n";
  const struct {
    const char* what;
    std::string captures, toml;  // empty: the good file
    const char* key;             // named in the line besides the file
  } cases[] = {
      {"game = 5", "", "game = 5\n", "[game]"},
      {"patch of numbers", "", game + "[recompiler]\npatch = [1]\n", "[recompiler] patch"},
      {"cull a number", "", game + "[widescreen]\ncull = 5\n", "[widescreen] cull"},
      {"floor a list", "", game + "[runtime]\noverlay_region_floor = [1]\n", "[runtime] overlay_region_floor"},
      {"load_charge_batch a number", "", game + "[recompiler]\nload_charge_batch = 5\n",
       "[recompiler] load_charge_batch"},
      {"deeply nested game.toml", "", "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n", ""},
      {"deeply nested capture", std::string(200000, '['), "", ""},
  };
  for (const auto& c : cases) {
    const fs::path caps = c.captures.empty() ? dir_ / "good.json" : dir_ / "bad.json";
    const fs::path toml = c.toml.empty() ? dir_ / "good.toml" : dir_ / "bad.toml";
    if (!c.captures.empty()) write_text(caps, c.captures);
    if (!c.toml.empty()) write_text(toml, c.toml);
    const fs::path named = c.captures.empty() ? toml : caps;
    EXPECT_EQ(compile_overlays(caps, toml, root.path(), "gcc", &log), 1) << c.what << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.what << ": " << log;
    EXPECT_EQ(log.rfind("tarnwheel: overlay compile failed: ", 0), 0u) << c.what << ": " << log;
    EXPECT_NE(log.find(named.string()), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find(c.key), std::string::npos) << c.what << ": " << log;
    EXPECT_EQ(tree(root.path()), before) << c.what;
  }
}

// Loops that wait on a device or on an interrupt handler, translated by the
// overlay compiler: they end natively as they do interpreted, the device
// reads seeing the time the guest has reached and the handler running from
// the loops' back-edges. With the instruction cache's model on too, where
// the handler's first line evicts the flag loop's at each interrupt.
TEST_F(OverlayGuest, TranslatedPollingLoopsEndAsTheyDoInterpreted) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  const Program& p = poll_program();
  ASSERT_TRUE(p.built);
  // A fresh machine with the instruction cache's model off or on (empty).
  const auto boot_with = [&](int icache) {
    boot(p);
    psx_icache_reset();
    g_psx_icache_active = icache;
  };
  // Where the program copies its flag loop: on the cache line of the
  // handler's first word, so each interrupt taken evicts the loop's line.
  const uint32_t flag_at = 0x1000u | (p.handler & 0xFF0u);
  ASSERT_LE(flag_at + p.self_size, 0x2000u);
  for (const int icache : {0, 1}) {
    SCOPED_TRACE(icache ? "instruction cache on" : "instruction cache off");
    const auto go = [&] {
      boot_with(icache);
      standin_dispatch_call(&cpu, kLoad, kReturn);
      ASSERT_EQ(cpu.pc, 0u) << "the program returned";
      ASSERT_EQ(g_psx_call_bail, 0);
    };
    go();
    const uint64_t cycles = psx_get_cycle_count();
    const std::vector<uint8_t> ram(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
    const CPUState regs = cpu;
    const uint32_t turns = out(1), seen = out(2);
    EXPECT_GT(turns, 10u);
    EXPECT_GE(seen, 2000u);
    EXPECT_NE(out(3), 0u) << "the flag loop saw the handler's flag";

    for (const std::string compiler : {"gcc", "tcc"}) {
      SCOPED_TRACE(compiler);
      TempDir root;
      write_text(dir_ / "caps.json", capture_file(kFn, "0x00098000", p, flag_at));
      write_text(dir_ / "game.toml", "[game]\nid = \"GAME-1\"\n");
      std::string log;
      ASSERT_EQ(compile_overlays(dir_ / "caps.json", dir_ / "game.toml", root.path(), compiler, &log), 0) << log;
      ASSERT_NE(log.find(": 2 functions, 0 left to the interpreter"), std::string::npos) << log;
      boot_with(icache);
      overlay_loader_init(root.str().c_str(), "GAME-1", tag_hash(root.path(), compiler));
      const Counts before = counts();
      standin_dispatch_call(&cpu, kLoad, kReturn);
      ASSERT_EQ(cpu.pc, 0u) << "the program returned";
      ASSERT_EQ(g_psx_call_bail, 0);
      EXPECT_EQ(counts().native - before.native, 2u) << "both loops ran natively " << overlay_loader_last_msg();
      EXPECT_EQ(psx_get_cycle_count(), cycles) << "the guest time the run took";
      EXPECT_EQ(out(1), turns) << "the timer loop's turns";
      EXPECT_EQ(out(2), seen) << "the counter value it stopped at";
      EXPECT_NE(out(3), 0u) << "the flag loop saw the handler's flag";
      const uint8_t* now = memory_get_ram_ptr();
      int shown = 0;
      for (uint32_t a = 0; a < kRamSize; a += 4) {
        const uint32_t o = a - (kOut & 0x1FFFFF);
        if (o < 0x20 && o != 4 && o != 8) continue;  // the handler's count and flag depend on when it ran
        if (std::memcmp(now + a, ram.data() + a, 4) != 0 && shown++ < 8)
          ADD_FAILURE() << "RAM differs at 0x" << std::hex << a;
      }
      for (int r = 0; r < 32; ++r) {
        if (r == 26 || r == 27) continue;
        EXPECT_EQ(cpu.gpr[r], regs.gpr[r]) << "r" << r;
      }
    }
  }
}

// One instruction (or a short sequence) at a time, translated by the overlay
// compiler and run natively, against the interpreter from the same
// registers, RAM and timing state: every register, HI/LO, the data words
// and the guest cycles agree. What the translator leaves to the
// interpreter never runs natively.
TEST_F(OverlayGuest, EachTranslatedInstructionDoesWhatTheInterpreterDoes) {
  if (!fs::exists(kToolchain / "tarnwheel-game")) GTEST_SKIP() << "no overlay toolchain in the build";
  const auto R = [](uint32_t fn, uint32_t rs, uint32_t rt, uint32_t rd, uint32_t sa = 0) {
    return rs << 21 | rt << 16 | rd << 11 | sa << 6 | fn;
  };
  const auto I = [](uint32_t op, uint32_t rs, uint32_t rt, int32_t imm) {
    return op << 26 | rs << 21 | rt << 16 | (uint32_t(imm) & 0xFFFFu);
  };
  constexpr uint32_t kJrRa = 0x03E00008u, kNop = 0, kBase = 0x800B0000u, kData = 0x800C0000u, kCallee = 0x800B1F00u;
  // Stand-ins for a JAL to a function whose lines take the same slots of
  // the instruction cache as the case's own first line: placed one cache
  // size (4 KiB) above it, in the library, or one below, outside the
  // captured window (so called through the runtime).
  constexpr uint32_t kJalAliasedAbove = 0x0C000000u, kJalAliasedBelow = 0x0C000001u, kCacheSize = 0x1000u;
  enum : uint32_t { v0 = 2, a0 = 4, t0 = 8, t1 = 9, t2 = 10, t3 = 11, t7 = 15, t8 = 24, ra = 31 };
  // A branch at word 0 to word 3, its slot adding 1 to v0; word 2 (skipped
  // when taken) adds 16.
  const auto branch = [&](uint32_t word) {
    return std::vector<uint32_t>{word | 2u, I(9, v0, v0, 1), I(9, v0, v0, 16), kJrRa, kNop};
  };
  const struct {
    const char* what;
    std::vector<uint32_t> words;
    bool native;
  } cases[] = {
      {"addu", {R(33, t1, t2, t0), kJrRa, kNop}, true},
      {"subu", {R(35, t1, t2, t0), kJrRa, kNop}, true},
      {"and", {R(36, t1, t2, t0), kJrRa, kNop}, true},
      {"or", {R(37, t1, t2, t0), kJrRa, kNop}, true},
      {"xor", {R(38, t1, t2, t0), kJrRa, kNop}, true},
      {"nor", {R(39, t1, t2, t0), kJrRa, kNop}, true},
      {"slt of a negative", {R(42, t1, t2, t0), kJrRa, kNop}, true},
      {"sltu of a negative", {R(43, t1, t2, t0), kJrRa, kNop}, true},
      {"sll", {R(0, 0, t1, t0, 7), kJrRa, kNop}, true},
      {"srl", {R(2, 0, t1, t0, 7), kJrRa, kNop}, true},
      {"sra of a negative", {R(3, 0, t1, t0, 7), kJrRa, kNop}, true},
      {"sllv", {R(4, t2, t1, t0), kJrRa, kNop}, true},
      {"srlv", {R(6, t2, t1, t0), kJrRa, kNop}, true},
      {"srav", {R(7, t2, t1, t0), kJrRa, kNop}, true},
      {"addiu of -5", {I(9, t1, t0, -5), kJrRa, kNop}, true},
      {"slti", {I(10, t1, t0, -3), kJrRa, kNop}, true},
      {"sltiu of -1", {I(11, t2, t0, -1), kJrRa, kNop}, true},
      {"andi", {I(12, t1, t0, 0x8001), kJrRa, kNop}, true},
      {"ori", {I(13, t1, t0, 0x8001), kJrRa, kNop}, true},
      {"xori", {I(14, t1, t0, 0x8001), kJrRa, kNop}, true},
      {"lui", {I(15, 0, t0, 0x8001), kJrRa, kNop}, true},
      {"mult, mflo, mfhi", {R(24, t1, t2, 0), R(18, 0, 0, t0), R(16, 0, 0, t3), kJrRa, kNop}, true},
      {"multu, mflo, mfhi", {R(25, t1, t2, 0), R(18, 0, 0, t0), R(16, 0, 0, t3), kJrRa, kNop}, true},
      {"div, mflo, mfhi", {R(26, t1, t2, 0), R(18, 0, 0, t0), R(16, 0, 0, t3), kJrRa, kNop}, true},
      {"divu, mflo, mfhi", {R(27, t1, t2, 0), R(18, 0, 0, t0), R(16, 0, 0, t3), kJrRa, kNop}, true},
      {"div by zero", {R(26, t1, 0, 0), R(18, 0, 0, t0), R(16, 0, 0, t3), kJrRa, kNop}, true},
      {"mthi, mtlo", {R(17, t1, 0, 0), R(19, t2, 0, 0), kJrRa, kNop}, true},
      {"lb sign-extends", {I(32, a0, t0, 1), kJrRa, kNop}, true},
      {"lbu", {I(36, a0, t0, 1), kJrRa, kNop}, true},
      {"lh sign-extends", {I(33, a0, t0, 2), kJrRa, kNop}, true},
      {"lhu", {I(37, a0, t0, 2), kJrRa, kNop}, true},
      {"lw, negative offset", {I(35, a0, t0, -4), kJrRa, kNop}, true},
      {"two loads back to back", {I(35, a0, t0, 4), I(35, a0, t3, 8), kNop, R(33, t0, t3, t1), kJrRa, kNop}, true},
      // Runs entered with a load's overlap countdown outstanding, or its
      // hand-over still to come, and a device read after a RAM load.
      {"a countdown running into the next run",
       {I(35, a0, t0, 0), kNop, I(4, 0, 0, 1), kNop, R(33, t0, t3, t1), R(33, t1, t2, t3), kJrRa, kNop},
       true},
      {"a run entered right after a load in a delay slot",
       {I(4, 0, 0, 1), I(35, a0, t0, 0), kNop, R(33, t1, t2, t3), R(33, t0, t3, t1), kJrRa, kNop}, true},
      {"a device read after a RAM load",
       {I(35, a0, t3, 0), I(15, 0, t8, 0x1F80), I(35, t8, t0, 0x1074), kNop, R(33, t0, t3, t1), kJrRa, kNop}, true},
      {"sb", {I(40, a0, t1, 5), kJrRa, kNop}, true},
      {"sh", {I(41, a0, t1, 6), kJrRa, kNop}, true},
      {"sw", {I(43, a0, t1, 12), kJrRa, kNop}, true},
      {"beq taken", branch(I(4, t2, t2, 0)), true},
      {"beq not taken", branch(I(4, t1, t2, 0)), true},
      {"bne taken", branch(I(5, t1, t2, 0)), true},
      {"blez of a negative", branch(I(6, t1, 0, 0)), true},
      {"bgtz of a negative", branch(I(7, t1, 0, 0)), true},
      {"bltz", branch(I(1, t1, 0, 0)), true},
      {"bgez", branch(I(1, t1, 1, 0)), true},
      {"j forward", {0x08000000u | ((kBase + 12) >> 2 & 0x3FFFFFFu), I(9, v0, v0, 1), I(9, v0, v0, 16), kJrRa, kNop},
       true},
      {"jal", {R(33, ra, 0, t7), 0x0C000000u | (kCallee >> 2 & 0x3FFFFFFu), I(9, v0, v0, 1), R(33, t7, 0, ra), kJrRa,
               kNop},
       true},
      {"jalr", {R(33, ra, 0, t7), I(15, 0, t8, int32_t(kCallee >> 16)), I(13, t8, t8, int32_t(kCallee & 0xFFFF)),
                R(9, t8, 0, ra), I(9, v0, v0, 1), R(33, t7, 0, ra), kJrRa, kNop},
       true},
      // A delay slot that begins a cache line, after a store and a RAM
      // load's countdown; a loop whose slot begins a line; a function using
      // HI/LO that stores and loads between the multiply and the read.
      {"a delay slot beginning a line",
       {I(35, a0, t0, 0), I(40, a0, t1, 5), R(33, t0, t3, t1), I(4, t2, t2, 2), I(9, v0, v0, 1), I(9, v0, v0, 16),
        kJrRa, kNop},
       true},
      {"a loop whose slot begins a line",
       {I(9, 0, t0, 3), I(9, v0, v0, 1), I(9, t0, t0, -1), I(5, t0, 0, -3), I(9, v0, v0, 2), kJrRa, kNop}, true},
      {"mult, sw, lw, mflo",
       {R(24, t1, t2, 0), I(43, a0, t1, 12), I(9, t0, t0, 3), I(35, a0, t3, 8), kNop, R(18, 0, 0, t0), kJrRa, kNop},
       true},
      // The callee's line takes the cache slots of the caller's, so the
      // return lands on a line that no longer holds it.
      {"a call whose callee evicts the caller's line",
       {R(33, ra, 0, t7), kJalAliasedAbove, I(9, v0, v0, 1), R(33, t7, 0, ra), kJrRa, kNop}, true},
      {"a call out of the library whose callee evicts the caller's line",
       {R(33, ra, 0, t7), kJalAliasedBelow, I(9, v0, v0, 1), R(33, t7, 0, ra), kJrRa, kNop}, true},
      // Left to the interpreter.
      {"add traps on overflow", {R(32, t1, t2, t0), kJrRa, kNop}, false},
      {"addi traps on overflow", {I(8, t1, t0, 1), kJrRa, kNop}, false},
      {"lwl", {I(34, a0, t0, 1), kJrRa, kNop}, false},
      {"mfc0", {0x40086000u, kJrRa, kNop}, false},
      {"a load's delay slot reading it", {I(35, a0, t0, 0), R(33, t0, t0, t1), kJrRa, kNop}, false},
  };
  constexpr uint32_t kStride = 0x40;
  Bytes window(0x2000 + 4, 0);
  const std::vector<uint32_t> callee = {I(9, v0, v0, 100), kJrRa, kNop};
  std::vector<uint32_t> outside;  // callees the runs write to RAM themselves
  const auto put = [&](uint32_t at, const std::vector<uint32_t>& words) {
    for (size_t k = 0; k < words.size(); ++k) {
      uint32_t word = words[k];
      if (word == kJalAliasedAbove || word == kJalAliasedBelow) {
        const uint32_t to = word == kJalAliasedAbove ? at + kCacheSize : at - kCacheSize;
        word = 0x0C000000u | (to >> 2 & 0x3FFFFFFu);
        if (to < kBase) outside.push_back(to);
        else std::memcpy(window.data() + (to - kBase), callee.data(), 4 * callee.size());
      }
      std::memcpy(window.data() + (at - kBase) + 4 * k, &word, 4);
    }
  };
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_LE(cases[i].words.size() * 4, kStride);
    put(kBase + uint32_t(i) * kStride, cases[i].words);
    entries.push_back(kBase + uint32_t(i) * kStride);
  }
  ASSERT_LE(kBase + kCacheSize + std::size(cases) * kStride, kCallee);
  put(kCallee, callee);
  write_text(dir_ / "caps.json", capture_json(kBase, window, entries));
  write_text(dir_ / "game.toml", "[game]\nid = \"GAME-1\"\n");

  for (const std::string compiler : {"gcc", "tcc"}) {
    SCOPED_TRACE(compiler);
    TempDir root;
    std::string log;
    ASSERT_EQ(compile_overlays(dir_ / "caps.json", dir_ / "game.toml", root.path(), compiler, &log), 0) << log;
    boot();
    std::memcpy(memory_get_ram_ptr() + (kBase & 0x1FFFFF), window.data(), window.size());
    dirty_ram_mark_executable_range(kBase & 0x1FFFFF, uint32_t(window.size()));
    overlay_loader_init(root.str().c_str(), "GAME-1", tag_hash(root.path(), compiler));
    const CPUState start = cpu;
    struct After {
      CPUState regs;
      uint32_t data[8];
      uint64_t cycles, muldiv_ready;
    };
    int icache = 0;
    const auto run_case = [&](uint32_t entry, bool native, After* after) {
      cpu = start;
      // Every run starts from a cache that holds nothing.
      psx_icache_reset();
      g_psx_icache_active = icache;
      for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0x9E3779B9u * r ^ r << 27;
      cpu.gpr[t1] = 0xF0001234u;  // negative
      cpu.gpr[t2] = 0x00000013u;  // a shift of 19
      cpu.gpr[a0] = kData + 4;
      cpu.gpr[v0] = 0;
      cpu.gpr[ra] = kReturn;
      const uint32_t words[8] = {0x11223344u, 0x8899AA80u, 0x7F80FF01u, 0xDEADBEEFu, 0x01020304u, 0, 0, 0};
      for (uint32_t k = 0; k < 8; ++k) psx_write_word(kData + 4 * k, words[k]);
      for (uint32_t to : outside)
        for (size_t c = 0; c < callee.size(); ++c) psx_write_word(to + 4 * uint32_t(c), callee[c]);
      const uint64_t c0 = psx_get_cycle_count();
      cpu.muldiv_ready = c0;
      int ran = 0;
      if (native) {
        cpu.pc = entry;
        ran = overlay_loader_dispatch(&cpu, entry);
        if (ran == 1) {
          EXPECT_EQ(cpu.pc, kReturn);
        }
      } else {
        overlay_loader_set_native_exec(0);
        standin_dispatch_call(&cpu, entry, kReturn);
        overlay_loader_set_native_exec(1);
      }
      after->cycles = psx_get_cycle_count() - c0;
      after->muldiv_ready = cpu.muldiv_ready - c0;
      after->regs = cpu;
      for (uint32_t k = 0; k < 8; ++k) after->data[k] = psx_read_word(kData + 4 * k);
      return ran;
    };
    for (size_t n = 0; n < 2 * std::size(cases); ++n) {
      const size_t i = n % std::size(cases);
      icache = n >= std::size(cases);
      SCOPED_TRACE(std::string(cases[i].what) + (icache ? ", instruction cache on" : ""));
      After interp{}, nat{};
      run_case(entries[i], false, &interp);
      const int ran = run_case(entries[i], true, &nat);
      EXPECT_EQ(ran == 1, cases[i].native) << "ran natively: " << ran;
      if (ran != 1) continue;
      for (int r = 1; r < 32; ++r) EXPECT_EQ(nat.regs.gpr[r], interp.regs.gpr[r]) << "r" << r;
      EXPECT_EQ(nat.regs.hi, interp.regs.hi);
      EXPECT_EQ(nat.regs.lo, interp.regs.lo);
      for (int k = 0; k < 8; ++k) EXPECT_EQ(nat.data[k], interp.data[k]) << "data word " << k;
      EXPECT_EQ(nat.cycles, interp.cycles) << "guest cycles";
      // The timing state the next instruction starts from.
      EXPECT_EQ(nat.muldiv_ready, interp.muldiv_ready) << "HI/LO ready";
      EXPECT_EQ(0, std::memcmp(nat.regs.load_pending, interp.regs.load_pending, sizeof nat.regs.load_pending))
          << "load scoreboard";
      EXPECT_EQ(nat.regs.load_stall_reg, interp.regs.load_stall_reg);
      EXPECT_EQ(nat.regs.load_slot_reg, interp.regs.load_slot_reg);
      EXPECT_EQ(nat.regs.load_last_reg, interp.regs.load_last_reg);
      EXPECT_EQ(nat.regs.load_last_cost, interp.regs.load_last_cost);
    }
  }
}

}  // namespace
