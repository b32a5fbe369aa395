// The overlay loader's start-up and indexes. It keeps where the cache is,
// the one callback table handed to every library, the loader's switches,
// the cache index (one entry per library file, only appended to, except
// that the ABI sweep drops a rejected file) and the lazy manifest index (one
// row per function a manifest lists, with per-entry chains, per-library
// bundles and per-page link lists), rebuilt from scratch by every scan.
// Big tables are allocated at start-up. Start-up runs on the host's
// overlay-cache worker before the game; every later call comes from the
// emulation thread, so nothing here takes a lock. Messages go to the one
// 256-character message buffer, never to a stream (the cache inventory is
// the exception the inventory switch asks for).
#include "runcode/overlay_loader.h"

#include <fcntl.h>

#include <string>
#include <vector>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crc32.h"
#include "core/data_shards.h"
#include "core/diag_hooks.h"
#include "core/dirty_ram.h"
#include "core/interrupts.h"
#include "core/gte.h"
#include "core/instruction_timing.h"
#include "core/interrupt_check.h"
#include "core/memory.h"
#include "core/pgxp.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/session_hooks.h"
#include "core/traps.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/ls_shadow.h"
#include "runcode/overlay_path_canon.h"
#include "runcode/precise_slice.h"
#include "runcode/ws_site_hooks.h"

namespace {

constexpr int kEntryHashSize = 65536;
constexpr int kPages = 512;
constexpr int kBlockCap = 64;
constexpr uint32_t kAbi = PSX_OVERLAY_ABI;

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

char s_cache_root[512];
char s_game_id[64];
uint32_t s_config_hash = 0;
int s_canon_root_known = 0;
// The latest message: room for a whole cache path and its reason.
char s_msg[1536];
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
uint32_t s_watch_pages[kPages / 32];
int s_row_count = 0;
int s_link_count = 0;
int s_lazy_overflow = 0;
uint8_t* s_exact = nullptr;  // one bit per RAM word

uint32_t s_watch_gen = 1;
uint32_t s_loader_gen = 1;
uint32_t s_last_crc = 0;

int32_t s_bad_owner = 0;
int32_t s_bad_pc = 0;
uint64_t s_bad_count = 0;

bool flag_env(const char* name) {
  const char* v = getenv(name);
  return v && v[0] && v[0] != '0';
}

const char* nonempty_env(const char* name) {
  const char* v = getenv(name);
  return v && v[0] ? v : nullptr;
}

uint64_t path_hash(const char* s) {
  uint64_t h = 1469598103934665603ull;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * 1099511628211ull;
  return h;
}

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

uint32_t entry_hash(uint32_t entry) { return ((entry & 0x1FFFFFFFu) * 0x9E3779B1u) & 0xFFFFu; }

void set_exact(uint32_t entry) {
  if (entry & 0x1FE00003u) return;
  const uint32_t word = (entry & 0x1FFFFFu) >> 2;
  s_exact[word >> 3] = static_cast<uint8_t>(s_exact[word >> 3] | (1u << (word & 7)));
}

void clear_miss_cache();

void bump(uint32_t* gen) {
  // A wrapped counter restarts at 1 (0 never dates anything), and answers
  // dated by the old values could match again: forget them all.
  if (++*gen == 0) {
    *gen = 1;
    clear_miss_cache();
  }
}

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

void seed_native_block(const char* text) {
  int seeded = 0;
  const char* p = text;
  auto sep = [](char c) { return c == ',' || c == ' ' || c == '\t'; };
  while (*p) {
    while (*p && sep(*p)) ++p;
    if (!*p) break;
    const uint32_t v = static_cast<uint32_t>(strtoul(p, nullptr, 0)) & 0x1FFFFFFFu;
    while (*p && !sep(*p)) ++p;
    if (v == 0) continue;
    const int before = s_block_count;
    if (overlay_loader_native_block_add(v) > before) ++seeded;
  }
  if (seeded > 0)
    loader_log("PSX_NATIVE_BLOCK seeded %d native-block entr%s from '%s'", seeded, seeded == 1 ? "y" : "ies", text);
}

void read_switches() {
  s_sw = Switches{};
  if (const char* v = nonempty_env("PSX_NATIVE_BLOCK")) seed_native_block(v);
  if (flag_env("PSX_OVERLAY_NATIVE_OFF")) {
    s_sw.native_off = 1;
    loader_log("PSX_OVERLAY_NATIVE_OFF set: native overlay exec OFF from boot");
  }
  if (flag_env("PSX_OVERLAY_IRQ_SUPPRESS")) {
    s_sw.irq_suppress = 1;
    s_sw.irq_ratelimit = 0;
    loader_log("PSX_OVERLAY_IRQ_SUPPRESS set: native overlay IRQ checks suppressed from boot");
  } else if (const char* v = nonempty_env("PSX_OVERLAY_IRQ_RATELIMIT")) {
    uint32_t n = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    if (n == 0) n = 1;
    s_sw.irq_suppress = 1;
    s_sw.irq_ratelimit = n;
    loader_log("PSX_OVERLAY_IRQ_RATELIMIT set: native overlay IRQ checks every %u call(s)", n);
  }
  if (const char* v = nonempty_env("PSX_OVERLAY_IRQ_BUDGET")) {
    s_sw.irq_budget = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    loader_log("PSX_OVERLAY_IRQ_BUDGET set: native overlay IRQ checks every %u guest cycle(s)", s_sw.irq_budget);
  }
  if (flag_env("PSX_OVERLAY_IRQ_NO_CDROM")) {
    s_sw.irq_no_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_NO_CDROM set: native overlay CDROM-only IRQ checks suppressed");
  }
  if (flag_env("PSX_OVERLAY_IRQ_DEFER_CDROM")) {
    s_sw.irq_defer_cdrom = 1;
    loader_log("PSX_OVERLAY_IRQ_DEFER_CDROM set: native overlay CDROM IRQ delivery deferred");
  }
  if (flag_env("PSX_OVERLAY_IRQ_POST_PUMP")) {
    s_sw.irq_post_pump = 1;
    loader_log("PSX_OVERLAY_IRQ_POST_PUMP set: native overlay dispatch-return IRQ pump enabled");
  }
  if (flag_env("PSX_OVERLAY_DIFF")) {
    s_sw.shadow_diff = 1;
    loader_log("PSX_OVERLAY_DIFF set: native/interp shadow diff ON from boot");
  }
  if (const char* v = nonempty_env("PSX_OVERLAY_DIFF_ADDR")) {
    s_sw.shadow_diff_addr = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    loader_log("PSX_OVERLAY_DIFF_ADDR set: shadow diff restricted to 0x%08X", s_sw.shadow_diff_addr);
  }
}

void fill_callbacks() {
  PsxOverlayCallbacks& t = s_callbacks;
  memset(&t, 0, sizeof t);
  t.dispatch_call = overlay_dispatch_call_probed;
  t.irq_check = overlay_ci_wrapper;
  t.irq_check_at = overlay_ci_at_wrapper;
  t.advance_cycles = psx_advance_cycles;
  t.gte_execute = gte_execute;
  t.syscall = psx_syscall;
  t.unknown_dispatch = psx_unknown_dispatch;
  t.unused7 = nullptr;
  t.restore_state_escape = psx_restore_state_escape;
  t.call_bail = &g_psx_call_bail;
  t.bail_first = &g_psx_bail_first;
  t.bail_resolved = &g_psx_bail_resolved;
  t.ws_backdrop_x = psx_ws_backdrop_x;
  t.ws_x_margin = psx_ws_x_margin;
  t.ws_sprite_tag = psx_ws_sprite_tag;
  t.ws_backdrop_value = psx_ws_backdrop_value;
  t.native_bad_entry = psx_native_bad_entry;
  t.cyc_load_word_slow = psx_cyc_load_word_slow;
  t.cyc_load_half_slow = psx_cyc_load_half_slow;
  t.cyc_load_byte = psx_cyc_load_byte;
  t.cyc_lwc2_read = psx_cyc_lwc2_read;
  t.icache_fetch = psx_icache_fetch_fn;
  t.muldiv_set = psx_muldiv_set;
  t.muldiv_stall = psx_muldiv_stall;
  t.mult_latency_s = psx_mult_latency_s;
  t.mult_latency_u = psx_mult_latency_u;
  t.gte_stall = psx_gte_stall;
  t.gte_read = psx_gte_read;
  t.slice_block = psx_slice_block_impl;
  t.gte_read_data = gte_read_data;
  t.gte_read_ctrl = gte_read_ctrl;
  t.gte_write_data = gte_write_data;
  t.gte_write_ctrl = gte_write_ctrl;
  t.rfe_mark_escape = psx_rfe_mark_escape;
  t.ws_player_x_bound = psx_ws_player_x_bound;
  t.gte_precision_store_word = gte_precision_store_word;
  t.ws_depth_bound = psx_ws_depth_bound;
  t.ws_plane_nx = psx_ws_plane_nx;
  t.ws_xclip_bound = psx_ws_xclip_bound;
  t.ws_cull_keep_result = psx_ws_cull_keep_result;
  t.ws_aspect_cone_result = psx_ws_aspect_cone_result;
  t.ws_angle_widen = psx_ws_angle_widen;
  t.game_text_native_ok = psx_game_text_native_ok;
  t.pgxp_hooks = &pgxp_hooks_table;
  t.ws_screen_x_bound = psx_ws_screen_x_bound;
  t.mod_function_entry = psx_mod_function_entry;
}

void forget_examined_regions();
bool path_loaded(const char* path);
void reset_candidates();
void mark_candidate_entries();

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

extern "C" {

PsxOverlayCallbacks s_callbacks;
int32_t g_overlay_loader_active = 0;
void (*g_overlay_flush_pending_cycles)(void) = nullptr;
int32_t g_native_bad_entry = 0;

void loader_log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vsnprintf(s_msg, sizeof s_msg, format, ap);
  va_end(ap);
}

const char* overlay_loader_last_msg(void) { return s_msg; }

void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash) {
  s_sw.hot_native = flag_env("PSX_RUNTIME_PERF_DIAG");
  const int hot = s_sw.hot_native;
  snprintf(s_cache_root, sizeof s_cache_root, "%s", cache_root ? cache_root : "");
  snprintf(s_game_id, sizeof s_game_id, "%s", game_id ? game_id : "");
  s_config_hash = config_hash;
  s_canon_root_known = 0;
  ds_init(s_cache_root, s_game_id);
  fill_callbacks();
  s_block_count = 0;
  reset_candidates();
  if (allocate_tables()) {
    s_cache_count = 0;
    s_cache_full_logged = false;
    scan_cache_dir();
    load_bios_resident_shards();
  } else {
    loader_log("overlay loader: out of memory for the cache index; overlays run interpreted");
  }
  read_switches();
  s_sw.hot_native = hot;
  if (s_sw.native_off) overlay_loader_set_native_exec(0);
  g_overlay_loader_active = 1;
}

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

