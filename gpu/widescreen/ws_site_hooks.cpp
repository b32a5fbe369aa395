// Widescreen code-site hooks: the game's 4:3 cull, clip and bound tests,
// named by address in its configuration, answered with the picture widened
// by the margin. Translated code calls these at the sites the code generator
// marked; the interpreter makes the same calls (runcode/interp_widescreen).
//
// State owned here: the site tables (physical addresses, with the expected
// instruction word where a table holds one), the screen width and height
// immediates the automatic recognisers look for, and the automatic-hook
// flags. Invariants: every stored address has its top three bits clear;
// counts never exceed the capacities; while no margin applies every hook
// returns the game's own result.
#include <cstdint>

#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_site_tables.h"
#include "runcode/interp_widescreen.h"

namespace {

constexpr int kSites = WS_SITE_TABLE_CAPACITY;
constexpr int kImms = WS_CULL_IMM_CAPACITY;
// Masks off the top three address bits, so 0x80012340 and 0xA0012340 both become 0x00012340 and
// compare equal.
constexpr uint32_t kPhys = 0x1FFFFFFFu;

// Each table keeps the span of its addresses, so an instruction outside it
// (nearly every one) is answered without a scan.
struct AddrTable {
  uint32_t addr[kSites];
  int n;
  uint32_t lo, hi;
};
struct WordTable {
  uint32_t addr[kSites];
  uint32_t insn[kSites];
  uint8_t keep[kSites];
  int n;
  uint32_t lo, hi;
};

// Must run after each change to a table's entries, because the lookups trust lo and hi. An empty
// table ends up with lo above hi, which turns away every masked address before the scan.
template <class T>
void span(T& t) {
  t.lo = 0xFFFFFFFFu;
  t.hi = 0;
  for (int i = 0; i < t.n; ++i) {
    if (t.addr[i] < t.lo) t.lo = t.addr[i];
    if (t.addr[i] > t.hi) t.hi = t.addr[i];
  }
}

AddrTable s_bias, s_slti, s_range, s_slti_lower, s_negsub, s_vxrange, s_depth, s_plane_nx,
    s_xclip_load;
WordTable s_keep, s_xbound;
// These starting values stand until gpu_ws_set_cull_imms replaces them. A list cannot become
// empty, since a count of 0 or less leaves it alone.
int s_w_imms[kImms] = {320, 321};
int s_w_imm_n = 2;
int s_h_imms[kImms] = {224, 241};
int s_h_imm_n = 2;
int ws_auto_cull_on_cfg = 0;
int ws_auto_backdrop_on_cfg = 0;

// A null array counts as empty, and entries past the 64th are dropped without an error.
int clamp_count(int n, const void* p) {
  if (n <= 0 || p == nullptr) return 0;
  return n > kSites ? kSites : n;
}

void fill(AddrTable& t, const uint32_t* a, int n) {
  t.n = clamp_count(n, a);
  for (int i = 0; i < t.n; ++i) t.addr[i] = a[i] & kPhys;
  span(t);
}

bool member(const AddrTable& t, uint32_t pc) {
  const uint32_t p = pc & kPhys;
  if (p < t.lo || p > t.hi) return false;
  for (int i = 0; i < t.n; ++i)
    if (t.addr[i] == p) return true;
  return false;
}

// Index of (pc, insn) in a table with words, or -1.
int find(const WordTable& t, uint32_t pc, uint32_t insn) {
  // The instruction word must match as well as the address, so a site does not fire when different
  // code is loaded there. One address may appear several times with different words.
  const uint32_t p = pc & kPhys;
  if (p < t.lo || p > t.hi) return -1;
  for (int i = 0; i < t.n; ++i)
    if (t.addr[i] == p && t.insn[i] == insn) return i;
  return -1;
}

bool in_list(const int* list, int n, int imm) {
  for (int i = 0; i < n; ++i)
    if (list[i] == imm) return true;
  return false;
}

inline int sext16(int v) { return static_cast<int16_t>(v & 0xFFFF); }

// Rounds num/den half away from zero (den > 0).
long long div_round_away(long long num, long long den) {
  // Integer division truncates toward zero, so a negative numerator is negated, rounded as a
  // positive and negated back: -7 over 2 gives -((7 + 1) / 2) = -4.
  return num >= 0 ? (num + den / 2) / den : -((-num + den / 2) / den);
}

int clamp_int(long long v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int>(v);
}

inline uint32_t field_op(uint32_t w) { return w >> 26; }
inline uint32_t field_rs(uint32_t w) { return (w >> 21) & 31; }
inline uint32_t field_rt(uint32_t w) { return (w >> 16) & 31; }
inline uint32_t field_rd(uint32_t w) { return (w >> 11) & 31; }
inline uint32_t field_funct(uint32_t w) { return w & 63; }
inline bool is_slti_or_sltiu(uint32_t w) { return field_op(w) == 0x0A || field_op(w) == 0x0B; }
inline bool w_compare(uint32_t w) { return is_slti_or_sltiu(w) && in_list(s_w_imms, s_w_imm_n, int(w & 0xFFFF)); }

}  // namespace

