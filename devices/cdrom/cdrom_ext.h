// Controls of the CD-ROM controller that no real drive has: load speed,
// sector overrides, warm routes, the post-savestate boost, read bursts and
// the front end's loading queries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Speed.
void cdrom_set_speed(int divisor);
void cdrom_set_game_speed(int divisor);
void cdrom_notify_game_started(void);
void cdrom_set_instant_rate(int sectors_per_frame);  // clamped to 1..4096
int cdrom_get_speed_divisor(void);
int cdrom_get_game_speed_divisor(void);
int cdrom_get_instant_rate(void);

// Sector overrides: 2048-byte replacements of a sector's user data.
int cdrom_override_set(int32_t lba, const uint8_t* bytes, int32_t length);
int cdrom_override_clear(int32_t lba);
void cdrom_override_clear_all(void);
int cdrom_override_count(void);
int cdrom_override_get(int32_t lba, uint8_t* out);
// The sector's 2048 user bytes as the disc presents them, no overrides.
int cdrom_read_stock_sector(int32_t lba, uint8_t* out);

// Warm routes: a known seek sequence streamed at its own sector rate.
// 1 when the route was kept; 0 when it was refused (no LBAs or more than
// 64, a negative arm sector, or 16 routes already kept).
int32_t cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count, int32_t rate);
void cdrom_warm_route_set_enabled(int enabled);
// "configured":..,"enabled":.. members without braces; nothing when the
// buffer is null or size <= 0. Returns the formatted length.
int cdrom_warm_route_stats_json(char* buffer, int size);

// Post-savestate boost.
void cdrom_accelerate_after_savestate(void);
void cdrom_savestate_boost_vblank(void);
int cdrom_savestate_cd_wait_active(void);
int cdrom_savestate_boost_vblanks_remaining(void);

// Front-end queries.
int cdrom_xa_stream_active(void);
int cdrom_fmv_stream_pending(void);
int cdrom_data_read_active(void);
int cdrom_load_in_progress(void);
int cdrom_completion_possible(void);

// Read bursts: runs of data sectors no more than 30 host frames apart.
typedef struct CdromReadBurst {
  int32_t start_frame;
  int32_t end_frame;
  int64_t start_ms;
  int64_t end_ms;
  int32_t sectors;
  int32_t limit;    // sectors per frame
  int32_t divisor;  // 0 during a warm route
} CdromReadBurst;
int cdrom_get_bursts(CdromReadBurst* out, int max);  // newest first
uint64_t cdrom_get_burst_total(void);

#ifdef __cplusplus
}
#endif