void overlay_dispatch_call_probed(CPUState* cpu, uint32_t target, uint32_t return_address) {
  dirty_ram_xprobe_call_note(cpu, target, return_address, 0);
  const int32_t phase = g_exec_phase;
  g_exec_phase = 3;
  psx_dispatch_call(cpu, target, return_address);
  g_exec_phase = phase;
  dirty_ram_xprobe_call_note(cpu, target, return_address, 1);
}

void psx_native_bad_entry(CPUState*, uint32_t owner_entry, uint32_t pc) {
  ++s_bad_count;
  s_bad_owner = static_cast<int32_t>(owner_entry);
  s_bad_pc = static_cast<int32_t>(pc);
  g_native_bad_entry = 1;
}

void overlay_loader_bad_entry_stats(int32_t* owner_entry, int32_t* pc, uint64_t* count) {
  if (owner_entry) *owner_entry = s_bad_owner;
  if (pc) *pc = s_bad_pc;
  if (count) *count = s_bad_count;
}

int overlay_loader_native_block_add(uint32_t address) {
  const uint32_t a = address & 0x1FFFFFFFu;
  for (int i = 0; i < s_block_count; ++i)
    if (s_block[i] == a) return s_block_count;
  if (s_block_count >= kBlockCap) return -1;
  s_block[s_block_count++] = a;
  return s_block_count;
}

void overlay_loader_native_block_clear(void) { s_block_count = 0; }

int overlay_loader_native_block_list(uint32_t* out, int capacity) {
  for (int i = 0; out && i < capacity && i < s_block_count; ++i) out[i] = s_block[i];
  return s_block_count;
}

}  // extern "C"

// ===========================================================================
// Loaded libraries, the candidate table and native dispatch. Candidates,
// loaded paths, pairs and open libraries only grow; a library whose load
// registered a candidate stays open for the life of the process.

namespace {

constexpr int kCandCap = 32768;
constexpr int kCandLinkCap = 262144;
constexpr int kMaxLoaded = 4096;
constexpr int kMissSlots = 16384;
constexpr int kRingSize = 16384;
constexpr int kActiveCap = 64;
constexpr int kHotSlots = 256;
constexpr int kExaminedCap = 256;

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
char s_canon_root[768];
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

void clear_miss_cache() {
  if (s_miss) memset(s_miss, 0, kMissSlots * sizeof(MissEntry));
}

uint32_t ranges_gen_sum(const uint32_t* start, const uint32_t* length, int n) {
  uint32_t sum = 0;
  for (int k = 0; k < n; ++k) sum += overlay_watch_pagegen_sum(start[k] & 0x1FFFFFFFu, length[k]);
  return sum;
}

uint32_t ranges_crc(const uint32_t* start, const uint32_t* length, int n) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!ram) return 0;
  uint32_t crc = 0xFFFFFFFFu;
  for (int k = 0; k < n; ++k) crc = crc32_update(crc, ram + (start[k] & 0x1FFFFFu), length[k]);
  return ~crc;
}

bool path_loaded(const char* path) {
  for (int i = 0; i < s_loaded_count; ++i)
    if (strcmp(s_loaded_paths[i], path) == 0) return true;
  return false;
}

// The validation rule. exact: the exact-entry lookup (stale shortcut and
// revalidation count).
bool validate(Candidate& c, bool exact) {
  if (c.state == 2) return false;
  const uint32_t sum = ranges_gen_sum(c.start, c.length, c.nranges);
  if (!c.must_rehash && sum == c.validated_gen) {
    if (c.state == 0) {
      ++s_ct.fastpath;
      return true;
    }
    if (exact) return false;
  }
  const uint32_t crc = ranges_crc(c.start, c.length, c.nranges);
  ++s_ct.rehashes;
  s_last_crc = crc;
  c.validated_gen = sum;
  c.must_rehash = 0;
  if (crc == c.crc && ranges_delay_slots_hashed(c.start, c.length, c.nranges)) {
    if (c.state != 0) {
      ++s_valid_count;
      if (exact) ++s_ct.revalidations;
    }
    c.state = 0;
    return true;
  }
  ++s_ct.rehash_misses;
  if (c.state == 0) {
    ++s_ct.invalidations;
    if (s_valid_count > 0) --s_valid_count;
  }
  c.state = 1;
  ++s_ct.stale_blocks;
  return false;
}

