// Rewind history and strip (see psx_rewind.h).
#include "ui/psx_rewind.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/gte/gte.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/psx_scheduler.h"
#include "core/hooks/session_hooks.h"
#include "devices/cdrom/cdrom_ext.h"
#include "devices/cdrom/mdec.h"
#include "gpu/shared/gpu_interface.h"
#include "host/frame/game_speed.h"
#include "host/bindings/host_keymap.h"
#include "ui/boot_state.h"
#include "ui/host_osd.h"
#include "ui/rbe_snap_ring.h"
#include "ui/savestate.h"

namespace {

// Keeps a bounded history of machine snapshots with thumbnails and shows it as a strip to browse
// and load from. psx_rewind_note_frame counts frames and marks a capture due; psx_rewind_poll,
// which is handed the CPU, later performs that capture or a pending load. The ring holds the
// states by tick, while s_ticks and s_thumbs hold tick and picture at matching indices, oldest
// first, so cuts must hit all three. Input functions change only the selection, flags and timers.
// psx_rewind_present_tick moves the slide, and the panel is redrawn only when marked dirty.
// Nothing is captured until psx_rewind_configure has succeeded.
constexpr int kW = PSX_REWIND_STRIP_W, kH = PSX_REWIND_STRIP_H;
constexpr int kTW = SAVESTATE_THUMB_W, kTH = SAVESTATE_THUMB_H;
constexpr size_t kThumbPixels = size_t(kTW) * kTH;
constexpr size_t kRecordWords = 1 + kThumbPixels;  // tick, then the pixels
// Stands for "no tick": before the first capture, and for an index outside the history.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr float kSlideMs = 180.0f;
constexpr uint32_t kRepeatFirstMs = 280, kRepeatNextMs = 70;
constexpr int kRewindHotkey = 5;

// ---- Settings
int s_enabled = -1, s_enabled_pref = -1;
// The _pref values hold what the setters asked for, -1 until then; resolve() falls back on them
// when the environment gives nothing.
int s_interval = 15, s_interval_pref = -1;
int s_fmv_interval = 4;
int s_depth = 50, s_depth_pref = -1;

// ---- History
RbeSnapRing* s_ring = nullptr;
// Strictly ascending, since the frame counter only goes back in load(), which drops the later
// entries.
uint32_t* s_ticks = nullptr;
uint32_t* s_thumbs = nullptr;  // depth records of kRecordWords
int s_count = 0, s_sel = 0;
uint32_t s_frame = 0;
uint32_t s_last_capture_frame = kNone;
// Stays set until a capture succeeds, a load replaces the state or the history is reset.
int s_capture_due = 0;
uint32_t s_bios = 0, s_entry = 0;
int s_configured = 0;

// ---- Strip
int s_open = 0;
float s_slide = 0.0f;
// 1 slides in, -1 slides out, 0 is at rest.
int s_anim_dir = 0;
// 0 means the clock has not started; the next present tick fills it in.
uint32_t s_anim_t0 = 0;
int s_hover = -1;
int s_load_pending = 0;
uint32_t s_load_tick = 0;
// Button levels of the previous call, so that a held button counts as one press.
int s_left_was = 0, s_right_was = 0, s_acc_was = 0, s_can_was = 0;
int s_rep_dir = 0;
uint32_t s_rep_next = 0;
uint32_t s_panel[kW * kH];
int s_panel_dirty = 1;

// A plain 5 x 7 upper-case font for space..'Z', one byte per column (bit 0
// top), turned into FONT8's 8 x 8 rows (bit k lights column k) at compile
// time with one blank column on the left.
constexpr uint8_t kCols[59][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x56, 0x20, 0x50}, {0x00, 0x00, 0x07, 0x00, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x2A, 0x1C, 0x7F, 0x1C, 0x2A}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x50, 0x30, 0x00, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x60, 0x60, 0x00, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x42, 0x61, 0x51, 0x49, 0x46}, {0x21, 0x41, 0x45, 0x4B, 0x31}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x30}, {0x01, 0x71, 0x09, 0x05, 0x03},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x06, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x36, 0x36, 0x00, 0x00},
    {0x00, 0x56, 0x36, 0x00, 0x00}, {0x08, 0x14, 0x22, 0x41, 0x00}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x51, 0x09, 0x06}, {0x32, 0x49, 0x79, 0x41, 0x3E},
    {0x7E, 0x11, 0x11, 0x11, 0x7E}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x22, 0x1C}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x49, 0x49, 0x7A}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x0C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x46, 0x49, 0x49, 0x49, 0x31}, {0x01, 0x01, 0x7F, 0x01, 0x01}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x07, 0x08, 0x70, 0x08, 0x07}, {0x61, 0x51, 0x49, 0x45, 0x43},
};

