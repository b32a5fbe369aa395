#include "tests/standin/machine.h"

#include <gtest/gtest.h>

#include "core/util/crc32.h"
#include "core/machine/memory.h"
#include "gpu/shared/gpu_interface.h"
#include "standin/standin_machine.h"
#include "tests/support/testsupport.h"

namespace tw_test {

void Machine::boot(const std::string& bios, const std::string& disc, int frames, uint16_t buttons,
                   int buttons_from_frame, const std::string& card_dir) {
  StandinMachineRun run{};
  run.frames = frames;
  run.buttons = buttons;
  run.buttons_from_frame = buttons_from_frame;
  run.card_dir = card_dir.empty() ? nullptr : card_dir.c_str();
  // A failed assertion returns only from boot, leaving the run totals unchanged; the caller
  // continues.
  ASSERT_EQ(standin_machine_run(&cpu, bios.c_str(), disc.c_str(), &run), 0) << bios;
  frames_seen = run.frames_seen;
  audio_crc = run.audio_crc;
  audio_energy = run.audio_energy;
}

Machine::~Machine() { standin_machine_release(); }

uint32_t Machine::read32(uint32_t address) const {
  // The mask drops segment bits and aligns down to a word: 0x8000F004 reads RAM offset 0xF004.
  return load_le32(memory_get_ram_ptr() + (address & 0x1FFFFCu));
}

std::string Machine::tty() const {
  if (read32(0x8000F000u) != 0x30595454u) return {};
  const uint32_t count = read32(0x8000F004u);
  const uint32_t size = 0xFF0u;
  const uint8_t* buf = memory_get_ram_ptr() + 0xF010u;
  std::string out;
  // The count keeps growing while the ring holds 4080 bytes: at 5000, output starts at 920, wraps
  // after 4079 and ends at 919.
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