int entry_slot(uint32_t entry, bool create) {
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
    overlay_watch_set_range(c.start[k], c.length[k]);
  }
  c.validated_gen = ranges_gen_sum(c.start, c.length, c.nranges);
  c.state = ranges_crc(c.start, c.length, c.nranges) == c.crc && ranges_delay_slots_hashed(c.start, c.length, c.nranges)
                ? 0
                : 1;
  // Chains run by flavour, highest first, and newest first among equals.
  const int slot = c.entry ? entry_slot(c.entry, true) : -1;
  if (slot >= 0) {
    int32_t* link = &s_entry_slots[slot].head;
    while (*link >= 0 && s_cand[*link].flavour > c.flavour) link = &s_cand[*link].next;
    c.next = *link;
    *link = id;
  }
  set_exact(c.entry);
  for (int k = 0; k < c.nranges && !s_cand_page_overflow; ++k) {
    if (c.start[k] >= 0x200000u) continue;
    const uint64_t last_byte = static_cast<uint64_t>(c.start[k]) + c.length[k] - 1;
    const uint32_t last_page = last_byte > 0x1FFFFFu ? 511u : static_cast<uint32_t>(last_byte >> 12);
    for (uint32_t page = c.start[k] >> 12; page <= last_page; ++page) {
      if (s_cpage_tail[page] >= 0 && s_cand_links[s_cpage_tail[page]].row == id) continue;
      if (s_cand_link_count >= kCandLinkCap) {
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

bool records_equal(const PsxOverlayManifestRecord* a, const PsxOverlayManifestRecord* b, int n) {
  for (int i = 0; i < n; ++i) {
    if (a[i].entry != b[i].entry || a[i].crc != b[i].crc || a[i].valid != b[i].valid || a[i].nranges != b[i].nranges)
      return false;
    for (int k = 0; k < a[i].nranges; ++k)
      if (((a[i].start[k] ^ b[i].start[k]) & 0x1FFFFFFFu) || a[i].length[k] != b[i].length[k]) return false;
  }
  return true;
}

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
  if (b < 0) return true;
  const PsxOverlayCacheEntry &x = s_cache[a], &y = s_cache[b];
  if (x.flavour != y.flavour) return x.flavour > y.flavour;
  if (x.mtime != y.mtime) return x.mtime > y.mtime;
  return strcmp(x.path, y.path) > 0;
}

bool library_complete(int ci) {
  const PsxOverlayCacheEntry& e = s_cache[ci];
  if (e.funcs <= 0 || e.funcs != e.indexed) return false;
  int rows = 0;
  for (int r = s_lib_head[ci]; r >= 0; r = s_rows[r].next_same_library, ++rows)
    if (!lazy_man_matches(r)) return false;
  return rows == e.funcs;
}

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

bool address_eligible(uint32_t d) {
  return d < 0x10000u || d >= g_overlay_region_floor || dirty_ram_is_dirty(d);
}

void set_flush_hook(void (*fn)(void)) {
  const bool changed = (g_overlay_flush_pending_cycles == nullptr) != (fn == nullptr);
  g_overlay_flush_pending_cycles = fn;
  if (changed) memory_store_routing_changed();
}

void call_function(const Candidate& c, CPUState* cpu) {
  void (*const saved_flush)(void) = g_overlay_flush_pending_cycles;
  const int32_t saved_phase = g_exec_phase;
  if (saved_flush) saved_flush();
  set_flush_hook(c.library >= 0 && c.library < kMaxLoaded ? s_flush[c.library] : nullptr);
  g_exec_phase = 2;
  c.function(cpu);
  if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
  set_flush_hook(saved_flush);
  g_exec_phase = saved_phase;
}

bool irq_budget_skip() {
  if (!s_sw.irq_budget) return false;
  const uint64_t now = psx_get_cycle_count();
  if (s_irq_last_check != ~0ull && now - s_irq_last_check < s_sw.irq_budget) return true;
  s_irq_last_check = now;
  return false;
}

// ring_addr: what the ring records (the entry, or the resume pc of a call
// entered inside the function).
int native_call(int id, CPUState* cpu, uint32_t ring_addr) {
  Candidate& c = s_cand[id];
  ++s_ct.calls_total;
  RingEntry& ring = s_ring[s_ring_pos];
  ring = RingEntry{ring_addr, c.crc, static_cast<uint32_t>(s_frame_count), ++s_ring_seq, 0};
  s_ring_pos = (s_ring_pos + 1) % kRingSize;
  const uint32_t saved_inprogress = s_inprogress;
  s_inprogress = c.entry;
  if (s_sw.hot_native) {
    Hot& h = s_hot[((c.entry >> 2) * 0x9E3779B1u) & 0xFFu];
    if (h.pc == c.entry) ++h.count;
    else h = Hot{c.entry, 1};
  }
  const bool pushed = s_active_depth < kActiveCap;
  if (pushed) s_active[s_active_depth++] = id;
  ++s_ct.native;
  call_function(c, cpu);
  overlay_post_dispatch_irq_pump(cpu);
  if (pushed && s_active_depth > 0) --s_active_depth;
  ring.returned = 1;
  s_inprogress = saved_inprogress;
  if (g_native_bad_entry) {
    g_native_bad_entry = 0;
    --s_ct.native;
    ++s_ct.interpreted;
    return 0;
  }
  return 1;
}

bool blocked(uint32_t entry) {
  for (int i = 0; i < s_block_count; ++i)
    if (s_block[i] == entry) return true;
  return false;
}

// ---- Shadow comparison: the interpreter runs a selected function for real
// while its accesses are recorded, then the native function runs on a copy
// of the starting record with the accesses replayed. Only the interpreted
// result ever reaches the machine. Runs never nest: s_sh.in_shadow guards
// the dispatcher's gate, and s_sh.cand is -1 except while the native side
// executes.

bool in_ranges(const Candidate& c, uint32_t pc);

constexpr int kShadowRecordCap = 512;
constexpr int kShadowPerEntry = 16;
constexpr uint32_t kShadowPassCap = 32;
constexpr int kShadowContinuations = 8192;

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
ShadowState s_sh;

ShadowSaved shadow_save() {
  return ShadowSaved{s_native_exec,       s_sw.irq_suppress, g_shadow_mmio_watch, g_exec_phase,
                     g_psx_call_bail,     g_debug_current_func_addr, s_irq_calls,  s_ct.irq_suppressed};
}

void shadow_restore(const ShadowSaved& v) {
  s_native_exec = v.native_exec;
  s_sw.irq_suppress = v.irq_suppress;
  g_shadow_mmio_watch = v.mmio_watch;
  g_exec_phase = v.exec_phase;
  g_psx_call_bail = v.call_bail;
  g_debug_current_func_addr = v.debug_func;
  s_irq_calls = v.irq_calls;
  s_ct.irq_suppressed = v.irq_suppressed;
}

bool ranges_overlap(const Candidate& a, const Candidate& b) {
  for (int i = 0; i < a.nranges; ++i)
    for (int k = 0; k < b.nranges; ++k)
      if (uint64_t(a.start[i]) < uint64_t(b.start[k]) + b.length[k] &&
          uint64_t(b.start[k]) < uint64_t(a.start[i]) + a.length[i])
        return true;
  return false;
}

bool cand_selected_for_diff(const Candidate& c) {
  if (!s_sw.shadow_diff_addr) return true;
  const uint32_t a = s_sw.shadow_diff_addr & 0x1FFFFFFFu;
  if (a == c.entry || in_ranges(c, a)) return true;
  const int slot = a ? entry_slot(a, false) : -1;
  if (slot < 0) return false;
  for (int id = s_entry_slots[slot].head; id >= 0; id = s_cand[id].next)
    if (ranges_overlap(s_cand[id], c)) return true;
  return false;
}

// The dispatcher's gate in front of a native run of c.
bool shadow_gate(const Candidate& c, uint32_t pc) {
  return s_sw.shadow_diff && pc > 0xFFFFu && !s_sh.in_shadow &&
         (s_sw.shadow_diff_addr || c.diff_passes < kShadowPassCap) && cand_selected_for_diff(c);
}

// The first field of the two records that differs: kind and index.
int shadow_compare(const CPUState& n, const CPUState& i, uint64_t native_cycles, uint64_t interp_cycles, int* index,
                   uint32_t* vn, uint32_t* vi) {
  *index = -1;
  auto diff = [&](uint32_t a, uint32_t b, int at) {
    if (a == b) return false;
    *vn = a;
    *vi = b;
    *index = at;
    return true;
  };
  if (diff(n.pc, i.pc, -1)) return 1;
  for (int r = 0; r < 32; ++r)
    if (diff(n.gpr[r], i.gpr[r], r)) return 2;
  if (diff(n.hi, i.hi, -1)) return 3;
  if (diff(n.lo, i.lo, -1)) return 4;
  for (int r = 0; r < 32; ++r)
    if (diff(n.cop0[r], i.cop0[r], r)) return 5;
  for (int r = 0; r < 32; ++r)
    if (diff(n.gte_data[r], i.gte_data[r], r)) return 6;
  for (int r = 0; r < 32; ++r)
    if (diff(n.gte_ctrl[r], i.gte_ctrl[r], r)) return 7;
  // The two ready cycles compare in full and report their low halves.
  if (n.muldiv_ready != i.muldiv_ready) {
    *vn = uint32_t(n.muldiv_ready);
    *vi = uint32_t(i.muldiv_ready);
    return 8;
  }
  if (n.gte_ready != i.gte_ready) {
    *vn = uint32_t(n.gte_ready);
    *vi = uint32_t(i.gte_ready);
    return 9;
  }
  for (int b = 0; b < 33; ++b)
    if (diff(n.load_pending[b], i.load_pending[b], b)) return 10;
  if (diff(n.load_stall_reg, i.load_stall_reg, -1)) return 11;
  if (diff(n.load_slot_reg, i.load_slot_reg, -1)) return 12;
  if (diff(n.load_last_reg, i.load_last_reg, -1)) return 13;
  if (diff(n.load_last_cost, i.load_last_cost, -1)) return 14;
  if (native_cycles != interp_cycles) {
    *vn = uint32_t(native_cycles);
    *vi = uint32_t(interp_cycles);
    return 15;
  }
  return 0;
}

void shadow_capture_detail(uint32_t entry, const CPUState& n, const CPUState& i) {
  if (s_sh.captured) return;
  s_sh.captured = 1;
  s_sh.detail_addr = entry;
  memcpy(s_sh.native_gpr, n.gpr, sizeof s_sh.native_gpr);
  memcpy(s_sh.interp_gpr, i.gpr, sizeof s_sh.interp_gpr);
  s_sh.native_hi = n.hi;
  s_sh.native_lo = n.lo;
  s_sh.interp_hi = i.hi;
  s_sh.interp_lo = i.lo;
}

void shadow_add_record(const PsxOverlayShadowRecord& r) {
  if (!s_sh.records) {
    s_sh.records = static_cast<PsxOverlayShadowRecord*>(calloc(kShadowRecordCap, sizeof(PsxOverlayShadowRecord)));
    if (!s_sh.records) return;
  }
  if (s_sh.record_count >= kShadowRecordCap) return;
  int same = 0;
  for (int k = 0; k < s_sh.record_count; ++k) same += s_sh.records[k].addr == r.addr;
  if (same >= kShadowPerEntry) return;
  s_sh.records[s_sh.record_count++] = r;
}

// Leaving a run normally: the flags forced for it go back.
void shadow_leave() {
  s_sh.in_shadow = 0;
  s_native_exec = s_sh.saved.native_exec;
  s_sw.irq_suppress = s_sh.saved.irq_suppress;
}

// An escape left the run: whatever was begun ends, the candidate whose
// native side was executing goes to the interpreter for good.
void shadow_cleanup() {
  const bool native = s_sh.cand >= 0;
  if (native && s_cand) {
    s_cand[s_sh.cand].diff_passes = 0;
    s_cand[s_sh.cand].device_touch = 1;
  }
  gte_replay_side_effects_end();
  psx_cycle_replay_end();
  psx_icache_shadow_abort();
  ls_shadow_abort();
  ++s_sh.escapes;
  if (native) {
    ++s_sh.escapes_native;
    gte_precision_speculative_end();
  }
  s_sh.in_shadow = 0;
  s_sh.cand = -1;
  shadow_restore(s_sh.saved);
}

CPUState* shadow_records_of_run() {
  static CPUState* states = nullptr;  // pre-state, interpreted result, native copy
  if (!states) states = static_cast<CPUState*>(calloc(3, sizeof(CPUState)));
  return states;
}

// 1 when the interpreted side ran (the machine holds its result), 0 when
// the interpreter declined pc and the caller must run it some other way.
int run_shadow_diff(CPUState* cpu, int id, uint32_t pc) {
  CPUState* const st = shadow_records_of_run();
  if (!st) return 0;
  CPUState &pre = st[0], &interp = st[1], &copy = st[2];
  const uint32_t ra = cpu->gpr[31];
  s_sh.in_shadow = 1;
  s_sh.epoch = psx_exception_setjmp_epoch();
  s_sh.sched_bail = 0;
  s_sh.saved = shadow_save();
  pre = *cpu;
  s_sw.irq_suppress = 1;
  s_native_exec = 0;
  // Both sides start from the counter with no instruction cycles batched:
  // the HI/LO ready cycle is kept against the counter alone, and a batch
  // left over would otherwise reach the native side's own counter.
  psx_advance_cycles(0);
  const uint64_t start = psx_get_cycle_count();

  const int icache = psx_icache_shadow_record_begin();
  if (!icache || !ls_shadow_record_begin()) {
    const int32_t ran = dirty_ram_dispatch(cpu, pc, ra);
    ++s_sh.calls;
    ++s_sh.skipped;
    psx_icache_shadow_abort();
    shadow_leave();
    return ran ? 1 : 0;
  }
  const int32_t ran = dirty_ram_dispatch(cpu, pc, ra);
  int32_t entries = 0, exception = 0;
  const int32_t recorded = ls_shadow_record_end(&entries, &exception);
  ++s_sh.calls;
  interp = *cpu;
  // The interpreted side's last batch goes to the live counter now, not to
  // the counter the native side runs on (it would be lost at its end).
  psx_advance_cycles(0);
  const uint64_t interp_end = psx_get_cycle_count();
  if (!ran || !recorded || exception) {
    ++s_sh.skipped;
    psx_icache_shadow_abort();
    shadow_leave();
    return ran ? 1 : 0;
  }

  Candidate& c = s_cand[id];
  copy = pre;
  bool native_ran = false;
  uint64_t native_end = start;
  const uint32_t debug_func = g_debug_current_func_addr, irq_calls = s_irq_calls;
  const uint64_t irq_suppressed = s_ct.irq_suppressed;
  const int32_t call_bail = g_psx_call_bail;
  bool ls = ls_shadow_replay_begin() != 0, ic = false, cyc = false, gte = false;
  ic = ls && psx_icache_shadow_replay_begin() != 0;
  cyc = ic && psx_cycle_replay_begin(start) != 0;
  gte = cyc && gte_replay_side_effects_begin() != 0;
  if (gte) {
    s_sh.cand = id;
    s_ls_cur_pc = pc;
    call_function(c, &copy);
    for (int n = 0; n < kShadowContinuations && copy.pc != 0 && ((copy.pc ^ ra) & 0x1FFFFFFFu) != 0 &&
                    !g_psx_call_bail;
         ++n) {
      const uint32_t next = copy.pc;
      copy.pc = 0;
      const int32_t phase = g_exec_phase;
      g_exec_phase = 3;
      psx_dispatch_call(&copy, next, ra);
      g_exec_phase = phase;
    }
    s_sh.cand = -1;
    native_ran = true;
  }
  if (gte) gte_replay_side_effects_end();
  if (cyc) native_end = psx_cycle_replay_end();
  if (ic) psx_icache_shadow_replay_end();
  int32_t consumed = 0, tkind = 0, tpc = 0, taddr = 0, texp = 0, tact = 0;
  const int32_t replay_ok = ls ? ls_shadow_replay_end(&consumed, &tkind, &tpc, &taddr, &texp, &tact) : 0;
  psx_icache_shadow_abort();
  g_debug_current_func_addr = debug_func;
  s_irq_calls = irq_calls;
  s_ct.irq_suppressed = irq_suppressed;
  g_psx_call_bail = call_bail;

  int index = -1, kind = 16;
  uint32_t vn = 0, vi = 0;
  if (replay_ok && native_ran) kind = shadow_compare(copy, interp, native_end - start, interp_end - start, &index, &vn, &vi);
  if (kind == 0 && s_sh.sched_bail) kind = 18;
  if (kind == 0) {
    if (c.diff_passes < kShadowPassCap) ++c.diff_passes;
  } else {
    ++s_sh.divergences;
    c.diff_passes = 0;
    c.device_touch = 1;
    if (s_sh.sched_bail && c.state != 2) {
      c.state = 2;
      if (s_valid_count > 0) --s_valid_count;
      loader_log("blacklist shadow scheduler divergence 0x%08X", c.entry);
    }
    shadow_capture_detail(c.entry, copy, interp);
    PsxOverlayShadowRecord r{};
    r.seq = s_sh.calls;
    r.addr = c.entry;
    r.kind = kind;
    r.index = index;
    r.cycle_native = int64_t(native_end - start);
    r.cycle_interp = int64_t(interp_end - start);
    r.trace_ops = uint32_t(entries);
    r.replay_ops = uint32_t(consumed);
    r.trace_kind = tkind;
    r.trace_pc = uint32_t(tpc);
    r.trace_addr = uint32_t(taddr);
    r.trace_expected = uint32_t(texp);
    r.trace_actual = uint32_t(tact);
    r.reg = kind == 2 ? index : -1;
    if (kind >= 1 && kind <= 15) {
      r.reg_native = vn;
      r.reg_interp = vi;
    }
    r.hi = kind == 3;
    r.lo = kind == 4;
    r.ram_off = -1;
    shadow_add_record(r);
  }
  shadow_leave();
  return 1;
}

// Step 4 of dispatch: run or refuse a usable candidate.
int run_or_refuse(int id, CPUState* cpu, uint32_t pc) {
  const Candidate& c = s_cand[id];
  if (c.device_touch) {
    ++s_ct.interpreted;
    return 0;
  }
  if (__builtin_expect(s_sw.shadow_diff != 0, 0) && shadow_gate(c, pc)) {
    if (psx_get_in_exception()) ++s_sh.diff_gated;
    else if (run_shadow_diff(cpu, id, pc)) return 1;
    ++s_ct.interpreted;
    return 0;
  }
  if (!s_native_exec) {
    ++s_ct.would_run;
    ++s_ct.interpreted;
    return 0;
  }
  if (blocked(c.entry)) {
    ++s_ct.block_hits;
    ++s_ct.would_run;
    ++s_ct.interpreted;
    return 0;
  }
  return native_call(id, cpu, c.entry);
}

// ---- Continuation mode: entering a candidate inside its ranges

struct RangeCacheEntry {
  uint32_t pc, gen;
  int32_t result;
};
constexpr int kRangeCacheSlots = 16384;
RangeCacheEntry* s_range_cache = nullptr;  // allocated on first use

// The range-lookup probe: what continuation mode did at one pc.
struct CpsProbe {
  uint32_t pc = 0;
  uint64_t seen = 0;
  uint32_t found = 0;
  int32_t candidate = -2, nranges = -1, matched = -1, outcome = -1, in_range = 0;
} s_probe;

bool in_ranges(const Candidate& c, uint32_t pc) {
  for (int k = 0; k < c.nranges; ++k)
    if (pc >= c.start[k] && uint64_t(pc) < uint64_t(c.start[k]) + c.length[k]) return true;
  return false;
}

// Candidates whose ranges cover pc, in page-link order (every candidate
// when the page index overflowed); fn(id) for each.
template <class Fn>
void for_each_range_candidate(uint32_t pc, Fn fn) {
  if (s_cand_page_overflow) {
    for (int id = 0; id < s_cand_count; ++id)
      if (in_ranges(s_cand[id], pc)) fn(id);
    return;
  }
  for (int l = s_cpage_head[pc >> 12]; l >= 0; l = s_cand_links[l].next)
    if (in_ranges(s_cand[s_cand_links[l].row], pc)) fn(s_cand_links[l].row);
}

// The validation rule of continuation mode: no stale shortcut, and a failed
// test leaves the candidate as it was.
bool validate_for_resume(Candidate& c) {
  if (c.state == 2) return false;
  const uint32_t sum = ranges_gen_sum(c.start, c.length, c.nranges);
  if (!c.must_rehash && sum == c.validated_gen && c.state == 0) {
    ++s_ct.fastpath;
    return true;
  }
  const uint32_t crc = ranges_crc(c.start, c.length, c.nranges);
  ++s_ct.rehashes;
  s_last_crc = crc;
  if (crc != c.crc || !ranges_delay_slots_hashed(c.start, c.length, c.nranges)) return false;
  c.validated_gen = sum;
  c.must_rehash = 0;
  if (c.state != 0) ++s_valid_count;
  c.state = 0;
  return true;
}

bool probing(uint32_t d) { return s_probe.pc != 0 && s_probe.pc == d; }

// Steps 2 of continuation mode for range candidate r: -1 when r is not
// usable, else the dispatch answer.
int resume_in_range(int r, CPUState* cpu, uint32_t pc, uint32_t d) {
  Candidate& c = s_cand[r];
  const bool probe = probing(d);
  if (probe) {
    s_probe.found = c.entry;
    s_probe.candidate = r;
    s_probe.nranges = c.nranges;
  }
  if (!validate_for_resume(c)) {
    if (probe) {
      s_probe.matched = 0;
      s_probe.outcome = 1;
    }
    return -1;
  }
  if (probe) s_probe.matched = 1;
  int outcome = 2, answer = 0;
  if (c.device_touch) {
    ++s_ct.interpreted;
    outcome = 3;
  } else if (s_sh.cand == r) {
    // The native side of a shadow run continuing inside its own function.
    cpu->pc = pc;
    answer = native_call(r, cpu, pc);
  } else if (__builtin_expect(s_sw.shadow_diff != 0, 0) && shadow_gate(c, pc)) {
    ++s_sh.diff_gated;
    ++s_ct.interpreted;
    outcome = 5;
  } else if (!s_native_exec) {
    ++s_ct.would_run;
    ++s_ct.interpreted;
    outcome = 4;
  } else if (blocked(c.entry) || blocked(d)) {
    ++s_ct.block_hits;
    ++s_ct.would_run;
    ++s_ct.interpreted;
    outcome = 4;
  } else {
    cpu->pc = pc;
    answer = native_call(r, cpu, pc);
  }
  if (probe) s_probe.outcome = outcome;
  return answer;
}

}  // namespace

extern "C" {

int32_t g_call_unit_depth = 0;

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
  auto fail = [&](int result) {
    free(recs);
    psx_overlay_posix_library_close(handle);
    return result;
  };
  const bool duplicate = has_pair && loaded_pair_find(flavour, provenance, pair_id, recs, count) >= 0;
  const int ci = find_path(path);
  if (!duplicate && ci >= 0) {
    PsxOverlayCacheEntry& e = s_cache[ci];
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
    if (kCandCap - s_cand_count < count) {
      s_cand_overflow += static_cast<uint64_t>(count);
      loader_log("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
                 "coverage is falling back to the interpreter",
                 kCandCap, path, count);
      return fail(0);
    }
    reinterpret_cast<void (*)(PsxOverlayCallbacks*)>(init_fn)(&s_callbacks);
    const int library = s_library_count;
    s_flush[library] = reinterpret_cast<void (*)(void)>(flush);
    uint64_t dropped = 0;
    for (int i = 0; i < count; ++i) {
      const PsxOverlayManifestRecord& r = recs[i];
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
      s_flush[library] = nullptr;
      return fail(0);
    }
  }
  free(recs);
  bump(&s_loader_gen);
  note_loaded_path(path);
  if (result > 0) ++s_library_count;
  return result;
}

}  // extern "C"

