/*
 * Turns calls made through a table of render functions into lines of text, so tests can compare
 * what the GPU code asked for with strings built by the same formatter. Entries that draw also
 * note the execution phase, and incoming transfers keep a copy of their pixels. The log, copies
 * and phase are file-wide, so the fixture installs the table, starts the GPU and only then clears
 * them.
 */
#include "tests/gpu/gpu_test_backend.h"

#include <cstdio>

#include "gpu/shared/gpu_interface.h"
#include "runcode/dirty_ram_interp.h"

namespace gpu_test {

namespace {

std::vector<std::string> g_log;
std::vector<std::vector<uint16_t>> g_transfers;
// Borrowed from the caller of init; clear() leaves it set, so it stays usable after SetUp() has
// emptied the log.
uint16_t* g_vram = nullptr;
int32_t g_phase = -1;

void rec(const char* name, std::initializer_list<long long> args) { g_log.push_back(call(name, args)); }
// Keeps the phase as it is during the call, since g_exec_phase may have moved on when a test
// looks. State setters use rec() and leave the last value alone.
void draw_rec(const char* name, std::initializer_list<long long> args) {
  g_phase = g_exec_phase;
  rec(name, args);
}

void r_init(uint16_t* v) {
  g_vram = v;
  rec("init", {});
}
void r_set_scale(int s) { rec("set_scale", {s}); }
// Stays 1 whatever r_set_scale was given, and leaves no log line.
int r_scale() { return 1; }
void r_set_texture_filter(int e) { rec("set_texture_filter", {e}); }
int r_texture_filter() { return 0; }
void r_set_semi(int e, int m) { rec("set_semi_transparency", {e, m}); }
void r_set_mask(int s, int c) { rec("set_mask_bits", {s, c}); }
void r_set_window(uint32_t w) { rec("set_texture_window", {w}); }
void r_set_mod(int r, int g, int b, int raw) { rec("set_color_modulation", {r, g, b, raw}); }
void r_precise(int v, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) {
  rec("set_precise_triangle", {v, a, b, c, d, e, f});
}
// Floats do not fit the integer list that call() takes, so the line is built here; %g logs 0.5 as
// 0.5 and 1.0 as 1.
void r_persp(int v, float a, float b, float c) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "set_perspective_triangle(%d,%g,%g,%g)", v, a, b, c);
  g_log.push_back(buf);
}
void r_fill(int x, int y, int w, int h, uint16_t c) { draw_rec("fill_rect", {x, y, w, h, c}); }
void r_copy(int a, int b, int c, int d, int w, int h) { draw_rec("copy_rect", {a, b, c, d, w, h}); }
void r_flat_tri(int a, int b, int c, int d, int e, int f, uint16_t col) {
  draw_rec("draw_flat_triangle", {a, b, c, d, e, f, col});
}
void r_gouraud(int x0, int y0, uint16_t c0, int x1, int y1, uint16_t c1, int x2, int y2, uint16_t c2) {
  draw_rec("draw_gouraud_triangle", {x0, y0, c0, x1, y1, c1, x2, y2, c2});
}
void r_tex_tri(int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
               int v2, uint16_t cx, uint16_t cy, uint16_t tp) {
  draw_rec("draw_textured_triangle", {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, cx, cy, tp});
}
void r_stex_tri(int x0, int y0, int u0, int v0, uint32_t c0, int x1, int y1, int u1, int v1,
                uint32_t c1, int x2, int y2, int u2, int v2, uint32_t c2, uint16_t cx, uint16_t cy,
                uint16_t tp, int raw) {
  draw_rec("draw_shaded_textured_triangle",
           {x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, tp, raw});
}
void r_flat_rect(int x, int y, int w, int h, uint16_t c) { draw_rec("draw_flat_rect", {x, y, w, h, c}); }
void r_tex_rect(int x, int y, int w, int h, int u, int v, uint16_t cx, uint16_t cy, uint16_t tp) {
  draw_rec("draw_textured_rect", {x, y, w, h, u, v, cx, cy, tp});
}
void r_tex_rect_scaled(int x, int y, int w, int h, int u0, int v0, int u1, int v1, uint16_t cx,
                       uint16_t cy, uint16_t tp) {
  draw_rec("draw_textured_rect_scaled", {x, y, w, h, u0, v0, u1, v1, cx, cy, tp});
}
void r_line(int a, int b, int c, int d, uint16_t col) { draw_rec("draw_line", {a, b, c, d, col}); }
void r_sline(int a, int b, uint16_t c0, int d, int e, uint16_t c1) {
  draw_rec("draw_shaded_line", {a, b, c0, d, e, c1});
}
int r_render(uint32_t*, int, int x, int y, int w, int h) {
  rec("render_display", {x, y, w, h});
  return w * h;
}
int r_render_hi(uint32_t*, int, int x, int y, int w, int h) {
  rec("render_display_hires", {x, y, w, h});
  return w * h;
}
// Coordinates wrap to the 1024 by 512 array, so x 1030 lands in column 6 while the log keeps 1030.
// It goes through rec(), so the phase stays as it was.
void r_vram_write(int x, int y, uint16_t p) {
  rec("vram_write", {x, y, p});
  if (g_vram) g_vram[(y & 511) * 1024 + (x & 1023)] = p;
}
uint16_t r_vram_read(int x, int y) { return g_vram[(y & 511) * 1024 + (x & 1023)]; }
void r_transfer_in(int x, int y, int w, int h, const uint16_t* px) {
  draw_rec("vram_transfer_in", {x, y, w, h});
  // The log line holds only the rectangle, so the pixels are copied here, w * h of them without
  // gaps: a 3 by 2 transfer stores 6 values.
  g_transfers.emplace_back(px, px + static_cast<size_t>(w) * h);
}
void r_transfer_out(int x, int y, int w, int h, uint16_t*) { rec("vram_transfer_out", {x, y, w, h}); }
void r_set_area(int a, int b, int c, int d) { rec("set_draw_area", {a, b, c, d}); }
void r_get_area(int* a, int* b, int* c, int* d) { *a = *b = *c = *d = 0; }
void r_set_offset(int x, int y) { rec("set_draw_offset", {x, y}); }
void r_wide_configure(int w, int o) { rec("wide_configure", {w, o}); }
void r_wide_target(int b) { rec("wide_set_target", {b}); }
void r_wide_disable() { rec("wide_disable_target", {}); }
void r_wide_clear(int b, int y, int h, uint16_t c) { draw_rec("wide_clear", {b, y, h, c}); }
void r_wide_clear_margins(int b, int y, int h, uint16_t c, int f) {
  draw_rec("wide_clear_margins", {b, y, h, c, f});
}
int r_render_wide(uint32_t*, int, int b, int y, int h) {
  rec("render_wide_display", {b, y, h});
  return 7;
}
int r_dump(uint32_t*, int cap, int* w, int* h, int b) {
  rec("wide_dump_full", {cap, b});
  *w = 1;
  *h = 1;
  return 1;
}

}  // namespace

