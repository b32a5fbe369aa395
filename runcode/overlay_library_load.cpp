// Loading native overlay libraries and the candidate table. A library is
// checked (owner, ABI, pair id, exports) before its functions become
// candidates; candidates, loaded paths, pairs and open libraries only grow,
// and a library whose load registered a candidate stays open for the life of
// the process. Also here: the region loads the dispatcher asks for on a
// miss, the BIOS-resident preload, the rescan the host asks for, published
// libraries and the candidate table's reset. It owns the canonical cache root used to check a published
// path; the tables it fills are defined in overlay_loader_tables.cpp.
#include "runcode/overlay_loader_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "runcode/overlay_path_canon.h"

using namespace overlay_loader_internal;

namespace overlay_loader_internal {
namespace {

// Holds a usable path once canon_root_ready has set s_canon_root_known; publish_path_ok reads it
// without checking, so that call must come first.
char s_canon_root[768];

// All tables are taken together or not at all. A non-null s_cand is what the rest of the loader
// tests to learn that they exist, so it alone is cleared on failure.
bool allocate_candidates() {
  if (s_cand) return true;
  s_cand = static_cast<Candidate*>(calloc(kCandCap, sizeof(Candidate)));
  s_entry_slots = static_cast<EntrySlot*>(calloc(kEntryHashSize, sizeof(EntrySlot)));
  s_cand_links = static_cast<LazyLink*>(malloc(kCandLinkCap * sizeof(LazyLink)));
  s_flush = static_cast<void (**)(void)>(calloc(kMaxLoaded, sizeof(void (*)(void))));
  s_loaded_paths = static_cast<char(*)[768]>(calloc(kMaxLoaded, 768));
  s_pairs = static_cast<LoadedPair*>(calloc(kMaxLoaded, sizeof(LoadedPair)));
  s_miss = static_cast<MissEntry*>(calloc(kMissSlots, sizeof(MissEntry)));
  s_ring = static_cast<RingEntry*>(calloc(kRingSize, sizeof(RingEntry)));
  if (s_cand && s_entry_slots && s_cand_links && s_flush && s_loaded_paths && s_pairs && s_miss && s_ring) {
    // Index 0 is a valid link, so an empty page list is marked by -1 and zeroed memory would not
    // do.
    for (int i = 0; i < kPages; ++i) s_cpage_head[i] = s_cpage_tail[i] = -1;
    return true;
  }
  // Out of memory at start-up: native execution stays off.
  free(s_cand);
  free(s_entry_slots);
  free(s_cand_links);
  free(s_flush);
  free(s_loaded_paths);
  free(s_pairs);
  free(s_miss);
  free(s_ring);
  s_cand = nullptr;
  return false;
}

// Appends one candidate and enters it in the entry chain and the page lists. The caller must
// already have checked the record's structure and that s_cand has a free row, since neither is
// tested here.
void register_candidate(const PsxOverlayManifestRecord& r, void (*fn)(CPUState*), int library, uint8_t flavour) {
  const int id = s_cand_count++;
  Candidate& c = s_cand[id];
  memset(&c, 0, sizeof c);
  c.entry = r.entry & 0x1FFFFFFFu;
  c.function = fn;
  c.flavour = flavour;
  c.library = library;
  c.crc = r.crc;
  c.nranges = r.nranges;
  c.next = -1;
  for (int k = 0; k < r.nranges; ++k) {
    c.start[k] = r.start[k] & 0x1FFFFFFFu;
    c.length[k] = r.length[k];
    // Writes to the range have to be watched from now on, because the generation sum below can
    // show a later change only on memory that is tracked.
    overlay_watch_set_range(c.start[k], c.length[k]);
  }
  // The sum is stored with the verdict that follows, so the two describe the same moment.
  c.validated_gen = ranges_gen_sum(c.start, c.length, c.nranges);
  // State 0 means that memory holds the bytes the manifest was made from and that the delay slots
  // are covered by the hash. A mismatch is no error: the candidate is kept with state 1, as its
  // overlay may not be in memory yet.
  c.state = ranges_crc(c.start, c.length, c.nranges) == c.crc && ranges_delay_slots_hashed(c.start, c.length, c.nranges)
                ? 0
                : 1;
  // Chains run by flavour, highest first, and newest first among equals.
  const int slot = c.entry ? entry_slot(c.entry, true) : -1;
  // With flavours 2, 1 in the chain, a new candidate of flavour 1 passes the 2, stops at the old 1
  // and goes in before it, giving 2, new 1, old 1. Walking a pointer to the link makes insertion
  // at the head no special case.
  if (slot >= 0) {
    int32_t* link = &s_entry_slots[slot].head;
    while (*link >= 0 && s_cand[*link].flavour > c.flavour) link = &s_cand[*link].next;
    c.next = *link;
    *link = id;
  }
  set_exact(c.entry);
  // A candidate is listed on each RAM page its ranges touch. Start 0x1FF0 with length 0x20 ends at
  // byte 0x200F, so it goes on pages 1 and 2. Ranges that begin at or above 2 MB are left out, and
  // one that runs past the end is cut at page 511.
  for (int k = 0; k < c.nranges && !s_cand_page_overflow; ++k) {
    if (c.start[k] >= 0x200000u) continue;
    const uint64_t last_byte = static_cast<uint64_t>(c.start[k]) + c.length[k] - 1;
    const uint32_t last_page = last_byte > 0x1FFFFFu ? 511u : static_cast<uint32_t>(last_byte >> 12);
    for (uint32_t page = c.start[k] >> 12; page <= last_page; ++page) {
      // Two ranges of one candidate may share a page. Its id is the newest, so an earlier link for
      // it can only be the tail, and looking there is enough to avoid a duplicate.
      if (s_cpage_tail[page] >= 0 && s_cand_links[s_cpage_tail[page]].row == id) continue;
      if (s_cand_link_count >= kCandLinkCap) {
        // The flag stays set until reset_candidates and stops page linking for later candidates as
        // well. From then on the page lists are incomplete, though the entry chains still receive
        // each candidate.
        s_cand_page_overflow = 1;
        break;
      }
      const int l = s_cand_link_count++;
      s_cand_links[l] = LazyLink{id, -1};
      if (s_cpage_tail[page] >= 0) s_cand_links[s_cpage_tail[page]].next = l;
      else s_cpage_head[page] = l;
      s_cpage_tail[page] = l;
    }
  }
  if (c.state == 0) ++s_valid_count;
}

// Range starts are compared without their segment bits, so 0x80010000 equals 0x00010000. Entries
// are compared in full. The caller must have made sure that both arrays hold n records.
bool records_equal(const PsxOverlayManifestRecord* a, const PsxOverlayManifestRecord* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i].entry != b[i].entry || a[i].crc != b[i].crc || a[i].valid != b[i].valid || a[i].nranges != b[i].nranges)
      return false;
    for (int k = 0; k < a[i].nranges; ++k)
      if (((a[i].start[k] ^ b[i].start[k]) & 0x1FFFFFFFu) || a[i].length[k] != b[i].length[k]) return false;
  }
  return true;
}

