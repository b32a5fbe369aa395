// The memory-card protocol through the serial port registers, checked against
// the card files it leaves on disk.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <memory>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "core/timing/psx_cycles.h"
#include "devices/sio/memcard.h"
#include "devices/sio/sio.h"
#include "tests/devices/sio_guest.h"
#include "tests/support/testsupport.h"

using namespace sio_test;
using tw_test::Bytes;
using tw_test::TempDir;

namespace {

// An independent reader of the standard card layout: header frame, fifteen
// directory frames with XOR checksums, and 8 KiB blocks behind them.
struct DirEntry {
  uint8_t state;
  uint32_t size;
  uint16_t next;
  std::string name;
};

struct CardLayout {
  bool header_ok = false;
  std::vector<std::string> errors;
  DirEntry dir[15];
};

uint8_t xor127(const uint8_t* frame) {
  uint8_t x = 0;
  for (int i = 0; i < 127; ++i) x ^= frame[i];
  return x;
}

CardLayout read_layout(const Bytes& card) {
  CardLayout out;
  if (card.size() != 131072) {
    out.errors.push_back("size " + std::to_string(card.size()));
    return out;
  }
  out.header_ok = card[0] == 'M' && card[1] == 'C' && card[127] == xor127(card.data());
  for (int i = 0; i < 15; ++i) {
    const uint8_t* f = card.data() + (i + 1) * 128;
    if (f[127] != xor127(f)) out.errors.push_back("directory frame " + std::to_string(i + 1));
    DirEntry& e = out.dir[i];
    e.state = f[0];
    e.size = tw_test::load_le32(f + 4);
    e.next = tw_test::load_le16(f + 8);
    e.name.assign(reinterpret_cast<const char*>(f + 10), strnlen(reinterpret_cast<const char*>(f + 10), 20));
  }
  return out;
}

std::vector<uint8_t> read_cmd(uint16_t sector) {
  std::vector<uint8_t> tx = {0x81, 'R', 0, 0, uint8_t(sector >> 8), uint8_t(sector), 0, 0, 0, 0};
  tx.resize(tx.size() + 128 + 2, 0);
  return tx;
}

std::vector<uint8_t> write_cmd(uint16_t sector, const uint8_t* data, int checksum_delta = 0) {
  std::vector<uint8_t> tx = {0x81, 'W', 0, 0, uint8_t(sector >> 8), uint8_t(sector)};
  uint8_t chk = uint8_t(sector >> 8) ^ uint8_t(sector);
  for (int i = 0; i < 128; ++i) {
    tx.push_back(data[i]);
    chk ^= data[i];
  }
  tx.push_back(uint8_t(chk + checksum_delta));
  tx.insert(tx.end(), {0, 0, 0});
  return tx;
}

}  // namespace

// Every toast the card store shows, forwarded to the real display.
std::vector<std::string>& card_toasts() {
  static std::vector<std::string> v;
  return v;
}
extern "C" void __real_host_osd_push(const char* text, int duration_ms);
extern "C" void __wrap_host_osd_push(const char* text, int duration_ms) {
  card_toasts().push_back(text ? text : "");
  __real_host_osd_push(text, duration_ms);
}

// The card store's writes into open files and its syncs, in the order they
// happened (any thread), while recording is on.
struct FileOp {
  char kind;  // 'w' pwrite, 's' fdatasync
  int fd;
  long long offset;
  size_t size;
};
std::mutex& file_ops_mu() {
  static std::mutex m;
  return m;
}
std::vector<FileOp>& file_ops() {
  static std::vector<FileOp> v;
  return v;
}
std::atomic<bool> g_record_ops{false};
extern "C" ssize_t __real_pwrite(int fd, const void* buf, size_t n, off_t offset);
extern "C" ssize_t __wrap_pwrite(int fd, const void* buf, size_t n, off_t offset) {
  const ssize_t r = __real_pwrite(fd, buf, n, offset);
  if (g_record_ops) {
    std::lock_guard<std::mutex> lock(file_ops_mu());
    file_ops().push_back({'w', fd, static_cast<long long>(offset), n});
  }
  return r;
}
extern "C" int __real_fdatasync(int fd);
extern "C" int __wrap_fdatasync(int fd) {
  if (g_record_ops) {
    // Recorded when the sync starts: writes recorded after it may or may not be covered.
    std::lock_guard<std::mutex> lock(file_ops_mu());
    file_ops().push_back({'s', fd, 0, 0});
  }
  return __real_fdatasync(fd);
}

