// Widescreen engine core: configuration, the x margin, the frame-by-frame
// decision between a wide and a plain 4:3 picture, precise n-clip
// activation, the debug record, and the split-screen trace behind the
// netplay local viewport.
//
// State owned here (emulation thread only, process lifetime): the mode and
// target aspect with the stretch ratio derived from them, the gate and guard
// settings, the activity stamps (frame numbers, compared by 32-bit unsigned
// age so that wrap-around ages stay large), the per-frame movie cache, and
// the split trace with its two half ages.
// Invariants: ws_xnum/ws_xden is 1/1 outside stretch mode and reduced
// otherwise; ages saturate at 255; the movie test runs at most once a frame.
#include <climits>
#include <cstdint>
#include <cstring>

#include "core/util/env_switch.h"
#include "core/hooks/session_hooks.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "gpu/widescreen/gpu_ws_inputs.h"
#include "gpu/widescreen/ws_prepass.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_disp_w.h"
#include "gpu/widescreen/ws_guest_peek.h"

extern "C" {
int ws_mode = 0;
int ws_xnum = 1;
int ws_xden = 1;
int ws_hud_sprt = 0;
int ws_local_viewport_cfg = 0;
int ws_precise_nclip_cfg = 0;
uint32_t ws_last_3d_stamp = static_cast<uint32_t>(-1000);
}

