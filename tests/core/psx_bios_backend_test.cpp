/*
 * Checks how BIOS backend records are looked up by image id, activated and used for dispatch. Each
 * lookup test installs an array of record pointers with psx_bios_registry_set and searches it,
 * while the activation test hands a record straight to psx_bios_activate without registering it.
 * Activation publishes the image and kernel tables through globals, and the dispatch functions
 * then forward to the entry points of the active record. The fake entry points append to g_calls,
 * from which the tests read what was forwarded.
 */
#include "core/machine/psx_bios_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Call {
  std::string kind;
  CPUState* cpu;
  uint32_t a, b;
};
std::vector<Call> g_calls;

// A plain dispatch has no return address, so b is recorded as 0.
void fake_dispatch(CPUState* cpu, uint32_t pc) { g_calls.push_back({"dispatch", cpu, pc, 0}); }
void fake_dispatch_call(CPUState* cpu, uint32_t target, uint32_t ret) {
  g_calls.push_back({"call", cpu, target, ret});
}

const PsxKernelBody kBodies[] = {{0x500, 0x500, 0x540}, {0x600, 0x600, 0x700}};
const PsxKernelPatchRange kRanges[] = {{0x520, 0x528}};

const PsxBiosImage kScph = {0x500, 0x8800, 0x10000, 0x1FC06A0C, 0xBFC0D890, 524288, 0x1234, 0x99,
                            "ab12", "scph1001", 0};
// Shares the id scph1001 with kScph but has another crc32, so a test can tell which of the two was
// picked or published.
const PsxBiosImage kScphTwin = {0, 0, 0, 0, 0, 524288, 0x5678, 0, "cd34", "scph1001", 0};
const PsxBiosImage kOpen = {0, 0, 0, 0, 0, 524288, 0x9ABC, 0, "ef56", "openbios", 1};
const PsxBiosImage kNoId = {0, 0, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0};

// Activation publishes the addresses of a record and its tables, not copies, so these live at
// namespace scope and outlast every test.
const PsxBiosBackend kNoImage = {nullptr, fake_dispatch, fake_dispatch_call, nullptr, 0, nullptr, 0};
const PsxBiosBackend kFirst = {&kScph, fake_dispatch, fake_dispatch_call, kBodies, 2, kRanges, 1};
const PsxBiosBackend kSecond = {&kScphTwin, nullptr, nullptr, nullptr, 0, nullptr, 0};
const PsxBiosBackend kBundled = {&kOpen, fake_dispatch, nullptr, nullptr, 0, nullptr, 0};
const PsxBiosBackend kAnon = {&kNoId, nullptr, nullptr, nullptr, 0, nullptr, 0};

class BiosRegistry : public ::testing::Test {
 protected:
  // The active record is not reset here and stays published for later tests.
  void TearDown() override {
    psx_bios_registry_set(nullptr, 0);
    g_calls.clear();
  }
};

TEST_F(BiosRegistry, EmptyRegistryFindsNothingAndDispatchDoesNothing) {
  // The linked registry of a build without generated code is empty.
  EXPECT_EQ(psx_bios_registry_count, 0u);
  EXPECT_EQ(psx_bios_find("scph1001"), nullptr);
  EXPECT_EQ(psx_bios_find(nullptr), nullptr);
  EXPECT_EQ(psx_bios_bundled(), nullptr);
  EXPECT_EQ(psx_bios_has_selectable(), 0);
  // An earlier test may have left a record active, so the no-op check runs only when there is
  // none.
  if (psx_bios_active == nullptr) {
    CPUState cpu{};
    psx_dispatch(&cpu, 0xBFC00000);
    psx_dispatch_call(&cpu, 0x80010000, 0x80000048);
    EXPECT_TRUE(g_calls.empty());
  }
  EXPECT_EQ(psx_bios_activate(nullptr), 0);
  EXPECT_EQ(psx_bios_activate(&kNoImage), 0);
}

TEST_F(BiosRegistry, LookupsSkipEmptySlotsAndPickTheFirstMatch) {
  // Slots 0 to 2 hold a null pointer, a record without image and an image without id; both slots 3
  // and 4 match scph1001, and slot 3 must win.
  const PsxBiosBackend* reg[] = {nullptr, &kNoImage, &kAnon, &kFirst, &kSecond, &kBundled};
  psx_bios_registry_set(reg, 6);
  EXPECT_EQ(psx_bios_find("scph1001"), &kFirst);
  EXPECT_EQ(psx_bios_find("openbios"), &kBundled);
  EXPECT_EQ(psx_bios_find("scph100"), nullptr);  // byte-wise, whole name
  EXPECT_EQ(psx_bios_find(""), nullptr);
  EXPECT_EQ(psx_bios_bundled(), &kBundled);
  EXPECT_EQ(psx_bios_has_selectable(), 1);

  // A bundled image alone does not count as selectable.
  const PsxBiosBackend* only_bundled[] = {&kNoImage, &kBundled, nullptr};
  psx_bios_registry_set(only_bundled, 3);
  EXPECT_EQ(psx_bios_has_selectable(), 0);
  EXPECT_EQ(psx_bios_find("scph1001"), nullptr);
}

TEST_F(BiosRegistry, ActivationPublishesTheRecordAndDispatchForwards) {
  ASSERT_EQ(psx_bios_activate(&kFirst), 1);
  EXPECT_EQ(psx_bios_active, &kFirst);
  EXPECT_STREQ(psx_bios_image.image_id, "scph1001");
  EXPECT_EQ(psx_bios_image.kbless_ram_hi, 0x8800u);
  EXPECT_EQ(psx_bios_image.shell_entry_phys, 0x1FC06A0Cu);
  EXPECT_EQ(psx_bios_kernel_bodies, kBodies);
  EXPECT_EQ(psx_bios_kernel_body_count, 2u);
  EXPECT_EQ(psx_bios_kernel_patch_ranges, kRanges);
  EXPECT_EQ(psx_bios_kernel_patch_range_count, 1u);

  CPUState cpu{};
  psx_dispatch(&cpu, 0xBFC00000);
  psx_dispatch_call(&cpu, 0x80012345, 0x80000048);
  // Stops the test here if a call is missing, since the lines below index both entries.
  ASSERT_EQ(g_calls.size(), 2u);
  EXPECT_EQ(g_calls[0].kind, "dispatch");
  EXPECT_EQ(g_calls[0].cpu, &cpu);
  EXPECT_EQ(g_calls[0].a, 0xBFC00000u);
  EXPECT_EQ(g_calls[1].kind, "call");
  EXPECT_EQ(g_calls[1].a, 0x80012345u);
  EXPECT_EQ(g_calls[1].b, 0x80000048u);

  // A record without image changes nothing; a new one replaces the old.
  EXPECT_EQ(psx_bios_activate(&kNoImage), 0);
  EXPECT_EQ(psx_bios_active, &kFirst);
  ASSERT_EQ(psx_bios_activate(&kSecond), 1);
  // kSecond has no tables, so the pointers and counts left by kFirst must be overwritten with null
  // and 0.
  EXPECT_EQ(psx_bios_kernel_bodies, nullptr);
  EXPECT_EQ(psx_bios_kernel_body_count, 0u);
  EXPECT_EQ(psx_bios_image.crc32, 0x5678u);
  g_calls.clear();
  psx_dispatch(&cpu, 0x80000080);  // the record has no entry points
  psx_dispatch_call(&cpu, 0x80000080, 0);
  EXPECT_TRUE(g_calls.empty());
}

}  // namespace