namespace {

class SioCard : public ::testing::Test {
 protected:
  void SetUp() override {
    sio_init();
    psx_i_stat = 0;
    MemcardSlotConfig cfg{nullptr, 1, nullptr, 0};
    memcard_init_slots(dir.str().c_str(), &cfg);
    ASSERT_EQ(memcard_is_present(0), 1);
  }
  // A card a test left changed is written while its folder still exists;
  // otherwise the write at process exit would make the folder again.
  void TearDown() override { memcard_flush_all(); }
  std::string card1() const { return (dir / "card1.mcd").string(); }

  // Reads a sector through the port; returns (data, checksum byte, end byte).
  std::vector<Reply> read_sector(uint16_t sector, int slot = 0) {
    return g.transfer(slot, read_cmd(sector));
  }

  TempDir dir;
  Guest g;
};

TEST_F(SioCard, ReadOfFreshCardHeader) {
  auto r = read_sector(0);
  ASSERT_EQ(r.size(), 140u);
  const std::vector<uint8_t> head = {0xFF, 0x08, 0x5A, 0x5D, 0x00, 0x00, 0x5C, 0x5D, 0x00, 0x00};
  const std::vector<uint8_t> got = g.bytes_of(r);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 10), head);
  EXPECT_EQ(r[10].byte, 'M');
  EXPECT_EQ(r[11].byte, 'C');
  for (int i = 12; i < 137; ++i) ASSERT_EQ(r[i].byte, 0) << i;
  EXPECT_EQ(r[137].byte, 0x0E);
  // Sector bytes and all data XOR to zero for a frame with a correct XOR byte.
  EXPECT_EQ(r[138].byte, 0x00);
  EXPECT_EQ(r[139], (Reply{0x47, false}));
  for (int i = 0; i < 139; ++i) EXPECT_TRUE(r[i].ack) << i;
  EXPECT_EQ(sio_get_mc_read_done(), 1u);
  EXPECT_FALSE(sio_card_protocol_active());
}

TEST_F(SioCard, ReadAboveLastSectorGivesFFWithFFEnd) {
  auto r = read_sector(0x0400);
  for (int i = 10; i < 138; ++i) ASSERT_EQ(r[i].byte, 0xFF);
  EXPECT_EQ(r[138].byte, 0x04);  // 0x04 ^ 0x00 ^ (128 x 0xFF)
  EXPECT_EQ(r[139].byte, 0xFF);
}

TEST_F(SioCard, GetIdAndAbsentCard) {
  EXPECT_EQ(g.bytes_of(g.transfer(0, {0x81, 'S', 0, 0, 0, 0, 0, 0, 0})),
            (std::vector<uint8_t>{0xFF, 0x08, 0x5A, 0x5D, 0x04, 0x00, 0x00, 0x80, 0xFF}));
  // Card 2 is disabled: no /ACK, the game sees no card.
  auto r = g.transfer(1, {0x81, 'R', 0});
  EXPECT_EQ(r[0], (Reply{0xFF, false}));
  // A bad command ends the transfer without /ACK.
  r = g.transfer(0, {0x81, 'X', 0});
  EXPECT_EQ(r[0], (Reply{0xFF, true}));
  EXPECT_EQ(r[1], (Reply{0xFF, false}));
}