namespace {

// As an unsigned stamp this gives an age of 1000 at frame 0, beyond the 45, 6 and 2 frame windows
// tested below, so nothing counts as recent at start.
constexpr uint32_t kNever = static_cast<uint32_t>(-1000);

int ws_cfg_num = 4, ws_cfg_den = 3;
uint32_t ws_anchor_addr = 0;
int ws_full_2d = 0;
int ws_gte_game_mode_cfg = 0;
uint32_t ws_gameplay_state_addr = 0;
uint32_t ws_gameplay_state_values[WS_GAMEPLAY_GATE_CAPACITY];
int ws_gameplay_state_value_count = 0;
int ws_margin_override = -1;
int ws_cull_guard_pixels = 0;
int ws_activation_guard_pixels = 0;
int ws_local_viewport_slot = 0;

uint32_t ws_gte_frame = static_cast<uint32_t>(-1);
uint32_t ws_gte_count = 0, ws_gte_prev_verts = 0;
uint32_t ws_last_gte_stamp = kNever;
// The sust stamps move only when the threshold was also reached in the frame before, so a single
// busy frame leaves them alone.
uint32_t ws_last_world3d_stamp = kNever, ws_sust_world3d_stamp = kNever;
uint32_t ws_last_tag_stamp = kNever;
uint32_t ws_ovh_frame = static_cast<uint32_t>(-1);
uint32_t ws_ovh_count = 0, ws_ovh_prev = 0;
uint32_t ws_last_ovh_stamp = kNever, ws_sust_ovh_stamp = kNever;
uint32_t s_ws_fmv_frame_cache = static_cast<uint32_t>(-1);
int s_ws_fmv_cached = 0;
// -1 until the environment switch is read, then its answer as 0 or 1.
int s_force_2d = -1;

// What one frame's draw areas showed: whether a left and a right half were seen, and the picture
// size they were judged against. A w of 0 means that no draw area passed the tests.
struct SplitTrace {
  uint8_t left, right;
  int16_t w, h;
};
SplitTrace split_trace_this{}, split_trace_last{};
int16_t split_recent_display_w = 0, split_recent_display_h = 0;
// Vblanks since each half was last seen; 255 stands for long ago or not at all.
uint8_t split_recent_left_age = 255, split_recent_right_age = 255;

inline uint32_t frame_now() { return static_cast<uint32_t>(s_frame_count); }
inline uint32_t age(uint32_t stamp) { return frame_now() - stamp; }

bool force_2d() {
  if (s_force_2d < 0) s_force_2d = env_switch_is_one("PSX_WS_FORCE_2D");
  return s_force_2d != 0;
}

int gcd(int a, int b) {
  while (b != 0) {
    const int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

int clamp_guard(int v) { return v < 0 ? 0 : v > 256 ? 256 : v; }

// Cross-multiplied in 64 bits to avoid division and overflow. 16:9 gives 36 < 48, so true; exactly
// 4:3 gives 12 < 12, so false.
bool wider_than_43() { return 4LL * ws_cfg_den < 3LL * ws_cfg_num; }

bool gate_configured() { return ws_gameplay_state_addr != 0 && ws_gameplay_state_value_count != 0; }

// Compares one whole guest word with the configured values; an empty list matches nothing, which
// is why callers ask gate_configured first.
bool gate_matches() {
  const uint32_t w = ws_peek::word(ws_gameplay_state_addr);
  for (int i = 0; i < ws_gameplay_state_value_count; ++i)
    if (ws_gameplay_state_values[i] == w) return true;
  return false;
}

// The first caller in a frame decides for the whole frame: a display mode change later in that
// frame is seen only in the next one.
int movie_test() {
  const uint32_t f = frame_now();
  if (s_ws_fmv_frame_cache != f) {
    GpuDisplayInfo info;
    gpu_get_display_info(&info);
    s_ws_fmv_cached = (info.depth24 || mdec_recently_active(30)) ? 1 : 0;
    s_ws_fmv_frame_cache = f;
  }
  return s_ws_fmv_cached;
}

// Feeds the debug record only. A configured gate decides alone; the other signs are looked at only
// without one.
bool game_mode_now() {
  if (gate_configured()) return gate_matches();
  return force_2d() || ws_full_2d || (ws_gte_game_mode_cfg && age(ws_last_gte_stamp) <= 45) ||
         age(ws_last_tag_stamp) < 3;
}

// The activation margin for a margin m that applies.
int activation_of(int m) {
  // Without a margin the activation guard is not added either, so a plain 4:3 picture gets 0 and
  // not the bare guard.
  if (m < 1) return 0;
  const long long a = static_cast<long long>(m) + ws_activation_guard_pixels;
  return a > INT_MAX ? INT_MAX : static_cast<int>(a);
}

// Split screen: the base width the display registers give, before the 640
// clamp (0 becomes 4).
int split_base_width() {
  using namespace gpu_core;
  // Indexed by the two low bits of hres1: the width used when the display range is empty, and the
  // divider that turns the range into pixels.
  static constexpr int kWidth[4] = {256, 320, 512, 640};
  static constexpr int kDivider[4] = {10, 8, 5, 4};
  const bool range = h_display_x1 < h_display_x2;
  int b;
  if (hres2) {
    b = range ? ((h_display_x2 - h_display_x1) / 7 + 2) & ~3 : 368;
  } else {
    const int h = hres1 & 3;
    // Adding 2 and masking rounds to a multiple of 4. A range of 2560 with divider 8 gives 320,
    // then 322 & ~3 = 320.
    b = range ? ((h_display_x2 - h_display_x1) / kDivider[h] + 2) & ~3 : kWidth[h];
  }
  return b == 0 ? 4 : b;
}

// Displayed lines, doubled when interlaced; an empty or reversed range counts as 240. Both ends
// are clamped to the same window, so a range wholly outside it gives 0 (260..300 without PAL
// becomes 256..256), which the split trace then rejects as too low.
int split_height() {
  using namespace gpu_core;
  if (v_display_y1 >= v_display_y2) return 240;
  const bool pal = video_mode != 0;
  const int lo = pal ? 20 : 16, hi = pal ? 308 : 256;
  const int y1 = v_display_y1 < lo ? lo : v_display_y1 > hi ? hi : v_display_y1;
  const int y2 = v_display_y2 < lo ? lo : v_display_y2 > hi ? hi : v_display_y2;
  int h = y2 - y1;
  if (h < 0) h = 0;
  return vertical_interlace ? 2 * h : h;
}

}  // namespace

extern "C" {

// Stores the aspect, replacing a non-positive num or den by its 4:3 value, and derives the squash
// ratio. In mode 1, 16:9 gives p = 36 and q = 48, divided by 12 to 3/4. An aspect of 4:3 reduces
// to 1/1, which the rest of the engine reads as no stretch.
void gpu_ws_configure(int num, int den, uint32_t anchor_addr, int hud_sprt, int mode) {
  ws_mode = mode;
  ws_cfg_num = num <= 0 ? 4 : num;
  ws_cfg_den = den <= 0 ? 3 : den;
  if (mode == 1) {
    // 4·den and 3·num stay far below INT_MAX for any aspect a screen has;
    // larger ones are clamped so the reduction cannot overflow.
    const long long p0 = 4LL * ws_cfg_den, q0 = 3LL * ws_cfg_num;
    const int p = static_cast<int>(p0 > INT_MAX ? INT_MAX : p0);
    const int q = static_cast<int>(q0 > INT_MAX ? INT_MAX : q0);
    const int g = gcd(p, q);
    ws_xnum = p / g;
    ws_xden = q / g;
  } else {
    ws_xnum = 1;
    ws_xden = 1;
  }
  ws_anchor_addr = anchor_addr;
  ws_hud_sprt = hud_sprt != 0;
  ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int on) { ws_full_2d = on != 0; }
void gpu_ws_set_gte_game_mode(int on) { ws_gte_game_mode_cfg = on != 0; }
int gpu_ws_gte_game_mode(void) { return ws_gte_game_mode_cfg; }
// Precise-coordinate tracking itself is switched by its own module once it
// exists; the engine keeps the wish and answers the GTE's query.
void gpu_ws_set_precise_nclip(int on) { ws_precise_nclip_cfg = on != 0; }

// An address of 0, a null list or a count below 1 leaves the gate unconfigured. Values beyond the
// capacity are dropped, which also keeps the copy inside the array.
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int count) {
  ws_gameplay_state_addr = addr;
  if (count < 0 || values == nullptr) count = 0;
  if (count > WS_GAMEPLAY_GATE_CAPACITY) count = WS_GAMEPLAY_GATE_CAPACITY;
  if (count > 0) std::memcpy(ws_gameplay_state_values, values, sizeof(uint32_t) * count);
  ws_gameplay_state_value_count = count;
}

// A negative margin removes the override. 0 is a real override: ws_margin_applies then reports a
// margin of 0 as applying, whatever the mode.
void gpu_ws_set_margin_override(int margin) { ws_margin_override = margin; }
void gpu_ws_set_cull_guard_pixels(int pixels) { ws_cull_guard_pixels = clamp_guard(pixels); }
void gpu_ws_set_activation_guard_pixels(int pixels) {
  ws_activation_guard_pixels = clamp_guard(pixels);
}

void gpu_ws_get_aspect(int* num, int* den) {
  if (num) *num = ws_cfg_num;
  if (den) *den = ws_cfg_den;
}

int gpu_ws_cull_guard_pixels(void) { return ws_cull_guard_pixels; }

// Makes the next force_2d call read the environment again.
void gpu_ws_reload_env(void) { s_force_2d = -1; }

// 1 asks for the plain 4:3 picture, 0 for the wide one. With a gate its match is required; without
// one, a 2D switch, recent GTE work or a recent sprite tag must speak for the wide picture. Even
// then a movie turns it back to 4:3, since each path to the wide picture ends in movie_test.
int gpu_ws_present_native_43(void) {
  if (ws_mode == 0) return 0;
  const bool wide2d = ws_full_2d || force_2d();
  if (gate_configured()) {
    if (!gate_matches()) return 1;
    // A gate match alone is not enough: unless a 2D switch or the GTE game mode is on, polygons
    // must have overhung the screen in two successive frames, the last at most 6 frames ago.
    if (!wide2d && !ws_gte_game_mode_cfg && age(ws_sust_ovh_stamp) > 6) return 1;
  } else if (wide2d) {
  } else if (ws_gte_game_mode_cfg && age(ws_last_gte_stamp) <= 45) {
  } else if (age(ws_last_tag_stamp) <= 2) {
    if (!ws_gte_game_mode_cfg && age(ws_sust_ovh_stamp) > 6) return 1;
  } else {
    return 1;
  }
  return movie_test();
}

// Picks the margin by precedence: override, native wide, then stretch. *m is written on every
// path, with 0 when the result is 0, so callers may use it without testing the result. Only the
// stretch case asks gpu_ws_present_native_43; native wide keeps its margin during a 4:3 picture.
int ws_margin_applies(int* m) {
  int v;
  if (ws_margin_override >= 0) {
    v = ws_margin_override;
  } else if (ws_mode == 2 && wider_than_43()) {
    int extra_half = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &extra_half)) {
      v = extra_half + ws_cull_guard_pixels;
    } else {
      const long long num = ws_cfg_num, den = ws_cfg_den;
      // Half of the extra width, rounded to nearest by the 4 * den term. For 16:9 and a width of
      // 320: (36 + 12 * 320) / 72 = 53 columns a side, before the guard.
      v = static_cast<int>((4 * den + (3 * num - 4 * den) * ws_disp_w()) / (8 * den)) +
          ws_cull_guard_pixels;
    }
  } else if (ws_xnum == ws_xden || gpu_ws_present_native_43()) {
    *m = 0;
    return 0;
  } else {
    // The columns a side that the squash uncovers on a 320-wide picture, rounded. For 3/4: (1 *
    // 160 + 1) / 3 = 53, the same as native wide gives at that width.
    v = static_cast<int>(((static_cast<long long>(ws_xden) - ws_xnum) * 160 + ws_xnum / 2) /
                         ws_xnum) +
        ws_cull_guard_pixels;
  }
  *m = v;
  return 1;
}