constexpr std::array<uint8_t, 59 * 8> make_font8() {
  std::array<uint8_t, 59 * 8> f{};
  for (int g = 0; g < 59; ++g)
    for (int r = 0; r < 8; ++r) {
      uint8_t row = 0;
      // Bit r of column c becomes bit c + 1 of row r: column 0 lands in bit 1 and column 4 in bit
      // 5, which leaves bit 0 blank as spacing.
      for (int c = 0; c < 5; ++c)
        if (kCols[g][c] & (1u << r)) row = uint8_t(row | (1u << (c + 1)));
      f[size_t(g * 8 + r)] = row;
    }
  return f;
}
constexpr std::array<uint8_t, 59 * 8> FONT8 = make_font8();

// ---- Settings resolution

// Text that is not a whole number reads as 0.
int parse_int(const char* s) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  // Only text without leading digits ends here; "12x" still gives 12. The limits below keep the
  // narrowing to int from overflowing.
  if (end == s) return 0;
  if (v > 100000) return 100000;
  if (v < -100000) return -100000;
  return int(v);
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to empty text counts as unset.
  return (v && *v) ? v : nullptr;
}

// Nearest of the allowed values, ties to the smaller one.
int snap(int v, const int* allowed, int n) {
  int best = allowed[0];
  for (int i = 1; i < n; ++i) {
    const int d_best = v > best ? v - best : best - v;
    const int d = v > allowed[i] ? v - allowed[i] : allowed[i] - v;
    // The strict comparison keeps the earlier entry on a tie, which is the smaller one because the
    // tables ascend: 6 is 2 away from both 4 and 8 and gives 4.
    if (d < d_best) best = allowed[i];
  }
  return best;
}

// s_enabled doubles as the "already resolved" mark for all four settings, so the environment is
// read once until psx_rewind_forget_settings. Each value comes from the environment first, then
// from the setter's preference where there is one, then from the default.
void resolve() {
  if (s_enabled >= 0) return;
  // Just the exact text "0" switches rewind off; other non-empty text switches it on.
  if (const char* e = env("PSX_REWIND")) s_enabled = std::strcmp(e, "0") != 0;
  else s_enabled = s_enabled_pref > 0 ? 1 : 0;
  if (const char* e = env("PSX_REWIND_INTERVAL")) s_interval = psx_rewind_snap_interval(parse_int(e));
  else s_interval = s_interval_pref > 0 ? s_interval_pref : 15;
  if (const char* e = env("PSX_REWIND_FMV_INTERVAL")) s_fmv_interval = psx_rewind_limit_fmv_interval(parse_int(e));
  else s_fmv_interval = 4;
  if (const char* e = env("PSX_REWIND_DEPTH")) s_depth = psx_rewind_snap_depth(parse_int(e));
  else s_depth = s_depth_pref > 0 ? s_depth_pref : 50;
}

bool active() {
  resolve();
  return s_enabled == 1 && s_configured && s_ring;
}

// Pointers are nulled after release, so this may run again or after a partly failed allocation.
// s_configured is left to the caller.
void free_history() {
  rbe_snap_ring_destroy(s_ring);
  s_ring = nullptr;
  std::free(s_ticks);
  s_ticks = nullptr;
  std::free(s_thumbs);
  s_thumbs = nullptr;
  s_count = 0;
  s_sel = 0;
}

// The + 1 steps over the tick word at the start of the record.
uint32_t* thumb_of(int e) { return s_thumbs + size_t(e) * kRecordWords + 1; }

void start_anim(int dir) {
  s_anim_dir = dir;
  s_anim_t0 = 0;
}

