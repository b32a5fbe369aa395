// Save slots: twelve per BIOS and disc on disk, each a compressed savestate
// container with a 128 x 96 thumbnail beside it, and the save and load
// requests the player, netplay and the debug protocol queue, carried out by
// savestate_poll at the core's safe point. A load resumes the guest through
// the scheduler and does not return. Emulation thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/hooks/cpu_state.h"

#ifdef __cplusplus
#include <string>
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum { SAVESTATE_SLOTS = 12, SAVESTATE_THUMB_W = 128, SAVESTATE_THUMB_H = 96 };
#define SAVESTATE_THUMB_MAGIC 0x48545350u  // "PSTH"
#define SAVESTATE_SLOT_MAX_BYTES 0x800000u  // 8 MiB
#define SAVESTATE_BLOB_MAX_BYTES 67108864u

// Configuration and paths.
void savestate_configure(const char* root, uint32_t bios_checksum, uint32_t entry_pc, const char* bios_token,
                         uint32_t openbios_wordsum);
void savestate_set_disc_scope(int disc);
const char* savestate_dir(void);
const char* savestate_root_dir(void);
const char* savestate_bios_token(void);
uint32_t savestate_openbios_wordsum(void);
void savestate_get_integrity(uint32_t* bios_checksum, uint32_t* entry_pc);
// The slot file's path; 0 when not configured, no buffer, slot above 11 or
// the path does not fit.
int savestate_slot_path(int slot, char* buf, size_t size);

// Slot files.
int savestate_slot_exists(int slot);
int savestate_slot_mtime(int slot, int64_t* seconds);
int savestate_read_slot(int slot, uint8_t** data, size_t* len);  // free() the buffer
int savestate_write_slot(int slot, const uint8_t* data, size_t len);
int savestate_slot_compatible(int slot, char* reason, size_t size);
int savestate_capture_thumb(int slot);
// The thumbnail's 128 x 96 pixels sampled from the current display.
void savestate_sample_thumb(uint32_t* pixels);
int savestate_read_thumb(int slot, uint32_t* pixels, int w, int h);

// Requests (1 when queued).
int savestate_request_save(int slot);
int savestate_request_load(int slot);
int savestate_request_save_protocol(int slot);
int savestate_request_load_protocol(int slot);
int savestate_request_load_blob_protocol(const uint8_t* data, size_t size);
int savestate_pending(void);
void savestate_poll(CPUState* cpu, uint32_t resume_pc_hint);
// A resume PC a state may carry: non-zero, word-aligned, dispatchable, not
// 0x80000000, 0x80000080 or 0xBFC00180.
int savestate_resume_pc_usable(uint32_t pc);
// The resume PC a state taken at this safe point would carry (the resume
// site's, the hint, the CPU's pc, the compiled and last interrupt-check PCs,
// the netplay sticky block, r31: the first usable one), or 0 when none
// qualifies or the resume context refuses it.
uint32_t savestate_pick_resume_pc(const CPUState* cpu, uint32_t hint);

// Results.
int savestate_take_load_completed(void);
int savestate_take_load_failed(void);
int savestate_take_save_failed(void);
uint32_t savestate_last_save_pc(void);
int savestate_status_json(char* buf, size_t size);

// The monotonic millisecond clock of the save deferral (tests set another).
extern double (*g_savestate_now_ms)(void);

#ifdef __cplusplus
}

// Where slot files, thumbnails and written blobs go: a temporary file in the
// slot folder renamed over the target (tests inject failures here). False
// with a reason leaves the old file as it was.
extern bool (*g_savestate_write_file)(const char* path, const void* data, size_t len, std::string* error);
#endif
