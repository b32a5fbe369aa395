// The ordering-table pre-pass through the real DMA controller in linked-list
// mode, on ordering tables laid out in guest RAM by a cross-compiled guest
// program run in the interpreter; the census and its CSV dump read back with
// Python's csv; the streamed 2D background columns on a synthetic background;
// and the GPU's recorders at their edges.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "core/gte/gte.h"
#include "core/machine/memory.h"
#include "core/gte/pgxp.h"
#include "core/hooks/session_hooks.h"
#include "devices/dma/dma.h"
#include "gpu/core/gp0_ring.h"
#include "gpu/shared/gpu_interface.h"
#include "gpu/core/gpu_diag.h"
#include "gpu/shared/gpu_state.h"
#include "gpu/widescreen/gpu_ws.h"
#include "gpu/widescreen/ws_bg2d.h"
#include "gpu/widescreen/ws_prepass.h"
#include "runcode/dirty_ram_interp.h"
#include "tests/gpu/gpu_test_backend.h"
#include "tests/gpu/ws_test_support.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/guest_flat.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

constexpr uint32_t kLoad = 0x80010000u;
constexpr uint32_t kReturn = 0x80170000u;
constexpr uint32_t kOut = 0x80180000u;

void ram_word(uint32_t a, uint32_t v) { std::memcpy(memory_get_ram_ptr() + (a & 0x1FFFFF), &v, 4); }
void ram_half(uint32_t a, uint16_t v) { std::memcpy(memory_get_ram_ptr() + (a & 0x1FFFFF), &v, 2); }
void ram_byte(uint32_t a, uint8_t v) { memory_get_ram_ptr()[a & 0x1FFFFF] = v; }
uint16_t ram_half_at(uint32_t a) {
  uint16_t v;
  std::memcpy(&v, memory_get_ram_ptr() + (a & 0x1FFFFF), 2);
  return v;
}

// Python's verdict on a file: the script's standard output.
std::string python(const std::string& script, const fs::path& file) {
  std::string out;
  EXPECT_EQ(run_program({"python3", "-c", script, file.string()}, &out), 0) << out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class OtPrepass : public gpu_test::GpuTest {
 protected:
  CPUState cpu{};
  TempDir dir_;
  Bytes image_;

  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    dma_init();
    write_file(dir_ / "bios.bin", make_bios(5));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    // Stretch 16:9 with the automatic UI squash, a 320 x 240 display.
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    gp1(0x08000001);
    gp1(0x05000000);
    gp1(0x03000000);
    gp0({0xE3000000, 0xE4000000 | (479u << 10) | 319, 0xE5000000});
    build();
  }
  void TearDown() override {
    gpu_ws_set_auto_ui_squash(0);
    ws_test::reset_engine();
    memory_set_sr_ptr(nullptr);
    gpu_test::GpuTest::TearDown();
  }
  void build() {
    std::string out;
    ASSERT_TRUE(build_guest_flat(dir_.path(), "ws_ot_lists.c", &image_, &out)) << out;
    ASSERT_GT(image_.size(), 16u);
  }
  // Runs the guest program for one scenario; returns the list's start.
  uint32_t guest(uint32_t scenario) {
    std::memcpy(memory_get_ram_ptr() + (kLoad & 0x1FFFFF), image_.data(), image_.size());
    dirty_ram_mark_executable_range(kLoad & 0x1FFFFF, uint32_t(image_.size()) + 0x1000);
    psx_write_word(kOut + 0x40, scenario);
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[31] = kReturn;
    uint32_t pc = kLoad;
    for (int i = 0; i < 100000 && pc != kReturn; ++i) {
      EXPECT_EQ(dirty_ram_dispatch(&cpu, pc, kReturn), 1);
      pc = cpu.pc;
    }
    EXPECT_EQ(pc, kReturn);
    return psx_read_word(kOut);
  }
  static void dma_start(uint32_t start) {
    dma_write(0x1F8010F0, 0x0FFFFFFF);
    dma_write(0x1F8010A0, start & 0xFFFFFF);
    dma_write(0x1F8010A4, 0);
    dma_write(0x1F8010A8, 0x01000401);
  }
  static void dma_finish() {
    for (int guard = 0; (dma_read(0x1F8010A8) & (1u << 24)) && guard < 1000000; ++guard) {
      const uint32_t step = dma_cycles_to_internal_event();
      if (step == 0xFFFFFFFFu) break;
      dma_advance(step ? step : 1);
    }
    ASSERT_FALSE(dma_read(0x1F8010A8) & (1u << 24)) << "walk finished";
  }
  // The groups JSON as Python's json module reads it, one value per line.
  std::string groups(const std::string& expr) {
    std::vector<char> buf(1 << 16);
    const int n = psx_ws_ui_groups_json(buf.data(), int(buf.size()));
    EXPECT_EQ(n, int(std::strlen(buf.data())));
    write_text(dir_ / "groups.json", "{" + std::string(buf.data()) + "}");
    return python("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(" + expr + ")", dir_ / "groups.json");
  }
};

