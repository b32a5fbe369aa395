// Digests peers compare, on a machine a guest program filled: the core
// digest against a CRC of the documented layout, which changes move which
// digest, the snapshot ring round trip, and the pad <-> history row forms.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/machine/dirty_ram.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "core/timing/psx_icache.h"
#include "core/machine/timers.h"
#include "devices/audio/spu.h"
#include "devices/sio/sio.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/shared/gpu_ram_peek.h"
#include "host/session/psx_machine.h"
#include "netplay/digest/netplay_input_hist.h"
#include "netplay/digest/netplay_state_digest.h"
#include "tests/host/guest_program.h"
#include "tests/support/bus_accessors.h"
#include "ui/boot_state.h"
#include "ui/rbe_snap_ring.h"

namespace {

using tw_test::GuestProgram;

// The plugged-pads byte as the serial port's snapshot holds it.
uint8_t sio_snapshot_pad_connected() {
  std::vector<uint8_t> b(sio_snapshot_bytes());
  sio_snapshot_write(b.data());
  uint32_t ends[5];
  sio_snapshot_section_ends(ends);
  return b[ends[0] + 2];
}

struct Bytes8 {
  std::vector<uint8_t> b;
  void add(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b.insert(b.end(), q, q + n);
  }
  void word(uint32_t v) { add(&v, 4); }
  uint32_t crc() const { return uint32_t(::crc32(0L, b.data(), uInt(b.size()))); }
};

// The six core parts as the wire format describes them, built byte by byte.
void reference_core(const CPUState& cpu, uint32_t out[6]) {
  Bytes8 c;
  for (uint32_t r : cpu.gpr) c.word(r);
  c.word(cpu.pc);
  c.word(cpu.hi);
  c.word(cpu.lo);
  for (int i : {12, 13, 14}) c.word(cpu.cop0[i]);
  for (uint32_t r : cpu.gte_data) c.word(r);
  for (uint32_t r : cpu.gte_ctrl) c.word(r);
  out[0] = c.crc();
  Bytes8 s;
  const uint64_t cycles = psx_cycle_count;
  s.add(&cycles, 8);
  s.word(psx_i_stat);
  s.word(psx_i_mask);
  s.word(interrupts_get_cycles_since_vblank());
  for (uint32_t t : g_psx_icache_tv) s.word(t);
  out[1] = s.crc();
  PsxTimersSnapshot t{};
  timers_get_snapshot(t.counts, t.modes, t.targets, t.toggles, t.prescaler_rem);
  Bytes8 tm;
  for (uint16_t v : t.counts) tm.add(&v, 2);
  for (uint32_t v : t.modes) tm.word(v);
  for (uint16_t v : t.targets) tm.add(&v, 2);
  for (uint32_t v : t.toggles) tm.word(v);
  for (uint32_t v : t.prescaler_rem) tm.word(v);
  out[2] = tm.crc();
  out[3] = uint32_t(::crc32(0L, memory_get_ram_ptr(), PSX_RAM_SIZE));
  Bytes8 d;
  for (uint32_t i = 0; i < dirty_ram_get_bitmap_word_count(); i++) d.word(dirty_ram_get_bitmap_word(i));
  out[4] = d.crc();
  Bytes8 all;
  for (int i = 0; i < 5; i++) all.word(out[i]);
  out[5] = all.crc();
}

class FilledMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    psx_machine_assemble(nullptr);
    std::string why;
    if (!prog_.load("netplay_fill.c", &why)) GTEST_SKIP() << why;
    ASSERT_TRUE(prog_.run());
    ASSERT_NE(prog_.out(0), 0u);
    // The guest's own register writes reached the record the digest reads.
    ASSERT_EQ(prog_.cpu.gte_ctrl[5], 0x12340000u);
    ASSERT_EQ(prog_.cpu.gte_data[0], 0x00330011u);
  }
  // A snapshot saved into the ring (sharing what it declares unchanged with
  // the one before) holds the bytes of a whole save made now.
  void ring_snapshot_is_a_whole_save(RbeSnapRing* ring, uint32_t tick) {
    ASSERT_EQ(netplay_snap_ring_save(ring, tick, &prog_.cpu, 1, 2), 1);
    uint8_t* fresh = nullptr;
    size_t fresh_len = 0;
    ASSERT_EQ(boot_state_save_buffer_raw(&prog_.cpu, 1, 2, &fresh, &fresh_len), 1);
    uint64_t size = 0;
    const uint8_t* kept = rbe_snap_ring_peek(ring, tick, &size);
    EXPECT_TRUE(kept && size == fresh_len && memcmp(kept, fresh, fresh_len) == 0);
    free(fresh);
  }
  GuestProgram prog_;
};

