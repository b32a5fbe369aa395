// The savestate container on the assembled machine: its layout as an outside
// decoder (Python's struct and zlib) reads it, round trips that give back the
// machine byte for byte, the reader's tolerance (order, skipped ids, optional
// sections, the short interrupt section), header reasons, refused states that
// leave the machine untouched, the raw mode's VRAM mirror, the one-shot
// capture and file saves that never destroy the previous file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/gte/gte.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "devices/audio/spu.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "host/session/psx_machine.h"
#include "tests/support/testsupport.h"
#include "ui/boot_state.h"

namespace {

using namespace tw_test;

constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;
// The file order is not the numeric order: 14, the dirty page bitmap, comes after 18. Each of the
// eighteen ids appears once.
constexpr uint32_t kWrittenOrder[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 14};

// A 32-bit xorshift generator. A state of 0 would stay 0 for good, so it must be seeded with
// something else.
struct Rng {
  uint32_t s;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  }
  void fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = uint8_t(next() >> 7);
  }
};

// Puts the whole machine in a state made from seed: memories, registers,
// counters and a few registers of each device.
void scramble(CPUState* cpu, uint32_t seed) {
  // The multiplication spreads small seeds over the whole word, and the seeds used here, 1 to 6,
  // all give a nonzero start.
  Rng r{seed * 2654435761u + 1};
  r.fill(memory_get_ram_ptr(), 0x200000);
  r.fill(memory_get_scratchpad_ptr(), 1024);
  std::vector<uint16_t> vram(1024 * 512);
  // Pixels come in runs of 1000 equal values: with seed 2, pixel 2500 is 2500 / 1000 * 7 + 2 = 16.
  for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i / 1000 * 7 + seed);  // compresses
  gr_vram_transfer_in(0, 0, 1024, 512, vram.data());
  r.fill(spu_get_ram_ptr(), spu_get_ram_bytes());
  for (uint32_t& w : g_psx_icache_tv) w = r.next();
  uint32_t bitmap[16];
  for (uint32_t& w : bitmap) w = r.next();
  dirty_ram_set_bitmap_words(bitmap, 16);

  // The registers are built in a cleared copy and only the 524 bytes from gpr on are moved over,
  // so the caller's other fields keep their values. That is 131 words: 32 general registers, pc,
  // hi, lo, 32 of cop0 and 64 of the GTE.
  CPUState c{};
  for (uint32_t& g : c.gpr) g = r.next();
  // Register 0 reads as zero on this CPU, so a random value there would be a state the machine
  // cannot be in.
  c.gpr[0] = 0;
  // Multiplying by 4 keeps the pc on an instruction boundary; seed 5 gives 0x80010014.
  c.pc = 0x80010000u + (seed & 0xFF) * 4;
  c.hi = r.next();
  c.lo = r.next();
  for (uint32_t& w : c.cop0) w = r.next();
  for (int i = 0; i < 32; ++i) gte_write_data(&c, i, r.next());
  for (int i = 0; i < 32; ++i) gte_write_ctrl(&c, i, r.next());
  // Random words need not be in the form the GTE keeps, so they are normalised before the copy and
  // the later byte compares start from a canonical state.
  gte_canonicalize_cpu_state(&c);
  std::memcpy(cpu->gpr, c.gpr, 524);

  // The mask keeps the eleven interrupt sources the hardware has, bits 0 to 10.
  psx_i_stat = seed & 0x7FF;
  psx_i_mask = (seed * 3) & 0x7FF;
  interrupts_set_cycles_since_vblank(seed * 77);
  for (uint32_t t = 0; t < 3; ++t) {
    // Each timer's registers are 16 bytes apart, with the counter at offset 0 and the target at
    // offset 8; timer 1 gets 0x1F801110 and 0x1F801118.
    timers_write(0x1F801100 + 16 * t, (seed * 11 + t) & 0xFFFF);
    timers_write(0x1F801108 + 16 * t, (seed * 13 + t) & 0xFFFF);
  }
  psx_cycle_count = uint64_t(seed) * 1000003u;
  // GP1 command 05h sets the display start and GP0 command E3h the drawing area's top left corner.
  // The masks keep the seed out of the command byte.
  gpu_write_gp1(0x05000000u | ((seed * 8) & 0x3FF));
  gpu_write_gp0(0xE3000000u | ((seed * 5) & 0xFFFF));
  // This is the base address of DMA channel 2; the mask keeps it within 24 bits and on a word
  // boundary.
  dma_write(0x1F8010A0, (seed * 16) & 0xFFFFFC);
  spu_write(0x1F801D80, (seed * 9) & 0x3FFF);
  cdrom_write(0x1F801800, seed & 3);
}

