// The demo's code overlays, native against interpreted: overlay A and B (as
// the demo build made them) in RAM at their address, their functions
// compiled by the overlay toolchain's compile script with gcc and with tcc
// from a capture file of that window, and the same calls with the same
// inputs made through overlay_loader_dispatch (native) and through the
// stand-in's dispatch with native execution off (interpreted). Counters:
// calls and guest cycles per second (translated code is charged by the
// interpreter's timing model, so both ways charge the same cycles).
// A polling loop both ways too: a window of its own at the same address
// reading root counter 0 a fixed number of times, the wall time per
// iteration (each read goes to the device at the guest's time, and each
// back-edge takes the interrupt check).
// The whole demo's frame rate both ways too: the disc booted through the
// bundled boot ROM on the headless machine, the loader on a cache holding
// both overlays' libraries, native execution on and off.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "runcode/overlay_loader.h"
#include "standin/standin.h"
#include "standin/standin_machine.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kBase = 0x800C0000u, kRet = 0x80060000u;
const fs::path kToolchain = fs::path(TW_BENCH_BINARY_DIR) / "overlay_toolchain";

std::string b64(const std::vector<uint8_t>& d) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < d.size(); i += 3) {
    const uint32_t v = uint32_t(d[i]) << 16 | uint32_t(i + 1 < d.size() ? d[i + 1] : 0) << 8 |
                       uint32_t(i + 2 < d.size() ? d[i + 2] : 0);
    out += k[v >> 18 & 63];
    out += k[v >> 12 & 63];
    out += i + 1 < d.size() ? k[v >> 6 & 63] : '=';
    out += i + 2 < d.size() ? k[v & 63] : '=';
  }
  return out;
}

int spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int status = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) < 0)
    return -1;
  return status;
}

// A capture file of code windows at the overlays' address, each entered
// at its first word, compiled with gcc into root/gcc and with tcc into
// root/tcc as the product's background-compile command would.
bool compile_windows(const fs::path& root, const std::vector<std::vector<uint8_t>>& windows) {
  std::ofstream caps(root / "caps.json");
  caps << "[";
  for (size_t i = 0; i < windows.size(); ++i) {
    caps << (i ? ",\n" : "\n") << "  {\n    \"schema\": \"tarnwheel overlay capture v2\",\n"
         << "    \"load_addr\": \"0x800C0000\",\n    \"size\": " << windows[i].size()
         << ",\n    \"guard_bytes\": 4,\n    \"bytes_b64\": \"" << b64(windows[i])
         << "\",\n    \"executed_pcs\": [],\n    \"dispatch_entry_pcs\": [\"0x800C0000\"],\n"
         << "    \"function_entry_pcs\": [],\n    \"seeds\": []\n  }";
  }
  caps << "\n]\n";
  caps.close();
  std::ofstream(root / "game.toml") << "[game]\nid = \"GAME-1\"\n";
  for (const char* compiler : {"gcc", "tcc"}) {
    std::vector<std::string> args = {(kToolchain / "python/bin/python3").string(),
                                     (kToolchain / "compile_overlays.py").string(),
                                     "--captures", (root / "caps.json").string(),
                                     "--game-toml", (root / "game.toml").string(),
                                     "--vantleiler", (kToolchain / "tarnwheel-game").string(),
                                     "--runtime-include", (kToolchain / "include").string(),
                                     "--project-root", kToolchain.string(),
                                     "--out-dir", (root / compiler).string(), "--compiler", compiler};
    if (std::string(compiler) == "tcc") {
      args.push_back("--tcc");
      args.push_back((kToolchain / "tcc/tcc").string());
    }
    if (spawn(args) != 0) return false;
  }
  return true;
}

// The tag folder's configuration hash under one compiler's cache.
uint32_t cache_hash(const fs::path& root, const char* compiler) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root / compiler / "GAME-1" / compiler / "linux-x64", ec)) {
    unsigned v = 0, c = 0, h = 0, f = 0;
    if (std::sscanf(e.path().filename().c_str(), "cg%u_%08x_gc%08x_f%u", &v, &c, &h, &f) == 4) return h;
  }
  return 0;
}

// An overlay file of the demo build as a 4 KiB code window plus guard.
std::vector<uint8_t> overlay_window(const char* file) {
  std::ifstream in(std::string(TW_BENCH_DEMO_DIR) + "/root/DATA/" + file, std::ios::binary);
  std::vector<uint8_t> code(std::istreambuf_iterator<char>(in), {});
  if (code.empty()) return {};
  std::vector<uint8_t> window(0x1000 + 4, 0);
  std::memcpy(window.data(), code.data(), code.size() < 0x1000 ? code.size() : 0x1000);
  return window;
}