TEST_F(FilledMachine, CoreDigestIsTheDocumentedLayout) {
  uint32_t got[6], want[6];
  netplay_core_digest_parts(&prog_.cpu, got);
  reference_core(prog_.cpu, want);
  for (int i = 0; i < 6; i++) EXPECT_EQ(got[i], want[i]) << "part " << i;
  EXPECT_EQ(netplay_core_digest(&prog_.cpu), want[5]);
  const uint8_t* spad = memory_get_scratchpad_ptr();
  EXPECT_EQ(spad[5], uint8_t(5 * 7 + 3));
  EXPECT_EQ(netplay_spad_digest(), uint32_t(::crc32(0L, spad, 1024)));

  // No CPU record: zeroes and 0.
  uint32_t parts[6];
  memset(parts, 0xAB, sizeof parts);
  netplay_core_digest_parts(nullptr, parts);
  for (uint32_t p : parts) EXPECT_EQ(p, 0u);
  EXPECT_EQ(netplay_core_digest(nullptr), 0u);
  EXPECT_EQ(netplay_master_digest(nullptr), 0u);
}

struct Digests {
  uint32_t core, master, spad, av, sio, sio_pads, sio_cards, ext;
};

Digests take(const CPUState& cpu) {
  uint32_t parts[5];
  netplay_sio_digest_parts(parts);
  return {netplay_core_digest(&cpu), netplay_master_digest(&cpu), netplay_spad_digest(), netplay_av_digest(),
          netplay_sio_digest(),      parts[1],                    parts[2],              netplay_baseline_ext_digest()};
}

