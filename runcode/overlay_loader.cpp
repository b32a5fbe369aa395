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
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crc32.h"
#include "core/data_shards.h"
#include "core/dirty_ram.h"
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
char s_msg[256];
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

void bump(uint32_t* gen) {
  // A wrapped counter restarts at 1: 0 never dates anything.
  if (++*gen == 0) *gen = 1;
}

void tag_folder(char* out, size_t size, const char* flavour) {
  snprintf(out, size, "%s/%s/%s/%s/cg%d_%08x_gc%08x_f%u", s_cache_root, s_game_id, flavour,
           overlay_loader_arch_abi(), PSX_CODEGEN_VERSION, PSX_CODEGEN_HASH, s_config_hash, 0u);
}

// The cache root and a tag folder must belong to this user and be writable
// by nobody else before anything in them is opened.
bool folder_trusted(const char* folder) {
  char why[900];
  if (!psx_overlay_posix_owner_safe(s_cache_root, why, sizeof why) ||
      !psx_overlay_posix_owner_safe(folder, why, sizeof why)) {
    loader_log("refusing overlay cache folder %s: %s", folder, why);
    return false;
  }
  return true;
}

bool file_trusted(const char* path) {
  char why[900];
  if (psx_overlay_posix_owner_safe(path, why, sizeof why)) return true;
  loader_log("refusing overlay library %s: %s", path, why);
  return false;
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
  if (allocate_tables()) {
    s_cache_count = 0;
    s_cache_full_logged = false;
    scan_cache_dir();
  } else {
    loader_log("overlay loader: out of memory for the cache index; overlays run interpreted");
  }
  read_switches();
  s_sw.hot_native = hot;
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
  char error[512];
  void* h = psx_overlay_posix_library_open(f->path, error, sizeof error);
  if (!h) {
    loader_log("ABI preflight rejecting unloadable %s: %s", f->path, error);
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
  if (e.tried || e.suppressed) return 0;
  const uint32_t phys = pc & 0x1FFFFFFFu;
  bool contains = phys == (r.manifest.entry & 0x1FFFFFFFu);
  for (int k = 0; k < r.manifest.nranges && !contains; ++k) {
    const uint32_t s = r.manifest.start[k] & 0x1FFFFFFFu;
    contains = s <= phys && static_cast<uint64_t>(phys) < static_cast<uint64_t>(s) + r.manifest.length[k];
  }
  return contains && lazy_man_matches(row) ? 1 : 0;
}

void overlay_loader_note_code_write(void) { bump(&s_watch_gen); }
void overlay_loader_clear_lazy_miss(void) { bump(&s_loader_gen); }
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