TEST_F(SioCard, GuestWrittenSaveReadsBackWithStandardLayout) {
  // A save as a game writes it: block 1's data frame, then directory frame 1.
  uint8_t block[128];
  for (int i = 0; i < 128; ++i) block[i] = uint8_t(i * 7 + 3);
  uint8_t dirf[128] = {};
  dirf[0] = 0x51;
  dirf[4] = 0x00;
  dirf[5] = 0x20;  // 8192 bytes
  dirf[8] = 0xFF;
  dirf[9] = 0xFF;
  std::memcpy(dirf + 10, "BESLES-00000TARN", 16);
  dirf[127] = xor127(dirf);

  auto r = g.transfer(0, write_cmd(64, block));
  ASSERT_EQ(r.size(), 138u);
  EXPECT_EQ(r[1].byte, 0x08) << "FLAG before the first write";
  EXPECT_EQ(r[5].byte, 0x00) << "sector low byte is answered with the high byte";
  EXPECT_EQ(r[6].byte, 0x40) << "first data byte is answered with the low byte";
  EXPECT_EQ(r.back(), (Reply{0x47, false}));
  r = g.transfer(0, write_cmd(1, dirf));
  EXPECT_EQ(r[1].byte, 0x00) << "FLAG after a write";
  EXPECT_EQ(r.back().byte, 0x47);

  // The file on disk is the whole card, written through a temporary file.
  memcard_wait_idle();
  Bytes file = tw_test::read_file(card1());
  CardLayout layout = read_layout(file);
  EXPECT_TRUE(layout.header_ok);
  EXPECT_TRUE(layout.errors.empty()) << layout.errors.front();
  EXPECT_EQ(layout.dir[0].state, 0x51);
  EXPECT_EQ(layout.dir[0].size, 8192u);
  EXPECT_EQ(layout.dir[0].next, 0xFFFF);
  EXPECT_EQ(layout.dir[0].name, "BESLES-00000TARN");
  for (int i = 1; i < 15; ++i) EXPECT_EQ(layout.dir[i].state, 0xA0) << i;
  EXPECT_EQ(std::memcmp(file.data() + 8192, block, 128), 0);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1) << "no temporary file left behind";

  MemcardSummary s;
  ASSERT_EQ(memcard_summary_path(card1().c_str(), &s), 0);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.used_count, 1);
  EXPECT_EQ(s.used[0], 1);

  // And the guest reads the same bytes back with a matching checksum.
  auto rb = read_sector(64);
  uint8_t chk = 0x00 ^ 0x40;
  for (int i = 0; i < 128; ++i) {
    ASSERT_EQ(rb[10 + i].byte, block[i]);
    chk ^= block[i];
  }
  EXPECT_EQ(rb[138].byte, chk);

  const SioCardTxn* buf = nullptr;
  int32_t idx = 0, open = 1;
  uint32_t closed = sio_get_card_txns(&buf, &idx, &open);
  ASSERT_GE(closed, 3u);
  EXPECT_EQ(open, 0);
  const SioCardTxn& last = buf[(idx + 65535) % 65536];
  EXPECT_EQ(last.end_reason, 1);
  EXPECT_EQ(last.cmd, 'R');
  EXPECT_EQ(last.sector, 64);
  EXPECT_EQ(last.byte_count, 140);
}

