// The launcher's checksums: CRC-32, SHA-256 and SHA-1 over a whole buffer,
// for checking cartridge ROMs against the game's expected digests and for
// naming and checking prepared ROMs. CRC-32 and SHA-256 are the runtime's
// own (one definition each); SHA-1 lives in launcher/sha1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// CRC-32 (reflected 0xEDB88320, initial 0xFFFFFFFF, final complement);
// 0 for empty input.
uint32_t vantleui_crc32_compute(const void* data, size_t size);

#ifdef __cplusplus
}
#endif
