// An observer linked into a test build of the product (the same entry,
// generated sources and stand-in as the product, linked with
// --wrap=sdl_vblank_present, --wrap=spu_render and --wrap=psx_scheduler_run).
// It changes nothing the product does until its last frame: it counts the
// frames the host's vblank callback handles and folds every SPU frame the
// host audio pump renders into a CRC-32. After TW_PROBE_FRAMES frames it
// writes TW_PROBE_REPORT (key=value lines: frames, the VRAM CRC-32, the SPU
// output CRC-32, frame count and energy, the demo's status words), the boot
// ROM's character output beside it (".tty") and the shown picture as a PPM
// (".ppm"), then ends the guest run the way a finished game does: the
// scheduler returns and the product's normal end runs (exit trace, memory
// cards flushed, window closed). TW_PROBE_ASPECT=num:den asks for that
// display aspect at the first frame, as a mod's fixed aspect does; the
// report then carries the widescreen engine's state (ws_* lines).
//
// State: the frame target and report path (read once), the frame count,
// the SPU output CRC and energy, and the jump buffer of the wrapped
// scheduler run. Without TW_PROBE_FRAMES the product runs as it would.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cpu_state.h"
#include "core/crc32.h"
#include "core/memory.h"
#include "core/psx_cycles.h"
#include "core/psx_scheduler.h"
#include "core/traps.h"
#include "gpu/gpu.h"
#include "gpu/gpu_ws.h"
#include "host/video_menu_state.h"
#include "runcode/dirty_ram_interp.h"

extern "C" {
void __real_sdl_vblank_present(void);
void __real_spu_render(int16_t* out, int n);
void __real_psx_scheduler_run(CPUState* cpu);
}

namespace {

constexpr uint32_t kDemoStatus = 0x801FF000u;  // the demo's status block
constexpr int kDemoStatusWords = 11;
constexpr uint32_t kTtyMagic = 0x8000F000u;    // the boot ROM's character ring
constexpr uint32_t kTtySize = 0xFF0u;

bool s_read = false;
long s_target = 0;
std::string s_report;
unsigned s_aspect_num = 0, s_aspect_den = 0;
long s_frames = 0;
uint32_t s_spu_crc = 0xFFFFFFFFu;
uint64_t s_spu_frames = 0;
uint64_t s_spu_energy = 0;
std::jmp_buf s_end;
bool s_in_run = false;

void read_settings() {
  if (s_read) return;
  s_read = true;
  const char* frames = std::getenv("TW_PROBE_FRAMES");
  const char* report = std::getenv("TW_PROBE_REPORT");
  if (frames && report && *report) {
    s_target = std::strtol(frames, nullptr, 10);
    s_report = report;
  }
  if (const char* aspect = std::getenv("TW_PROBE_ASPECT"))
    if (std::sscanf(aspect, "%u:%u", &s_aspect_num, &s_aspect_den) != 2) s_aspect_num = s_aspect_den = 0;
}

uint32_t ram32(uint32_t address) {
  const uint8_t* p = memory_get_ram_ptr() + (address & 0x1FFFFCu);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

std::string tty() {
  if (ram32(kTtyMagic) != 0x30595454u) return {};
  const uint32_t count = ram32(kTtyMagic + 4);
  const uint8_t* buf = memory_get_ram_ptr() + 0xF010u;
  std::string out;
  for (uint32_t i = count > kTtySize ? count - kTtySize : 0; i < count; ++i) out.push_back(char(buf[i % kTtySize]));
  return out;
}

void write_screen(const std::string& path) {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int w = 320, h = 240;
  std::vector<uint32_t> row(w);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fprintf(f, "P6\n%d %d\n255\n", w, h);
  for (int y = 0; y < h; ++y) {
    gpu_display_row_argb(&info, uint32_t(y), row.data(), w);
    for (uint32_t px : row) {
      const unsigned char rgb[3] = {uint8_t(px >> 16), uint8_t(px >> 8), uint8_t(px)};
      std::fwrite(rgb, 1, 3, f);
    }
  }
  std::fclose(f);
}

void write_report() {
  std::FILE* f = std::fopen(s_report.c_str(), "w");
  if (!f) return;
  std::fprintf(f, "frames=%ld\n", s_frames);
  std::fprintf(f, "vram_crc=%08x\n", crc32_compute(gpu_get_vram_ptr(), gpu_get_vram_bytes()));
  std::fprintf(f, "spu_crc=%08x\n", ~s_spu_crc);
  std::fprintf(f, "spu_frames=%llu\n", static_cast<unsigned long long>(s_spu_frames));
  std::fprintf(f, "spu_energy=%llu\n", static_cast<unsigned long long>(s_spu_energy));
  std::fprintf(f, "cycles=%llu\n", static_cast<unsigned long long>(psx_get_cycle_count()));
  for (int i = 0; i < kDemoStatusWords; ++i) std::fprintf(f, "status%d=%08x\n", i, ram32(kDemoStatus + 4u * i));
  GpuWsDebug ws{};
  gpu_ws_get_debug(&ws);
  std::fprintf(f, "ws_active=%d\nws_mode=%d\nws_margin=%d\nws_nw_extra=%d\n", ws.active, ws.mode, ws.x_margin,
               ws.nw_extra);
  std::fclose(f);
  if (std::FILE* t = std::fopen((s_report + ".tty").c_str(), "wb")) {
    const std::string text = tty();
    std::fwrite(text.data(), 1, text.size(), t);
    std::fclose(t);
  }
  write_screen(s_report + ".ppm");
}

}  // namespace

extern "C" {

void __wrap_sdl_vblank_present(void) {
  __real_sdl_vblank_present();
  read_settings();
  ++s_frames;
  if (s_frames == 1 && s_aspect_num) psx_mod_set_fixed_display_aspect(s_aspect_num, s_aspect_den);
  if (s_target <= 0 || s_frames != s_target || !s_in_run) return;
  write_report();
  std::longjmp(s_end, 1);
}

void __wrap_spu_render(int16_t* out, int n) {
  __real_spu_render(out, n);
  if (!out || n <= 0) return;
  s_spu_crc = crc32_update(s_spu_crc, out, size_t(n) * 4);
  s_spu_frames += uint64_t(n);
  for (int i = 0; i < 2 * n; ++i) s_spu_energy += uint64_t(out[i] < 0 ? -out[i] : out[i]);
}

void __wrap_psx_scheduler_run(CPUState* cpu) {
  s_in_run = true;
  if (setjmp(s_end) == 0) {
    __real_psx_scheduler_run(cpu);
  } else {
    // Left from inside the guest: put back what the scheduler and the
    // executor would have on their way out.
    g_in_scheduler_run = 0;
    g_psx_dispatch_depth = 0;
    g_exec_phase = 0;
    g_dirty_interp_active = 0;
    psx_in_device_service = 0;
    cpu->pc = 0;
  }
  s_in_run = false;
}

}  // extern "C"
