// Plain-function handle interface over the disc image reader, as the CD-ROM
// controller uses it. Every sector returned has passed the mods' sector
// patcher. A null handle is answered as if no disc were present.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void* iso_open(const char* path);
int iso_read_sector(void* handle, int lba, uint8_t* buffer, int length);      // 2048 bytes
int iso_read_raw_sector(void* handle, int lba, uint8_t* buffer, int length);  // 2352 bytes
int iso_read_subq(void* handle, int lba, uint8_t* buffer, int length, int* valid);  // 12 bytes
uint32_t iso_sector_count(void* handle);
int iso_track_count(void* handle);
uint32_t iso_track_start_lba(void* handle, int track);
uint32_t iso_track_pregap_lba(void* handle, int track);
int iso_track_is_audio(void* handle, int track);
void iso_close(void* handle);

#ifdef __cplusplus
}
#endif
