// Capture of guest code loaded at run time: the hooks around CD-ROM DMA into
// RAM, snapshots of the RAM the interpreter executed, their publication as
// the latest capture file with an additive and a durable history, and the
// background writers that keep the game running while a snapshot is written.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Before the first word of a CD-ROM transfer lands below 0x1C0000.
void overlay_capture_before_dma(uint32_t address, uint32_t bytes);
// When such a transfer completes; data points at the bytes in RAM.
void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data);

// A copy of guest RAM and of the executed-code record, owned by whoever
// holds it (capture_snapshot_free releases it with its buffers).
typedef struct CaptureSnapshot {
  uint8_t* ram;               // 2 MiB
  uint32_t* dispatch_bitmap;  // one bit per RAM word
  uint32_t* exec_bitmap;      // one bit per RAM word
  uint32_t* page_bitmap;      // pages selected for output
  uint32_t word_count;        // words of page_bitmap
  uint64_t signature;         // content signature once committed, else 0
  uint64_t seq;
  uint64_t next_frame;        // earliest frame of the next write attempt
  uint32_t retries;           // failed write attempts (autocapture)
  struct CaptureSnapshot* next;
  uint32_t preserve_retries;  // failed write attempts (preserve writer)
} CaptureSnapshot;

// Configuration, at boot.
void overlay_capture_init(const char* dir);
void overlay_capture_set_out_dir(const char* dir);
int overlay_capture_set_path(const char* path);
void overlay_capture_set_enabled(int on);
void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id);

// Capture became active at the first DMA window after game start.
int overlay_capture_is_active(void);
// Writes a snapshot of every page with executed code now (on demand).
void overlay_capture_write_json(void);
// Hands a pending periodic snapshot to the preserve writer, then stops the
// writer after everything queued is written.
void overlay_capture_wait_pending(void);
uint32_t overlay_capture_count(void);
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size);

// Snapshots and their writing, shared with the autocapture.
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end);
void capture_snapshot_free(CaptureSnapshot* snapshot);
void capture_executed_pages(uint32_t* out, uint32_t word_count, const uint32_t* exec_bitmap, uint32_t start,
                            uint32_t end, int widen);
uint64_t capture_file_sig(const char* path);
uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* page_bitmap, const uint32_t* dispatch_bitmap,
                                   const uint32_t* exec_bitmap, const uint8_t* ram, const char* reason, uint64_t seq);
uint64_t capture_next_seq(void);
int preserve_writer_start(void);
int preserve_snapshot_enqueue_owned(CaptureSnapshot* snapshot);
// Clears the live executed-word, dispatch-entry and executed-page marks of
// pages [first, last].
void capture_clear_exec_pages(uint32_t first, uint32_t last);
// Names the calling thread and lowers its scheduling priority.
void capture_thread_low_priority(const char* name);

// The latest file's path as now configured.
const char* overlay_capture_path(void);

#ifdef __cplusplus
}
#endif