class BootState : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_machine_assemble(nullptr);
    // Tracking is switched on and the mirror dropped for each test, so its first raw save copies
    // all of VRAM whatever an earlier test left behind.
    gpu_vram_dirty_set_tracking(1);
    boot_state_vram_mirror_reset();
    scramble(&cpu_, 1);
  }

  // The callee allocates the buffer, and it is released with free once copied. If the save fails,
  // p stays null and n 0, which gives an empty result after the reported failure.
  Bytes save(bool raw) {
    uint8_t* p = nullptr;
    size_t n = 0;
    const int ok = raw ? boot_state_save_buffer_raw(&cpu_, kBios, kEntry, &p, &n)
                       : boot_state_save_buffer(&cpu_, kBios, kEntry, &p, &n);
    EXPECT_EQ(ok, 1);
    Bytes out(p, p + n);
    std::free(p);
    return out;
  }

  int load(const Bytes& b, uint32_t bios = kBios, uint32_t entry = kEntry) {
    return boot_state_load_buffer(b.data(), b.size(), bios, entry, &cpu_);
  }

  CPUState cpu_{};
  TempDir dir_;
};

// ---- A container taken apart and put back together.
struct Section {
  uint32_t id, flag;
  Bytes payload;
};
struct Container {
  Bytes header;
  std::vector<Section> sections;
};

// Expects a well-formed container: 36 bytes of header, then for each section an id, a flag and a
// 64-bit length in 16 bytes, followed by the payload. Payloads stay as stored, so a compressed one
// keeps its length prefix and zlib stream.
Container split(const Bytes& b) {
  Container c;
  c.header.assign(b.begin(), b.begin() + 36);
  size_t off = 36;
  while (off + 16 <= b.size()) {
    Section s;
    s.id = load_le32(&b[off]);
    s.flag = load_le32(&b[off + 4]);
    const uint64_t len = uint64_t(load_le32(&b[off + 8])) | uint64_t(load_le32(&b[off + 12])) << 32;
    s.payload.assign(b.begin() + off + 16, b.begin() + off + 16 + len);
    off += 16 + len;
    c.sections.push_back(std::move(s));
  }
  return c;
}

// Writes the low byte first, whatever the host's byte order: 0x0BADB105 becomes 05 B1 AD 0B.
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The section count at offset 28 and each length are taken from the parts, so an edited container
// stays consistent and the reader meets only the intended change. The upper half of each length
// stays 0.
Bytes join(const Container& c) {
  Bytes out = c.header;
  put32(out, 28, uint32_t(c.sections.size()));
  for (const Section& s : c.sections) {
    Bytes h(16, 0);
    put32(h, 0, s.id);
    put32(h, 4, s.flag);
    put32(h, 8, uint32_t(s.payload.size()));
    out.insert(out.end(), h.begin(), h.end());
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  return out;
}

// The pointer leads into the vector, so it must not be kept across an insert or erase. It is null
// when no section has the id.
Section* find(Container& c, uint32_t id) {
  for (Section& s : c.sections)
    if (s.id == id) return &s;
  return nullptr;
}

void erase(Container& c, uint32_t id) {
  c.sections.erase(std::remove_if(c.sections.begin(), c.sections.end(), [id](const Section& s) { return s.id == id; }),
                   c.sections.end());
}

// ---- The layout as an outside decoder reads it.
constexpr const char* kDecoder = R"PY(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
magic, version, bios, entry, chash, abi, cver, count, reserved = struct.unpack_from('<4sIIIIiIII', data, 0)
print('header', magic.decode(), version, '%08X' % bios, '%08X' % entry, '%08X' % chash, abi, cver, count, reserved)
off = 36
for _ in range(count):
    sid, flag, length = struct.unpack_from('<IIQ', data, off)
    off += 16
    payload = data[off:off + length]
    off += length
    if flag == 1:
        (ulen,) = struct.unpack_from('<I', payload, 0)
        body = zlib.decompress(payload[4:])
        assert len(body) == ulen, (sid, len(body), ulen)
        # level 1 as compress2 writes it: zlib header 78 01
        assert payload[4:6] == b'\x78\x01', payload[4:6]
    else:
        body = payload
    print('section', sid, flag, length, len(body), '%08X' % (zlib.crc32(body) & 0xFFFFFFFF))
print('end', off, len(data))
)PY";

struct Decoded {
  std::string header;
  std::vector<std::vector<uint64_t>> sections;  // id, flag, stored length, length, crc
  std::string end;
};

