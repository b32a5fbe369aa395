// Angle and aspect-cone sites of the widescreen engine.
//
// State owned here: the angle site table and its totals; the cone site table
// with per-site counters, the cone-wide settings, the cone totals, the wide
// latch and the 512-entry kept-state table that carries an object's "kept"
// flag from one frame to the next (hysteresis against flicker at the cone's
// edge). Invariants: site addresses are physical; the kept-state table is
// probed at most 8 entries per lookup and never grows; it is emptied by the
// setter and by the first call of a period without margin, so hysteresis
// never spans two widescreen periods.
#include "gpu/widescreen/ws_aspect_cone.h"

#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/hooks/session_hooks.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_aspect_cone_math.h"
#include "gpu/widescreen/ws_guest_peek.h"
#include "gpu/widescreen/ws_site_tables.h"
#include "runcode/ws_site_hooks.h"

namespace {

constexpr int kSites = WS_CONE_SITE_CAPACITY;
constexpr int kKept = 512;
// Dropping the top three address bits makes 0x80012340, 0xA0012340 and 0x00012340 name the same
// site.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

struct AngleSite {
  uint32_t addr, insn;
};
AngleSite s_angle[kSites];
int s_angle_n = 0;
// Address spans of the two site tables: an address outside is no site.
uint32_t s_angle_lo = 0xFFFFFFFFu, s_angle_hi = 0;
uint32_t s_cone_lo = 0xFFFFFFFFu, s_cone_hi = 0;

// With no sites lo stays above hi, so the range test at the top of the hooks turns down any masked
// address before a table is searched.
template <class T>
void span(const T* sites, int n, uint32_t& lo, uint32_t& hi) {
  lo = 0xFFFFFFFFu;
  hi = 0;
  for (int i = 0; i < n; ++i) {
    if (sites[i].addr < lo) lo = sites[i].addr;
    if (sites[i].addr > hi) hi = sites[i].addr;
  }
}
uint64_t s_angle_calls = 0, s_angle_identity = 0;
uint32_t s_max_vanilla = 0, s_max_widened = 0;

// A cone decision at a known site adds one to calls and one to exactly one of the other fields, so
// calls equals the sum of the seven outcomes.
struct Counters {
  uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep,
      outside_reject, queue_reject;
};
struct ConeSite {
  uint32_t addr, insn, cos_q10;
  uint8_t object_reg, x_reg, z_reg, y_reg, queue_guard;
  Counters c;
};
ConeSite s_cone[kSites];
int s_cone_n = 0;
uint32_t s_forward_addr = 0;
int s_type_offset = 0, s_hysteresis = 0, s_queue_reserve = 0;
uint32_t s_queue_count_addr[3];
int s_queue_capacity[3];
uint32_t s_queue_type_mask[3];
Counters s_total;
uint32_t s_queue_highwater[3];
int s_wide_latched = 0;

// Object 0 marks a free slot, which is the state the memset in the setter leaves. A decision made
// for object 0 therefore never finds its earlier entry and starts with kept at 0.
struct Kept {
  uint32_t site, object, frame;
  uint8_t kept;
};
Kept s_kept[kKept];

void note_angle(uint32_t vanilla, uint32_t widened) {
  if (vanilla > s_max_vanilla) s_max_vanilla = vanilla;
  if (widened > s_max_widened) s_max_widened = widened;
}

// Counts into the site's and the total counters alike.
#define BUMP(site, field) (++(site).c.field, ++s_total.field)

// Finds or creates the entry of a site and object in the eight slots from the hash onward. All
// eight are searched for a match before a slot is reused; taking the first free or stale one at
// once could create a second entry for the same pair and lose its kept flag. The reference points
// into the table, and a later call may give that slot to another pair.
Kept& kept_entry(uint32_t site, uint32_t object, uint32_t frame) {
  const uint32_t h = ((object / 4) * 0x9E3779B1u) ^ ((site / 4) * 0x85EBCA77u);
  Kept* victim = nullptr;
  for (uint32_t k = 0; k < 8; ++k) {
    Kept& e = s_kept[(h + k) % kKept];
    if (e.object != 0 && e.site == site && e.object == object) {
      e.frame = frame;
      return e;
    }
  }
  for (uint32_t k = 0; k < 8; ++k) {
    Kept& e = s_kept[(h + k) % kKept];
    // The unsigned difference is the entry's age even across a wrap of the frame number; an entry
    // unused for more than 120 frames may be replaced.
    if (e.object == 0 || frame - e.frame > 120) {
      victim = &e;
      break;
    }
  }
  // When all eight slots are in recent use, the one with the lowest frame number gives way and its
  // object loses its hysteresis.
  if (victim == nullptr) {
    victim = &s_kept[h % kKept];
    for (uint32_t k = 1; k < 8; ++k) {
      Kept& e = s_kept[(h + k) % kKept];
      if (e.frame < victim->frame) victim = &e;
    }
  }
  *victim = Kept{site, object, frame, 0};
  return *victim;
}

// The first queue whose mask holds the object's type decides, and later queues are not looked at.
// With capacity 40 and reserve 8 a queue counts as full from 32 entries on. A type that no mask
// holds, or a queue without a capacity or count address, never counts as full.
bool queue_full(uint32_t object) {
  const uint32_t type = ws_peek::byte(object + static_cast<uint32_t>(s_type_offset));
  // The masks have 32 bits, and a shift by more than 31 is undefined.
  if (type > 31) return false;
  for (int q = 0; q < 3; ++q) {
    if (!(s_queue_type_mask[q] >> type & 1u)) continue;
    if (s_queue_capacity[q] == 0 || s_queue_count_addr[q] == 0) return false;
    const int count = static_cast<int>(ws_peek::half(s_queue_count_addr[q]));
    return s_queue_reserve >= s_queue_capacity[q] ||
           count >= s_queue_capacity[q] - s_queue_reserve;
  }
  return false;
}

uint32_t reg(const uint32_t* regs, int i) { return regs ? (regs[i] & 31u) : 0u; }

}  // namespace