// s_slide is left alone, so the strip stays visible while it slides out, yet with s_open cleared
// it takes no more input and frames are counted again.
void close_strip() {
  if (!s_open) return;
  s_open = 0;
  s_hover = -1;
  s_rep_dir = 0;
  start_anim(-1);
}

void set_sel(int i) {
  if (s_count <= 0) i = 0;
  else if (i < 0) i = 0;
  else if (i >= s_count) i = s_count - 1;
  if (i != s_sel) s_panel_dirty = 1;
  s_sel = i;
}

// ---- Capture and load

void take_thumb(uint32_t* px) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  if (info.disabled) std::memset(px, 0, kThumbPixels * 4);
  else savestate_sample_thumb(px);
}

// The ring is saved before the arrays change, so a refused save leaves the strip as it was and the
// capture still due. cpu must not be null; psx_rewind_poll checks that.
void capture(CPUState* cpu, uint32_t hint) {
  const uint32_t pc = savestate_pick_resume_pc(cpu, hint);
  if (pc == 0) {  // stays due: the next safe point tries again
    psx_want_polls();
    return;
  }
  gte_canonicalize_cpu_state(cpu);  // as a load leaves it (see savestate.cpp)
  // The resume pc goes into a copy, so the running CPU keeps its own pc.
  CPUState copy = *cpu;
  copy.pc = pc;
  const uint32_t tick = s_frame;
  BootStateSnapArgs args{&copy, s_bios, s_entry, 0, 0};
  const RbeSnapCallbacks cb{&args, boot_state_snap_save, nullptr};
  if (!rbe_snap_ring_save(s_ring, tick, &cb)) return;
  int at = -1;
  for (int e = 0; e < s_count; ++e)
    if (s_ticks[e] == tick) at = e;
  if (at < 0) {
    // A full history drops its oldest entry by shifting the rest down: with 50 entries, 49 move,
    // the count falls to 49 and the new one takes index 49.
    if (s_count >= s_depth) {
      std::memmove(s_ticks, s_ticks + 1, size_t(s_count - 1) * sizeof *s_ticks);
      std::memmove(s_thumbs, s_thumbs + kRecordWords, size_t(s_count - 1) * kRecordWords * 4);
      --s_count;
    }
    at = s_count++;
    s_ticks[at] = tick;
    // Captures run only while the strip is closed, so this never moves a selection the user is
    // looking at.
    s_sel = at;
  }
  s_thumbs[size_t(at) * kRecordWords] = tick;
  take_thumb(thumb_of(at));
  s_panel_dirty = 1;
  s_capture_due = 0;
  s_last_capture_frame = tick;
}

// The pending flag is cleared first, so a refused load is not tried again on every poll. The
// checks that need no state come before the machine is touched.
void load(CPUState* cpu) {
  s_load_pending = 0;
  close_strip();
  if (!cpu) return;
  if (!psx_hle_scheduler_enabled()) {
    std::fputs("tarnwheel: rewind load needs HLE scheduler\n", stderr);
    return;
  }
  const uint32_t tick = s_load_tick;
  uint64_t size = 0;
  const uint8_t* data = rbe_snap_ring_peek(s_ring, tick, &size);
  if (!data) return;
  // A refused container leaves the machine as it was; the history is only
  // cut once the state is in.
  if (boot_state_load_buffer(data, size_t(size), s_bios, s_entry, cpu) != 1) return;
  if (!savestate_resume_pc_usable(cpu->pc)) return;
  // Snapshots after the loaded tick belong to a course of play that is being replaced. The ring
  // and the arrays are cut at the same tick to stay in step.
  rbe_snap_ring_drop_after(s_ring, tick);
  int n = 0;
  for (int e = 0; e < s_count; ++e)
    if (s_ticks[e] <= tick) {
      // Compacts in place; n never passes e, so no record is overwritten before it has been read.
      if (n != e) {
        s_ticks[n] = s_ticks[e];
        std::memcpy(s_thumbs + size_t(n) * kRecordWords, s_thumbs + size_t(e) * kRecordWords, kRecordWords * 4);
      }
      ++n;
    }
  s_count = n;
  if (s_sel >= s_count) s_sel = s_count > 0 ? s_count - 1 : 0;
  // Counting goes on from the loaded tick, which keeps later ticks above those still in the
  // history and puts the next capture a full interval away.
  s_frame = tick;
  s_last_capture_frame = tick;
  s_capture_due = 0;
  s_panel_dirty = 1;
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  psx_frontend_on_savestate_loaded();
  host_osd_push("Rewind loaded", 1200);
  // Kept last, so that history, timing and interrupts are settled before execution is sent to the
  // restored pc.
  psx_scheduler_resume_at(cpu->pc);
}