TEST_F(FilledMachine, EachChangeMovesItsDigests) {
  struct Case {
    const char* name;
    void (*edit)(CPUState&);
    bool core, master, spad, av, sio, sio_pads, ext;
  };
  const Case cases[] = {
      {"COP0 register 3", [](CPUState& c) { c.cop0[3] ^= 1; }, false, false, false, false, false, false, false},
      {"COP0 status", [](CPUState& c) { c.cop0[12] ^= 1; }, true, true, false, false, false, false, false},
      {"COP0 EPC", [](CPUState& c) { c.cop0[14] ^= 4; }, true, true, false, false, false, false, false},
      {"GTE control 26", [](CPUState& c) { c.gte_ctrl[26] ^= 1; }, true, true, false, false, false, false, false},
      {"load-delay bookkeeping", [](CPUState& c) { c.load_last_cost ^= 7; }, false, false, false, false, false,
       false, false},
      {"one RAM byte",
       [](CPUState&) {
         memory_get_ram_ptr()[0x100003] ^= 0x10;
         memory_note_ram_written(0x100003, 1);
       },
       true, true, false, false, false, false, false},
      {"dirty page bit", [](CPUState&) { dirty_ram_bitmap[7] ^= 1u << 3; }, true, true, false, false, false, false,
       false},
      {"instruction cache tag", [](CPUState&) { g_psx_icache_tv[100] ^= 2; }, true, true, false, false, false,
       false, false},
      {"scratchpad byte", [](CPUState&) { memory_get_scratchpad_ptr()[1000] ^= 1; }, false, false, true, false,
       false, false, true},
      {"VRAM pixel", [](CPUState&) { gpu_get_vram_ptr()[1024 * 300 + 17] ^= 0x1F; }, false, false, false, true,
       false, false, false},
      // The pads' part is left out of the serial port's digest.
      {"pad plugged", [](CPUState&) { sio_set_pad_connected(1, !(sio_snapshot_pad_connected() & 2)); }, false,
       false, false, false, false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CPUState cpu = prog_.cpu;
    const Digests before = take(cpu);
    EXPECT_EQ(take(cpu).core, before.core) << "not repeatable";
    k.edit(cpu);
    const Digests after = take(cpu);
    EXPECT_EQ(after.core != before.core, k.core);
    EXPECT_EQ(after.master != before.master, k.master);
    EXPECT_EQ(after.spad != before.spad, k.spad);
    EXPECT_EQ(after.av != before.av, k.av);
    EXPECT_EQ(after.sio != before.sio, k.sio);
    EXPECT_EQ(after.sio_pads != before.sio_pads, k.sio_pads);
    EXPECT_EQ(after.sio_cards, before.sio_cards);
    EXPECT_EQ(after.ext != before.ext, k.ext);
    k.edit(cpu);  // every edit is its own inverse
    EXPECT_EQ(take(cpu).core, before.core);
  }
}

TEST_F(FilledMachine, SnapshotRingRoundTrip) {
  RbeSnapRing* ring = rbe_snap_ring_create(4);
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(netplay_snap_ring_save(nullptr, 5, &prog_.cpu, 1, 2), 0);
  EXPECT_EQ(netplay_snap_ring_save(ring, 5, nullptr, 1, 2), 0);
  EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
  ASSERT_EQ(netplay_snap_ring_save(ring, 5, &prog_.cpu, 1, 2), 1);
  // (Saving brings the devices up to the current cycle first.)
  const uint32_t saved = netplay_core_digest(&prog_.cpu);
  EXPECT_TRUE(rbe_snap_ring_has(ring, 5));

  memory_get_ram_ptr()[0x100010] ^= 0xFF;
  memory_note_ram_written(0x100010, 1);
  prog_.cpu.gpr[4] ^= 0x55;
  const uint32_t changed = netplay_core_digest(&prog_.cpu);
  ASSERT_NE(changed, saved);
  // A tick that is not stored: nothing applied.
  EXPECT_EQ(netplay_snap_ring_load(ring, 6, &prog_.cpu, 1, 2), 0);
  EXPECT_EQ(netplay_core_digest(&prog_.cpu), changed);
  EXPECT_EQ(netplay_snap_ring_load(ring, 5, nullptr, 1, 2), 0);
  // The stored tick comes back and stays stored.
  EXPECT_EQ(netplay_snap_ring_load(ring, 5, &prog_.cpu, 1, 2), 1);
  EXPECT_EQ(netplay_core_digest(&prog_.cpu), saved);
  EXPECT_TRUE(rbe_snap_ring_has(ring, 5));
  // Saving the same tick again replaces it rather than taking a second slot.
  ASSERT_EQ(netplay_snap_ring_save(ring, 5, &prog_.cpu, 1, 2), 1);
  EXPECT_EQ(rbe_snap_ring_count(ring), 1u);
  rbe_snap_ring_destroy(ring);
}

// RAM written every way a machine writes it, between digests and between
// snapshots into a ring: the RAM digest equals a CRC of all of RAM, and the
// ring's snapshot (which shares the pages no writer touched) holds the same
// bytes as a whole save made at once.
TEST_F(FilledMachine, RamDigestAndRingSnapshotFollowEveryWriter) {
  uint8_t* old_state = nullptr;
  size_t old_len = 0;
  ASSERT_EQ(boot_state_save_buffer_raw(&prog_.cpu, 1, 2, &old_state, &old_len), 1);
  struct Case {
    const char* name;
    void (*write)(const std::vector<uint8_t>& old_state);
  };
  const Case cases[] = {
      {"low boot scratch cleared", [](const std::vector<uint8_t>&) { memory_clear_low_boot_scratch(); }},
      {"word, half and byte stores", [](const std::vector<uint8_t>&) {
         psx_write_word(0x80120000u, 0xA5A5A5A5u);
         psx_write_half(0x80121002u, 0x1234u);
         psx_write_byte(0x80122007u, 0x77u);
       }},
      {"stores through the mirrors and the page again", [](const std::vector<uint8_t>&) {
         psx_write_word(0xA0130010u, 0x01020304u);
         psx_write_word(0x00730020u, 0x05060708u);
         psx_write_word(0x80130030u, 0x090A0B0Cu);
       }},
      {"a CPU record's store", [](const std::vector<uint8_t>&) {
         CPUState cpu{};
         tw_test::attach_bus_accessors(cpu);
         cpu.write_word(0x80140100u, 0xCAFEF00Du);
         cpu.write_byte(0x80141101u, 0x5Au);
       }},
      {"kernel area store", [](const std::vector<uint8_t>&) { psx_write_word(0x80000200u, 0x11112222u); }},
      {"ordering table cleared by DMA", [](const std::vector<uint8_t>&) {
         psx_write_word(0x1F8010F0u, 0x0FFFFFFFu);  // every channel enabled
         psx_write_word(0x1F8010E0u, 0x00150FFCu);  // MADR: the table's top
         psx_write_word(0x1F8010E4u, 0x00000800u);  // 2048 entries: two pages
         psx_write_word(0x1F8010E8u, 0x11000002u);  // start
       }},
      {"a state loaded", [](const std::vector<uint8_t>& state) {
         CPUState cpu{};
         ASSERT_EQ(boot_state_load_buffer(state.data(), state.size(), 1, 2, &cpu), 1);
       }},
      {"a GPU background refill", [](const std::vector<uint8_t>&) { gpu_ram::write_half(0x80160402u, 0xBEEF); }},
  };
  const std::vector<uint8_t> state(old_state, old_state + old_len);
  free(old_state);
  // The state to load differs from what RAM holds by then, and the low
  // scratch holds something to clear.
  psx_write_word(0x80170000u, 0x33333333u);
  psx_write_word(0x80000004u, 0x44444444u);
  RbeSnapRing* ring = rbe_snap_ring_create(4);
  ASSERT_NE(ring, nullptr);
  uint32_t tick = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Primed: the digest and the ring have seen RAM as it is.
    netplay_core_digest(&prog_.cpu);
    ASSERT_EQ(netplay_snap_ring_save(ring, tick++, &prog_.cpu, 1, 2), 1);
    const uint32_t before = uint32_t(::crc32(0L, memory_get_ram_ptr(), PSX_RAM_SIZE));
    k.write(state);
    uint32_t parts[6];
    netplay_core_digest_parts(&prog_.cpu, parts);
    const uint32_t whole = uint32_t(::crc32(0L, memory_get_ram_ptr(), PSX_RAM_SIZE));
    EXPECT_NE(whole, before) << "the writer wrote nothing";
    EXPECT_EQ(parts[3], whole);
    ring_snapshot_is_a_whole_save(ring, tick);
    ++tick;
  }
  rbe_snap_ring_destroy(ring);
}

