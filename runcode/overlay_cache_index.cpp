// The overlay cache index and the lazy manifest index. Scanning the cache's
// tag folders enters one entry per library file (only appended to, except
// that the ABI sweep drops a rejected file) and then rebuilds the lazy
// manifest index from scratch: one row per function a manifest lists, with
// per-entry chains, per-library bundles and per-page link lists, and the
// pages those rows cover handed to the overlay watch. It owns the page bits
// of the last scan (s_watch_pages) and the sweep's refusal flag; the index
// tables themselves are defined in overlay_loader_tables.cpp. Nothing in a
// folder or file is opened before its owner and permissions are checked.
// The cache inventory (an environment switch) is the one message that goes
// to a stream.
#include "runcode/overlay_loader_internal.h"

#include <fcntl.h>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/util/crc32.h"
#include "core/machine/data_shards.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/memory.h"
#include "runcode/overlay_posix.h"

using namespace overlay_loader_internal;

namespace overlay_loader_internal {
namespace {

uint32_t s_watch_pages[kPages / 32];

uint64_t path_hash(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}

}  // namespace
}  // namespace overlay_loader_internal

namespace overlay_loader_internal {

int find_path(const char* path) {
  const uint64_t h = path_hash(path);
  for (int i = 0; i < s_cache_count; ++i)
    if (s_cache_hash[i] == h && strcmp(s_cache[i].path, path) == 0) return i;
  return -1;
}

bool allocate_tables() {
  if (s_cache) return true;
  s_cache = static_cast<PsxOverlayCacheEntry*>(calloc(OVERLAY_CACHE_INDEX_CAP, sizeof(PsxOverlayCacheEntry)));
  s_cache_hash = static_cast<uint64_t*>(calloc(OVERLAY_CACHE_INDEX_CAP, sizeof(uint64_t)));
  s_rows = static_cast<PsxOverlayLazyManifest*>(calloc(OVERLAY_LAZY_ROW_CAP, sizeof(PsxOverlayLazyManifest)));
  s_entry_head = static_cast<int32_t*>(malloc(kEntryHashSize * sizeof(int32_t)));
  s_entry_tail = static_cast<int32_t*>(malloc(kEntryHashSize * sizeof(int32_t)));
  s_lib_head = static_cast<int32_t*>(malloc(OVERLAY_CACHE_INDEX_CAP * sizeof(int32_t)));
  s_links = static_cast<LazyLink*>(malloc(OVERLAY_LAZY_LINK_CAP * sizeof(LazyLink)));
  s_exact = static_cast<uint8_t*>(calloc(65536, 1));
  if (s_cache && s_cache_hash && s_rows && s_entry_head && s_entry_tail && s_lib_head && s_links && s_exact)
    return true;
  free(s_cache);
  free(s_cache_hash);
  free(s_rows);
  free(s_entry_head);
  free(s_entry_tail);
  free(s_lib_head);
  free(s_links);
  free(s_exact);
  s_cache = nullptr;
  s_cache_hash = nullptr;
  s_rows = nullptr;
  s_entry_head = s_entry_tail = s_lib_head = nullptr;
  s_links = nullptr;
  s_exact = nullptr;
  return false;
}

}  // namespace overlay_loader_internal

