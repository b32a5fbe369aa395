// Memory-card image store: two 128 KiB raw card images, one per slot, each
// bound to a file that is loaded at start (only when it is a card image) and
// created formatted when missing. A sector the game writes goes into the
// card's file in place at once; a background syncer puts it on disk when the
// game's write burst ends. A card that could not be written at exit says so
// on stderr with its path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MEMCARD_SIZE 131072u
#define MEMCARD_SECTOR_SIZE 128u
#define MEMCARD_SECTORS 1024u
#define MEMCARD_PATH_MAX 512u  // bound path buffer, terminator included

typedef struct MemcardSlotConfig {
  const char* card1_path;  // null or empty: the default file of the folder
  int32_t card1_enabled;
  const char* card2_path;
  int32_t card2_enabled;
} MemcardSlotConfig;

typedef struct MemcardSummary {
  int32_t exists;      // the file could be opened
  int32_t valid;       // exactly 131072 bytes were read and they start with "MC"
  int32_t used_count;  // directory frames in use
  int32_t slot_count;  // always 15
  uint8_t used[15];    // per directory frame 1-15: 1 when in use
  uint8_t reserved;
  int64_t mtime;        // seconds
  uint64_t bytes_read;  // at most 131072
} MemcardSummary;

// Fills a buffer of MEMCARD_SIZE bytes with a freshly formatted card.
void memcard_format(uint8_t* image);

void memcard_init_slots(const char* dir, const MemcardSlotConfig* cfg);
void memcard_init(const char* dir);

int32_t memcard_read_sector(int32_t slot, uint32_t sector, uint8_t* out);
int32_t memcard_write_sector(int32_t slot, uint32_t sector, const uint8_t* in);
// Writes a sector changed by memcard_write_sector into the card's file, on
// the calling thread and without waiting for the disk: 0 when the file holds
// it (or will, right after the sync that must come first, so that directory
// frames never reach the disk ahead of the data written before them), -1
// when the write failed (the card stays dirty and the next write retries,
// writing the card whole). The first failure of a run of failures is told
// once on stderr and, on the calling thread, as a toast.
int32_t memcard_commit_sector(int32_t slot, uint32_t sector);
// Has the background syncer put everything written so far on disk now, and
// waits for it.
void memcard_wait_idle(void);
// Writes a changed card now (after any write of it still in flight): 0 when
// nothing had to be written or the write succeeded, -1 when it failed (the
// card then stays dirty so that a later flush tries again).
int32_t memcard_flush(int32_t slot);
void memcard_flush_all(void);
int32_t memcard_is_present(int32_t slot);

int32_t memcard_export_raw(int32_t slot, uint8_t* dst);
int32_t memcard_import_raw(int32_t slot, const uint8_t* src);
int32_t memcard_rebind_dir(const char* dir);
int32_t memcard_rebind_paths(const char* path1, const char* path2);
int32_t memcard_rebind_path(int32_t slot, const char* path);
int32_t memcard_mirror_to(int32_t slot, const char* path);
int32_t memcard_reload_bound(void);
int32_t memcard_format_file(const char* path);

int32_t memcard_summary_path(const char* path, MemcardSummary* out);
int32_t memcard_debug_info(int32_t slot, const char** out_path, uint8_t* out_first2,
                           int32_t* out_present, int32_t* out_dirty);
uint32_t memcard_debug_read_buffer(int32_t slot, uint32_t offset, uint32_t len, uint8_t* dst);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(MemcardSummary) == 48);
static_assert(offsetof(MemcardSummary, used) == 16);
static_assert(offsetof(MemcardSummary, mtime) == 32);
static_assert(offsetof(MemcardSummary, bytes_read) == 40);
#endif
