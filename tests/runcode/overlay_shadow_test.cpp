// The overlay shadow comparison end to end: a guest program built with the
// MIPS cross toolchain calls three copied functions, fixture libraries
// built with gcc implement them (faithfully, or with one fault), and the
// comparison runs each selected call twice. The interpreted result must
// always be the machine's state; a faulty function must be caught with the
// right kind and sent to the interpreter for good.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/machine/timers.h"
#include "core/hooks/session_hooks.h"
#include "core/machine/traps.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"
#include "standin/standin.h"
#include "tests/runcode/in_child.h"
#include "tests/runcode/interp_machine.h"
#include "tests/runcode/overlay_fixture.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;
using nlohmann::json;

// A guest program is built once, loaded into emulated RAM and run against a host library that
// stands in for its copied functions. program() supplies the bytes, manifest() ties them to the
// library by checksum, Machine sets up the emulated console, and run_case() plays one run and
// gathers an Outcome. The loader keeps its figures in process-wide state, so runs happen in a
// child process and come back as JSON text. The tests take a run with the comparison off as
// reference and check the output words, call counts and records of other runs against it. The last
// tests cover the execution probe in the same way.
constexpr uint32_t kLoad = 0x80010000u, kReturn = 0x80170000u, kOut = 0x80180000u;
// The manifest promises the functions at these addresses. Reports print them without the segment
// bits, so 0x800A0000 shows up as 0x000A0000 in the checks below.
constexpr uint32_t kFn = 0x800A0000u, kOver = 0x800A0100u, kCaller = 0x800A0300u;

// Offsets count from kLoad, which is also the first byte of the image, so image.data() plus an
// offset is the function's code. The other fields mean nothing unless built is true.
struct Program {
  Bytes image;
  uint32_t fn_off = 0, over_off = 0, caller_off = 0, fn_size = 0, over_size = 0, caller_size = 0;
  bool built = false;
};

// Builds at most once per process. The tried flag is set before the work, so a failed build is
// reported once and later callers get the same Program with built still false.
const Program& program() {
  static TempDir dir;
  static Program p;
  static bool tried = false;
  if (tried) return p;
  tried = true;
  std::string log;
  const fs::path elf = dir / "prog.elf", bin = dir / "prog.bin";
  // The steps run in order and the first failure stops the chain. The nm listing has to come last,
  // because the symbol table is read out of the log.
  if (run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                   (dir / "prog.exe").string(), "--elf", elf.string(),
                   (source_dir() / "tests/guest/overlay_shadow.c").string()},
                  &log) != 0 ||
      run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss", elf.string(), bin.string()},
                  &log) != 0 ||
      run_program({"mipsel-linux-gnu-nm", elf.string()}, &log) != 0) {
    ADD_FAILURE() << log;
    return p;
  }
  // The listing is read as triples of address, type and name. That holds for a fully linked
  // program; an undefined symbol has no address and would shift the fields after it.
  std::map<std::string, uint32_t> sym;
  std::istringstream lines(log);
  std::string addr, kind, name;
  while (lines >> addr >> kind >> name) sym[name] = uint32_t(std::stoull(addr, nullptr, 16));
  p.image = read_file(bin);
  // A symbol that is absent reads as 0 from the map, which makes the sizes or the start address
  // fail the check below instead of throwing.
  p.fn_off = sym["sh_fn"] - kLoad;
  p.over_off = sym["sh_over"] - kLoad;
  p.caller_off = sym["sh_caller"] - kLoad;
  p.fn_size = sym["sh_fn_end"] - sym["sh_fn"];
  p.over_size = sym["sh_over_end"] - sym["sh_over"];
  p.caller_size = sym["sh_caller_end"] - sym["sh_caller"];
  // The call counts in the tests rest on this exact guest code: 32, 8 and 40 bytes are 8, 2 and 10
  // MIPS instructions. _start must equal kLoad because run() enters the program there.
  p.built = sym["_start"] == kLoad && p.fn_size == 32 && p.over_size == 8 && p.caller_size == 40;
  EXPECT_TRUE(p.built) << log;
  return p;
}