// The cache index has the first word; the directory name decides only for a path that is not
// indexed. A higher number is preferred, so gcc output ranks above tcc output, and anything else
// ranks last.
uint8_t flavour_of_path(const char* path) {
  const int ci = find_path(path);
  if (ci >= 0) return s_cache[ci].flavour;
  if (path_component_eq(path, "gcc")) return 2;
  if (path_component_eq(path, "tcc")) return 1;
  return 0;
}

void note_loaded_path(const char* path) {
  if (s_loaded_count >= kMaxLoaded) return;
  snprintf(s_loaded_paths[s_loaded_count++], 768, "%s", path);
}

// Preference between two libraries: flavour, then newer, then the path
// that compares greater.
bool preferred(int a, int b) {
  // No pick yet counts as the weakest, so the first library offered is taken. The path comparison
  // at the end makes the choice independent of the order in which libraries are visited.
  if (b < 0) return true;
  const PsxOverlayCacheEntry &x = s_cache[a], &y = s_cache[b];
  if (x.flavour != y.flavour) return x.flavour > y.flavour;
  if (x.mtime != y.mtime) return x.mtime > y.mtime;
  return strcmp(x.path, y.path) > 0;
}

// True when the index holds a row for each function the library claims and each row passes
// lazy_man_matches. A library with some functions unindexed fails before its rows are walked.
bool library_complete(int ci) {
  const PsxOverlayCacheEntry& e = s_cache[ci];
  if (e.funcs <= 0 || e.funcs != e.indexed) return false;
  int rows = 0;
  for (int r = s_lib_head[ci]; r >= 0; r = s_rows[r].next_same_library, ++rows)
    if (!lazy_man_matches(r)) return false;
  return rows == e.funcs;
}

}  // namespace
}  // namespace overlay_loader_internal