// Sound RAM written every way the sound processor writes it, between
// digests and between snapshots into a ring: the sound digest equals the
// CRC over its register snapshot's CRC and all of sound RAM, and the ring's
// snapshot (which shares the pages no writer touched) holds the same bytes
// as a whole save made at once.
TEST_F(FilledMachine, SoundDigestAndRingSnapshotFollowEveryWriter) {
  auto sound_digest = [] {
    std::vector<uint8_t> regs(spu_snapshot_bytes());
    spu_snapshot_write(regs.data());
    const uint32_t w = uint32_t(::crc32(0L, regs.data(), uInt(regs.size())));
    return uint32_t(::crc32(::crc32(0L, reinterpret_cast<const Bytef*>(&w), 4), spu_get_ram_ptr(), 0x80000));
  };
  // Voices playing into the reverb with its writes on, CD audio in: every
  // frame writes the capture areas and the reverb's work area.
  auto start_sound = [] {
    uint8_t* ram = spu_get_ram_ptr();
    for (uint32_t b = 0; b < 8; b++) {
      ram[0x3000 + 16 * b] = 2;
      ram[0x3000 + 16 * b + 1] = b == 7 ? 3 : 0;
      memset(ram + 0x3000 + 16 * b + 2, 0x37, 14);
    }
    spu_note_ram_written(0x3000, 128);
    for (uint32_t v = 0; v < 4; v++) {
      const uint32_t r = 0x1F801C00 + 16 * v;
      spu_write(r, 0x3FFF);
      spu_write(r + 2, 0x3FFF);
      spu_write(r + 4, 0x0900 + 0x200 * v);
      spu_write(r + 6, 0x3000 / 8);
      spu_write(r + 8, 0x00FF);
      spu_write(r + 10, 0x1FC0);
    }
    spu_write(0x1F801D98, 0x000F);  // all four into the reverb
    for (uint32_t r = 0x1F801DC0; r < 0x1F801E00; r += 2) spu_write(r, 0x1000 + (r & 0xFF) * 31);
    spu_write(0x1F801DA2, 0xC000);  // work area from 0x60000
    spu_write(0x1F801D84, 0x3000);
    spu_write(0x1F801D86, 0x3000);
    spu_write(0x1F801D80, 0x3FFF);
    spu_write(0x1F801D82, 0x3FFF);
    spu_write(0x1F801DAA, 0xC081);  // on, reverb writes, CD audio in
    spu_write(0x1F801D88, 0x000F);
  };
  // The state to load holds sound bytes that start-up clears.
  spu_write(0x1F801DA6, 0x7000 / 8);
  for (uint16_t i = 0; i < 64; i++) spu_write(0x1F801DA8, 0x0F0Fu + i);
  uint8_t* old_state = nullptr;
  size_t old_len = 0;
  ASSERT_EQ(boot_state_save_buffer_raw(&prog_.cpu, 1, 2, &old_state, &old_len), 1);
  const std::vector<uint8_t> state(old_state, old_state + old_len);
  free(old_state);
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const Case cases[] = {
      {"data port", [] {
         spu_write(0x1F801DA6, 0x2000 / 8);
         for (uint16_t i = 0; i < 40; i++) spu_write(0x1F801DA8, 0x1111u * (i + 1));
       }},
      {"DMA", [] {
         spu_write(0x1F801DA6, 0x45FF8 / 8);  // across a page boundary
         for (uint32_t i = 0; i < 8; i++) spu_dma_write(0xA5A50000u + i);
       }},
      {"capture areas and reverb", [&] {
         start_sound();
         std::vector<int16_t> cd(2 * 300, 1234), out(2 * 300);
         spu_cd_audio_push(cd.data(), 300);
         spu_render(out.data(), 300);
       }},
      {"reverb alone, further on", [] {
         std::vector<int16_t> out(2 * 700);
         spu_render(out.data(), 700);
       }},
      {"start-up", [] { spu_init(); }},
      {"a state loaded", [&] {
         CPUState cpu{};
         ASSERT_EQ(boot_state_load_buffer(state.data(), state.size(), 1, 2, &cpu), 1);
       }},
  };
  RbeSnapRing* ring = rbe_snap_ring_create(4);
  ASSERT_NE(ring, nullptr);
  uint32_t tick = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Primed: the digest and the ring have seen sound RAM as it is.
    netplay_spu_digest();
    ASSERT_EQ(netplay_snap_ring_save(ring, tick++, &prog_.cpu, 1, 2), 1);
    const uint32_t before = uint32_t(::crc32(0L, spu_get_ram_ptr(), 0x80000));
    k.write();
    EXPECT_NE(uint32_t(::crc32(0L, spu_get_ram_ptr(), 0x80000)), before) << "the writer wrote nothing";
    EXPECT_EQ(netplay_spu_digest(), sound_digest());
    ring_snapshot_is_a_whole_save(ring, tick);
    ++tick;
  }
  rbe_snap_ring_destroy(ring);
}