int psx_ws_x_margin(void) {
  int m;
  ws_margin_applies(&m);
  return m;
}

int psx_ws_activation_margin(void) {
  int m;
  return ws_margin_applies(&m) ? activation_of(m) : 0;
}

int gpu_ws_precise_nclip_enabled(void) {
  if (!ws_precise_nclip_cfg || ws_xnum == ws_xden) return 0;
  if (ws_mode == 0) return 1;
  return gpu_ws_present_native_43() ? 0 : 1;
}

// Adds up the vertices projected in a frame and stamps the frame once 48 are reached. The first
// call of a new frame moves the old total to ws_gte_prev_verts, or 0 if a frame without calls lay
// between.
void psx_ws_note_gte_project(int count) {
  const uint32_t f = frame_now();
  if (ws_gte_frame != f) {
    ws_gte_prev_verts = ws_gte_frame == f - 1 ? ws_gte_count : 0;
    ws_gte_count = 0;
    ws_gte_frame = f;
  }
  ws_gte_count += static_cast<uint32_t>(count);
  if (ws_gte_count < 48) {
    // Starting takes 48 vertices in a frame, staying takes 3: while the stamp is at most 45 frames
    // old, a light scene renews it and does not fall back to 4:3.
    if (ws_gte_game_mode_cfg && age(ws_last_gte_stamp) <= 45 && ws_gte_count > 2)
      ws_last_gte_stamp = f;
    return;
  }
  if (ws_gte_game_mode_cfg) ws_last_gte_stamp = f;
  if (ws_last_world3d_stamp == f) return;
  if (ws_last_world3d_stamp == f - 1) ws_sust_world3d_stamp = f;
  ws_last_world3d_stamp = f;
}

