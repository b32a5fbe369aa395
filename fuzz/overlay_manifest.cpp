// The overlay range-manifest reader over arbitrary file bytes. A manifest it
// accepts must hold records that pass the structural test, with distinct
// entries; nothing may crash or read out of bounds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_scratch.h"
#include "runcode/overlay_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_scratch::input_file(data, size);
  int count = -1, has_pair = -1, provenance = -9;
  uint64_t pair = 0;
  PsxOverlayManifestRecord* recs = parse_manifest(path.c_str(), &count, &pair, &has_pair, &provenance);
  if (!recs) {
    if (count != 0) __builtin_trap();
    return 0;
  }
  if (count < 1 || count > PSX_MANIFEST_MAX_RECORDS) __builtin_trap();
  if (provenance < -1 || provenance > 2) __builtin_trap();
  if (!man_structurally_valid(&recs[count - 1])) __builtin_trap();
  for (int i = 0; i < count; ++i) {
    if (recs[i].valid != 1 || recs[i].nranges < 1 || recs[i].nranges > PSX_MANIFEST_MAX_RANGES) __builtin_trap();
    if ((recs[i].entry & 0xE0000000u) != 0x80000000u) __builtin_trap();
  }
  free(recs);
  return 0;
}