// A save as a game writes it goes into the card's own file sector by
// sector, nothing is rewritten whole, and the file is synced by itself
// shortly after the last write: a few syncs for the whole save, and the
// directory frame reaches the file only after a sync that follows every
// data frame written before it. A data frame written after a directory
// change waits for that change to be on disk the same way.
TEST_F(SioCard, SectorsGoIntoTheFileInPlaceDirectoryAfterItsData) {
  struct stat before;
  ASSERT_EQ(::stat(card1().c_str(), &before), 0);
  {
    std::lock_guard<std::mutex> lock(file_ops_mu());
    file_ops().clear();
  }
  g_record_ops = true;
  auto block = [](int k) {
    std::vector<uint8_t> d(128);
    for (int i = 0; i < 128; ++i) d[i] = uint8_t(k * 5 + i);
    return d;
  };
  uint8_t dirf[128] = {};
  dirf[0] = 0x51;
  dirf[5] = 0x20;
  dirf[8] = 0xFF;
  dirf[9] = 0xFF;
  dirf[127] = xor127(dirf);
  for (int k = 0; k < 64; ++k) ASSERT_EQ(g.transfer(0, write_cmd(uint16_t(64 + k), block(k).data())).back().byte, 0x47);
  ASSERT_EQ(g.transfer(0, write_cmd(1, dirf)).back().byte, 0x47);
  // The data is in the file at once, before any sync.
  Bytes file = tw_test::read_file(card1());
  ASSERT_EQ(file.size(), 131072u);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(std::memcmp(file.data() + (64 + k) * 128, block(k).data(), 128), 0) << k;

  // Nobody asks for it: the store syncs on its own once the writes stop.
  auto wait_clean = [] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int32_t d = 1;
    while (memcard_debug_info(0, nullptr, nullptr, nullptr, &d) == 0 && d != 0 &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return d == 0;
  };
  ASSERT_TRUE(wait_clean());
  uint8_t dirf2[128] = {};
  dirf2[0] = 0xA0;
  dirf2[8] = 0xFF;
  dirf2[9] = 0xFF;
  dirf2[127] = xor127(dirf2);
  ASSERT_EQ(g.transfer(0, write_cmd(2, dirf2)).back().byte, 0x47);
  ASSERT_EQ(g.transfer(0, write_cmd(200, block(9).data())).back().byte, 0x47);
  ASSERT_TRUE(wait_clean());
  g_record_ops = false;

  struct stat after;
  ASSERT_EQ(::stat(card1().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the card file was replaced, not written in place";
  file = tw_test::read_file(card1());
  EXPECT_EQ(std::memcmp(file.data() + 128, dirf, 128), 0);
  EXPECT_EQ(std::memcmp(file.data() + 256, dirf2, 128), 0);
  EXPECT_EQ(std::memcmp(file.data() + 200 * 128, block(9).data(), 128), 0);

  std::vector<FileOp> ops;
  {
    std::lock_guard<std::mutex> lock(file_ops_mu());
    ops = file_ops();
  }
  auto index_of_write = [&](long long sector) {
    for (size_t i = 0; i < ops.size(); ++i)
      if (ops[i].kind == 'w' && ops[i].offset == sector * 128) return long(i);
    return -1L;
  };
  int writes = 0, syncs = 0;
  for (const FileOp& op : ops) {
    writes += op.kind == 'w';
    syncs += op.kind == 's';
    if (op.kind == 'w') {
      EXPECT_EQ(op.size, 128u) << "at offset " << op.offset;
    }
  }
  EXPECT_EQ(writes, 67);
  EXPECT_GE(syncs, 2);
  EXPECT_LE(syncs, 6) << "synced per burst, not per sector";
  // A sync lies between the last data frame and the directory frame, and
  // between the directory change and the data frame after it.
  auto sync_between = [&](long a, long b) {
    if (a < 0 || b < 0 || a >= b) return false;
    for (long i = a + 1; i < b; ++i)
      if (ops[size_t(i)].kind == 's') return true;
    return false;
  };
  EXPECT_TRUE(sync_between(index_of_write(127), index_of_write(1)));
  EXPECT_TRUE(sync_between(index_of_write(2), index_of_write(200)));
}

TEST_F(SioCard, BadChecksumLeavesCardAndFileAlone) {
  Bytes before = tw_test::read_file(card1());
  uint8_t data[128];
  std::memset(data, 0x55, sizeof(data));
  auto r = g.transfer(0, write_cmd(70, data, 1));
  EXPECT_EQ(r.back(), (Reply{0x4E, false}));
  EXPECT_EQ(tw_test::read_file(card1()), before);
  uint8_t sector[128];
  ASSERT_EQ(memcard_read_sector(0, 70, sector), 0);
  EXPECT_EQ(sector[0], 0xFF);
  // The FLAG drops whatever the status was.
  EXPECT_EQ(g.transfer(0, {0x81, 'S', 0})[1].byte, 0x00);
  // A write above the last sector is never stored.
  r = g.transfer(0, write_cmd(0x0400, data));
  EXPECT_EQ(r.back().byte, 0xFF);
  EXPECT_EQ(tw_test::read_file(card1()), before);
}

// A card whose file cannot be written: the write the game made before the
// failure was known is answered normally, the next one is retried on the spot
// and answered as failed, with one line for the player; once the folder is
// back the next write lands, and with it everything written before.
TEST_F(SioCard, FailedFileWriteIsAnsweredAsFailureAndRetried) {
  const std::filesystem::path sub = dir / "sub";
  MemcardSlotConfig cfg{nullptr, 1, nullptr, 0};
  memcard_init_slots(sub.c_str(), &cfg);
  ASSERT_EQ(memcard_is_present(0), 1);
  std::filesystem::remove_all(sub);

  uint8_t data[3][128];
  for (int k = 0; k < 3; ++k) std::memset(data[k], 0x10 + k, 128);
  const size_t toasts = card_toasts().size();
  testing::internal::CaptureStderr();
  // Even the first write after the file stopped being writable is answered
  // as failed: the game must not believe it saved.
  EXPECT_EQ(g.transfer(0, write_cmd(64, data[0])).back(), (Reply{0xFF, false}));
  EXPECT_EQ(g.transfer(0, write_cmd(65, data[1])).back(), (Reply{0xFF, false}));
  EXPECT_EQ(g.transfer(0, write_cmd(66, data[1])).back(), (Reply{0xFF, false}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("memory card 1 could not be saved to " + (sub / "card1.mcd").string()),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  ASSERT_EQ(card_toasts().size(), toasts + 1) << "told once on screen";
  EXPECT_EQ(card_toasts().back(), "Memory card 1 could not be saved");
  int32_t dirty = 0;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 1);

  std::filesystem::create_directories(sub);
  EXPECT_EQ(g.transfer(0, write_cmd(66, data[2])).back(), (Reply{0x47, false}));
  memcard_wait_idle();
  const Bytes file = tw_test::read_file(sub / "card1.mcd");
  ASSERT_EQ(file.size(), 131072u);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(file.data() + (64 + k) * 128, data[k], 128), 0) << k;
  memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
  EXPECT_EQ(dirty, 0);
}

TEST_F(SioCard, SelectionEndAbortsAndPortResetClears) {
  g.transfer(0, {0x81, 'R', 0, 0, 0});
  EXPECT_FALSE(sio_card_protocol_active());
  const SioCardTxn* buf = nullptr;
  int32_t idx = 0;
  sio_get_card_txns(&buf, &idx, nullptr);
  EXPECT_EQ(buf[(idx + 65535) % 65536].end_reason, 6);

  g.select(0);
  g.xfer(0x81);
  g.xfer('R');
  EXPECT_TRUE(sio_card_protocol_active());
  EXPECT_EQ(sio_hold_present_for_card(), 1);
  g.set_ctrl(RESET);
  EXPECT_FALSE(sio_card_protocol_active());
  EXPECT_EQ(sio_hold_present_for_card(), 0);
  sio_get_card_txns(&buf, &idx, nullptr);
  EXPECT_EQ(buf[(idx + 65535) % 65536].end_reason, 3);
  EXPECT_GE(sio_get_mc_abort_count(), 1u);
}

TEST_F(SioCard, PresentationHeldWhileTheTransferMoves) {
  const uint64_t base = psx_cycle_count;
  g.select(0);
  g.xfer(0x81);
  g.xfer('R');
  EXPECT_EQ(sio_hold_present_for_card(), 1);
  EXPECT_EQ(sio_should_defer_thread_switch(), 1);
  psx_cycle_count = base + 5644799;
  EXPECT_EQ(sio_hold_present_for_card(), 1);
  psx_cycle_count = base + 5644800;
  EXPECT_EQ(sio_hold_present_for_card(), 0) << "a stalled transfer stops holding after 1/6 s";
  g.xfer(0x00);  // progress
  EXPECT_EQ(sio_hold_present_for_card(), 1);
  g.deselect();
  EXPECT_EQ(sio_hold_present_for_card(), 0);
  psx_cycle_count = base + 5644800 + 1128960;
  EXPECT_EQ(sio_should_defer_thread_switch(), 0);
  psx_cycle_count = base;
}

TEST_F(SioCard, CardAckIsRetriedWhileTheSerialInterruptIsPending) {
  g.select(0);
  psx_i_stat = 0x80;  // the previous serial interrupt is not acknowledged
  sio_write(DATA, 0x81);
  g.run(1088 + 170);
  EXPECT_FALSE(sio_peek_stat() & 0x200);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 16u);
  g.run(16 * 10);
  EXPECT_FALSE(sio_peek_stat() & 0x200);
  psx_i_stat = 0;
  g.run(16);
  EXPECT_TRUE(sio_peek_stat() & 0x200);
  EXPECT_EQ(sio_cycles_to_irq(0x80), 0xFFFFFFFFu);
}

TEST_F(SioCard, PadPollBetweenCardTransfersKeepsTheFlag) {
  sio_connect_pad(0);
  uint8_t data[128] = {};
  g.transfer(0, write_cmd(80, data));
  auto pad = g.transfer(0, {0x01, 0x42, 0, 0, 0});
  EXPECT_EQ(pad[1].byte, 0x41);
  EXPECT_EQ(g.transfer(0, {0x81, 'S', 0})[1].byte, 0x00);
  // A selection starting with another byte finds nothing to resume.
  EXPECT_EQ(g.transfer(0, {0x52, 0x00})[0], (Reply{0xFF, false}));
}

// A whole 8 KiB save (64 sectors) as a game writes it, the game ending right
// after its last write: every sector is in the file when the process is gone.
TEST(SioCardExit, CompletedWritesReachTheFileAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: it finds the parent's folder.
  static const char* const kVar = "TW_TEST_CARD_EXIT_DIR";
  std::unique_ptr<TempDir> own;
  std::string folder;
  if (const char* d = std::getenv(kVar)) {
    folder = d;
  } else {
    own = std::make_unique<TempDir>();
    folder = own->str();
    setenv(kVar, folder.c_str(), 1);
  }
  auto block = [](int k) {
    std::vector<uint8_t> d(128);
    for (int i = 0; i < 128; ++i) d[i] = uint8_t(k * 3 + i);
    return d;
  };
  EXPECT_EXIT(
      {
        sio_init();
        memcard_init(folder.c_str());
        Guest g;
        int bad = 0;
        for (int k = 0; k < 64; ++k) bad += g.transfer(0, write_cmd(uint16_t(128 + k), block(k).data())).back().byte != 0x47;
        std::exit(bad);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv(kVar);
  const Bytes file = tw_test::read_file(std::filesystem::path(folder) / "card1.mcd");
  ASSERT_EQ(file.size(), 131072u);
  for (int k = 0; k < 64; ++k)
    EXPECT_EQ(std::memcmp(file.data() + (128 + k) * 128, block(k).data(), 128), 0) << "sector " << 128 + k;
}

// A card in a folder the player can only read (a bind mount made read-only
// in a private mount namespace of the death test's child): the card loads,
// every write is answered as failed, told once on stderr and on screen, the
// file stays as it was, and the exit names the card whose saves are lost.
TEST(SioCardExit, AReadOnlyCardFolderAnswersEveryWriteAsFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char* const kVar = "TW_TEST_CARD_RO_DIR";
  std::unique_ptr<TempDir> own;
  std::string folder;
  if (const char* d = std::getenv(kVar)) {
    folder = d;
  } else {
    own = std::make_unique<TempDir>();
    folder = own->str();
    setenv(kVar, folder.c_str(), 1);
    ASSERT_EQ(memcard_format_file((folder + "/card1.mcd").c_str()), 0);
  }
  const std::string card = folder + "/card1.mcd";
  const MemcardSlotConfig card1_only{nullptr, 1, nullptr, 0};
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          std::perror("a read-only bind mount of the card folder");
          std::exit(99);
        }
        const Bytes before = tw_test::read_file(card);
        sio_init();
        testing::internal::CaptureStderr();
        memcard_init_slots(folder.c_str(), &card1_only);
        int bad = memcard_is_present(0) == 1 ? 0 : 1;
        Guest g;
        uint8_t data[128];
        std::memset(data, 0x5A, sizeof data);
        for (uint16_t sector : {64, 65, 1})
          if (g.transfer(0, write_cmd(sector, data)).back() != (Reply{0xFF, false})) bad |= 2;
        const std::string err = testing::internal::GetCapturedStderr();
        if (err.find("memory card 1 could not be saved to " + card) == std::string::npos ||
            std::count(err.begin(), err.end(), '\n') != 1) {
          std::fprintf(stderr, "what the card store printed:\n%s", err.c_str());
          bad |= 4;
        }
        if (card_toasts() != std::vector<std::string>{"Memory card 1 could not be saved"}) bad |= 8;
        if (tw_test::read_file(card) != before) bad |= 16;
        // The card in memory keeps the writes for a later save to a
        // writable place.
        uint8_t kept[128];
        if (memcard_read_sector(0, 64, kept) != 0 || std::memcmp(kept, data, 128) != 0) bad |= 32;
        std::exit(bad);
      },
      ::testing::ExitedWithCode(0), "memory card 1 could not be written to " + card + " at exit");
  unsetenv(kVar);
}