TEST_F(OtPrepass, NearestRankIsTheUiGroupedAndAnchoredAndRanksReachTheRing) {
  const uint32_t start = guest(1);
  ws_test::next_frame();
  const uint32_t frame = uint32_t(s_frame_count);
  dma_start(start);
  EXPECT_EQ(gpu_ws_prepass_rank(), 3);
  EXPECT_EQ(gpu_ws_prepass_item_count(), 3);
  dma_finish();
  // The two digits (one CLUT, 10 pixels apart) share one group anchored at
  // the right edge, though the left one alone would be centred; the label
  // at the left stays on its own. Roots are walk indices (the ten older
  // sprites came first).
  EXPECT_EQ(groups("len(d['items']), d['rank'], d['n'], d['rejected']['rank'], len(d['rank_dropped']), "
                   "d['rejected']['opcode']"),
            "3 3 3 10 8 1");
  EXPECT_EQ(groups("' '.join('%d:%d:%d' % (i['x'], i['root'], i['anchor']) for i in d['items'])"),
            "8:10:0 216:11:320 206:12:320");
  EXPECT_EQ(groups("sorted(set(r['rank'] for r in d['rank_dropped']))"), "[1]");
  EXPECT_EQ(ws_auto_ui_transform_count, 3u) << "the three UI sprites were squashed";
  // The ring holds every sprite with the rank of its slot.
  std::vector<Gp0RingRecord> recs(64);
  const int n = gpu_gp0_ring_dump_frame(frame, recs.data(), int(recs.size()));
  std::vector<int> sprite_ranks, tri_ranks;
  for (int i = 0; i < n; ++i) {
    if (recs[size_t(i)].op == 0x74) sprite_ranks.push_back(recs[size_t(i)].ot);
    if (recs[size_t(i)].op == 0x20) tri_ranks.push_back(recs[size_t(i)].ot);
  }
  std::vector<int> expect(10, 1);
  expect.insert(expect.end(), {3, 3, 3});
  EXPECT_EQ(sprite_ranks, expect);
  EXPECT_EQ(tri_ranks, std::vector<int>{1});
  EXPECT_EQ(gp0_ot_rank, -1) << "outside a walk";
}

TEST_F(OtPrepass, ThirtyTwoItemsWithGteGameModeOffAreAllCentred) {
  dma_start(guest(2));
  dma_finish();
  EXPECT_EQ(groups("d['dense'], d['n'], set(i['anchor'] for i in d['items'])"), "1 32 {160}");
}

TEST_F(OtPrepass, ListsThatCannotBeTrustedFindNoUi) {
  // A first node holding packets: the walk rank is still -1 there.
  dma_start(guest(3));
  dma_finish();
  EXPECT_EQ(groups("d['n'], d['rank'], d['rejected']['opcode']"), "0 -1 0");
  // A cyclic list stops at the node cap.
  dma_start(guest(4));
  EXPECT_EQ(groups("d['n'], d['rejected']['cap']"), "0 1");
  dma_finish();
  // A packet running past its node ends that node's parse.
  dma_start(guest(6));
  EXPECT_EQ(groups("d['n'], [i['x'] for i in d['items']]"), "1 [8]");
  dma_finish();
}

TEST_F(OtPrepass, ANodeRewrittenAfterTheStartEmptiesTheItems) {
  const uint32_t start = guest(1);
  // The world triangle moves just after the walk starts, before the walker
  // reaches its node. Running the guest that moves it takes far longer than
  // the walk, and a CPU store first lets the walk catch up to the store's
  // cycle, so the moved list is made beforehand and lands in RAM at once.
  uint8_t* ram = memory_get_ram_ptr();
  const std::vector<uint8_t> before(ram, ram + 0x200000);
  guest(5);
  const std::vector<uint8_t> moved(ram, ram + 0x200000);
  std::memcpy(ram, before.data(), before.size());
  ws_auto_ui_transform_count = 0;
  dma_start(start);
  ASSERT_EQ(gpu_ws_prepass_item_count(), 3);
  std::memcpy(ram, moved.data(), moved.size());
  dma_finish();
  EXPECT_EQ(groups("d['n'], d['rejected']['stale'], d['rank']"), "0 1 -1");
  EXPECT_EQ(ws_auto_ui_transform_count, 0u) << "nothing squashed after the change";
}

TEST_F(OtPrepass, JsonWriterStopsAtTheBufferEnd) {
  dma_start(guest(1));
  dma_finish();
  char small[64];
  std::memset(small, 'x', sizeof small);
  const int n = psx_ws_ui_groups_json(small, 40);
  EXPECT_EQ(n, 39);
  EXPECT_EQ(small[39], '\0');
  EXPECT_EQ(small[40], 'x');
}

// ---- Census

class Census : public gpu_test::GpuTest {
 protected:
  TempDir dir_;
  fs::path cwd_;
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    gpu_ws_census_set(1);
  }
  void TearDown() override {
    fs::current_path(cwd_);
    gpu_ws_census_set(1);
    gpu_test::GpuTest::TearDown();
  }
};

