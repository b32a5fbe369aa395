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

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interrupt_check.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/timers.h"
#include "core/traps.h"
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

// The guest program, built once per process.
const Program& program() {
  static TempDir dir;
  static Program p;
  static bool tried = false;
  if (tried) return p;
  tried = true;
  std::string log;
  const fs::path elf = dir / "prog.elf", bin = dir / "prog.bin";
  if (run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                   (dir / "prog.exe").string(), "--elf", elf.string(),
                   (source_dir() / "tests/guest/overlay_copy.c").string()},
                  &log) != 0 ||
      run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss", elf.string(), bin.string()},
                  &log) != 0 ||
      run_program({"mipsel-linux-gnu-nm", elf.string()}, &log) != 0) {
    ADD_FAILURE() << log;
    return p;
  }
  std::map<std::string, uint32_t> sym;
  std::istringstream lines(log);
  std::string addr, kind, name;
  while (lines >> addr >> kind >> name) sym[name] = uint32_t(std::stoull(addr, nullptr, 16));
  p.image = read_file(bin);
  const auto bytes_of = [&](const char* from, const char* to, uint32_t* size) {
    *size = sym[to] - sym[from];
    return crc32_compute(p.image.data() + (sym[from] - kLoad), *size);
  };
  p.fn_crc = bytes_of("ovl_fn", "ovl_fn_end", &p.fn_size);
  p.self_crc = bytes_of("ovl_self", "ovl_self_end", &p.self_size);
  p.handler = sym["irq_handler"];
  p.fn_at = sym["ovl_fn"] - kLoad;
  p.self_at = sym["ovl_self"] - kLoad;
  p.built = sym["_start"] == kLoad && p.fn_size == 32 && p.self_size == 20 && p.handler != 0;
  EXPECT_TRUE(p.built) << log;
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

// The capture file the runtime would write for the two copies: one window
// from the first copy's page to past the second, its guard word, both
// entries dispatched.
std::string capture_file() {
  const Program& p = program();
  Bytes window(0x2000 + 4, 0);
  std::memcpy(window.data(), p.image.data() + p.fn_at, p.fn_size);
  std::memcpy(window.data() + 0x1000, p.image.data() + p.self_at, p.self_size);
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
  return "[\n  {\n    \"schema\": \"tarnwheel overlay capture v2\",\n    \"load_addr\": \"0x800A0000\",\n"
         "    \"size\": 8196,\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \"" +
         b64 +
         "\",\n    \"executed_pcs\": [],\n    \"dispatch_entry_pcs\": [\"0x800A0000\", \"0x800A1000\"],\n"
         "    \"function_entry_pcs\": [],\n    \"seeds\": [\"0x800A0000\", \"0x800A1000\"]\n  }\n]\n";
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
    psx_bios_registry_set(nullptr, 0);
    psx_bios_active = nullptr;
    psx_irq_set_cause_ptr(nullptr);
    memory_set_sr_ptr(nullptr);
    g_psx_dispatch_depth = 0;
  }

  // A fresh machine with the program in RAM, the exception vector pointing
  // at its handler, interrupts enabled in SR and the root counters live.
  void boot() {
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
    const Program& p = program();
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

}  // namespace
