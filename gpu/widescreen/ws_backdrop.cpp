// Backdrops and margin fill of native-wide mode: the backdrop code-site
// hooks (scroll and size values the game's backdrop code computes, with a
// diagnostic ring of what they saw), the per-primitive answer whether the
// rasterisers stretch a primitive over the margins, and the repeat fill
// that continues a tagged strip of tiles into the margins.
//
// State owned here (emulation thread only, process lifetime): the backdrop
// site list, the ring, the debug margin and stretch filter with their match
// counters, the backdrop stretch switches both rasterisers read, the frame's backdrop phase and its GP0 source range.
// Invariants: the ring holds at most 512 entries, overwriting the oldest; the
// phase and the source range restart with every new frame number; a repeat
// fill draws nothing rather than more than 128 copies or pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/ws_site_tables.h"

extern "C" {
// Set before psx_ws_backdrop_value to keep that call out of the ring; the call clears it again, so
// it covers one value only.
int g_ws_bd_from_interp = 0;
// A positive number moves the edges outward by that many pixels, 0 leaves them alone, and a
// negative one replaces them with the fixed limits 0 and 0x7FFF.
int g_ws_bd_margin = 0;
// Backdrop stretching: on, with the factor W / CW (a percent below 1).
int g_ws_bd_stretch_on = 1;
int g_ws_bd_stretch_pct = 0;
// The phase belongs to this frame number; the start value makes the first query of frame 0 count
// as a new frame.
uint32_t s_bg_phase_frame = static_cast<uint32_t>(-1);
int s_bg_phase_over = 0;
uint32_t g_bdg_src_lo = 0xFFFFFFFFu, g_bdg_src_hi = 0;
int g_dbg_mode = 0;
uint32_t g_dbg_lo = 0, g_dbg_hi = 0;
uint32_t g_dbg_clut = 0;
uint32_t g_dbg_match_n = 0, g_dbg_match_tagged = 0;
}

namespace {

using namespace gpu_core;

constexpr int kSites = WS_BACKDROP_SITE_CAPACITY;
constexpr uint32_t kRing = 512;
constexpr int kMaxPieces = 128;

uint32_t ws_backdrop_sites[kSites];
int ws_backdrop_site_n = 0;

struct RingEntry {
  uint32_t frame, pc;
  int o, fin;
  uint32_t base, dl;
  int k, wc, ext, cam, cnt;
};
RingEntry s_bd_ring[kRing];
// Counts the entries ever appended. The next slot is this number modulo 512, and the reader
// derives from it how many entries are held.
uint32_t s_bd_ring_seq = 0;

uint32_t s_dbg_match_n = 0, s_dbg_match_tagged = 0;
uint32_t bdg_src_frame = static_cast<uint32_t>(-1);

inline uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }

void new_phase_if_new_frame() {
  const uint32_t f = frame_now();
  if (f != s_bg_phase_frame) {
    s_bg_phase_frame = f;
    s_bg_phase_over = 0;
  }
}

bool wide_not_43() { return ws_mode == 2 && !gpu_ws_present_native_43(); }

void ring_append(uint32_t pc, int k, int wc, int o, int fin, int ext, int cam, int cnt, uint32_t base,
                 uint32_t dl) {
  s_bd_ring[s_bd_ring_seq % kRing] = RingEntry{frame_now(), pc, o, fin, base, dl, k, wc, ext, cam, cnt};
  ++s_bd_ring_seq;
}

