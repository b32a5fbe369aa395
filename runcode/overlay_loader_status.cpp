// The overlay loader's run-time switches, counters, status queries and the
// JSON views the debug server and the crash report read. It owns no state:
// everything it reports is defined in overlay_loader_tables.cpp (or is a
// public global of the dispatcher), and it only reads it, except for the
// switches and the hot-entry table it resets when read. A JSON view always
// leaves a document that parses, cut short or empty when the caller's
// buffer is too small.
#include "runcode/overlay_loader_internal.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/machine/memory.h"

using namespace overlay_loader_internal;

extern "C" {

// Any non-zero value is stored as 1, so the getter and the native_exec field of the JSON views
// only show 0 or 1 once this has been called.
void overlay_loader_set_native_exec(int on) { s_native_exec = on ? 1 : 0; }
int overlay_loader_get_native_exec(void) { return s_native_exec; }

// Both suppression counts restart on each call, even one that turns suppression off, so later
// readings cover only the setting made here. The rate limit is kept unsigned: a negative argument
// becomes a very large limit, and the getter's cast turns it back.
void overlay_loader_set_irq_suppress(int suppress, int rate_limit) {
  s_sw.irq_ratelimit = static_cast<uint32_t>(rate_limit);
  s_irq_calls = 0;
  s_ct.irq_suppressed = 0;
  s_sw.irq_suppress = suppress ? 1 : 0;
}

// Every output is optional, so a caller passes null for what it does not want. The values are
// plain copies of live counters, and reading them resets nothing.
void overlay_loader_get_counters(int32_t* loaded, int32_t* invalidations, int32_t* retired, uint64_t* native,
                                 uint64_t* interpreted, uint64_t* stale, uint32_t* store_pc, uint32_t* store_addr,
                                 uint32_t* store_size, int32_t* reloaded, int32_t* revalidations) {
  if (loaded) *loaded = s_library_count;
  if (invalidations) *invalidations = s_ct.invalidations;
  // This loader keeps no count of retired libraries; the output is still written so that the
  // caller never reads an unset variable.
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

// The two CRC outputs receive the same value. The valid output comes from s_valid_count and can
// differ from the candidates output, which is the length of the whole table, stale and blacklisted
// entries included.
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

// No load times are measured here, so the outputs are set to zero rather than left untouched.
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

// The address is ignored. Known is set to 0 to tell the caller that the result is merely the
// loader's last CRC, not one established for that address.
uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* known) {
  if (known) *known = 0;
  return s_last_crc;
}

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

// Reading consumes the table: every count is cleared in the same pass that finds the largest, so
// each call reports on the time since the previous one. On a tie the earlier slot wins, because
// only a strictly larger count replaces the best. With the hot_native switch off the table is left
// alone and both outputs are 0.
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

// Answers whether some untried cache entry for this region and CRC would match RAM as it is now.
// It tests the manifest rows against live memory and loads no library, so a 1 is true only until
// that RAM is next written.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t crc) {
  const uint8_t* ram = memory_get_ram_ptr();
  if (!s_cache || !ram) return 0;
  for (int ci = 0; ci < s_cache_count; ++ci) {
    const PsxOverlayCacheEntry& e = s_cache[ci];
    // An entry whose indexed count differs from its function count is passed over, since its row
    // list could not vouch for every function. Requiring funcs above 0 also stops an empty list
    // from counting as a full match below.
    if (e.region != region || e.crc != crc || !e.has_manifest || e.tried || e.funcs <= 0 || e.funcs != e.indexed)
      continue;
    int rows = 0;
    bool all = true;
    for (int r = s_lib_head[ci]; r >= 0 && all; r = s_rows[r].next_same_library, ++rows) {
      const PsxOverlayManifestRecord& m = s_rows[r].manifest;
      // The order matters: ranges_crc reads RAM with no bounds check on the lengths, so the
      // structural test must first prove that the ranges lie inside the 2 MB. The delay slot test
      // comes last because it decodes every word of the ranges.
      all = man_structurally_valid(&m) && ranges_crc(m.start, m.length, m.nranges) == m.crc &&
            ranges_delay_slots_hashed(m.start, m.length, m.nranges);
    }
    // All rows passing is not enough: with funcs at 3 and only 2 rows linked to the library, the
    // entry is refused and the search goes on to the next one.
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
  // A null array or a capacity of 0 or less copies nothing and reports 0 copied, while the
  // examined output above still gives the full count.
  for (; regions && copied < region_capacity && copied < s_examined_count; ++copied) regions[copied] = s_examined[copied];
  if (regions_copied) *regions_copied = copied;
  if (last_crc) *last_crc = s_last_crc;
  if (last_file_found) *last_file_found = s_last_file_found;
}

}  // extern "C"

// ---- JSON views for the debug server and the crash report


namespace overlay_loader_internal {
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
  // Both tests must hold. With a size of 200, 50 characters of text and a reserve of 140, the
  // first passes (190); an entry of 120 with 2 closing characters then needs 173 with the
  // terminator and fits. At 61 characters of text the reserve alone refuses any entry, however
  // short.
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
  // vsnprintf returns the length it wanted, not what it stored, so a 600-character result is
  // clipped to the 511 characters in the buffer. A formatting error gives an empty string.
  return n < 0 ? std::string() : std::string(b, static_cast<size_t>(n) < sizeof b ? static_cast<size_t>(n) : sizeof b - 1);
}

