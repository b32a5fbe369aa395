// Kernel bless over a synthetic BIOS whose kernel window the "BIOS" copies
// into RAM with ordinary guest stores through the bus, then patches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/machine/kernel_patch_ranges.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLo = 0x500, kHi = 0x2500, kRomOff = 0x10000;

// Bodies sorted by entry; the third holds the patch range, the fourth is a
// one-word body the BIOS never touches.
const PsxKernelBody kBodies[] = {
    {0x0600, 0x0600, 0x0700},
    {0x0800, 0x0800, 0x0900},
    {0x0A00, 0x09F0, 0x0B00},
    {0x2000, 0x2000, 0x2004},
};
const PsxKernelPatchRange kRanges[] = {{0x0400, 0x0480}, {0x0A40, 0x0A60}};

struct Machine {
  PsxBiosImage image = {kLo, kHi, kRomOff, 0, 0, 524288, 0, 0, "", "kbless-test", 0};
  std::vector<PsxKernelBody> bodies{std::begin(kBodies), std::end(kBodies)};
  std::vector<PsxKernelPatchRange> ranges{std::begin(kRanges), std::end(kRanges)};
  PsxBiosBackend backend{};
};

class KernelBless : public ::testing::Test {
 protected:
  TempDir dir_;
  Machine m_;
  void SetUp() override {
    unsetenv("PSX_KERNEL_BLESS");
    unsetenv("PSX_KERNEL_PATCH_RANGES");
    write_file(dir_ / "bios.bin", make_bios(7));
  }
  void TearDown() override {
    unsetenv("PSX_KERNEL_BLESS");
    unsetenv("PSX_KERNEL_PATCH_RANGES");
    psx_bios_active = nullptr;
  }
  // Boots: loads the BIOS, activates the backend, copies the window from the
  // ROM with word stores and rewrites the patch range.
  void boot(bool copy = true) {
    memory_set_sr_ptr(nullptr);
    memory_init((dir_ / "bios.bin").c_str());
    m_.backend = PsxBiosBackend{&m_.image,
                                nullptr,
                                nullptr,
                                m_.bodies.data(),
                                uint32_t(m_.bodies.size()),
                                m_.ranges.empty() ? nullptr : m_.ranges.data(),
                                uint32_t(m_.ranges.size())};
    ASSERT_TRUE(psx_bios_activate(&m_.backend));
    psx_kernel_bless_stats(&base_);
    if (!copy) return;
    const uint8_t* rom = memory_get_bios_ptr();
    for (uint32_t a = kLo; a < kHi; a += 4) psx_write_word(0x80000000u | a, load_le32(rom + kRomOff + a - kLo));
    for (uint32_t a = 0x0A40; a < 0x0A60; a += 4) psx_write_word(0x80000000u | a, 0x24420001u);
  }
  // The counters grow for the whole process: each test sees those since
  // its last boot.
  PsxKernelBlessStats base_{};
  PsxKernelBlessStats stats() {
    PsxKernelBlessStats s{};
    psx_kernel_bless_stats(&s);
    s.native_hits -= base_.native_hits;
    s.verifies -= base_.verifies;
    s.invalidations -= base_.invalidations;
    s.patch_skips -= base_.patch_skips;
    return s;
  }
};

TEST_F(KernelBless, VerdictsAndStatistics) {
  boot();
  psx_write_byte(0x80000880u, ~psx_read_byte(0x80000880u));  // the second body drifts
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0800), 0);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0A00), 1);  // patched only inside its range
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 1);  // remembered
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0800), 0);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0604), 0);  // not an entry
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0400), 0);  // below the window
  EXPECT_EQ(psx_kernel_bless_dispatchable(kHi), 0);
  const PsxKernelBlessStats s = stats();
  EXPECT_EQ(s.entries, 4u);
  EXPECT_EQ(s.clean, 3u);
  EXPECT_EQ(s.mismatch, 1u);
  EXPECT_EQ(s.native_hits, 4u);  // three first verdicts and one remembered
  EXPECT_EQ(s.verifies, 4u);
  EXPECT_EQ(s.invalidations, 0u);
  EXPECT_EQ(s.patch_ranges, 2u);
  EXPECT_EQ(s.patch_skips, 1u);  // the range below the window is passed over uncounted
  EXPECT_EQ(psx_kernel_patch_range_ends_at(0x0A60), 1);
  EXPECT_EQ(psx_kernel_patch_range_ends_at(0x0480), 1);
  EXPECT_EQ(psx_kernel_patch_range_ends_at(0x0A40), 0);
}