// ---- Strip image

void put(int x, int y, uint32_t c) {
  // Clips every pixel, so callers may draw thumbnails that hang over the strip's edges.
  if (x >= 0 && x < kW && y >= 0 && y < kH) s_panel[y * kW + x] = c;
}

void fill(int x, int y, int w, int h, uint32_t c) {
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) put(i, j, c);
}

// The border lies outside the given rectangle: x 260, width 120 and t 3 paint columns 257 to 382,
// leaving the picture uncovered.
void frame(int x, int y, int w, int h, int t, uint32_t c) {
  fill(x - t, y - t, w + 2 * t, t, c);
  fill(x - t, y + h, w + 2 * t, t, c);
  fill(x - t, y, t, h, c);
  fill(x + w, y, t, h, c);
}

// Each byte advances 8 pixels. Lower case is drawn as upper case and bytes without a glyph as '?',
// so a multi-byte UTF-8 character shows one '?' per byte.
void text(int x, int y, const char* s, uint32_t c) {
  for (; *s; ++s, x += 8) {
    int ch = static_cast<unsigned char>(*s);
    if (ch >= 'a' && ch <= 'z') ch -= 32;
    if (ch < ' ' || ch > 'Z') ch = '?';
    const uint8_t* g = &FONT8[size_t(ch - ' ') * 8];
    for (int r = 0; r < 8; ++r)
      for (int k = 0; k < 8; ++k)
        if (g[r] & (1u << k)) put(x + k, y + r, c);
  }
}

void thumb(int x, int y, int w, int h, const uint32_t* src) {
  // Nearest-pixel scaling: j < h and i < w keep the scaled indices below kTH and kTW, so the
  // source is never read past its end.
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) put(x + i, y + j, src[(j * kTH / h) * kTW + i * kTW / w]);
}

// The three button glyphs, centred on (cx, 163).
void glyph_cross(int cx) {
  fill(cx - 7, 161, 15, 5, 0xFFD7DCE6u);
  fill(cx - 2, 156, 5, 15, 0xFFD7DCE6u);
}
void glyph_x(int cx) {
  for (int d = -6; d <= 6; ++d)
    for (int t = -1; t <= 1; ++t) {
      put(cx + d + t, 163 + d, 0xFF5FA8FFu);
      put(cx + d + t, 163 - d, 0xFF5FA8FFu);
    }
}
void glyph_ring(int cx) {
  for (int j = -8; j <= 8; ++j)
    for (int i = -8; i <= 8; ++i) {
      const int r2 = i * i + j * j;
      // Outer radius 8, hole radius 5: along an axis, offsets 6, 7 and 8 are painted and 5 is not.
      if (r2 <= 64 && r2 > 25) put(cx + i, 163 + j, 0xFFFF6B6Bu);
    }
}

