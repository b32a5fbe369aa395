// SHA-1 (FIPS 180-4) for the launcher: checking a ROM against the game's
// listed SHA-1 digests and naming prepared ROMs. Stateless.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Processes one 64-byte block into the five-word state.
void sha1_block(uint32_t state[5], const uint8_t block[64]);
// Writes the 20-byte digest of data[0..size) to out.
void vantleui_sha1_compute(const void* data, size_t size, uint8_t out[20]);
// Writes the digest as 40 lowercase hexadecimal digits and a NUL (41 bytes).
void vantleui_sha1_hex(const uint8_t digest[20], char text[41]);

#ifdef __cplusplus
}
#endif