TEST_F(Census, RecordsDumpAsCsvForAFrameRange) {
  uint8_t* sp = memory_get_scratchpad_ptr();
  const int16_t cam_x = -1234, cam_y = 77;
  std::memcpy(sp + 0x176, &cam_x, 2);
  std::memcpy(sp + 0x186, &cam_y, 2);
  ws_test::next_frame();
  const uint32_t f = uint32_t(s_frame_count);
  const uint64_t seq0 = gpu_ws_census_seq();
  gp0({0xE3000000 | 5});  // draw area left 5
  gp0({0x28FFFFFF, 0x00100020, 0x0010FFF6, 0x00200040, 0x00200030});  // flat quad, x 32 -10 64 48
  ws_test::next_frame();
  gp0({0x60FF0000, 0x00050007, 0x00080008});  // rectangle at 7, 5
  gp0({0xE1000000});                          // not a drawing command
  // A sprite run from a packet the game tagged.
  gpu_ws_configure(16, 9, 0x80100000, 0, 1);
  CPUState cpu{};
  cpu.gpr[4] = 0x80120000;
  psx_ws_sprite_tag(&cpu);
  gpu_set_gp0_source(0x00120000);
  for (uint32_t w : {0x74808080u, 0x00090003u, 0u}) gpu_write_gp0(w);
  gpu_set_gp0_source(0xFFFFFFFFu);
  EXPECT_EQ(gpu_ws_census_seq(), seq0 + 3);
  const std::string read =
      "import csv,sys\nrows=list(csv.reader(open(sys.argv[1])))\nprint(len(rows))\n"
      "print(','.join(rows[0]))\nfor r in rows[1:]: print(' '.join(r))";
  EXPECT_EQ(gpu_ws_census_dump(f, f + 1, "c.csv"), 3);
  EXPECT_EQ(python(read, dir_ / "c.csv"),
            "4\nframe,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n" + std::to_string(f) +
                " 0xFFFFFFFF -1234 77 32 16 -10 64 5 0x28 0\n" + std::to_string(f + 1) +
                " 0xFFFFFFFF -1234 77 7 5 7 7 5 0x60 0\n" + std::to_string(f + 1) +
                " 0x00120000 -1234 77 3 9 3 3 5 0x74 1");
  EXPECT_EQ(gpu_ws_census_dump(f + 1, f + 1, "c.csv"), 2);
  EXPECT_EQ(gpu_ws_census_dump(f + 1, f, "c.csv"), 0);
  EXPECT_EQ(python(read, dir_ / "c.csv"), "1\nframe,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
  // Names with a folder part or a leading dot, and a file that cannot be
  // written: -1 and no file.
  fs::create_directory(dir_ / "d.csv");
  for (const char* bad : {"d.csv", "../e.csv", "sub/e.csv", ".e.csv", "", "/tmp/e.csv"})
    EXPECT_EQ(gpu_ws_census_dump(f, f + 1, bad), -1) << bad;
  EXPECT_EQ(gpu_ws_census_dump(f, f + 1, nullptr), -1);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir_.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "only c.csv";
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "e.csv"));
  // Switched off, nothing more is recorded.
  gpu_ws_census_set(0);
  gp0({0x60FF0000, 0x00050007, 0x00080008});
  EXPECT_EQ(gpu_ws_census_seq(), seq0 + 3);
}

// The first vertex keeps its sign in every record, whatever the command's
// kind, and the X range is the polygon's.
TEST_F(Census, NegativeVerticesReadBackSigned) {
  ws_test::next_frame();
  const uint32_t f = uint32_t(s_frame_count);
  gp0({0xE3000000});
  gp0({0x20FFFFFF, 0x07F907FD, 0x00100020, 0x0020FC18});  // triangle, (-3, -7) (32, 16) (-1000, 32)
  gp0({0x40FFFFFF, 0x0000FFF0, 0x00050005});              // line from (-16, 0)
  gp0({0x68FFFFFF, 0x0400FBFF});                          // dot at (-1025, 1024): -1025 wraps to 1023
  const std::string read =
      "import csv,sys\nrows=list(csv.reader(open(sys.argv[1])))\n"
      "for r in rows[1:]: print(' '.join(r[4:10]))";
  EXPECT_EQ(gpu_ws_census_dump(f, f, "c.csv"), 3);
  EXPECT_EQ(python(read, dir_ / "c.csv"),
            "-3 -7 -1000 32 0 0x20\n-16 0 -16 -16 0 0x40\n1023 -1024 1023 1023 0 0x68");
}

// ---- Streamed 2D background columns

class Bg2d : public gpu_test::GpuTest {
 protected:
  static constexpr uint32_t kLayers = 0x80160000u, kRing = 0x80150000u, kMap = 0x80120000u,
                            kBlocks = 0x80140000u, kA = 0x80130004u, kS = 0x80130000u;
  void SetUp() override {
    gpu_test::GpuTest::SetUp();
    ws_test::reset_engine();
    std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp1(0x08000001);
    gp1(0x05000000);
    gp1(0x03000000);
    gpu_ws_bg2d_configure(kLayers, kRing, kA, kS, 64, 3, 84, 1000);
    gpu_ws_bg2d_set_parent_links(1);
    gpu_ws_qor6_set_freshfix(1);
  }
  void TearDown() override {
    gpu_ws_bg2d_configure(0x800971F8, 0x800A21B8, 0x800CD338, 0x8008EC10, 64, 3, 84, 1000);
    ws_test::reset_engine();
    gpu_test::GpuTest::TearDown();
  }
  static void layer(int i, int sx, int sy, int parent) {
    const uint32_t r = kLayers + uint32_t(84 * i);
    ram_half(r + 10, uint16_t(sx));
    ram_half(r + 14, uint16_t(sy));
    ram_byte(r + 77, 0);
    ram_byte(r + 78, 7);
    ram_byte(r + 82, uint8_t(parent));
  }
  static void background() {
    uint8_t* sp = memory_get_scratchpad_ptr();
    std::memcpy(sp + 4, &kMap, 4);
    std::memcpy(sp + 8, &kBlocks, 4);
    ram_half(kS, 0x100);
    ram_byte(kA, 16);
    for (uint32_t i = 0; i < 0x300; ++i) ram_byte(kMap + i, uint8_t((i * 7 + 3) % 8));
    for (uint32_t j = 0; j < 8; ++j)
      for (uint32_t e = 0; e < 256; ++e) ram_half(kBlocks + j * 512 + 2 * e, uint16_t(0x1000 * (j + 1) + e));
    layer(0, 100, 40, 0x80);
    layer(1, 300, 8, 0x80);  // scroll Y below 16: 17 rows
    layer(2, 16, 0, 0);      // scrolls with layer 0
  }
};

