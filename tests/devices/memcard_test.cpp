// Card image store: binding, loading, formatting and the files it writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "devices/sio/memcard.h"
#include "tests/support/testsupport.h"

using tw_test::Bytes;
using tw_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Builds the expected bytes of a fresh card in memory. Comparing files with it requires
// memcard_format to give the same output for the same size of buffer, with nothing such as a time
// in it.
Bytes formatted() {
  Bytes b(MEMCARD_SIZE);
  memcard_format(b.data());
  return b;
}

// A recognisable image whose byte i is i * 13 + seed modulo 256, so with seed 3 byte 2 is 29. The
// first two bytes are forced to the header letters because loading refuses an image without them,
// and several tests read these images back from disk.
Bytes pattern(uint8_t seed) {
  Bytes b(MEMCARD_SIZE);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 13 + seed);
  b[0] = 'M';
  b[1] = 'C';
  return b;
}

// A null path and an empty one both come back as "", so an unbound slot can be tested with one
// comparison.
std::string bound_path(int slot) {
  const char* p = nullptr;
  memcard_debug_info(slot, &p, nullptr, nullptr, nullptr);
  return p ? p : "";
}

// Starts from -1 so that a query which fills nothing in cannot be mistaken for clean (0) or dirty
// (1).
int dirty(int slot) {
  int32_t d = -1;
  memcard_debug_info(slot, nullptr, nullptr, nullptr, &d);
  return d;
}

// Copies the slot's contents in memory, not its file. A failed export is recorded but does not
// stop the test, and the caller then compares against the buffer as it was left.
Bytes image(int slot) {
  Bytes b(MEMCARD_SIZE);
  EXPECT_EQ(memcard_export_raw(slot, b.data()), 0);
  return b;
}