// sh_over's function claims sh_fn's bytes as a second range.
std::string manifest() {
  const Program& p = program();
  const uint8_t* img = p.image.data();
  const uint32_t fn = crc32_compute(img + p.fn_off, p.fn_size);
  // One checksum runs over both ranges: start from all ones, feed sh_over's bytes, then sh_fn's,
  // and invert once at the end. The order must match the order of the R lines below.
  const uint32_t over =
      ~crc32_update(crc32_update(0xFFFFFFFFu, img + p.over_off, p.over_size), img + p.fn_off, p.fn_size);
  const uint32_t caller = crc32_compute(img + p.caller_off, p.caller_size);
  char m[320];
  // An F line gives a function's address and checksum, and the R lines after it give its ranges as
  // address and hex size. With sizes 20, 8, 20 and 28 the text is 115 characters, well inside the
  // buffer.
  std::snprintf(m, sizeof m, "F %08X %08X\nR %08X %X\nF %08X %08X\nR %08X %X\nR %08X %X\nF %08X %08X\nR %08X %X\n",
                kFn, fn, kFn, p.fn_size, kOver, over, kOver, p.over_size, kFn, p.fn_size, kCaller, caller, kCaller,
                p.caller_size);
  return m;
}

// What one run under the comparison left: the program's words, the
// loader's figures and the two reports.
struct Outcome {
  uint32_t out[5]{};
  uint64_t calls = 0, divergences = 0, native = 0;
  uint32_t detail = 0;
  uint32_t lib_calls = 0;
  std::string shadow, detail_json, msg;
};

// The registry points at this object's own record, and global state is given pointers into cpu, so
// a Machine must stay where it is for the whole run. run_case() detaches those pointers before the
// object dies.
struct Machine {
  TempDir dir, root;
  CPUState cpu{};
  PsxBiosImage image{};
  PsxBiosBackend record{};
  StandinImageId id{};
  const PsxBiosBackend* registry[1] = {&record};

  // The memory reset comes first, since the program is copied into RAM afterwards and would
  // otherwise be lost. The backend is made from the identity of the same ROM bytes that were
  // written to disk.
  void boot() {
    const Bytes rom = make_bios(5);
    write_file(dir / "rom.bin", rom);
    interp_machine_reset(cpu, dir / "rom.bin");
    interrupts_init();
    timers_init();
    psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
    interrupt_check_reload_switches();
    standin_image_id(rom.data(), rom.size(), &id);
    standin_make_backend(&id, "overlay-shadow", 0, &image, &record);
    psx_bios_registry_set(registry, 1);
    psx_bios_activate(&record);
    // The floor lies between the program's load offset 0x10000 and the copied functions at
    // 0xA0000.
    g_overlay_region_floor = 0x98000u;
    const Program& p = program();
    // The mask turns the guest address into an offset in the 2 MB of RAM: 0x80010000 becomes
    // 0x10000.
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), p.image.data(), p.image.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(p.image.size()) + 0x1000);
    // The stack starts just under the top of RAM, and the return address is the one run() hands to
    // the dispatcher as the place where the call ends.
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    // Left by other tests of this process.
    g_native_bad_entry = 0;
    g_psx_cps_mode = 0;
  }
  void run() {
    standin_dispatch_call(&cpu, kLoad, kReturn);
    EXPECT_EQ(cpu.pc, 0u) << "the program returned";
  }
  uint32_t out(int i) { return psx_read_word(kOut + 4u * uint32_t(i)); }
};

fs::path g_lib_path;