void draw_strip() {
  for (uint32_t& p : s_panel) p = 0xE0101218u;
  text(12, 8, "REWIND", 0xFFFFD24Du);
  char buf[64];
  if (s_count > 0) {
    // The position is shown counting from 1; s_sel is a valid index whenever the history is not
    // empty.
    std::snprintf(buf, sizeof buf, "%d / %u   F%u", s_sel + 1, unsigned(s_count), unsigned(s_ticks[s_sel]));
    text(120, 8, buf, 0xFFE8E8E8u);
  } else {
    text(120, 8, "NO SNAPSHOTS YET", 0xFF888888u);
  }
  glyph_cross(19);
  text(36, 159, "SEEK", 0xFFE2E5EBu);
  glyph_x(123);
  text(140, 159, "LOAD", 0xFFE2E5EBu);
  glyph_ring(223);
  text(240, 159, "CLOSE", 0xFFE2E5EBu);
  char key[32];
  host_keymap_label(kRewindHotkey, key, sizeof key);
  std::snprintf(buf, sizeof buf, "%s MENU", key[0] ? key : "F8");
  text(512, 159, buf, 0xFFAAAAAAu);
  for (int e = 0; e < s_count; ++e) {
    // Entries sit 106 pixels apart around the selected one, which is wider at 260 to 379. The left
    // neighbour starts at 154 and ends at 249; the right one is pushed on by 24 to start at 390,
    // so both gaps are 10 pixels. psx_rewind_hit_thumb repeats this layout and must change with
    // it.
    const int ax = 260 + (e - s_sel) * 106;
    // A loose bound that skips entries wholly off the strip; put() trims those partly on it.
    if (ax > kW + 24 || ax + 130 < 0) continue;
    if (e == s_sel) {
      thumb(260, 20, 120, 90, thumb_of(e));
      frame(260, 20, 120, 90, 3, 0xFFFFD24Du);
      continue;
    }
    const int x = e < s_sel ? ax : ax + 24;
    thumb(x, 28, 96, 72, thumb_of(e));
    if (e == s_hover) frame(x, 28, 96, 72, 2, 0xFF8A7330u);
    else frame(x, 28, 96, 72, 1, 0xFF3A3A3Au);
  }
  s_panel_dirty = 0;
}

// Window position to strip coordinates; false unless the strip is fully in.
bool to_strip(int x, int y, int w, int h, int* sx, int* sy) {
  if (!s_open || s_slide < 0.999f || w <= 0 || h <= 0) return false;
  // The strip spans the window's width and sits at its bottom, kH high per 480 window lines: in a
  // window 960 high it takes 2 * kH lines, and y = 960 - 2 * kH maps to row 0. This has to match
  // the placement in host_osd_draw_sdl, including the fixed height for tiny windows.
  int hs = int(int64_t(kH) * h / 480);
  if (int64_t(kH) * h < 3840) hs = kH;
  if (hs <= 0) return false;
  *sx = int(int64_t(x) * kW / w);
  *sy = int(int64_t(y - (h - hs)) * kH / hs);
  return true;
}

}  // namespace

