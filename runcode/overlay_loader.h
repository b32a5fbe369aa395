// Native overlay libraries: dispatch, validation and the fingerprint log.
// The hooks the machine core calls (the bus's store hooks, the flush export,
// escape clean-up) are declared in core/hooks/interp_hooks.h.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "core/hooks/interp_hooks.h"
#include "runcode/overlay_abi.h"
#include "runcode/overlay_manifest.h"
#include "runcode/overlay_posix.h"

#ifdef __cplusplus
extern "C" {
#endif

struct CPUState;
// 1 when a validated native overlay function ran for the address.
int overlay_loader_dispatch(struct CPUState* cpu, uint32_t pc);
// 1 when a loaded native overlay function starts exactly at pc.
int overlay_loader_is_candidate(uint32_t pc);
// Non-zero once the loader is active; until then no address is a candidate
// and the interpreter does not ask at every control transfer.
extern int32_t g_overlay_loader_active;
int overlay_loader_call_native(struct CPUState* cpu, uint32_t target);
// The last CRC the loader computed over resident overlay code (pc is not
// used); *known (may be null) receives the flag that comes with it.
uint32_t psx_overlay_resident_crc_at(uint32_t pc, uint32_t* known);
// Register fingerprint log of overlay entries (PSX_OVERLAY_FP_LOG).
typedef struct OverlayRegsSnap {
  uint32_t r[32];
  uint32_t hi, lo;
} OverlayRegsSnap;
int overlay_fp_enabled(void);
// Re-reads PSX_OVERLAY_FP_LOG at the next overlay_fp_enabled().
void overlay_fp_reset_env_cache(void);
void overlay_regs_snap(OverlayRegsSnap* out, const struct CPUState* cpu);
void overlay_fp_log(uint32_t pc, const OverlayRegsSnap* before, const struct CPUState* cpu, int native);
// CRC-32 over r1..r31, HI, LO.
uint32_t overlay_regs_crc(const struct CPUState* cpu);
// Writes the last records (up to 65536, oldest first) as JSON to a bare file
// name in the working folder; the record count, or -1 when the name has a
// folder part or the file cannot be written.
int32_t overlay_loader_write_fp_file(const char* name);
// The same records to an open stream (the debug server's own file): the
// record count, or -1 on a write error.
int32_t overlay_loader_write_fp_stream(FILE* f);

// ---- Start-up, cache index and lazy manifests
#define OVERLAY_CACHE_INDEX_CAP 4096
#define OVERLAY_LAZY_ROW_CAP 65536
#define OVERLAY_LAZY_LINK_CAP 524288

// One library file of the cache.
typedef struct PsxOverlayCacheEntry {
  uint32_t region;
  uint32_t crc;
  int64_t mtime;
  int32_t funcs;    // functions in its manifest
  int32_t indexed;  // of those, rows in the lazy index
  uint8_t flavour;  // 2 gcc, 1 tcc
  uint8_t has_manifest;
  uint8_t tried;    // a region load of it failed: not tried again
  int32_t bios_resident;
  int32_t suppressed;
  char path[768];
} PsxOverlayCacheEntry;

// One function of a library's manifest, loaded or not.
typedef struct PsxOverlayLazyManifest {
  int32_t cache_index;
  PsxOverlayManifestRecord manifest;
  int32_t validated_gen;
  uint8_t match_state;  // 255 untested, 0 matched RAM, 1 did not
  int32_t next_same_entry;
  int32_t next_same_library;
} PsxOverlayLazyManifest;

// The one callback table every library receives.
extern PsxOverlayCallbacks s_callbacks;

// Start-up: keeps the three values, fills the table, scans the cache, reads
// the loader's switches and turns the loader on. Once, before the game runs.
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash);
// (Re)builds the cache index and the lazy manifest index.
void scan_cache_dir(void);
int add_posix_cache_file(const PsxOverlayCacheFile* file, int flavour);
int lazy_man_matches(int row);
int lazy_is_loadable(int row, uint32_t region, uint32_t pc, int same_region);
void overlay_loader_clear_lazy_miss(void);
void overlay_loader_check_cache(uint32_t address, uint32_t bytes);
void loader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The latest loader message (256 characters).
const char* overlay_loader_last_msg(void);
int overlay_loader_lazy_manifest_count(void);
int overlay_loader_lazy_manifest_overflow(void);

