// Memory cards around a match: which bytes decide "changed", the carry-back
// into a player's file (backup first, never a half-written file), and the
// card blobs peers exchange.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "devices/sio/memcard.h"
#include "netplay/match/psx_netplay_cards.h"
#include "tests/support/testsupport.h"
#include "ui/savestate.h"

namespace {

namespace fs = std::filesystem;
using tw_test::Bytes;
using tw_test::TempDir;

Bytes formatted(uint8_t fill = 0) {
  Bytes b(MEMCARD_SIZE);
  memcard_format(b.data());
  if (fill)
    for (size_t i = 8192; i < MEMCARD_SIZE; i++) b[i] = fill;
  return b;
}

Bytes exported(int port) {
  Bytes b(MEMCARD_SIZE);
  EXPECT_EQ(memcard_export_raw(port, b.data()), 0);
  return b;
}

std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".pre-netplay") != std::string::npos) out.push_back(e.path());
  return out;
}

// A save in directory frame `frame` named `name`, its block filled with `fill`.
void put_save(Bytes& card, int frame, const char* name, uint8_t fill) {
  uint8_t* dir = card.data() + size_t(frame) * 128;
  memset(dir, 0, 128);
  dir[0] = 0x51;
  dir[5] = 0x20;
  dir[8] = dir[9] = 0xFF;
  memcpy(dir + 10, name, strlen(name));
  uint8_t x = 0;
  for (int i = 0; i < 127; i++) x ^= dir[i];
  dir[127] = x;
  memset(card.data() + size_t(frame) * 8192, fill, 8192);
}

TEST(NetplayCards, ComparisonRanges) {
  struct Case {
    size_t offset;
    bool contents;
  } cases[] = {
      {0, true},     {127, true},  {128, true},   {2047, true},  {2048, true},
      {8063, true},  {8064, false}, {8191, false}, {8192, true},  {MEMCARD_SIZE - 1, true},
  };
  const Bytes base = formatted(0x11);
  for (const Case& c : cases) {
    Bytes other = base;
    other[c.offset] ^= 0xFF;
    EXPECT_EQ(np_card_contents_differ(base.data(), other.data()), c.contents) << c.offset;
  }
}

// Which card is "the same card": saves made or rewritten in the match keep
// it; another header or a save that went in and is gone make another card.
TEST(NetplayCards, SameCard) {
  Bytes pre = formatted();
  put_save(pre, 1, "BATWDM-00001DEMO", 0x21);
  struct Case {
    const char* name;
    void (*change)(Bytes&);
    bool same;
  } cases[] = {
      {"untouched", [](Bytes&) {}, true},
      {"a new save", [](Bytes& c) { put_save(c, 2, "BASCUS-00002OTHER", 0x33); }, true},
      {"the save rewritten", [](Bytes& c) { put_save(c, 1, "BATWDM-00001DEMO", 0x44); }, true},
      {"the save's size changed", [](Bytes& c) { c[128 + 5] = 0x40; }, true},
      {"another header", [](Bytes& c) { c[5] ^= 0x01; }, false},
      {"the save renamed", [](Bytes& c) { put_save(c, 1, "BATWDM-00009GAME", 0x21); }, false},
      {"the save deleted", [](Bytes& c) { c[128] = 0xA1; }, false},
      {"a formatted card", [](Bytes& c) { memcard_format(c.data()); }, false},
  };
  for (const Case& c : cases) {
    Bytes now = pre;
    c.change(now);
    EXPECT_EQ(np_card_same_card(pre.data(), now.data()), c.same) << c.name;
  }
}