TEST_F(Bg2d, HooksWidenByTheMarginAtOffset53) {
  ASSERT_EQ(ws_nw_offset(), 53);
  EXPECT_EQ(psx_ws_qor6_bg_startcol(10), 6);
  EXPECT_EQ(psx_ws_bg2d_cols(21), 29);
  EXPECT_EQ(psx_ws_bg2d_stream_left(320), 256);
  EXPECT_EQ(psx_ws_qor6_bg_stream_right(320), 384);
  EXPECT_EQ(psx_ws_bg2d_startcol(2, 0x3F), 62);
  EXPECT_EQ(psx_ws_qor6_bg_undercap(999), 1);
  EXPECT_EQ(psx_ws_bg2d_undercap(999, 500), 1);
  EXPECT_EQ(psx_ws_qor6_bg_bufbase(77), 77);
}

TEST_F(Bg2d, UnwidenedForAWideDisplayOrAnotherModeWithoutRefill) {
  background();
  for (uint32_t a = kRing; a < kRing + 3 * 64 * 64; a += 2) ram_half(a, 0xAAAA);
  struct Case {
    const char* name;
    uint32_t gp1_display;
    int mode;
  } cases[] = {{"512 wide", 0x08000002, 2}, {"640 wide", 0x08000003, 2}, {"stretch", 0x08000001, 1},
               {"off", 0x08000001, 0}};
  for (const Case& c : cases) {
    gp1(c.gp1_display);
    gpu_ws_configure(16, 9, 0, 0, c.mode);
    ws_test::next_frame();
    EXPECT_EQ(psx_ws_qor6_bg_startcol(10), 10) << c.name;
    EXPECT_EQ(psx_ws_bg2d_cols(21), 21) << c.name;
    EXPECT_EQ(psx_ws_bg2d_stream_left(320), 320) << c.name;
    EXPECT_EQ(psx_ws_bg2d_stream_right(320), 320) << c.name;
    EXPECT_EQ(psx_ws_qor6_bg_undercap(999), 1) << c.name;
    EXPECT_EQ(psx_ws_qor6_bg_undercap(1000), 0) << c.name;
    psx_ws_qor6_bg_refill_all();
    EXPECT_EQ(ram_half_at(kRing), 0xAAAA) << c.name << ": no refill";
  }
}

TEST_F(Bg2d, RefilledOncePerFrameFromTheTileMap) {
  background();
  uint32_t bad = 0;
  const int expected = 21 * 18 + 21 * 17 + 21 * 18;
  EXPECT_EQ(gpu_ws_qor6_validate(&bad), expected);
  EXPECT_GT(bad, 0u) << "the ring holds nothing yet";
  ws_test::next_frame();
  EXPECT_EQ(psx_ws_bg2d_cols(21), 29);
  EXPECT_EQ(gpu_ws_qor6_refill_cols(), 3u * 29u);
  EXPECT_EQ(gpu_ws_qor6_validate(&bad), expected);
  EXPECT_EQ(bad, 0u);
  // A margin column (one left of the view of layer 0) holds its tile too:
  // X 84, page 0, ring column 5, first ring row (40 - 16) / 16 = 1.
  const uint32_t J = uint32_t((0 * 7 + 3) % 8);
  EXPECT_EQ(ram_half_at(kRing + 64 * 1 * 2 + 5 * 2), uint16_t(0x1000 * (J + 1) + 1 * 16 + 5));
  // Once per frame: a change inside the frame is not refilled.
  ram_half(kRing + 64 * 1 * 2 + 5 * 2, 0xBEEF);
  psx_ws_qor6_bg_startcol(10);
  EXPECT_EQ(ram_half_at(kRing + 64 * 1 * 2 + 5 * 2), 0xBEEF);
  ws_test::next_frame();
  psx_ws_qor6_bg_startcol(10);
  EXPECT_NE(ram_half_at(kRing + 64 * 1 * 2 + 5 * 2), 0xBEEF);
  // Without the parent link, layer 2 sits at its own scroll: the ring no
  // longer matches its columns.
  gpu_ws_bg2d_set_parent_links(0);
  EXPECT_GT(gpu_ws_qor6_validate(&bad), 0);
  EXPECT_GT(bad, 0u);
  gpu_ws_bg2d_set_parent_links(1);
}

