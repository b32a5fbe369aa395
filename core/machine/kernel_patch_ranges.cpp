// Kernel bless: a cache of verdicts on whether the RAM copy of each
// translated kernel body still equals the ROM bytes it was translated from
// (outside the patch ranges the BIOS rewrites), so the interpreter may hand
// kernel code back to native code.
//
// State: the decision (-1 undecided, 0 off, 1 on), the kernel window and its
// ROM offset, the body entries and patch ranges in use, one verdict byte per
// body (0 unknown, 1 verified, 2 mismatch), a map of the window's 64-byte
// granules that some body covers, a direct map of the body entries in the
// window, a map of the patch-range ends in the first 64 KiB, and the
// statistics counters.
//
// Invariants: once on, the window lies inside RAM and its ROM image inside
// the ROM, and every body ever compared lies inside the window, so no
// verdict reads outside either; the entry table is sorted (an unsorted
// table switches kernel bless off at the decision); s_nonzero counts the
// verdict bytes that are not 0.
#include "core/machine/kernel_patch_ranges.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/env_switch.h"
#include "core/machine/memory.h"

namespace {

constexpr uint32_t kRomSize = PSX_BIOS_SIZE;
constexpr uint32_t kRamSize = PSX_RAM_SIZE;
constexpr uint32_t kGranuleShift = 6;
constexpr uint32_t kLowEnds = 0x10000u;  // ends mapped by bit; beyond, a scan

int kbless_enabled = -1;
uint32_t s_kb_lo = 0, s_kb_span = 0, s_kb_rom_off = 0;
const PsxKernelPatchRange* s_kb_pr = nullptr;
uint32_t s_kb_pr_n = 0;

const PsxKernelBody* s_bodies = nullptr;
uint32_t s_body_n = 0;  // bodies in use (0..4096)
uint32_t s_entry[PSX_KBLESS_MAX_BODIES];
uint8_t kbless_state[PSX_KBLESS_MAX_BODIES];
uint32_t s_nonzero = 0;
uint32_t s_covered[(kRamSize >> kGranuleShift) / 32];
// Body index + 1 for each word-aligned entry inside the window, by RAM word:
// a query takes one load instead of the halving. Only the window's part is
// kept up to date; nothing outside the window is ever looked up.
uint16_t s_word_index[kRamSize / 4];
uint32_t s_pr_ends[kLowEnds / 32];

uint64_t s_native_hits = 0, s_verifies = 0, s_mismatches = 0, s_invalidations = 0,
         s_patch_skips = 0;

bool bit(const uint32_t* map, uint32_t i) { return (map[i >> 5] >> (i & 31)) & 1u; }
void set_bit(uint32_t* map, uint32_t i) { map[i >> 5] |= 1u << (i & 31); }

void forget_all() {
  if (s_nonzero == 0) return;
  s_invalidations += s_nonzero;
  std::memset(kbless_state, 0, sizeof kbless_state);
  s_nonzero = 0;
}

void off_with(const char* why) {
  std::fprintf(stderr, "tarnwheel: kernel bless off: %s\n", why);
  std::fflush(stderr);
  kbless_enabled = 0;
}

// Reads the switches and the active backend once per session.
__attribute__((noinline, cold)) void decide() {
  int enabled = env_switch_on_unless_zero("PSX_KERNEL_BLESS");
  const uint32_t count = psx_bios_kernel_body_count;
  if (count > PSX_KBLESS_MAX_BODIES) enabled = 0;
  const uint32_t lo = psx_bios_image.kbless_ram_lo, hi = psx_bios_image.kbless_ram_hi;
  s_kb_pr = psx_bios_kernel_patch_ranges;
  s_kb_pr_n = s_kb_pr ? psx_bios_kernel_patch_range_count : 0;
  if (!env_switch_on_unless_zero("PSX_KERNEL_PATCH_RANGES")) s_kb_pr_n = 0;
  s_bodies = psx_bios_kernel_bodies;
  s_body_n = 0;
  if (lo > hi || hi > kRamSize) {
    s_kb_lo = s_kb_span = s_kb_rom_off = 0;
    if (enabled) return off_with("the kernel window lies outside RAM");
    kbless_enabled = 0;
    return;
  }
  s_kb_lo = lo;
  s_kb_span = hi - lo;
  s_kb_rom_off = psx_bios_image.kbless_rom_off;
  if (s_kb_span == 0) {
    kbless_enabled = 0;
    return;
  }
  if (uint64_t(s_kb_rom_off) + s_kb_span > kRomSize) {
    std::fprintf(stderr, "FATAL: psx_bios_image kbless window [0x%X,+0x%X) exceeds the %u-byte ROM\n",
                 s_kb_rom_off, s_kb_span, kRomSize);
    std::fflush(stderr);
    std::exit(1);
  }
  if (!enabled || !s_bodies) {
    kbless_enabled = 0;
    return;
  }
  for (uint32_t i = 1; i < count; ++i)
    if (s_bodies[i].entry < s_bodies[i - 1].entry) return off_with("the kernel body table is not sorted by entry");
  for (uint32_t i = 1; i < s_kb_pr_n; ++i)
    if (s_kb_pr[i].lo < s_kb_pr[i - 1].lo) return off_with("the kernel patch range table is not sorted by lo");

  std::memset(s_covered, 0, sizeof s_covered);
  for (uint32_t i = 0; i < count; ++i) {
    const PsxKernelBody& b = s_bodies[i];
    s_entry[i] = b.entry;
    const uint32_t a = b.start > lo ? b.start : lo;
    const uint32_t e = b.end < hi ? b.end : hi;
    for (uint32_t g = (a - lo) >> kGranuleShift; a < e && g <= (e - 1 - lo) >> kGranuleShift; ++g)
      set_bit(s_covered, g);
  }
  std::memset(s_word_index + lo / 4, 0, ((hi + 3) / 4 - lo / 4) * sizeof s_word_index[0]);
  for (uint32_t i = 0; i < count; ++i)  // equal entries: the last wins, as in the halving
    if (s_entry[i] - lo < hi - lo && (s_entry[i] & 3) == 0) s_word_index[s_entry[i] >> 2] = uint16_t(i + 1);
  std::memset(s_pr_ends, 0, sizeof s_pr_ends);
  for (uint32_t i = 0; i < s_kb_pr_n; ++i)
    if (s_kb_pr[i].hi < kLowEnds) set_bit(s_pr_ends, s_kb_pr[i].hi);
  s_body_n = count;
  kbless_enabled = 1;
}

// Index of the body whose entry is offset (inside the window), or -1.
// Unaligned entries are not in the direct map: a branch-free halving finds
// them, so its cost does not depend on which body is asked for.
inline int find_body(uint32_t offset) {
  if ((offset & 3) == 0) return int(s_word_index[offset >> 2]) - 1;  // inside the window
  uint32_t len = s_body_n;
  if (len == 0) return -1;
  const uint32_t* base = s_entry;
  while (len > 1) {
    const uint32_t half = len >> 1;
    base = base[half] <= offset ? base + half : base;
    len -= half;
  }
  return *base == offset ? int(base - s_entry) : -1;
}

__attribute__((noinline)) int verify(int idx) {
  ++s_verifies;
  const PsxKernelBody& b = s_bodies[idx];
  int differs;
  if (b.start >= b.end) {
    differs = 0;
  } else if (b.start < s_kb_lo || b.end - s_kb_lo > s_kb_span) {
    differs = 1;  // leaves the window: there is no ROM image to match
  } else {
    differs = psx_kernel_patch_cmp(s_kb_pr, s_kb_pr_n, memory_get_ram_ptr(), memory_get_bios_ptr(),
                                   s_kb_lo, s_kb_rom_off, b.start, b.end, &s_patch_skips);
  }
  ++s_nonzero;
  if (differs) {
    kbless_state[idx] = 2;
    ++s_mismatches;
    return 0;
  }
  kbless_state[idx] = 1;
  ++s_native_hits;
  return 1;
}

inline bool decided_on() {
  if (__builtin_expect(kbless_enabled < 0, 0)) decide();
  return kbless_enabled == 1;
}

}  // namespace