namespace {

void forget_examined_regions() { s_examined_count = 0; }

void mark_candidate_entries() {
  for (int i = 0; i < s_cand_count; ++i) set_exact(s_cand[i].entry);
}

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

struct PreparedLibrary {
  void* handle;
  char path[768];
};

// The canonical path lies strictly inside the canonical cache root and is
// named like a cache library.
bool publish_path_ok(const char* canon) {
  size_t root_len = strlen(s_canon_root);
  while (root_len > 0 && (s_canon_root[root_len - 1] == '/' || s_canon_root[root_len - 1] == '\\')) --root_len;
  if (strncmp(canon, s_canon_root, root_len) != 0 || (canon[root_len] != '/' && canon[root_len] != '\\')) return false;
  const char* name = canon;
  for (const char* p = canon; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  const size_t n = strlen(name);
  if (!psx_overlay_cache_name_parse(name, nullptr, nullptr)) return false;
  return (n == 20 && name[8] == '_') || (n == 29 && name[8] == '_' && name[17] == '_');
}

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

extern "C" {

int try_load_region(uint32_t pc) {
  if (s_load_freeze || psx_netplay_is_resimulating() || !s_cache) return 0;
  const uint32_t region = recovered_region(pc);
  bool seen = false;
  for (int i = 0; i < s_examined_count && !seen; ++i) seen = s_examined[i] == region;
  if (!seen && s_examined_count < kExaminedCap) s_examined[s_examined_count++] = region;
  const uint32_t d = pc & 0x1FFFFFFFu;
  for (int attempt = 0; attempt < s_cache_count; ++attempt) {
    int region_pick = -1, bundle_pick = -1;
    for (int r = s_entry_head[entry_hash(d)]; r >= 0; r = s_rows[r].next_same_entry) {
      if ((s_rows[r].manifest.entry & 0x1FFFFFFFu) != d || !lazy_is_loadable(r, region, d, 0)) continue;
      const int ci = s_rows[r].cache_index;
      if (s_cache[ci].region == region && preferred(ci, region_pick)) region_pick = ci;
      if (library_complete(ci) && preferred(ci, bundle_pick)) bundle_pick = ci;
    }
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
    if (pick < 0 || (region_pick >= 0 && s_cache[region_pick].flavour > s_cache[bundle_pick].flavour))
      pick = region_pick;
    if (pick < 0) return 0;
    PsxOverlayCacheEntry& e = s_cache[pick];
    if (e.tried || e.suppressed || path_loaded(e.path) || e.funcs < 1) continue;
    s_last_file_found = 1;
    if (load_one_dll(e.path, nullptr) > 0) return 1;
    e.tried = 1;
  }
  return 0;
}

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

void overlay_loader_rescan(void) {
  if (!g_overlay_loader_active || s_load_freeze || psx_netplay_is_resimulating()) return;
  scan_cache_dir();
  load_bios_resident_shards();
  bump(&s_loader_gen);
  forget_examined_regions();
}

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
  const int result = load_one_dll(canon, p->handle);
  free(p);
  return result;
}

void overlay_loader_set_load_freeze(int freeze) { s_load_freeze = freeze ? 1 : 0; }
int overlay_loader_load_frozen(void) { return s_load_freeze; }

void overlay_loader_resync_validation_after_restore(void) {
  for (int i = 0; i < s_cand_count; ++i) s_cand[i].must_rehash = 1;
  clear_miss_cache();
}

int32_t g_psx_cps_mode = 0;

int range_candidate_matches(int id, uint32_t pc) {
  if (!s_cand || id < 0 || id >= s_cand_count) return 0;
  Candidate& c = s_cand[id];
  if (c.state == 2 || c.nranges <= 0 || !in_ranges(c, pc & 0x1FFFFFFFu)) return 0;
  uint32_t lowest = c.start[0];
  for (int k = 1; k < c.nranges; ++k) lowest = c.start[k] < lowest ? c.start[k] : lowest;
  if (lowest != c.entry) return 0;
  return validate(c, false) ? 1 : 0;
}

int overlay_find_by_range(uint32_t pc) {
  if (!g_overlay_loader_active || !s_cand || pc > 0x1FFFFFu) return -1;
  if (!s_range_cache) {
    s_range_cache = static_cast<RangeCacheEntry*>(calloc(kRangeCacheSlots, sizeof(RangeCacheEntry)));
    if (!s_range_cache) return -1;
  }
  RangeCacheEntry& slot = s_range_cache[(pc * 0x9E3779B1u) & (kRangeCacheSlots - 1)];
  if (slot.pc == pc && slot.gen == s_loader_gen && slot.result >= 0 && range_candidate_matches(slot.result, pc))
    return slot.result;
  int best = -1;
  for_each_range_candidate(pc, [&](int id) {
    if (!range_candidate_matches(id, pc)) return;
    if (best < 0 || s_cand[id].flavour > s_cand[best].flavour ||
        (s_cand[id].flavour == s_cand[best].flavour && id > best))
      best = id;
  });
  slot = RangeCacheEntry{pc, s_loader_gen, best};
  return best;
}

void overlay_loader_cps_probe_set(uint32_t pc) {
  s_probe = CpsProbe{};
  s_probe.pc = pc & 0x1FFFFFFFu;
}

void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* seen, uint32_t* found, int32_t* candidate,
                                  int32_t* nranges, int32_t* matched, int32_t* outcome, int32_t* in_range) {
  if (pc) *pc = s_probe.pc;
  if (seen) *seen = s_probe.seen;
  if (found) *found = s_probe.found;
  if (candidate) *candidate = s_probe.candidate;
  if (nranges) *nranges = s_probe.nranges;
  if (matched) *matched = s_probe.matched;
  if (outcome) *outcome = s_probe.outcome;
  if (in_range) *in_range = s_probe.in_range;
}

int overlay_loader_dispatch(CPUState* cpu, uint32_t pc) {
  if (!g_overlay_loader_active || !s_cand) return 0;
  const uint32_t d = pc & 0x1FFFFFFFu;
  const bool eligible = address_eligible(d);
  MissEntry& miss = s_miss[(d >> 2) & (kMissSlots - 1)];
  if (eligible && miss.pc == d && miss.code_gen == g_dirty_ram_code_gen && miss.watch_gen == s_watch_gen &&
      miss.loader_gen == s_loader_gen) {
    ++s_ct.interpreted;
    return 0;
  }
  bool loaded = false;
  for (int pass = 0; pass < 2; ++pass) {
    const int slot = d ? entry_slot(d, false) : -1;
    const bool no_chain = slot < 0 || s_entry_slots[slot].head < 0;
    if (!no_chain) {
      for (int id = s_entry_slots[slot].head; id >= 0; id = s_cand[id].next)
        if (validate(s_cand[id], true)) return run_or_refuse(id, cpu, pc);
    } else if (g_psx_cps_mode) {
      // Continuation mode: the function holding d may be entered at d.
      const int r = overlay_find_by_range(d);
      if (probing(d)) {
        ++s_probe.seen;
        s_probe.in_range = 0;
        for_each_range_candidate(d, [](int) { ++s_probe.in_range; });
        if (r < 0) {
          s_probe.found = 0;
          s_probe.candidate = -1;
          s_probe.nranges = -1;
          s_probe.matched = -1;
          s_probe.outcome = 0;
        }
      }
      // A library of its own for d may lift a device-touch refusal.
      if (r >= 0 && s_cand[r].device_touch && eligible && !loaded && pass == 0 &&
          overlay_loader_lazy_entry_rows(d, nullptr, 0) > 0 && try_load_region(d) != 0) {
        loaded = true;
        continue;
      }
      if (r >= 0) {
        const int answer = resume_in_range(r, cpu, pc, d);
        if (answer >= 0) return answer;
      }
    }
    if (!eligible || loaded || pass == 1) break;
    loaded = try_load_region(d) != 0;
    if (!loaded && no_chain) loaded = try_load_region(d) != 0;
    if (!loaded) break;
  }
  if (eligible) miss = MissEntry{d, g_dirty_ram_code_gen, s_watch_gen, s_loader_gen};
  ++s_ct.interpreted;
  return 0;
}

void overlay_loader_escape_mark(int32_t* active_depth, uint32_t* inprogress) {
  *active_depth = s_active_depth;
  *inprogress = s_inprogress;
}

void overlay_loader_escape_return(int32_t active_depth, uint32_t inprogress) {
  // The calls between the buffer and the escape never returned: drop them,
  // never add any (a stack that shrank since is left as it is).
  if (active_depth >= 0 && active_depth < s_active_depth) s_active_depth = active_depth;
  s_inprogress = inprogress;
}

// The library left behind by an escape has cycles batched: they are counted
// before its flush hook goes, so the landing frame sees the right time.
static void escape_flush() {
  if (g_overlay_flush_pending_cycles == nullptr) return;
  g_overlay_flush_pending_cycles();
  set_flush_hook(nullptr);
}

void overlay_loader_shadow_escape_fixup(uint64_t epoch) {
  escape_flush();
  if (s_sh.in_shadow && s_sh.epoch >= epoch) shadow_cleanup();
}

void overlay_loader_shadow_scheduler_escape_fixup(void) {
  escape_flush();
  if (s_sh.in_shadow) shadow_cleanup();
}

// The native side of a shadow run must not switch guest threads: it unwinds
// instead, and the run is judged a divergence.
int overlay_loader_shadow_native_thread_switch_bail(void) {
  if (!s_sh.in_shadow || s_sh.cand < 0) return 0;
  s_sh.sched_bail = 1;
  g_psx_call_bail = 1;
  return 1;
}

void overlay_loader_set_diff_mode(int on) { s_sw.shadow_diff = on ? 1 : 0; }

void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* detail_addr) {
  if (calls) *calls = s_sh.calls;
  if (divergences) *divergences = s_sh.divergences;
  if (detail_addr) *detail_addr = s_sh.captured ? s_sh.detail_addr : 0;
}

