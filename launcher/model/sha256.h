// SHA-256 for the launcher (see launcher/model/crc32.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Writes the 32-byte FIPS 180-4 digest of data[0..size) to out.
void vantleui_sha256_compute(const void* data, size_t size, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
