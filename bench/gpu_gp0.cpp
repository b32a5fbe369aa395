// GP0 intake and decode with a back end whose operations return at once: the
// cost of the GPU core itself (GP0 ring and census recording, their
// defaults), per GP0 word; the same with the census off, and the ring's
// recording alone over the same commands; once with widescreen off and
// once in native-wide mode at 16:9 (every draw-area change re-evaluates the
// wide target, every primitive passes the HUD-shift and bounds transforms),
// and native wide again with every code-site table a game's [widescreen]
// table can fill pushed full (they must not cost the GP0 path anything).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/gpu_ws_config.h"
#include "core/gte/gte.h"
#include "gpu/widescreen/ws_aspect_cone.h"
#include "gpu/widescreen/ws_prepass.h"
#include "gpu/widescreen/ws_site_tables.h"

namespace {

void n_init(uint16_t*) {}
void n_i(int) {}
int n_r() { return 1; }
void n_ii(int, int) {}
void n_u(uint32_t) {}
void n_iiii(int, int, int, int) {}
void n_precise(int, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void n_persp(int, float, float, float) {}
void n_rect(int, int, int, int, uint16_t) {}
void n_copy(int, int, int, int, int, int) {}
void n_tri(int, int, int, int, int, int, uint16_t) {}
void n_gouraud(int, int, uint16_t, int, int, uint16_t, int, int, uint16_t) {}
void n_tex_tri(int, int, int, int, int, int, int, int, int, int, int, int, uint16_t, uint16_t,
               uint16_t) {}
void n_stex_tri(int, int, int, int, uint32_t, int, int, int, int, uint32_t, int, int, int, int,
                uint32_t, uint16_t, uint16_t, uint16_t, int) {}
void n_tex_rect(int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {}
void n_tex_rect_scaled(int, int, int, int, int, int, int, int, uint16_t, uint16_t, uint16_t) {}
void n_line(int, int, int, int, uint16_t) {}
void n_sline(int, int, uint16_t, int, int, uint16_t) {}
int n_render(uint32_t*, int, int, int, int, int) { return 0; }
void n_vram_write(int, int, uint16_t) {}
uint16_t n_vram_read(int, int) { return 0; }
void n_transfer_in(int, int, int, int, const uint16_t*) {}
void n_transfer_out(int, int, int, int, uint16_t*) {}
void n_get_area(int*, int*, int*, int*) {}
void n_void() {}
void n_wide_clear(int, int, int, uint16_t) {}
void n_wide_clear_margins(int, int, int, uint16_t, int) {}
int n_render_wide(uint32_t*, int, int, int, int) { return 0; }
int n_dump(uint32_t*, int, int*, int*, int) { return 0; }

const GrBackend NULL_BACKEND = {
    "null",   n_init,    n_i,        n_r,         n_i,           n_r,           n_ii,
    n_ii,     n_u,       n_iiii,     n_precise,   n_persp,       n_rect,        n_copy,
    n_tri,    n_gouraud, n_tex_tri,  n_stex_tri,  n_rect,        n_tex_rect,    n_tex_rect_scaled,
    n_line,   n_sline,   n_render,   n_render,    n_vram_write,  n_vram_read,   n_transfer_in,
    n_transfer_out, n_iiii, n_get_area, n_ii,     n_ii,          n_i,           n_void,
    n_wide_clear, n_wide_clear_margins, n_render_wide, n_dump,
};

uint32_t xy(int x, int y) {
  return (static_cast<uint32_t>(x) & 0x7FF) | (static_cast<uint32_t>(y) & 0x7FF) << 16;
}
uint32_t uv(int u, int v, uint32_t high = 0) {
  return static_cast<uint32_t>(u) | static_cast<uint32_t>(v) << 8 | high << 16;
}

// One block as a game's frame mixes them: environment set-up, polygons of
// every kind, sprites, rectangles, a fill and a line. 96 words.
void append_block(std::vector<uint32_t>& w, int k) {
  const int d = k & 15;
  const uint32_t clut = 1u | (480u << 6), page = 5 | 1u << 7;
  w.insert(w.end(), {0xE1000000 | page, 0xE2000000, 0xE3000000, 0xE4000000 | (239u << 10) | 319,
                     0xE5000000, 0xE6000000});
  w.insert(w.end(), {0x20808080, xy(10 + d, 10), xy(60, 12), xy(30, 50)});
  w.insert(w.end(), {0x30FF0000, xy(10, 10 + d), 0x00FF00, xy(60, 12), 0x0000FF, xy(30, 50)});
  w.insert(w.end(), {0x24808080, xy(10, 10), uv(0, 0, clut), xy(60, 12 + d), uv(50, 2, page),
                     xy(30, 50), uv(20, 40)});
  w.insert(w.end(), {0x34808080, xy(10, 10), uv(0, 0, clut), 0x408040, xy(60, 12), uv(50, 2, page),
                     0x804040, xy(30 + d, 50), uv(20, 40)});
  w.insert(w.end(), {0x28204060, xy(5, 5), xy(80, 6), xy(4, 70), xy(82, 71 + d)});
  w.insert(w.end(), {0x2C808080, xy(100, 20), uv(0, 0, clut), xy(164, 20), uv(64, 0, page),
                     xy(100, 52), uv(0, 32), xy(164, 52), uv(64, 32)});
  w.insert(w.end(), {0x2C808080, xy(100, 20 + d), uv(0, 0, clut), xy(170, 22), uv(64, 0, page),
                     xy(98, 60), uv(0, 32), xy(166, 58), uv(64, 32)});
  w.insert(w.end(), {0x38FF0000, xy(0, 100), 0x00FF00, xy(90, 100 + d), 0x0000FF, xy(0, 150),
                     0xFFFFFF, xy(90, 150)});
  w.insert(w.end(), {0x3C808080, xy(0, 100), uv(0, 0, clut), 0x808080, xy(90, 101),
                     uv(90, 0, page), 0x606060, xy(0, 150 + d), uv(0, 50), 0x404040, xy(90, 150),
                     uv(90, 50)});
  w.insert(w.end(), {0x60000000 | 0x101010, xy(200, 200), (16u << 16) | 100});
  w.insert(w.end(), {0x64808080, xy(200 + d, 100), uv(8, 8, clut), (24u << 16) | 32});
  w.insert(w.end(), {0x7C808080, xy(250, 30 + d), uv(16, 16, clut)});
  w.insert(w.end(), {0x74808080, xy(270, 30), uv(8, 8, clut)});
  w.insert(w.end(), {0x68FFFFFF, xy(300, 5 + d)});
  w.insert(w.end(), {0x02000000, xy(320, 0), (16u << 16) | 64});
  w.insert(w.end(), {0x40FFFFFF, xy(0, 0), xy(319, 239 - d)});
}

// Every site list at its capacity, as the boot configuration pushes them;
// null arguments empty them again.
void site_tables(bool full) {
  std::vector<uint32_t> a(WS_SITE_TABLE_CAPACITY), w(WS_SITE_TABLE_CAPACITY, 0x24020064u), k(WS_SITE_TABLE_CAPACITY, 1);
  for (uint32_t i = 0; i < a.size(); ++i) a[i] = 0x80040000u + 4 * i;
  const int n = full ? WS_SITE_TABLE_CAPACITY : 0;
  gpu_ws_set_explicit_cull_sites(a.data(), n, a.data(), n, a.data(), n);
  gpu_ws_set_slti_lower_cull_sites(a.data(), n);
  gpu_ws_set_negsub_cull_sites(a.data(), n);
  gpu_ws_set_vxrange_cull_sites(a.data(), n);
  gpu_ws_set_depth_cull_sites(a.data(), n);
  gpu_ws_set_plane_nx_sites(a.data(), n);
  gpu_ws_set_xclip_load_sites(a.data(), n);
  gpu_ws_set_cull_keep_sites(a.data(), w.data(), k.data(), n);
  gpu_ws_set_signed_x_bound_sites(a.data(), w.data(), n);
  gpu_ws_set_angle_sites(a.data(), w.data(), full ? WS_CONE_SITE_CAPACITY : 0);
  gte_ws_configure_dome_sites(a.data(), full ? GTE_WS_DOME_SITE_CAPACITY : 0);
  psx_ws_set_backdrop_sites(full ? a.data() : nullptr, full ? WS_BACKDROP_SITE_CAPACITY : 0);
}

void intake(benchmark::State& state, bool native_wide, bool full_tables = false) {
  site_tables(full_tables);
  gr_set_backend_table(&NULL_BACKEND);
  gpu_init();
  if (native_wide) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_write_gp1(0x08000001);
    gpu_write_gp1(0x05000000);
    gpu_write_gp1(0x03000000);
  }
  std::vector<uint32_t> words;
  for (int k = 0; k < 1024; ++k) append_block(words, k);
  for (auto _ : state) {
    for (uint32_t w : words) gpu_write_gp0(w);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(words.size()));
  state.counters["words_per_block"] = static_cast<double>(words.size() / 1024);
  if (native_wide) {
    state.counters["nw_offset"] = ws_nw_offset();
    gpu_ws_configure(4, 3, 0, 0, 0);
    gpu_ws_set_full_2d(0);
  }
  site_tables(false);
  gr_set_backend(0);
}
void BM_Gp0IntakeAndDecode(benchmark::State& state) { intake(state, false); }
void BM_Gp0IntakeAndDecode_NativeWide(benchmark::State& state) { intake(state, true); }
void BM_Gp0IntakeAndDecode_NativeWideFullTables(benchmark::State& state) { intake(state, true, true); }
// The same intake with the widescreen census switched off (the GP0 ring
// always records): what the census costs.
void BM_Gp0IntakeAndDecode_CensusOff(benchmark::State& state) {
  gpu_ws_census_set(0);
  intake(state, false);
  gpu_ws_census_set(1);
}
BENCHMARK(BM_Gp0IntakeAndDecode);
BENCHMARK(BM_Gp0IntakeAndDecode_CensusOff);
BENCHMARK(BM_Gp0IntakeAndDecode_NativeWide);
BENCHMARK(BM_Gp0IntakeAndDecode_NativeWideFullTables);

// The GP0 ring alone over the same commands: each command's words as the
// port assembles them, recorded as the executor records every command. What
// the ring's recording (a 64-byte slot and an 8-byte tail per command,
// streamed into tables of about 100 MiB) leaves of a words-per-second
// budget; items are the commands' words.
void BM_Gp0RingRecordOnly(benchmark::State& state) {
  std::vector<uint32_t> words;
  for (int k = 0; k < 1024; ++k) append_block(words, k);
  std::vector<std::pair<uint32_t, int>> commands;
  for (uint32_t i = 0; i < words.size();) {
    const int n = gp0_command_word_count(words[i] >> 24);
    commands.emplace_back(i, n);
    i += static_cast<uint32_t>(n);
  }
  for (auto _ : state) {
    for (const auto& [at, n] : commands) {
      std::memcpy(gpu_core::gp0_cmd_buf, &words[at], sizeof(uint32_t) * static_cast<size_t>(n));
      gp0_ring_record(gpu_core::gp0_cmd_buf, n);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(words.size()));
}
BENCHMARK(BM_Gp0RingRecordOnly);

// The CPU-to-VRAM stream: a 256 x 256 upload per iteration.
void BM_Gp0CpuToVram(benchmark::State& state) {
  gr_set_backend_table(&NULL_BACKEND);
  gpu_init();
  const uint32_t n = 256 * 256 / 2;
  for (auto _ : state) {
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(0);
    gpu_write_gp0((256u << 16) | 256);
    for (uint32_t i = 0; i < n; ++i) gpu_write_gp0(i);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * (n + 3));
  gr_set_backend(0);
}
BENCHMARK(BM_Gp0CpuToVram);

}  // namespace