// One library (gcc, with the defines) on the program; diff mode on when
// diff is set, restricted to diff_addr when that is non-zero. Run in a child:
// the comparison's figures live as long as the process.
Outcome run_case(const std::vector<std::string>& defines, bool diff, uint32_t diff_addr,
                 void (*before_run)(const fs::path&) = nullptr) {
  // The order matters: the library and manifest are on disk and the address filter is in the
  // environment before the loader starts, and before_run gets its turn after that but ahead of the
  // first guest instruction.
  Machine m;
  const fs::path lib = overlay_tag_dir(m.root, "gcc") / "000A0000_00000001.so";
  overlay_put_library(lib.parent_path(), lib.filename().string(),
                      overlay_fixture_library("gcc", defines, "overlay_shadow_lib.c"), manifest());
  m.boot();
  if (diff_addr) {
    char v[16];
    std::snprintf(v, sizeof v, "0x%08X", diff_addr);
    setenv("PSX_OVERLAY_DIFF_ADDR", v, 1);
  } else {
    // Removed explicitly, so that a value set by an earlier run or by the caller's shell cannot
    // narrow this one.
    unsetenv("PSX_OVERLAY_DIFF_ADDR");
  }
  overlay_loader_init(m.root.str().c_str(), "GAME-1", kOverlayTestHash);
  overlay_loader_set_diff_mode(diff ? 1 : 0);
  g_lib_path = lib;
  if (before_run) before_run(lib);
  m.run();
  Outcome o;
  for (int i = 0; i < 5; ++i) o.out[i] = m.out(i);
  overlay_loader_get_shadow_summary(&o.calls, &o.divergences, &o.detail);
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &o.native, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  // RTLD_NOLOAD yields a handle only if the library is already in the process, so lib_calls stays
  // 0 when it was not loaded. The dlclose gives back just the reference taken here.
  if (void* h = dlopen(lib.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (auto calls = reinterpret_cast<uint32_t (*)()>(dlsym(h, "fixture_calls"))) o.lib_calls = calls();
    dlclose(h);
  }
  std::vector<char> buf(1 << 16);
  overlay_loader_dump_shadow(buf.data(), int(buf.size()));
  o.shadow = buf.data();
  overlay_loader_dump_shadow_detail(buf.data(), int(buf.size()));
  o.detail_json = buf.data();
  o.msg = overlay_loader_last_msg();
  // Global pointers into m are cleared before it goes out of scope. The record cap test calls this
  // function 18 times in one process and would otherwise carry stale pointers from run to run.
  psx_bios_registry_set(nullptr, 0);
  psx_bios_active = nullptr;
  psx_irq_set_cause_ptr(nullptr);
  memory_set_sr_ptr(nullptr);
  g_overlay_loader_active = 0;
  return o;
}

// The two reports are stored as strings, not as nested objects, so a malformed report reaches the
// test intact.
std::string encode(const Outcome& o) {
  json j;
  j["out"] = std::vector<uint32_t>(o.out, o.out + 5);
  j["calls"] = o.calls;
  j["divergences"] = o.divergences;
  j["native"] = o.native;
  j["detail"] = o.detail;
  j["lib_calls"] = o.lib_calls;
  j["shadow"] = o.shadow;
  j["detail_json"] = o.detail_json;
  j["msg"] = o.msg;
  return j.dump();
}

// Parsing does not throw: a child that died or printed something else gives a test failure showing
// its text, and the caller receives a discarded value.
json in_child_case(const std::vector<std::string>& defines, bool diff, uint32_t diff_addr,
                   void (*before_run)(const fs::path&) = nullptr) {
  const std::string text = in_child([&] { return encode(run_case(defines, diff, diff_addr, before_run)); });
  json j = json::parse(text, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << text;
  return j;
}

class OverlayShadow : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"mipsel-linux-gnu-gcc", "gcc"})
      if (!have_program(tool)) GTEST_SKIP() << tool << " not installed";
    // Asking for the program here builds it in the test process before a test starts a child.
    ASSERT_TRUE(program().built);
  }
};

// The report is JSON text held inside a JSON string, so it has to be parsed a second time.
json records_of(const json& o) { return json::parse(o["shadow"].get<std::string>())["records"]; }

std::vector<uint32_t> outs(const json& o) { return o["out"].get<std::vector<uint32_t>>(); }

TEST_F(OverlayShadow, AFaithfulFunctionPassesThenRunsNativeUnlessTheDiffAddressKeepsIt) {
  const json ref = in_child_case({}, false, 0);
  // The 82 calls are 40 of sh_fn, 40 of sh_over and 2 of sh_caller. With everything selected, 1 +
  // 1 + 32 = 34 are compared and 40 - 32 = 8 run natively; with sh_fn's address, 40 + 1 = 41 are
  // compared and sh_caller's 2 run natively.
  ASSERT_EQ(ref["native"], 82u) << "every call ran natively without the comparison";
  const struct {
    const char* what;
    uint32_t diff_addr;
    uint64_t calls, native;
  } cases[] = {
      // sh_fn and sh_caller diverge at once; sh_over passes 32 times and
      // runs natively for its last 8 calls.
      {"every function", 0, 34, 8},
      // sh_over's range overlaps sh_fn's, so it stays selected for all 40
      // calls; sh_caller is not selected and runs natively.
      {"sh_fn's address", kFn, 41, 2},
  };
  for (const auto& c : cases) {
    const json j = in_child_case({}, true, c.diff_addr);
    EXPECT_EQ(outs(j), outs(ref)) << c.what;
    EXPECT_EQ(j["calls"], c.calls) << c.what;
    EXPECT_EQ(j["native"], c.native) << c.what;
    // A record is a sign of divergence, so a function that passes must not appear in the list.
    for (const auto& r : records_of(j)) EXPECT_NE(r["addr"], "0x000A0100") << c.what << ": " << r.dump();
  }
}