// Counts regular files in the whole tree and skips folders, so a temporary file left behind by a
// failed write shows up as one too many.
size_t file_count(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

TEST(Memcard, FormattedCardLayout) {
  Bytes c = formatted();
  // The image is addressed in frames of 128 bytes: 131072 / 128 gives 1024 of them, and frame 63
  // starts at byte 8064.
  auto frame = [&](int f) { return c.data() + f * 128; };
  // XOR of the first 127 bytes of a frame, which is what its last byte must hold.
  auto x = [](const uint8_t* f) {
    uint8_t v = 0;
    for (int i = 0; i < 127; ++i) v ^= f[i];
    return v;
  };
  EXPECT_EQ(frame(0)[0], 'M');
  EXPECT_EQ(frame(0)[1], 'C');
  // 'M' is 0x4D and 'C' is 0x43; their XOR is 0x0E, which holds as the checksum because the
  // remaining header bytes cancel out.
  EXPECT_EQ(frame(0)[127], 0x0E);
  for (int f = 0; f <= 35; ++f) EXPECT_EQ(frame(f)[127], x(frame(f))) << "frame " << f;
  // The 15 directory frames, one per data block, all marked free with 0xA0. The two 0xFF bytes at
  // 8 and 9 cancel in the XOR, so the checksum is 0xA0 again.
  for (int f = 1; f <= 15; ++f) {
    EXPECT_EQ(frame(f)[0], 0xA0);
    EXPECT_EQ(frame(f)[8], 0xFF);
    EXPECT_EQ(frame(f)[9], 0xFF);
    EXPECT_EQ(frame(f)[127], 0xA0);
  }
  // Four 0xFF bytes also cancel in pairs, hence a checksum of 0 in these frames.
  for (int f = 16; f <= 35; ++f) {
    EXPECT_EQ(tw_test::load_le32(frame(f)), 0xFFFFFFFFu);
    EXPECT_EQ(tw_test::load_le32(frame(f) + 4), 0u);
    EXPECT_EQ(frame(f)[127], 0x00);
  }
  for (int f = 36; f <= 62; ++f)
    for (int i = 0; i < 128; ++i) ASSERT_EQ(frame(f)[i], 0) << f;
  EXPECT_EQ(std::memcmp(frame(63), frame(0), 128), 0);
  // Frames 0 to 63 fill the first 8192 bytes; the other 122880 are the 15 data blocks of 8192
  // bytes each.
  for (size_t i = 64 * 128; i < MEMCARD_SIZE; ++i) ASSERT_EQ(c[i], 0xFF);
}

TEST(Memcard, InitBindsLoadsAndCreates) {
  TempDir t;
  const std::string dir = (t / "saves/deep").string();
  // Neither "saves" nor "deep" exists yet, so init has to create the whole chain of folders before
  // it can write the two cards.
  memcard_init(dir.c_str());
  EXPECT_EQ(bound_path(0), dir + "/card1.mcd");
  EXPECT_EQ(bound_path(1), dir + "/card2.mcd");
  for (int s = 0; s < 2; ++s) {
    EXPECT_EQ(memcard_is_present(s), 1);
    EXPECT_EQ(tw_test::read_file(bound_path(s)), formatted());
  }

  // Existing cards load as they are; a short one is refused (unbound, absent)
  // and left alone; a disabled card stays unbound.
  const fs::path own = t / "own.mcd";
  tw_test::write_file(own, pattern(3));
  const Bytes shortcard(1000, 0x42);
  tw_test::write_file(fs::path(dir) / "card2.mcd", shortcard);
  // Slot 0 names its own file. Slot 1 is enabled with a null path, so it falls back to card2.mcd
  // in the directory given to init, which is the short file written above.
  MemcardSlotConfig cfg{own.c_str(), 1, nullptr, 1};
  memcard_init_slots(dir.c_str(), &cfg);
  EXPECT_EQ(image(0), pattern(3));
  EXPECT_EQ(memcard_is_present(1), 0);
  EXPECT_EQ(bound_path(1), "");
  // A flush of all slots must pass over the refused one; writing it would replace the 1000 bytes
  // with a card image.
  memcard_flush_all();
  EXPECT_EQ(tw_test::read_file(fs::path(dir) / "card2.mcd"), shortcard);

  // Two ways to end up unbound: slot 0 is enabled but has an empty path, and slot 1 has a usable
  // path but is disabled.
  cfg = {"", 1, own.c_str(), 0};
  memcard_init_slots(nullptr, &cfg);
  EXPECT_EQ(bound_path(0), "");
  EXPECT_EQ(bound_path(1), "");
  EXPECT_EQ(memcard_is_present(0), 0);

  // A card path that names something unreadable is not replaced by a fresh card.
  const fs::path blocker = t / "blocker.mcd";
  // A folder at the card's path exists but cannot be read as an image. Init must tell this apart
  // from a missing file, which is the case where it creates a card.
  fs::create_directory(blocker);
  cfg = {blocker.c_str(), 1, nullptr, 0};
  memcard_init_slots(nullptr, &cfg);
  EXPECT_EQ(memcard_is_present(0), 0);
  EXPECT_TRUE(fs::is_directory(blocker));
}

TEST(Memcard, SectorAccessAndBounds) {
  TempDir t;
  memcard_init(t.str().c_str());
  uint8_t in[128], out[128];
  std::memset(in, 0x3C, sizeof(in));
  struct Case {
    int slot;
    uint32_t sector;
    int want;
  } cases[] = {{0, 0, 0}, {1, 1023, 0}, {0, 1024, -1}, {2, 0, -1}, {-1, 0, -1}};
  // Valid sectors run from 0 to 1023, since 1024 * 128 is already the size of the card. Slots
  // other than 0 and 1 are refused for reading and writing alike.
  for (const Case& c : cases) {
    EXPECT_EQ(memcard_write_sector(c.slot, c.sector, in), c.want) << c.slot << "/" << c.sector;
    EXPECT_EQ(memcard_read_sector(c.slot, c.sector, out), c.want);
  }
  EXPECT_EQ(dirty(0), 1);
  // The last good read was slot 1, sector 1023. The three refused reads came after it, so a match
  // also shows that they left the output buffer alone.
  EXPECT_EQ(std::memcmp(in, out, 128), 0);

  uint8_t buf[64];
  // A read that runs over the end is clipped: it starts 16 bytes before the end, so 16 of the 64
  // bytes asked for are returned. Starting exactly at the end gives 0.
  EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_SIZE - 16, 64, buf), 16u);
  EXPECT_EQ(memcard_debug_read_buffer(0, MEMCARD_SIZE, 4, buf), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 0, 0, buf), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(3, 0, 4, buf), 0u);
  EXPECT_EQ(memcard_debug_read_buffer(0, 0, 4, nullptr), 0u);
  EXPECT_EQ(memcard_debug_info(2, nullptr, nullptr, nullptr, nullptr), -1);

  memcard_flush(0);
  EXPECT_EQ(dirty(0), 0);
  // Sector 0 sits at the start of the file, so its first 128 bytes must be the ones written above.
  EXPECT_EQ(std::memcmp(tw_test::read_file(t / "card1.mcd").data(), in, 128), 0);
  // An unbound slot is absent at once.
  EXPECT_EQ(memcard_rebind_path(0, ""), 0);
  EXPECT_EQ(memcard_is_present(0), 0);
  EXPECT_EQ(memcard_read_sector(0, 0, out), -1);
}