TEST_F(Bg2d, AddressesOutsideRamAndScratchpadAreSkipped) {
  background();
  uint8_t* sp = memory_get_scratchpad_ptr();
  const uint32_t io = 0x1F801810u;  // a device register, never touched
  std::memcpy(sp + 4, &io, 4);
  ws_test::next_frame();
  psx_ws_bg2d_cols(21);
  uint32_t bad = 0;
  EXPECT_EQ(gpu_ws_qor6_validate(&bad), 0);
}

// ---- The GPU's recorders

TEST(GpuDiag, RingKeepsTheLastMillionCommands) {
  gpu_init();
  Gp0RingRecord one{};
  EXPECT_EQ(gpu_gp0_ring_dump_frame(0, &one, 0), 0);
  if (gpu_gp0_ring_total() == 0) {
    uint32_t a = 9, b = 9;
    gpu_gp0_ring_frame_span(&a, &b);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
    EXPECT_EQ(gpu_gp0_ring_dump_frame(0, &one, 1), 0);
  }
  EXPECT_EQ(gpu_gp0_ring_capacity(), 1048576);
  EXPECT_EQ(gpu_gp0_ring_max_words(), 12);
  s_frame_count += 1000;
  const uint32_t first = uint32_t(s_frame_count);
  gpu_write_gp0(0xE1000001);
  const uint64_t total0 = gpu_gp0_ring_total();
  ++s_frame_count;
  const uint32_t rest = uint32_t(s_frame_count);
  for (int i = 0; i < 1048576; ++i) gpu_write_gp0(0xE1000002);
  EXPECT_EQ(gpu_gp0_ring_total(), total0 + 1048576);
  uint32_t a = 0, b = 0;
  gpu_gp0_ring_frame_span(&a, nullptr);
  gpu_gp0_ring_frame_span(nullptr, &b);
  EXPECT_EQ(a, rest);
  EXPECT_EQ(b, rest);
  EXPECT_EQ(gpu_gp0_ring_dump_frame(first, &one, 1), 0) << "the first command is gone";
  ASSERT_EQ(gpu_gp0_ring_dump_frame(rest, &one, 1), 1);
  EXPECT_EQ(one.seq, uint32_t(total0));
  EXPECT_EQ(one.op, 0xE1);
  EXPECT_EQ(one.n, 1);
  EXPECT_EQ(one.w[0], 0xE1000002u);
  EXPECT_EQ(one.w[1], 0u);
  gpu_init();
}

// Each field of a record as the command and its context gave it: a
// twelve-word polygon with every context field set, then a shorter command
// whose unused words read 0 and a copy with its stack fields.
TEST(GpuDiag, RecordsHoldEveryFieldOfTheirCommand) {
  gpu_init();
  CPUState cpu{};
  CPUState* saved = debug_cpu_ptr;
  debug_cpu_ptr = &cpu;
  cpu.gpr[31] = 0x80031234u;
  cpu.gpr[29] = 0x1F800100u;  // the scratchpad: no stack scan
  g_debug_last_store_pc = 0x80045678u;
  g_debug_current_func_addr = 0x80040000u;
  gp0_ot_rank = -3;
  ws_test::next_frame();
  const uint32_t frame = uint32_t(s_frame_count);
  const uint64_t seq = gpu_gp0_ring_total();
  uint32_t quad[12];
  for (uint32_t k = 0; k < 12; ++k) quad[k] = 0x01010101u * (k + 1) & 0x00FFFFFFu;
  quad[0] |= 0x3C000000u;
  gpu_set_gp0_source(0x00012340u);
  for (uint32_t w : quad) gpu_write_gp0(w);
  gpu_set_gp0_source(0xFFFFFFFFu);
  gp0_ot_rank = 7;
  for (uint32_t w : {0x60112233u, 0x00050007u, 0x00080008u}) gpu_write_gp0(w);
  for (uint32_t w : {0x80000000u, 0u, 0x00100010u, 0x00010001u}) gpu_write_gp0(w);
  Gp0RingRecord r[4];
  ASSERT_EQ(gpu_gp0_ring_dump_frame(frame, r, 4), 3);
  EXPECT_EQ(r[0].frame, frame);
  EXPECT_EQ(r[0].seq, uint32_t(seq));
  EXPECT_EQ(r[0].src, 0x00012340u);
  EXPECT_EQ(r[0].pc, 0x80045678u);
  EXPECT_EQ(r[0].func, 0x80040000u);
  EXPECT_EQ(r[0].ra, 0x80031234u);
  EXPECT_EQ(r[0].op, 0x3C);
  EXPECT_EQ(r[0].n, 12);
  EXPECT_EQ(r[0].ot, -3);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(r[0].w[k], quad[k]) << k;
  for (int k = 0; k < 6; ++k) EXPECT_EQ(r[0].bld[k], 0u);
  EXPECT_EQ(r[0].csp, 0u);
  EXPECT_EQ(r[1].seq, uint32_t(seq + 1));
  EXPECT_EQ(r[1].src, 0xFFFFFFFFu);
  EXPECT_EQ(r[1].op, 0x60);
  EXPECT_EQ(r[1].n, 3);
  EXPECT_EQ(r[1].ot, 7);
  EXPECT_EQ(r[1].w[0], 0x60112233u);
  EXPECT_EQ(r[1].w[2], 0x00080008u);
  for (int k = 3; k < 12; ++k) EXPECT_EQ(r[1].w[k], 0u) << k;
  EXPECT_EQ(r[2].op, 0x80);
  EXPECT_EQ(r[2].n, 4);
  EXPECT_EQ(r[2].csp, 0x1F800100u);
  EXPECT_EQ(r[2].w[3], 0x00010001u);
  gp0_ot_rank = -1;
  g_debug_last_store_pc = 0;
  g_debug_current_func_addr = 0;
  debug_cpu_ptr = saved;
  gpu_init();
}