namespace overlay_loader_internal {

// Finds the start of the run of dirty pages that leads up to pc, without going below a bound. Take
// pc 0x80012345 with the region floor above it: the page is 18 and the bound 16, so if pages 17
// and 16 are dirty the result is 0x10000. If page 17 is not dirty, it is 0x12000. The page of pc
// itself is not tested.
uint32_t recovered_region(uint32_t pc) {
  const uint32_t page = (pc & 0x1FFFFFu) >> 12;
  uint32_t bound;
  if (pc <= 0xFFFFu) bound = 0;
  else if (page < (g_overlay_region_floor >> 12)) bound = 16;
  else bound = g_overlay_region_floor >> 12;
  uint32_t p = page;
  while (p > bound && ((dirty_ram_get_bitmap_word((p - 1) >> 5) >> ((p - 1) & 31)) & 1u)) --p;
  return p << 12;
}

}  // namespace overlay_loader_internal

extern "C" {

// Returns the index of a registered pair with the same content, or -1. The id alone is not relied
// on: the records must be equal too. Provenance -1 never matches, and load_one_dll does not store
// such pairs.
int loaded_pair_find(int flavour, int provenance, uint64_t pair_id, const PsxOverlayManifestRecord* recs, int count) {
  if (provenance == -1) return -1;
  for (int i = 0; i < s_pair_count; ++i) {
    const LoadedPair& p = s_pairs[i];
    if (p.flavour == flavour && p.provenance == provenance && p.pair_id == pair_id && p.count == count &&
        records_equal(p.recs, recs, count))
      return i;
  }
  return -1;
}

// Returns the number of candidates registered, 0 when the library is refused, or -1 when it
// duplicates a loaded pair. A null handle means the library is opened here. The function takes
// over a handle passed in: it is closed on each path except the one that registers candidates.
int load_one_dll(const char* path, void* handle) {
  if (!path || !s_cand) {
    psx_overlay_posix_library_close(handle);
    return 0;
  }
  if (s_loaded_count >= kMaxLoaded) {
    loader_log("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
               kMaxLoaded, path);
    psx_overlay_posix_library_close(handle);
    return 0;
  }
  const uint8_t flavour = flavour_of_path(path);
  char manifest[800];
  const size_t n = strlen(path);
  // "x/a.so" is described by "x/a.ranges"; a path without the .so ending is itself read as the
  // manifest.
  if (n >= 3 && strcmp(path + n - 3, ".so") == 0)
    snprintf(manifest, sizeof manifest, "%.*s.ranges", static_cast<int>(n - 3), path);
  else
    snprintf(manifest, sizeof manifest, "%s", path);
  int count = 0, has_pair = 0, provenance = 0;
  uint64_t pair_id = 0;
  PsxOverlayManifestRecord* recs = parse_manifest(manifest, &count, &pair_id, &has_pair, &provenance);
  if (!recs) {
    loader_log("no/empty manifest %s — DLL left to interpreter", manifest);
    psx_overlay_posix_library_close(handle);
    return 0;
  }
  // The handle is captured by reference, so a library opened further down is closed as well.
  auto fail = [&](int result) {
    free(recs);
    psx_overlay_posix_library_close(handle);
    return result;
  };
  // Found out before the room checks, because a duplicate adds no candidates and may be accepted
  // even when the table is full.
  const bool duplicate = has_pair && loaded_pair_find(flavour, provenance, pair_id, recs, count) >= 0;
  const int ci = find_path(path);
  if (!duplicate && ci >= 0) {
    PsxOverlayCacheEntry& e = s_cache[ci];
    // Room is checked before the library is opened, so one that cannot fit never runs its start-up
    // code. With 10 slots left and 12 records the whole library is suppressed and the overflow
    // count grows by 12; the suppressed mark keeps it from being counted again.
    const int left = kCandCap - s_cand_count;
    if (left > 0) {
      if (e.suppressed) return fail(0);
      if (left < count) {
        e.suppressed = 1;
        s_cand_overflow += static_cast<uint64_t>(count);
        loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); "
                   "native coverage is falling back to the interpreter",
                   kCandCap, path, count, left);
        return fail(0);
      }
    } else {
      if (!e.suppressed) {
        e.suppressed = 1;
        // The index supplies the size here: the indexed rows, else the claimed functions, else 1,
        // so that a suppressed library adds at least one to the count.
        s_cand_overflow += static_cast<uint64_t>(e.indexed ? e.indexed : e.funcs ? e.funcs : 1);
      }
      loader_log("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); "
                 "native coverage is falling back to the interpreter",
                 kCandCap, path, count, 0);
      return fail(0);
    }
  }
  if (!handle) {
    char error[1536];
    // dlopen can run the library's constructors, so the file check has to come first. A handle
    // passed in by overlay_loader_commit_published had this check before it was opened.
    if (!file_trusted(path)) return fail(0);
    handle = psx_overlay_posix_library_open(path, error, sizeof error);
    if (!handle) {
      loader_log("refusing overlay library: dlopen failed: %s: %s", open_error_reason(error, path), path);
      return fail(0);
    }
  }
  void* abi = psx_overlay_posix_library_symbol(handle, "overlay_abi");
  const uint32_t answer = abi ? reinterpret_cast<uint32_t (*)(void)>(abi)() : 0;
  if (answer != kAbi) {
    loader_log("ABI/flavor mismatch in %s: dll=0x%X runtime=0x%X — rejecting without pathname deletion", path,
               answer, kAbi);
    return fail(0);
  }
  void* pair_fn = psx_overlay_posix_library_symbol(handle, "overlay_pair_id");
  // Library and manifest must both carry a pair id or both lack one, and the ids must agree. This
  // catches a new library beside an old manifest while the two files are being replaced.
  if ((pair_fn != nullptr) != (has_pair != 0) ||
      (pair_fn && reinterpret_cast<uint64_t (*)(void)>(pair_fn)() != pair_id)) {
    loader_log("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
    return fail(0);
  }
  void* init_fn = psx_overlay_posix_library_symbol(handle, "overlay_init");
  if (!init_fn) {
    loader_log("no overlay_init in %s", path);
    return fail(0);
  }
  // Each manifest entry must have its export before anything is initialised or registered, so a
  // mismatch refuses the library as a whole. Exports are looked up by their 0x80000000 address:
  // entry 0x00012340 is sought as 0x80012340.
  for (int i = 0; i < count; ++i) {
    const uint32_t kseg0 = (recs[i].entry & 0x1FFFFFFFu) | 0x80000000u;
    if (!psx_overlay_posix_library_entry(handle, kseg0)) {
      loader_log("manifest/export mismatch in %s: missing func_%08X -- rejecting whole DLL", path, kseg0);
      return fail(0);
    }
  }
  void* flush = psx_overlay_posix_library_symbol(handle, "overlay_flush_cycles");
  if (!flush) {
    loader_log("no ABI-v11 cycle flush export in %s", path);
    return fail(0);
  }
  int result = 0;
  // A duplicate goes through the same checks as a first copy, then is closed without overlay_init
  // being called, since the candidates of the first copy serve for both.
  if (duplicate) {
    ++s_pair_aliases;
    loader_log("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
    psx_overlay_posix_library_close(handle);
    result = -1;
  } else {
    if (s_library_count >= kMaxLoaded) {
      loader_log("overlay DLL owner table full for %s", path);
      return fail(0);
    }
    // The earlier room check covers indexed paths only; this one also catches a library whose path
    // is not in the index.
    if (kCandCap - s_cand_count < count) {
      s_cand_overflow += static_cast<uint64_t>(count);
      loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
                 "coverage is falling back to the interpreter",
                 kCandCap, path, count);
      return fail(0);
    }
    // The callbacks are handed over before any function is registered, because a candidate can be
    // run once it is in the table.
    reinterpret_cast<void (*)(PsxOverlayCallbacks*)>(init_fn)(&s_callbacks);
    // The slot number becomes the candidates' owner index but is not claimed until the end, so a
    // library that registers nothing leaves it free for the next.
    const int library = s_library_count;
    s_flush[library] = reinterpret_cast<void (*)(void)>(flush);
    uint64_t dropped = 0;
    for (int i = 0; i < count; ++i) {
      const PsxOverlayManifestRecord& r = recs[i];
      // Records skipped in this loop make the result smaller than count, which also keeps the pair
      // from being remembered below.
      if (r.entry == 0 || r.nranges < 1) continue;
      void* fn = psx_overlay_posix_library_entry(handle, (r.entry & 0x1FFFFFFFu) | 0x80000000u);
      if (!fn) continue;
      if (s_cand_count >= kCandCap) {
        ++s_cand_overflow;
        ++dropped;
        continue;
      }
      if (!man_structurally_valid(&r)) continue;
      register_candidate(r, reinterpret_cast<void (*)(CPUState*)>(fn), library, flavour);
      ++result;
    }
    // Only a fully registered pair is remembered; a later copy would otherwise be dismissed as a
    // duplicate of a library that lacks some of its functions. The records are copied because recs
    // is freed below. If that allocation fails, the load still stands and only duplicate detection
    // is lost.
    if (result == count && has_pair && provenance != -1 && s_pair_count < kMaxLoaded &&
        loaded_pair_find(flavour, provenance, pair_id, recs, count) < 0) {
      LoadedPair& p = s_pairs[s_pair_count];
      p.recs = static_cast<PsxOverlayManifestRecord*>(malloc(sizeof(PsxOverlayManifestRecord) * size_t(count)));
      if (p.recs) {
        memcpy(p.recs, recs, sizeof(PsxOverlayManifestRecord) * size_t(count));
        p.pair_id = pair_id;
        p.count = count;
        p.flavour = flavour;
        p.provenance = provenance;
        ++s_pair_count;
      }
    }
    if (dropped == 0) loader_log("loaded %s -> %d manifest candidates", path, result);
    else
      loader_log("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is "
                 "falling back to the interpreter. Raise CAND_CAP.",
                 kCandCap, path, result, static_cast<unsigned long long>(dropped));
    if (result == 0) {
      // The pointer leads into the library about to be closed, so it must go first.
      s_flush[library] = nullptr;
      return fail(0);
    }
  }
  free(recs);
  // Reached by new libraries and by duplicates. Both have their path noted so that path_loaded
  // reports them, but only a library with candidates uses up an owner slot.
  bump(&s_loader_gen);
  note_loaded_path(path);
  if (result > 0) ++s_library_count;
  return result;
}

}  // extern "C"

