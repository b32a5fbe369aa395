// Cost of the translation hook at every guest function dispatch, switched
// off and armed with a large table, and of the VRAM upload hook without
// patches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/hooks/cpu_state.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "mods/text_xlate.h"

namespace {

namespace fs = std::filesystem;

// Builds the guest state handed to the dispatch hook: a zero-filled 512 KiB image for memory_init,
// which runs before the RAM pointer is fetched and cleared, then four text records with registers
// 4 to 7 pointing at them. Destruction removes the temporary folder.
struct Machine {
  fs::path dir;
  CPUState cpu{};
  Machine() {
    dir = fs::temp_directory_path() / ("xlate-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "translations");
    std::string bios(524288, '\0');
    std::ofstream(dir / "bios.bin", std::ios::binary).write(bios.data(), std::streamsize(bios.size()));
    memory_init((dir / "bios.bin").c_str());
    uint8_t* ram = memory_get_ram_ptr();
    std::memset(ram, 0, 2u << 20);
    // Four 24-byte kana records with no table entry.
    for (uint32_t r = 0; r < 4; ++r) {
      uint8_t* p = ram + 0x10000 + r * 0x100;
      // Record 0 holds 82 A0 to 82 AB and record 3 holds 82 A3 to 82 AE; the bytes after each stay
      // zero.
      for (int i = 0; i < 12; ++i) p[2 * i] = 0x82, p[2 * i + 1] = uint8_t(0xA0 + r + i);
      cpu.gpr[4 + r] = 0x80010000 + r * 0x100;
    }
    cpu.gpr[29] = 0x801FFF00;
  }
  ~Machine() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void tables(size_t n) {
    std::ofstream out(dir / "translations" / "big.toml");
    char hex[16];
    for (size_t i = 0; i < n; ++i) {
      // Keys start with byte 0x88 (entry 9999 is 8800270f) while the records start with 0x82, so
      // none is a record's text.
      std::snprintf(hex, sizeof hex, "%08zx", i | 0x88000000u);
      out << "[[entry]]\nsrc_hex = \"" << hex << "\"\nen = \"t\"\n";
    }
    // Closing flushes the last entries to disk before text_xlate_init is pointed at the folder.
    out.close();
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    text_xlate_init(dir.c_str(), "en");
  }
};

void BM_DispatchOff(benchmark::State& state) {
  Machine m;
  text_xlate_init("/nonexistent-xlate-bench", "en");
  for (auto _ : state) {
    text_xlate_on_dispatch(&m.cpu, 0x80012345);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DispatchOff);

void BM_DispatchArmed10k(benchmark::State& state) {
  Machine m;
  m.tables(10000);
  for (auto _ : state) {
    text_xlate_on_dispatch(&m.cpu, 0x80012345);
    benchmark::ClobberMemory();
  }
  // The hook's state lives outside Machine, so the large table must not carry over into later
  // benchmarks.
  text_xlate_init("/nonexistent-xlate-bench", "en");
}
BENCHMARK(BM_DispatchArmed10k);

void BM_VramUploadNoPatches(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(text_xlate_vram_upload(0, 0, 64, 64));
}
BENCHMARK(BM_VramUploadNoPatches);

}  // namespace
