// Kernel bless: which translated kernel bodies still match the ROM, so that
// native code may run for them, and the kernel patch ranges the BIOS
// legitimately rewrites after copying its kernel into RAM. All offsets are
// RAM offsets.
#pragma once

#include <stdint.h>

#include "core/machine/psx_bios_backend.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_KBLESS_MAX_BODIES 4096u

// Statistics, in the order the diagnostics print them.
typedef struct PsxKernelBlessStats {
  uint64_t entries;        // the backend's body count, unclipped
  uint64_t clean;          // bodies verified equal to the ROM
  uint64_t mismatch;       // bodies found different
  uint64_t native_hits;
  uint64_t verifies;
  uint64_t invalidations;
  uint64_t patch_ranges;   // patch ranges in use
  uint64_t patch_skips;
} PsxKernelBlessStats;

// 1 when native code may run for the kernel body whose entry is offset.
int psx_kernel_bless_dispatchable(uint32_t offset);
// 1 when some patch range in use ends (hi) at offset.
int psx_kernel_patch_range_ends_at(uint32_t offset);

// 1 when RAM [start, end) differs from the ROM outside the patch ranges;
// RAM byte x is compared with ROM byte rom_off + (x - window_lo). skips
// (may be null) counts the ranges passed over. The caller keeps every byte
// read inside ram and rom.
int psx_kernel_patch_cmp(const PsxKernelPatchRange* ranges, uint32_t count, const uint8_t* ram,
                         const uint8_t* rom, uint32_t window_lo, uint32_t rom_off, uint32_t start,
                         uint32_t end, uint64_t* skips);
int psx_kernel_patch_ends_at(const PsxKernelPatchRange* ranges, uint32_t count, uint32_t offset);

// A range of RAM changed wholesale: overlapping the window forgets every verdict.
void psx_kernel_bless_note_range(uint32_t offset, uint32_t len);
// The bus, for every RAM store at offsets up to 0xFFFF: forgets the bodies
// containing offset.
void kbless_note_write(uint32_t offset);
void psx_kernel_bless_stats(PsxKernelBlessStats* out);
void psx_kernel_bless_resync_after_restore(void);
// Back to undecided: the next query reads the switches and the active
// backend again.
void psx_kernel_bless_reset_for_boot(void);

#ifdef __cplusplus
}
#endif
