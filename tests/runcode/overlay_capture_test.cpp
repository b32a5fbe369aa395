// Overlay capture: the latest file against a golden file, publication with
// its additive and durable history over real files, bad folders and paths,
// the DMA window table, and preserving executed code before a CD-ROM DMA
// through the real DMA controller and drive reading an xorriso disc, over a
// cross-compiled guest function the interpreter ran.
#include "runcode/overlay_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/interrupts.h"
#include "core/machine/memory.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "runcode/dirty_ram_interp.h"
#include "runcode/overlay_autocapture.h"
#include "tests/runcode/capture_seams.h"
#include "tests/runcode/guest_build.h"
#include "tests/runcode/interp_machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// 2 MiB of RAM, which is 512 pages of 4096 bytes. The sizes in Image follow from it: one bit per
// 4-byte word needs 16384 bitmap words, and one bit per page needs 16.
constexpr uint32_t kRam = 0x200000u;

// A RAM image with its executed-code record, outside the live machine.
struct Image {
  std::vector<uint8_t> ram = std::vector<uint8_t>(kRam);
  std::vector<uint32_t> exec = std::vector<uint32_t>(16384), disp = std::vector<uint32_t>(16384);
  std::vector<uint32_t> pages = std::vector<uint32_t>(16);
  Image() {
    // Adding the page number makes neighbouring pages differ; o * 7 alone repeats after 256 bytes,
    // so all pages would hold the same bytes.
    for (uint32_t o = 0; o < kRam; ++o) ram[o] = uint8_t(o * 7 + (o >> 12));
  }
  // One bitmap word covers 128 bytes of RAM, one bit per instruction. Offset 0xE010 gives word
  // 448, bit 4. The offset must stay below kRam, since nothing checks the index.
  void run(uint32_t off) { exec[off >> 7] |= 1u << ((off >> 2) & 31); }
  void entry(uint32_t off) { disp[off >> 7] |= 1u << ((off >> 2) & 31); }
  // Selects the pages from exec over the whole of RAM without widening, then publishes them, so a
  // run() made before the call is included. The result is the content's signature, or 0 when the
  // additive history copy could not be written; the failure tests below tell these cases apart.
  uint64_t commit(uint64_t seq, const char* reason = "autocap") {
    capture_executed_pages(pages.data(), 16, exec.data(), 0, kRam, 0);
    return write_and_commit_snapshot(16, pages.data(), disp.data(), exec.data(), ram.data(), reason, seq);
  }
};

// The offsets must match the stored golden file, so a change here needs a new one. 0x97FFC and
// 0x98000 are the last word below and the first word at the region floor the fixture sets, and
// 0x1FF000 lies in the last page of RAM. Only three of the executed offsets are also entries.
Image golden_image() {
  Image im;
  for (uint32_t off : {0xE010u, 0xF000u, 0x10000u, 0x97FFCu, 0x98000u, 0xC8000u, 0x1FF000u}) im.run(off);
  for (uint32_t off : {0xE010u, 0x98000u, 0x1FF000u}) im.entry(off);
  return im;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // A folder that does not exist gives the same empty list as an empty folder, so a caller can't
  // tell them apart by this result.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, and the tests compare whole lists, so the names are
  // sorted.
  std::sort(out.begin(), out.end());
  return out;
}

// Every file under dir whose name says it is a temporary.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // Matches ".tmp" anywhere in the name, so a suffix added after it is still found.
    if (n.find(".tmp") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_text(p));
  // getline also yields a last line that has no newline, so the count does not show whether the
  // text ends in one.
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The text of a string member of a one-line JSON object ("" when absent).
std::string member(const std::string& line, const std::string& name) {
  // The key has no space after the colon, so this finds members of the compact addendum lines but
  // not those of the latest file, which writes a space there.
  const std::string key = "\"" + name + "\":\"";
  const size_t p = line.find(key);
  if (p == std::string::npos) return "";
  const size_t b = p + key.size();
  // The value ends at the next quote. Escapes are not decoded, which is enough for the session
  // text this is used on.
  return line.substr(b, line.find('"', b) - b);
}

// Sixteen upper-case digits with leading zeros, as in the history file names. The fixed width
// makes text order equal to numeric order, which the sorted name lists rely on.
std::string sig_hex(uint64_t sig) {
  char b[20];
  std::snprintf(b, sizeof b, "%016llX", static_cast<unsigned long long>(sig));
  return b;
}

// Points the process-wide capture state at a fresh temporary folder for each test, with durable
// history off. Tests that want the addendum turn it on themselves, after the path is set.
class Capture : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path latest_ = dir_ / "overlay_captures.json";
  void SetUp() override {
    g_overlay_region_floor = 0x98000u;
    ASSERT_EQ(overlay_capture_set_path(latest_.c_str()), 1);
    overlay_capture_configure_history(0, nullptr, nullptr);
  }
  // The writer must be idle before the members are destroyed, because TempDir goes away right
  // after this and a late write would land in a folder being removed.
  void TearDown() override { overlay_capture_wait_pending(); }
};

