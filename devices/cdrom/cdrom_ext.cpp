// CD-ROM extensions: the load-speed settings, the sector override table,
// the warm-route matcher and the read-burst record. State: the three speed
// fields; an open-addressed override table (capacity 0, then a power of two
// from 1024; an entry with lba -1 and no block is empty, with the shared
// deleted mark it is a tombstone that probes step over); up to 16 warm
// routes with their matcher state and counters; a ring of 128 bursts.
// Invariants: every live override owns one 2048-byte block; the live count
// never exceeds half the capacity after an insertion; the matcher is armed
// or active, never both.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/cdrom_link.h"
#include "devices/cdrom/cdrom_speed.h"

extern "C" {
int32_t g_disc_speed_divisor = 1;
// Held apart from the active divisor until cdrom_notify_game_started copies it over.
int32_t g_game_divisor = 1;
int32_t g_instant_max_per_frame = 32;
}

namespace {

constexpr int kOverrideBytes = 2048;
constexpr int kFirstCapacity = 1024;
constexpr int kMaxRoutes = 16;
constexpr int kMaxRouteLbas = 64;
constexpr int kBurstRing = 128;
constexpr uint32_t kBurstGapFrames = 30;

// Keeps rates within 1 to 4096: 0 becomes 1 and 5000 becomes 4096.
int32_t clamp_rate(int32_t r) { return r < 1 ? 1 : r > 4096 ? 4096 : r; }

// --- overrides ---------------------------------------------------------------

struct CdromOverrideEntry {
  int32_t lba;
  uint8_t* data;
};

// Only its address matters: it makes a deleted entry differ from an empty one, whose pointer is
// null. It is not heap memory and must never reach free.
uint8_t s_deleted_mark;  // the placeholder block of a deleted entry
CdromOverrideEntry* s_ovr = nullptr;
int32_t s_ovr_cap = 0;
// Live overrides only. Tombstones are not counted, so they do not bring growth closer.
int32_t s_ovr_count = 0;

// The mask works as a modulo only because cap is a power of two. The odd multiplier gives cap
// consecutive LBAs distinct home slots: at 1024 entries, LBAs 1, 2 and 3 start at 433, 866 and
// 275.
inline uint32_t ovr_hash(int32_t lba, int32_t cap) {
  return (uint32_t(lba) * 0x9E3779B1u) & uint32_t(cap - 1);
}

int32_t ovr_find(int32_t lba) {
  // Negative LBAs are refused because -1 marks empty and deleted entries and would otherwise match
  // one of them.
  if (s_ovr_cap == 0 || lba < 0) return -1;
  const uint32_t mask = uint32_t(s_ovr_cap - 1);
  uint32_t i = ovr_hash(lba, s_ovr_cap);
  // The step limit ends the search when tombstones and live entries have left no empty entry to
  // stop at.
  for (int32_t step = 0; step < s_ovr_cap; ++step, i = (i + 1) & mask) {
    const CdromOverrideEntry& e = s_ovr[i];
    if (e.lba == lba) return int32_t(i);
    // Only a truly empty entry proves the LBA absent. Stopping at a tombstone would hide entries
    // that were placed beyond it while it was live.
    if (e.lba == -1 && e.data == nullptr) return -1;
  }
  return -1;
}

CdromOverrideEntry* ovr_alloc_table(int32_t cap) {
  auto* t = static_cast<CdromOverrideEntry*>(std::malloc(sizeof(CdromOverrideEntry) * size_t(cap)));
  if (!t) return nullptr;
  // Zeroed memory would not do, since LBA 0 is a valid key; an empty entry needs -1.
  for (int32_t i = 0; i < cap; ++i) t[i] = {-1, nullptr};
  return t;
}

// First free (empty or deleted) entry on the LBA's probe path, -1 when full.
int32_t ovr_free_slot(CdromOverrideEntry* t, int32_t cap, int32_t lba) {
  const uint32_t mask = uint32_t(cap - 1);
  uint32_t i = ovr_hash(lba, cap);
  for (int32_t step = 0; step < cap; ++step, i = (i + 1) & mask)
    if (t[i].lba == -1) return int32_t(i);
  return -1;
}

// Rehashes into a table of cap entries, which must be a power of two with room for all live ones.
// Blocks move by pointer, so addresses given out by cdrom_override_lookup survive. If allocation
// fails, the old table stays in use unchanged.
bool ovr_grow(int32_t cap) {
  CdromOverrideEntry* t = ovr_alloc_table(cap);
  if (!t) return false;
  for (int32_t i = 0; i < s_ovr_cap; ++i) {
    if (s_ovr[i].lba < 0) continue;  // empty entries and deleted placeholders are dropped
    t[ovr_free_slot(t, cap, s_ovr[i].lba)] = s_ovr[i];
  }
  std::free(s_ovr);
  s_ovr = t;
  s_ovr_cap = cap;
  return true;
}

// --- warm routes -------------------------------------------------------------

struct CdromWarmRoute {
  int32_t arm_lba;
  int32_t lbas[kMaxRouteLbas];
  int32_t count;
  int32_t rate;
};

CdromWarmRoute s_warm_routes[kMaxRoutes];
int32_t s_warm_routes_count = 0;
int32_t s_warm_route_configured = 0, s_warm_route_enabled = 0;
int32_t s_warm_route_armed = 0, s_warm_route_armed_lba = -1;
int32_t s_warm_route_active = 0, s_warm_route_active_index = -1;
int32_t s_warm_route_next = 0, s_warm_route_last_lba = -1;
uint64_t s_warm_route_matches = 0, s_warm_route_mismatches = 0, s_warm_route_sectors = 0,
         s_warm_route_consumer_waits = 0, s_warm_route_consumer_wait_cycles = 0;

void warm_clear_match() {
  s_warm_route_armed = 0;
  s_warm_route_armed_lba = -1;
  s_warm_route_active = 0;
  s_warm_route_active_index = -1;
  s_warm_route_next = 0;
  s_warm_route_last_lba = -1;
}

// Ends the match and counts it. The next index and last LBA keep their values, so the statistics
// still show how far the route got; warm_clear_match wipes them too.
void warm_mismatch() {
  ++s_warm_route_mismatches;
  s_warm_route_armed = 0;
  s_warm_route_armed_lba = -1;
  s_warm_route_active = 0;
  s_warm_route_active_index = -1;
}

inline bool active_index_valid() {
  return s_warm_route_active_index >= 0 && s_warm_route_active_index < s_warm_routes_count;
}

// --- bursts ------------------------------------------------------------------

CdromReadBurst s_bursts[kBurstRing];
uint64_t s_burst_count = 0;

// The monotonic clock does not jump when the system time is set, so burst durations cannot turn
// negative.
int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// --- link to the controller ----------------------------------------------------

const uint8_t* cdrom_override_lookup(int32_t lba) {
  if (s_ovr_count == 0) return nullptr;
  const int32_t i = ovr_find(lba);
  return i < 0 ? nullptr : s_ovr[i].data;
}

int cdrom_override_capacity(void) { return s_ovr_cap; }

// Forgets the routes and their counters, whereas cdrom_warm_route_set_enabled(0) only abandons the
// match in progress.
void cdrom_warm_routes_drop(void) {
  s_warm_routes_count = 0;
  s_warm_route_configured = s_warm_route_enabled = 0;
  warm_clear_match();
  s_warm_route_matches = s_warm_route_mismatches = s_warm_route_sectors = 0;
  s_warm_route_consumer_waits = s_warm_route_consumer_wait_cycles = 0;
}

int cdrom_warm_route_configured_enabled(void) { return s_warm_route_configured && s_warm_route_enabled; }

// Advances the matcher for each seek target: an arm LBA arms it, the first LBA of a route with
// that arm LBA activates it, and later LBAs must follow in order. For a route armed by 100 with
// entries 200 and 300, the seeks 100, 200, 200, 300 keep it active, and a following 400 is a
// mismatch.
void cdrom_warm_route_on_setloc(int32_t lba) {
  // Arm LBAs are tested before anything else, so one of them restarts the matcher even in the
  // middle of an active route, without counting a mismatch.
  for (int32_t r = 0; r < s_warm_routes_count; ++r) {
    if (s_warm_routes[r].arm_lba == lba) {
      s_warm_route_armed = 1;
      s_warm_route_armed_lba = lba;
      s_warm_route_active = 0;
      s_warm_route_active_index = -1;
      s_warm_route_next = 0;
      s_warm_route_last_lba = lba;
      return;
    }
  }
  if (s_warm_route_active) {
    if (lba == s_warm_route_last_lba) return;  // repeated seeks are allowed
    if (active_index_valid()) {
      const CdromWarmRoute& route = s_warm_routes[s_warm_route_active_index];
      // Once the last entry has been reached, next equals count and the bound stops a read past
      // the list. The route then stays active until a seek goes elsewhere.
      if (s_warm_route_next < route.count && route.lbas[s_warm_route_next] == lba) {
        s_warm_route_last_lba = lba;
        ++s_warm_route_next;
        return;
      }
    }
    warm_mismatch();
    return;
  }
  if (s_warm_route_armed) {
    // Several routes may share an arm LBA, and their first entry tells them apart. If that is
    // equal too, the route registered first wins.
    for (int32_t r = 0; r < s_warm_routes_count; ++r) {
      if (s_warm_routes[r].arm_lba == s_warm_route_armed_lba && s_warm_routes[r].lbas[0] == lba) {
        s_warm_route_active = 1;
        s_warm_route_active_index = r;
        // Entry 0 has just been matched, so the next one expected is entry 1.
        s_warm_route_next = 1;
        s_warm_route_last_lba = lba;
        s_warm_route_armed = 0;
        s_warm_route_armed_lba = -1;
        ++s_warm_route_matches;
        return;
      }
    }
    // Reached only while armed; with the matcher idle, an unrelated seek changes nothing and is
    // not counted.
    warm_mismatch();
  }
}

// Returns 0 when no route is active, which cannot be confused with a real rate because
// registration clamps rates to at least 1.
int32_t cdrom_warm_route_rate(void) {
  if (!s_warm_route_active) return 0;
  return active_index_valid() ? s_warm_routes[s_warm_route_active_index].rate : 32;
}

void cdrom_warm_route_note_wait(uint32_t cycles) {
  ++s_warm_route_consumer_waits;
  s_warm_route_consumer_wait_cycles += cycles;
}

void cdrom_warm_route_note_sector(void) { ++s_warm_route_sectors; }

void cdrom_burst_note_sector(void) {
  const int32_t frame = int32_t(s_frame_count);
  const int64_t ms = monotonic_ms();
  CdromReadBurst* b = s_burst_count ? &s_bursts[(s_burst_count - 1) % kBurstRing] : nullptr;
  // A burst continues while the gap is at most 30 frames: after a sector in frame 100, one in
  // frame 130 still joins and one in frame 131 opens a new burst.
  if (!b || uint32_t(b->end_frame) + kBurstGapFrames < uint32_t(frame)) {
    b = &s_bursts[s_burst_count % kBurstRing];
    ++s_burst_count;
    *b = {};
    b->start_frame = frame;
    b->start_ms = ms;
  }
  ++b->sectors;
  b->end_frame = frame;
  b->end_ms = ms;
  // Limit and divisor are rewritten with each sector, so a finished burst shows the settings of
  // its last one. A divisor of 0 goes with an active warm route.
  if (s_warm_route_active) {
    b->limit = active_index_valid() ? s_warm_routes[s_warm_route_active_index].rate : g_instant_max_per_frame;
    b->divisor = 0;
  } else {
    b->limit = g_instant_max_per_frame;
    b->divisor = g_disc_speed_divisor;
  }
}

extern "C" {

// --- speed ---------------------------------------------------------------------

void cdrom_set_speed(int divisor) { g_disc_speed_divisor = divisor; }
void cdrom_set_game_speed(int divisor) { g_game_divisor = divisor; }
// Makes the game divisor the active one, replacing whatever cdrom_set_speed chose before.
void cdrom_notify_game_started(void) { g_disc_speed_divisor = g_game_divisor; }
void cdrom_set_instant_rate(int rate) { g_instant_max_per_frame = clamp_rate(rate); }
int cdrom_get_speed_divisor(void) { return g_disc_speed_divisor; }
int cdrom_get_game_speed_divisor(void) { return g_game_divisor; }
int cdrom_get_instant_rate(void) { return g_instant_max_per_frame; }

// --- overrides -------------------------------------------------------------------

int cdrom_override_set(int32_t lba, const uint8_t* bytes, int32_t length) {
  if (!bytes || length < 0 || length > kOverrideBytes || lba < 0) return 0;
  int32_t at = ovr_find(lba);
  if (at < 0) {
    const int32_t n = s_ovr_count + 1;
    if (s_ovr_cap == 0) {
      CdromOverrideEntry* t = ovr_alloc_table(kFirstCapacity);
      if (!t) return 0;
      s_ovr = t;
      s_ovr_cap = kFirstCapacity;
    } else if (s_ovr_cap < 2 * n) {
      if (!ovr_grow(s_ovr_cap * 2)) return 0;
    }
    auto* block = static_cast<uint8_t*>(std::malloc(kOverrideBytes));
    if (!block) return 0;
    // The slot is chosen after any growth, since both the table and the hash mask may have
    // changed. It may be a tombstone, which is reused.
    at = ovr_free_slot(s_ovr, s_ovr_cap, lba);
    s_ovr[at] = {lba, block};
    s_ovr_count = n;
  }
  uint8_t* d = s_ovr[at].data;
  std::memcpy(d, bytes, size_t(length));
  // Short data is padded with zeros, so readers can always copy 2048 bytes and nothing of a longer
  // earlier override remains.
  std::memset(d + length, 0, size_t(kOverrideBytes - length));
  return 1;
}

int cdrom_override_clear(int32_t lba) {
  const int32_t at = ovr_find(lba);
  if (at < 0) return 0;
  std::free(s_ovr[at].data);
  // Marked as deleted, not empty, because entries further along the same probe path would
  // otherwise become unreachable.
  s_ovr[at] = {-1, &s_deleted_mark};
  --s_ovr_count;
  return 1;
}

void cdrom_override_clear_all(void) {
  for (int32_t i = 0; i < s_ovr_cap; ++i) {
    // The sign test skips tombstones, whose pointer is the shared mark. The table keeps its
    // capacity, and its entries become truly empty, so later probes are short again.
    if (s_ovr[i].lba >= 0) std::free(s_ovr[i].data);
    s_ovr[i] = {-1, nullptr};
  }
  s_ovr_count = 0;
}

int cdrom_override_count(void) { return s_ovr_count; }

int cdrom_override_get(int32_t lba, uint8_t* out) {
  const int32_t at = ovr_find(lba);
  if (at < 0) return 0;
  if (out) std::memcpy(out, s_ovr[at].data, kOverrideBytes);
  return 1;
}

// --- warm routes -----------------------------------------------------------------

int32_t cdrom_register_warm_route(int32_t arm_lba, const int32_t* lbas, int32_t count, int32_t rate) {
  // At least one LBA is required because the matcher reads entry 0 of each candidate route
  // unconditionally. All 16 routes in use also gives 0.
  if (count < 1 || count > kMaxRouteLbas || !lbas || arm_lba < 0 || s_warm_routes_count >= kMaxRoutes) return 0;
  CdromWarmRoute& r = s_warm_routes[s_warm_routes_count++];
  r = {};
  r.arm_lba = arm_lba;
  std::memcpy(r.lbas, lbas, sizeof(int32_t) * size_t(count));
  r.count = count;
  r.rate = clamp_rate(rate);
  s_warm_route_configured = 1;
  s_warm_route_enabled = 1;
  // A new route restarts matching, so a sequence already in progress has to begin again at its arm
  // LBA.
  warm_clear_match();
  return 1;
}

void cdrom_warm_route_set_enabled(int enabled) {
  s_warm_route_enabled = enabled;
  if (!enabled) warm_clear_match();
}

int cdrom_warm_route_stats_json(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  // With no active route, the first registered one supplies arm LBA, length and rate, so these do
  // not prove a match; "active_route" is then -1.
  const CdromWarmRoute* r = s_warm_route_active && active_index_valid() ? &s_warm_routes[s_warm_route_active_index]
                            : s_warm_routes_count > 0                   ? &s_warm_routes[0]
                                                                        : nullptr;
  return std::snprintf(
      buffer, size_t(size),
      "\"configured\":%d,\"enabled\":%d,\"armed\":%d,\"active\":%d,\"routes\":%d,\"active_route\":%d,"
      "\"arm_lba\":%d,\"route_entries\":%d,\"next_entry\":%d,\"rate\":%d,\"matches\":%llu,\"mismatches\":%llu,"
      "\"sectors\":%llu,\"consumer_waits\":%llu,\"consumer_wait_cycles\":%llu",
      s_warm_route_configured, s_warm_route_enabled, s_warm_route_armed, s_warm_route_active, s_warm_routes_count,
      s_warm_route_active ? s_warm_route_active_index : -1, r ? r->arm_lba : -1, r ? r->count : 0, s_warm_route_next,
      r ? r->rate : 0, (unsigned long long)s_warm_route_matches, (unsigned long long)s_warm_route_mismatches,
      (unsigned long long)s_warm_route_sectors, (unsigned long long)s_warm_route_consumer_waits,
      (unsigned long long)s_warm_route_consumer_wait_cycles);
}

// --- bursts --------------------------------------------------------------------

int cdrom_get_bursts(CdromReadBurst* out, int max) {
  if (max <= 0 || !out) return 0;
  uint64_t have = s_burst_count < kBurstRing ? s_burst_count : kBurstRing;
  if (uint64_t(max) < have) have = uint64_t(max);
  // Newest first: with 130 bursts recorded, out[0] comes from slot 1 and out[127] from slot 2, the
  // oldest one left.
  for (uint64_t i = 0; i < have; ++i) out[i] = s_bursts[(s_burst_count - 1 - i) % kBurstRing];
  return int(have);
}

uint64_t cdrom_get_burst_total(void) { return s_burst_count; }

}  // extern "C"
