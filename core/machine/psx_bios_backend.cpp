// BIOS backend registry: the records that translated BIOS and game code
// register, the active one, and dispatch into it. State: the registry table
// and its count (replaceable by tests) and the active record. Invariant:
// activating copies the record's image, kernel bodies and patch ranges into
// the globals together, never some without the others.
#include "core/machine/psx_bios_backend.h"

#include <cstring>

#include "core/machine/bios_hle.h"

extern "C" {

const PsxBiosBackend* psx_bios_active = nullptr;
PsxBiosImage psx_bios_image = {};
const PsxKernelBody* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
const PsxKernelPatchRange* psx_bios_kernel_patch_ranges = nullptr;
uint32_t psx_bios_kernel_patch_range_count = 0;

}  // extern "C"

namespace {

const PsxBiosBackend* const* s_registry = nullptr;
uint32_t s_registry_count = 0;
bool s_registry_overridden = false;

const PsxBiosBackend* const* registry(uint32_t* count) {
  if (s_registry_overridden) {
    *count = s_registry_count;
    return s_registry;
  }
  *count = psx_bios_registry_count;
  return psx_bios_registry;
}

template <typename Pred>
const PsxBiosBackend* first_where(Pred pred) {
  uint32_t n = 0;
  const PsxBiosBackend* const* r = registry(&n);
  if (!r) return nullptr;
  for (uint32_t i = 0; i < n; i++) {
    const PsxBiosBackend* b = r[i];
    if (b && b->image && pred(*b->image)) return b;
  }
  return nullptr;
}

}  // namespace

extern "C" {

void psx_bios_registry_set(const PsxBiosBackend* const* entries, uint32_t count) {
  s_registry_overridden = entries != nullptr;
  s_registry = entries;
  s_registry_count = entries ? count : 0;
}

const PsxBiosBackend* const* psx_bios_registry_entries(uint32_t* count) {
  uint32_t n = 0;
  const PsxBiosBackend* const* r = registry(&n);
  if (count) *count = r ? n : 0;
  return r;
}

const PsxBiosBackend* psx_bios_find(const char* name) {
  if (!name) return nullptr;
  return first_where([name](const PsxBiosImage& im) { return im.image_id && std::strcmp(im.image_id, name) == 0; });
}

const PsxBiosBackend* psx_bios_bundled(void) {
  return first_where([](const PsxBiosImage& im) { return im.bundled != 0; });
}

int psx_bios_has_selectable(void) {
  return first_where([](const PsxBiosImage& im) { return im.bundled == 0; }) ? 1 : 0;
}

int psx_bios_activate(const PsxBiosBackend* record) {
  if (!record || !record->image) return 0;
  psx_bios_active = record;
  psx_bios_image = *record->image;
  psx_bios_kernel_bodies = record->kernel_bodies;
  psx_bios_kernel_body_count = record->kernel_body_count;
  psx_bios_kernel_patch_ranges = record->kernel_patch_ranges;
  psx_bios_kernel_patch_range_count = record->kernel_patch_range_count;
  psx_bios_hle_configure(0, 0);
  return 1;
}

void psx_dispatch(CPUState* cpu, uint32_t pc) {
  const PsxBiosBackend* b = psx_bios_active;
  if (b && b->dispatch) b->dispatch(cpu, pc);
}

void psx_dispatch_call(CPUState* cpu, uint32_t target, uint32_t return_pc) {
  const PsxBiosBackend* b = psx_bios_active;
  if (b && b->dispatch_call) b->dispatch_call(cpu, target, return_pc);
}

}  // extern "C"