// Runs the script in a real Python process and sorts its output lines by their first word. A
// failed assert in the script gives a nonzero exit code, which is reported with the script's
// output.
Decoded decode(const TempDir& dir, const Bytes& state) {
  write_text(dir / "decode.py", kDecoder);
  write_file(dir / "state.bin", state);
  std::string out;
  EXPECT_EQ(run_program({"python3", (dir / "decode.py").string(), (dir / "state.bin").string()}, &out), 0) << out;
  Decoded d;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("header ", 0) == 0) d.header = line;
    if (line.rfind("end ", 0) == 0) d.end = line;
    if (line.rfind("section ", 0) == 0) {
      std::istringstream f(line.substr(8));
      uint64_t id, flag, stored, len;
      std::string crc;
      f >> id >> flag >> stored >> len >> crc;
      // The checksum is printed in hex without a prefix, so it is read as text and converted in
      // base 16; the stream would read it as decimal.
      d.sections.push_back({id, flag, stored, len, std::stoull(crc, nullptr, 16)});
    }
  }
  return d;
}

TEST_F(BootState, PythonDecoderReadsEverySectionAsTheMachineHoldsIt) {
  // Compressed through the file form, raw through the buffer form.
  const std::string path = (dir_ / "slot.state").string();
  ASSERT_EQ(boot_state_save(&cpu_, kBios, kEntry, path.c_str()), 1);
  const Bytes file = read_file(path);
  const Bytes raw = save(true);

  std::vector<uint8_t> vram(1024 * 512 * 2);
  gr_vram_transfer_out(0, 0, 1024, 512, reinterpret_cast<uint16_t*>(vram.data()));
  std::vector<uint8_t> cpu_words(524);
  std::memcpy(cpu_words.data(), cpu_.gpr, 524);
  // Asks the live device to write its own section and checksums that, which checks the container
  // against the device without repeating its layout. An unknown id is reported as a failure.
  auto device_crc = [](uint32_t id, uint32_t* len) {
    for (int i = 0; i < PSX_DEVICE_COUNT; ++i) {
      const PsxMachineSection& s = psx_machine_devices()[i].section;
      if (s.id != id) continue;
      Bytes b(s.bytes());
      s.write(b.data());
      *len = uint32_t(b.size());
      return crc32_compute(b.data(), b.size());
    }
    ADD_FAILURE() << "no device section " << id;
    return 0u;
  };

  for (const Bytes* state : {&file, &raw}) {
    const bool is_raw = state == &raw;
    SCOPED_TRACE(is_raw ? "raw" : "compressed");
    const Decoded d = decode(dir_, *state);
    EXPECT_EQ(d.header, "header BXSP 7 1234ABCD 80010000 F79998C2 23 11 18 0");
    // The decoder's final offset equals the file size, so the sections fill the container exactly,
    // with nothing after the last.
    EXPECT_EQ(d.end, "end " + std::to_string(state->size()) + " " + std::to_string(state->size()));
    ASSERT_EQ(d.sections.size(), 18u);
    for (size_t i = 0; i < 18; ++i) {
      const auto& s = d.sections[i];
      const uint32_t id = uint32_t(s[0]);
      SCOPED_TRACE(id);
      EXPECT_EQ(id, kWrittenOrder[i]);
      // The choice depends on the uncompressed length alone. The 524-byte CPU section is
      // compressed even with random contents, while the 48-byte timers and the 64-byte bitmap are
      // stored plain.
      const bool compress = !is_raw && s[3] >= 256;
      EXPECT_EQ(s[1], compress ? 1u : 0u) << "zlib for 256 bytes or more in slot files only";
      if (!compress) {
        EXPECT_EQ(s[2], s[3]);
      }
      uint32_t want_len = 0, want_crc = 0;
      switch (id) {
        case 1: want_len = 524, want_crc = crc32_compute(cpu_words.data(), 524); break;
        case 2: want_len = 0x200000, want_crc = crc32_compute(memory_get_ram_ptr(), 0x200000); break;
        case 3: want_len = 1024, want_crc = crc32_compute(memory_get_scratchpad_ptr(), 1024); break;
        case 4: {
          uint32_t w[3] = {psx_i_stat, psx_i_mask, interrupts_get_cycles_since_vblank()};
          want_len = 12, want_crc = crc32_compute(w, 12);
          break;
        }
        case 5: {
          // The fields are packed one after another at 0, 6, 18, 24 and 36. The 32-bit modes start
          // at 6, where a plain struct would have padding, so the bytes are placed by hand.
          PsxTimersSnapshot t;
          timers_get_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
          uint8_t b[48];
          std::memcpy(b, t.counts, 6);
          std::memcpy(b + 6, t.modes, 12);
          std::memcpy(b + 18, t.targets, 6);
          std::memcpy(b + 24, t.toggles, 12);
          std::memcpy(b + 36, t.prescaler_rem, 12);
          want_len = 48, want_crc = crc32_compute(b, 48);
          break;
        }
        case 6: want_len = 8, want_crc = crc32_compute(&psx_cycle_count, 8); break;
        case 8: want_len = 1048576, want_crc = crc32_compute(vram.data(), vram.size()); break;
        case 10: want_len = spu_get_ram_bytes(), want_crc = crc32_compute(spu_get_ram_ptr(), want_len); break;
        case 14: {
          uint32_t w[16];
          for (uint32_t k = 0; k < 16; ++k) w[k] = dirty_ram_get_bitmap_word(k);
          want_len = 64, want_crc = crc32_compute(w, 64);
          break;
        }
        case 16: want_len = 4096, want_crc = crc32_compute(g_psx_icache_tv, 4096); break;
        // Empty regions still get their section, and the CRC-32 of no bytes is 0.
        case 17:
        case 18: want_len = 0, want_crc = 0; break;
        default: want_crc = device_crc(id, &want_len); break;
      }
      EXPECT_EQ(s[3], want_len);
      EXPECT_EQ(s[4], want_crc);
    }
  }
}

