// SHA-256 (FIPS 180-4) as plain functions: one-shot and incremental.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxSha256Ctx {
  uint32_t state[8];
  uint64_t total;        // bytes fed so far
  uint8_t block[64];
  uint64_t block_len;    // bytes waiting in block, 0..63
} PsxSha256Ctx;

void psx_sha256_init(PsxSha256Ctx* ctx);
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, size_t length);
// Writes the digest; the context must be initialised again before reuse.
void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, size_t length, uint8_t out[32]);

// Selects the compression path: non-zero uses the processor's SHA
// instructions when it has them, 0 forces the portable code. Returns whether
// the accelerated path is now in use. Tests and benchmarks compare the two.
int psx_sha256_use_accel(int enable);

#ifdef __cplusplus
}
#endif