extern "C" {

// The flag is derived afresh from every source rather than only switched on, so emptying the last
// table also turns the interpreter's checks off. The setters for tables and automatic hooks
// therefore call this last. The immediate lists are not consulted, because they hold entries even
// when no hook is armed.
void ws_sites_rearm_interp(void) {
  const bool any = s_bias.n || s_slti.n || s_range.n || s_slti_lower.n || s_negsub.n ||
                   s_vxrange.n || s_depth.n || s_plane_nx.n || s_xclip_load.n || s_keep.n ||
                   s_xbound.n || ws_auto_cull_on_cfg || ws_auto_backdrop_on_cfg ||
                   ws_aspect_cone_sites_armed() || ws_backdrop_sites_armed();
  g_ws_interp_hooks = any ? 1 : 0;
}

// All three tables are replaced together; passing null or a count of 0 for one of them empties it
// rather than keeping its old sites.
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int nbias, const uint32_t* slti,
                                    int nslti, const uint32_t* range, int nrange) {
  fill(s_bias, bias, nbias);
  fill(s_slti, slti, nslti);
  fill(s_range, range, nrange);
  ws_sites_rearm_interp();
}

#define WS_ADDR_SETTER(name, table)                          \
  void name(const uint32_t* addresses, int count) {          \
    fill(table, addresses, count);                           \
    ws_sites_rearm_interp();                                 \
  }
WS_ADDR_SETTER(gpu_ws_set_slti_lower_cull_sites, s_slti_lower)
WS_ADDR_SETTER(gpu_ws_set_negsub_cull_sites, s_negsub)
WS_ADDR_SETTER(gpu_ws_set_vxrange_cull_sites, s_vxrange)
WS_ADDR_SETTER(gpu_ws_set_depth_cull_sites, s_depth)
WS_ADDR_SETTER(gpu_ws_set_plane_nx_sites, s_plane_nx)
WS_ADDR_SETTER(gpu_ws_set_xclip_load_sites, s_xclip_load)
#undef WS_ADDR_SETTER

void gpu_ws_set_cull_keep_sites(const uint32_t* addresses, const uint32_t* expected,
                                const uint32_t* keep, int count) {
  // The three arrays are parallel, so if one is missing the whole table is emptied.
  s_keep.n = (addresses && expected && keep) ? clamp_count(count, addresses) : 0;
  for (int i = 0; i < s_keep.n; ++i) {
    s_keep.addr[i] = addresses[i] & kPhys;
    s_keep.insn[i] = expected[i];
    // Reduced to 0 or 1 before storage, since a value such as 256 would otherwise become 0 in the
    // 8-bit field.
    s_keep.keep[i] = keep[i] != 0;
  }
  span(s_keep);
  ws_sites_rearm_interp();
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t* addresses, const uint32_t* expected,
                                     int count) {
  s_xbound.n = (addresses && expected) ? clamp_count(count, addresses) : 0;
  for (int i = 0; i < s_xbound.n; ++i) {
    s_xbound.addr[i] = addresses[i] & kPhys;
    s_xbound.insn[i] = expected[i];
  }
  span(s_xbound);
  ws_sites_rearm_interp();
}

void gpu_ws_set_cull_imms(const int* w, int nw, const int* h, int nh) {
  if (w && nw > 0) {
    s_w_imm_n = nw > kImms ? kImms : nw;
    for (int i = 0; i < s_w_imm_n; ++i) s_w_imms[i] = w[i];
  }
  if (h && nh > 0) {
    s_h_imm_n = nh > kImms ? kImms : nh;
    for (int i = 0; i < s_h_imm_n; ++i) s_h_imms[i] = h[i];
  }
}