// Read-only views of the indexes for the region loader and diagnostics.
int overlay_loader_cache_count(void);
const PsxOverlayCacheEntry* overlay_loader_cache_entry(int index);
const PsxOverlayLazyManifest* overlay_loader_lazy_row(int row);
int overlay_loader_lazy_link_count(void);
// Rows linked to a 4 KiB page of RAM, in link order; returns how many there
// are (copies at most capacity).
int overlay_loader_lazy_page_rows(uint32_t page, int32_t* rows, int capacity);
// Rows whose entry is pc (29 bits compared), newest first; returns the count.
int overlay_loader_lazy_entry_rows(uint32_t pc, int32_t* rows, int capacity);

// ---- The library ABI
// Callback slot 0: a call made by native code into any guest function.
void overlay_dispatch_call_probed(struct CPUState* cpu, uint32_t target, uint32_t return_address);
// Callback slot 16: a library was entered at an address it cannot run.
void psx_native_bad_entry(struct CPUState* cpu, uint32_t owner_entry, uint32_t pc);
extern int32_t g_native_bad_entry;
void overlay_loader_bad_entry_stats(int32_t* owner_entry, int32_t* pc, uint64_t* count);
// Callback slots 1 and 2: interrupt check points of native code.
void overlay_ci_wrapper(struct CPUState* cpu);
void overlay_ci_at_wrapper(struct CPUState* cpu, uint32_t resume_pc);
int abi_preflight_sweep(const char* folder);
int posix_abi_sweep_file(const PsxOverlayCacheFile* file, void* counters);
void warn_on_cgtag_mismatch(const char* flavour);

// ---- Library loading, candidates and dispatch
// Candidates registered (> 0), 0 on failure, -1 for a duplicate pair; the
// handle (may be null) passes to the call.
int load_one_dll(const char* path, void* handle);
int loaded_pair_find(int flavour, int provenance, uint64_t pair_id, const PsxOverlayManifestRecord* records,
                     int count);
int try_load_region(uint32_t pc);
void load_bios_resident_shards(void);
void overlay_loader_rescan(void);
void* overlay_loader_prepare_published(const char* path);
int overlay_loader_commit_published(void* handle);
void overlay_loader_discard_prepared(void* handle);
void overlay_loader_set_load_freeze(int freeze);
int overlay_loader_load_frozen(void);
void overlay_post_dispatch_irq_pump(struct CPUState* cpu);
int overlay_unit_defer_enabled(void);
void overlay_loader_set_native_exec(int on);
int overlay_loader_get_native_exec(void);
void overlay_loader_set_irq_suppress(int suppress, int rate_limit);
void overlay_loader_get_counters(int32_t* loaded, int32_t* invalidations, int32_t* retired, uint64_t* native,
                                 uint64_t* interpreted, uint64_t* stale, uint32_t* store_pc, uint32_t* store_addr,
                                 uint32_t* store_size, int32_t* reloaded, int32_t* revalidations);
void overlay_loader_get_reload_debug(uint32_t* valid, uint32_t* selfmod, uint32_t* candidates, uint32_t* loaded,
                                     uint32_t* last_crc, uint32_t* rehashes, uint32_t* rehash_misses,
                                     uint32_t* last_crc2);