TEST_F(BootState, LoadGivesBackTheSavedMachineByteForByte) {
  const CPUState saved_cpu = cpu_;
  const Bytes raw = save(true);
  const Bytes compressed = save(false);
  for (const Bytes* state : {&raw, &compressed}) {
    scramble(&cpu_, 2);
    // Makes sure the machine really differs before the load, so the equal save afterwards can only
    // come from the load.
    ASSERT_NE(save(true), raw);
    ASSERT_EQ(load(*state), 1);
    EXPECT_EQ(std::memcmp(cpu_.gpr, saved_cpu.gpr, 524), 0);
    EXPECT_EQ(save(true), raw);
  }
}

TEST_F(BootState, ReaderTakesAnyOrderSkipsForeignIdsAndFillsOptionalSections) {
  const Bytes raw = save(true);
  // Kept from the first state: seed 1 sets it to 77, while the scramble before each load sets 3 *
  // 77 = 231.
  const uint32_t since_vblank = interrupts_get_cycles_since_vblank();
  struct Case {
    const char* name;
    void (*edit)(Container&);
    uint32_t since_vblank_after;  // 1: as saved, 0: zero
  };
  // The last case cuts the interrupt section to its first two words, status and mask. The missing
  // third word must then read as 0, not as the 231 left by the scramble.
  const Case cases[] = {
      {"shuffled", [](Container& c) { std::reverse(c.sections.begin(), c.sections.end()); }, 1},
      {"ids 0 and 40 added",
       [](Container& c) {
         c.sections.insert(c.sections.begin() + 3, Section{40, 0, Bytes(100, 7)});
         c.sections.push_back(Section{0, 1, Bytes(3, 1)});  // not inflated: not even a length prefix
       },
       1},
      {"no section 16", [](Container& c) { erase(c, 16); }, 1},
      {"8-byte interrupt section", [](Container& c) { find(c, 4)->payload.resize(8); }, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Container c = split(raw);
    k.edit(c);
    const Bytes edited = join(c);
    scramble(&cpu_, 3);
    ASSERT_EQ(load(edited), 1);
    EXPECT_EQ(interrupts_get_cycles_since_vblank(), k.since_vblank_after ? since_vblank : 0u);
    if (k.since_vblank_after) {
      if (std::string(k.name) == "no section 16") {
        // The tags stay as they were; everything else is the saved machine.
        Container now = split(save(true)), want = split(raw);
        // Both sides lose section 16, because the live tags come from the scramble and not from
        // the container.
        erase(now, 16);
        erase(want, 16);
        EXPECT_EQ(join(now), join(want));
      } else {
        EXPECT_EQ(save(true), raw);
      }
    }
  }
}

TEST_F(BootState, ModMemoriesTravelAndAMissingSectionClearsTheRegion) {
  ASSERT_NE(psx_mod_memory_alloc(64, 4), 0u);
  ASSERT_NE(psx_mod_gpu_dma_memory_alloc(32, 4), 0u);
  Bytes mod(64), dma(32);
  Rng r{9};
  r.fill(mod.data(), 64);
  r.fill(dma.data(), 32);
  // The names take the region's side: snapshot_read fills the region from the buffer, and
  // snapshot_write copies the region out into it.
  ASSERT_EQ(psx_mod_memory_snapshot_read(mod.data(), 64), 1);
  ASSERT_EQ(psx_mod_gpu_dma_memory_snapshot_read(dma.data(), 32), 1);
  const Bytes raw = save(true);
  Container c = split(raw);
  EXPECT_EQ(find(c, 17)->payload, mod);
  EXPECT_EQ(find(c, 18)->payload, dma);

  Bytes junk(64, 0xEE);
  // Overwrites the region, so the load has to bring the saved bytes back.
  psx_mod_memory_snapshot_read(junk.data(), 64);
  ASSERT_EQ(load(raw), 1);
  Bytes now(64);
  psx_mod_memory_snapshot_write(now.data());
  EXPECT_EQ(now, mod);

  // A container without these sections must zero the regions. The local buffer still holds the
  // saved bytes, so the zeros found below were copied from the region.
  erase(c, 17);
  erase(c, 18);
  ASSERT_EQ(load(join(c)), 1);
  psx_mod_memory_snapshot_write(now.data());
  EXPECT_EQ(now, Bytes(64, 0));
  Bytes now_dma(32);
  psx_mod_gpu_dma_memory_snapshot_write(now_dma.data());
  EXPECT_EQ(now_dma, Bytes(32, 0));
}

TEST(BootStateHeader, ReasonsWordForWord) {
  Bytes good(36, 0);
  // The nine header words in file order. The first is stored low byte first as 42 58 53 50, which
  // reads BXSP.
  const uint32_t words[9] = {0x50535842u, 7, kBios, kEntry, 0xF79998C2u, 23, 11, 18, 0};
  for (int i = 0; i < 9; ++i) put32(good, 4 * i, words[i]);
  struct Case {
    const char* name;
    int field;  // word to change, -1 none
    uint32_t value;
    size_t len;
    const char* reason;
  };
  // The lengths sit at the limits: 35 is one short of the header and 67108865 is one over 64 MiB.
  // The tag is printed as a signed number, so the stored 0xFFFFFFFE shows as -2.
  const Case cases[] = {
      {"good", -1, 0, 36, ""},
      {"short", -1, 0, 35, "missing_or_truncated"},
      {"too large", -1, 0, 67108865, "too_large"},
      {"magic", 0, 0x11223344, 36, "magic=11223344(want 50535842)"},
      {"version 6", 1, 6, 36, "version=6(want 7..7)"},
      {"version 8", 1, 8, 36, "version=8(want 7..7)"},
      {"bios", 2, 0xCAFEF00D, 36, "bios=CAFEF00D(want 1234ABCD)"},
      {"entry", 3, 0x80020000, 36, "entry=80020000(want 80010000)"},
      {"codegen hash", 4, 1, 36, "codegen_hash=00000001(want F79998C2)"},
      {"abi tag", 5, uint32_t(-2), 36, "abi_tag=-2(want 23)"},
      {"codegen version", 6, 12, 36, "codegen_ver=12(want 11)"},
      {"section count and reserved unchecked", 7, 3, 36, ""},
      {"reserved unchecked", 8, 99, 36, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes h = good;
    if (k.field >= 0) put32(h, 4 * k.field, k.value);
    // Filled with old text, so the accepted cases prove that the reason is emptied.
    char reason[256] = "stale";
    const int want = *k.reason ? 0 : 1;
    // A length beyond the buffer is refused before anything is read.
    EXPECT_EQ(boot_state_check_buffer(h.data(), k.len, kBios, kEntry, reason, sizeof reason), want);
    EXPECT_STREQ(reason, k.reason);
    // The verdict must be the same when the caller asks for no reason.
    EXPECT_EQ(boot_state_check_buffer(h.data(), k.len, kBios, kEntry, nullptr, 0), want);
  }
  char reason[256];
  // The length alone would pass the header minimum, so it is the null pointer that has to be
  // caught.
  EXPECT_EQ(boot_state_check_buffer(nullptr, 100, kBios, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "missing_or_truncated");

  // Two mismatches: magic first, entry second, joined by a comma.
  Bytes h = good;
  // The check goes on after the first mismatch and collects the reasons in header order.
  put32(h, 0, 0);
  put32(h, 12, 0x80020000);
  EXPECT_EQ(boot_state_check_buffer(h.data(), 36, kBios, kEntry, reason, sizeof reason), 0);
  EXPECT_STREQ(reason, "magic=00000000(want 50535842),entry=80020000(want 80010000)");
  EXPECT_EQ(boot_state_check_buffer(h.data(), 36, kBios, kEntry, nullptr, 0), 0);
  // A small buffer keeps what fits, always terminated.
  char small[24];
  EXPECT_EQ(boot_state_check_buffer(h.data(), 36, kBios, kEntry, small, sizeof small), 0);
  // 24 bytes hold 23 characters and the terminator, so the text stops in the middle of the wanted
  // value.
  EXPECT_STREQ(small, "magic=00000000(want 505");
}

TEST(BootStateHeader, AppendReasonJoinsAndTruncates) {
  char b[8] = "";
  boot_state_append_reason(b, sizeof b, "abc");
  EXPECT_STREQ(b, "abc");
  // The comma goes in only when text is already there. "abc" plus a comma leaves room for three
  // more characters in eight bytes, hence "abc,def".
  boot_state_append_reason(b, sizeof b, "defgh");
  EXPECT_STREQ(b, "abc,def");
  boot_state_append_reason(b, sizeof b, "x");  // full: nothing more
  EXPECT_STREQ(b, "abc,def");
  char c[6] = "abcd";
  boot_state_append_reason(c, sizeof c, "zz");  // only the comma fits
  EXPECT_STREQ(c, "abcd,");
  boot_state_append_reason(nullptr, 10, "x");
  char d[1] = "";
  // A capacity of 0 means that not even a terminator may be written, and a null buffer is simply
  // passed over.
  boot_state_append_reason(d, 0, "x");
  EXPECT_STREQ(d, "");
}

TEST_F(BootState, RefusedStatesSayWhyAndLeaveTheMachineAsItWas) {
  // The states come from one machine; they are refused by another, which
  // must come out of every attempt exactly as it went in.
  const Bytes raw = save(true);
  const Bytes compressed = save(false);
  scramble(&cpu_, 5);
  const Bytes before = save(true);
  const CPUState cpu_before = cpu_;

  // why is a piece of the expected message, not the whole of it. The BIOS and entry values default
  // to those in the containers, so only the cases about them need to name others.
  struct Case {
    std::string name;
    Bytes state;
    std::string why;
    uint32_t bios = kBios, entry = kEntry;
  };
  std::vector<Case> cases;
  // Truncated at every section boundary and inside a payload, both forms.
  for (const Bytes* s : {&raw, &compressed}) {
    const char* form = s == &raw ? "raw" : "compressed";
    size_t off = 36;
    int n = 0;
    while (off < s->size()) {
      // The low half of the length is enough to step over these sections. The first cut leaves
      // just the 36-byte header, whose count still promises 18 sections.
      const uint64_t len = load_le32(&(*s)[off + 8]);
      cases.push_back({std::string(form) + " cut before section " + std::to_string(++n),
                       Bytes(s->begin(), s->begin() + off), "truncated at section header"});
      // Sections 17 and 18 can be empty, and with a length of 0 or 1 half the payload is nothing,
      // so there is no inside to cut.
      if (len > 1) {
        cases.push_back({std::string(form) + " cut inside section " + std::to_string(n),
                         Bytes(s->begin(), s->begin() + off + 16 + len / 2), "payload"});
      }
      off += 16 + len;
    }
  }
  {
    Container c = split(compressed);
    Section* ram = find(c, 2);
    // The flipped byte only tests inflation if the section really is compressed, so the flag is
    // asserted first.
    ASSERT_EQ(ram->flag, 1u);
    ram->payload[ram->payload.size() / 2] ^= 0x40;
    cases.push_back({"flipped byte in a zlib stream", join(c), "section 2 (ram) inflate failed"});
  }
  {
    Container c = split(compressed);
    // The first four payload bytes hold the uncompressed length. 1048575 is one less than VRAM
    // needs, so the stream no longer matches it.
    put32(find(c, 8)->payload, 0, 1048575);
    cases.push_back({"wrong uncompressed length", join(c), "section 8 (vram) inflate failed"});
    // This length fails on its own limit, with a message different from that of a bad stream. The
    // case above already holds its own joined copy, so reusing c is harmless to it.
    put32(find(c, 8)->payload, 0, 0x7FFFFFFF);
    cases.push_back({"uncompressed length beyond the section", join(c), "section 8 (vram) uncompressed length"});
  }
  for (uint32_t v : {6u, 8u}) {
    Bytes b = raw;
    put32(b, 4, v);
    cases.push_back({"version " + std::to_string(v), b, "version=" + std::to_string(v) + "(want 7..7)"});
  }
  cases.push_back({"another BIOS", raw, "bios=1234ABCD(want 0BADB105)", 0x0BADB105u, kEntry});
  cases.push_back({"another entry PC", raw, "entry=80010000(want 80030000)", kBios, 0x80030000u});
  {
    Container c = split(raw);
    find(c, 13)->payload.resize(10);  // the serial port refuses, after four devices were applied
    cases.push_back({"section its device refuses", join(c), "section 13 (sio) refused by its reader"});
  }
  {
    Container c = split(raw);
    // One byte short is enough for the device's reader to refuse the section.
    find(c, 7)->payload.pop_back();
    cases.push_back({"GPU section refused", join(c), "section 7 (gpu) refused by its reader"});
  }
  {
    Container c = split(raw);
    erase(c, 5);
    cases.push_back({"section 5 missing", join(c), "section 5 (timers) missing"});
  }
  {
    Container c = split(raw);
    find(c, 2)->payload.resize(100);
    cases.push_back({"RAM section too short", join(c), "section 2 (ram) length 100 (want 2097152)"});
  }
  {
    Container c = split(raw);
    // The size is read from the live machine, so the case stays too large whatever the region
    // holds at this point.
    const uint32_t used = psx_mod_memory_snapshot_bytes();
    find(c, 17)->payload.assign(used + 16, 1);  // more than the region holds
    cases.push_back({"mod memory larger than its region", join(c),
                     "section 17 (mod_memory) length " + std::to_string(used + 16) + " (the region holds " + std::to_string(used) +
                         ")"});
  }
  {
    Container c = split(raw);
    find(c, 3)->flag = 2;
    cases.push_back({"unknown compression flag", join(c), "section 3 compressed flag 2"});
  }

  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    testing::internal::CaptureStderr();
    const int ok = boot_state_load_buffer(k.state.data(), k.state.size(), k.bios, k.entry, &cpu_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ok, 0);
    EXPECT_NE(err.find("boot_state: reject — "), std::string::npos) << err;
    EXPECT_NE(err.find(k.why), std::string::npos) << err;
    // Compares the whole struct and not just the 524 saved bytes, so fields outside the container
    // must be untouched too.
    EXPECT_EQ(std::memcmp(&cpu_, &cpu_before, sizeof cpu_), 0);
    // An assertion rather than an expectation: once a refused load has changed the machine, the
    // cases after it would have no valid starting point.
    ASSERT_EQ(save(true), before);
  }
}

TEST_F(BootState, FileLoadNamesAMissingOrBadlySizedFile) {
  // The failing loads get a CPU state of their own, so the fixture's stays as set up for the good
  // load further down.
  CPUState cpu{};
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_load((dir_ / "none.state").c_str(), kBios, kEntry, &cpu), 0);
  EXPECT_EQ(boot_state_load(nullptr, kBios, kEntry, &cpu), 0);
  // Ten bytes cannot hold the 36-byte header, so the size is already enough to refuse the file.
  write_file(dir_ / "tiny.state", Bytes(10, 0));
  EXPECT_EQ(boot_state_load((dir_ / "tiny.state").c_str(), kBios, kEntry, &cpu), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("boot_state: reject — missing " + (dir_ / "none.state").string()), std::string::npos) << err;
  EXPECT_NE(err.find("boot_state: reject — missing (null)"), std::string::npos) << err;
  EXPECT_NE(err.find("boot_state: reject — bad size 10 for " + (dir_ / "tiny.state").string()), std::string::npos)
      << err;

  const std::string path = (dir_ / "good.state").string();
  ASSERT_EQ(boot_state_save(&cpu_, kBios, kEntry, path.c_str()), 1);
  const Bytes raw = save(true);
  scramble(&cpu_, 4);
  testing::internal::CaptureStderr();
  EXPECT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &cpu_), 1);
  const std::string timing = testing::internal::GetCapturedStderr();
  EXPECT_NE(timing.find("savestate: load_timing read=0.0 inflate="), std::string::npos) << timing;
  // The size in the timing line is that of the file on disk, not the uncompressed total.
  EXPECT_NE(timing.find("(file=" + std::to_string(read_file(path).size()) + ")"), std::string::npos) << timing;
  EXPECT_EQ(save(true), raw);
}

