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

// The register after n zero bytes (n >= 4), in one carry-less multiply by a
// key made once for n: crc32_shift(reg, crc32_shift_key(n)) equals
// crc32_update(reg, zeros, n). As the register is linear in what it has
// read, crc32_update(reg, a || b) is crc32_shift(crc32_update(reg, a), key
// of len(b)) ^ crc32_update(0, b): the CRC of a whole from CRCs of its parts.
uint32_t crc32_shift_key(uint64_t n);
uint32_t crc32_shift(uint32_t reg, uint32_t key);

// The portable slicing-by-8 path that crc32_update falls back to on
// processors without carry-less multiply. Same results.
uint32_t crc32_update_tables(uint32_t crc, const void* data, size_t len);

#ifdef __cplusplus
}
#endif