extern "C" {

// A null expected array leaves the table empty, unlike in the cone setter, because an angle site
// is matched on its instruction word as well as its address.
void gpu_ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count) {
  s_angle_n = (addresses && expected && count > 0) ? (count > kSites ? kSites : count) : 0;
  for (int i = 0; i < s_angle_n; ++i) s_angle[i] = {addresses[i] & kPhys, expected[i]};
  span(s_angle, s_angle_n, s_angle_lo, s_angle_hi);
  s_angle_calls = s_angle_identity = 0;
  s_max_vanilla = s_max_widened = 0;
  ws_sites_rearm_interp();
}

// Address and instruction word must both match, so other code loaded at the same address keeps its
// own result. With out null this is a plain query and no counter moves.
int psx_ws_angle_site(uint32_t pc, uint32_t insn, int* out) {
  const uint32_t p = pc & kPhys;
  if (p < s_angle_lo || p > s_angle_hi) return 0;
  int i = 0;
  while (i < s_angle_n && !(s_angle[i].addr == p && s_angle[i].insn == insn)) ++i;
  if (i == s_angle_n) return 0;
  if (out == nullptr) return 1;
  ++s_angle_calls;
  const int m = psx_ws_x_margin();
  // The constant is the low half of the instruction word, sign-extended: 0x0200 gives 512 and
  // 0xFFFF gives -1.
  const int v = static_cast<int16_t>(insn & 0xFFFF);
  if (m <= 0) {
    ++s_angle_identity;
    *out = v;
    return 1;
  }
  *out = psx_ws_widen_angle_q12(static_cast<uint32_t>(v), m);
  note_angle(static_cast<uint32_t>(v), static_cast<uint32_t>(*out));
  return 1;
}

int psx_ws_angle_widen(int angle) {
  ++s_angle_calls;
  int m;
  // An override of 0 makes ws_margin_applies return 1 with a margin of 0, so the second test is
  // needed to count that case as identity.
  if (!ws_margin_applies(&m) || m <= 0) {
    ++s_angle_identity;
    return angle;
  }
  const int w = psx_ws_widen_angle_q12(static_cast<uint32_t>(angle), m);
  note_angle(static_cast<uint32_t>(angle), static_cast<uint32_t>(w));
  return w;
}

