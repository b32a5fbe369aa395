// Native overlay dispatch: a validated call of a small function through
// overlay_loader_dispatch on the generation fast path (call protocol
// included), a miss-cache answer for an address without native code, a
// 4 KiB re-hash (CRC-32 of the function's range after a write), and the same
// small function run by the interpreter. The library is built from the test
// fixture source with the system gcc when the benchmark starts.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/hooks/cpu_state.h"
#include "core/util/crc32.h"
#include "core/machine/memory.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_loader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFn = 0x800A0000u, kRet = 0x80060000u;
constexpr uint32_t kCode[3] = {0x24820001u, 0x03E00008u, 0x00000000u};

struct Machine {
  fs::path root;
  CPUState cpu{};
  bool ok = false;
  Machine() {
    char tmpl[] = "/tmp/overlay-dispatch-bench-XXXXXX";
    root = mkdtemp(tmpl);
    const fs::path tag = root / "GAME-1" / "gcc" / "linux-x64" / "cg11_f79998c2_gc00000001_f0";
    fs::create_directories(tag);
    const std::string src = std::string(TARNWHEEL_BENCH_SOURCE_DIR) + "/tests/runcode/overlay/overlay_lib.c";
    const std::string inc = std::string("-I") + TARNWHEEL_BENCH_SOURCE_DIR;
    const std::string out = (tag / "000A0000_00000001.so").string();
    const char* argv[] = {"gcc", "-O2", "-shared", "-fPIC", inc.c_str(), src.c_str(), "-o", out.c_str(), nullptr};
    pid_t pid;
    int status = -1;
    if (posix_spawnp(&pid, "gcc", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || status != 0)
      return;
    const std::string bios = (root / "bios.bin").string();
    std::FILE* b = std::fopen(bios.c_str(), "wb");
    static const uint8_t zeros[4096] = {};
    for (int i = 0; i < 128; ++i) std::fwrite(zeros, 1, sizeof zeros, b);
    std::fclose(b);
    memory_init(bios.c_str());
    cpu.read_word = psx_read_word;
    cpu.write_word = psx_write_word;
    cpu.read_half = psx_read_half;
    cpu.write_half = psx_write_half;
    cpu.read_byte = psx_read_byte;
    cpu.write_byte = psx_write_byte;
    for (int i = 0; i < 3; ++i) psx_write_word(kFn + 4u * i, kCode[i]);
    char m[96];
    std::snprintf(m, sizeof m, "F %08X %08X\nR %08X C\n", kFn, crc32_compute(kCode, sizeof kCode), kFn);
    std::FILE* f = std::fopen((tag / "000A0000_00000001.ranges").c_str(), "wb");
    std::fputs(m, f);
    std::fclose(f);
    overlay_loader_init(root.c_str(), "GAME-1", 1u);
    ok = call(kFn) == 1;
  }
  ~Machine() { fs::remove_all(root); }
  int call(uint32_t pc) {
    cpu.gpr[4] = 41;
    cpu.gpr[31] = kRet;
    cpu.pc = pc;
    return overlay_loader_dispatch(&cpu, pc);
  }
};

Machine& machine() {
  static Machine m;
  return m;
}

void BM_NativeCallFastPath(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) return state.SkipWithError("fixture library not built or not loaded");
  for (auto _ : state) benchmark::DoNotOptimize(m.call(kFn));
}
BENCHMARK(BM_NativeCallFastPath);

void BM_MissCacheAnswer(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) return state.SkipWithError("fixture library not built or not loaded");
  const uint32_t pc = 0x800C0000u;  // no library, above the region floor
  m.call(pc);
  for (auto _ : state) benchmark::DoNotOptimize(m.call(pc));
}
BENCHMARK(BM_MissCacheAnswer);

void BM_Rehash4KiB(benchmark::State& state) {
  machine();
  const uint8_t* ram = memory_get_ram_ptr();
  for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(ram + 0xA0000, 4096));
  state.SetBytesProcessed(state.iterations() * 4096);
}
BENCHMARK(BM_Rehash4KiB);

void BM_SameFunctionInterpreted(benchmark::State& state) {
  Machine& m = machine();
  if (!m.ok) return state.SkipWithError("fixture library not built or not loaded");
  g_overlay_loader_active = 0;  // the interpreter alone, without asking the loader
  for (auto _ : state) {
    m.cpu.gpr[4] = 41;
    m.cpu.gpr[31] = kRet;
    m.cpu.pc = kFn;
    benchmark::DoNotOptimize(dirty_ram_dispatch(&m.cpu, kFn, kRet));
  }
  g_overlay_loader_active = 1;
}
BENCHMARK(BM_SameFunctionInterpreted);

}  // namespace