TEST_F(BootState, AFailedFileSaveKeepsThePreviousFile) {
  const std::string path = (dir_ / "slot1.state").string();
  write_text(path, "previous");
  // The temporary file cannot be made: a folder sits where it would go.
  fs::create_directory(path + ".tmp" + std::to_string(getpid()));
  EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, path.c_str()), 0);
  EXPECT_EQ(read_text(path), "previous");
  // With the folder gone the same save succeeds further down, which shows that the folder caused
  // the first failure.
  fs::remove(path + ".tmp" + std::to_string(getpid()));
  EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, (dir_ / "no/such/folder.state").c_str()), 0);
  EXPECT_EQ(boot_state_save(&cpu_, kBios, kEntry, path.c_str()), 1);
  EXPECT_NE(read_text(path), "previous");
  // Neither the failed saves nor the good one may leave a temporary file beside the slot.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

TEST_F(BootState, RawSavesRefreshTheMirrorFromDirtyRows) {
  Bytes first = save(true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0) << "the first raw save copies all of VRAM";
  const Bytes second = save(true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  // Nothing was drawn since the first save, so no row is copied, yet the section still holds the
  // full image from the mirror.
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 0u);
  EXPECT_EQ(second, first) << "still all of VRAM";

  // One row drawn: only it is refreshed, and the state shows it.
  gpu_write_gp0(0x02FF00FFu);  // fill rectangle, colour
  gpu_write_gp0(0x00400000u);  // y 64, x 0
  gpu_write_gp0(0x00010010u);  // 1 row, 16 pixels
  const Bytes third = save(true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 1);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 1u);
  Bytes vram(1048576);
  gr_vram_transfer_out(0, 0, 1024, 512, reinterpret_cast<uint16_t*>(vram.data()));
  Container c = split(third);
  EXPECT_EQ(find(c, 8)->payload, vram);
  Container old = split(first);
  // Guards against a fill that changed nothing, which would let the check above pass with an old
  // mirror.
  EXPECT_NE(find(c, 8)->payload, find(old, 8)->payload);

  // A compressed save reads the renderer and leaves the mirror alone.
  save(false);
  // The counters describe the latest save of either kind, so after the compressed one they show
  // all 512 rows and no incremental copy.
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);

  // After a reset the mirror counts as empty, so the next raw save has to copy everything again.
  boot_state_vram_mirror_reset();
  save(true);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);

  // Tracking off: every raw save reads all of VRAM.
  gpu_vram_dirty_set_tracking(0);
  save(true);
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);
}

