// Freeze dumps: the diagnostics folder beside the executable, the fatal
// dump (written once per process by the fatal halt or a crash signal) and
// its file name. The heartbeat file names and the paused flag exist for a
// wedge classifier; nothing writes the heartbeat in this system.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Resolves the folder and file paths; a non-empty backend name (first 31
// characters) replaces "psx-runtime".
void freeze_heartbeat_start(const char* backend);
void freeze_heartbeat_set_paused(int paused);
// Writes the fatal dump once per process; the reason goes to the run report.
void freeze_heartbeat_fatal_dump(const char* reason);
// "psx_freeze_dump_<backend>_<epoch>_<seq>.json" into buf; 1 when it fits.
int freeze_dump_format_path(char* buf, size_t size, const char* backend, long long epoch,
                            uint32_t seq);

// The resolved diagnostics folder ("" before the first resolution).
const char* freeze_heartbeat_dir(void);

// Ring writers the dump calls: each writes a JSON array of at most cap of
// its most recent entries, oldest first, to fd with write(2) (they run in
// signal handlers), and returns 0, or -1 when a write failed.
int debug_server_freeze_dump_wtrace_all_json(int fd, uint32_t cap);
int debug_server_freeze_dump_wtrace_json(int fd, uint32_t cap);
int debug_server_freeze_dump_frame_history_json(int fd, uint32_t cap);
int debug_server_freeze_dump_sio_pc_json(int fd, uint32_t cap);
int debug_server_freeze_dump_thread_trace_json(int fd, uint32_t cap);
int debug_server_freeze_dump_restore_trace_json(int fd, uint32_t cap);
int debug_server_freeze_dump_fn_entry_json(int fd, uint32_t cap);
int debug_server_freeze_dump_dirty_block_json(int fd, uint32_t cap);

// Debug server counters the dump carries.
uint64_t debug_server_get_tcp_stall_ms(void);
uint32_t debug_server_get_tcp_drops(void);

#ifdef __cplusplus
}
#endif