// The polling loop: t3 = kPollIterations; do { t1 = root counter 0;
// t3 -= 1; v0 += t1; } while (t3); return.
constexpr uint32_t kPollIterations = 256;
std::vector<uint8_t> poll_window() {
  const uint32_t code[] = {
      0x3C081F80u,                    // lui   t0, 0x1F80
      0x340B0000u | kPollIterations,  // ori   t3, zero, kPollIterations
      0x8D091100u,                    // lw    t1, 0x1100(t0)
      0x256BFFFFu,                    // addiu t3, t3, -1
      0x00491021u,                    // addu  v0, v0, t1
      0x1560FFFCu,                    // bnez  t3, -4 words (the lw)
      0x00000000u,                    // nop
      0x03E00008u,                    // jr    ra
      0x00000000u,                    // nop
  };
  std::vector<uint8_t> window(0x1000 + 4, 0);
  std::memcpy(window.data(), code, sizeof code);
  return window;
}

struct Road {
  fs::path root;
  CPUState cpu{};
  PsxBiosImage image{};
  PsxBiosBackend record{};
  StandinImageId id{};
  const PsxBiosBackend* registry[1] = {&record};
  std::vector<uint8_t> window;
  bool ok = false;

  explicit Road(std::vector<uint8_t> code) : window(std::move(code)) {
    char tmpl[] = "/tmp/overlay-road-bench-XXXXXX";
    root = mkdtemp(tmpl);
    if (window.empty()) return;
    std::vector<uint8_t> bios(524288, 0);
    const fs::path bios_path = root / "bios.bin";
    std::ofstream(bios_path, std::ios::binary).write(reinterpret_cast<const char*>(bios.data()), bios.size());
    memory_init(bios_path.c_str());
    standin_image_id(bios.data(), bios.size(), &id);
    standin_make_backend(&id, "overlay-road", 0, &image, &record);
    psx_bios_registry_set(registry, 1);
    if (psx_bios_activate(&record) != 1) return;
    cpu.read_word = psx_read_word;
    cpu.write_word = psx_write_word;
    cpu.read_half = psx_read_half;
    cpu.write_half = psx_write_half;
    cpu.read_byte = psx_read_byte;
    cpu.write_byte = psx_write_byte;
    cpu.load_last_reg = PSX_NO_REG;
    cpu.load_slot_reg = PSX_NO_REG;
    cpu.gpr[29] = 0x801FFF00u;
    ok = compile_windows(root, {window});
  }
  ~Road() { fs::remove_all(root); }

  uint32_t hash(const char* compiler) const { return cache_hash(root, compiler); }
  // This overlay in place (the two share one address), the loader on the
  // compiler's cache.
  void start(const char* compiler) {
    for (size_t i = 0; i + 4 <= window.size() - 4; i += 4) {
      uint32_t w;
      std::memcpy(&w, window.data() + i, 4);
      psx_write_word(kBase + uint32_t(i), w);
    }
    overlay_loader_init((root / compiler).c_str(), "GAME-1", hash(compiler));
    overlay_loader_set_native_exec(1);
  }
  void args(uint32_t frame) {
    cpu.gpr[4] = frame;
    cpu.gpr[5] = 0x12345678u ^ frame;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kRet;
    cpu.pc = kBase;
  }
};

// 0: overlay A, 1: overlay B, 2: the polling loop.
Road& road(int which) {
  static Road a(overlay_window("OVL_A.BIN")), b(overlay_window("OVL_B.BIN")), poll(poll_window());
  return which == 2 ? poll : which ? b : a;
}

