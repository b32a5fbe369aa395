// The empty BIOS registry of a build without generated code. The
// generator's strong definitions replace these at link time. They live in a
// file of their own so that no reader of the registry sees their values
// while compiling: a reader that did would fold the count to 0 and never
// see the generated registry.
#include "core/machine/psx_bios_backend.h"

extern "C" {

__attribute__((weak)) extern const PsxBiosBackend* const psx_bios_registry[1] = {nullptr};
__attribute__((weak)) extern const uint32_t psx_bios_registry_count = 0;

}  // extern "C"
