// ROM patch readers over byte buffers: IPS, IPS32 and BPS. Each returns 1
// with a newly allocated result (the caller frees it with std::free) and its
// size, or 0 with nothing allocated. Results are refused above
// kRomPatchMaxOutput.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// 1 "PATCH", 2 "IPS32" (both need 5 bytes), 3 "BPS1", 0 otherwise.
int ips_detect_format(const uint8_t* patch, size_t size);
int ips_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size, uint8_t** out,
              size_t* out_size);
int bps_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size, uint8_t** out,
              size_t* out_size);
// Chooses the reader by header ("PATCH"/"IPS32" IPS, "BPS1" BPS, else IPS,
// which refuses it).
int rom_patch_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size,
                    uint8_t** out, size_t* out_size);

#ifdef __cplusplus
}
#endif

// A patched ROM larger than this is refused: an IPS32 offset or a BPS size
// could otherwise ask for gigabytes.
constexpr size_t kRomPatchMaxOutput = size_t(256) << 20;