TEST(InputHistory, PadToRow) {
  struct Case {
    const char* name;
    bool null_pad;
    PsxNetPad pad;
    int invented;
    RbeInputFrame want;
  };
  const Case cases[] = {
      {"dead zone snaps to centre", false, {0xFFF0, 105, 151, 0x80, 0x80, 1, 0}, 0, {7, 0xFFF0, 0, 0, 0, 1, 1}},
      {"analog offsets", false, {0xBFFF, 200, 10, 3, 250, 1, 1}, 1, {7, 0xBFFF, 72, -118, 1, 1, 1}},
      {"extremes wrap to signed", false, {0xFFFF, 0, 255, 0x80, 0x80, 1, 1}, 0, {7, 0xFFFF, -128, 127, 0, 1, 1}},
      {"digital centres the stick", false, {0x7FFF, 10, 250, 0x80, 0x80, 0, 1}, 0, {7, 0x7FFF, 0, 0, 0, 1, 0}},
      {"no pad: quiet row", true, {}, 1, {7, 0xFFFF, 0, 0, 1, 1, 0}},
  };
  for (const Case& k : cases) {
    RbeInputFrame row;
    memset(&row, 0xEE, sizeof row);
    netplay_ih_pad_to_frame(k.null_pad ? nullptr : &k.pad, 7, k.invented, &row);
    const RbeInputFrame& w = k.want;
    EXPECT_TRUE(row.tick == w.tick && row.buttons == w.buttons && row.stick_x == w.stick_x &&
                row.stick_y == w.stick_y && row.invented == w.invented && row.present == w.present &&
                row.analog == w.analog)
        << k.name << ": " << row.buttons << " " << int(row.stick_x) << " " << int(row.stick_y) << " "
        << int(row.invented) << int(row.present) << int(row.analog);
  }
  netplay_ih_pad_to_frame(nullptr, 1, 0, nullptr);  // no output: nothing
}