// The fourth call in a frame stamps it. If frames 10 and 11 both get there, the sustained stamp
// becomes 11 and passes the 6-frame test up to frame 17.
void ws_note_overhang(void) {
  const uint32_t f = frame_now();
  if (ws_ovh_frame != f) {
    ws_ovh_prev = ws_ovh_frame == f - 1 ? ws_ovh_count : 0;
    ws_ovh_count = 1;
    ws_ovh_frame = f;
    return;
  }
  ++ws_ovh_count;
  if (ws_ovh_count > 3 && ws_last_ovh_stamp != f) {
    if (ws_last_ovh_stamp == f - 1) ws_sust_ovh_stamp = f;
    ws_last_ovh_stamp = f;
  }
}

void ws_fmv_cache_reset(void) {
  s_ws_fmv_frame_cache = static_cast<uint32_t>(-1);
  s_ws_fmv_cached = 0;
}

void gpu_ws_get_debug(GpuWsDebug* out) {
  if (out == nullptr) return;
  *out = GpuWsDebug{};
  int m;
  ws_margin_applies(&m);
  // Tells of the stretch ratio alone: in native-wide mode the ratio is 1/1, so configured and
  // active are both 0 there.
  out->configured = ws_xnum != ws_xden;
  out->present_native_43 = gpu_ws_present_native_43();
  out->active = out->configured && !out->present_native_43;
  out->game_mode = game_mode_now();
  out->x_margin = m;
  out->activation_margin = activation_of(m);
  out->squash[0] = ws_xnum;
  out->squash[1] = ws_xden;
  out->mode = ws_mode;
  out->nw_extra = ws_nw_extra();
  out->cur_frame = s_frame_count;
  out->last_tag_frame = static_cast<int32_t>(ws_last_tag_stamp);
  out->last_3d_frame = static_cast<int32_t>(ws_last_3d_stamp);
  // The total of the last completed count, as the current frame's is still growing. The world3d
  // and ovh frames below are the sustained stamps, and -1000 means not yet.
  out->gte_verts = static_cast<int32_t>(ws_gte_prev_verts);
  out->last_world3d_frame = static_cast<int32_t>(ws_sust_world3d_stamp);
  out->ovh_prims = static_cast<int32_t>(ws_ovh_prev);
  out->last_ovh_frame = static_cast<int32_t>(ws_sust_ovh_stamp);
  out->ot_rank = gp0_ot_rank;
  out->auto_ui_dense = gpu_ws_prepass_dense();
  out->auto_ui_configured = ws_auto_ui_squash;
  out->candidates = ws_auto_ui_candidate_count;
  out->transforms = ws_auto_ui_transform_count;
  ws_aspect_cone_fill_debug(out);
}

