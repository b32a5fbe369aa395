// BIOS backend records: how separately translated BIOS and game code
// describe themselves to the runtime, the registry that lists them, and the
// dispatch entry points into the active one.
#pragma once

#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxBiosImage {
  uint32_t kbless_ram_lo;     // RAM window the BIOS copies its kernel into
  uint32_t kbless_ram_hi;     // end (exclusive); equal to lo when none
  uint32_t kbless_rom_off;    // image offset of the bytes copied to lo
  uint32_t shell_entry_phys;  // 0 when not exported
  uint32_t deliver_event_ret; // 0 when not exported
  uint32_t size;
  uint32_t crc32;
  uint32_t image_wordsum;
  const char* sha256;
  const char* image_id;
  int32_t bundled;            // non-zero: ships with the program
} PsxBiosImage;

// A translated kernel function living in the RAM kernel window.
typedef struct PsxKernelBody {
  uint32_t entry;  // lookup key; the array is sorted by it
  uint32_t start;  // RAM byte range [start, end) of its code
  uint32_t end;
} PsxKernelBody;

// RAM range [lo, hi) the BIOS legitimately rewrites after copying.
typedef struct PsxKernelPatchRange {
  uint32_t lo;
  uint32_t hi;
} PsxKernelPatchRange;

typedef struct PsxBiosBackend {
  const PsxBiosImage* image;  // required
  void (*dispatch)(CPUState* cpu, uint32_t pc);
  void (*dispatch_call)(CPUState* cpu, uint32_t target, uint32_t return_pc);
  const PsxKernelBody* kernel_bodies;
  uint32_t kernel_body_count;
  const PsxKernelPatchRange* kernel_patch_ranges;
  uint32_t kernel_patch_range_count;
} PsxBiosBackend;

// Provided by the generated code; a build without it links an empty
// registry. Null slots are allowed.
extern const PsxBiosBackend* const psx_bios_registry[];
extern const uint32_t psx_bios_registry_count;

// Active backend (null until activated) and copies of its data.
extern const PsxBiosBackend* psx_bios_active;
extern PsxBiosImage psx_bios_image;
extern const PsxKernelBody* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
extern const PsxKernelPatchRange* psx_bios_kernel_patch_ranges;
extern uint32_t psx_bios_kernel_patch_range_count;

// The registry the lookups walk (the linked one, or the one a test
// installed): `*count` entries, any of which may be null.
const PsxBiosBackend* const* psx_bios_registry_entries(uint32_t* count);

const PsxBiosBackend* psx_bios_find(const char* name);
const PsxBiosBackend* psx_bios_bundled(void);
int psx_bios_has_selectable(void);
int psx_bios_activate(const PsxBiosBackend* record);

void psx_dispatch(CPUState* cpu, uint32_t pc);
void psx_dispatch_call(CPUState* cpu, uint32_t target, uint32_t return_pc);

// Replaces the registry the lookups walk (null restores the linked one).
// The product links the generator's registry; tests install their own.
void psx_bios_registry_set(const PsxBiosBackend* const* entries, uint32_t count);

#ifdef __cplusplus
}
#endif