TEST_F(KernelBless, UnalignedEntriesAreFoundToo) {
  m_.bodies.push_back(PsxKernelBody{0x2002, 0x2002, 0x2004});
  boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x2002), 1);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x2001), 0);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
  EXPECT_EQ(stats().verifies, 2u);
}

TEST_F(KernelBless, StoresForgetOnlyTheBodiesHoldingThem) {
  boot();
  for (uint32_t e : {0x0600u, 0x0800u, 0x0A00u, 0x2000u}) ASSERT_EQ(psx_kernel_bless_dispatchable(e), 1);
  psx_write_word(0x80001000u, 0x12345678u);  // inside the window, in no body
  EXPECT_EQ(stats().invalidations, 0u);
  EXPECT_EQ(stats().clean, 4u);
  psx_write_word(0x80000810u, psx_read_word(0x80000810u));  // same bytes: forgotten, verified again
  EXPECT_EQ(stats().invalidations, 1u);
  EXPECT_EQ(stats().clean, 3u);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0800), 1);
  EXPECT_EQ(stats().verifies, 5u);
  psx_write_half(0x800006F0u, 0xBEEF);  // a different value stays a mismatch
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 0);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0A00), 1);
  // A note of all of RAM (a state load) forgets all four verdicts.
  psx_kernel_bless_note_range(0, PSX_RAM_SIZE);
  const PsxKernelBlessStats s = stats();
  EXPECT_EQ(s.invalidations, 2u + 4u);
  EXPECT_EQ(s.clean + s.mismatch, 0u);
  // A range that misses the window forgets nothing.
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 1);
  psx_kernel_bless_note_range(0x100000, 0x1000);
  EXPECT_EQ(stats().clean, 1u);
}

TEST_F(KernelBless, SwitchesAtZero) {
  setenv("PSX_KERNEL_BLESS", "0", 1);
  boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 0);
  EXPECT_EQ(psx_kernel_patch_range_ends_at(0x0A60), 0);
  EXPECT_EQ(stats().verifies, 0u);

  unsetenv("PSX_KERNEL_BLESS");
  setenv("PSX_KERNEL_PATCH_RANGES", "0", 1);
  boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0A00), 0);  // compared in full: the patch shows
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0A00), 0);  // and stays a mismatch
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 1);
  EXPECT_EQ(psx_kernel_patch_range_ends_at(0x0A60), 0);
  EXPECT_EQ(stats().patch_ranges, 0u);
  EXPECT_EQ(stats().mismatch, 1u);
}

// Images and tables that must leave kernel bless answering 0 without
// reading outside RAM or the ROM.
TEST_F(KernelBless, BadBackendDataSwitchesOffOrMismatches) {
  struct Case {
    const char* what;
    uint32_t lo, hi, rom_off;
    bool unsorted_bodies, unsorted_ranges, body_outside, too_many;
    const char* message;  // expected on stderr, or null
  } cases[] = {
      {"empty window", 0x800, 0x800, 0, false, false, false, false, nullptr},
      {"lo above hi", 0x2500, 0x500, 0, false, false, false, false, "the kernel window lies outside RAM"},
      {"window past 2 MiB", 0x1FF000, 0x201000, 0, false, false, false, false,
       "the kernel window lies outside RAM"},
      {"unsorted bodies", kLo, kHi, kRomOff, true, false, false, false,
       "the kernel body table is not sorted by entry"},
      {"unsorted ranges", kLo, kHi, kRomOff, false, true, false, false,
       "the kernel patch range table is not sorted by lo"},
      {"more than 4096 bodies", kLo, kHi, kRomOff, false, false, false, true, nullptr},
  };
  for (const Case& c : cases) {
    m_ = Machine{};
    m_.image.kbless_ram_lo = c.lo;
    m_.image.kbless_ram_hi = c.hi;
    m_.image.kbless_rom_off = c.rom_off;
    if (c.unsorted_bodies) std::swap(m_.bodies[0], m_.bodies[1]);
    if (c.unsorted_ranges) std::swap(m_.ranges[0], m_.ranges[1]);
    if (c.too_many) m_.bodies.resize(4097, PsxKernelBody{0x2400, 0x2400, 0x2404});
    boot();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 0) << c.what;
    EXPECT_EQ(psx_kernel_bless_dispatchable(0x0800), 0) << c.what;
    EXPECT_EQ(psx_kernel_patch_range_ends_at(0x0A60), 0) << c.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.message)
      EXPECT_EQ(err, std::string("tarnwheel: kernel bless off: ") + c.message + "\n") << c.what;
    else
      EXPECT_EQ(err, "") << c.what;
    EXPECT_EQ(stats().verifies, 0u) << c.what;
    EXPECT_EQ(stats().entries, m_.bodies.size()) << c.what;
  }
  // A body reaching past the window is a mismatch; one inside still verifies.
  m_ = Machine{};
  m_.bodies[3] = PsxKernelBody{0x2000, 0x2000, 0x2600};
  boot();
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x2000), 0);
  EXPECT_EQ(psx_kernel_bless_dispatchable(0x0600), 1);
  EXPECT_EQ(stats().mismatch, 1u);
}

