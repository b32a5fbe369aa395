// The shared body of the device-section fuzz targets. An input is a section
// (raw, or a valid section of a live machine with the input's bytes laid
// over it) followed by guest traffic: register accesses to the serial port,
// CD-ROM, DMA controller and SPU, cycle service steps, SPU rendering and DMA
// starts. A section the reader accepts must write back a section that loads
// again and writes the same bytes; whatever loaded, the traffic after it must
// stay inside the devices' arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/sio/sio.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "host/session/psx_machine.h"

// Linked with --wrap=gpu_write_gp0 (cmake/fuzz.cmake): words from RAM reach
// the GPU tamed.
extern "C" {
void __real_gpu_write_gp0(uint32_t word);
void __wrap_gpu_write_gp0(uint32_t word);
}

namespace device_section_fuzz {

struct Section {
  uint32_t (*bytes)(void);
  void (*write)(uint8_t*);
  int (*read)(const uint8_t*, uint32_t);
};

// GP0 words that would end the run are made harmless.
inline uint32_t tame_gp0(uint32_t w) {
  const uint32_t op = w >> 24;
  if (op == 0x1F || (op >= 0xF0 && op <= 0xFE)) return w & 0x00FFFFFFu;
  return w;
}

}  // namespace device_section_fuzz

extern "C" void __wrap_gpu_write_gp0(uint32_t word) { __real_gpu_write_gp0(device_section_fuzz::tame_gp0(word)); }

namespace device_section_fuzz {

// Block sizes stay far below the fatal length (a BS of 0 counts 0x10000).
inline uint32_t tame_bcr(uint32_t v) {
  v &= 0x00FF00FFu;
  return (v & 0xFFFFu) ? v : v | 1u;
}
// A loaded section may hold any BCR: tamed before a CHCR write can start it.
inline void tame_block(uint32_t bcr_reg) { dma_write(bcr_reg, tame_bcr(dma_read(bcr_reg))); }

inline uint32_t dma_register(uint8_t pick) {
  const uint32_t ch = pick % 8;
  if (ch == 7) return (pick & 8) ? 0x1F8010F4u : 0x1F8010F0u;
  return 0x1F801080u + 16 * ch + 4 * ((pick >> 3) % 3);
}

// Register traffic and time, one 6-byte op at a time.
inline void drive(const uint8_t* data, size_t size) {
  while (size >= 6) {
    const uint8_t kind = data[0], pick = data[1];
    uint32_t v;
    std::memcpy(&v, data + 2, 4);
    data += 6;
    size -= 6;
    switch (kind % 8) {
      case 0:
        sio_write(0x1F801040u + 2 * (pick % 8), v);
        break;
      case 1:
        (void)sio_read(0x1F801040u + 2 * (pick % 8));
        (void)cdrom_read(0x1F801800u + pick % 4);
        break;
      case 2:
        cdrom_write(0x1F801800u + pick % 4, v);
        break;
      case 3: {
        const uint32_t reg = dma_register(pick);
        if (reg < 0x1F8010F0u && (reg & 0xF) == 8) tame_block(reg - 4);
        if (reg < 0x1F8010F0u && (reg & 0xF) == 4) v = tame_bcr(v);
        dma_write(reg, v);
        break;
      }
      case 4:
        spu_write(0x1F801C00u + 2 * ((pick | (v & 0xFF00u)) % 0x100), v);
        (void)spu_read(0x1F801C00u + 2 * (pick % 0x130));
        break;
      case 5: {
        // The cycle service: each device up to its next event, at most v cycles.
        uint32_t n = (v & 0x3FFFFu) + 1;
        const uint32_t sio = sio_cycles_to_irq(0xFFFFFFFFu), cd = cdrom_cycles_to_irq(0xFFFFFFFFu),
                       dma = dma_cycles_to_internal_event();
        if (pick & 1) {
          if (sio && sio < n) n = sio;
          if (cd && cd < n) n = cd;
          if (dma && dma < n) n = dma;
        }
        psx_cycle_count += n;
        sio_advance(n);
        cdrom_advance(n);
        dma_advance(n);
        break;
      }
      case 6: {
        int16_t pcm[2 * 64];
        spu_render(pcm, 1 + (v & 63));
        break;
      }
      default: {
        // A paced or immediate start on a channel other than the GPU's.
        static const int kChannels[] = {0, 1, 3, 4, 5, 6};
        const int ch = kChannels[pick % 6];
        dma_write(0x1F8010F0u, 0x0FFFFFFFu);
        dma_write(0x1F801080u + 16 * ch, v & 0x1FFFFCu);
        dma_write(0x1F801084u + 16 * ch, tame_bcr(v >> 8));
        dma_write(0x1F801088u + 16 * ch, 0x01000000u | (pick & 0x80 ? 0x200u : 0u) | ((pick >> 3) & 3u));
        break;
      }
    }
    psx_i_stat = 0;  // the guest's handler takes every interrupt
  }
}

inline int run(const uint8_t* data, size_t size, const Section& s) {
  static bool ready = false;
  if (!ready) {
    gr_set_backend(0);
    psx_machine_assemble(nullptr);
    ready = true;
  }
  // The GPU and MDEC keep their state from run to run: their initialisation
  // (a decoder self-test) would cost more than the run itself.
  psx_machine_init_devices(PSX_DEVICE_DMA, PSX_DEVICE_DMA, nullptr);
  psx_machine_init_devices(PSX_DEVICE_TIMERS, PSX_DEVICE_CDROM, nullptr);
  std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
  psx_cycle_count = 1000;
  psx_i_stat = 0;
  psx_i_mask = 0xFFFF;
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;

  const uint32_t n = s.bytes();
  static std::vector<uint8_t> section, back, again;
  section.assign(n, 0);
  if (mode & 1) {
    // A valid section of a machine that ran the first part of the input,
    // with (offset, byte) pairs of the second laid over it.
    const size_t lead = size < 120 ? size : 120;
    drive(data, lead);
    data += lead;
    size -= lead;
    s.write(section.data());
    const size_t edits = size < 32 ? size / 3 : 10;
    for (size_t i = 0; i < edits; ++i) {
      const uint32_t at = (uint32_t(data[0]) | uint32_t(data[1]) << 8) % n;
      section[at] = data[2];
      data += 3;
      size -= 3;
    }
    (void)s.read(section.data(), n);
  } else {
    // Raw bytes, offered once at their own length too: only the exact size may load.
    const int whole = s.read(data, static_cast<uint32_t>(size));
    if (whole && size != n && !(s.read == sio_snapshot_read && size == 541)) std::abort();
    if (size < n) return 0;
    std::memcpy(section.data(), data, n);
    data += n;
    size -= n;
    (void)s.read(section.data(), n);
  }
  // Whatever is loaded now writes a section that loads and writes the same.
  back.assign(n, 0);
  again.assign(n, 0);
  s.write(back.data());
  if (!s.read(back.data(), n)) std::abort();
  s.write(again.data());
  if (back != again) std::abort();
  drive(data, size);
  return 0;
}

}  // namespace device_section_fuzz