TEST(Memcard, OverlongPathsAreRefusedNotCut) {
  TempDir t;
  memcard_init(t.str().c_str());
  const std::string good = bound_path(0);
  // 511 characters fit; 512 do not. The truncated name must never appear.
  std::string deep = t.str();
  while (deep.size() < 400) deep += "/" + std::string(50, 'q');
  // The last component pads the path to exactly 511 characters: if deep is 420 long, a slash and
  // 90 letters are added. Spreading the length over several folders keeps each name below the
  // usual 255-character limit of a file system.
  std::string fits = deep + "/" + std::string(511 - deep.size() - 1, 'a');
  // One character more, chosen so that cutting it back to 511 would give exactly fits. That is why
  // the end of the test checks that neither name exists.
  std::string too_long = fits + "b";
  ASSERT_EQ(fits.size(), 511u);
  EXPECT_EQ(memcard_rebind_path(0, fits.c_str()), 0);
  EXPECT_EQ(bound_path(0), fits);
  EXPECT_EQ(memcard_rebind_path(0, good.c_str()), 0);
  // A refused rebind keeps the previous binding, so the slot still has a file to write to.
  EXPECT_EQ(memcard_rebind_path(0, too_long.c_str()), -1);
  EXPECT_EQ(bound_path(0), good);
  EXPECT_EQ(memcard_rebind_paths(too_long.c_str(), nullptr), -1);
  EXPECT_EQ(bound_path(0), good);
  EXPECT_EQ(memcard_mirror_to(0, too_long.c_str()), -1);
  // The folder name alone fits with 505 characters, but "/card1.mcd" adds 10 and makes 515, so the
  // length check has to cover the joined path.
  std::string long_dir = deep + "/" + std::string(505 - deep.size() - 1, 'd');
  EXPECT_EQ(memcard_rebind_dir(long_dir.c_str()), -1);

  MemcardSlotConfig cfg{too_long.c_str(), 1, nullptr, 0};
  // Init has no earlier binding to fall back on: an overlong path here leaves the slot unbound and
  // absent, unlike the rebind calls above.
  memcard_init_slots(nullptr, &cfg);
  EXPECT_EQ(bound_path(0), "");
  EXPECT_EQ(memcard_is_present(0), 0);
  EXPECT_FALSE(fs::exists(fits));
  EXPECT_FALSE(fs::exists(too_long));
}

TEST(Memcard, FailedWritesReportFailureAndStayDirty) {
  TempDir t;
  const fs::path sub = t / "sub";
  memcard_init(sub.c_str());
  const Bytes data = pattern(9);

  // The card's folder vanished: the import fails and the card stays dirty.
  fs::remove_all(sub);
  // The new image is taken into memory before the write is tried. It therefore survives the
  // failure, and the dirty flag lets a later flush write it.
  EXPECT_EQ(memcard_import_raw(0, data.data()), -1);
  EXPECT_EQ(dirty(0), 1);
  EXPECT_EQ(memcard_flush(0), -1);
  // The folder has to be put back by hand: the flush just before shows that writing a card does
  // not recreate it.
  fs::create_directories(sub);
  EXPECT_EQ(memcard_flush(0), 0);
  EXPECT_EQ(dirty(0), 0);
  EXPECT_EQ(tw_test::read_file(sub / "card1.mcd"), data);

  // Rebinding into a folder that cannot exist (a file is in the way).
  tw_test::write_file(t / "plainfile", Bytes{1});
  // Both cards stay in memory but have reached no file at the new place, so both must count as
  // dirty.
  EXPECT_EQ(memcard_rebind_dir((t / "plainfile").c_str()), -1);
  EXPECT_EQ(dirty(0), 1);
  EXPECT_EQ(dirty(1), 1);

  // A card file replaced by a folder: the rename fails, nothing is left over.
  memcard_init(sub.c_str());
  fs::remove(sub / "card2.mcd");
  fs::create_directory(sub / "card2.mcd");
  EXPECT_EQ(memcard_import_raw(1, data.data()), -1);
  // Only card1.mcd may remain; a second file would be the temporary one that could not be renamed
  // over the folder.
  EXPECT_EQ(file_count(sub), 1u);
  EXPECT_EQ(memcard_import_raw(5, data.data()), -1);
  EXPECT_EQ(memcard_import_raw(0, nullptr), -1);
}

