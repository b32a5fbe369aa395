#include "tests/standin/machine.h"

#include <cstring>

#include "core/crc32.h"
#include "core/dirty_ram.h"
#include "core/interrupt_check.h"
#include "core/interrupts.h"
#include "core/memory.h"
#include "core/psx_bios_backend.h"
#include "core/psx_cycles.h"
#include "core/psx_icache.h"
#include "core/timers.h"
#include "core/traps.h"
#include "devices/cdrom.h"
#include "devices/dma.h"
#include "devices/mdec.h"
#include "devices/sio.h"
#include "devices/spu.h"
#include "gpu/gpu.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/support/bus_accessors.h"
#include "tests/support/testsupport.h"

namespace tw_test {

namespace {

Machine* s_machine = nullptr;
int s_frame_limit = 0;
uint16_t s_buttons = 0xFFFF;
int s_buttons_from = 0;
std::jmp_buf s_done;

PsxBiosImage s_image;
PsxBiosBackend s_record;
StandinImageId s_id;
const PsxBiosBackend* s_registry[1];

void on_vblank() {
  Machine& m = *s_machine;
  // 44,100 Hz over 60 frames: 735 stereo samples a frame.
  int16_t pcm[735 * 2];
  spu_render(pcm, 735);
  m.audio_crc = crc32_update(m.audio_crc, pcm, sizeof pcm);
  for (int16_t s : pcm) m.audio_energy += uint64_t(s < 0 ? -s : s);
  ++m.frames_seen;
  sio_set_pad_state(m.frames_seen >= s_buttons_from ? s_buttons : 0xFFFF);
  if (m.frames_seen >= s_frame_limit) std::longjmp(s_done, 1);
}

}  // namespace

void Machine::boot(const std::string& bios, const std::string& disc, int frames, uint16_t buttons,
                   int buttons_from_frame) {
  s_machine = this;
  s_frame_limit = frames;
  s_buttons = buttons;
  s_buttons_from = buttons_from_frame;
  frames_seen = 0;
  audio_crc = 0xFFFFFFFFu;
  audio_energy = 0;
  cpu = CPUState{};

  const Bytes image = read_file(bios);
  standin_image_id(image.data(), image.size(), &s_id);
  standin_make_backend(&s_id, "test-bios", 1, &s_image, &s_record);
  s_registry[0] = &s_record;
  psx_bios_registry_set(s_registry, 1);
  psx_bios_activate(&s_record);

  memory_set_sr_ptr(nullptr);
  memory_init(bios.c_str());
  memory_set_sr_ptr(&cpu.cop0[PSX_COP0_SR]);
  psx_irq_set_cause_ptr(&cpu.cop0[PSX_COP0_CAUSE]);
  attach_bus_accessors(cpu);
  dirty_ram_reset_env_cache();
  dirty_ram_interp_reset_env_cache();
  dirty_ram_ld_delay_discard();
  interrupts_init();
  interrupt_check_reset_for_init();
  timers_init();
  dma_init();
  gpu_init();
  mdec_init();
  spu_init();
  sio_init();
  sio_connect_pad(0);
  sio_set_pad_state(0xFFFF);
  // An empty path leaves the drive without a disc (null would keep the last one).
  cdrom_init(disc.c_str());
  psx_cycles_reset_for_boot();
  psx_cycles_resync_after_restore(&cpu);
  g_psx_icache_active = 0;
  cpu.load_last_reg = PSX_NO_REG;
  cpu.load_slot_reg = PSX_NO_REG;
  cpu.cop0[PSX_COP0_SR] = 0x00400000u;
  gpu_set_vblank_callback(on_vblank);
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;

  if (setjmp(s_done) == 0) {
    psx_dispatch(&cpu, 0xBFC00000u);
  }
  gpu_set_vblank_callback(nullptr);
  g_psx_dispatch_depth = 0;
  g_exec_phase = 0;
  g_dirty_interp_active = 0;
  psx_bios_registry_set(nullptr, 0);
}

Machine::~Machine() {
  memory_set_sr_ptr(nullptr);
  psx_irq_set_cause_ptr(nullptr);
}

uint32_t Machine::read32(uint32_t address) const {
  const uint8_t* p = memory_get_ram_ptr() + (address & 0x1FFFFCu);
  return load_le32(p);
}

std::string Machine::tty() const {
  if (read32(0x8000F000u) != 0x30595454u) return {};
  const uint32_t count = read32(0x8000F004u);
  const uint32_t size = 0xFF0u;
  const uint8_t* buf = memory_get_ram_ptr() + 0xF010u;
  std::string out;
  const uint32_t first = count > size ? count - size : 0;
  for (uint32_t i = first; i < count; ++i) out.push_back(char(buf[i % size]));
  return out;
}

uint32_t Machine::vram_crc() const { return crc32_compute(gpu_get_vram_ptr(), gpu_get_vram_bytes()); }

std::vector<uint32_t> Machine::screen(int* width, int* height) const {
  GpuDisplayInfo info{};
  gpu_get_display_info(&info);
  const int w = 320, h = 240;
  std::vector<uint32_t> rows(size_t(w) * h);
  for (int y = 0; y < h; ++y) gpu_display_row_argb(&info, uint32_t(y), rows.data() + size_t(y) * w, w);
  *width = w;
  *height = h;
  return rows;
}

}  // namespace tw_test