// The card folder on a small filesystem that fills up: a tmpfs mounted in a
// private mount namespace of the death test's child. A sector written in
// place needs no room, so a full filesystem alone still saves. Once the card
// file has to be made again (the player moved it away), every good write is
// answered as failed, the player is told once (toast and stderr) and the
// card stays dirty; once room is made the next write brings every earlier
// sector with it; a card that still cannot be written at exit says so with
// its path.
TEST(SioCardExit, AFullFilesystemIsAnsweredToldRetriedAndReportedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static const char* const kVar = "TW_TEST_CARD_FULL_DIR";
  std::unique_ptr<TempDir> own;
  std::string folder;
  if (const char* d = std::getenv(kVar)) {
    folder = d;
  } else {
    own = std::make_unique<TempDir>();
    folder = own->str();
    setenv(kVar, folder.c_str(), 1);
  }
  const std::string card = folder + "/card1.mcd";
  EXPECT_EXIT(
      {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=448k") != 0) {
          std::perror("a private tmpfs for the card folder");
          std::exit(99);
        }
        // Fills the filesystem to the last byte.
        auto fill = [&](const char* name) {
          std::FILE* f = std::fopen((folder + "/" + name).c_str(), "wb");
          if (!f) return false;
          const std::vector<char> z(4096, 1);
          size_t total = 0;
          while (std::fwrite(z.data(), 1, z.size(), f) == z.size()) total += z.size();
          std::fclose(f);
          return total > 0;
        };
        // The player moves the card away (another name keeps its room taken).
        auto move_away = [&](const char* name) {
          return ::link(card.c_str(), (folder + "/" + name).c_str()) == 0 && std::remove(card.c_str()) == 0;
        };
        sio_init();
        memcard_init(folder.c_str());
        Guest g;
        int bad = 0;
        uint8_t data[5][128];
        for (int k = 0; k < 5; ++k) std::memset(data[k], 0x30 + k, 128);
        if (!fill("filler")) bad |= 1;
        if (g.transfer(0, write_cmd(64, data[0])).back().byte != 0x47) bad |= 64;
        const Bytes in_place = tw_test::read_file(card);
        if (in_place.size() != 131072u || std::memcmp(in_place.data() + 64 * 128, data[0], 128) != 0) bad |= 64;
        if (!move_away("moved.mcd")) bad |= 1;
        if (g.transfer(0, write_cmd(65, data[1])).back().byte != 0xFF) bad |= 2;
        if (g.transfer(0, write_cmd(66, data[2])).back().byte != 0xFF) bad |= 2;
        if (card_toasts() != std::vector<std::string>{"Memory card 1 could not be saved"}) bad |= 4;
        int32_t dirty = 0;
        memcard_debug_info(0, nullptr, nullptr, nullptr, &dirty);
        if (dirty != 1) bad |= 8;
        std::remove((folder + "/filler").c_str());
        if (g.transfer(0, write_cmd(67, data[3])).back().byte != 0x47) bad |= 16;
        const Bytes file = tw_test::read_file(card);
        for (int k = 0; k < 4; ++k)
          if (file.size() != 131072u || std::memcmp(file.data() + (64 + k) * 128, data[k], 128) != 0) bad |= 32;
        // Full again and the card moved away: the last write stays unsaved to the end.
        if (!fill("filler") || !move_away("moved2.mcd")) bad |= 1;
        if (g.transfer(0, write_cmd(68, data[4])).back().byte != 0xFF) bad |= 2;
        std::exit(bad);
      },
      ::testing::ExitedWithCode(0), "memory card 1 could not be written to " + card + " at exit");
  unsetenv(kVar);
}

}  // namespace