namespace overlay_loader_internal {

// Start-up: an empty candidate table and page index, nothing loaded.
void reset_candidates() {
  if (!allocate_candidates()) return;
  s_cand_count = 0;
  memset(s_entry_slots, 0, kEntryHashSize * sizeof(EntrySlot));
  for (int i = 0; i < kPages; ++i) s_cpage_head[i] = s_cpage_tail[i] = -1;
  s_cand_link_count = 0;
  s_cand_page_overflow = 0;
  memset(s_flush, 0, kMaxLoaded * sizeof(void (*)(void)));
  s_loaded_count = 0;
  // The record copies have to be freed while s_pair_count still tells how many there are.
  for (int i = 0; i < s_pair_count; ++i) free(s_pairs[i].recs);
  s_pair_count = 0;
  s_library_count = 0;
  s_valid_count = 0;
  s_cand_overflow = 0;
  s_pair_aliases = 0;
  s_examined_count = 0;
  s_last_file_found = 0;
  s_load_freeze = 0;
  clear_miss_cache();
  s_ct = Counters{};
  s_native_exec = 1;
  s_active_depth = 0;
  s_inprogress = 0;
  s_irq_calls = 0;
  s_irq_last_check = ~0ull;
}

}  // namespace overlay_loader_internal

namespace overlay_loader_internal {
namespace {

// Carries an opened library from overlay_loader_prepare_published to either commit or discard. The
// path is the canonical one, so that commit can detect a change.
struct PreparedLibrary {
  void* handle;
  char path[768];
};

// The canonical path lies strictly inside the canonical cache root and is
// named like a cache library.
bool publish_path_ok(const char* canon) {
  // Trailing separators are dropped and one is then required right after the root. For root
  // /a/cache this accepts /a/cache/x but refuses /a/cache2/x, which shares the prefix.
  size_t root_len = strlen(s_canon_root);
  while (root_len > 0 && (s_canon_root[root_len - 1] == '/' || s_canon_root[root_len - 1] == '\\')) --root_len;
  if (strncmp(canon, s_canon_root, root_len) != 0 || (canon[root_len] != '/' && canon[root_len] != '\\')) return false;
  const char* name = canon;
  for (const char* p = canon; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  const size_t n = strlen(name);
  if (!psx_overlay_cache_name_parse(name, nullptr, nullptr)) return false;
  // A name such as 12345678_12345678.so has 20 characters with the underscore at index 8; a third
  // group of eight and its underscore make 29, with the second underscore at index 17.
  return (n == 20 && name[8] == '_') || (n == 29 && name[8] == '_' && name[17] == '_');
}

// Success is remembered, failure is not, so a cache root that appears later is picked up by the
// next call.
bool canon_root_ready() {
  if (s_canon_root_known) return true;
  if (!overlay_path_canonicalize(s_cache_root, s_canon_root, sizeof s_canon_root)) {
    loader_log("publication rejected: cache root %s does not canonicalize", s_cache_root);
    return false;
  }
  s_canon_root_known = 1;
  return true;
}

}  // namespace
}  // namespace overlay_loader_internal

extern "C" {

// Returns 1 once a library that can serve pc has registered candidates, else 0. Each attempt picks
// the best library from the index and tries to load it; a failed one is marked tried and the
// search starts again, at most once per cache entry.
int try_load_region(uint32_t pc) {
  if (s_load_freeze || psx_netplay_is_resimulating() || !s_cache) return 0;
  const uint32_t region = recovered_region(pc);
  bool seen = false;
  for (int i = 0; i < s_examined_count && !seen; ++i) seen = s_examined[i] == region;
  // The list only records which regions were looked at. A region already seen, or one that no
  // longer fits, is still searched.
  if (!seen && s_examined_count < kExaminedCap) s_examined[s_examined_count++] = region;
  const uint32_t d = pc & 0x1FFFFFFFu;
  for (int attempt = 0; attempt < s_cache_count; ++attempt) {
    int region_pick = -1, bundle_pick = -1;
    // First pass: rows whose entry is exactly pc. Different entries can share a hash chain, hence
    // the comparison. A region pick must belong to the recovered region, while a bundle pick may
    // come from any region if the whole library matches.
    for (int r = s_entry_head[entry_hash(d)]; r >= 0; r = s_rows[r].next_same_entry) {
      if ((s_rows[r].manifest.entry & 0x1FFFFFFFu) != d || !lazy_is_loadable(r, region, d, 0)) continue;
      const int ci = s_rows[r].cache_index;
      if (s_cache[ci].region == region && preferred(ci, region_pick)) region_pick = ci;
      if (library_complete(ci) && preferred(ci, bundle_pick)) bundle_pick = ci;
    }
    // Second pass, made when no region pick was found: rows listed on the page of pc that start at
    // another address. Rows with the exact entry had their turn above. The bound keeps the page
    // index within 511.
    if (region_pick < 0 && d <= 0x1FFFFFu) {
      for (int l = s_page_head[d >> 12]; l >= 0; l = s_links[l].next) {
        const int r = s_links[l].row;
        if ((s_rows[r].manifest.entry & 0x1FFFFFFFu) == d || !lazy_is_loadable(r, region, d, 1)) continue;
        const int ci = s_rows[r].cache_index;
        if (preferred(ci, region_pick)) region_pick = ci;
        if (library_complete(ci) && preferred(ci, bundle_pick)) bundle_pick = ci;
      }
    }
    int pick = bundle_pick;
    // A complete bundle wins unless the region pick has a strictly higher flavour: bundle 1
    // against region 2 takes the region pick, 2 against 2 takes the bundle.
    if (pick < 0 || (region_pick >= 0 && s_cache[region_pick].flavour > s_cache[bundle_pick].flavour))
      pick = region_pick;
    if (pick < 0) return 0;
    PsxOverlayCacheEntry& e = s_cache[pick];
    if (e.tried || e.suppressed || path_loaded(e.path) || e.funcs < 1) continue;
    s_last_file_found = 1;
    if (load_one_dll(e.path, nullptr) > 0) return 1;
    // Set for a refusal and for a duplicate alike, since neither added a candidate that could
    // serve this miss.
    e.tried = 1;
  }
  return 0;
}

// Loads the fully indexed BIOS-resident libraries without waiting for a miss. Duplicates return -1
// and so are left out of both totals.
void load_bios_resident_shards(void) {
  if (!s_cache || !s_cand) return;
  int libraries = 0, candidates = 0;
  for (int i = 0; i < s_cache_count; ++i) {
    const PsxOverlayCacheEntry& e = s_cache[i];
    if (!e.bios_resident || e.funcs <= 0 || e.funcs != e.indexed || e.suppressed || path_loaded(e.path)) continue;
    const int n = load_one_dll(e.path, nullptr);
    if (n > 0) {
      ++libraries;
      candidates += n;
    }
  }
  if (libraries > 0)
    loader_log("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", libraries, candidates);
}

// The index is rebuilt before the preload, which reads it. The generation moves on even if nothing
// was loaded, and examined regions are forgotten because new files may now cover them.
void overlay_loader_rescan(void) {
  if (!g_overlay_loader_active || s_load_freeze || psx_netplay_is_resimulating()) return;
  scan_cache_dir();
  load_bios_resident_shards();
  bump(&s_loader_gen);
  forget_examined_regions();
}

// Does the checks and the open but registers nothing. The result is null on failure; otherwise the
// caller owns it and must pass it exactly once to commit or discard, both of which free it.
void* overlay_loader_prepare_published(const char* path) {
  if (!g_overlay_loader_active || !path || !path[0] || !s_cand) return nullptr;
  if (!canon_root_ready()) return nullptr;
  char canon[768];
  if (!overlay_path_canonicalize(path, canon, sizeof canon) || !publish_path_ok(canon)) return nullptr;
  if (!file_trusted(canon)) return nullptr;
  PreparedLibrary* p = static_cast<PreparedLibrary*>(calloc(1, sizeof(PreparedLibrary)));
  if (!p) return nullptr;
  snprintf(p->path, sizeof p->path, "%s", canon);
  char error[1536];
  p->handle = psx_overlay_posix_library_open(canon, error, sizeof error);
  if (!p->handle) {
    free(p);
    return nullptr;
  }
  return p;
}

void overlay_loader_discard_prepared(void* handle) {
  PreparedLibrary* p = static_cast<PreparedLibrary*>(handle);
  if (!p) return;
  psx_overlay_posix_library_close(p->handle);
  free(p);
}

// Uses up the prepared object whatever the outcome. The path is canonicalised again because links
// or directories may have changed since the preparation; if it now leads elsewhere, the library is
// dropped.
int overlay_loader_commit_published(void* handle) {
  PreparedLibrary* p = static_cast<PreparedLibrary*>(handle);
  if (!p) return 0;
  char canon[768];
  if (s_load_freeze || psx_netplay_is_resimulating() || !g_overlay_loader_active || !p->path[0] ||
      !canon_root_ready() || !overlay_path_canonicalize(p->path, canon, sizeof canon) || !publish_path_ok(canon) ||
      strcmp(canon, p->path) != 0 || path_loaded(canon)) {
    overlay_loader_discard_prepared(p);
    return 0;
  }
  // From here load_one_dll owns the library handle and closes it on refusal, so only the wrapper
  // is freed. A duplicate gives -1, as there.
  const int result = load_one_dll(canon, p->handle);
  free(p);
  return result;
}

// While set, try_load_region and the rescan do nothing and a commit discards its library.
// Candidates already registered are not touched.
void overlay_loader_set_load_freeze(int freeze) { s_load_freeze = freeze ? 1 : 0; }
int overlay_loader_load_frozen(void) { return s_load_freeze; }

// Nothing is hashed here: each candidate is only marked, whatever its state. Remembered misses are
// dropped too, since they were judged against the memory before the restore.
void overlay_loader_resync_validation_after_restore(void) {
  for (int i = 0; i < s_cand_count; ++i) s_cand[i].must_rehash = 1;
  clear_miss_cache();
}

}  // extern "C"