// Filled by position, so the order has to follow the fields of GrBackend. Entries with the same
// signature, such as r_render and r_render_hi, could be swapped without a compile error.
const GrBackend RECORDING_BACKEND = {
    "recording",      r_init,        r_set_scale,     r_scale,         r_set_texture_filter,
    r_texture_filter, r_set_semi,    r_set_mask,      r_set_window,    r_set_mod,
    r_precise,        r_persp,       r_fill,          r_copy,          r_flat_tri,
    r_gouraud,        r_tex_tri,     r_stex_tri,      r_flat_rect,     r_tex_rect,
    r_tex_rect_scaled, r_line,       r_sline,         r_render,        r_render_hi,
    r_vram_write,     r_vram_read,   r_transfer_in,   r_transfer_out,  r_set_area,
    r_get_area,       r_set_offset,  r_wide_configure, r_wide_target,  r_wide_disable,
    r_wide_clear,     r_wide_clear_margins, r_render_wide, r_dump,
};

// long long holds int and uint32_t arguments unchanged: -8 prints as -8 and 0xFFFFFFFF as
// 4294967295. An empty list still gives the brackets, as in "wide_disable_target()".
std::string call(const char* name, std::initializer_list<long long> args) {
  std::string s = name;
  s += '(';
  bool first = true;
  for (long long a : args) {
    if (!first) s += ',';
    s += std::to_string(a);
    first = false;
  }
  s += ')';
  return s;
}

void clear() {
  g_log.clear();
  g_transfers.clear();
  g_phase = -1;
}

const std::vector<std::string>& calls() { return g_log; }

// rfind() limited to position 0 is a plain prefix test, and matches keep their log order.
std::vector<std::string> calls_named(std::initializer_list<const char*> prefixes) {
  std::vector<std::string> out;
  for (const std::string& c : g_log)
    for (const char* p : prefixes)
      if (c.rfind(p, 0) == 0) {
        out.push_back(c);
        // A call that fits two prefixes is listed once.
        break;
      }
  return out;
}

// "wide_clear" also takes in wide_clear_margins, while "draw_" leaves out set_draw_area, where it
// is not at the start.
std::vector<std::string> draws() {
  return calls_named({"fill_rect", "copy_rect", "draw_", "vram_transfer_in", "wide_clear"});
}

const std::vector<std::vector<uint16_t>>& transfers() { return g_transfers; }
uint16_t* vram() { return g_vram; }
int32_t phase_seen() { return g_phase; }

// The table goes in before gpu_init() so that start-up calls reach the recorder, and clear() comes
// last so that they do not show up in a test's log.
void GpuTest::SetUp() {
  gr_set_backend_table(&RECORDING_BACKEND);
  gpu_init();
  clear();
}

// Selects back end 0 so that the recorder does not stay in use after the test.
void GpuTest::TearDown() { gr_set_backend(0); }

void GpuTest::gp0(std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) gpu_write_gp0(w);
}

void GpuTest::gp1(uint32_t word) { gpu_write_gp1(word); }

}  // namespace gpu_test