namespace {

// The card driver words the unstick workaround watches.
void put_word(uint32_t address, uint32_t value) {
  uint8_t* ram = memory_get_ram_ptr();
  std::memcpy(ram + (address & 0x1FFFFC), &value, 4);
}

int32_t handoff_index() {
  int32_t idx = 0;
  sio_get_card_handoff(&idx, nullptr);
  return idx;
}

// Kinds of the hand-off entries written since the ring stood at index from.
std::vector<uint8_t> handoff_kinds_since(int32_t from) {
  const int32_t cap = sio_card_handoff_cap();
  const SioCardHandoff* ring = sio_get_card_handoff(nullptr, nullptr);
  std::vector<uint8_t> kinds;
  for (int32_t i = from; i != handoff_index(); i = (i + 1) % cap) kinds.push_back(ring[i].kind);
  return kinds;
}

void unstick_scenario(bool enabled) {
  put_word(0x800A6C10, 0);  // A
  put_word(0x800B4E30, 1);  // B
  put_word(0x800B4E38, 0);  // C
  sio_init();
  psx_i_stat = 0;
  psx_i_mask = 0;
  TempDir dir;
  memcard_init(dir.str().c_str());
  Guest g;
  const int32_t ring_start = handoff_index();
  // A read dropped after its third byte: the driver's hand-off.
  g.transfer(0, {0x81, 'R', 0x00});
  EXPECT_TRUE(sio_card_handoff_armed());
  if (!enabled) {
    EXPECT_EQ(psx_i_mask & 0x80, 0u);
    EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
    return;
  }
  EXPECT_EQ(psx_i_mask & 0x80, 0x80u);
  const std::vector<uint8_t> kinds = handoff_kinds_since(ring_start);
  // Transmits (4), card /ACKs (5), the hand-off (1), its forced interrupt (9)
  // and the first unstick pulse (6).
  EXPECT_EQ(kinds, (std::vector<uint8_t>{4, 5, 4, 5, 5, 1, 9, 6}));
  // The mask bit is held for at most 32 consecutive refusals.
  int held = 0;
  for (int i = 0; i < 40; ++i) held += sio_card_should_hold_imask_bit7();
  EXPECT_EQ(held, 32);
  put_word(0x800B4E38, 1);  // the driver finished: nothing is held any more
  EXPECT_EQ(sio_card_should_hold_imask_bit7(), 0);
  put_word(0x800B4E38, 0);
  EXPECT_EQ(sio_card_should_hold_imask_bit7(), 1) << "the countdown starts again";
  put_word(0x800A6C10, 0);
  put_word(0x800B4E30, 0);
  put_word(0x800B4E38, 0);
}

TEST(SioCardUnstick, HandoffForcesTheSerialInterruptThrough) {
  if (!memory_get_ram_ptr()) GTEST_SKIP() << "no guest RAM in this build";
  unstick_scenario(true);
}

TEST(SioCardUnstick, SwitchedOffByEnvironment) {
  if (!memory_get_ram_ptr()) GTEST_SKIP() << "no guest RAM in this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("PSX_OVIK_CARD_UNSTICK", "0", 1);
        unstick_scenario(false);
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