// Library load timing: this loader keeps none, so all three read 0.
void overlay_loader_get_load_timing(uint64_t* a, uint64_t* b, uint64_t* c);
int overlay_loader_registered_count(void);
uint64_t overlay_loader_gen_fastpath(void);
int overlay_loader_range_link_count(void);
int overlay_loader_range_index_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);
uint32_t overlay_loader_native_inprogress(void);
uint32_t overlay_loader_get_inprogress(void);
int32_t overlay_loader_call_unit_depth(void);
uint64_t overlay_loader_native_block_hits(void);
void overlay_loader_get_irq_suppress(int32_t* suppress, int32_t* rate_limit, uint64_t* suppressed);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* no_irq, uint64_t* sr,
                                     uint64_t* delivery, uint64_t* entered);
// The hottest native entry since the last call, then every count zeroed.
void overlay_loader_take_hot_native(uint32_t* pc, uint64_t* count);
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc);
void overlay_loader_get_status(int32_t* active, int32_t* valid, int32_t* examined, char* root, int root_size,
                               char* game_id, int game_id_size, uint32_t* regions, int region_capacity,
                               int32_t* regions_copied, uint32_t* last_crc, int32_t* last_file_found);

// ---- Continuation mode
// Non-zero: a dispatch to an address without an entry of its own may enter
// the loaded function whose ranges hold it. Code linked into the product
// may set it; the runtime only reads it.
extern int32_t g_psx_cps_mode;
// The candidate whose ranges hold the physical pc and which may run it
// (highest flavour, then the later one), or -1.
int overlay_find_by_range(uint32_t pc);
int range_candidate_matches(int candidate, uint32_t pc);
// The range-lookup probe for one pc: armed (and reset) by set; get copies
// the pc, probes seen, entry found, candidate, its range count, matched (-1
// not tested), outcome (0 none, 1 mismatch, 2 native, 3 device touch, 4 off
// or blocked, 5 shadow gate) and the candidates holding the pc.
void overlay_loader_cps_probe_set(uint32_t pc);
void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* seen, uint32_t* found, int32_t* candidate,
                                  int32_t* nranges, int32_t* matched, int32_t* outcome, int32_t* in_range);

// ---- JSON views (debug server, crash report)
// Each fills buf (at most size bytes with the terminator) with a document
// that parses even when entries were left out for room, or with an empty
// string when not even its frame fits; returns the length written.
int overlay_loader_dump_native_ring(char* buf, int size);
int overlay_loader_dump_candidates(char* buf, int size);
int overlay_loader_dump_candidates_at(uint32_t pc, char* buf, int size);
int overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int size);

// ---- Native block list
int overlay_loader_native_block_add(uint32_t address);
void overlay_loader_native_block_clear(void);
int overlay_loader_native_block_list(uint32_t* out, int capacity);

// ---- Shadow comparison
// A function selected for it runs in the interpreter for real while its
// loads and stores are recorded, then natively on a copy of the starting
// registers with the record replayed; a difference sends the function to
// the interpreter for good.
typedef struct PsxOverlayShadowRecord {
  uint64_t seq;  // shadow-call count when it was taken
  uint32_t addr;
  int32_t kind;
  int32_t index;  // register or byte index, -1 when none
  int64_t cycle_native;
  int64_t cycle_interp;
  uint32_t trace_ops;
  uint32_t replay_ops;
  int32_t trace_kind;
  uint32_t trace_pc;
  uint32_t trace_addr;
  uint32_t trace_expected;
  uint32_t trace_actual;
  int32_t reg;
  uint32_t reg_native;
  uint32_t reg_interp;
  int32_t hi;
  int32_t lo;
  int64_t ram_off;
  uint32_t ram_native;
  uint32_t ram_interp;
} PsxOverlayShadowRecord;

void overlay_loader_set_diff_mode(int on);
// Null outputs are skipped; the address is 0 until a detail was captured.
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* detail_addr);
// Divergence records kept so far; copies at most capacity of them.
int overlay_loader_shadow_records(PsxOverlayShadowRecord* out, int capacity);
// JSON reports: the bytes written; cut output still parses.
int overlay_loader_dump_shadow(char* buf, int size);
int overlay_loader_dump_shadow_detail(char* buf, int size);

#ifdef __cplusplus
}
#endif