TEST_F(OverlayShadow, AWrongFunctionIsCaughtWithItsKindAndInterpretedForGood) {
  const json ref = in_child_case({}, false, 0);
  const struct {
    const char* define;
    int kind;
  } cases[] = {{"WRONG_HI", 3}, {"DEVICE_STORE", 16}};
  for (const auto& c : cases) {
    const json j = in_child_case({c.define}, true, 0);
    EXPECT_EQ(outs(j), outs(ref)) << c.define << ": the interpreted result stands";
    // Stays null when no record matches, which the assertion after the loop turns into a failure
    // showing the whole report.
    json fn;
    for (const auto& r : records_of(j))
      if (r["addr"] == "0x000A0000") fn = r;
    ASSERT_FALSE(fn.is_null()) << j["shadow"];
    EXPECT_EQ(fn["kind"], c.kind) << c.define;
    // Shadowed once, never native afterwards: sh_over's 8 are the only
    // native calls.
    EXPECT_EQ(j["native"], 8u) << c.define;
    EXPECT_EQ(j["detail"], 0x000A0000u);
    const json d = json::parse(j["detail_json"].get<std::string>());
    EXPECT_EQ(d["captured"], 1);
    if (c.kind == 3) {
      EXPECT_EQ(fn["hi"], 1);
      const uint32_t native = uint32_t(std::stoul(d["hi"]["native"].get<std::string>(), nullptr, 16));
      const uint32_t interp = uint32_t(std::stoul(d["hi"]["interp"].get<std::string>(), nullptr, 16));
      // The XOR of the two values isolates the fault: they must differ in exactly these bits,
      // which shows that the report kept both sides unmixed.
      EXPECT_EQ(native ^ interp, 0x5A5A0000u) << d.dump();
    } else {
      EXPECT_EQ(fn["trace_kind"], 2) << "a store where the interpreter read: " << fn.dump();
      EXPECT_EQ(fn["trace_addr"], "0x1F801074") << fn.dump();
    }
  }
}

// -1 means not asked yet. Only the first answer is kept, so later calls of the hook cannot
// overwrite it.
int g_bail_answer = -1;

void ask_for_thread_switch() {
  if (g_bail_answer < 0) g_bail_answer = overlay_loader_shadow_native_thread_switch_bail();
}

// Runs through before_run, so the hook is in place when the guest first reaches the library.
void set_switch_hook(const fs::path& lib) {
  // Opened before the loader opens it, so both get the same instance; it
  // stays open for the process.
  void* h = dlopen(lib.c_str(), RTLD_NOW);
  ASSERT_NE(h, nullptr) << dlerror();
  reinterpret_cast<void (*)(void (*)(void))>(dlsym(h, "fixture_set_hook"))(ask_for_thread_switch);
}

TEST_F(OverlayShadow, AThreadSwitchDuringTheNativeSideBlacklistsTheFunction) {
  const json ref = in_child_case({}, false, 0);
  const std::string text = in_child([] {
    // Asked before any run, to show that the answer depends on a comparison being under way.
    const int outside = overlay_loader_shadow_native_thread_switch_bail();
    json j = json::parse(encode(run_case({}, true, kOver, set_switch_hook)));
    j["outside"] = outside;
    j["answer"] = g_bail_answer;
    j["bail_after"] = g_psx_call_bail;
    return j.dump();
  });
  const json j = json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["outside"], 0) << "no shadow run in progress";
  EXPECT_EQ(j["answer"], 1) << "asked during the native side";
  EXPECT_EQ(j["bail_after"], 0) << "the call bail is put back after the native side";
  EXPECT_EQ(outs(j), outs(ref));
  // sh_fn is selected too (sh_over claims its bytes) and diverges on its own.
  json over;
  for (const auto& r : records_of(j))
    if (r["addr"] == "0x000A0100") over = r;
  ASSERT_FALSE(over.is_null()) << j["shadow"];
  EXPECT_EQ(over["kind"], 18);
  // The total of 2 is one call of sh_over and one of sh_fn, each dropped after its first
  // divergence.
  EXPECT_EQ(j["calls"], 2u) << "sh_over once, never again";
  EXPECT_EQ(j["msg"], "blacklist shadow scheduler divergence 0x000A0100");
  EXPECT_EQ(j["native"], 2u) << "sh_caller only: sh_over is interpreted for good";
}