// Records of every word count (negative, 0, odd and even, past 12, past
// 255), copies among them, from the command buffer and from other memory,
// read back as they were written after the ring's storage has wrapped:
// the oldest held records and the newest.
TEST(GpuDiag, RecordsReadBackAsWrittenAfterTheRingWraps) {
  gpu_init();
  CPUState cpu{};
  CPUState* saved = debug_cpu_ptr;
  debug_cpu_ptr = &cpu;
  cpu.gpr[29] = 0x1F800200u;  // the scratchpad: copies keep csp, no stack scan
  const uint32_t saved_source = gpu_core::gp0_cmd_source_addr;
  static constexpr int kCounts[] = {-1, 0, 1, 2, 3, 4, 5, 7, 9, 11, 12, 13, 255, 300};
  static constexpr uint32_t kOps[] = {0x20, 0x80, 0x3C, 0xE1, 0x80, 0x02, 0x28};
  // Command i: its words, count and guest context, and the record expected.
  struct Made {
    uint32_t words[16];
    int count;
    Gp0RingRecord expect;
  };
  const auto make = [](uint64_t i) {
    Made m{};
    const uint32_t op = kOps[i % 7];
    m.count = kCounts[(i / 7) % 14];
    for (uint32_t k = 0; k < 16; ++k) m.words[k] = uint32_t(i * 16 + k) * 2654435761u;
    m.words[0] = op << 24 | (m.words[0] & 0xFFFFFFu);
    Gp0RingRecord& r = m.expect;
    r.frame = uint32_t(s_frame_count);
    r.seq = uint32_t(gpu_gp0_ring_total());
    r.src = uint32_t(i) ^ 0xA5000000u;
    r.pc = uint32_t(i / 3) | 0x80000000u;
    r.func = uint32_t(i / 5) | 0x80010000u;
    r.ra = uint32_t(i / 2) | 0x80020000u;
    r.op = uint8_t(op);
    r.n = uint8_t(m.count < 0 ? 1 : m.count > 255 ? 255 : m.count);
    r.ot = int16_t(int(i % 65536) - 32768);
    const int held = m.count < 0 ? 1 : m.count > 12 ? 12 : m.count;
    for (int k = 0; k < held; ++k) r.w[k] = m.words[k];
    if (op == 0x80) r.csp = 0x1F800200u;
    return m;
  };
  const auto record = [&](uint64_t i) {
    const Made m = make(i);
    gpu_core::gp0_cmd_source_addr = m.expect.src;
    g_debug_last_store_pc = m.expect.pc;
    g_debug_current_func_addr = m.expect.func;
    cpu.gpr[31] = m.expect.ra;
    gp0_ot_rank = m.expect.ot;
    if (i & 1) {
      std::memcpy(gpu_core::gp0_cmd_buf, m.words, sizeof m.words);
      gp0_ring_record(gpu_core::gp0_cmd_buf, m.count);
    } else {
      const int held = m.count < 0 ? 1 : m.count > 12 ? 12 : m.count;
      std::vector<uint32_t> exact(m.words, m.words + (held ? held : 1));
      gp0_ring_record(exact.data(), m.count);
    }
  };
  ws_test::next_frame();
  const uint32_t old_frame = uint32_t(s_frame_count);
  const uint64_t base = gpu_gp0_ring_total();
  // Far more cells than the ring spans at its largest records; a count
  // that leaves the oldest held record off any 64-record boundary.
  const uint64_t first_pass = 3 * 1048576 + 37;
  for (uint64_t i = 0; i < first_pass; ++i) record(i);
  ws_test::next_frame();
  const uint32_t new_frame = uint32_t(s_frame_count);
  std::vector<Made> newest;
  for (uint64_t i = first_pass; i < first_pass + 200; ++i) {
    newest.push_back(make(i));
    record(i);
  }
  const uint64_t total = gpu_gp0_ring_total();
  ASSERT_EQ(total, base + first_pass + 200);
  uint32_t a = 0, b = 0;
  gpu_gp0_ring_frame_span(&a, &b);
  EXPECT_EQ(a, old_frame);
  EXPECT_EQ(b, new_frame);
  std::vector<Gp0RingRecord> got(256);
  ASSERT_EQ(gpu_gp0_ring_dump_frame(new_frame, got.data(), 256), 200);
  for (size_t k = 0; k < newest.size(); ++k)
    EXPECT_EQ(std::memcmp(&got[k], &newest[k].expect, sizeof(Gp0RingRecord)), 0) << k;
  // The oldest held records: the first 5 of the frame before.
  ASSERT_EQ(gpu_gp0_ring_dump_frame(old_frame, got.data(), 5), 5);
  const uint64_t oldest = total - 1048576 - base;
  for (uint64_t k = 0; k < 5; ++k) {
    Made m = make(oldest + k);
    m.expect.frame = old_frame;
    m.expect.seq = uint32_t(base + oldest + k);
    EXPECT_EQ(std::memcmp(&got[k], &m.expect, sizeof(Gp0RingRecord)), 0) << k;
  }
  gpu_core::gp0_cmd_source_addr = saved_source;
  gp0_ot_rank = -1;
  g_debug_last_store_pc = 0;
  g_debug_current_func_addr = 0;
  debug_cpu_ptr = saved;
  gpu_init();
}

