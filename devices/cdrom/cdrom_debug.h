// The CD-ROM controller's diagnostic records, read by the debug server, the
// front end and the netplay tools: a ring of every register access and
// internal event, the command and sector histories, per-sector timing
// records with their statistics, and a structured state snapshot. Recording
// never changes emulation; the rings are never saved.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CDROM_TRACE_RING 65536u
#define CDROM_COMMAND_RING 8192u
#define CDROM_SECTOR_RING 8192u
#define CDROM_TIMING_RING 4096u

// Recording switch, on by default. Off, every recorder returns after one
// test of this flag; the getters keep working on what was recorded.
extern int32_t g_cdrom_diag_on;

typedef struct CdromTraceRecord {
  uint64_t seq;
  uint32_t address;
  uint32_t value;
  uint32_t func;
  uint32_t store_pc;
  uint32_t frame;
  uint32_t i_stat;
  uint8_t kind;
  uint8_t aux;
  uint8_t index_reg;
  uint8_t stat_reg;
  uint8_t irq_enable;
  uint8_t irq_flag;
  uint8_t param_count;
  uint8_t response_read;
  uint8_t response_count;
  uint8_t sector_available;
  uint8_t request_reg;
  uint8_t mode_reg;
  uint8_t pending_cmd;
  uint8_t pending_active;
  uint8_t reading;
  uint8_t read_cmd;
  int32_t sector_pos;
  int32_t sector_size;
  uint32_t pending_left;  // 0 none, at most 0x7FFFFFFF
  int32_t read_delay;
} CdromTraceRecord;

typedef struct CdromCommandRecord {
  uint64_t seq;
  uint64_t cycle;
  uint32_t frame;
  uint32_t func;
  uint32_t store_pc;
  uint32_t i_stat;
  uint8_t kind;  // 'C' executed, 'Q' queued
  uint8_t opcode;
  uint8_t param_count;  // 0..16
  uint8_t params[16];
  uint8_t stat_reg;
  uint8_t request_reg;
  uint8_t irq_enable;
  uint8_t irq_flag;
  uint8_t mode_reg;
  uint8_t seek[3];
  uint8_t read_pos[3];
  uint8_t read_cmd;
  uint8_t reading;
  uint8_t pending_cmd;
  uint8_t pending_active;
  uint8_t queued_opcode;
  uint8_t queued_valid;
} CdromCommandRecord;

typedef struct CdromSectorRecord {
  uint64_t seq;
  int32_t lba;
  uint32_t bytes;  // 2048, 2060 or 2340
  uint32_t frame;
  uint8_t mode_reg;
  uint8_t have_raw;
  uint8_t header_mode;
  uint8_t file;
  uint8_t channel;
  uint8_t submode;
  uint8_t coding;
  uint8_t queued;
  uint8_t xa_played;
  uint8_t consumed;
  uint16_t captured;  // always 128
  uint8_t head[128];
} CdromSectorRecord;

#define CDROM_TIMING_DATA 0x01u
#define CDROM_TIMING_DMA 0x02u
#define CDROM_TIMING_DEFERRED 0x04u
#define CDROM_TIMING_LOST 0x08u
#define CDROM_TIMING_ARMED 0x10u
#define CDROM_TIMING_RAISED 0x20u

typedef struct CdromTimingRecord {
  uint64_t seq;
  uint64_t due;
  uint64_t actual;
  uint64_t armed;   // data-ready posted
  uint64_t raised;  // shown to the interrupt controller
  uint32_t frame;
  int32_t lba;
  uint8_t flags;
} CdromTimingRecord;

typedef struct CdromDebugSnapshot {
  uint64_t trace_seq;
  uint8_t index_reg, stat_reg, request_reg, irq_enable, irq_flag, mode_reg, seek_min, seek_sec;
  uint8_t seek_sect, pending_cmd, queued_opcode, queued_valid;
  uint8_t queued_count;
  int32_t has_disc;
  int32_t param_count;
  int32_t response_read;
  int32_t response_count;
  int32_t sector_pos;
  int32_t sector_available;
  int32_t sector_size;
  int32_t reading;
  int32_t read_min, read_sec, read_sect;
  uint8_t read_cmd, filter_file, filter_channel, cd_muted;
  int32_t read_delay;
  int32_t present_left;
  int32_t pending_active;
  int32_t pending_left;
  int32_t pending_stage;
  int32_t speed_divisor;
  uint32_t i_stat;
  int32_t last_sector_lba;
  int32_t last_sector_size;
  int32_t last_sector_frame;
  uint8_t last_sector_mode, last_sector_have_raw;
  uint64_t dataready_deferred, deferred_lost, ring_starved, ring_dropped, consumer_waits, consumer_wait_cycles;
  uint8_t pending_dataready;
  uint64_t irq_raised[6];
  uint64_t irq_presented[6];
  uint64_t irq_clobbered[6];
  uint64_t irq_lost_unseen[6];
  uint64_t irq_ack_unpresented[6];
  uint8_t last_lost_old, last_lost_new;
  int32_t last_lost_generation;
} CdromDebugSnapshot;

typedef struct CdromLastSectorInfo {
  int32_t sector_available;
  int32_t sector_pos;
  int32_t sector_size;
  int32_t last_sector_lba;
  int32_t last_sector_size;
  int32_t last_sector_frame;
  uint8_t last_sector_mode;
  uint8_t last_sector_have_raw;
  uint8_t reserved[2];
} CdromLastSectorInfo;

// Rings: each getter stores the ring's address in *out (when out is not
// null) and returns the records ever written.
uint64_t cdrom_debug_get_trace(const CdromTraceRecord** out);
void cdrom_debug_clear_trace(void);
uint64_t cdrom_debug_get_command_history(const CdromCommandRecord** out);
void cdrom_debug_clear_command_history(void);
uint64_t cdrom_debug_get_sector_history(const CdromSectorRecord** out);
void cdrom_debug_clear_sector_history(void);

void cdrom_debug_snapshot(CdromDebugSnapshot* out);
// Copies up to size bytes of the last sector from offset; the count, or 0
// for a null dst, size <= 0 or an offset outside the sector. info (28
// bytes) is filled whenever given.
int cdrom_debug_copy_last_sector(int offset, int size, uint8_t* dst, CdromLastSectorInfo* info);

void cdrom_timing_reset(void);
uint64_t cdrom_timing_total(void);
int cdrom_timing_record(int64_t seq, CdromTimingRecord* out);
// Members without braces; returns the formatted length, 1 without writing
// for size <= 0, 0 for a null buffer.
int cdrom_timing_stats_json(char* buffer, int size);
uint64_t cdrom_get_dataready_fires(void);

#ifdef __cplusplus
}

static_assert(sizeof(CdromTraceRecord) == 64, "trace record");
static_assert(sizeof(CdromCommandRecord) == 72, "command record");
static_assert(sizeof(CdromSectorRecord) == 160, "sector record");
static_assert(sizeof(CdromTimingRecord) == 56, "timing record");
static_assert(sizeof(CdromLastSectorInfo) == 28, "last sector info");
#endif