// The golden text is expected again in other tests after a different number of commits, so the
// latest file must not depend on the sequence number.
TEST_F(Capture, LatestFileEqualsTheGoldenFileAndParsesAsJson) {
  Image im = golden_image();
  const uint64_t sig = im.commit(capture_next_seq());
  ASSERT_NE(sig, 0u);
  EXPECT_EQ(read_text(latest_), read_text(data_path("overlay_capture_golden.json")));
  // Reading the signature back from the file must give what commit returned.
  EXPECT_EQ(capture_file_sig(latest_.c_str()), sig);
  std::string log;
  EXPECT_EQ(run_program({"python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", latest_.string()}, &log),
            0)
      << log;
  EXPECT_EQ(names_in(latest_.string() + ".d"), std::vector<std::string>{sig_hex(sig) + ".json"});
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(Capture, PageSelectionWidensByOnePageEachSide) {
  std::vector<uint32_t> exec(16384), out(16);
  // A page spans 32 bitmap words, so word 5 of page p stands for byte 0x280 in that page. Pages 11
  // and 510 are left unmarked on purpose, to show that selection needs executed code as well as a
  // matching range.
  for (uint32_t p : {9u, 10u, 12u, 13u, 14u, 511u}) exec[p * 32 + 5] = 1;
  // The end address is exclusive but a partly covered page counts: 0xC004 to 0xD001 takes pages 12
  // and 13. With widening, 0xB000 to 0xC000 looks at pages 10 to 12 and keeps 10 and 12, since 11
  // ran nothing; 9 and 13 stay out.
  struct {
    uint32_t start, end;
    int widen;
    std::set<uint32_t> pages;
  } const cases[] = {
      {0xB000, 0xC000, 0, {}},             // page 11 ran nothing
      {0xB000, 0xC000, 1, {10, 12}},       // one page each side
      {0xA000, 0xA000, 1, {}},             // empty range
      {0x0000, 0x1000, 1, {}},             // start below 4096 does not move back
      {0x1FF000, kRam, 1, {510, 511}},     // capped at the last page (510 ran nothing)
      {0xC004, 0xD001, 0, {12, 13}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // The same output array serves all cases, so the call has to clear old bits even for an empty
    // range. Otherwise pages 10 and 12 of the second case would show up in the third.
    capture_executed_pages(out.data(), 16, exec.data(), c.start, c.end, c.widen);
    std::set<uint32_t> got;
    for (uint32_t p = 0; p < 512; ++p)
      if (out[p >> 5] >> (p & 31) & 1) got.insert(p);
    std::set<uint32_t> want = c.pages;
    // The table lists 510 to show how far widening reaches, but that page ran nothing, so it must
    // not be in the result.
    want.erase(510);
    EXPECT_EQ(got, want);
  }
}

// History files are named by signature. Equal content finds its file and adds nothing; a file of
// that name with other content is kept, and the new one gets a "-1" suffix.
TEST_F(Capture, IdenticalContentGivesOneAdditiveFileAndACollisionGivesDashOne) {
  Image im = golden_image();
  const uint64_t sig = im.commit(capture_next_seq());
  ASSERT_NE(im.commit(capture_next_seq()), 0u);
  const fs::path hist = latest_.string() + ".d";
  EXPECT_EQ(names_in(hist).size(), 1u);

  // Another store whose history already holds a different file under the
  // signature's name.
  TempDir other;
  const fs::path latest2 = other / "overlay_captures.json";
  ASSERT_EQ(overlay_capture_set_path(latest2.c_str()), 1);
  fs::create_directories(latest2.string() + ".d");
  write_text(fs::path(latest2.string() + ".d") / (sig_hex(sig) + ".json"), "something else\n");
  // The signature is returned unchanged although the file had to take another name, so callers
  // can't derive the file name from the result alone.
  EXPECT_EQ(im.commit(capture_next_seq()), sig);
  // The "-1" name comes first because '-' sorts before '.'.
  EXPECT_EQ(names_in(latest2.string() + ".d"),
            (std::vector<std::string>{sig_hex(sig) + "-1.json", sig_hex(sig) + ".json"}));
  EXPECT_EQ(read_text(fs::path(latest2.string() + ".d") / (sig_hex(sig) + "-1.json")), read_text(latest2));
  EXPECT_EQ(im.commit(capture_next_seq()), sig);  // found again, nothing added
  EXPECT_EQ(names_in(latest2.string() + ".d").size(), 2u);
}

TEST_F(Capture, AnOlderSequenceNeverReplacesTheLatestButStillAddsHistory) {
  Image newer = golden_image(), older = golden_image();
  // One more executed page gives the older image its own signature; with equal content the two
  // history files would be one.
  older.run(0x50000);
  // The numbers are taken in order and committed in reverse, as when a slow writer finishes after
  // a newer one.
  const uint64_t seq7 = capture_next_seq(), seq8 = capture_next_seq();
  const uint64_t sig8 = newer.commit(seq8);
  const uint64_t sig7 = older.commit(seq7);
  ASSERT_NE(sig8, 0u);
  ASSERT_NE(sig7, 0u);
  ASSERT_NE(sig7, sig8);
  EXPECT_EQ(capture_file_sig(latest_.c_str()), sig8);
  EXPECT_TRUE(temporaries(dir_.path()).empty());
  // Which signature is smaller is not known beforehand, so min and max put the expected names in
  // the order names_in returns.
  EXPECT_EQ(names_in(latest_.string() + ".d"),
            (std::vector<std::string>{std::min(sig_hex(sig7), sig_hex(sig8)) + ".json",
                                      std::max(sig_hex(sig7), sig_hex(sig8)) + ".json"}));
}

// The expected lines are built byte for byte, so a change to member order, spacing or escaping in
// the addendum fails here.
TEST_F(Capture, DurableHistoryLinesAreExact) {
  testing::internal::CaptureStdout();
  overlay_capture_configure_history(1, nullptr, "SLUS-012.34");
  const std::string said = testing::internal::GetCapturedStdout();
  const fs::path addendum = dir_ / "overlay_captures.addendum.jsonl";
  EXPECT_EQ(said, "tarnwheel: durable overlay capture history enabled (" + addendum.string() + ")\n");
  // The writer has to end this line before adding its own, or the first new record would be glued
  // to the old one and two lines would be found instead of three.
  write_text(addendum, "{\"older\":1}");  // a last line without its newline

  Image a = golden_image(), b = golden_image();
  b.run(0x60000);
  const uint64_t sa = a.commit(capture_next_seq());
  ASSERT_EQ(a.commit(capture_next_seq()), sa);  // same signature: one line
  const uint64_t sb = b.commit(capture_next_seq(), "preserve-outgoing");
  const auto lines = lines_of(addendum);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"older\":1}");
  const std::string session = member(lines[1], "session");
  // The fixed part is 8 digits, T, 6 digits, Z and "-p", 18 characters in all; the process id
  // follows. The checks below look at each of these places, because the digits can't be predicted.
  ASSERT_EQ(session.size(), 18 + std::to_string(getpid()).size()) << session;
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14}) EXPECT_TRUE(isdigit(session[i])) << session;
  EXPECT_EQ(session.substr(8, 1) + session.substr(15, 3), "TZ-p") << session;
  EXPECT_EQ(session.substr(18), std::to_string(getpid()));
  // Drops spaces and newlines outside strings, which is how the addendum stores a capture on one
  // line. Each quote flips the flag, so the text passed in must hold no escaped quotes.
  auto compact = [](const std::string& json) {
    std::string out;
    bool str = false;
    for (char c : json) {
      if (c == '"') str = !str;
      if (str || (c != ' ' && c != '\n')) out += c;
    }
    return out;
  };
  // The line expected without a persist folder carries the captures inline, taken from the history
  // file of the same signature. The dot of the game id has become an underscore.
  auto v1 = [&](int seq, const char* reason, uint64_t sig) {
    return "{\"schema\":\"tarnwheel overlay capture addendum v2\",\"game\":\"SLUS-012_34\",\"session\":\"" + session +
           "\",\"sequence\":" + std::to_string(seq) + ",\"reason\":\"" + reason + "\",\"fnv64\":\"" + sig_hex(sig) +
           "\",\"captures\":" + compact(read_text(fs::path(latest_.string() + ".d") / (sig_hex(sig) + ".json"))) +
           "}";
  };
  EXPECT_EQ(lines[1], v1(1, "autocap", sa));
  // The sequence member counts the lines of the session, not the commits: this was the third
  // commit, but the repeated one wrote no line, so its number is 2.
  EXPECT_EQ(lines[2], v1(2, "preserve-outgoing", sb));

  // With a persist folder: version-2 lines naming the immutable copy.
  const fs::path keep = dir_ / "keep\"dir";
  fs::create_directories(keep);
  testing::internal::CaptureStdout();
  overlay_capture_configure_history(1, keep.c_str(), "SLUS-012.34");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "tarnwheel: durable overlay capture history enabled (" + addendum.string() +
                "; immutable dir=" + keep.string() + ")\n");
  // Configuring again starts a new session: the signature already recorded gets a line once more
  // and the count restarts at 1. The new reason does not change the signature.
  ASSERT_EQ(a.commit(capture_next_seq(), "shutdown-or-manual"), sa);
  const auto after = lines_of(addendum);
  ASSERT_EQ(after.size(), 4u);
  const std::string session2 = member(after[3], "session");
  // The copy's name joins the game id, session, four-digit sequence and signature. The session is
  // read from the line itself, since it may differ from the first one.
  const std::string copy = (keep / ("SLUS-012_34_" + session2 + "_0001_" + sig_hex(sa) + ".json")).string();
  std::string quoted;
  for (char c : copy) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(after[3], "{\"schema\":\"tarnwheel overlay capture addendum v2\",\"game\":\"SLUS-012_34\",\"session\":\"" +
                          session2 + "\",\"sequence\":1,\"reason\":\"shutdown-or-manual\",\"fnv64\":\"" +
                          sig_hex(sa) + "\",\"snapshot\":\"" + quoted + "\"}");
  EXPECT_EQ(read_text(copy), read_text(latest_));
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// Letters, digits and '-' stay as they are in these cases, while dot, space, slash and non-ASCII
// bytes each become '_', so the two-byte letter gives two. The 70-character id is cut to 63.
TEST_F(Capture, GameIdIsSanitisedAndUnknownWhenMissing) {
  struct {
    const char* given;
    std::string want;
  } const cases[] = {
      {nullptr, "UNKNOWN"},
      {"", "UNKNOWN"},
      {"SCES-000.01 x/y", "SCES-000_01_x_y"},
      {"caf\xC3\xA9", "caf__"},
      {"A123456789B123456789C123456789D123456789E123456789F123456789G123456789", std::string(
                                                                                   "A123456789B123456789C123456789D"
                                                                                   "123456789E123456789F123456789G12")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    testing::internal::CaptureStdout();
    overlay_capture_configure_history(1, nullptr, c.given);
    testing::internal::GetCapturedStdout();
    // Removes the previous case's line, so that the one line found below belongs to this case.
    fs::remove(dir_ / "overlay_captures.addendum.jsonl");
    Image im = golden_image();
    ASSERT_NE(im.commit(capture_next_seq()), 0u);
    const auto lines = lines_of(dir_ / "overlay_captures.addendum.jsonl");
    ASSERT_EQ(lines.size(), 1u);
    // The closing quote and comma are part of the search, so an id that was cut too late or has
    // extra characters does not match.
    EXPECT_NE(lines[0].find("\"game\":\"" + c.want + "\","), std::string::npos) << lines[0];
  }
}

// The result of commit follows the additive history copy alone. A failed latest file, persist copy
// or addendum is reported on stderr but still returns the signature, so a caller that checks only
// for 0 does not learn of those.
TEST_F(Capture, FailuresReportLeaveNoTemporaryAndTheGameGoesOn) {
  Image im = golden_image();
  // The folder of the latest file is a file: nothing can be written.
  write_text(dir_ / "afile", "x");
  ASSERT_EQ(overlay_capture_set_path((dir_ / "afile" / "overlay_captures.json").c_str()), 1);
  EXPECT_EQ(im.commit(capture_next_seq()), 0u);
  // A folder that does not exist.
  ASSERT_EQ(overlay_capture_set_path((dir_ / "missing" / "overlay_captures.json").c_str()), 1);
  EXPECT_EQ(im.commit(capture_next_seq()), 0u);
  // A missing parent folder is an error and is not created on the way, so whoever sets the path
  // must make the folder first.
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // The history folder's name is taken by a file: the latest file is still
  // published, the result says the history failed.
  ASSERT_EQ(overlay_capture_set_path(latest_.c_str()), 1);
  write_text(latest_.string() + ".d", "x");
  testing::internal::CaptureStderr();
  EXPECT_EQ(im.commit(capture_next_seq()), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: ERROR: additive capture history write failed: " + latest_.string() + ".d\n");
  EXPECT_EQ(read_text(latest_), read_text(data_path("overlay_capture_golden.json")));
  // Frees the name again, so that the last part of this test can create its history folder there.
  fs::remove(latest_.string() + ".d");

  // The latest file's name is a folder: the rename fails.
  const fs::path blocked = dir_ / "blocked.json";
  // A file can't be renamed onto a directory, so the latest file fails while the history folder
  // beside it, "blocked.json.d", can still be made.
  fs::create_directories(blocked / "inside");
  ASSERT_EQ(overlay_capture_set_path(blocked.c_str()), 1);
  testing::internal::CaptureStderr();
  EXPECT_NE(im.commit(capture_next_seq()), 0u);  // the history copy was written
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: ERROR: latest capture write failed: " + blocked.string() + "\n");

  // The persist folder and the addendum cannot be written.
  ASSERT_EQ(overlay_capture_set_path(latest_.c_str()), 1);
  testing::internal::CaptureStdout();
  overlay_capture_configure_history(1, (dir_ / "afile").c_str(), "G");
  testing::internal::GetCapturedStdout();
  // A directory under the addendum's name makes opening it for append fail.
  fs::create_directories(dir_ / "overlay_captures.addendum.jsonl");
  Image other = golden_image();
  // Gives content that is not yet in the history, so the commit has a new file to add while both
  // durable writes fail.
  other.run(0x70000);
  testing::internal::CaptureStderr();
  const uint64_t sig = other.commit(capture_next_seq());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(sig, 0u);
  // Only the start of the name is compared, because the session after "G_" is not known here.
  EXPECT_NE(err.find("tarnwheel: failed to persist overlay capture snapshot " + (dir_ / "afile").string() + "/G_"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("tarnwheel: failed to append overlay capture history " +
                     (dir_ / "overlay_captures.addendum.jsonl").string() + "\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

TEST_F(Capture, ReadOnlyHistoryFoldersLeaveNoTemporary) {
  // In a child with a mount namespace of its own, the history folder and the
  // persist folder are read-only file systems.
  const fs::path hist = latest_.string() + ".d", keep = dir_ / "keep";
  fs::create_directories(hist);
  fs::create_directories(keep);
  // The writer thread stops first: forked while it starts or holds a lock,
  // the child would inherit that lock held and wait on it for ever.
  overlay_capture_wait_pending();
  // Empties the stdio buffers before the fork, so the child holds no second copy of pending output
  // that it could write again.
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Making the mounts private first keeps the two tmpfs mounts from spreading to the parent's
    // namespace. Status 77 tells the parent that this needs rights the process lacks, and the test
    // is skipped.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", hist.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0 ||
        mount("tmpfs", keep.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
      _exit(77);
    Image im = golden_image();
    // Each failed check sets its own bit, so the exit status names all that went wrong. The bits
    // add up to at most 63 and can't be mistaken for 77.
    int bad = 0;
    if (im.commit(capture_next_seq()) != 0) bad |= 1;  // the additive copy failed
    if (read_text(latest_) != read_text(data_path("overlay_capture_golden.json"))) bad |= 2;
    const fs::path two = dir_ / "two" / "overlay_captures.json";
    fs::create_directories(two.parent_path());
    if (overlay_capture_set_path(two.c_str()) != 1) bad |= 8;
    overlay_capture_configure_history(1, keep.c_str(), "G");
    // This store's additive history folder is writable, so commit succeeds though the persist
    // folder is read-only, and the addendum must still gain its line.
    if (im.commit(capture_next_seq()) == 0) bad |= 16;  // the persist copy failed, the line fell back
    if (lines_of(dir_ / "two" / "overlay_captures.addendum.jsonl").size() != 1) bad |= 32;
    if (!temporaries(dir_.path()).empty()) bad |= 4;
    // Leaves without destructors or exit handlers; a normal exit would remove the temporary folder
    // the parent still uses and carry on the test run in the child.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's mounts are gone from this view, so the parent looks into the real folders that lay
  // under them.
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

// With its terminating zero a 767-byte path fills 768 bytes, the longest that is accepted. A
// refused path leaves the earlier one in force, and null selects the default name.
TEST_F(Capture, PathOf768BytesIsRefused) {
  const std::string ok(767, 'a'), bad(768, 'a');
  testing::internal::CaptureStderr();
  EXPECT_EQ(overlay_capture_set_path(bad.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "tarnwheel: overlay capture path is too long (768 bytes)\n");
  EXPECT_EQ(std::string(overlay_capture_path()), latest_.string());
  EXPECT_EQ(overlay_capture_set_path(ok.c_str()), 1);
  EXPECT_EQ(std::string(overlay_capture_path()), ok);
  EXPECT_EQ(overlay_capture_set_path(nullptr), 1);
  EXPECT_EQ(std::string(overlay_capture_path()), "overlay_captures.json");
}

// ---- The live machine: DMA window table and preserving before a DMA

TEST(CaptureWindows, RegionCrcCoversRecordedWindowsAndCapsItsSize) {
  CPUState cpu{};
  // Windows are recorded only once the game has started, so this has to come before the first
  // overlay_capture_on_dma.
  fntrace_mark_game_started(&cpu);
  overlay_capture_set_enabled(1);
  std::vector<uint8_t> a(64, 0x11), b(32, 0x22);
  overlay_capture_on_dma(0x100000, 64, a.data());
  overlay_capture_on_dma(0x100100, 32, b.data());
  // Bytes of the region that no window covers count as zero, so the gap from 0x40 to 0xFF and the
  // tail after 0x11F are part of the checksum.
  std::vector<uint8_t> want(0x200, 0);
  std::memcpy(want.data(), a.data(), 64);
  std::memcpy(want.data() + 0x100, b.data(), 32);
  EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 0x200), crc32_compute(want.data(), want.size()));
  // Clipped at the end of the region.
  EXPECT_EQ(overlay_capture_get_region_crc(0x100000, 0x110),
            crc32_compute(want.data(), 0x110));
  // A size beyond RAM is capped at 2 MiB, and an end past 4 GiB does not wrap
  // back over the windows.
  std::vector<uint8_t> zeros(kRam, 0);
  // The capped size would end at 0x1001FF000. In 32 bits that is 0x1FF000, an end beyond the
  // windows recorded above, so the all-zero checksum shows that they were not picked up.
  EXPECT_EQ(overlay_capture_get_region_crc(0xFFFFF000u, 0xFFFFFFFFu), crc32_compute(zeros.data(), kRam));
  overlay_capture_set_enabled(0);
}

TEST(CaptureWindows, TheTableKeepsOneCopyPerAddressAndAtMost4096) {
  CPUState cpu{};
  // Takes back the start that an earlier test in this process may have marked; without it the
  // first window below could be recorded.
  fntrace_set_game_range(0x80010000u, 0);  // not started
  overlay_capture_set_enabled(1);
  // The table is shared by the whole process and disabling capture does not empty it here, so the
  // counts are taken relative to this value.
  const uint32_t before = overlay_capture_count();
  std::vector<uint8_t> w(16, 7);
  overlay_capture_on_dma(0x158000, 16, w.data());
  EXPECT_EQ(overlay_capture_count(), before) << "nothing is recorded before the game starts";
  fntrace_mark_game_started(&cpu);
  overlay_capture_on_dma(0x158000, 16, w.data());
  EXPECT_EQ(overlay_capture_count(), before + 1);
  EXPECT_EQ(overlay_capture_is_active(), 1);
  w[3] = 9;
  overlay_capture_on_dma(0x158000, 16, w.data());  // the same address: replaced
  EXPECT_EQ(overlay_capture_count(), before + 1);
  EXPECT_EQ(overlay_capture_get_region_crc(0x158000, 16), crc32_compute(w.data(), 16));
  overlay_capture_on_dma(0x158000, 0, w.data());  // length 0: ignored
  // Fills the table with distinct addresses 4 bytes apart. Even 4096 of them end at 0x164000, well
  // below 0x1A0000, so the checksum of that region stays all zero unless the 4097th window gets
  // in.
  for (uint32_t i = 0; overlay_capture_count() < 4096; ++i) overlay_capture_on_dma(0x160000 + 4 * i, 4, w.data());
  overlay_capture_on_dma(0x1A0000, 16, w.data());  // the 4097th address
  EXPECT_EQ(overlay_capture_count(), 4096u);
  EXPECT_EQ(overlay_capture_get_region_crc(0x1A0000, 16), crc32_compute(std::vector<uint8_t>(16, 0).data(), 16));
  overlay_capture_set_enabled(0);
}

// The real drive over an xorriso disc, the real DMA controller, and a guest
// function the interpreter ran.
class CaptureDma : public ::testing::Test {
 protected:
  // Cached-segment addresses; masking with 0x1FFFFF gives the RAM offset that the bitmaps and the
  // DMA use. kRet is only the return address at which run_guest stops.
  static constexpr uint32_t kText = 0x80120000u, kBss = 0x80124000u;
  static constexpr uint32_t kIn = 0x80130000u, kOut = 0x80131000u, kRet = 0x80161000u;
  CPUState cpu{};
  TempDir dir_;
  fs::path latest_ = dir_ / "cap" / "overlay_captures.json";
  GuestImage image_;

  void SetUp() override {
    if (!have_program("mipsel-linux-gnu-gcc") || !have_program("xorriso")) GTEST_SKIP() << "toolchain missing";
    write_file(dir_ / "bios.bin", make_bios(9));
    interp_machine_reset(cpu, dir_ / "bios.bin");
    g_overlay_region_floor = 0x98000u;
    // The execution marks are global, and those left by an earlier test would be captured along
    // with this test's function.
    capture_clear_exec_pages(0, 511);
    fs::create_directories(dir_ / "tree");
    Bytes data(8 * 2048);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
    write_file(dir_ / "tree" / "OVL.BIN", data);
    std::string log;
    ASSERT_EQ(run_program({"xorriso", "-as", "mkisofs", "-quiet", "-o", (dir_ / "disc.iso").string(),
                           (dir_ / "tree").string()},
                          &log),
              0)
        << log;
    cdrom_init((dir_ / "disc.iso").c_str());
    dma_init();
    // Sets the enable bit of all seven DMA channels; channel 3, which the drive uses, would
    // otherwise not start.
    dma_write(0x1F8010F0, 0x0FFFFFFF);
    fs::create_directories(latest_.parent_path());
    ASSERT_EQ(overlay_capture_set_path(latest_.c_str()), 1);
    overlay_capture_configure_history(0, nullptr, nullptr);
    overlay_capture_set_enabled(1);
  }
  void TearDown() override {
    // Capture is switched off before the wait, so no new snapshot can be queued while the writer
    // finishes.
    overlay_capture_set_enabled(0);
    overlay_capture_wait_pending();
    dma_init();
    // The SR pointer is dropped before the fixture and its CPUState are destroyed.
    memory_set_sr_ptr(nullptr);
  }

  // Stores the compiled function in guest RAM, marks it as code and interprets it until it
  // returns, which leaves real execution marks. A second call restores the text after a sector has
  // overwritten it. A failed ASSERT leaves only this helper, not the calling test.
  void run_guest() {
    ASSERT_TRUE(build_guest_image(dir_.path(), source_dir() / "tests/guest/shard_fn.c", kText, kBss, &image_));
    for (size_t i = 0; i < image_.text.size(); i += 4)
      psx_write_word(kText + uint32_t(i), load_le32(image_.text.data() + i));
    dirty_ram_mark_executable_range(kText & 0x1FFFFFu, uint32_t(image_.text.size()));
    // Registers 4 to 7 carry the four arguments, 29 is the stack pointer and 31 the return
    // address, as in the MIPS calling convention.
    cpu.gpr[4] = kIn;
    cpu.gpr[5] = kOut;
    cpu.gpr[6] = 8;
    cpu.gpr[7] = 3;
    cpu.gpr[29] = 0x801FF000u;
    cpu.gpr[31] = kRet;
    cpu.pc = kText;
    // Each dispatch may stop before the function is done, so it resumes from cpu.pc. The limit of
    // 100 turns a guest that does not return into a failure on the next line.
    for (int i = 0; i < 100 && cpu.pc != kRet; ++i) ASSERT_EQ(dirty_ram_dispatch(&cpu, cpu.pc, kRet), 1);
    ASSERT_EQ(cpu.pc, kRet);
  }

  // The drive's port protocol: a command, then its interrupts.
  void wait_irq() {
    // Bit 2 of the interrupt status is the CD-ROM. The loop is bounded and ends silently when no
    // interrupt comes, so the caller has to check the type that ack returns.
    for (int i = 0; i < 4000000 && !(psx_i_stat & 4); ++i) {
      const uint32_t h = cdrom_cycles_to_irq(255);
      // Moves at least one cycle, so the loop makes progress at distance 0, and at most 16384: a
      // distance of 50000 advances 16384 in this round.
      const uint32_t n = h == 0 ? 1 : h > 16384 ? 16384 : h;
      psx_cycle_count += n;
      cdrom_advance(n);
    }
  }
  // Returns the interrupt type and clears the interrupt on both sides. The type must be read
  // before 7 is written to the same port, because that write acknowledges it. Port meanings depend
  // on the index at 0x1F801800, which is left at 0.
  int ack() {
    cdrom_write(0x1F801800, 1);
    const int type = int(cdrom_read(0x1F801803) & 7);
    cdrom_write(0x1F801800, 0);
    while (cdrom_read(0x1F801800) & 0x20) cdrom_read(0x1F801801);
    cdrom_write(0x1F801800, 1);
    cdrom_write(0x1F801803, 0x07);
    // Without this the next wait_irq would return at once on the old interrupt.
    psx_i_stat &= ~4u;
    cdrom_write(0x1F801800, 0);
    return type;
  }
  // Parameters go in before the command byte, since that write starts the command. Only the first
  // interrupt is taken here; commands with a second one, such as read and pause, leave it to the
  // caller.
  void command(uint8_t op, std::initializer_list<uint8_t> params = {}) {
    cdrom_write(0x1F801800, 0);
    for (uint8_t p : params) cdrom_write(0x1F801802, p);
    cdrom_write(0x1F801800, 0);
    cdrom_write(0x1F801801, op);
    wait_irq();
    ack();
  }
  // Reads sector lba into RAM at ram_addr through DMA channel 3.
  void dma_sector(uint32_t lba, uint32_t ram_addr) {
    // Disc time starts 150 sectors, or two seconds, before sector 0. Sector 19 becomes 169, that
    // is 0 minutes, 2 seconds, frame 19, sent as BCD 00 02 19.
    const uint32_t t = lba + 150;
    auto bcd = [](uint32_t v) { return uint8_t((v / 10) << 4 | (v % 10)); };
    command(0x02, {bcd(t / 4500), bcd(t / 75 % 60), bcd(t % 75)});
    command(0x06);
    wait_irq();
    // Type 1 says that a sector is ready; asking for data before it would leave the DMA nothing to
    // read.
    ASSERT_EQ(ack(), 1);
    cdrom_write(0x1F801800, 0);
    // Requests the sector's data from the drive, which has to happen before channel 3 is started.
    cdrom_write(0x1F801803, 0x80);
    dma_write(0x1F8010B0, ram_addr);
    dma_write(0x1F8010B4, 0);
    // Bit 24 starts the transfer. The controller clears it at the end, which is what the loop
    // below waits for.
    dma_write(0x1F8010B8, 1u << 24);
    for (int i = 0; i < 100000 && (dma_read(0x1F8010B8) & (1u << 24)); ++i) {
      uint32_t h = dma_cycles_to_internal_event();
      if (h == 0 || h == 0xFFFFFFFFu) h = 1;
      dma_advance(h);
    }
    cdrom_write(0x1F801803, 0x00);
    // Ends the continuous read, so that no further sector interrupts disturb the next command.
    command(0x09);  // pause
    wait_irq();
    ack();
  }
  // True if either record still holds the page, so a false result means that both are cleared.
  // Page 0x120 covers words 9216 to 9247 of the instruction bitmap and bit 0 of word 9 of the page
  // bitmap.
  bool page_marked(uint32_t page) {
    for (uint32_t w = page * 32; w < page * 32 + 32; ++w)
      if (g_dirty_ram_exec_pc_bitmap[w]) return true;
    return (g_dirty_ram_exec_page_bitmap[page >> 5] >> (page & 31)) & 1;
  }
};

TEST_F(CaptureDma, LoadOverExecutedCodePreservesItAndStartsANewEpoch) {
  fntrace_set_game_range(0x80010000u, 0);
  const uint32_t before = overlay_capture_count();
  const int was_active = overlay_capture_is_active();  // by an earlier test of this process
  dma_sector(16, 0x140000);
  EXPECT_EQ(overlay_capture_count(), before) << "before game start nothing is recorded";
  EXPECT_EQ(overlay_capture_is_active(), was_active);
  fntrace_mark_game_started(&cpu);
  dma_sector(17, 0x140000);  // the first window after game start: capture is active
  // The test that fills the table may have run earlier in this process, and then the count can't
  // grow past 4096.
  EXPECT_EQ(overlay_capture_count(), std::min(before + 1, 4096u));
  EXPECT_EQ(overlay_capture_is_active(), 1);

  run_guest();
  const uint32_t page = (kText & 0x1FFFFFu) >> 12;
  ASSERT_TRUE(page_marked(page));
  // The function starts at word 0x48000 of RAM, a multiple of 32, so its first instruction is bit
  // 0 of its bitmap word.
  const uint32_t entry_word = (kText & 0x1FFFFFu) >> 2;
  ASSERT_TRUE(g_dirty_ram_exec_pc_bitmap[entry_word >> 5] & 1u);

  // A load over pages without executed code: nothing written, nothing cleared.
  dma_sector(18, 0x170000);
  // Waits before looking for the file, since a snapshot still being written would otherwise pass
  // as none.
  overlay_capture_wait_pending();
  EXPECT_FALSE(fs::exists(latest_));
  EXPECT_TRUE(page_marked(page));

  // A load over the function's page.
  ASSERT_EQ(overlay_capture_set_path(latest_.c_str()), 1);
  const Bytes text_before(memory_get_ram_ptr() + (kText & 0x1FFFFFu),
                          memory_get_ram_ptr() + (kText & 0x1FFFFFu) + image_.text.size());
  dma_sector(19, kText & 0x1FFFFFu);
  // Checked before the wait on purpose: the marks must be gone when the transfer is done, whether
  // or not the writer has finished.
  EXPECT_FALSE(page_marked(page)) << "the marks of the loaded pages are cleared";
  overlay_capture_wait_pending();
  ASSERT_TRUE(fs::exists(latest_));
  const std::string json = read_text(latest_);
  char want_addr[32];
  std::snprintf(want_addr, sizeof want_addr, "\"load_addr\": \"0x%08X\"", kText);
  EXPECT_NE(json.find(want_addr), std::string::npos) << json.substr(0, 200);
  char want_pc[32];
  std::snprintf(want_pc, sizeof want_pc, "\"executed_pcs\": [\"0x%08X\"", kText);
  EXPECT_NE(json.find(want_pc), std::string::npos);
  // The snapshot holds the function as it was before the sector replaced it.
  const size_t b64 = json.find("\"bytes_b64\": \"") + 14;
  std::string log;
  write_text(dir_ / "b64.txt", json.substr(b64, json.find('"', b64) - b64));
  // The capture covers more than the function, so only the first text.size() bytes are compared.
  // They pass through a file because the encoded text may be too long for an argument.
  ASSERT_EQ(run_program({"python3", "-c",
                         "import base64,sys; sys.stdout.write(base64.b64decode(open(sys.argv[1]).read())[:" +
                             std::to_string(image_.text.size()) + "].hex())",
                         (dir_ / "b64.txt").string()},
                        &log),
            0);
  std::string hex;
  for (uint8_t c : text_before) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  EXPECT_EQ(log, hex);
  EXPECT_NE(Bytes(memory_get_ram_ptr() + (kText & 0x1FFFFFu),
                  memory_get_ram_ptr() + (kText & 0x1FFFFFu) + image_.text.size()),
            text_before)
      << "the sector did land";

  // An on-demand write (shutdown, window close) takes every page that ran
  // and leaves the record as it is.
  ASSERT_EQ(overlay_capture_set_path(latest_.c_str()), 1);
  // Puts the function back over the sector and runs it again, as the load cleared its marks.
  run_guest();
  ASSERT_TRUE(page_marked(page));
  // Writes before it returns, so the file is read without waiting for the writer.
  overlay_capture_write_json();
  EXPECT_TRUE(page_marked(page));
  EXPECT_NE(read_text(latest_).find(want_pc), std::string::npos);
}

TEST_F(CaptureDma, AWriterThatCannotWriteRetriesThenGivesUpAtShutdown) {
  fntrace_mark_game_started(&cpu);
  // Records a first window after game start, which makes capture active before the guest runs.
  dma_sector(17, 0x140000);
  run_guest();
  write_text(dir_ / "afile", "x");
  ASSERT_EQ(overlay_capture_set_path((dir_ / "afile" / "overlay_captures.json").c_str()), 1);
  // Has the writer's requested delays recorded, so the test can check the retry schedule itself.
  capture_seams().record_sleeps(true);
  dma_sector(19, kText & 0x1FFFFFu);
  testing::internal::CaptureStderr();
  overlay_capture_wait_pending();
  const std::string err = testing::internal::GetCapturedStderr();
  const std::vector<uint32_t> sleeps = capture_seams().take_sleeps();
  capture_seams().record_sleeps(false);
  EXPECT_EQ(err, "tarnwheel: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n");
  ASSERT_GE(sleeps.size(), 4u);
  // The delays grow from 100 to 300 and then stay at 1000. How many of the last kind follow is
  // left open, so only their value is checked.
  EXPECT_EQ(std::vector<uint32_t>(sleeps.begin(), sleeps.begin() + 4), (std::vector<uint32_t>{100, 200, 300, 1000}));
  for (size_t i = 4; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 1000u);
  EXPECT_TRUE(temporaries(dir_.path()).empty());
}

}  // namespace