extern "C" {

// Replaceable allocator for the tick and thumbnail arrays. They are released with std::free, so a
// replacement must return memory that std::free accepts, and zeroed like calloc's.
void* (*g_psx_rewind_calloc)(size_t, size_t) = std::calloc;

// Results are 1, 4, 8, 12 or 15. 0 counts as 1, while negative or huge values count as 60 and so
// end at 15; 13 gives 12 and 14 gives 15.
int psx_rewind_snap_interval(int v) {
  static const int allowed[] = {1, 4, 8, 12, 15};
  if (v == 0) v = 1;
  if (v < 0 || v > 60) v = 60;
  if (v >= 14) return 15;
  return snap(v, allowed, 5);
}

// Negative or too large values mean the deepest history, 200; 0 to 50 give 50. Between steps the
// nearest wins: 75 is a tie and gives 50, 76 gives 100.
int psx_rewind_snap_depth(int v) {
  static const int allowed[] = {50, 100, 150, 200};
  if (v < 0 || v > 200) v = 200;
  if (v < 4) v = 4;
  if (v <= 50) return 50;
  return snap(v, allowed, 4);
}

// Limits to 1..16 without snapping to steps; a negative value becomes 16, not 1.
int psx_rewind_limit_fmv_interval(int v) {
  if (v == 0) return 1;
  if (v < 0 || v > 16) return 16;
  return v;
}

void psx_rewind_settings(int* enabled, int* interval, int* fmv_interval, int* depth) {
  resolve();
  if (enabled) *enabled = s_enabled;
  if (interval) *interval = s_interval;
  if (fmv_interval) *fmv_interval = s_fmv_interval;
  if (depth) *depth = s_depth;
}

// Only the mark is reset; the next resolve() reads the environment again, and the setters'
// preferences survive.
void psx_rewind_forget_settings(void) { s_enabled = -1; }

void psx_rewind_set_enabled(int on) {
  s_enabled_pref = on ? 1 : 0;
  // Before settings are resolved the preference is enough, as resolve() will pick it up.
  // Afterwards the live value follows, unless the environment decides it.
  if (s_enabled >= 0 && !env("PSX_REWIND")) s_enabled = s_enabled_pref;
}

void psx_rewind_set_depth(int depth) {
  s_depth_pref = psx_rewind_snap_depth(depth);
  if (s_enabled >= 0) s_depth = s_depth_pref;
}

void psx_rewind_set_interval(int interval) {
  s_interval_pref = psx_rewind_snap_interval(interval);
  // psx_rewind_note_frame reads the interval on each counted frame, so a change applies without
  // configuring again.
  if (s_enabled >= 0) s_interval = s_interval_pref;
}

void psx_rewind_configure(uint32_t bios_checksum, uint32_t entry_pc) {
  resolve();
  if (s_enabled != 1) return;
  free_history();
  s_configured = 0;
  s_bios = bios_checksum;
  s_entry = entry_pc;
  s_ring = rbe_snap_ring_create(uint32_t(s_depth));
  s_ticks = static_cast<uint32_t*>(g_psx_rewind_calloc(size_t(s_depth), sizeof(uint32_t)));
  s_thumbs = static_cast<uint32_t*>(g_psx_rewind_calloc(size_t(s_depth) * kRecordWords, sizeof(uint32_t)));
  // One failed allocation gives up all three. Switching rewind on again is then not enough:
  // s_configured stays 0 until another configure succeeds.
  if (!s_ring || !s_ticks || !s_thumbs) {
    free_history();
    std::fputs("tarnwheel: rewind alloc failed — disabled\n", stderr);
    s_enabled = 0;
    return;
  }
  s_configured = 1;
  s_frame = 0;
  s_last_capture_frame = kNone;
  s_capture_due = 0;
  s_load_pending = 0;
  s_panel_dirty = 1;
  // The time shown is the span of a full history at the normal interval: 15 * 50 / 60 gives 12.5
  // s. Captures at the shorter FMV interval cover less.
  std::fprintf(stderr, "tarnwheel: rewind on (interval=%u fmv=%u depth=%u ~%.1fs) — F8 / GAME menu / pad hotkey\n",
               unsigned(s_interval), unsigned(s_fmv_interval), unsigned(s_depth), s_interval * s_depth / 60.0);
}

void psx_rewind_shutdown(void) {
  free_history();
  s_configured = 0;
  // Cleared directly rather than through close_strip(), so the strip vanishes without sliding out.
  s_open = 0;
  s_slide = 0.0f;
  s_anim_dir = 0;
  s_anim_t0 = 0;
  s_hover = -1;
  s_load_pending = 0;
  s_capture_due = 0;
  s_panel_dirty = 1;
}

int psx_rewind_enabled(void) { return active() ? 1 : 0; }

void psx_rewind_note_frame(void) {
  // Frames under an open strip, during netplay or with rewind off do not advance the tick.
  if (s_open || !active() || psx_netplay_active()) return;
  ++s_frame;
  uint32_t every = uint32_t(s_interval);
  // The FMV interval applies only when it is the shorter one, and then while 24-bit display,
  // recent MDEC work or an XA stream is reported.
  if (s_fmv_interval < s_interval &&
      (gpu_display_is_depth24() || mdec_recently_active(8) || cdrom_xa_stream_active()))
    every = uint32_t(s_fmv_interval);
  // The first counted frame is due at once. After that, a last capture at 30 with an interval of
  // 15 makes frame 45 due, and each later frame asks again until a capture succeeds.
  if (s_last_capture_frame == kNone || s_frame - s_last_capture_frame >= every) {
    s_capture_due = 1;
    psx_want_polls();
  }
}

void psx_rewind_poll(CPUState* cpu, uint32_t resume_pc_hint) {
  if (!active()) return;
  // A pending load goes before any capture, so the chosen snapshot cannot be pushed out of the
  // history first.
  if (s_load_pending) {
    load(cpu);
    return;
  }
  if (s_capture_due && !s_open && cpu && !psx_netplay_active()) capture(cpu, resume_pc_hint);
}

void psx_rewind_present_tick(uint64_t now_ms) {
  if (!s_anim_dir) return;
  const uint32_t now = uint32_t(now_ms);
  if (!s_anim_t0) s_anim_t0 = now ? now : 1;
  const int32_t since = int32_t(now - s_anim_t0);  // the first tick at 0 starts the clock at 1
  const float p = since > 0 ? float(since) / kSlideMs : 0.0f;
  // Eases out: fast at first, slow at the end. Halfway, at 90 ms, q is 0.5 and e is 0.75, so the
  // slide stands at 0.75 going in or 0.25 going out.
  const float q = p > 1.0f ? 0.0f : 1.0f - p;
  const float e = 1.0f - q * q;
  bool stop = p > 1.0f;
  if (s_anim_dir > 0) {
    s_slide = e;
    // Ends slightly early, after about 174 ms, and then snaps to exactly 1 so that to_strip()
    // accepts clicks.
    if (e >= 0.999f) stop = true;
    if (stop) s_slide = 1.0f;
  } else {
    s_slide = 1.0f - e;
    if (s_slide <= 0.001f) stop = true;
    if (stop) s_slide = 0.0f;
  }
  if (stop) {
    s_anim_dir = 0;
    s_anim_t0 = 0;
  }
}

// Still true while the closed strip slides out, so the last steps of the animation get presented.
int psx_rewind_needs_present(void) { return (s_open || s_anim_dir || s_slide > 0.01f) ? 1 : 0; }
float psx_rewind_slide(void) { return s_slide; }
int psx_rewind_is_open(void) { return s_open; }

// The pixels belong to the static panel, and a later call may redraw them in place. Each output
// may be null.
int psx_rewind_overlay_image(const uint32_t** pixels, int* w, int* h) {
  if (s_slide <= 0.01f) {
    if (pixels) *pixels = nullptr;
    if (w) *w = 0;
    if (h) *h = 0;
    return 0;
  }
  if (s_panel_dirty) draw_strip();
  if (pixels) *pixels = s_panel;
  if (w) *w = kW;
  if (h) *h = kH;
  return 1;
}

// Returns 1 when the strip was opened or closed, and 0 when it was refused, with a toast giving
// the reason.
int psx_rewind_toggle(void) {
  if (!active()) {
    host_osd_push("Rewind is off — enable it in Settings", 1800);
    return 0;
  }
  if (psx_netplay_active()) {
    host_osd_push("Rewind off during netplay", 1500);
    return 0;
  }
  if (s_open) {
    close_strip();
    return 1;
  }
  s_open = 1;
  start_anim(1);
  s_hover = -1;
  // Counts all buttons as already down, so one still held from opening the strip must be released
  // before it acts.
  s_left_was = s_right_was = s_acc_was = s_can_was = 1;
  s_rep_dir = 0;
  // Opens on the newest snapshot.
  s_sel = s_count > 0 ? s_count - 1 : 0;
  s_panel_dirty = 1;
  host_osd_push(s_count > 0 ? "Rewind" : "Rewind (no snaps yet)", 1200);
  return 1;
}

int psx_rewind_cancel(void) {
  if (!s_open) return 0;
  close_strip();
  return 1;
}

// Only records the target; the load itself waits for psx_rewind_poll, which has the CPU. An empty
// history returns 0 and leaves the strip open.
int psx_rewind_accept(void) {
  if (!s_open || s_count <= 0) return 0;
  s_load_tick = s_ticks[s_sel];
  s_load_pending = 1;
  psx_want_polls();
  close_strip();
  return 1;
}

// Stops at either end instead of wrapping around.
void psx_rewind_move(int delta) {
  if (s_count > 0) set_sel(s_sel + delta);
}

void psx_rewind_select(int index) {
  // An index outside the history is ignored rather than clamped, so the -1 of psx_rewind_hit_thumb
  // can be passed straight in.
  if (index >= 0 && index < s_count) set_sel(index);
}

// Takes the current button levels and acts on changes, cancel first, then accept, then direction.
// All four levels are stored before any return, so an early exit cannot make a held button look
// new on the next call.
void psx_rewind_nav_held(int left, int right, int accept, int cancel, uint64_t now_ms) {
  if (!s_open) return;
  const uint32_t now = uint32_t(now_ms);
  const int was_l = s_left_was, was_r = s_right_was, was_a = s_acc_was, was_c = s_can_was;
  s_left_was = left != 0;
  s_right_was = right != 0;
  s_acc_was = accept != 0;
  s_can_was = cancel != 0;
  if (cancel && !was_c) {
    close_strip();
    return;
  }
  if (accept && !was_a && psx_rewind_accept()) return;
  if (left && !was_l) {
    psx_rewind_move(-1);
    s_rep_dir = -1;
    s_rep_next = now + kRepeatFirstMs;
  } else if (right && !was_r) {
    psx_rewind_move(1);
    s_rep_dir = 1;
    s_rep_next = now + kRepeatFirstMs;
  } else if (!left && !right) {
    s_rep_dir = 0;
  } else if (s_rep_dir && ((s_rep_dir < 0 && left) || (s_rep_dir > 0 && right)) &&
             int32_t(now - s_rep_next) >= 0) {
    // A direction held from t = 1000 moves at 1000, then at 1280, 1350, 1420 and so on, given
    // calls at those times. The signed difference keeps this working when the 32-bit clock wraps.
    psx_rewind_move(s_rep_dir);
    s_rep_next = now + kRepeatNextMs;
  }
}

// Handles single press events. It also marks the button as down, so that psx_rewind_nav_held,
// seeing the same button held, does not act on it twice.
void psx_rewind_nav_press(int left, int right, int accept, int cancel, uint64_t now_ms) {
  if (!s_open) return;
  if (cancel) {
    s_can_was = 1;
    close_strip();
    return;
  }
  if (accept) {
    s_acc_was = 1;
    psx_rewind_accept();
    return;
  }
  if (!left && !right) return;
  (left ? s_left_was : s_right_was) = 1;
  // Left wins when both are given. The repeat is armed here too, and psx_rewind_nav_held carries
  // it on while the button stays down.
  s_rep_dir = left ? -1 : 1;
  s_rep_next = uint32_t(now_ms) + kRepeatFirstMs;
  psx_rewind_move(s_rep_dir);
}

int psx_rewind_hit_thumb(int x, int y, int w, int h) {
  int sx = 0, sy = 0;
  if (!to_strip(x, y, w, h, &sx, &sy)) return -1;
  for (int e = 0; e < s_count; ++e) {
    const int ax = 260 + (e - s_sel) * 106;
    if (e == s_sel) {
      // The selected picture is tested at its larger size; the borders drawn around pictures are
      // not part of the target.
      if (sx >= 260 && sx < 380 && sy >= 20 && sy < 110) return e;
      continue;
    }
    const int tx = e < s_sel ? ax : ax + 24;
    // With entry 3 selected, strip column 400 falls in 390 to 485 and, on a row from 28 to 99,
    // returns entry 4.
    if (sx >= tx && sx < tx + 96 && sy >= 28 && sy < 100) return e;
  }
  return -1;
}

// Returns 1 over the LOAD label and its glyph, 2 over CLOSE, and 0 elsewhere or while the strip is
// not fully in.
int psx_rewind_hit_action(int x, int y, int w, int h) {
  int sx = 0, sy = 0;
  if (!to_strip(x, y, w, h, &sx, &sy) || sy < 150 || sy > 173) return 0;
  if (sx >= 112 && sx <= 179) return 1;
  if (sx >= 212 && sx <= 287) return 2;
  return 0;
}

void psx_rewind_hover(int x, int y, int w, int h) {
  const int hv = psx_rewind_hit_thumb(x, y, w, h);
  // Redraws only when the thumbnail under the pointer changes, not on every mouse move.
  if (hv != s_hover) {
    s_hover = hv;
    s_panel_dirty = 1;
  }
}

void psx_rewind_debug(int* open, int* selection, int* count, int* hover) {
  if (open) *open = s_open;
  if (selection) *selection = s_sel;
  if (count) *count = s_count;
  if (hover) *hover = s_hover;
}

uint32_t psx_rewind_entry_tick(int index) { return index >= 0 && index < s_count ? s_ticks[index] : kNone; }
uint32_t psx_rewind_frame(void) { return s_frame; }
// Null when there is no history. The ring stays owned here, and configuring or shutting down
// destroys it, so callers must not keep the pointer across those calls.
const RbeSnapRing* psx_rewind_ring(void) { return s_ring; }
int psx_rewind_capture_due(void) { return s_capture_due; }

}  // extern "C"