// The port-0 card plays from a sandbox copy; the player's file holds the
// pre-match card. What the match did decides what reaches the player's file.
TEST(NetplayCards, CarryBack) {
  struct Case {
    const char* name;
    void (*change)(Bytes&);  // null: no change
    bool unbind;             // the port holds no card at the end
    bool other_file;         // the port was bound to another card's file
    bool fsize_limit;
    NpCarryBack want;
  } cases[] = {
      {"untouched", nullptr, false, false, false, kNpCarryUnchanged},
      {"last frame of block 0 only", [](Bytes& c) { c[8100] ^= 0x5A; }, false, false, false, kNpCarryUnchanged},
      {"game saved", [](Bytes& c) { c[9000] ^= 0x5A; }, false, false, false, kNpCarryWritten},
      {"game made its save", [](Bytes& c) { put_save(c, 3, "SCTARNWHEEL DEMO", 0x61); }, false, false, false,
       kNpCarryWritten},
      {"another card", [](Bytes& c) { c[3] ^= 0x5A; }, false, false, false, kNpCarryOtherCard},
      {"another card's file", [](Bytes& c) { c[9000] ^= 0x5A; }, false, true, false, kNpCarryOtherCard},
      {"no card", [](Bytes& c) { c[9000] ^= 0x5A; }, true, false, false, kNpCarryNoCard},
      {"backup cannot be written", [](Bytes& c) { c[9000] ^= 0x5A; }, false, false, true, kNpCarryBackupFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const fs::path own = t / "own.mcd";
    const Bytes pre = formatted(0x22);
    tw_test::write_file(own, pre);
    const fs::path sandbox = t / "sandbox.mcd";
    tw_test::write_file(sandbox, pre);
    MemcardSlotConfig cfg{sandbox.c_str(), 1, nullptr, 0};
    memcard_init_slots(nullptr, &cfg);
    Bytes now = pre;
    if (c.change) c.change(now);
    if (c.other_file) {
      // The player put another card in: the slot now plays from its file.
      tw_test::write_file(t / "other.mcd", now);
      memcard_rebind_path(0, (t / "other.mcd").c_str());
      memcard_reload_bound();
    } else {
      ASSERT_EQ(memcard_import_raw(0, now.data()), 0);
    }
    memcard_flush_all();
    memcard_wait_idle();
    if (c.unbind) {
      memcard_rebind_path(0, nullptr);
    } else {
      EXPECT_EQ(exported(0), now);
    }

    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    if (c.fsize_limit) {
      signal(SIGXFSZ, SIG_IGN);
      rlimit lim = old;
      lim.rlim_cur = 4096;
      setrlimit(RLIMIT_FSIZE, &lim);
    }
    const NpCarryBack got = np_carry_back(0, pre.data(), own.c_str(), "host card 1", sandbox.c_str());
    if (c.fsize_limit) setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(got, c.want);

    const auto made = backups(t.path());
    if (c.want == kNpCarryWritten) {
      EXPECT_EQ(tw_test::read_file(own), now);
      ASSERT_EQ(made.size(), 1u);
      EXPECT_EQ(tw_test::read_file(made[0]), pre);
    } else {
      // The player's file is exactly the pre-match card, and no backup or
      // temporary file is left behind.
      EXPECT_EQ(tw_test::read_file(own), pre);
      EXPECT_TRUE(made.empty());
      size_t files = 0;
      for (const auto& e : fs::directory_iterator(t.path())) files += e.is_regular_file() ? 1 : 0;
      EXPECT_EQ(files, c.other_file ? 3u : 2u);
    }
  }
  memcard_init_slots(nullptr, nullptr);
}

TEST(NetplayCards, CardBlobRoundTripAndShortBlob) {
  TempDir t;
  const Bytes a = formatted(0x31), b = formatted(0x42);
  tw_test::write_file(t / "a.mcd", a);
  tw_test::write_file(t / "b.mcd", b);
  const std::string pa = (t / "a.mcd").string(), pb = (t / "b.mcd").string();
  MemcardSlotConfig cfg{pa.c_str(), 1, pb.c_str(), 1};
  memcard_init_slots(nullptr, &cfg);
  std::vector<uint8_t> blob;
  ASSERT_TRUE(np_build_mc_blob(blob));
  ASSERT_EQ(blob.size(), kNpCardBlobSize);
  EXPECT_EQ(blob[0], 1);
  EXPECT_EQ(blob[1], 1);
  EXPECT_EQ(Bytes(blob.begin() + 4, blob.begin() + 4 + MEMCARD_SIZE), a);
  EXPECT_EQ(Bytes(blob.begin() + 4 + MEMCARD_SIZE, blob.end()), b);

  // Another machine's cards: a short blob changes nothing, a full one with
  // only port 0 present replaces port 0 alone.
  const Bytes c = formatted(0x53);
  std::vector<uint8_t> other(kNpCardBlobSize, 0);
  other[0] = 1;
  memcpy(other.data() + 4, c.data(), MEMCARD_SIZE);
  EXPECT_FALSE(np_import_mc_blob(other.data(), kNpCardBlobSize - 1));
  EXPECT_EQ(exported(0), a);
  EXPECT_TRUE(np_import_mc_blob(other.data(), other.size()));
  EXPECT_EQ(exported(0), c);
  EXPECT_EQ(exported(1), b);
  memcard_init_slots(nullptr, nullptr);
}

TEST(NetplayCards, UploadShapes) {
  struct Case {
    size_t size;
    uint8_t first;
    int want;
  } cases[] = {
      {4, 0, 0}, {kNpCardUploadSize, 1, 1}, {kNpCardUploadSize + 8, 1, 1}, {kNpCardUploadSize - 1, 1, -1},
      {3, 0, -1}, {4, 1, -1},                {kNpCardUploadSize, 2, -1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> up(c.size, 0);
    if (!up.empty()) up[0] = c.first;
    EXPECT_EQ(np_check_card_upload(up.data(), up.size()), c.want) << c.size << " " << int(c.first);
  }
  EXPECT_EQ(np_check_card_upload(nullptr, 0), -1);
}

TEST(NetplayCards, SandboxFolder) {
  TempDir t;
  const std::string root = t.str();
  struct Case {
    std::string root, token, want;
  } cases[] = {
      {root + "//", "bios", root + "/netplay"},
      {root + "/plain", "", root + "/netplay"},  // the root stays the token-less folder's
  };
  for (const Case& c : cases) {
    savestate_configure(c.root.c_str(), 1, 2, c.token.empty() ? nullptr : c.token.c_str(), 0);
    char out[512];
    np_card_sandbox_dir(out, sizeof out);
    EXPECT_EQ(std::string(out), c.want) << c.root;
  }
  savestate_configure(nullptr, 0, 0, nullptr, 0);
}

}  // namespace
