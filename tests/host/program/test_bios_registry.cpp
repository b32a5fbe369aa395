// The BIOS registry of the test build of the program. It stands where the
// translated BIOS and game would: two images a test can write with
// make_bios (a full-size one and one of the wrong size, which identifies but
// cannot load), and a backend whose dispatch at the reset vector loads the
// PS-X EXE named by TW_TEST_GUEST into RAM and runs it through the
// interpreter, then prints what it left at 0x80180000.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/support/testsupport.h"

namespace {

constexpr uint32_t kReturn = 0x80170000u;  // where the guest's main returns to
constexpr uint32_t kOut = 0x80180000u;

// The images the tests write: make_bios(23) and make_bios(24, 4096).
PsxBiosImage s_full = {0, 0, 0, 0, 0, 0, 0, 0, "", "tw-test-bios", 0};
PsxBiosImage s_short = {0, 0, 0, 0, 0, 0, 0, 0, "", "tw-test-short", 0};

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

void run_guest(CPUState* cpu, uint32_t pc) {
  if (pc != 0xBFC00000u) return;
  cpu->pc = 0;
  const char* path = std::getenv("TW_TEST_GUEST");
  if (!path || !path[0]) {
    std::printf("test bios: no guest program\n");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> exe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (exe.size() < 0x800 || std::memcmp(exe.data(), "PS-X EXE", 8) != 0) {
    std::printf("test bios: %s is no PS-X EXE\n", path);
    return;
  }
  const uint32_t entry = le32(exe, 0x10), addr = le32(exe, 0x18);
  const uint32_t size = static_cast<uint32_t>(exe.size() - 0x800);
  const uint32_t offset = addr & 0x1FFFFFu;
  if (offset + size > 0x200000u) return;
  std::memcpy(memory_get_ram_ptr() + offset, exe.data() + 0x800, size);
  dirty_ram_mark_executable_range(offset, size + 0x1000);
  cpu->gpr[29] = 0x801FFF00u;
  cpu->gpr[31] = kReturn;
  uint32_t next = entry;
  for (int n = 0; next != kReturn && n < 1000; ++n) {
    if (dirty_ram_dispatch(cpu, next, kReturn) != 1) break;
    if (cpu->pc == 0 || (cpu->pc & 0x1FFF0000u) == 0) break;
    next = cpu->pc;
  }
  std::printf("test bios: guest returned 0x%08X\n", psx_read_word(kOut));
  cpu->pc = 0;
}

const PsxBiosBackend s_full_backend = {&s_full, run_guest, nullptr, nullptr, 0, nullptr, 0};
const PsxBiosBackend s_short_backend = {&s_short, run_guest, nullptr, nullptr, 0, nullptr, 0};

void describe(PsxBiosImage& image, const tw_test::Bytes& bytes) {
  image.size = static_cast<uint32_t>(bytes.size());
  image.crc32 = crc32_compute(bytes.data(), bytes.size());
}

// The descriptors are filled before main runs, from the same generator the
// tests write the files with.
const bool s_described = [] {
  describe(s_full, tw_test::make_bios(23));
  describe(s_short, tw_test::make_bios(24, 4096));
  return true;
}();

}  // namespace

extern "C" {
extern const PsxBiosBackend* const psx_bios_registry[2] = {&s_full_backend, &s_short_backend};
extern const uint32_t psx_bios_registry_count = 2;
}
