// Range manifests: the text file beside each overlay library that lists the
// guest functions it implements (entry, CRC of the code bytes, the ranges
// those bytes occupy), the structural test of one record and the test that
// no listed branch depends on an unlisted or unsupported delay slot.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PSX_MANIFEST_MAX_RANGES 16
// More records than this reject the file (no allocation size from outside
// goes unchecked).
#define PSX_MANIFEST_MAX_RECORDS 65536

typedef struct PsxOverlayManifestRecord {
  uint32_t entry;  // KSEG0 form
  uint32_t crc;
  int32_t valid;
  uint32_t start[PSX_MANIFEST_MAX_RANGES];
  uint32_t length[PSX_MANIFEST_MAX_RANGES];
  int32_t nranges;
} PsxOverlayManifestRecord;

// Provenance of a manifest.
#define PSX_MANIFEST_PROVENANCE_NONE 0
#define PSX_MANIFEST_PROVENANCE_HOSTED 1
#define PSX_MANIFEST_PROVENANCE_ORPHAN 2
#define PSX_MANIFEST_PROVENANCE_BAD (-1)

// A malloc'd array (free it) or null when the file is missing or rejected.
// Every output is cleared first; out_pair_id and out_has_pair follow the P
// lines read even when the file is rejected; out_count and out_provenance
// are set only on success. Pointers other than out_count may be null.
PsxOverlayManifestRecord* parse_manifest(const char* path, int* out_count, uint64_t* out_pair_id,
                                         int* out_has_pair, int* out_provenance);
int man_structurally_valid(const PsxOverlayManifestRecord* record);
int ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count);
// Reads one hex field of at most max_digits at *cursor; 1 and the cursor
// moved past it, or 0 with the cursor untouched.
int manifest_hex_field(const char** cursor, int max_digits, uint64_t* out);

#ifdef __cplusplus
}
#endif