TEST(GpuDiag, CopiesRecordTheStackAndItsReturnAddresses) {
  gpu_init();
  std::memset(memory_get_ram_ptr(), 0, PSX_RAM_SIZE);
  CPUState cpu{};
  CPUState* saved = debug_cpu_ptr;
  debug_cpu_ptr = &cpu;
  ram_word(0x80050000, 0x0C000000u | (0x80060000u >> 2 & 0x3FFFFFF));  // jal
  ram_word(0x801F0000, 0x80070008u);  // a code address with no call before it
  ram_word(0x801F0004, 0x80050008u);  // returns past the jal
  ram_word(0x801F0008, 0x12345678u);
  struct Case {
    uint32_t sp;
    uint32_t bld0, bld1;
  } cases[] = {{0x801F0000u, 0x80050008u, 0}, {0x1F800100u, 0, 0}};
  for (const Case& c : cases) {
    cpu.gpr[29] = c.sp;
    ws_test::next_frame();
    gpu_write_gp0(0x80000000);
    gpu_write_gp0(0);
    gpu_write_gp0(0x00100010);
    gpu_write_gp0(0x00010001);
    Gp0RingRecord r[4];
    ASSERT_EQ(gpu_gp0_ring_dump_frame(uint32_t(s_frame_count), r, 4), 1);
    EXPECT_EQ(r[0].op, 0x80);
    EXPECT_EQ(r[0].csp, c.sp);
    EXPECT_EQ(r[0].bld[0], c.bld0) << std::hex << c.sp;
    EXPECT_EQ(r[0].bld[1], c.bld1);
  }
  debug_cpu_ptr = saved;
  gpu_init();
}

// Resident bytes of [p, p + bytes), p page-aligned.
size_t resident_bytes(const void* p, size_t bytes) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((bytes + page - 1) / page);
  if (mincore(const_cast<void*>(p), bytes, in.data()) != 0) return SIZE_MAX;
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n * page;
}

// A game copies VRAM now and then among thousands of other commands. The
// ring's memory is its slots and tails, which fill as it wraps, and 40
// bytes for each copy ever recorded (at most one table's worth): copies a
// page apart in the ring must not each make a page of it resident, and
// every held copy still reads back its own stack record.
TEST(GpuDiag, ScatteredCopiesKeepTheRingsResidentMemorySmall) {
  gpu_init();
  CPUState cpu{};
  CPUState* saved = debug_cpu_ptr;
  debug_cpu_ptr = &cpu;
  constexpr int kEvery = 128;  // one copy per 4 KiB of a per-slot 32-byte table
  constexpr int kCopies = 1048576 / kEvery, kLast = 64;
  // Stack pointers in the scratchpad: no stack scan.
  const auto sp_of = [](int i) { return 0x1F800000u | uint32_t(i) << 2; };
  ws_test::next_frame();
  const uint32_t early = uint32_t(s_frame_count);
  for (int i = 0; i < kCopies; ++i) {
    if (i == kCopies - kLast) ws_test::next_frame();
    for (int k = 0; k < kEvery - 1; ++k) gpu_write_gp0(0xE1000002);
    cpu.gpr[29] = sp_of(i);
    for (uint32_t w : {0x80000000u, 0u, 0x00100010u, 0x00010001u}) gpu_write_gp0(w);
  }
  ASSERT_NE(gp0_log, nullptr);
  const size_t copies = size_t(gp0_copy_count < kGp0RingSize ? gp0_copy_count : kGp0RingSize);
  EXPECT_GE(copies, size_t(kCopies));
  const size_t bound = kGp0SlotBytes + kGp0TailBytes + copies * kGp0CopyCells * 8 + (4u << 20);
  EXPECT_LE(resident_bytes(gp0_log, kGp0LogBytes), bound);
  // The oldest held copies and the newest read back in order, each with its
  // own stack pointer.
  struct Span {
    uint32_t frame;
    int first;
  } spans[] = {{early, 0}, {uint32_t(s_frame_count), kCopies - kLast}};
  std::vector<Gp0RingRecord> got(kLast * kEvery);
  for (const Span& span : spans) {
    ASSERT_EQ(gpu_gp0_ring_dump_frame(span.frame, got.data(), int(got.size())), int(got.size()));
    int seen = 0;
    for (const Gp0RingRecord& r : got) {
      if (r.op != 0x80) continue;
      EXPECT_EQ(r.csp, sp_of(span.first + seen)) << span.first + seen;
      ++seen;
    }
    EXPECT_EQ(seen, kLast);
  }
  debug_cpu_ptr = saved;
  gpu_init();
}