void gpu_ws_set_auto_hooks(int auto_cull, int auto_backdrop) {
  ws_auto_cull_on_cfg = auto_cull != 0;
  ws_auto_backdrop_on_cfg = auto_backdrop != 0;
  ws_sites_rearm_interp();
}

// ---- Membership

int psx_ws_is_cull_bias_site(uint32_t pc) { return member(s_bias, pc); }
int psx_ws_is_cull_slti_site(uint32_t pc) { return member(s_slti, pc); }
int psx_ws_is_cull_range_site(uint32_t pc) { return member(s_range, pc); }
int psx_ws_is_cull_slti_lower_site(uint32_t pc) { return member(s_slti_lower, pc); }
int psx_ws_is_cull_negsub_site(uint32_t pc) { return member(s_negsub, pc); }
int psx_ws_is_cull_vxrange_site(uint32_t pc) { return member(s_vxrange, pc); }
int psx_ws_is_cull_depth_site(uint32_t pc) { return member(s_depth, pc); }
int psx_ws_is_cull_plane_nx_site(uint32_t pc) { return member(s_plane_nx, pc); }
int psx_ws_is_cull_xclip_load_site(uint32_t pc) { return member(s_xclip_load, pc); }
int psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t insn) { return find(s_xbound, pc, insn) >= 0; }
int psx_ws_is_cull_w_imm(int imm) { return in_list(s_w_imms, s_w_imm_n, imm); }
int psx_ws_auto_cull_on(void) { return ws_auto_cull_on_cfg; }
int psx_ws_auto_backdrop_on(void) { return ws_auto_backdrop_on_cfg; }

// ---- Hooks

int psx_ws_cull_slti(int a, int imm) {
  int m;
  if (!ws_margin_applies(&m)) return a < sext16(imm);
  // With a margin of 53, a limit of 320 becomes 373, so a = 350 still passes. The sum is formed in
  // 64 bits so that it cannot overflow.
  return static_cast<long long>(a) < static_cast<long long>(imm) + m;
}

int psx_ws_cull_slti_lower(int a, int imm) {
  int m;
  if (!ws_margin_applies(&m)) return a < sext16(imm);
  // A lower limit moves the other way: with a margin of 53, a limit of 0 becomes -53, and a = -40
  // is no longer below it.
  return static_cast<long long>(a) < static_cast<long long>(sext16(imm)) - m;
}

// Both SLTIU forms compare unsigned 32-bit sums; the sums wrap modulo 2^32
// as the instruction's own arithmetic does, instead of overflowing an int.
int psx_ws_cull_vxrange(int a, int imm) {
  int m;
  ws_margin_applies(&m);
  const uint32_t um = static_cast<uint32_t>(m);
  const uint32_t lhs = (static_cast<uint32_t>(a) + um) & 0xFFFFu;
  const uint32_t rhs = static_cast<uint32_t>(sext16(imm)) + 2u * um;
  return lhs < rhs;
}

// The same two-sided window as psx_ws_cull_vxrange, but the shifted value keeps 32 bits: -60 with
// a margin of 53 becomes 0xFFFFFFF9, far above the limit.
int psx_ws_cull_sltiu(int a, int imm) {
  int m;
  ws_margin_applies(&m);
  const uint32_t um = static_cast<uint32_t>(m);
  const uint32_t lhs = static_cast<uint32_t>(sext16(a)) + um;
  const uint32_t rhs = static_cast<uint32_t>(imm) + 2u * um;
  return lhs < rhs;
}

int psx_ws_depth_bound(int v) {
  int m, num, den;
  if (!ws_margin_applies(&m) || m <= 0) return v;
  gpu_ws_get_aspect(&num, &den);
  if (den <= 0) return v;
  // Scales by the target aspect relative to 4:3. At 16:9 a bound of 3000 becomes 3000 * 48 / 36 =
  // 4000. The product is held in 64 bits and the result is clamped to the int range.
  return clamp_int(div_round_away(static_cast<long long>(v) * 3 * num, 4LL * den));
}

int psx_ws_plane_nx(int v) {
  int m, num, den;
  if (!ws_margin_applies(&m) || m <= 0) return v;
  gpu_ws_get_aspect(&num, &den);
  if (num <= 0) return v;
  // The inverse of the factor in psx_ws_depth_bound: at 16:9 a component of 4096 becomes 4096 * 36
  // / 48 = 3072. The numerator is now the divisor, hence the check on num above.
  return clamp_int(div_round_away(static_cast<long long>(v) * 4 * den, 3LL * num));
}