void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected,
                            const uint32_t* cosine_thresholds, const uint32_t* object_regs,
                            const uint32_t* x_regs, const uint32_t* z_regs, const uint32_t* y_regs,
                            const uint32_t* queue_guard, int count, uint32_t forward_addr,
                            int object_type_offset, int hysteresis_pixels, int queue_reserve,
                            const uint32_t* queue_count_addrs, const int* queue_capacities,
                            const uint32_t* queue_type_masks) {
  std::memset(s_cone, 0, sizeof s_cone);
  std::memset(s_kept, 0, sizeof s_kept);
  s_total = Counters{};
  std::memset(s_queue_highwater, 0, sizeof s_queue_highwater);
  s_wide_latched = 0;
  s_cone_n = (addresses && count > 0) ? (count > kSites ? kSites : count) : 0;
  for (int i = 0; i < s_cone_n; ++i) {
    ConeSite& s = s_cone[i];
    s.addr = addresses[i] & kPhys;
    // A null expected array stores 0 here, which psx_ws_aspect_cone_site matches only when its
    // caller passes 0 as the instruction.
    s.insn = expected ? expected[i] : 0;
    s.cos_q10 = cosine_thresholds ? cosine_thresholds[i] : 0;
    s.object_reg = static_cast<uint8_t>(reg(object_regs, i));
    s.x_reg = static_cast<uint8_t>(reg(x_regs, i));
    s.z_reg = static_cast<uint8_t>(reg(z_regs, i));
    s.y_reg = static_cast<uint8_t>(reg(y_regs, i));
    s.queue_guard = queue_guard ? (queue_guard[i] != 0) : 1;
  }
  span(s_cone, s_cone_n, s_cone_lo, s_cone_hi);
  s_forward_addr = forward_addr;
  s_type_offset = object_type_offset;
  s_hysteresis = hysteresis_pixels;
  s_queue_reserve = queue_reserve;
  for (int q = 0; q < 3; ++q) {
    s_queue_count_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
    s_queue_capacity[q] = queue_capacities ? queue_capacities[q] : 0;
    s_queue_type_mask[q] = queue_type_masks ? queue_type_masks[q] : 0;
  }
  ws_sites_rearm_interp();
}

// Gathers the arguments of psx_ws_aspect_cone_result from the registers the site names. With out
// null it only tells whether this is a site; cpu is not read and nothing is counted.
int psx_ws_aspect_cone_site(CPUState* cpu, uint32_t pc, uint32_t insn, int result, int* out) {
  const uint32_t p = pc & kPhys;
  if (p < s_cone_lo || p > s_cone_hi) return 0;
  for (int i = 0; i < s_cone_n; ++i) {
    const ConeSite& s = s_cone[i];
    if (s.addr != p || (insn != 0 && s.insn != insn)) continue;
    if (out) {
      // The coordinates are signed low halves, so 0x0000FFF0 means -16, while the object register
      // is used whole as a guest address.
      const uint32_t* r = cpu->gpr;
      *out = psx_ws_aspect_cone_result(pc, result, r[s.object_reg], int16_t(r[s.x_reg] & 0xFFFF),
                                       int16_t(r[s.z_reg] & 0xFFFF), int16_t(r[s.y_reg] & 0xFFFF));
    }
    return 1;
  }
  return 0;
}

