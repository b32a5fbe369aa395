// The overlay cache on disk: library file names, the folder scanner every
// loader step uses, the thin layer over dlopen, the BIOS-resident marker,
// the search for a cache written under another tag, and the ownership test
// made before a library is opened or a cache file is trusted.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One accepted library file of a scanned folder.
typedef struct PsxOverlayCacheFile {
  char name[40];
  char path[768];
  uint32_t region;
  uint32_t crc;
  int64_t mtime;
} PsxOverlayCacheFile;

// Non-zero stops the scan.
typedef int (*PsxOverlayCacheFileFn)(const PsxOverlayCacheFile* file, void* context);

// 1 when name is RRRRRRRR_CCCCCCCC.so or RRRRRRRR_CCCCCCCC_XXXXXXXX.so (hex
// in either case); region and crc (may be null) are left alone otherwise.
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* crc);
// Accepted regular files seen (0 when the folder cannot be opened).
int psx_overlay_posix_scan_cache_dir(const char* folder, PsxOverlayCacheFileFn fn, void* context);
// 1 with the name of another "cg" tag folder under parent that holds a library.
int psx_overlay_posix_find_other_cache_tag(const char* parent, const char* own_tag, char* out, int out_size);
void* psx_overlay_posix_library_open(const char* path, char* error, int error_size);
void* psx_overlay_posix_library_symbol(void* handle, const char* name);
// The export func_%08X of the guest address as given.
void* psx_overlay_posix_library_entry(void* handle, uint32_t guest_address);
void psx_overlay_posix_library_close(void* handle);
int cache_path_is_bios_resident(const char* library_path);
int path_component_eq(const char* path, const char* name);
int note_first_cache_file(const PsxOverlayCacheFile* file, void* context);
const char* overlay_loader_arch_abi(void);

// Opening a library runs its initialisers, so a file is only opened (or
// trusted) when it and its folders are owned by the user running the
// program and writable by nobody else. 1 when path passes; otherwise 0 and a
// short reason in why (may be null).
int psx_overlay_posix_owner_safe(const char* path, char* why, int why_size);
// The same test: null when path passes, else the reason without the path
// ("is owned by another user", ...).
const char* psx_overlay_posix_owner_problem(const char* path);

#ifdef __cplusplus
}
#endif