TEST(GpuDiag, SpriteWatchOccluderDimmerAndTextureCorrection) {
  EXPECT_EQ(gpu_sprite_watch(-1, 0, 0, 0), 0);
  EXPECT_EQ(gpu_sprite_watch_query(1000, nullptr, nullptr, nullptr), 0);
  struct Case {
    int w, h, hit;
  } cases[] = {{6, 6, 1}, {5, 7, 1}, {5, 6, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(gpu_sprite_watch(64, 480, -1, -1), 1);
    ASSERT_EQ(gpu_sprite_watch_occlusion(100, 100, 10, 10), 1);
    gpu_spw_note_sighting(64, 480, 8, 8, 102, 103, 0x203040);
    spw_occlude(100, 100, c.w, c.h);
    int x = 0, y = 0, hit = -1;
    ASSERT_EQ(gpu_sprite_watch_query(0, &x, &y, &hit), 1);
    EXPECT_EQ(x, 102);
    EXPECT_EQ(y, 103);
    EXPECT_EQ(hit, c.hit) << c.w << "x" << c.h;
  }
  EXPECT_EQ(gpu_sprite_watch_brightness(), 0x40);
  int32_t occ[4];
  gpu_sprite_watch_occluder(occ);
  EXPECT_EQ(occ[2] * occ[3], 35) << "the last hit was 5 x 7";
  ws_test::next_frame(3);
  EXPECT_EQ(gpu_sprite_watch_query(2, nullptr, nullptr, nullptr), 0) << "too old";
  gpu_sprite_watch(-1, -1, 0, 0);
  gpu_sprite_watch_occlusion(0, 0, 0, 0);

  gpu_fade_dimmer_latch();
  gpu_fade_dimmer_latch();
  EXPECT_EQ(gpu_fade_dimmer_level(0), -1);
  gpu_write_gp0(0x62303030);  // semi-transparent flat rectangle, grey 48
  gpu_write_gp0(0);
  gpu_write_gp0(0x00040004);
  EXPECT_EQ(gpu_fade_dimmer_latch(), 48u);
  EXPECT_EQ(gpu_fade_dimmer_level(1), 48);
  EXPECT_EQ(gpu_fade_dimmer_level(2), -1);

  gpu_texture_correction_set(1);
  EXPECT_EQ(gpu_texture_correction_enabled(), 1);
  gpu_texture_correction_set(0);
  EXPECT_EQ(gpu_texture_correction_enabled(), 0);
}

TEST(GpuDiag, PgxpRunsWhileAnyPrecisionFeatureWantsIt) {
  struct Case {
    int texture, geometry, nclip, want;
  } cases[] = {
      {0, 0, 0, 0}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}, {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    ws_precise_nclip_cfg = c.nclip;
    gte_geometry_correction_set(c.geometry);
    gpu_texture_correction_set(c.texture);
    EXPECT_EQ(pgxp_enabled() != 0, c.want != 0)
        << "texture " << c.texture << " geometry " << c.geometry << " n-clip " << c.nclip;
  }
  // Geometry correction switched off later takes PGXP with it.
  gte_geometry_correction_set(1);
  EXPECT_NE(pgxp_enabled(), 0);
  gte_geometry_correction_set(0);
  EXPECT_EQ(pgxp_enabled(), 0);
  uint32_t attempts = 7, no_source = 7, no_prov = 7, zero = 7;
  gpu_texture_provenance_stats(&attempts, &no_source, &no_prov, &zero);
  EXPECT_EQ(no_source, 0u);
  gpu_texture_provenance_stats(nullptr, nullptr, nullptr, nullptr);
}

TEST(GpuDiag, TransferHistoriesHoldTheFirstTransfers) {
  gpu_init();
  auto upload = [](int words) {
    gpu_write_gp0(0xA0000000);
    gpu_write_gp0(0x00100010);
    gpu_write_gp0(0x00010000u | uint32_t(2 * words));
    for (int i = 0; i < words; ++i) gpu_write_gp0(0x11110000u + uint32_t(i));
  };
  for (int guard = 0; gpu_get_a0_count() < 128 && guard < 200; ++guard) upload(1);
  ASSERT_EQ(gpu_get_a0_count(), 128);
  uint32_t x, y, w, h, fw0, fw1, words0, words1;
  ASSERT_EQ(gpu_get_a0_history(127, &x, &y, &w, &h, &fw0, &fw1, &words0), 1);
  upload(3);  // the 129th: not recorded, its words counted on the 128th
  EXPECT_EQ(gpu_get_a0_count(), 128);
  EXPECT_EQ(gpu_get_a0_history(128, &x, &y, &w, &h, &fw0, &fw1, &words1), 0);
  ASSERT_EQ(gpu_get_a0_history(127, &x, &y, &w, &h, &fw0, &fw1, &words1), 1);
  EXPECT_EQ(words1, words0 + 3);
  EXPECT_EQ(x, 16u);
  EXPECT_EQ(w, 2u);
  uint32_t stk[10], f, sp, ra, s1;
  EXPECT_EQ(gpu_get_a0_extra(-1, &f, &sp, &ra, &s1, stk), 0);
  EXPECT_EQ(gpu_get_c0_history(gpu_get_c0_count(), &x, &y, &w, &h, &f, &sp, &s1, &fw0, &fw1, &words1), 0);
  gpu_init();
}

}  // namespace
