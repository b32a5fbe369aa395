// Scripted register and sound-RAM programs (tests/data/spu/*.spu) replayed
// through the SPU's public entry points; the rendered PCM, register reads and
// RAM dumps must hash to the checksums in golden.txt, which come from an
// independent model of the sound processor (tests/data/spu/spu_model.py).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "core/util/crc32.h"
#include "devices/audio/spu.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// Runs each script that golden.txt names and checks the length and CRC-32 of the bytes it yields.
// run_script resets the SPU, then carries out one command per line; register reads, DMA reads,
// renders and RAM dumps append to one stream, so their order is part of the checksum. Commands
// that need random data seed their own Lcg, so that data does not depend on earlier commands.
struct Lcg {
  uint32_t x;
  uint8_t byte() {
    x = x * 1103515245u + 12345u;
    return (uint8_t)(x >> 16);
  }
};

// Addresses, register values and block header and flag bytes are hexadecimal in the scripts;
// counts, seeds and gains are decimal.
uint32_t hex(const std::string& s) { return (uint32_t)std::stoul(s, nullptr, 16); }

void put16(Bytes& out, uint16_t v) {
  out.push_back((uint8_t)v);
  out.push_back((uint8_t)(v >> 8));
}

Bytes run_script(const fs::path& path) {
  spu_init();
  // A script can change the gains with its own command, so each run starts from 100 again.
  spu_set_bus_gains(100, 100, 100);
  spu_set_sfx_voice_mask(0);
  uint8_t* ram = spu_get_ram_ptr();
  Bytes stream;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and substr keeps the whole line. Blank and comment-only lines
    // then yield no op and are skipped.
    line = line.substr(0, line.find('#'));
    std::istringstream ls(line);
    std::string op;
    if (!(ls >> op)) continue;
    std::vector<std::string> a;
    for (std::string t; ls >> t;) a.push_back(t);
    if (op == "w") {
      spu_write(hex(a[0]), hex(a[1]));
    } else if (op == "read") {
      put16(stream, (uint16_t)spu_read(hex(a[0])));
    } else if (op == "block") {
      const uint32_t addr = hex(a[0]);
      Lcg rng{(uint32_t)std::stoul(a[3])};
      ram[addr] = (uint8_t)hex(a[1]);
      ram[addr + 1] = (uint8_t)hex(a[2]);
      for (int i = 0; i < 14; i++) ram[addr + 2 + i] = rng.byte();
    } else if (op == "blocks") {
      const uint32_t addr = hex(a[0]);
      const int count = std::stoi(a[1]);
      Lcg rng{(uint32_t)std::stoul(a[2])};
      for (int b = 0; b < count; b++) {
        const uint8_t r = rng.byte();
        uint8_t* blk = ram + addr + 16 * b;
        // Filter 0-4 in the high nibble, shift 6-12 in the low one: r = 13 gives 3 and 6 + 6, so
        // 0x3C.
        blk[0] = (uint8_t)((r % 5) << 4 | (6 + r % 7));
        // Only the last block carries the script's flag byte.
        blk[1] = b == count - 1 ? (uint8_t)hex(a[3]) : 0;
        for (int i = 0; i < 14; i++) blk[2 + i] = rng.byte();
      }
    } else if (op == "cd") {
      const int n = std::stoi(a[0]);
      Lcg rng{(uint32_t)std::stoul(a[1])};
      std::vector<int16_t> frames((size_t)n * 2);
      for (auto& s : frames) {
        // The low byte is drawn in its own statement because C++ does not fix the order in which
        // the operands of | are evaluated.
        const uint16_t lo = rng.byte();
        const uint16_t v = (uint16_t)(lo | rng.byte() << 8);
        // Halving keeps samples within -16384..16383.
        s = (int16_t)((int16_t)v >> 1);
      }
      spu_cd_audio_push(frames.data(), n);
    } else if (op == "render") {
      const int n = std::stoi(a[0]);
      std::vector<int16_t> out((size_t)n * 2);
      spu_render(out.data(), n);
      for (int16_t s : out) put16(stream, (uint16_t)s);
    } else if (op == "gains") {
      spu_set_bus_gains(std::stoi(a[0]), std::stoi(a[1]), std::stoi(a[2]));
    } else if (op == "dmaw") {
      const int n = std::stoi(a[0]);
      Lcg rng{(uint32_t)std::stoul(a[1])};
      for (int i = 0; i < n; i++) {
        uint32_t w = rng.byte();
        w |= (uint32_t)rng.byte() << 8;
        w |= (uint32_t)rng.byte() << 16;
        w |= (uint32_t)rng.byte() << 24;
        spu_dma_write(w);
      }
    } else if (op == "dmar") {
      for (int i = std::stoi(a[0]); i > 0; i--) {
        const uint32_t w = spu_dma_read();
        // Low half first: 0xABCD1234 adds 34 12 CD AB.
        put16(stream, (uint16_t)w);
        put16(stream, (uint16_t)(w >> 16));
      }
    } else if (op == "ram") {
      const uint32_t addr = hex(a[0]);
      Bytes buf(std::stoul(a[1]));
      // A range running past the end of sound RAM returns a smaller count and fails here.
      EXPECT_EQ(spu_ram_peek(addr, buf.data(), (uint32_t)buf.size()), buf.size());
      stream.insert(stream.end(), buf.begin(), buf.end());
    } else {
      ADD_FAILURE() << path << ": unknown command " << op;
    }
  }
  return stream;
}

}  // namespace

TEST(SpuPrograms, RenderedOutputMatchesGoldenChecksums) {
  std::ifstream golden(data_path("spu/golden.txt"));
  ASSERT_TRUE(golden.good());
  int checked = 0;
  std::string name, crc;
  size_t size = 0;
  while (golden >> name >> crc >> size) {
    SCOPED_TRACE(name);
    const Bytes stream = run_script(data_path("spu/" + name));
    EXPECT_EQ(stream.size(), size);
    char got[16];
    // Zero-padded lower-case hex, since the comparison with golden.txt is textual.
    snprintf(got, sizeof got, "%08x", crc32_compute(stream.data(), stream.size()));
    EXPECT_EQ(std::string(got), crc);
    if (const char* dump = getenv("SPU_PROGRAM_DUMP")) write_file(fs::path(dump) / (name + ".bin"), stream);
    checked++;
  }
  // The loop stops quietly at a missing or malformed entry, so this count catches a shortened
  // list; it must change when a script is added.
  EXPECT_EQ(checked, 6);
}