int overlay_loader_shadow_records(PsxOverlayShadowRecord* out, int capacity) {
  const int n = s_sh.records ? s_sh.record_count : 0;
  for (int i = 0; out && i < n && i < capacity; ++i) out[i] = s_sh.records[i];
  return n;
}

int overlay_loader_call_native(CPUState* cpu, uint32_t pc) {
  if (!g_overlay_loader_active || !s_native_exec || !s_cand) return 0;
  const uint32_t d = pc & 0x1FFFFFFFu;
  const int slot = d ? entry_slot(d, false) : -1;
  if ((slot < 0 || s_entry_slots[slot].head < 0) && overlay_loader_lazy_entry_rows(d, nullptr, 0) == 0) return 0;
  const bool fp = overlay_fp_enabled() != 0;
  OverlayRegsSnap snap;
  if (fp) overlay_regs_snap(&snap, cpu);
  const bool defer = overlay_unit_defer_enabled() != 0;
  if (defer) ++g_call_unit_depth;
  const int ran = overlay_loader_dispatch(cpu, pc);
  if (defer) --g_call_unit_depth;
  if (!ran) return 0;
  if (fp) overlay_fp_log(pc, &snap, cpu, 1);
  return 1;
}

int overlay_unit_defer_enabled(void) {
  static const int on = [] {
    const char* v = getenv("PSX_OVERLAY_UNIT_DEFER");
    return !(v && (v[0] == '0' || v[0] == 'n' || v[0] == 'N'));
  }();
  return on;
}