// Floor division for a positive divisor.
inline long long floor_div(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

extern "C" {

// A null array or a count of 0 or less empties the list; a count above the capacity is cut to it.
void psx_ws_set_backdrop_sites(const uint32_t* addresses, int count) {
  ws_backdrop_site_n = 0;
  if (addresses != nullptr && count > 0) {
    if (count > kSites) count = kSites;
    for (int i = 0; i < count; ++i) ws_backdrop_sites[i] = addresses[i] & 0x1FFFFFFFu;
    ws_backdrop_site_n = count;
  }
  // Code run from RAM must reach the sites too.
  ws_sites_rearm_interp();
}

int ws_backdrop_sites_armed(void) { return ws_backdrop_site_n > 0; }

int psx_ws_is_backdrop_site(uint32_t pc) {
  const uint32_t p = pc & 0x1FFFFFFFu;
  for (int i = 0; i < ws_backdrop_site_n; ++i)
    if (ws_backdrop_sites[i] == p) return 1;
  return 0;
}

int psx_ws_backdrop_preload(void) { return psx_ws_auto_backdrop_on() && wide_not_43(); }

// With a margin of 53 a right edge of 320 becomes 373 and a left edge of 0 becomes -53. A value
// not flagged as coming from the interpreter is noted in the ring with pc 0.
int psx_ws_backdrop_value(int value, int right_edge, int wc) {
  if (!psx_ws_backdrop_preload()) return value;
  const int from_interp = g_ws_bd_from_interp;
  g_ws_bd_from_interp = 0;
  const int m = g_ws_bd_margin;
  int result = value;
  if (m < 0)
    result = right_edge ? 0x7FFF : 0;
  else if (m > 0)
    result = right_edge ? value + m : value - m;
  if (!from_interp)
    ring_append(0, right_edge ? 2 : 1, wc < 0 ? -wc : wc, value, result, 0, 0, 0, 0, 0);
  return result;
}

// Scales x about the centre of the viewport. In wide mode, with a width of 320, an offset of 53
// and base 0, the factor is 426/320, so 0 maps to -53 and 320 to 373. Otherwise the ratio
// ws_xnum/ws_xden applies; 3/4 would map 0 to 40.
int psx_ws_backdrop_x(int x) {
  x = static_cast<int16_t>(x & 0xFFFF);
  const long long base = gpu_ws_netplay_local_viewport_base_x();
  const long long W = ws_disp_w();
  const long long c = base + W / 2;
  const long long d = x - c;
  if (wide_not_43()) {
    // Half the divisor is added with the sign of d because integer division cuts toward zero; both
    // sides of the centre then round alike.
    const long long r = d >= 0 ? W / 2 : -(W / 2);
    return static_cast<int>(c + ((W + 2LL * ws_nw_offset()) * d + r) / W);
  }
  if (ws_xnum == ws_xden || gpu_ws_present_native_43()) return x;
  const long long r = d >= 0 ? ws_xden / 2 : -(ws_xden / 2);
  return static_cast<int>(c + (ws_xnum * d + r) / ws_xden);
}

void psx_ws_backdrop_ring_note(uint32_t pc, int k, int wc, int o, int fin, int ext, uint32_t cam,
                               uint32_t cnt, uint32_t base, uint32_t dl) {
  ring_append(pc, k, wc, o, fin, ext, static_cast<int>(cam), static_cast<int>(cnt), base, dl);
}

// Writes a fragment without outer braces, oldest entry first, and returns its length. When the
// buffer is short the list ends early, so "n" can be larger than the number of entries printed.
int psx_ws_backdrop_ring_json(char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  const uint32_t held = s_bd_ring_seq < kRing ? s_bd_ring_seq : kRing;
  int len = 0;
  // snprintf returns the length it wanted, not what it wrote; the clamp keeps buf + len inside the
  // buffer after a cut.
  auto put = [&](int n) {
    if (n < 0) return;
    len += n;
    if (len > size - 1) len = size - 1;
  };
  put(std::snprintf(buf, size_t(size), "\"seq\":%u,\"n\":%d,\"ents\":[", s_bd_ring_seq, int(held)));
  for (uint32_t i = 0; i < held; ++i) {
    // An entry takes at most 178 characters, so one that is started fits whole and leaves room for
    // the closing bracket.
    if (size - len < 200) break;
    const RingEntry& e = s_bd_ring[(s_bd_ring_seq - held + i) % kRing];
    put(std::snprintf(buf + len, size_t(size - len),
                      "%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,"
                      "\"cam\":%d,\"cnt\":%d,\"base\":\"%08x\",\"dl\":\"%08x\"}",
                      i ? "," : "", e.frame, e.pc, e.k, e.wc, int(int16_t(e.o)), int(int16_t(e.fin)), e.ext,
                      e.cam, e.cnt, e.base, e.dl));
  }
  put(std::snprintf(buf + len, size_t(size - len), "]"));
  return len;
}

// A rank from 48 to 63 ends the backdrop phase for the rest of the frame, and
// psx_ws_prim_in_backdrop then answers 0 unless the textured-edge rule or a debug filter decides.
void ws_bg_phase_note(uint32_t rank) {
  new_phase_if_new_frame();
  if (rank >= 48 && rank <= 63) {
    s_bg_phase_over = 1;
    ws_last_3d_stamp = frame_now();
  }
}

// Answers 0 for no stretch, 1 for a backdrop primitive and 2 for a textured polygon under
// ws_nw_textured_edges. The source range is updated ahead of all returns, so it also covers
// primitives that are not stretched.
int psx_ws_prim_in_backdrop(void) {
  const uint32_t src = gp0_cmd_source_addr;
  const bool have_src = src != kNoSource;
  if (have_src) {
    const uint32_t f = frame_now();
    if (bdg_src_frame != f) {
      bdg_src_frame = f;
      g_bdg_src_lo = 0xFFFFFFFFu;
      g_bdg_src_hi = 0;
    }
    if (src < g_bdg_src_lo) g_bdg_src_lo = src;
    if (src > g_bdg_src_hi) g_bdg_src_hi = src;
  }
  const uint32_t w0 = gp0_cmd_buf[0];
  const uint32_t op = w0 >> 24;
  const bool tagged = ws_mode != 0 && have_src && ws_sprite_tagged_at(src);
  if (g_dbg_mode == 0) {
    // Bit 2 of a polygon opcode means textured. This test comes before the phase test, so such
    // polygons get 2 even after the backdrop phase has ended.
    if (ws_nw_textured_edges && op >= 0x20 && op <= 0x3F && (op & 4)) return 2;
    new_phase_if_new_frame();
    // The phase outranks the tag: a tagged primitive drawn after the phase has ended is not
    // stretched.
    if (s_bg_phase_over) return 0;
    if (ws_nw_phase_backdrop) return 1;
    return tagged ? 1 : 0;
  }
  const bool textured = (op >= 0x20 && op <= 0x3F && (w0 & (1u << 26))) || (op >= 0x64 && op <= 0x67);
  bool hit = false;
  switch (g_dbg_mode) {
    case 1: {
      const uint32_t s = src & 0x1FFFFFFFu;
      // Both ends belong to the range, but equal bounds match nothing.
      hit = g_dbg_lo < g_dbg_hi && g_dbg_lo <= s && s <= g_dbg_hi;
      break;
    }
    // In a textured primitive the upper half of word 2 is the CLUT.
    case 2: hit = textured && (gp0_cmd_buf[2] >> 16) == (g_dbg_clut & 0xFFFF); break;
    case 3: hit = textured && (((gp0_cmd_buf[4] >> 16) ^ g_dbg_clut) & 0x1FF) == 0; break;
    case 4: hit = tagged; break;
    case 5: hit = textured && !tagged; break;
    case 6: hit = textured; break;
    case 7: hit = true; break;
    case 8: hit = !textured; break;
    default: break;
  }
  if (!hit) return 0;
  ++s_dbg_match_n;
  if (tagged) ++s_dbg_match_tagged;
  return 1;
}

// Publishes the counts gathered since the last call and restarts them, so readers see finished
// totals while the next ones build up.
void psx_ws_dbg_gate_frame_snapshot(void) {
  g_dbg_match_n = s_dbg_match_n;
  g_dbg_match_tagged = s_dbg_match_tagged;
  s_dbg_match_n = 0;
  s_dbg_match_tagged = 0;
}

// Draws copies of one tile at multiples of its period, but only the parts that fall in the two
// margins; the picture between them is left to the game's own tiles.
void ws_repeat_textured_rect_reveal(int x, int y, int w, int h, int u, int v, int clut_x, int clut_y) {
  using namespace gpu_core;
  const int offset = ws_nw_wide_target(nullptr) ? ws_nw_offset() : 0;
  const int W = ws_disp_w();
  const uint32_t src = gp0_cmd_source_addr;
  // The mask accepts word-aligned addresses in the first 2 MB of a segment, which is main RAM.
  if (offset <= 0 || src == kNoSource || (src & 0x1FE00003u) != 0) return;
  if (draw_area_right - draw_area_left + 1 != W) return;
  uint32_t period = 0;
  if (!ws_repeat_tag_period(src, gp0_cmd_buf, gp0_words_needed, &period)) return;
  // These bounds keep the later conversions to int in range, and u + w up to 256 keeps a piece
  // from running past the texture page.
  if (period < 1 || period > 4096 || w < 1 || w > 256 || x < -8192 || x > 8192 || u + w > 256 ||
      draw_area_left >= 1024 || offset > 2048 || W < 1 || W > 1024)
    return;
  const long long P = period;
  const long long left = draw_area_left;
  const long long L = left - offset, R = left + W + offset;
  // k0 is the first copy whose right end reaches L, k1 the last that starts before R. For x 0, w
  // 64, period 64, left 0, W 320 and offset 53, L is -53 and R is 373, which gives -1 and 5.
  const long long k0 = -floor_div(x + w - 1 - L, P);
  const long long k1 = floor_div(R - 1 - x, P);
  if (k1 < k0 || k1 - k0 + 1 > kMaxPieces) return;
  // There is room for two pieces per copy, since a tile wider than the picture can reach into both
  // margins.
  struct Piece {
    int x, w, u;
  } pieces[2 * kMaxPieces];
  int n = 0;
  for (long long k = k0; k <= k1; ++k) {
    const long long s = x + k * P;
    const long long spans[2][2] = {{L, left}, {left + W, R}};
    for (const auto& m : spans) {
      // Clips the copy to the margin and moves u by what was cut off. In the example copy -1
      // starts at -64, so its piece starts at -53, is 53 wide and begins at u + 11.
      const long long a = s > m[0] ? s : m[0];
      const long long b = s + w < m[1] ? s + w : m[1];
      if (b <= a) continue;
      pieces[n++] = Piece{int(a), int(b - a), int(u + (a - s))};
    }
  }
  if (n > kMaxPieces) return;
  int hl = 0, hr = 0;
  draw_area_host_x_bounds(&hl, &hr);
  // Packs the current drawing state in the bit layout of the GPU's texture page word.
  const int page = texpage_x | texpage_y << 4 | semi_transparency << 5 | texpage_colors << 7;
  for (int i = 0; i < n; ++i) {
    const Piece& p = pieces[i];
    if (p.w <= 0 || h <= 0) continue;
    // A piece that crosses the host bounds is left out whole, not clipped.
    if (p.x < hl || p.x + p.w - 1 > hr) continue;
    if (y + h <= draw_area_top || y > draw_area_bottom) continue;
    gr_draw_textured_rect(p.x, y, p.w, h, p.u, v, clut_x, clut_y, page);
  }
}

}  // extern "C"