void json_add(JsonOut& o, const std::string& entry, size_t closing) {
  // One character is counted for the comma even when the entry is the first. The cut flag stays
  // set, so a shorter entry later on cannot slip in after a gap.
  if (!o.room(entry.size() + 1, closing)) {
    o.cut = true;
    return;
  }
  // The text must already end in the opening bracket of the array: that bracket is how the first
  // entry is recognised, and back() needs a non-empty string.
  if (o.text.back() != '[') o.text += ',';
  o.text += entry;
}

int json_finish(JsonOut& o, const char* closing, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  o.text += closing;
  // After a cut this still fits, provided the closing text is no longer than the length given to
  // json_add. It fails only when the frame alone is too large, and the caller then gets an empty
  // string and 0.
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

// The live CRC is computed from RAM at the moment of the dump, so match tells whether the code is
// in memory now, whatever the stored state says. The gen field is likewise the current page
// generation sum, to be compared with the stored val_gen.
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
}  // namespace overlay_loader_internal

extern "C" {

int overlay_loader_dump_native_ring(char* buf, int size) {
  JsonOut o{jfmt("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
                 s_native_exec, static_cast<unsigned long long>(s_ct.calls_total),
                 static_cast<unsigned long long>(s_ct.would_run), s_inprogress),
            size > 0 ? static_cast<size_t>(size) : 0, 140};
  for (int n = 0; s_ring && n < kRingSize; ++n) {
    // Walks backwards from the slot before s_ring_pos, newest first. Adding kRingSize keeps the
    // index from going negative: at position 0 the first slot read is 16383.
    const RingEntry& r = s_ring[(s_ring_pos + kRingSize - 1 - n) % kRingSize];
    // A sequence number of 0 marks a slot not yet written, so a partly filled ring ends here.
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
  // Stopping at the cut also saves work, because each candidate_json call runs a CRC over all the
  // ranges of its candidate.
  for (int i = 0; s_cand && i < s_cand_count && !o.cut; ++i) json_add(o, candidate_json(i, false), 1);
  return json_finish(o, "]", buf, size);
}

int overlay_loader_dump_candidates_at(uint32_t pc, char* buf, int size) {
  // Candidates are stored under physical addresses, so the segment bits go first: 0x80012340 and
  // 0xA0012340 both look up 0x00012340.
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
  // The first call, with no array, only asks for the number of rows; the second fills an array of
  // exactly that size.
  const int n = overlay_loader_lazy_entry_rows(d, nullptr, 0);
  std::vector<int32_t> rows(static_cast<size_t>(n));
  if (n > 0) overlay_loader_lazy_entry_rows(d, rows.data(), n);
  for (int i = 0; i < n && !o.cut; ++i) {
    const PsxOverlayLazyManifest& row = s_rows[rows[static_cast<size_t>(i)]];
    const PsxOverlayManifestRecord& m = row.manifest;
    const PsxOverlayCacheEntry* ce = overlay_loader_cache_entry(row.cache_index);
    uint32_t start[PSX_MANIFEST_MAX_RANGES], length[PSX_MANIFEST_MAX_RANGES];
    // Comparing by exclusive or under the mask ignores the segment bits, as manifest entries carry
    // 0x80000000 and d does not. A row also counts as containing the address when one of its
    // ranges covers it.
    bool contains = ((m.entry ^ d) & 0x1FFFFFFFu) == 0;
    for (int k = 0; k < m.nranges; ++k) {
      start[k] = m.start[k] & 0x1FFFFFFFu;
      length[k] = m.length[k];
      // The sum is taken in 64 bits so that a long range cannot wrap past zero and miss the
      // address.
      contains = contains || (d >= start[k] && uint64_t(d) < uint64_t(start[k]) + length[k]);
    }
    const uint32_t live = m.nranges > 0 ? ranges_crc(start, length, m.nranges) : 0;
    const char* path = ce ? ce->path : "";
    // Only the file name is shown, not the cache path. It is joined outside jfmt's 512-byte
    // buffer, and an absent cache entry gives an empty name and zero fields.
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
  // The record array is null until the first divergence; until then the counters are reported with
  // an empty list.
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
  // Indexed by MIPS register number, so 29 gives sp and 31 gives ra; the order must not change.
  static const char* const kNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                         "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                         "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
  const int captured = s_sh.captured;
  const auto hilo = [&] {
    return jfmt("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":"
                "\"0x%08X\"}}",
                s_sh.native_hi, s_sh.interp_hi, s_sh.native_lo, s_sh.interp_lo);
  };
  // Built before the entries because its length varies the space they may use: the reserve is 0
  // here, so the closing size alone keeps room for the hi and lo values.
  const std::string closing = hilo();
  JsonOut o{jfmt("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", captured, captured ? s_sh.detail_addr : 0u),
            size > 0 ? static_cast<size_t>(size) : 0, 0};
  for (int r = 0; captured && r < 32 && !o.cut; ++r) {
    // Only registers that differ are listed, whereas hi and lo are written even when they agree.
    if (s_sh.native_gpr[r] == s_sh.interp_gpr[r]) continue;
    json_add(o,
             jfmt("{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", r, kNames[r],
                  s_sh.native_gpr[r], s_sh.interp_gpr[r]),
             closing.size());
  }
  return json_finish(o, closing.c_str(), buf, size);
}

}  // extern "C"