TEST_F(OverlayShadow, AtMostSixteenRecordsPerEntryAndEveryCutReportParses) {
  const std::string text = in_child([] {
    std::string failures;
    // Each run adds two divergences, sh_fn's and sh_caller's, so 18 runs give 36. The count keeps
    // growing while the stored records of sh_fn stop at 16.
    for (int run = 0; run < 18; ++run) run_case({}, true, 0);
    uint64_t calls = 0, divergences = 0;
    overlay_loader_get_shadow_summary(&calls, &divergences, nullptr);
    std::vector<PsxOverlayShadowRecord> recs(64);
    const int n = overlay_loader_shadow_records(recs.data(), 64);
    int fn = 0;
    // The second bound keeps the loop inside recs even if the returned count is larger than the
    // buffer.
    for (int i = 0; i < n && i < 64; ++i) fn += recs[size_t(i)].addr == 0x000A0000u;
    if (divergences != 36) failures += "divergences " + std::to_string(divergences) + "\n";
    if (fn != 16) failures += "records of sh_fn " + std::to_string(fn) + "\n";
    std::vector<char> full(1 << 16);
    const int len = overlay_loader_dump_shadow(full.data(), int(full.size()));
    if (len != int(strlen(full.data()))) failures += "length\n";
    // Sizes below 1024 are tried one by one, where a cut can fall at any point of a record; from
    // there the step is 61, giving 1024, 1085, 1146 and so on.
    for (int size = 0; size <= len + 1; size += size < 1024 || size > len - 8 ? 1 : 61) {
      // Eight guard bytes follow the size that is passed on. The first must still be '#'
      // afterwards, and the returned length must stay below size to leave room for the terminator.
      // An empty string is accepted for buffers too small to hold a report.
      std::vector<char> buf(size_t(size) + 8, '#');
      const int got = overlay_loader_dump_shadow(size ? buf.data() : nullptr, size);
      if (size == 0) continue;
      const std::string s(buf.data());
      if (got != int(s.size()) || got >= size || buf[size_t(size)] != '#')
        failures += "size " + std::to_string(size) + " wrote out of bounds or misreported\n";
      else if (!s.empty() && json::parse(s, nullptr, false).is_discarded())
        failures += "size " + std::to_string(size) + " does not parse\n";
    }
    // Failures travel back as text because assertions made in the child would not reach this
    // process; an empty string means success.
    return failures;
  });
  EXPECT_EQ(text, "");
}

// ---- Execution probe: sh_caller's library calls the leaf through slot 0
// twice per call, each noted before and after.

std::vector<uint32_t> watch_list() {
  std::vector<uint32_t> v;
  uint32_t a = 0;
  for (int i = 0; dirty_ram_xprobe_watch_get(i, &a); ++i) v.push_back(a);
  return v;
}

