// CRC-32 (reflected IEEE 802.3, the zlib checksum).
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Advances a running register over len bytes, without initial or final
// complement; chained calls equal one call over the concatenation.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);

// The standard value: ~crc32_update(0xFFFFFFFF, data, len).
uint32_t crc32_compute(const void* data, size_t len);

// The portable slicing-by-8 path that crc32_update falls back to on
// processors without carry-less multiply. Same results.
uint32_t crc32_update_tables(uint32_t crc, const void* data, size_t len);

#ifdef __cplusplus
}
#endif