TEST(Memcard, FullDiskKeepsThePreviousCard) {
  TempDir t;
  memcard_init(t.str().c_str());
  const Bytes before = tw_test::read_file(t / "card1.mcd");
  const Bytes data = pattern(1);

  // A file size limit makes writes fail part-way, as a full disk does.
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write return an error that the store can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so it can be raised again without privileges. At 4096 bytes
  // the write of 131072 gets started but cannot finish.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int rc = memcard_import_raw(0, data.data());
  // Limit and handler are restored before any check runs, so that the test's own output and the
  // later flush are not cut off as well.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(rc, -1);
  // The old file is intact because the new contents go to a temporary file first and replace the
  // card only once they are complete.
  EXPECT_EQ(tw_test::read_file(t / "card1.mcd"), before);
  EXPECT_EQ(file_count(t.path()), 2u) << "the partial temporary file is removed";
  EXPECT_EQ(dirty(0), 1);
  EXPECT_EQ(memcard_flush(0), 0);
  EXPECT_EQ(tw_test::read_file(t / "card1.mcd"), data);
}

TEST(Memcard, RebindMirrorAndReload) {
  TempDir t;
  memcard_init((t / "home").c_str());
  const Bytes data = pattern(5);
  ASSERT_EQ(memcard_import_raw(0, data.data()), 0);

  // Netplay sandbox: both cards are written into the new folder.
  ASSERT_EQ(memcard_rebind_dir((t / "sandbox").c_str()), 0);
  EXPECT_EQ(tw_test::read_file(t / "sandbox/card1.mcd"), data);
  EXPECT_EQ(tw_test::read_file(t / "sandbox/card2.mcd"), formatted());
  EXPECT_EQ(memcard_rebind_dir(""), -1);

  // Mirroring creates the missing folder, writes the card there and also moves the binding, so
  // later writes go to the mirror.
  ASSERT_EQ(memcard_mirror_to(0, (t / "mirror/one.mcd").c_str()), 0);
  EXPECT_EQ(bound_path(0), (t / "mirror/one.mcd").string());
  EXPECT_EQ(tw_test::read_file(t / "mirror/one.mcd"), data);

  // Back home: reloading reads the bound files and forgets unsaved changes.
  ASSERT_EQ(memcard_rebind_path(0, (t / "home/card1.mcd").c_str()), 0);
  // Binding a path neither reads nor creates the file, so a missing one is accepted here and only
  // noticed by the reload below.
  ASSERT_EQ(memcard_rebind_path(1, (t / "home/missing.mcd").c_str()), 0);
  uint8_t sector[128] = {};
  memcard_write_sector(0, 5, sector);
  // The zeroed sector 5 exists only in memory and is dropped in favour of the file. Slot 1's
  // missing file makes that slot absent without creating a card, and the call still returns 0.
  EXPECT_EQ(memcard_reload_bound(), 0);
  EXPECT_EQ(image(0), data);
  EXPECT_EQ(dirty(0), 0);
  EXPECT_EQ(memcard_is_present(1), 0);

  // The empty second path unbinds slot 1, while slot 0 is bound to a file that is not created.
  EXPECT_EQ(memcard_rebind_paths((t / "x1.mcd").c_str(), ""), 0);
  EXPECT_EQ(bound_path(0), (t / "x1.mcd").string());
  EXPECT_FALSE(fs::exists(t / "x1.mcd"));

  EXPECT_EQ(memcard_format_file(""), -1);
  EXPECT_EQ(memcard_format_file((t / "fresh.mcd").c_str()), 0);
  EXPECT_EQ(tw_test::read_file(t / "fresh.mcd"), formatted());
}