// The snapshot ring's save: the raw container's very bytes, handed out in
// order; a put that fails stops the save, whichever it is.
TEST_F(BootState, SnapSaveHandsOutTheRawContainer) {
  const Bytes raw = save(true);
  struct Sink {
    Bytes got;
    // calls starts at 0 and never equals -1, so a sink left at its defaults accepts everything.
    int calls = 0, fail_at = -1;
  };
  const BootStatePut put = [](void* user, const uint8_t* bytes, uint64_t n) {
    Sink* s = static_cast<Sink*>(user);
    // The index is compared before it is raised: with fail_at 0 the very first put fails, and a
    // failed put stores nothing.
    if (s->calls++ == s->fail_at) return 0;
    s->got.insert(s->got.end(), bytes, bytes + n);
    return 1;
  };
  Sink whole;
  BootStateSnapArgs args{&cpu_, kBios, kEntry, 0, 0};
  ASSERT_EQ(boot_state_snap_save(&args, 9, put, &whole), 1);
  EXPECT_EQ(whole.got, raw);
  EXPECT_EQ(args.bytes, raw.size());
  // Stops the save at its first, second and last put; the last index comes from the complete run
  // above.
  for (const int at : {0, 1, whole.calls - 1}) {
    Sink failing;
    failing.fail_at = at;
    BootStateSnapArgs again{&cpu_, kBios, kEntry, 0, 0};
    EXPECT_EQ(boot_state_snap_save(&again, 9, put, &failing), 0) << at;
    // The byte total is set only by a finished save and stays 0 when one is stopped.
    EXPECT_EQ(again.bytes, 0u) << at;
  }
}