// ---- Split-screen detection and the netplay local viewport

void split_trace_note_draw_area(void) {
  using namespace gpu_core;
  // The register tests first: they decide without the width's division.
  if (display_depth || display_disabled || !(draw_area_left < draw_area_right) ||
      !(draw_area_top < draw_area_bottom))
    return;
  // The unclamped width b serves the range tests, while a, at most 640, is the width the halves
  // are measured on.
  const int b = split_base_width();
  const int a = b < 640 ? b : 640;
  const int height = split_height();
  const int h = height < 512 ? height : 512;
  if (b < 256 || height < 128 || (a & 1) || display_area_x + a > 1024 ||
      display_area_y + h > 512)
    return;
  // Halves seen at another picture size in this frame are dropped, so that two different pictures
  // cannot make up one split screen.
  if (split_trace_this.w != 0 && (split_trace_this.w != a || split_trace_this.h != h)) {
    split_trace_this.left = 0;
    split_trace_this.right = 0;
  }
  split_trace_this.w = static_cast<int16_t>(a);
  split_trace_this.h = static_cast<int16_t>(h);
  // Tolerance in pixels around the screen's edges and middle. For a picture 320 wide at x 0, m is
  // 10 and o is 160: a left half starts at 10 or less and ends in 149..169, a right half starts in
  // 150..170 and ends at 309 or more. A full-width area 0..319 sets neither.
  const int m = b < 288 ? 8 : a / 32;
  const int o = display_area_x + a / 2;
  if (draw_area_left <= display_area_x + m && draw_area_right >= o - 1 - m &&
      draw_area_right <= o - 1 + m)
    split_trace_this.left = 1;
  if (draw_area_left >= o - m && draw_area_left <= o + m &&
      draw_area_right >= display_area_x + a - 1 - m)
    split_trace_this.right = 1;
}

// Must run once per vblank, after the frame's draw areas were noted. A seen half gets age 0, an
// unseen one grows older, and a new picture size makes both old first. A frame without a usable
// draw area keeps the remembered size and only ages the halves.
void split_trace_vblank(void) {
  split_trace_last = split_trace_this;
  auto grow = [](uint8_t& age_) {
    // Stops at 255: wrapping to 0 would make a long-gone half look fresh.
    if (age_ != 255) ++age_;
  };
  const SplitTrace& t = split_trace_this;
  if (t.w != 0 && (t.w != split_recent_display_w || t.h != split_recent_display_h)) {
    split_recent_left_age = 255;
    split_recent_right_age = 255;
    split_recent_display_w = t.w;
    split_recent_display_h = t.h;
    if (t.left) split_recent_left_age = 0;
  } else if (t.left) {
    split_recent_left_age = 0;
  } else {
    grow(split_recent_left_age);
  }
  if (t.right)
    split_recent_right_age = 0;
  else
    grow(split_recent_right_age);
  split_trace_this = SplitTrace{};
}

void split_trace_reset(void) {
  split_trace_this = SplitTrace{};
  split_trace_last = SplitTrace{};
  split_recent_left_age = 255;
  split_recent_right_age = 255;
  split_recent_display_w = 0;
  split_recent_display_h = 0;
}