int psx_ws_xclip_bound(int v) {
  int m;
  if (!ws_margin_applies(&m)) return v;
  // The largest int replaces the loaded bound, so no signed coordinate can exceed it.
  return m > 0 ? 0x7FFFFFFF : v;
}

// The return value says whether the site is in the table; the outcome goes through out. A listed
// site returns 1 even without a margin, with the game's own result stored. For an unlisted site
// out is left untouched, so the caller must check the return value first.
int psx_ws_cull_keep_site(uint32_t pc, uint32_t insn, int result, int* out) {
  const int i = find(s_keep, pc, insn);
  if (i < 0) return 0;
  if (out) {
    int m;
    *out = ws_margin_applies(&m) && m >= 1 ? s_keep.keep[i] : result;
  }
  return 1;
}

int psx_ws_cull_keep_result(int result, int keep) {
  int m;
  if (!ws_margin_applies(&m)) return result;
  return m > 0 ? keep != 0 : result;
}

// Moves a bound away from the centre on its own side: with a margin of 53, -160 becomes -213 and
// 160 becomes 213. Zero belongs to neither side and stays put.
int psx_ws_screen_x_bound(int v) {
  int m;
  if (!ws_margin_applies(&m)) return v;
  if (v < 0) return clamp_int(static_cast<long long>(v) - m);
  if (v > 0) return clamp_int(static_cast<long long>(v) + m);
  return 0;
}

int psx_ws_player_x_bound(int v) {
  int m;
  if (!ws_margin_applies(&m) || m <= 0) return v;
  // Scales the bound by the widened width over 320 instead of adding the margin, so small bounds
  // move less. With a margin of 53 the factor is 426 / 320: 160 becomes 213, and 100 becomes 133
  // after truncation.
  return clamp_int((2LL * m + 320) * v / 320);
}

int psx_ws_cull_bltz(int a) {
  int m;
  if (!ws_margin_applies(&m)) return a < 0;
  // With a margin of 53 the branch is taken from -54 downwards; -53 itself is still kept.
  return static_cast<long long>(a) < -static_cast<long long>(m);
}

// ---- Automatic recognisers

int psx_ws_func_has_screen_cull(const uint32_t* words, int n) {
  if (words == nullptr) return 0;
  bool w = false, h = false;
  for (int i = 0; i < n; ++i) {
    if (!is_slti_or_sltiu(words[i])) continue;
    const int imm = int(words[i] & 0xFFFF);
    if (in_list(s_w_imms, s_w_imm_n, imm))
      w = true;
    else if (in_list(s_h_imms, s_h_imm_n, imm))
      h = true;
    if (w && h) return 1;
  }
  return 0;
}

// Recognises a left-edge test by the code around it. Either the word after the BLTZ compares with
// a screen width, or the branch tests a sum x + r whose matching difference x - r is compared with
// a width soon after. The second form is the usual pair for an object with a half-width: off the
// left if x + r < 0, off the right if x - r reaches the width.
int psx_ws_cull_bltz_at(const uint32_t* words, int n, int i) {
  if (words == nullptr || i < 0 || i >= n) return 0;
  const uint32_t b = words[i];
  // Opcode 1 covers several branches; an rt field of 0 selects BLTZ.
  if (field_op(b) != 1 || field_rt(b) != 0) return 0;
  if (i + 1 < n && w_compare(words[i + 1])) return 1;
  if (i == 0) return 0;
  const uint32_t add = words[i - 1];
  // The preceding word must be an ADDU that writes the very register the branch tests.
  if (field_op(add) != 0 || field_funct(add) != 0x21 || field_rd(add) != field_rs(b)) return 0;
  for (int e = i + 1; e <= i + 4 && e < n; ++e) {
    const uint32_t s = words[e];
    // Looks for a SUBU with the same operands in the same order, since swapping them would negate
    // the difference. It may lie up to four words past the branch, and the width compare must be
    // one or two words after it. A SUBU without such a compare does not end the search.
    if (field_op(s) != 0 || field_funct(s) != 0x23 || field_rs(s) != field_rs(add) ||
        field_rt(s) != field_rt(add))
      continue;
    if ((e + 1 < n && w_compare(words[e + 1])) || (e + 2 < n && w_compare(words[e + 2]))) return 1;
  }
  return 0;
}

}  // extern "C"