// Files that are not card images: each is refused with its reason, the slot
// stays unbound and nothing the store does afterwards writes over the file.
TEST(Memcard, FilesThatAreNotCardsAreRefusedAndNeverWritten) {
  TempDir t;
  // One byte over the right size, which catches a check that only asks for enough bytes.
  Bytes longer = formatted();
  longer.push_back(0x11);
  // Exactly the right size with one wrong header letter, so only the header check can refuse it.
  Bytes headless = formatted();
  headless[0] = 'X';
  struct Case {
    const char* name;
    Bytes content;
    const char* reason;
  } cases[] = {
      {"short", Bytes(1000, 0x42), "is 1000 bytes; a card image is exactly 131072"},
      {"longer", longer, "is 131073 bytes; a card image is exactly 131072"},
      {"empty", Bytes(), "is 0 bytes"},
      {"headless", headless, "does not start with the card header \"MC\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = t / (std::string(c.name) + ".mcd");
    tw_test::write_file(file, c.content);
    MemcardSlotConfig cfg{file.c_str(), 1, nullptr, 0};
    testing::internal::CaptureStderr();
    memcard_init_slots(nullptr, &cfg);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(file.string()), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    // One newline means one message: the refusal is reported once, on a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(bound_path(0), "");

    const Bytes data = pattern(2);
    EXPECT_EQ(memcard_import_raw(0, data.data()), -1);
    memcard_flush_all();
    EXPECT_EQ(memcard_reload_bound(), 0);
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(tw_test::read_file(file), c.content);

    // Reloading a bound card whose file went bad since refuses it the same way.
    memcard_init((t / "home").c_str());
    // Binding succeeds because it does not look at the contents; the reload is what reads the file
    // and refuses it.
    ASSERT_EQ(memcard_rebind_path(0, file.c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memcard_reload_bound(), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.reason), std::string::npos);
    EXPECT_EQ(memcard_is_present(0), 0);
    EXPECT_EQ(bound_path(0), "");
    EXPECT_EQ(tw_test::read_file(file), c.content);
  }
}

// Moving the cards to another folder (netplay's sandbox) takes a card that is
// already there instead of writing over it; unsaved changes reach the old file
// first, and a file there that is not a card is refused and left alone.
TEST(Memcard, RebindDirLoadsCardsAlreadyThere) {
  TempDir t;
  memcard_init((t / "home").c_str());
  uint8_t sector[128];
  std::memset(sector, 0x5A, sizeof(sector));
  // Leaves an unsaved change in slot 0, which must end up in the old home file when the cards
  // move.
  ASSERT_EQ(memcard_write_sector(0, 100, sector), 0);
  ASSERT_EQ(dirty(0), 1);

  fs::create_directories(t / "sandbox");
  const Bytes theirs = pattern(8);
  tw_test::write_file(t / "sandbox/card1.mcd", theirs);
  ASSERT_EQ(memcard_rebind_dir((t / "sandbox").c_str()), 0);
  EXPECT_EQ(bound_path(0), (t / "sandbox/card1.mcd").string());
  EXPECT_EQ(image(0), theirs);
  EXPECT_EQ(dirty(0), 0);
  EXPECT_EQ(tw_test::read_file(t / "sandbox/card1.mcd"), theirs);
  // Sector 100 begins at byte 12800. Finding the change there shows that the old file was written
  // before the other card was loaded over it in memory.
  EXPECT_EQ(std::memcmp(tw_test::read_file(t / "home/card1.mcd").data() + 100 * 128, sector, 128), 0);
  // Card 2 had no file in the sandbox: it is carried over.
  EXPECT_EQ(tw_test::read_file(t / "sandbox/card2.mcd"), formatted());

  fs::create_directories(t / "other");
  const Bytes junk(5000, 0x33);
  tw_test::write_file(t / "other/card2.mcd", junk);
  testing::internal::CaptureStderr();
  // The slots are handled separately: card 2 meets junk and makes the call return -1, yet card 1
  // is still carried into the new folder.
  EXPECT_EQ(memcard_rebind_dir((t / "other").c_str()), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("is 5000 bytes"), std::string::npos);
  EXPECT_EQ(tw_test::read_file(t / "other/card1.mcd"), theirs);
  EXPECT_EQ(tw_test::read_file(t / "other/card2.mcd"), junk);
  EXPECT_EQ(memcard_is_present(1), 0);
  EXPECT_EQ(bound_path(1), "");
}

TEST(Memcard, ReplacedFileKeepsItsMode) {
  TempDir t;
  memcard_init(t.str().c_str());
  // Replacing a file by renaming a new one over it would give it the new file's mode. Two
  // different modes are used so that one fixed default cannot satisfy both checks.
  ASSERT_EQ(::chmod((t / "card1.mcd").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((t / "card2.mcd").c_str(), 0640), 0);
  const Bytes data = pattern(4);
  ASSERT_EQ(memcard_import_raw(0, data.data()), 0);
  ASSERT_EQ(memcard_import_raw(1, data.data()), 0);
  struct stat st;
  ASSERT_EQ(::stat((t / "card1.mcd").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((t / "card2.mcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(tw_test::read_file(t / "card2.mcd"), data);
}

TEST(Memcard, SymlinkedCardStaysALink) {
  TempDir t;
  tw_test::write_file(t / "real.mcd", formatted());
  fs::create_directory(t / "saves");
  fs::create_symlink(t / "real.mcd", t / "saves/card1.mcd");
  memcard_init((t / "saves").c_str());
  const Bytes data = pattern(7);
  // A rename onto the link's own path would replace the link with a plain file, so the write has
  // to follow it and replace real.mcd instead.
  ASSERT_EQ(memcard_import_raw(0, data.data()), 0);
  EXPECT_TRUE(fs::is_symlink(t / "saves/card1.mcd"));
  EXPECT_EQ(tw_test::read_file(t / "real.mcd"), data);

  // A link whose target does not exist yet: the new card is made at the
  // target, through a relative link, and the link stays.
  fs::create_directory(t / "store");
  fs::create_directory(t / "links");
  // A relative target counts from the folder holding the link, not from the working directory:
  // links/../store/two.mcd is the file to create.
  fs::create_symlink("../store/two.mcd", t / "links/card2.mcd");
  memcard_init((t / "links").c_str());
  EXPECT_EQ(memcard_is_present(1), 1);
  EXPECT_TRUE(fs::is_symlink(t / "links/card2.mcd"));
  EXPECT_EQ(tw_test::read_file(t / "store/two.mcd"), formatted());
  ASSERT_EQ(memcard_import_raw(1, data.data()), 0);
  EXPECT_TRUE(fs::is_symlink(t / "links/card2.mcd"));
  EXPECT_EQ(tw_test::read_file(t / "store/two.mcd"), data);
}

TEST(Memcard, Summary) {
  TempDir t;
  MemcardSummary s;
  EXPECT_EQ(memcard_summary_path("x", nullptr), -1);
  // A missing file is an ordinary answer, not an error: the call returns 0 with exists cleared and
  // the slot count still filled in. Only the null output pointer above gives -1.
  ASSERT_EQ(memcard_summary_path((t / "none.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 0);
  EXPECT_EQ(s.slot_count, 15);

  // The size is right and 0x51 is a used state in each directory entry, but without the header the
  // image is invalid and no entry may be counted.
  tw_test::write_file(t / "zero.mcd", Bytes(MEMCARD_SIZE, 0x51));
  ASSERT_EQ(memcard_summary_path((t / "zero.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.exists, 1);
  EXPECT_EQ(s.valid, 0);
  EXPECT_EQ(s.used_count, 0);
  EXPECT_EQ(s.bytes_read, MEMCARD_SIZE);

  tw_test::write_file(t / "short.mcd", Bytes{'M', 'C', 0});
  ASSERT_EQ(memcard_summary_path((t / "short.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.valid, 0);
  EXPECT_EQ(s.bytes_read, 3u);

  Bytes c = formatted();
  const uint8_t states[15] = {0x51, 0x52, 0x53, 0xA1, 0xA0, 0x5F, 0xA0, 0xA0,
                              0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0xA0, 0x50};
  // Block i is described by frame i + 1, whose first byte is its state. The frame checksums are
  // not updated, so valid does not depend on them.
  for (int i = 0; i < 15; ++i) c[(i + 1) * 128] = states[i];
  tw_test::write_file(t / "used.mcd", c);
  ASSERT_EQ(memcard_summary_path((t / "used.mcd").c_str(), &s), 0);
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.used_count, 5);
  // States 0x50 to 0x5F count as used, whatever the low digit: entries 0, 1, 2, 5 and 14 make the
  // five. 0xA1 is not used, although it differs from the plain free mark 0xA0.
  const uint8_t want[15] = {1, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(std::memcmp(s.used, want, 15), 0);
  EXPECT_GT(s.mtime, 0);
}

}  // namespace