// Each half may go unseen for 8 vblanks, so a game that redraws its halves less often than every
// vblank, or in turn, still counts as split.
int gpu_last_frame_vertical_split_screen(void) {
  return split_recent_left_age <= 8 && split_recent_right_age <= 8;
}

void gpu_vertical_split_debug(int* active, int* left_age, int* right_age) {
  if (active) *active = split_recent_left_age < 9 && split_recent_right_age < 9;
  if (left_age) *left_age = split_recent_left_age;
  if (right_age) *right_age = split_recent_right_age;
}

void gpu_ws_set_netplay_local_viewport(int on, int slot) {
  ws_local_viewport_cfg = on != 0;
  // The remembered width is filled only while the viewport is off; kept across the switch, it
  // would stand for the full display where the half is wanted.
  ws_disp_w_forget();
  ws_local_viewport_slot = slot == 1 ? 1 : 0;
  ws_nw_sync_target();
}

// Finds the local player's half and how far it can be widened. Early failures write nothing, but
// the last test comes after the outputs are written, so callers must go by the result and not by
// the values.
int ws_local_viewport_layout(int* x, int* half_w, int* wide_w, int* extra_half) {
  if (!ws_local_viewport_cfg || ws_mode != 2 || !wider_than_43() ||
      !gpu_last_frame_vertical_split_screen())
    return 0;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  const int W = info.width, H = info.height;
  if (info.disabled || info.depth24 || W < 2 || H == 0 || (W & 1)) return 0;
  const long long num = ws_cfg_num, den = ws_cfg_den;
  // The width that fills the target aspect at this height, rounded. For 16:9, 320x240: t = 427,
  // half = 160, extra = 267, so 133 columns are added on each side and the wide half is 426.
  const int t = static_cast<int>((num * H + den / 2) / den);
  const int half = W / 2;
  const int extra = (t > half ? t : half) - half;
  const int eh = extra / 2;
  if (x) *x = info.display_x + (ws_local_viewport_slot == 1 ? half : 0);
  if (half_w) *half_w = half;
  if (wide_w) *wide_w = half + 2 * eh;
  if (extra_half) *extra_half = eh;
  // An extra of 1 cannot be shared between two sides, so it counts as no widening.
  return extra > 1;
}

int gpu_ws_netplay_local_viewport_width(void) {
  int wide = 0;
  return ws_local_viewport_layout(nullptr, nullptr, &wide, nullptr) ? wide : 0;
}

// 0 is also a valid base for the left half at display x 0, so it does not by itself mean that the
// viewport is off.
int gpu_ws_netplay_local_viewport_base_x(void) {
  int x = 0;
  return ws_local_viewport_layout(&x, nullptr, nullptr, nullptr) ? x : 0;
}

uint32_t ws_anchor_address(void) { return ws_anchor_addr; }
void ws_note_sprite_tag(void) { ws_last_tag_stamp = frame_now(); }

int ws_disp_w_memo = -1;

int ws_disp_w(void) { return ws_disp_w_inline(); }

int ws_disp_w_slow(void) {
  // The local viewport applies only while configured.
  int half = 0;
  if (ws_local_viewport_cfg && ws_local_viewport_layout(nullptr, &half, nullptr, nullptr)) return half;
  const int width = gpu_display_width();
  const int w = width == 0 ? 320 : width;
  // Not remembered while the viewport is configured, because the split ages can change the answer
  // from one vblank to the next.
  if (!ws_local_viewport_cfg) ws_disp_w_memo = w;
  return w;
}

int ws_local_viewport_draw_target(int* x) {
  int lx = 0, half = 0;
  if (!ws_local_viewport_layout(&lx, &half, nullptr, nullptr)) return 0;
  GpuDisplayInfo info;
  gpu_get_display_info(&info);
  if (info.width < 2 || info.height < 1) return 0;
  using namespace gpu_core;
  // An overlap test, not containment: draw area edges are inclusive, the half's ends exclusive.
  // With the half at 160..319, a full-width area 0..319 also matches.
  if (draw_area_right >= lx && draw_area_left < lx + half && draw_area_bottom >= info.display_y &&
      draw_area_top < info.display_y + info.height) {
    if (x) *x = lx;
    return 1;
  }
  return 0;
}

}  // extern "C"
