// Shared state of the overlay loader's parts, owned by the lowest part,
// overlay_loader_tables.cpp, which defines every object declared here. The
// parts form a hierarchy, each calling only those beneath it:
//   overlay_loader_tables.cpp   shared tables and their small helpers
//   overlay_cache_index.cpp     cache scan, ABI sweep, lazy manifest index
//   overlay_library_load.cpp    library loads and the candidate table
//   overlay_dispatch.cpp        the native dispatch hot path
//   overlay_loader_status.cpp   switches, counters, status and JSON views
//   overlay_loader.cpp          start-up, switches from the environment
// The few lookups both the loading side and the dispatch hot path need are
// defined inline here, so the hot path keeps them in its own unit.
// Invariants: the big tables are null until allocated and then live for the
// process; candidates, loaded paths and pairs only grow between resets; a
// generation counter is never 0 (bump restarts it at 1 and forgets every
// answer dated by the old values). Not for use outside runcode/.
#pragma once

#include <stdint.h>
#include <string.h>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "runcode/overlay_loader.h"

namespace overlay_loader_internal {

constexpr int kEntryHashSize = 65536;
constexpr int kPages = 512;
constexpr int kBlockCap = 64;
constexpr uint32_t kAbi = PSX_OVERLAY_ABI;
constexpr int kCandCap = 32768;
constexpr int kCandLinkCap = 262144;
constexpr int kMaxLoaded = 4096;
constexpr int kMissSlots = 16384;
constexpr int kRingSize = 16384;
constexpr int kActiveCap = 64;
constexpr int kHotSlots = 256;
constexpr int kExaminedCap = 256;

struct LazyLink {
  int32_t row;
  int32_t next;
};

struct Switches {
  int native_off = 0;
  int irq_suppress = 0;
  uint32_t irq_ratelimit = 0;
  uint32_t irq_budget = 0;
  int irq_no_cdrom = 0;
  int irq_defer_cdrom = 0;
  int irq_post_pump = 0;
  int shadow_diff = 0;
  uint32_t shadow_diff_addr = 0;
  int hot_native = 0;
};

struct Candidate {
  uint32_t entry;  // physical
  void (*function)(CPUState*);
  uint32_t start[PSX_MANIFEST_MAX_RANGES];
  uint32_t length[PSX_MANIFEST_MAX_RANGES];
  int32_t nranges;
  uint32_t crc;
  uint32_t validated_gen;
  int32_t state;  // 0 valid, 1 stale, 2 blacklisted
  int32_t library;
  uint8_t flavour;
  uint8_t must_rehash;  // set by a RAM restore: no generation shortcut
  int32_t next;
  uint32_t diff_passes;
  int32_t device_touch;
};

struct EntrySlot {
  uint32_t entry;  // 0: empty
  int32_t head;
};

struct LoadedPair {
  uint64_t pair_id;
  PsxOverlayManifestRecord* recs;
  int32_t count;
  int32_t flavour;
  int32_t provenance;
};

struct MissEntry {
  uint32_t pc, code_gen, watch_gen, loader_gen;
};

struct RingEntry {
  uint32_t addr, crc, frame;
  uint64_t seq;
  int32_t returned;
};

struct Hot {
  uint32_t pc;
  uint64_t count;
};

struct Counters {
  uint64_t native = 0, interpreted = 0, would_run = 0, calls_total = 0, fastpath = 0, stale_blocks = 0;
  uint32_t rehashes = 0, rehash_misses = 0;
  int32_t revalidations = 0, invalidations = 0, reloaded = 0;
  uint32_t selfmod_blacklists = 0, last_store_pc = 0, last_store_addr = 0, last_store_size = 0;
  uint64_t block_hits = 0;
  uint64_t ci_unit = 0, ci_suppressed = 0, ci_no_irq = 0, ci_sr = 0, ci_delivery = 0, ci_entered = 0;
  uint64_t irq_suppressed = 0;
};

struct ShadowSaved {
  int native_exec, irq_suppress;
  uint32_t mmio_watch;
  int32_t exec_phase, call_bail;
  uint32_t debug_func, irq_calls;
  uint64_t irq_suppressed;
};

struct ShadowState {
  int32_t in_shadow = 0;
  uint64_t epoch = 0;
  int32_t cand = -1;
  int32_t sched_bail = 0;
  ShadowSaved saved{};
  uint64_t calls = 0, divergences = 0, skipped = 0, escapes = 0, escapes_native = 0, diff_gated = 0;
  int32_t captured = 0;
  uint32_t detail_addr = 0;
  uint32_t native_gpr[32]{}, interp_gpr[32]{};
  uint32_t native_hi = 0, native_lo = 0, interp_hi = 0, interp_lo = 0;
  PsxOverlayShadowRecord* records = nullptr;  // allocated at the first divergence
  int32_t record_count = 0;
};

// ---- Start-up, cache index and lazy manifests (overlay_loader_tables.cpp)
extern char s_cache_root[512];
extern char s_game_id[64];
extern uint32_t s_config_hash;
extern int s_canon_root_known;
extern Switches s_sw;

extern uint32_t s_block[kBlockCap];
extern int s_block_count;

extern PsxOverlayCacheEntry* s_cache;
extern uint64_t* s_cache_hash;
extern int s_cache_count;
extern bool s_cache_full_logged;

extern PsxOverlayLazyManifest* s_rows;
extern int32_t* s_entry_head;
extern int32_t* s_entry_tail;
extern int32_t* s_lib_head;
extern LazyLink* s_links;
extern int32_t s_page_head[kPages];
extern int32_t s_page_tail[kPages];
extern int s_row_count;
extern int s_link_count;
extern int s_lazy_overflow;
extern uint8_t* s_exact;

extern uint32_t s_watch_gen;
extern uint32_t s_loader_gen;
extern uint32_t s_last_crc;

// ---- Candidates, loaded libraries and dispatch (overlay_loader_tables.cpp)
extern Candidate* s_cand;
extern int s_cand_count;
extern EntrySlot* s_entry_slots;
extern int32_t s_cpage_head[kPages];
extern int32_t s_cpage_tail[kPages];
extern LazyLink* s_cand_links;
extern int s_cand_link_count;
extern int s_cand_page_overflow;
extern void (**s_flush)(void);
extern char (*s_loaded_paths)[768];
extern int s_loaded_count;
extern LoadedPair* s_pairs;
extern int s_pair_count;
extern int s_library_count;
extern int s_valid_count;
extern uint64_t s_cand_overflow;
extern uint64_t s_pair_aliases;
extern uint32_t s_examined[kExaminedCap];
extern int s_examined_count;
extern int s_last_file_found;
extern int s_load_freeze;
extern MissEntry* s_miss;
extern RingEntry* s_ring;
extern int s_ring_pos;
extern uint64_t s_ring_seq;
extern int32_t s_active[kActiveCap];
extern int s_active_depth;
extern uint32_t s_inprogress;
extern Hot s_hot[kHotSlots];
extern int s_native_exec;
extern uint32_t s_irq_calls;
extern uint64_t s_irq_last_check;
extern Counters s_ct;
extern ShadowState s_sh;

// ---- Helpers on the shared tables (overlay_loader_tables.cpp)
bool flag_env(const char* name);
void set_exact(uint32_t entry);
void clear_miss_cache();
void bump(uint32_t* gen);
bool path_loaded(const char* path);
void forget_examined_regions();
void mark_candidate_entries();

// ---- overlay_cache_index.cpp
int find_path(const char* path);
bool allocate_tables();
bool file_trusted(const char* path);
const char* open_error_reason(const char* error, const char* path);

// ---- overlay_library_load.cpp
uint32_t recovered_region(uint32_t pc);
void reset_candidates();

// ---- Lookups shared by the loading side and the dispatch hot path
inline uint32_t entry_hash(uint32_t entry) { return ((entry & 0x1FFFFFFFu) * 0x9E3779B1u) & 0xFFFFu; }

inline uint32_t ranges_gen_sum(const uint32_t* start, const uint32_t* length, int n) {
  uint32_t sum = 0;
  for (int k = 0; k < n; ++k) sum += overlay_watch_pagegen_sum(start[k] & 0x1FFFFFFFu, length[k]);
  return sum;
}

inline uint32_t ranges_crc(const uint32_t* start, const uint32_t* length, int n) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (int k = 0; k < n; ++k) crc = crc32_update(crc, ram + (start[k] & 0x1FFFFFu), length[k]);
  return ~crc;
}

inline int entry_slot(uint32_t entry, bool create) {
  uint32_t i = entry_hash(entry);
  for (int n = 0; n < kEntryHashSize; ++n, i = (i + 1) & 0xFFFFu) {
    if (s_entry_slots[i].entry == entry) return static_cast<int>(i);
    if (s_entry_slots[i].entry == 0) {
      if (!create) return -1;
      s_entry_slots[i].entry = entry;
      s_entry_slots[i].head = -1;
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace overlay_loader_internal