// The game's own keep stands, and an object in the visible wide picture is kept whatever the
// queues hold. Only an object in the guard or hysteresis band, which is not on screen yet, must
// also find room in its queue.
int psx_ws_aspect_cone_result(uint32_t pc, int result, uint32_t object, int x, int z, int y) {
  const uint32_t p = pc & kPhys;
  if (p < s_cone_lo || p > s_cone_hi) return result;
  int i = 0;
  while (i < s_cone_n && s_cone[i].addr != p) ++i;
  if (i == s_cone_n) return result;
  ConeSite& s = s_cone[i];
  BUMP(s, calls);
  const int m = psx_ws_x_margin();
  if (m <= 0) {
    BUMP(s, identity_43);
    // The latch limits the clearing of the table to the first call after the margin goes away.
    if (s_wide_latched) {
      s_wide_latched = 0;
      std::memset(s_kept, 0, sizeof s_kept);
    }
    return result;
  }
  s_wide_latched = 1;
  for (int q = 0; q < 3; ++q) {
    if (s_queue_count_addr[q] == 0) continue;
    const uint32_t c = ws_peek::half(s_queue_count_addr[q]);
    if (c > s_queue_highwater[q]) s_queue_highwater[q] = c;
  }
  // Looked up before the game's answer is used, so that an object the game keeps is remembered and
  // has hysteresis once the game starts to cull it.
  Kept& k = kept_entry(p, object, static_cast<uint32_t>(s_frame_count));
  if (result == 0) {
    BUMP(s, vanilla_keep);
    k.kept = 1;
    return 0;
  }
  // The forward vector lies in guest memory as three signed halfwords in the order x, z, y.
  const int fx = int16_t(ws_peek::half(s_forward_addr));
  const int fz = int16_t(ws_peek::half(s_forward_addr + 2));
  const int fy = int16_t(ws_peek::half(s_forward_addr + 4));
  const int cos = static_cast<int>(s.cos_q10 > 0x7FFFFFFFu ? 0 : s.cos_q10);
  // Taking the guard off leaves the on-screen part of the margin: 61 with a guard of 8 gives 53.
  // The clamp below matters when an override is smaller than the guard, because the cone test
  // refuses a negative margin.
  const int inner = m - gpu_ws_cull_guard_pixels();
  // Remembers which band matched; the count waits until the queue check has passed.
  uint64_t Counters::*keep_counter;
  if (psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, cos, inner > 0 ? inner : 0)) {
    BUMP(s, visible_keep);
    k.kept = 1;
    return 0;
  }
  // With a margin of 61 and a hysteresis of 16, an object not kept before must come within 61,
  // while one kept at its last decision stays up to 77.
  if (psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, cos, m)) {
    keep_counter = &Counters::guard_keep;
  } else if (k.kept && psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, cos, m + s_hysteresis)) {
    keep_counter = &Counters::hysteresis_keep;
  } else {
    BUMP(s, outside_reject);
    k.kept = 0;
    return 1;
  }
  // Object 0 has no type byte to read and is rejected when the site uses the guard. Clearing kept
  // means the object cannot return through the hysteresis band alone.
  if (s.queue_guard && (object == 0 || queue_full(object))) {
    BUMP(s, queue_reject);
    k.kept = 0;
    return 1;
  }
  ++(s.c.*keep_counter);
  ++(s_total.*keep_counter);
  k.kept = 1;
  return 0;
}

int gpu_ws_get_aspect_cone_site_debug(uint32_t address, GpuWsConeSiteDebug* out) {
  if (out == nullptr) return 0;
  const uint32_t p = address & kPhys;
  for (int i = 0; i < s_cone_n; ++i) {
    if (s_cone[i].addr != p) continue;
    const Counters& c = s_cone[i].c;
    *out = GpuWsConeSiteDebug{p | 0x80000000u, c.calls,          c.identity_43,
                              c.vanilla_keep, c.visible_keep,   c.guard_keep,
                              c.hysteresis_keep, c.outside_reject, c.queue_reject};
    return 1;
  }
  return 0;
}

int ws_aspect_cone_sites_armed(void) { return s_cone_n > 0 || s_angle_n > 0; }

void ws_aspect_cone_fill_debug(GpuWsDebug* out) {
  out->cone_calls = s_total.calls;
  out->cone_identity_43 = s_total.identity_43;
  out->cone_vanilla_keep = s_total.vanilla_keep;
  out->cone_visible_keep = s_total.visible_keep;
  out->cone_guard_keep = s_total.guard_keep;
  out->cone_hysteresis_keep = s_total.hysteresis_keep;
  out->cone_outside_reject = s_total.outside_reject;
  out->cone_queue_reject = s_total.queue_reject;
  std::memcpy(out->queue_highwater, s_queue_highwater, sizeof s_queue_highwater);
  out->angle_calls = s_angle_calls;
  out->angle_identity_43 = s_angle_identity;
  out->max_vanilla = s_max_vanilla;
  out->max_widened = s_max_widened;
}

}  // extern "C"