TEST(Xprobe, WatchListParsingCapAndNull) {
  const std::string text = in_child([] {
    std::string r;
    setenv("PSX_XPROBE_WATCH", "0x8001a954, 0x80046264;0x10", 1);
    // The first look at the list takes it from the environment. Commas, spaces and semicolons
    // separate entries, and 0x8001a954 is stored without its segment bits as 0x0001A954.
    for (uint32_t a : watch_list()) r += std::to_string(a) + " ";
    std::string many;
    // Forty entries are offered and 32 kept. The last one kept is 32, so the surplus is dropped
    // from the end.
    for (int i = 1; i <= 40; ++i) many += std::to_string(i) + ",";
    dirty_ram_xprobe_watch_set(many.c_str());
    r += "| " + std::to_string(dirty_ram_xprobe_watch_count()) + " " + std::to_string(watch_list().back());
    // Null empties the list. The variable set next is not picked up, so the count stays 0: an
    // explicit set ends the reading of the environment.
    dirty_ram_xprobe_watch_set(nullptr);
    setenv("PSX_XPROBE_WATCH", "0x20", 1);
    r += " | " + std::to_string(dirty_ram_xprobe_watch_count());
    r += " | " + std::to_string(dirty_ram_xprobe_watch_get(0, nullptr)) + " " + std::to_string(interp_break_add(0x80010000u));
    return r;
  });
  EXPECT_EQ(text, std::to_string(0x0001A954u) + " " + std::to_string(0x00046264u) + " 16 | 32 32 | 0 | 0 -1");
}

// Watches the leaf that sh_caller's library calls and arms a limit of 3 notes per frame, so the
// fourth trips. Frames before warmup do not count towards a trip.
void arm_and_watch(int32_t warmup) {
  dirty_ram_xprobe_watch_set("0x800A0200");
  dirty_ram_xprobe_arm(3, 0, warmup);
}

TEST_F(OverlayShadow, XprobeFrameTripHaltsAtTheFourthNoteOfAFrame) {
  // Built here: the dying child must not make or remove the shared files.
  overlay_fixture_library("gcc", {}, "overlay_shadow_lib.c");
  // The status 1 comes from the exit handler, not from the halt. If nothing trips, the block ends
  // with 0, and a scratch folder that cannot be made gives 2, so both fail the test.
  EXPECT_EXIT(
      {
        // The halt exits normally; the child leaves before the static
        // temporary folders it shares with this process are removed.
        std::atexit([] {
          // _exit skips the remaining exit handlers and stream flushing, so the output, including
          // the message matched below, is flushed by hand first.
          std::fflush(nullptr);
          _exit(1);
        });
        // The halt writes its run report into the working folder.
        char scratch[] = "/tmp/tw-xprobe-XXXXXX";
        if (!mkdtemp(scratch) || chdir(scratch) != 0) _exit(2);
        s_frame_count = 5;
        run_case({}, false, 0, [](const fs::path&) { arm_and_watch(0); });
        _exit(0);
      },
      ::testing::ExitedWithCode(1),
      "xprobe: interp<->compiled boundary onset trip \\(per-frame crossings/host-stack over armed threshold");
  // Warm-up past the frame: nothing trips and the report parses.
  const std::string text = in_child([] {
    // Frame 5 is below the warm-up of 6, while the tripping run above uses the same frame with a
    // warm-up of 0.
    s_frame_count = 5;
    run_case({}, false, 0, [](const fs::path&) { arm_and_watch(6); });
    std::string out;
    // The large buffer comes first and supplies the report that is returned; the smaller ones only
    // check that a cut report stays in bounds and still parses.
    for (int size : {1 << 16, 700, 300, 120, 40}) {
      std::vector<char> buf(size_t(size) + 1, '#');
      const int n = dirty_ram_xprobe_json(buf.data(), size);
      const std::string s(buf.data());
      if (n != int(s.size()) || buf[size_t(size)] != '#') return std::string("out of bounds at ") + std::to_string(size);
      if (!s.empty() && json::parse(s, nullptr, false).is_discarded()) return "does not parse at " + std::to_string(size) + ": " + s;
      if (size == (1 << 16)) out = s;
    }
    return out;
  });
  const json j = json::parse(text, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text;
  EXPECT_EQ(j["tripped"], 0);
  EXPECT_EQ(j["frame_trip"], 3);
  EXPECT_EQ(j["watched"].size(), 8u) << "two calls of sh_caller, two probed calls each, before and after";
  ASSERT_EQ(j["summary"].size(), 1u);
  EXPECT_EQ(j["summary"][0]["cr"], 8);
  EXPECT_EQ(j["watched"][0]["tgt"], "0x800A0200");
  // Site 20 is the note before a probed call and 21 the one after it, so the first two entries are
  // one call's pair.
  EXPECT_EQ(j["watched"][0]["site"], 20);
  EXPECT_EQ(j["watched"][1]["site"], 21);
  EXPECT_EQ(j["detail"][0]["op"], "?");
}

}  // namespace
