// A headless machine for the stand-in's runs: every device initialised, a
// BIOS image activated through a stand-in backend record, a disc in the
// drive, and a run from the reset vector for a number of frames with each
// frame's sound folded into a CRC-32. See standin_machine.h for the state it
// keeps and its invariant.
#include "standin/standin_machine.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/interrupt_check.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/machine/psx_bios_backend.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/timers.h"
#include "core/machine/traps.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "runcode/dirty_ram_interp.h"
#include "standin/standin.h"

namespace {

StandinMachineRun* s_run = nullptr;
std::jmp_buf s_done;

PsxBiosImage s_image;
PsxBiosBackend s_record;
StandinImageId s_id;
const PsxBiosBackend* s_registry[1];

void on_vblank() {
  StandinMachineRun& r = *s_run;
  int16_t pcm[735 * 2];
  spu_render(pcm, 735);
  r.audio_crc = crc32_update(r.audio_crc, pcm, sizeof pcm);
  for (int16_t s : pcm) r.audio_energy += uint64_t(s < 0 ? -s : s);
  ++r.frames_seen;
  sio_set_pad_state(r.frames_seen >= r.buttons_from_frame ? r.buttons : 0xFFFF);
  if (r.frames_seen >= r.frames) std::longjmp(s_done, 1);
}

bool read_image(const char* path, std::vector<uint8_t>* out) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  out->assign(PSX_BIOS_SIZE + 1, 0);
  const size_t got = std::fread(out->data(), 1, out->size(), f);
  std::fclose(f);
  out->resize(got);
  return got == PSX_BIOS_SIZE;
}

}  // namespace

extern "C" {

int standin_machine_run(CPUState* cpu, const char* bios, const char* disc, StandinMachineRun* run) {
  std::vector<uint8_t> image;
  if (!read_image(bios, &image)) return -1;
  s_run = run;
  run->frames_seen = 0;
  run->audio_crc = 0xFFFFFFFFu;
  run->audio_energy = 0;
  *cpu = CPUState{};

  standin_image_id(image.data(), image.size(), &s_id);
  standin_make_backend(&s_id, "standin-machine", 1, &s_image, &s_record);
  s_registry[0] = &s_record;
  psx_bios_registry_set(s_registry, 1);
  psx_bios_activate(&s_record);

  memory_set_sr_ptr(nullptr);
  memory_init(bios);
  memory_set_sr_ptr(&cpu->cop0[PSX_COP0_SR]);
  psx_irq_set_cause_ptr(&cpu->cop0[PSX_COP0_CAUSE]);
  cpu->read_word = psx_read_word;
  cpu->write_word = psx_write_word;
  cpu->read_half = psx_read_half;
  cpu->write_half = psx_write_half;
  cpu->read_byte = psx_read_byte;
  cpu->write_byte = psx_write_byte;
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
  if (run->card_dir) {
    const MemcardSlotConfig cards = {nullptr, 1, nullptr, 0};
    memcard_init_slots(run->card_dir, &cards);
  }
  sio_connect_pad(0);
  sio_set_pad_state(0xFFFF);
  // An empty path leaves the drive without a disc (null would keep the last).
  cdrom_init(disc ? disc : "");
  psx_cycles_reset_for_boot();
  psx_cycles_resync_after_restore(cpu);
  g_psx_icache_active = 0;
  cpu->load_last_reg = PSX_NO_REG;
  cpu->load_slot_reg = PSX_NO_REG;
  cpu->cop0[PSX_COP0_SR] = 0x00400000u;  // BEV: exceptions go to the ROM until it says otherwise
  gpu_set_vblank_callback(on_vblank);
  g_psx_dispatch_depth = 0;
  g_psx_call_bail = 0;

  if (setjmp(s_done) == 0) psx_dispatch(cpu, 0xBFC00000u);

  // The run was left from inside the guest: put the run flags back.
  gpu_set_vblank_callback(nullptr);
  g_psx_dispatch_depth = 0;
  g_exec_phase = 0;
  g_dirty_interp_active = 0;
  psx_bios_registry_set(nullptr, 0);
  s_run = nullptr;
  return 0;
}

void standin_machine_release(void) {
  memory_set_sr_ptr(nullptr);
  psx_irq_set_cause_ptr(nullptr);
}

}  // extern "C"
