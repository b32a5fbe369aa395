// The guest's side of the CD-ROM ports for the extension and disc-audio
// tests, the pushes into the SPU's CD input (captured by a forwarding
// linker wrap), and the mixed-mode disc those tests play: an xorriso ISO
// followed by XA-ADPCM sectors, then two ffmpeg tones with pregaps, as a
// CUE/BIN and as a chdman CHD.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "devices/cdrom/cdrom.h"
#include "tests/devices/cdrom_ports.h"
#include "tests/support/testsupport.h"

namespace cdg {

using tw_test::Bytes;

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Every spu_cd_audio_push, frame by frame (interleaved left, right).
struct Pushes {
  bool on = false;
  std::vector<int> counts;
  std::vector<int16_t> frames;
  void clear() {
    counts.clear();
    frames.clear();
  }
};
Pushes& pushes();

class Drive {
 public:
  explicit Drive(const char* path) : saved_cycle_(psx_cycle_count) {
    psx_cycle_count = 1000;
    psx_i_stat = 0;
    psx_i_mask = 0;
    cdrom_init(path);
    volume(0x80, 0x00, 0x00, 0x80);  // the matrix survives cdrom_init
    pushes().clear();
    pushes().on = true;
  }
  // The clock goes back to where the other tests of the program left it,
  // so that their device service does not catch up on these cycles.
  ~Drive() {
    pushes().on = false;
    psx_cycle_count = saved_cycle_;
    psx_i_stat = 0;
  }

  uint64_t now() const { return psx_cycle_count; }
  // The CD volume matrix through the ports, applied at once.
  static void volume(uint8_t ll, uint8_t lr, uint8_t rl, uint8_t rr) {
    cdrom_write(kPort0, 2);
    cdrom_write(kPort2, ll);
    cdrom_write(kPort3, lr);
    cdrom_write(kPort0, 3);
    cdrom_write(kPort1, rr);
    cdrom_write(kPort2, rl);
    cdrom_write(kPort3, 0x20);
    cdrom_write(kPort0, 0);
  }
  void step(uint32_t n) {
    psx_cycle_count += n;
    cdrom_advance(n);
  }
  static uint32_t horizon() {
    const uint32_t h = cdrom_cycles_to_irq(255);
    return h == 0 ? 1 : h > 16384 ? 16384 : h;
  }
  void run(uint64_t cycles) {
    const uint64_t target = now() + cycles;
    while (now() < target) {
      const uint64_t left = target - now();
      const uint32_t h = horizon();
      step(uint32_t(h < left ? h : left));
    }
  }
  bool line() const { return (psx_i_stat & 4) != 0; }
  int flag() {
    cdrom_write(kPort0, 1);
    const int f = int(cdrom_read(kPort3) & 7);
    cdrom_write(kPort0, 0);
    return f;
  }
  bool wait(uint64_t limit = 400000000) {
    const uint64_t end = now() + limit;
    while (!line() && now() < end) {
      uint32_t h = horizon();
      if (h > end - now()) h = uint32_t(end - now());
      step(h);
    }
    return line();
  }
  void command(uint8_t op, const Bytes& params = {}) { port_command(op, params); }
  // Reads the type and response and acknowledges, presented or not.
  Irq take() { return port_take(now()); }
  Irq next(uint64_t limit = 400000000) {
    if (!wait(limit)) return Irq{};
    return take();
  }
  Irq call(uint8_t op, const Bytes& params = {}) {
    command(op, params);
    return next();
  }
  // Sends a command and acknowledges its first response at once.
  Irq eager(uint8_t op, const Bytes& params = {}) {
    command(op, params);
    return take();
  }
  Bytes read_data(size_t n) {
    cdrom_write(kPort0, 0);
    cdrom_write(kPort3, 0x80);
    Bytes out;
    for (size_t i = 0; i < n; ++i) out.push_back(uint8_t(cdrom_read(kPort2)));
    cdrom_write(kPort3, 0x00);
    return out;
  }
  // Steps to the next delivered sector; cycles taken, or 0 past `limit`.
  uint64_t until_sector(uint64_t limit = 20000000) {
    const int32_t before = cdrom_get_delivered_lba();
    const uint64_t start = now();
    while (cdrom_get_delivered_lba() == before) {
      if (now() - start > limit) return 0;
      uint32_t h = cdrom_cycles_to_irq(255);
      step(h == 0 ? 1 : h > 16384 ? 16384 : h);
    }
    return now() - start;
  }

 private:
  uint64_t saved_cycle_;
};

// The mixed-mode disc. Sizes in sectors.
struct MixedDisc {
  tw_test::TempDir dir;
  std::string cue, chd, error;
  uint32_t iso_sectors = 0, xa_first = 0, track2 = 0, track3 = 0, total = 0;
  static constexpr uint32_t kXa = 16, kPregap = 150;
  Bytes tone2, tone3, xa_raw;   // tone PCM padded to whole sectors
  Bytes xa_ch0, xa_ch1;         // ffmpeg's decoding of the two XA channels (s16le)
  MixedDisc();
  bool ok() const { return error.empty(); }
};
MixedDisc& mixed();

// Decodes raw XA sectors with ffmpeg's psxstr reader; one stream.
bool ffmpeg_xa(const std::string& raw_path, int stream, Bytes* out, std::string* log);

}  // namespace cdg