extern "C" {

int psx_kernel_patch_cmp(const PsxKernelPatchRange* ranges, uint32_t count, const uint8_t* ram,
                         const uint8_t* rom, uint32_t window_lo, uint32_t rom_off, uint32_t start,
                         uint32_t end, uint64_t* skips) {
  auto differs = [&](uint32_t a, uint32_t e) {
    return std::memcmp(ram + a, rom + rom_off + (a - window_lo), e - a) != 0;
  };
  if (start >= end) return 0;
  uint32_t pos = start;
  for (uint32_t i = 0; i < count; ++i) {
    const PsxKernelPatchRange& r = ranges[i];
    if (pos < r.hi) {
      if (r.lo >= end) break;
      if (pos < r.lo && differs(pos, r.lo)) return 1;
      if (skips) ++*skips;
      pos = r.hi < end ? r.hi : end;
    }
    if (pos >= end) return 0;
  }
  return differs(pos, end) ? 1 : 0;
}

int psx_kernel_patch_ends_at(const PsxKernelPatchRange* ranges, uint32_t count, uint32_t offset) {
  if (!ranges) return 0;
  for (uint32_t i = 0; i < count; ++i)
    if (ranges[i].hi == offset) return 1;
  return 0;
}

int psx_kernel_patch_range_ends_at(uint32_t offset) {
  if (!decided_on() || s_kb_pr_n == 0) return 0;
  if (offset < kLowEnds) return bit(s_pr_ends, offset) ? 1 : 0;
  return psx_kernel_patch_ends_at(s_kb_pr, s_kb_pr_n, offset);
}

int psx_kernel_bless_dispatchable(uint32_t offset) {
  if (!decided_on()) return 0;
  if (offset - s_kb_lo >= s_kb_span) return 0;
  const int idx = find_body(offset);
  if (idx < 0) return 0;
  const uint8_t st = kbless_state[idx];
  if (__builtin_expect(st == 1, 1)) {
    ++s_native_hits;
    return 1;
  }
  if (st == 2) return 0;
  return verify(idx);
}

void kbless_note_write(uint32_t offset) {
  if (kbless_enabled != 1 || s_nonzero == 0) return;
  const uint32_t rel = offset - s_kb_lo;
  if (rel >= s_kb_span || !bit(s_covered, rel >> kGranuleShift)) return;
  for (uint32_t i = 0; i < s_body_n; ++i) {
    const PsxKernelBody& b = s_bodies[i];
    if (kbless_state[i] != 0 && offset >= b.start && offset < b.end) {
      kbless_state[i] = 0;
      --s_nonzero;
      ++s_invalidations;
    }
  }
}

void psx_kernel_bless_note_range(uint32_t offset, uint32_t len) {
  if (kbless_enabled != 1 || s_body_n == 0 || len == 0) return;
  const uint64_t a = offset, e = uint64_t(offset) + len;
  const uint64_t lo = s_kb_lo, hi = uint64_t(s_kb_lo) + s_kb_span;
  if (a < hi && e > lo) forget_all();
}

void psx_kernel_bless_resync_after_restore(void) { forget_all(); }

void psx_kernel_bless_stats(PsxKernelBlessStats* out) {
  if (!out) return;
  const uint32_t count = psx_bios_kernel_body_count;
  const uint32_t n = count < PSX_KBLESS_MAX_BODIES ? count : PSX_KBLESS_MAX_BODIES;
  uint64_t clean = 0, mismatch = 0;
  for (uint32_t i = 0; i < n; ++i) {
    clean += kbless_state[i] == 1;
    mismatch += kbless_state[i] == 2;
  }
  out->entries = count;
  out->clean = clean;
  out->mismatch = mismatch;
  out->native_hits = s_native_hits;
  out->verifies = s_verifies;
  out->invalidations = s_invalidations;
  out->patch_ranges = s_kb_pr_n;
  out->patch_skips = s_patch_skips;
}

void psx_kernel_bless_reset_for_boot(void) {
  kbless_enabled = -1;
  std::memset(kbless_state, 0, sizeof kbless_state);
  s_nonzero = 0;
  s_kb_lo = s_kb_span = s_kb_rom_off = 0;
  s_kb_pr = nullptr;
  s_kb_pr_n = 0;
  s_bodies = nullptr;
  s_body_n = 0;
}

}  // extern "C"