void overlay_loader_active_write_check(uint32_t address, uint32_t size) {
  if (s_active_depth == 0) return;
  const uint64_t lo = address & 0x1FFFFFFFu, hi = lo + size;
  for (int i = 0; i < s_active_depth; ++i) {
    Candidate& c = s_cand[s_active[i]];
    if (c.state == 2) continue;
    bool hit = false;
    for (int k = 0; k < c.nranges && !hit; ++k) hit = lo < uint64_t(c.start[k]) + c.length[k] && c.start[k] < hi;
    if (!hit) continue;
    c.state = 2;
    ++s_ct.selfmod_blacklists;
    if (s_valid_count > 0) --s_valid_count;
    s_ct.last_store_pc = g_debug_last_store_pc;
    s_ct.last_store_addr = address;
    s_ct.last_store_size = size;
    loader_log("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, address);
  }
}

static void interrupt_check(CPUState* cpu, bool at, uint32_t pc) {
  if (g_call_unit_depth >= 1) {
    ++s_ct.ci_unit;
    return;
  }
  const uint32_t pending = psx_i_stat & psx_i_mask;
  bool suppress = s_sh.in_shadow != 0;
  if (!suppress && s_sw.irq_suppress && (s_sw.irq_ratelimit == 0 || (++s_irq_calls % s_sw.irq_ratelimit) != 0)) suppress = true;
  if (!suppress && s_sw.irq_no_cdrom && pending == 0x4u) suppress = true;
  if (!suppress && irq_budget_skip()) suppress = true;
  if (suppress) {
    ++s_ct.ci_suppressed;
    ++s_ct.irq_suppressed;
    return;
  }
  if (!pending) {
    ++s_ct.ci_no_irq;
    return;
  }
  const uint32_t sr = cpu->cop0[PSX_COP0_SR];
  if (!(sr & 1u) || !(sr & 0x400u)) {
    ++s_ct.ci_sr;
    return;
  }
  if (!psx_interrupt_delivery_needed(cpu)) {
    ++s_ct.ci_delivery;
    return;
  }
  ++s_ct.ci_entered;
  const bool defer_cd = s_sw.irq_defer_cdrom && (psx_i_stat & 0x4u);
  if (defer_cd) psx_i_stat &= ~0x4u;
  if (!at) {
    psx_check_interrupts(cpu);
  } else {
    bool quiet = ((pc ^ cpu->gpr[31]) & 0x1FFFFFFFu) == 0;
    if (!quiet && s_active_depth > 0) {
      const Candidate& c = s_cand[s_active[s_active_depth - 1]];
      const uint32_t d = pc & 0x1FFFFFFFu;
      for (int k = 0; k < c.nranges && !quiet; ++k) quiet = d >= c.start[k] && d - c.start[k] < c.length[k];
    }
    if (quiet) ++g_idle_note_suppress;
    psx_check_interrupts_at(cpu, pc);
    if (quiet) --g_idle_note_suppress;
  }
  if (defer_cd) psx_i_stat |= 0x4u;
}

void overlay_ci_wrapper(CPUState* cpu) { interrupt_check(cpu, false, 0); }
void overlay_ci_at_wrapper(CPUState* cpu, uint32_t resume_pc) {
  // A loop's back-edge with nothing pending and no switch in the way ends as
  // the full check would, counted the same; translated loops take it often.
  if (g_call_unit_depth < 1 && (psx_i_stat & psx_i_mask) == 0 && !s_sh.in_shadow && !s_sw.irq_suppress &&
      !s_sw.irq_budget) {
    ++s_ct.ci_no_irq;
    return;
  }
  interrupt_check(cpu, true, resume_pc);
}

void overlay_post_dispatch_irq_pump(CPUState* cpu) {
  if (!s_sw.irq_post_pump || s_sh.in_shadow) return;
  if (irq_budget_skip()) {
    ++s_ct.irq_suppressed;
    return;
  }
  if (cpu->pc) psx_check_interrupts_at(cpu, cpu->pc);
  else psx_check_interrupts(cpu);
}

void overlay_loader_set_native_exec(int on) { s_native_exec = on ? 1 : 0; }
int overlay_loader_get_native_exec(void) { return s_native_exec; }

void overlay_loader_set_irq_suppress(int suppress, int rate_limit) {
  s_sw.irq_ratelimit = static_cast<uint32_t>(rate_limit);
  s_irq_calls = 0;
  s_ct.irq_suppressed = 0;
  s_sw.irq_suppress = suppress ? 1 : 0;
}

void overlay_loader_get_counters(int32_t* loaded, int32_t* invalidations, int32_t* retired, uint64_t* native,
                                 uint64_t* interpreted, uint64_t* stale, uint32_t* store_pc, uint32_t* store_addr,
                                 uint32_t* store_size, int32_t* reloaded, int32_t* revalidations) {
  if (loaded) *loaded = s_library_count;
  if (invalidations) *invalidations = s_ct.invalidations;
  if (retired) *retired = 0;
  if (native) *native = s_ct.native;
  if (interpreted) *interpreted = s_ct.interpreted;
  if (stale) *stale = s_ct.stale_blocks;
  if (store_pc) *store_pc = s_ct.last_store_pc;
  if (store_addr) *store_addr = s_ct.last_store_addr;
  if (store_size) *store_size = s_ct.last_store_size;
  if (reloaded) *reloaded = s_ct.reloaded;
  if (revalidations) *revalidations = s_ct.revalidations;
}

void overlay_loader_get_reload_debug(uint32_t* valid, uint32_t* selfmod, uint32_t* candidates, uint32_t* loaded,
                                     uint32_t* last_crc, uint32_t* rehashes, uint32_t* rehash_misses,
                                     uint32_t* last_crc2) {
  if (valid) *valid = static_cast<uint32_t>(s_valid_count);
  if (selfmod) *selfmod = s_ct.selfmod_blacklists;
  if (candidates) *candidates = static_cast<uint32_t>(s_cand_count);
  if (loaded) *loaded = static_cast<uint32_t>(s_library_count);
  if (last_crc) *last_crc = s_last_crc;
  if (rehashes) *rehashes = s_ct.rehashes;
  if (rehash_misses) *rehash_misses = s_ct.rehash_misses;
  if (last_crc2) *last_crc2 = s_last_crc;
}

void overlay_loader_get_load_timing(uint64_t* a, uint64_t* b, uint64_t* c) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
}