TEST_F(KernelBless, WindowPastTheRomIsFatal) {
  m_.image.kbless_rom_off = 0x7F000;
  m_.image.kbless_ram_hi = m_.image.kbless_ram_lo + 0x2000;
  EXPECT_EXIT(
      {
        boot(false);
        psx_kernel_bless_dispatchable(0x0600);
      },
      ::testing::ExitedWithCode(1),
      "FATAL: psx_bios_image kbless window \\[0x7F000,\\+0x2000\\) exceeds the 524288-byte ROM");
  // The sum would wrap in 32 bits.
  m_.image.kbless_rom_off = 0xFFFFF000u;
  EXPECT_EXIT(
      {
        boot(false);
        psx_kernel_bless_dispatchable(0x0600);
      },
      ::testing::ExitedWithCode(1), "FATAL: psx_bios_image kbless window \\[0xFFFFF000,\\+0x2000\\)");
}

TEST(KernelPatchCmp, Cases) {
  // RAM and ROM as the window sees them: the window starts at 0x100 and its
  // ROM image at 0x40. RAM differs from the ROM at 0x120..0x123 and 0x180.
  std::vector<uint8_t> ram(0x300), rom(0x300);
  for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 7 + 3);
  for (uint32_t x = 0x100; x < 0x200; ++x) ram[x] = rom[0x40 + x - 0x100];
  for (uint32_t x = 0x120; x < 0x124; ++x) ram[x] ^= 0xFF;
  ram[0x180] ^= 1;
  struct Case {
    const char* what;
    std::vector<PsxKernelPatchRange> ranges;
    uint32_t start, end;
    int differs;
    uint64_t skips;
  } cases[] = {
      {"no ranges, clean", {}, 0x130, 0x180, 0, 0},
      {"no ranges, dirty", {}, 0x100, 0x130, 1, 0},
      {"empty body", {}, 0x180, 0x180, 0, 0},
      {"start past end", {}, 0x181, 0x180, 0, 0},
      {"range covers the body", {{0x100, 0x200}}, 0x110, 0x190, 0, 1},
      {"range before start passed over", {{0x100, 0x110}}, 0x130, 0x140, 0, 0},
      {"range hides the patch", {{0x120, 0x124}}, 0x100, 0x170, 0, 1},
      {"patch before the range", {{0x124, 0x130}}, 0x100, 0x170, 1, 0},
      {"patch after the ranges", {{0x120, 0x124}, {0x150, 0x160}}, 0x100, 0x190, 1, 2},
      {"range at end stops the walk", {{0x120, 0x124}, {0x170, 0x190}, {0x1A0, 0x1B0}}, 0x100, 0x170, 0, 1},
      {"ranges hide both", {{0x120, 0x124}, {0x17C, 0x184}}, 0x100, 0x1F0, 0, 2},
      {"range ends past end", {{0x120, 0x124}, {0x160, 0x400}}, 0x100, 0x190, 0, 2},
  };
  for (const Case& c : cases) {
    uint64_t skips = 0;
    EXPECT_EQ(psx_kernel_patch_cmp(c.ranges.data(), uint32_t(c.ranges.size()), ram.data(), rom.data(), 0x100,
                                   0x40, c.start, c.end, &skips),
              c.differs)
        << c.what;
    EXPECT_EQ(skips, c.skips) << c.what;
    EXPECT_EQ(psx_kernel_patch_cmp(c.ranges.data(), uint32_t(c.ranges.size()), ram.data(), rom.data(), 0x100,
                                   0x40, c.start, c.end, nullptr),
              c.differs)
        << c.what;
  }
  const PsxKernelPatchRange r[] = {{0x10, 0x20}, {0x30, 0x40}};
  EXPECT_EQ(psx_kernel_patch_ends_at(r, 2, 0x40), 1);
  EXPECT_EQ(psx_kernel_patch_ends_at(r, 2, 0x30), 0);
  EXPECT_EQ(psx_kernel_patch_ends_at(nullptr, 2, 0x20), 0);
}

}  // namespace