TEST_F(BootState, VerifySwitchRepairsAStaleMirror) {
  setenv("PSX_NET_VRAM_DIRTY_VERIFY", "1", 1);
  // Fills the mirror, so that the next raw save would be incremental with no dirty rows.
  save(true);
  // VRAM changed behind the dirty rows' back.
  gpu_get_vram()[1024 * 100 + 5] ^= 0x7FFF;
  testing::internal::CaptureStderr();
  const Bytes s = save(true);
  const std::string err = testing::internal::GetCapturedStderr();
  // The variable is removed before the possible skip, so it never reaches the tests that follow.
  unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
  if (!gpu_vram_dirty_verify_enabled()) GTEST_SKIP() << "the switch was read before this test";
  // The message gives the incremental result that failed the check, while the counters below
  // describe the full copy that replaced it.
  EXPECT_NE(err.find("tarnwheel: VRAM dirty VERIFY FAIL dirty_rows=0 incr=1 — forcing full mirror"),
            std::string::npos)
      << err;
  EXPECT_EQ(boot_state_last_vram_dirty_rows(), 512u);
  EXPECT_EQ(boot_state_last_vram_incremental(), 0);
  Bytes vram(1048576);
  gr_vram_transfer_out(0, 0, 1024, 512, reinterpret_cast<uint16_t*>(vram.data()));
  Container c = split(s);
  EXPECT_EQ(find(c, 8)->payload, vram);
}

TEST_F(BootState, CaptureFiresOncePerArming) {
  const std::string path = (dir_ / "boot.state").string();
  boot_state_trigger_capture(&cpu_);  // not armed: nothing
  EXPECT_FALSE(fs::exists(path));
  boot_state_set_capture(path.c_str(), kBios, kEntry);
  boot_state_trigger_capture(&cpu_);
  ASSERT_TRUE(fs::exists(path));
  // The file is deleted so that a second write by the next trigger would show.
  fs::remove(path);
  boot_state_trigger_capture(&cpu_);
  EXPECT_FALSE(fs::exists(path)) << "disarmed by the first trigger";

  boot_state_set_capture(path.c_str(), kBios, kEntry);
  // Taken between arming and the trigger with the machine unchanged, so it holds the very state
  // the capture writes.
  const Bytes raw = save(true);
  boot_state_trigger_capture(&cpu_);
  // Moves the machine away from the captured state, so the equal save at the end has to come from
  // the file.
  scramble(&cpu_, 6);
  ASSERT_EQ(boot_state_load(path.c_str(), kBios, kEntry, &cpu_), 1) << "stamped with the armed values";
  EXPECT_EQ(save(true), raw);
}

}  // namespace
