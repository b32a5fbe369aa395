// The overlay loader's shared tables: the one definition of every object the
// loader's parts share (declared in overlay_loader_internal.h), the callback
// table handed to every library, the loader's message buffer and the small
// helpers on those tables that every part needs. It is the lowest part of
// the loader and calls none of the others. The big tables start empty
// (null) and are allocated by the parts that fill them: the cache index at
// start-up, the candidate table at its reset. Everything here runs on the
// host's overlay-cache worker at start-up and on the emulation thread
// after it, so nothing takes a lock; messages go to the one message buffer,
// never to a stream.
#include "runcode/overlay_loader_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

using namespace overlay_loader_internal;

namespace overlay_loader_internal {

char s_cache_root[512];
char s_game_id[64];
uint32_t s_config_hash = 0;
int s_canon_root_known = 0;
Switches s_sw;

uint32_t s_block[kBlockCap];
int s_block_count = 0;

PsxOverlayCacheEntry* s_cache = nullptr;
uint64_t* s_cache_hash = nullptr;  // path hash per entry, to find a path fast
int s_cache_count = 0;
bool s_cache_full_logged = false;

PsxOverlayLazyManifest* s_rows = nullptr;
int32_t* s_entry_head = nullptr;
int32_t* s_entry_tail = nullptr;
int32_t* s_lib_head = nullptr;
LazyLink* s_links = nullptr;
int32_t s_page_head[kPages];
int32_t s_page_tail[kPages];
int s_row_count = 0;
int s_link_count = 0;
int s_lazy_overflow = 0;
uint8_t* s_exact = nullptr;  // one bit per RAM word

uint32_t s_watch_gen = 1;
uint32_t s_loader_gen = 1;
uint32_t s_last_crc = 0;

Candidate* s_cand = nullptr;
int s_cand_count = 0;
EntrySlot* s_entry_slots = nullptr;
int32_t s_cpage_head[kPages];
int32_t s_cpage_tail[kPages];
LazyLink* s_cand_links = nullptr;
int s_cand_link_count = 0;
int s_cand_page_overflow = 0;
void (**s_flush)(void) = nullptr;
char (*s_loaded_paths)[768] = nullptr;
int s_loaded_count = 0;
LoadedPair* s_pairs = nullptr;
int s_pair_count = 0;
int s_library_count = 0;
int s_valid_count = 0;
uint64_t s_cand_overflow = 0;
uint64_t s_pair_aliases = 0;
uint32_t s_examined[kExaminedCap];
int s_examined_count = 0;
int s_last_file_found = 0;
int s_load_freeze = 0;
MissEntry* s_miss = nullptr;
RingEntry* s_ring = nullptr;
int s_ring_pos = 0;
uint64_t s_ring_seq = 0;
int32_t s_active[kActiveCap];
int s_active_depth = 0;
uint32_t s_inprogress = 0;
Hot s_hot[kHotSlots];
int s_native_exec = 1;
uint32_t s_irq_calls = 0;
uint64_t s_irq_last_check = ~0ull;
Counters s_ct;

ShadowState s_sh;

}  // namespace overlay_loader_internal

namespace overlay_loader_internal {
namespace {

// The latest message: room for a whole cache path and its reason.
char s_msg[1536];

}  // namespace
}  // namespace overlay_loader_internal

namespace overlay_loader_internal {

bool flag_env(const char* name) {
  const char* v = getenv(name);
  return v && v[0] && v[0] != '0';
}

void set_exact(uint32_t entry) {
  if (entry & 0x1FE00003u) return;
  const uint32_t word = (entry & 0x1FFFFFu) >> 2;
  s_exact[word >> 3] = static_cast<uint8_t>(s_exact[word >> 3] | (1u << (word & 7)));
}

void bump(uint32_t* gen) {
  // A wrapped counter restarts at 1 (0 never dates anything), and answers
  // dated by the old values could match again: forget them all.
  if (++*gen == 0) {
    *gen = 1;
    clear_miss_cache();
  }
}

void clear_miss_cache() {
  if (s_miss) memset(s_miss, 0, kMissSlots * sizeof(MissEntry));
}

bool path_loaded(const char* path) {
  for (int i = 0; i < s_loaded_count; ++i)
    if (strcmp(s_loaded_paths[i], path) == 0) return true;
  return false;
}

void forget_examined_regions() { s_examined_count = 0; }

void mark_candidate_entries() {
  for (int i = 0; i < s_cand_count; ++i) set_exact(s_cand[i].entry);
}

}  // namespace overlay_loader_internal

extern "C" {

PsxOverlayCallbacks s_callbacks;
int32_t g_overlay_loader_active = 0;

void loader_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(s_msg, sizeof s_msg, format, ap);
  va_end(ap);
}

const char* overlay_loader_last_msg(void) { return s_msg; }

}  // extern "C"