int overlay_loader_registered_count(void) { return s_valid_count; }
uint64_t overlay_loader_gen_fastpath(void) { return s_ct.fastpath; }
int overlay_loader_range_link_count(void) { return s_cand_link_count; }
int overlay_loader_range_index_overflow(void) { return s_cand_page_overflow; }
uint64_t overlay_loader_candidate_overflow(void) { return s_cand_overflow; }
uint64_t overlay_loader_pair_aliases(void) { return s_pair_aliases; }
uint32_t overlay_loader_native_inprogress(void) { return s_inprogress; }
uint32_t overlay_loader_get_inprogress(void) { return s_inprogress; }
int32_t overlay_loader_call_unit_depth(void) { return g_call_unit_depth; }

uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* known) {
  if (known) *known = 0;
  return s_last_crc;
}

}  // extern "C"

extern "C" {

uint64_t overlay_loader_native_block_hits(void) { return s_ct.block_hits; }

void overlay_loader_get_irq_suppress(int32_t* suppress, int32_t* rate_limit, uint64_t* suppressed) {
  if (suppress) *suppress = s_sw.irq_suppress;
  if (rate_limit) *rate_limit = static_cast<int32_t>(s_sw.irq_ratelimit);
  if (suppressed) *suppressed = s_ct.irq_suppressed;
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* no_irq, uint64_t* sr,
                                     uint64_t* delivery, uint64_t* entered) {
  if (unit) *unit = s_ct.ci_unit;
  if (suppressed) *suppressed = s_ct.ci_suppressed;
  if (no_irq) *no_irq = s_ct.ci_no_irq;
  if (sr) *sr = s_ct.ci_sr;
  if (delivery) *delivery = s_ct.ci_delivery;
  if (entered) *entered = s_ct.ci_entered;
}

void overlay_loader_take_hot_native(uint32_t* pc, uint64_t* count) {
  uint32_t best_pc = 0;
  uint64_t best = 0;
  if (s_sw.hot_native) {
    for (Hot& h : s_hot) {
      if (h.count > best) {
        best = h.count;
        best_pc = h.pc;
      }
      h.count = 0;
    }
  }
  if (pc) *pc = best_pc;
  if (count) *count = best;
}

int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!s_cache || !ram) return 0;
  for (int ci = 0; ci < s_cache_count; ++ci) {
    const PsxOverlayCacheEntry& e = s_cache[ci];
    if (e.region != region || e.crc != crc || !e.has_manifest || e.tried || e.funcs <= 0 || e.funcs != e.indexed)
      continue;
    int rows = 0;
    bool all = true;
    for (int r = s_lib_head[ci]; r >= 0 && all; r = s_rows[r].next_same_library, ++rows) {
      const PsxOverlayManifestRecord& m = s_rows[r].manifest;
      all = man_structurally_valid(&m) && ranges_crc(m.start, m.length, m.nranges) == m.crc &&
            ranges_delay_slots_hashed(m.start, m.length, m.nranges);
    }
    if (all && rows == e.funcs) return 1;
  }
  return 0;
}

// Texts are always terminated (a buffer of size n gets at most n - 1
// characters and its terminator).
void overlay_loader_get_status(int32_t* active, int32_t* valid, int32_t* examined, char* root, int root_size,
                               char* game_id, int game_id_size, uint32_t* regions, int region_capacity,
                               int32_t* regions_copied, uint32_t* last_crc, int32_t* last_file_found) {
  if (active) *active = g_overlay_loader_active;
  if (valid) *valid = s_valid_count;
  if (examined) *examined = s_examined_count;
  if (root && root_size > 0) snprintf(root, static_cast<size_t>(root_size), "%s", s_cache_root);
  if (game_id && game_id_size > 0) snprintf(game_id, static_cast<size_t>(game_id_size), "%s", s_game_id);
  int copied = 0;
  for (; regions && copied < region_capacity && copied < s_examined_count; ++copied) regions[copied] = s_examined[copied];
  if (regions_copied) *regions_copied = copied;
  if (last_crc) *last_crc = s_last_crc;
  if (last_file_found) *last_file_found = s_last_file_found;
}

}  // extern "C"

// ---- JSON views for the debug server and the crash report