namespace overlay_loader_internal {
namespace {

void tag_folder(char* out, size_t size, const char* flavour) {
  snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s_cache_root, s_game_id, flavour,
           overlay_loader_arch_abi(), PSX_CODEGEN_VERSION, PSX_CODEGEN_HASH, s_config_hash, 0u);
}

// The cache root and a tag folder must belong to this user and be writable
// by nobody else before anything in them is opened.
// Refusals name the reason first and the path at fault once.
bool folder_trusted(const char* folder) {
  for (const char* path : {static_cast<const char*>(s_cache_root), folder}) {
    if (const char* problem = psx_overlay_posix_owner_problem(path)) {
      loader_log("refusing overlay cache folder: %s: %s", problem, path);
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace overlay_loader_internal

namespace overlay_loader_internal {

bool file_trusted(const char* path) {
  const char* problem = psx_overlay_posix_owner_problem(path);
  if (!problem) return true;
  loader_log("refusing overlay library: %s: %s", problem, path);
  return false;
}

// The loader's error text without the path it usually starts with, which
// the message names once on its own.
const char* open_error_reason(const char* error, const char* path) {
  const size_t n = strlen(path);
  return strncmp(error, path, n) == 0 && error[n] == ':' && error[n + 1] == ' ' ? error + n + 2 : error;
}

}  // namespace overlay_loader_internal

namespace overlay_loader_internal {
namespace {

int add_gcc(const PsxOverlayCacheFile* f, void*) { return add_posix_cache_file(f, 2); }
int add_tcc(const PsxOverlayCacheFile* f, void*) { return add_posix_cache_file(f, 1); }

void remove_cache_entry(int i) {
  --s_cache_count;
  if (i != s_cache_count) {
    s_cache[i] = s_cache[s_cache_count];
    s_cache_hash[i] = s_cache_hash[s_cache_count];
  }
}

void reset_lazy() {
  memset(s_exact, 0, 65536);
  s_row_count = 0;
  s_link_count = 0;
  s_lazy_overflow = 0;
  for (int i = 0; i < kEntryHashSize; ++i) s_entry_head[i] = s_entry_tail[i] = -1;
  for (int i = 0; i < OVERLAY_CACHE_INDEX_CAP; ++i) s_lib_head[i] = -1;
  for (int i = 0; i < kPages; ++i) s_page_head[i] = s_page_tail[i] = -1;
}

// Enters one record; false when the index ran out (overflow set).
bool enter_row(int ci, const PsxOverlayManifestRecord& rec) {
  set_exact(rec.entry);
  if (s_row_count >= OVERLAY_LAZY_ROW_CAP) {
    s_lazy_overflow = 1;
    return false;
  }
  const int row = s_row_count++;
  PsxOverlayLazyManifest& r = s_rows[row];
  r.cache_index = ci;
  r.manifest = rec;
  r.validated_gen = 0;
  r.match_state = 255;
  r.next_same_library = s_lib_head[ci];
  s_lib_head[ci] = row;
  ++s_cache[ci].indexed;
  const uint32_t h = entry_hash(rec.entry);
  r.next_same_entry = s_entry_head[h];
  if (s_entry_head[h] < 0) s_entry_tail[h] = row;
  s_entry_head[h] = row;
  for (int k = 0; k < rec.nranges; ++k) {
    const uint32_t start = rec.start[k] & 0x1FFFFFFFu;
    if (start > 0x1FFFFFu) continue;
    const uint64_t last_byte = static_cast<uint64_t>(start) + rec.length[k] - 1;
    const uint32_t last_page = last_byte > 0x1FFFFFu ? 511u : static_cast<uint32_t>(last_byte >> 12);
    for (uint32_t page = start >> 12; page <= last_page; ++page) {
      s_watch_pages[page >> 5] |= 1u << (page & 31);
      // Links of this row are appended while it is entered, so the row is
      // already on the page exactly when the page's tail is this row.
      if (s_page_tail[page] >= 0 && s_links[s_page_tail[page]].row == row) continue;
      if (s_link_count >= OVERLAY_LAZY_LINK_CAP) {
        s_lazy_overflow = 1;
        return false;
      }
      const int link = s_link_count++;
      s_links[link] = LazyLink{row, -1};
      if (s_page_tail[page] >= 0) s_links[s_page_tail[page]].next = link;
      else s_page_head[page] = link;
      s_page_tail[page] = link;
    }
  }
  return true;
}

// The pages a scan's rows cover, handed to the overlay watch in runs once
// the index is built: the bus re-reads its store summary at every watch
// change, which is too slow once per range of thousands of libraries.
void watch_pages() {
  for (uint32_t p = 0; p < kPages;) {
    if (!((s_watch_pages[p >> 5] >> (p & 31)) & 1u)) {
      ++p;
      continue;
    }
    uint32_t q = p;
    while (q < kPages && ((s_watch_pages[q >> 5] >> (q & 31)) & 1u)) ++q;
    overlay_watch_set_range(p << 12, (q - p) << 12);
    p = q;
  }
}

void build_lazy_index() {
  reset_lazy();
  memset(s_watch_pages, 0, sizeof s_watch_pages);
  char manifest[800];
  for (int ci = 0; ci < s_cache_count; ++ci) {
    PsxOverlayCacheEntry& e = s_cache[ci];
    e.funcs = 0;
    e.indexed = 0;
    e.has_manifest = 0;
    const size_t n = strlen(e.path);
    if (n < 3 || strcmp(e.path + n - 3, ".so") != 0) continue;
    snprintf(manifest, sizeof manifest, "%.*s.ranges", static_cast<int>(n - 3), e.path);
    int count = 0;
    PsxOverlayManifestRecord* recs = parse_manifest(manifest, &count, nullptr, nullptr, nullptr);
    if (!recs) continue;
    e.has_manifest = 1;
    e.funcs = count;
    bool full = false;
    for (int i = 0; i < count && !full; ++i) {
      if (!recs[i].valid || recs[i].nranges < 1) continue;
      full = !enter_row(ci, recs[i]);
    }
    free(recs);
    if (full) break;
  }
  watch_pages();
}

void print_inventory() {
  fprintf(stderr, "overlay cache scan: %d shared library file(s) indexed [arch=%s]\n", s_cache_count,
          overlay_loader_arch_abi());
  for (int i = 0; i < s_cache_count; ++i) {
    const char* slash = strrchr(s_cache[i].path, '/');
    fprintf(stderr, "  [%d] %s (region=0x%08X, functions=%d%s)\n", i, slash ? slash + 1 : s_cache[i].path,
            s_cache[i].region, s_cache[i].indexed, s_cache[i].bios_resident ? ", BIOS-resident" : "");
  }
  fflush(stderr);
}

struct SweepCounters {
  int32_t rejected;
  int32_t kept;
};

// Set when the sweep met a file it would not open: the folder is not clean,
// so it gets no marker, but the file is not counted as a stale library.
bool s_sweep_refused = false;

void sweep_reject(const char* path, SweepCounters* c) {
  const int i = find_path(path);
  if (i >= 0) remove_cache_entry(i);
  ++c->rejected;
}

}  // namespace
}  // namespace overlay_loader_internal

extern "C" {

int add_posix_cache_file(const PsxOverlayCacheFile* f, int flavour) {
  if (!f || !s_cache) return 0;
  const size_t n = strlen(f->name);
  if (!((n == 20 && f->name[8] == '_') || (n == 29 && f->name[8] == '_' && f->name[17] == '_'))) return 0;
  if (s_cache_count >= OVERLAY_CACHE_INDEX_CAP) {
    loader_log("*** CACHE INDEX FULL (%d): further DLLs near %s are being IGNORED — their regions will run "
               "interpreted. Raise CACHE_IDX_CAP.",
               OVERLAY_CACHE_INDEX_CAP, f->path);
    return 1;
  }
  if (find_path(f->path) >= 0) return 0;
  if (!file_trusted(f->path)) return 0;
  PsxOverlayCacheEntry& e = s_cache[s_cache_count];
  memset(&e, 0, sizeof e);
  e.region = f->region;
  e.crc = f->crc;
  e.mtime = f->mtime;
  e.flavour = static_cast<uint8_t>(flavour);
  e.bios_resident = 0;  // read for every entry once the folders are scanned
  snprintf(e.path, sizeof e.path, "%s", f->path);
  s_cache_hash[s_cache_count] = path_hash(e.path);
  ++s_cache_count;
  return 0;
}

void scan_cache_dir(void) {
  if (!s_cache) return;
  char folder[768];
  static const char* const kFlavours[2] = {"gcc", "tcc"};
  for (int i = 0; i < 2; ++i) {
    tag_folder(folder, sizeof folder, kFlavours[i]);
    struct stat st;
    if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!folder_trusted(folder)) continue;
    psx_overlay_posix_scan_cache_dir(folder, i == 0 ? add_gcc : add_tcc, nullptr);
    abi_preflight_sweep(folder);
  }
  for (int i = 0; i < s_cache_count; ++i) s_cache[i].bios_resident = cache_path_is_bios_resident(s_cache[i].path);
  build_lazy_index();
  mark_candidate_entries();
  if (s_cache_count == 0) {
    warn_on_cgtag_mismatch("gcc");
    warn_on_cgtag_mismatch("tcc");
  }
  if (flag_env("PSX_OVERLAY_CACHE_INVENTORY")) print_inventory();
}

int posix_abi_sweep_file(const PsxOverlayCacheFile* f, void* counters) {
  SweepCounters* c = static_cast<SweepCounters*>(counters);
  if (!f || !c) return 0;
  if (!file_trusted(f->path)) {
    const int i = find_path(f->path);
    if (i >= 0) remove_cache_entry(i);
    s_sweep_refused = true;
    return 0;
  }
  char error[1536];
  void* h = psx_overlay_posix_library_open(f->path, error, sizeof error);
  if (!h) {
    loader_log("ABI preflight rejecting unloadable library: %s: %s", open_error_reason(error, f->path), f->path);
    sweep_reject(f->path, c);
    return 0;
  }
  uint32_t answer = 0;
  if (void* sym = psx_overlay_posix_library_symbol(h, "overlay_abi")) {
    answer = reinterpret_cast<uint32_t (*)(void)>(sym)();
  }
  psx_overlay_posix_library_close(h);
  if (answer == kAbi) {
    ++c->kept;
    return 0;
  }
  loader_log("ABI preflight rejecting %s: dll=0x%X runtime=0x%X", f->path, answer, kAbi);
  sweep_reject(f->path, c);
  return 0;
}

int abi_preflight_sweep(const char* folder) {
  if (!folder) return 0;
  char marker[800];
  snprintf(marker, sizeof marker, "%s/.abi_%08x.ok", folder, kAbi);
  struct stat st;
  if (stat(marker, &st) == 0) return 0;
  SweepCounters c{0, 0};
  s_sweep_refused = false;
  psx_overlay_posix_scan_cache_dir(folder, posix_abi_sweep_file, &c);
  if (c.rejected > 0) {
    loader_log("abi preflight: rejected %d stale DLL(s), kept %d in %s", c.rejected, c.kept, folder);
    return c.rejected;
  }
  if (s_sweep_refused) return 0;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  return 0;
}

void warn_on_cgtag_mismatch(const char* flavour) {
  if (!flavour) return;
  char parent[768], own[64], other[256];
  snprintf(parent, sizeof parent, "%s/%s/%s/%s", s_cache_root, s_game_id, flavour, overlay_loader_arch_abi());
  snprintf(own, sizeof own, "cg%d_%08x_gc%08x_f%u", PSX_CODEGEN_VERSION, PSX_CODEGEN_HASH, s_config_hash, 0u);
  if (!psx_overlay_posix_find_other_cache_tag(parent, own, other, sizeof other)) return;
  loader_log("*** OVERLAY CACHE HASH MISMATCH: this build reads %s/%s but shards exist under %s/%s. The "
             "autocompile is writing to a DIFFERENT codegen/config hash than this runtime reads -> ALL overlays "
             "run INTERPRETED (slow). Fix overlay_autocompile_cmd's --recompiler/--runtime-include to match THIS "
             "build's framework.",
             flavour, own, flavour, other);
}

int lazy_man_matches(int row) {
  if (row < 0 || row >= s_row_count) return 0;
  PsxOverlayLazyManifest& r = s_rows[row];
  const PsxOverlayManifestRecord& m = r.manifest;
  if (!man_structurally_valid(&m)) {
    r.match_state = 1;
    return 0;
  }
  uint32_t sum = 0;
  for (int k = 0; k < m.nranges; ++k) sum += overlay_watch_pagegen_sum(m.start[k] & 0x1FFFFFFFu, m.length[k]);
  const int32_t gen = static_cast<int32_t>(sum);
  if (r.match_state == 1 && gen == r.validated_gen) return 0;
  if (r.match_state == 0 && gen == r.validated_gen) return 1;
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (int k = 0; k < m.nranges; ++k) crc = crc32_update(crc, ram + (m.start[k] & 0x1FFFFFu), m.length[k]);
  crc = ~crc;
  r.validated_gen = gen;
  s_last_crc = crc;
  if (crc == m.crc && ranges_delay_slots_hashed(m.start, m.length, m.nranges)) {
    r.match_state = 0;
    return 1;
  }
  r.match_state = 1;
  return 0;
}

int lazy_is_loadable(int row, uint32_t region, uint32_t pc, int same_region) {
  if (row < 0 || row >= s_row_count) return 0;
  const PsxOverlayLazyManifest& r = s_rows[row];
  if (r.cache_index < 0 || r.cache_index >= s_cache_count) return 0;
  const PsxOverlayCacheEntry& e = s_cache[r.cache_index];
  if (same_region && e.region != region) return 0;
  if (e.tried || e.suppressed || path_loaded(e.path)) return 0;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  bool contains = phys == (r.manifest.entry & 0x1FFFFFFFu);
  for (int k = 0; k < r.manifest.nranges && !contains; ++k) {
    const uint32_t s = r.manifest.start[k] & 0x1FFFFFFFu;
    contains = s <= phys && static_cast<uint64_t>(phys) < static_cast<uint64_t>(s) + r.manifest.length[k];
  }
  return contains && lazy_man_matches(row) ? 1 : 0;
}

void overlay_loader_note_code_write(void) { bump(&s_watch_gen); }
void overlay_loader_clear_lazy_miss(void) {
  bump(&s_loader_gen);
  forget_examined_regions();
}
void overlay_loader_check_cache(uint32_t, uint32_t) {}

int overlay_loader_is_candidate(uint32_t pc) {
  if (!g_overlay_loader_active || !s_exact || (pc & 0x1FE00003u)) return 0;
  const uint32_t word = (pc & 0x1FFFFFu) >> 2;
  return (s_exact[word >> 3] >> (word & 7)) & 1;
}

int overlay_loader_lazy_manifest_count(void) { return s_row_count; }
int overlay_loader_lazy_manifest_overflow(void) { return s_lazy_overflow; }
int overlay_loader_cache_count(void) { return s_cache_count; }
const PsxOverlayCacheEntry* overlay_loader_cache_entry(int i) {
  return i >= 0 && i < s_cache_count ? &s_cache[i] : nullptr;
}
const PsxOverlayLazyManifest* overlay_loader_lazy_row(int row) {
  return row >= 0 && row < s_row_count ? &s_rows[row] : nullptr;
}
int overlay_loader_lazy_link_count(void) { return s_link_count; }

int overlay_loader_lazy_page_rows(uint32_t page, int32_t* rows, int capacity) {
  if (page >= static_cast<uint32_t>(kPages) || !s_links) return 0;
  int n = 0;
  for (int l = s_page_head[page]; l >= 0; l = s_links[l].next, ++n)
    if (rows && n < capacity) rows[n] = s_links[l].row;
  return n;
}

int overlay_loader_lazy_entry_rows(uint32_t pc, int32_t* rows, int capacity) {
  if (!s_entry_head) return 0;
  int n = 0;
  for (int r = s_entry_head[entry_hash(pc)]; r >= 0; r = s_rows[r].next_same_entry) {
    if (((s_rows[r].manifest.entry ^ pc) & 0x1FFFFFFFu) != 0) continue;
    if (rows && n < capacity) rows[n] = r;
    ++n;
  }
  return n;
}

}  // extern "C"
