// The GTE's enhancements beside plain hardware: the precision timeline
// (generation and speculative sections), the geometry-correction cache, the
// widescreen scaling of projected X with its far threshold, dome expansion,
// dome sites and dome probe, the precise facing test of NCLIP (asked of the
// widescreen engine at the first projection of each frame), and the
// diagnostics entry points that record nothing.
//
// State (file scope, emulation thread only): the attach-point state the
// command code shares (replay sandbox, caller address, generation,
// speculative depth, last NCLIP), the 64 MiB cache (allocated on the first
// enable, never freed) with its counters, the widescreen settings and depth
// statistics, the dome probe table and the facing counters. Invariants: the
// generation is never 0 (a zeroed cell is stale); g_gte_precision_hooks has
// a bit set exactly when the corresponding hook can change or record
// something, so the command code skips it with one branch otherwise; the
// GTE registers never receive a precise value, only the widescreen scaling
// changes an integer result.
#include <cstring>

#include "core/gte/gte.h"
#include "core/gte/gte_precision.h"
#include "core/gte/gte_ws_hooks.h"
#include "core/gte/pgxp.h"
#include "core/gte/precision_alloc.h"

int gte_geometry_correction_on = 0;

namespace Tarnwheel {
namespace GTE {

int s_replay_sandbox = 0;
uint32_t s_gte_caller_ra = 0;
uint32_t s_gte_replay_saved_caller_ra = 0;

uint32_t s_geom_generation = 1;
int s_speculative_depth = 0;
int s_speculative_timeline_invalidated = 0;

int32_t s_nclip_last_native = 0;
int s_nclip_last_precise_valid = 0;
int s_nclip_last_precise_sign = 0;

uint32_t g_gte_precision_hooks = 0;
GeomCell* s_geom_cache = nullptr;
uint64_t s_nclip_wish_frame = ~0ull;
int s_nclip_wish = 0;

namespace {

// ---- geometry-correction cache
constexpr size_t kCacheCells = size_t(2048) * 2048;
uint32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

inline GeomCell& cell_at(int32_t sx, int32_t sy) {
  return s_geom_cache[size_t(sy + 1024) * 2048 + size_t(sx + 1024)];
}

// ---- widescreen
int64_t s_ws_xnum = 1, s_ws_xden = 1;
int s_ws_suppress = 0;
int s_ws_far_threshold = 900;
uint32_t s_ws_sz_min = 0x7FFFFFFF, s_ws_sz_max = 0, s_ws_sz_n = 0, s_ws_sz_far = 0;
int s_ws_dome_on = 0;
int64_t s_ws_dome_num = 1, s_ws_dome_den = 1;
uint32_t s_ws_dome_call_sites[GTE_WS_DOME_SITE_CAPACITY];
int s_ws_dome_call_sites_n = 0;

struct DomeProbeEntry {
  uint32_t caller;
  uint32_t count;
  int32_t max_sz;
};
constexpr int kProbeEntries = 48;
int s_dome_probe_on = 0;
int s_dome_probe_thr = 4000;
DomeProbeEntry s_dome_probe[kProbeEntries];

// ---- precise facing
uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;

int64_t gcd(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

bool site_match() {
  const uint32_t pc = (s_gte_caller_ra - 8u) & 0x1FFFFFFFu;
  for (int i = 0; i < s_ws_dome_call_sites_n; ++i)
    if (s_ws_dome_call_sites[i] == pc) return true;
  return false;
}

// One vertex's widescreen bookkeeping: recorded and counted far at most
// once each, nothing inside the replay sandbox.
struct VertexStats {
  uint16_t sz3;
  bool recorded = false, far = false;
  void record() {
    if (recorded) return;
    recorded = true;
    if (s_replay_sandbox) return;
    if (sz3 < s_ws_sz_min) s_ws_sz_min = sz3;
    if (sz3 > s_ws_sz_max) s_ws_sz_max = sz3;
    ++s_ws_sz_n;
  }
  void count_far() {
    if (far) return;
    far = true;
    if (!s_replay_sandbox) ++s_ws_sz_far;
  }
};

// The native-4:3 answer of this frame, asked at most once per vertex.
struct Native43 {
  int v = -1;
  bool operator()() {
    if (v < 0) v = gpu_ws_present_native_43() ? 1 : 0;
    return v != 0;
  }
};

int64_t dome_rule(int64_t p, VertexStats& st, Native43& native43) {
  if (s_ws_dome_num == s_ws_dome_den || native43()) return p;
  st.record();
  if (int(st.sz3) >= s_ws_far_threshold) {
    st.count_far();
    p = p * s_ws_dome_num / s_ws_dome_den;
  }
  return p;
}

void dome_probe_note(uint16_t sz3) {
  if (!s_dome_probe_on || s_replay_sandbox || int(sz3) < s_dome_probe_thr) return;
  DomeProbeEntry* e = nullptr;
  for (auto& d : s_dome_probe)
    if (d.count != 0 && d.caller == s_gte_caller_ra) {
      e = &d;
      break;
    }
  if (!e)
    for (auto& d : s_dome_probe)
      if (d.count == 0) {
        e = &d;
        break;
      }
  if (!e) return;
  e->caller = s_gte_caller_ra;
  ++e->count;
  if (int32_t(sz3) > e->max_sz) e->max_sz = sz3;
}

}  // namespace

// The screen FIFO's shadows are pushed while someone can read them: PGXP
// (whose switch-on makes every older shadow stale anyway) or the precise
// facing test.
void precision_hooks_refresh() {
  uint32_t h = 0;
  if (s_ws_xnum != s_ws_xden || (s_ws_dome_on && s_ws_dome_num != s_ws_dome_den) || s_dome_probe_on)
    h |= kHookWidescreen;
  if (gte_geometry_correction_on && s_geom_cache) h |= kHookGeomCache;
  if (pgxp_enabled() || s_nclip_wish) h |= kHookPgxpPush;
  if (s_nclip_wish) h |= kHookNclip;
  g_gte_precision_hooks = h;
}

void nclip_wish_refresh() {
  s_nclip_wish_frame = s_frame_count;
  s_nclip_wish = gpu_ws_precise_nclip_enabled() ? 1 : 0;
  precision_hooks_refresh();
}

int64_t ws_scale_projection_hook(int64_t p, uint16_t sz3) {
  VertexStats st{sz3};
  Native43 native43;
  if (s_ws_xnum != s_ws_xden && !native43() && !site_match()) {
    if (!s_ws_suppress) {
      p = p * s_ws_xnum / s_ws_xden;
    } else {
      st.record();
      if (int(sz3) < s_ws_far_threshold) {
        p = p * s_ws_xnum / s_ws_xden;
      } else {
        st.count_far();
        if (s_ws_dome_on) p = dome_rule(p, st, native43);
      }
    }
  } else if (s_ws_dome_on) {
    p = dome_rule(p, st, native43);
  }
  dome_probe_note(sz3);
  return p;
}

void nclip_precise(uint32_t sxy0, uint32_t sxy1, uint32_t sxy2) {
  if (s_speculative_depth > 0 || s_replay_sandbox) return;
  const uint32_t words[3] = {sxy0, sxy1, sxy2};
  int32_t x[3], y[3];
  for (uint32_t i = 0; i < 3; ++i) {
    if (!pgxp_get_gte_sxy_checked(i, words[i], 1, &x[i], &y[i])) {
      ++s_nclip_fallbacks;
      return;
    }
  }
  ++s_nclip_precise_hits;
  const int64_t c = (int64_t(x[1]) - x[0]) * (int64_t(y[2]) - y[0]) - (int64_t(y[1]) - y[0]) * (int64_t(x[2]) - x[0]);
  const int sign = c < 0 ? -1 : c > 0 ? 1 : 0;
  s_nclip_last_precise_sign = sign;
  s_nclip_last_precise_valid = 1;
  if ((sign < 0 && s_nclip_last_native >= 0) || (sign > 0 && s_nclip_last_native <= 0)) ++s_nclip_disagreements;
}

void geom_generation_advance() {
  if (s_geom_generation == 0xFFFFFFFFu) {
    if (s_geom_cache) std::memset(static_cast<void*>(s_geom_cache), 0, sizeof(GeomCell) * kCacheCells);
    s_geom_generation = 1;
  } else {
    ++s_geom_generation;
  }
}

}  // namespace GTE
}  // namespace Tarnwheel

using namespace Tarnwheel::GTE;

extern "C" {

// ---- precision timeline and words ---------------------------------------

void gte_precision_tracking_set(int on) { pgxp_set_enabled(on); }

void gte_precision_store_word(uint32_t address, uint32_t gte_register) {
  if (s_replay_sandbox) return;
  if (gte_register >= 12 && gte_register <= 15) pgxp_store_gte_reg(address, gte_register);
}

void gte_precision_invalidate_word(uint32_t) {}

int gte_precision_load_word(uint32_t address, uint32_t word, int32_t* x, int32_t* y, uint16_t* z) {
  if (s_speculative_depth > 0) return 0;
  return pgxp_load_precise_word(address, word, x, y, z);
}

// ---- geometry correction -------------------------------------------------

void gte_geometry_correction_set(int on) {
  s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
  if (on) {
    gte_geometry_correction_on = 1;
    if (!s_geom_cache) s_geom_cache = static_cast<GeomCell*>(precision_table_alloc(sizeof(GeomCell) * kCacheCells));
    if (!s_geom_cache) gte_geometry_correction_on = 0;
  } else {
    gte_geometry_correction_on = 0;
  }
  precision_hooks_refresh();
  geom_generation_advance();
  gpu_pgxp_rederive_enable();
}

uint32_t gte_geometry_correction_enabled(void) { return uint32_t(gte_geometry_correction_on); }
uint32_t gte_geometry_correction_hits(void) { return s_geom_hits; }

void gte_geometry_correction_stats(uint32_t* lookups, uint32_t* hits, uint32_t* unrecoverable,
                                   uint32_t* ambiguous) {
  if (lookups) *lookups = s_geom_lookups;
  if (hits) *hits = s_geom_hits;
  if (unrecoverable) *unrecoverable = s_geom_miss_unrec;
  if (ambiguous) *ambiguous = s_geom_miss_ambig;
}

int gte_geometry_correction_lookup(uint32_t word, int32_t* x, int32_t* y) {
  if (s_speculative_depth > 0 || !gte_geometry_correction_on || !s_geom_cache) return 0;
  const int32_t sx = int16_t(word & 0xFFFFu), sy = int16_t(word >> 16);
  if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) return 0;
  ++s_geom_lookups;
  const GeomCell& c = cell_at(sx, sy);
  if (c.gen != s_geom_generation) {
    ++s_geom_miss_unrec;
    return 0;
  }
  if (c.ambiguous) {
    ++s_geom_miss_ambig;
    return 0;
  }
  if (x) *x = c.x;
  if (y) *y = c.y;
  ++s_geom_hits;
  return 1;
}

// ---- widescreen --------------------------------------------------------------

void gte_set_display_aspect(int num, int den) {
  if (num <= 0 || den <= 0) {
    s_ws_xnum = s_ws_xden = 1;
  } else {
    const int64_t n = 4 * int64_t(den), d = 3 * int64_t(num), g = gcd(n, d);
    s_ws_xnum = n / g;
    s_ws_xden = d / g;
  }
  precision_hooks_refresh();
}

int gte_ws_set_suppress(int on) {
  s_ws_suppress = on != 0;
  return s_ws_suppress;
}

void gte_ws_set_far_threshold(int sz) { s_ws_far_threshold = sz; }
int gte_ws_get_far_threshold(void) { return s_ws_far_threshold; }

void gte_ws_get_sz_stats(uint32_t* min, uint32_t* max, uint32_t* count, uint32_t* far_count) {
  if (min) *min = s_ws_sz_n ? s_ws_sz_min : 0;
  if (max) *max = s_ws_sz_max;
  if (count) *count = s_ws_sz_n;
  if (far_count) *far_count = s_ws_sz_far;
  s_ws_sz_min = 0x7FFFFFFF;
  s_ws_sz_max = s_ws_sz_n = s_ws_sz_far = 0;
}

void gte_ws_set_dome_expand(int on, int num, int den) {
  s_ws_dome_on = on != 0;
  const int64_t n = 3 * int64_t(num), d = 4 * int64_t(den);
  if (d > 0 && d < n) {
    s_ws_dome_num = n;
    s_ws_dome_den = d;
  } else {
    s_ws_dome_num = s_ws_dome_den = 1;
  }
  precision_hooks_refresh();
}

void gte_ws_configure_dome_sites(const uint32_t* pcs, int n) {
  if (n < 0 || !pcs) n = 0;
  if (n > GTE_WS_DOME_SITE_CAPACITY) n = GTE_WS_DOME_SITE_CAPACITY;
  for (int i = 0; i < n; ++i) s_ws_dome_call_sites[i] = pcs[i] & 0x1FFFFFFFu;
  s_ws_dome_call_sites_n = n;
}

void gte_dome_probe(int on, int threshold) {
  if (threshold > 0) s_dome_probe_thr = threshold;
  if (on) {
    s_dome_probe_on = 1;
    std::memset(s_dome_probe, 0, sizeof s_dome_probe);
  } else {
    s_dome_probe_on = 0;
  }
  precision_hooks_refresh();
}

int gte_dome_probe_dump(int32_t* pcs, int32_t* counts, int32_t* max_sz, int n) {
  int k = 0;
  for (int i = 0; i < kProbeEntries && k < n; ++i) {
    const auto& e = s_dome_probe[i];
    if (e.count == 0) continue;
    if (pcs) pcs[k] = int32_t(e.caller);
    if (counts) counts[k] = int32_t(e.count);
    if (max_sz) max_sz[k] = e.max_sz;
    ++k;
  }
  return k;
}

// ---- precise facing --------------------------------------------------------------

uint32_t gte_nclip_precise_bltz(uint32_t mac0) {
  if (s_nclip_last_precise_valid && int32_t(mac0) == s_nclip_last_native) return s_nclip_last_precise_sign < 0 ? 1 : 0;
  return mac0 >> 31;
}

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements) {
  if (hits) *hits = s_nclip_precise_hits;
  if (fallbacks) *fallbacks = s_nclip_fallbacks;
  if (disagreements) *disagreements = s_nclip_disagreements;
}

// ---- diagnostics ------------------------------------------------------------------

static int empty_json(char* buffer, size_t size) {
  if (buffer && size) buffer[0] = '\0';
  return 0;
}

uint32_t gte_rtp_ring_total(void) { return 0; }
uint32_t gte_latch_total(void) { return 0; }
uint32_t gte_intpl_ring_total(void) { return 0; }
int gte_rtp_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_latch_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_intpl_ring_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }
int gte_fstat_dump_json(char* buffer, size_t size) { return empty_json(buffer, size); }

}  // extern "C"