// Calls per second, and for the polling loop the wall time per iteration.
void call_counters(benchmark::State& state, uint64_t calls) {
  state.counters["calls/s"] = benchmark::Counter(double(calls), benchmark::Counter::kIsRate);
  if (state.range(0) == 2)
    state.counters["s/poll"] = benchmark::Counter(double(calls) * kPollIterations,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void native(benchmark::State& state, const char* compiler) {
  Road& r = road(int(state.range(0)));
  if (!r.ok) return state.SkipWithError("overlay not built, or the toolchain failed");
  r.start(compiler);
  uint32_t frame = 0;
  r.args(frame);
  if (overlay_loader_dispatch(&r.cpu, kBase) != 1) return state.SkipWithError("the library did not run");
  const uint64_t c0 = psx_get_cycle_count();
  uint64_t calls = 0;
  for (auto _ : state) {
    r.args(frame++ & 7);
    benchmark::DoNotOptimize(overlay_loader_dispatch(&r.cpu, kBase));
    ++calls;
  }
  call_counters(state, calls);
  state.counters["guest_cycles/s"] =
      benchmark::Counter(double(psx_get_cycle_count() - c0), benchmark::Counter::kIsRate);
}

void BM_DemoOverlayNativeGcc(benchmark::State& state) { native(state, "gcc"); }
void BM_DemoOverlayNativeTcc(benchmark::State& state) { native(state, "tcc"); }
BENCHMARK(BM_DemoOverlayNativeGcc)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_DemoOverlayNativeTcc)->Arg(0)->Arg(1)->Arg(2);

void BM_DemoOverlayInterpreted(benchmark::State& state) {
  Road& r = road(int(state.range(0)));
  if (!r.ok) return state.SkipWithError("overlay not built, or the toolchain failed");
  r.start("gcc");
  overlay_loader_set_native_exec(0);  // the same calls, native execution off
  uint32_t frame = 0;
  uint64_t calls = 0;
  for (auto _ : state) {
    r.args(frame++ & 7);
    standin_dispatch_call(&r.cpu, kBase, kRet);
    ++calls;
  }
  overlay_loader_set_native_exec(1);
  call_counters(state, calls);
}
BENCHMARK(BM_DemoOverlayInterpreted)->Arg(0)->Arg(1)->Arg(2);

// Both overlays' libraries in one cache, as two runs of the product leave it.
struct DemoCache {
  fs::path root;
  bool ok = false;
  DemoCache() {
    char tmpl[] = "/tmp/overlay-demo-bench-XXXXXX";
    root = mkdtemp(tmpl);
    const auto a = overlay_window("OVL_A.BIN"), b = overlay_window("OVL_B.BIN");
    ok = !a.empty() && !b.empty() && compile_windows(root, {a, b});
  }
  ~DemoCache() { fs::remove_all(root); }
};

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Boots the demo and runs it for a number of frames; the seconds it took
// and the overlay calls that ran natively.
double demo_run(int frames, uint64_t* native_calls, uint64_t* interpreted_calls) {
  static CPUState cpu;
  cpu = CPUState{};
  StandinMachineRun run{};
  run.frames = frames;
  run.buttons = 0xFFFF;
  uint64_t before = 0, after = 0, interp_before = 0, interp_after = 0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &before, &interp_before, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  // The emulation thread's own processor time: the machine this runs on
  // may be shared, and the run is all on this thread.
  const double t0 = thread_seconds();
  if (standin_machine_run(&cpu, TW_BOOTROM, TW_DEMO_CUE, &run) != 0 || run.frames_seen < frames) return -1;
  const double seconds = thread_seconds() - t0;
  overlay_loader_get_counters(nullptr, nullptr, nullptr, &after, &interp_after, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr);
  *native_calls += after - before;
  *interpreted_calls += interp_after - interp_before;
  return seconds;
}

// The demo's frames per second, the overlays native (gcc: 1, tcc: 2) or
// interpreted (0). The overlays are read from frame 128 on, so besides the
// rate of a whole 600-frame run from power-on, the rate of frames 128 to
// 600 is given (the same run cut at 128 frames, subtracted).
void BM_DemoFramesOverlays(benchmark::State& state) {
  static DemoCache cache;
  if (!cache.ok) return state.SkipWithError("overlays not built, or the toolchain failed");
  const char* compiler = state.range(0) == 2 ? "tcc" : "gcc";
  constexpr int kFrames = 600, kFirstOverlay = 128;
  double whole = 0, head = 0;
  uint64_t native_calls = 0, interpreted_calls = 0;
  for (auto _ : state) {
    for (int frames : {kFirstOverlay, kFrames}) {
      overlay_loader_init((cache.root / compiler).c_str(), "GAME-1", cache_hash(cache.root, compiler));
      overlay_loader_set_native_exec(state.range(0) != 0);
      const double seconds = demo_run(frames, &native_calls, &interpreted_calls);
      if (seconds < 0) return state.SkipWithError("the demo did not run its frames");
      (frames == kFrames ? whole : head) += seconds;
    }
  }
  overlay_loader_set_native_exec(1);
  standin_machine_release();
  const double runs = double(state.iterations());
  state.counters["guest_fps"] = kFrames * runs / whole;
  if (whole > head) state.counters["overlay_fps"] = (kFrames - kFirstOverlay) * runs / (whole - head);
  // Overlay calls per iteration that ran natively, and those the loader
  // handed to the interpreter.
  state.counters["native_calls"] = double(native_calls) / runs;
  state.counters["interp_calls"] = double(interpreted_calls) / runs;
}
BENCHMARK(BM_DemoFramesOverlays)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