namespace {

// One JSON document built entry by entry: an entry is added only while at
// least `reserve` bytes of the caller's buffer remain and it still leaves
// room for the closing brackets, so a cut document still parses. The
// buffer gets the whole document or, when even the frame does not fit, an
// empty string; the result is the length written.
struct JsonOut {
  std::string text;
  size_t size, reserve;
  bool cut = false;
  bool room(size_t entry, size_t closing) const {
    return !cut && size >= text.size() + reserve && text.size() + entry + closing + 1 <= size;
  }
};

std::string jfmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string jfmt(const char* format, ...) {
  char b[512];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  return n < 0 ? std::string() : std::string(b, static_cast<size_t>(n) < sizeof b ? static_cast<size_t>(n) : sizeof b - 1);
}

void json_add(JsonOut& o, const std::string& entry, size_t closing) {
  if (!o.room(entry.size() + 1, closing)) {
    o.cut = true;
    return;
  }
  if (o.text.back() != '[') o.text += ',';
  o.text += entry;
}

int json_finish(JsonOut& o, const char* closing, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  o.text += closing;
  if (o.text.size() + 1 > static_cast<size_t>(size)) {
    buf[0] = '\0';
    return 0;
  }
  memcpy(buf, o.text.c_str(), o.text.size() + 1);
  return static_cast<int>(o.text.size());
}

// A JSON string of a file name: the characters JSON must escape are written
// as \u escapes.
std::string json_string(const char* s) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) {
    if (*p < 0x20 || *p == '"' || *p == '\\') out += jfmt("\\u%04X", *p);
    else out += static_cast<char>(*p);
  }
  return out + "\"";
}

std::string candidate_json(int i, bool at) {
  const Candidate& c = s_cand[i];
  const uint32_t live = c.nranges > 0 ? ranges_crc(c.start, c.length, c.nranges) : 0;
  const uint32_t gen = ranges_gen_sum(c.start, c.length, c.nranges);
  std::string e = at ? jfmt("{\"index\":%d,", i) : std::string("{");
  e += jfmt("\"addr\":\"0x%08X\",\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
            "\"val_gen\":%u,\"gen\":%u,\"dll\":%d,\"diff_passes\":%u",
            c.entry, c.state, c.nranges, c.crc, live, live == c.crc ? 1 : 0, c.validated_gen, gen, c.library,
            c.diff_passes);
  if (at) e += jfmt(",\"device_touch\":%d", c.device_touch);
  return e + "}";
}

}  // namespace

extern "C" {

int overlay_loader_dump_native_ring(char* buf, int size) {
  JsonOut o{jfmt("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
                 s_native_exec, static_cast<unsigned long long>(s_ct.calls_total),
                 static_cast<unsigned long long>(s_ct.would_run), s_inprogress),
            size > 0 ? static_cast<size_t>(size) : 0, 140};
  for (int n = 0; s_ring && n < kRingSize; ++n) {
    const RingEntry& r = s_ring[(s_ring_pos + kRingSize - 1 - n) % kRingSize];
    if (r.seq == 0) break;
    json_add(o,
             jfmt("{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%u,\"seq\":%llu,\"returned\":%d}", r.addr, r.crc,
                  r.frame, static_cast<unsigned long long>(r.seq), r.returned),
             2);
    if (o.cut) break;
  }
  return json_finish(o, "]}", buf, size);
}

int overlay_loader_dump_candidates(char* buf, int size) {
  JsonOut o{"[", size > 0 ? static_cast<size_t>(size) : 0, 160};
  for (int i = 0; s_cand && i < s_cand_count && !o.cut; ++i) json_add(o, candidate_json(i, false), 1);
  return json_finish(o, "]", buf, size);
}

int overlay_loader_dump_candidates_at(uint32_t pc, char* buf, int size) {
  const uint32_t d = pc & 0x1FFFFFFFu;
  JsonOut o{"[", size > 0 ? static_cast<size_t>(size) : 0, 180};
  for (int i = 0; s_cand && i < s_cand_count && !o.cut; ++i)
    if (s_cand[i].entry == d) json_add(o, candidate_json(i, true), 1);
  return json_finish(o, "]", buf, size);
}

int overlay_loader_dump_lazy_at(uint32_t pc, char* buf, int size) {
  const uint32_t d = pc & 0x1FFFFFFFu;
  JsonOut o{jfmt("{\"recovered_region\":\"0x%08X\",\"entries\":[", recovered_region(d)),
            size > 0 ? static_cast<size_t>(size) : 0, 320};
  const int n = overlay_loader_lazy_entry_rows(d, nullptr, 0);
  std::vector<int32_t> rows(static_cast<size_t>(n));
  if (n > 0) overlay_loader_lazy_entry_rows(d, rows.data(), n);
  for (int i = 0; i < n && !o.cut; ++i) {
    const PsxOverlayLazyManifest& row = s_rows[rows[static_cast<size_t>(i)]];
    const PsxOverlayManifestRecord& m = row.manifest;
    const PsxOverlayCacheEntry* ce = overlay_loader_cache_entry(row.cache_index);
    uint32_t start[PSX_MANIFEST_MAX_RANGES], length[PSX_MANIFEST_MAX_RANGES];
    bool contains = ((m.entry ^ d) & 0x1FFFFFFFu) == 0;
    for (int k = 0; k < m.nranges; ++k) {
      start[k] = m.start[k] & 0x1FFFFFFFu;
      length[k] = m.length[k];
      contains = contains || (d >= start[k] && uint64_t(d) < uint64_t(start[k]) + length[k]);
    }
    const uint32_t live = m.nranges > 0 ? ranges_crc(start, length, m.nranges) : 0;
    const char* path = ce ? ce->path : "";
    const char* slash = strrchr(path, '/');
    json_add(o,
             jfmt("{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"file\":", rows[static_cast<size_t>(i)], row.cache_index,
                  ce ? ce->region : 0u) +
                 json_string(slash ? slash + 1 : path) +
                 jfmt(",\"funcs\":%d,\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,"
                      "\"contains\":%d}",
                      ce ? ce->funcs : 0, ce ? ce->indexed : 0, ce && path_loaded(ce->path) ? 1 : 0, m.crc, live,
                      live == m.crc ? 1 : 0, contains ? 1 : 0),
             2);
  }
  return json_finish(o, "]}", buf, size);
}

int overlay_loader_dump_shadow(char* buf, int size) {
  JsonOut o{jfmt("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
                 "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%llu,\"escapes_native\":%llu,"
                 "\"records\":[",
                 s_sw.shadow_diff, static_cast<unsigned long long>(s_sh.calls),
                 static_cast<unsigned long long>(s_sh.divergences), static_cast<unsigned long long>(s_sh.skipped),
                 static_cast<unsigned long long>(s_sh.diff_gated), s_sh.in_shadow, s_native_exec,
                 static_cast<unsigned long long>(s_sh.escapes), static_cast<unsigned long long>(s_sh.escapes_native)),
            size > 0 ? static_cast<size_t>(size) : 0, 200};
  for (int i = 0; s_sh.records && i < s_sh.record_count && !o.cut; ++i) {
    const PsxOverlayShadowRecord& r = s_sh.records[i];
    json_add(o,
             jfmt("{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
                  "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
                  "\"ram_interp\":\"0x%08X\",\"cycle_native\":%lld,\"cycle_interp\":%lld,\"trace_ops\":%u,"
                  "\"replay_ops\":%u,\"trace_kind\":%d,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
                  "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
                  static_cast<unsigned long long>(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp,
                  r.hi, r.lo, static_cast<long long>(r.ram_off), r.ram_native, r.ram_interp,
                  static_cast<long long>(r.cycle_native), static_cast<long long>(r.cycle_interp), r.trace_ops,
                  r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr, r.trace_expected, r.trace_actual),
             2);
  }
  return json_finish(o, "]}", buf, size);
}

int overlay_loader_dump_shadow_detail(char* buf, int size) {
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  const int captured = s_sh.captured;
  const auto hilo = [&] {
    return jfmt("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":"
                "\"0x%08X\"}}",
                s_sh.native_hi, s_sh.interp_hi, s_sh.native_lo, s_sh.interp_lo);
  };
  const std::string closing = hilo();
  JsonOut o{jfmt("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", captured, captured ? s_sh.detail_addr : 0u),
            size > 0 ? static_cast<size_t>(size) : 0, 0};
  for (int r = 0; captured && r < 32 && !o.cut; ++r) {
    if (s_sh.native_gpr[r] == s_sh.interp_gpr[r]) continue;
    json_add(o,
             jfmt("{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", r, kNames[r],
                  s_sh.native_gpr[r], s_sh.interp_gpr[r]),
             closing.size());
  }
  return json_finish(o, closing.c_str(), buf, size);
}

}  // extern "C"