TEST(InputHistory, RowToPad) {
  struct Case {
    const char* name;
    bool null_row;
    RbeInputFrame row;
    PsxNetPad want;
  };
  const Case cases[] = {
      {"absent row: quiet digital pad", false, {3, 0x1234, 40, 40, 0, 0, 1}, {0xFFFF, 128, 128, 128, 128, 0, 1}},
      {"no row", true, {}, {0xFFFF, 128, 128, 128, 128, 0, 1}},
      {"analog row", false, {3, 0xEFFF, -128, 100, 0, 1, 1}, {0xEFFF, 0, 228, 128, 128, 1, 1}},
      {"analog row in the dead zone", false, {3, 0xFFFF, -20, 23, 0, 1, 1}, {0xFFFF, 128, 128, 128, 128, 1, 1}},
      {"digital row centres", false, {3, 0xFFFE, 90, -90, 1, 1, 0}, {0xFFFE, 128, 128, 128, 128, 0, 1}},
  };
  for (const Case& k : cases) {
    PsxNetPad pad;
    memset(&pad, 0x11, sizeof pad);
    netplay_ih_frame_to_pad(k.null_row ? nullptr : &k.row, &pad);
    EXPECT_EQ(memcmp(&pad, &k.want, sizeof pad), 0)
        << k.name << ": " << std::hex << pad.buttons << std::dec << " " << int(pad.left_x) << " " << int(pad.left_y)
        << " a" << int(pad.analog) << " v" << int(pad.valid);
  }
  // A normalised analog pad survives the round trip (left stick only).
  const PsxNetPad pad = {0xF0F0, 20, 230, 0x80, 0x80, 1, 1};
  RbeInputFrame row;
  PsxNetPad back;
  netplay_ih_pad_to_frame(&pad, 9, 0, &row);
  netplay_ih_frame_to_pad(&row, &back);
  EXPECT_EQ(memcmp(&pad, &back, sizeof pad), 0);
}

}  // namespace
