/*
 * Checks how a picked path is resolved to the file that gets mounted. The tests write cue sheets
 * and one-sector dummy files into a temporary directory, call resolve_disc_path and compare the
 * paths, flags and note it returns. A picked image gives way to a sheet in its folder that lists
 * it. A picked sheet is mounted if its files are usable; otherwise an image beside it takes over,
 * or the sheet stays as the path and the note says why.
 */
#include "disc/disc_path.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace {

using TarnwheelV4::resolve_disc_path;
using tw_test::Bytes;
using tw_test::TempDir;
namespace fs = std::filesystem;

// One raw sector of filler, not real disc data: these tests depend on file names and sheet text,
// not on what the images contain.
const Bytes kSector(2352, 0x11);

const char kThreeTracks[] =
    "FILE \"Game (Track 1).bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n"
    "FILE \"Game (Track 2).bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n"
    "FILE \"Game (Track 3).bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n";

// The names must stay equal to the FILE lines of kThreeTracks, or the sheet no longer covers the
// files.
void write_tracks(const TempDir& d, int count) {
  for (int i = 1; i <= count; ++i)
    tw_test::write_file(d / ("Game (Track " + std::to_string(i) + ").bin"), kSector);
}

// Only mount_path moves to the sheet. requested_path keeps what was picked, and data_path stays on
// the BIN with the data track. sibling_cue records that the sheet was found through the image.
TEST(DiscPath, TrackImageGivesWayToTheSheetThatListsIt) {
  TempDir d;
  write_tracks(d, 3);
  tw_test::write_text(d / "Game.cue", kThreeTracks);
  const auto r = resolve_disc_path(d / "Game (Track 1).bin");
  EXPECT_EQ(r.requested_path, d / "Game (Track 1).bin");
  EXPECT_EQ(r.mount_path, d / "Game.cue");
  EXPECT_EQ(r.data_path, d / "Game (Track 1).bin");
  EXPECT_TRUE(r.mounted_cue);
  EXPECT_TRUE(r.sibling_cue);
  EXPECT_FALSE(r.cue_fallback);
  EXPECT_EQ(r.note,
            "Mounting \"Game.cue\" instead of \"Game (Track 1).bin\" so the disc's 3 tracks (including CD audio) are "
            "available.");

  // A single-track sheet is mounted without a note.
  TempDir one;
  tw_test::write_file(one / "solo.bin", kSector);
  tw_test::write_text(one / "solo.cue", "FILE \"solo.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const auto s = resolve_disc_path(one / "solo.bin");
  EXPECT_EQ(s.mount_path, one / "solo.cue");
  EXPECT_TRUE(s.mounted_cue && s.sibling_cue);
  EXPECT_EQ(s.note, "");
}

// Sharing the stem is not enough: disc.cue lists other.bin, so zz.CUE wins because it names
// disc.bin. Its upper-case extension must be recognized too.
TEST(DiscPath, OtherSheetInTheFolderIsFoundWhenTheSameNamedOneDoesNotListTheImage) {
  TempDir d;
  tw_test::write_file(d / "disc.bin", kSector);
  tw_test::write_file(d / "other.bin", kSector);
  tw_test::write_text(d / "disc.cue", "FILE \"other.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  tw_test::write_text(d / "zz.CUE", "FILE \"disc.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
  const auto r = resolve_disc_path(d / "disc.bin");
  EXPECT_EQ(r.mount_path, d / "zz.CUE");
  EXPECT_TRUE(r.sibling_cue);

  // Nothing covers it: mounted as picked; a .chd and unknown kinds likewise.
  fs::remove(d / "zz.CUE");
  // All but disc.bin do not exist in the folder, yet they come back unchanged and without a note,
  // so a missing image is not reported at this stage.
  for (const char* name : {"disc.bin", "GAME.BIN", "x.chd", "x.cue.txt"}) {
    const auto u = resolve_disc_path(d / name);
    EXPECT_EQ(u.mount_path, d / name) << name;
    EXPECT_EQ(u.data_path, d / name) << name;
    EXPECT_FALSE(u.mounted_cue || u.sibling_cue || u.cue_fallback) << name;
    EXPECT_EQ(u.note, "") << name;
  }
  // An empty path stays empty and does not turn into the current directory.
  EXPECT_EQ(resolve_disc_path("").mount_path, fs::path());
}

// A data file named by the sheet and present beside it is the fallback when other tracks are
// missing or not BINARY. With none of the listed files there, an image with the sheet's own stem
// is taken, so g.cue leads to g.img. In both cases cue_fallback is set and the note warns that CD
// audio is lost.
TEST(DiscPath, UnusableSheetFallsBackOrSaysWhy) {
  struct Case {
    const char* what;
    std::string sheet;
    std::vector<std::string> files;  // present beside the sheet
    std::string mount;               // empty: the sheet itself
    std::string note;
  };
  const std::string fallback_note =
      "The cue sheet \"g.cue\" does not resolve to a usable BINARY payload; falling back to \"%s\". CD audio tracks "
      "described by the cue will not be available.";
  // Fills the two-character %s mark with the image name, so the rows share one copy of the long
  // text.
  auto fb = [&](const std::string& name) {
    std::string n = fallback_note;
    n.replace(n.find("%s"), 2, name);
    return n;
  };
  const std::vector<Case> cases = {
      {"audio files missing", kThreeTracks, {"Game (Track 1).bin"}, "Game (Track 1).bin", fb("Game (Track 1).bin")},
      {"WAVE audio beside the data BIN",
       "FILE \"d.bin\" BINARY\n TRACK 01 MODE2/2352\n INDEX 01 00:00:00\nFILE \"a.wav\" WAVE\n TRACK 02 AUDIO\n"
       " INDEX 01 00:00:00\n",
       {"d.bin", "a.wav"}, "d.bin", fb("d.bin")},
      {"every file missing", kThreeTracks, {}, "",
       "The cue sheet \"g.cue\" references files that are not next to it: \"Game (Track 1).bin\", \"Game (Track "
       "2).bin\", \"Game (Track 3).bin\"."},
      {"WAVE only", "FILE \"a.wav\" WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n", {"a.wav"}, "",
       "The cue sheet \"g.cue\" references a non-BINARY track payload (WAVE/MP3), which has no fixed sector geometry "
       "and cannot be mounted."},
      {"no FILE", "REM nothing here\n", {}, "", "The cue sheet \"g.cue\" names no FILE."},
      {"same-named image", kThreeTracks, {"g.img"}, "g.img", fb("g.img")},
      {"same stem, other case of extension", kThreeTracks, {"g.BIN"}, "g.BIN", fb("g.BIN")},
      {"stem of another case is not the same image", kThreeTracks, {"G.bin"}, "",
       "The cue sheet \"g.cue\" references files that are not next to it: \"Game (Track 1).bin\", \"Game (Track "
       "2).bin\", \"Game (Track 3).bin\"."},
  };
  // Each row gets a new directory, since a file left from an earlier row could serve as a
  // fallback.
  for (const auto& c : cases) {
    TempDir d;
    tw_test::write_text(d / "g.cue", c.sheet);
    for (const auto& f : c.files) tw_test::write_file(d / f, kSector);
    const auto r = resolve_disc_path(d / "g.cue");
    // An empty mount means that no fallback was found: the sheet itself is returned, with
    // mounted_cue and cue_fallback both false.
    const fs::path mount = c.mount.empty() ? d / "g.cue" : d / c.mount;
    EXPECT_EQ(r.mount_path, mount) << c.what;
    EXPECT_EQ(r.data_path, mount) << c.what;
    EXPECT_EQ(r.cue_fallback, !c.mount.empty()) << c.what;
    EXPECT_FALSE(r.mounted_cue) << c.what;
    EXPECT_EQ(r.note, c.note) << c.what;
  }
  TempDir d;
  EXPECT_EQ(resolve_disc_path(d / "gone.cue").note, "The cue sheet \"gone.cue\" could not be read.");
  fs::create_directory(d / "dir.cue");
  // A directory with a .cue name must give the same note as a sheet that does not exist.
  EXPECT_EQ(resolve_disc_path(d / "dir.cue").note, "The cue sheet \"dir.cue\" could not be read.");
}

TEST(DiscPath, RelativePathsComeBackAbsolute) {
  TempDir d;
  write_tracks(d, 3);
  tw_test::write_text(d / "Game.cue", kThreeTracks);
  const fs::path rel = fs::relative(d / "Game (Track 1).bin");
  ASSERT_TRUE(rel.is_relative());
  const auto r = resolve_disc_path(rel);
  EXPECT_TRUE(r.requested_path.is_absolute());
  EXPECT_TRUE(r.mount_path.is_absolute());
  EXPECT_TRUE(r.data_path.is_absolute());
  // equivalent compares the files themselves, because an absolute path made from a relative one
  // may be spelled differently from d / "Game.cue".
  EXPECT_TRUE(fs::equivalent(r.mount_path, d / "Game.cue"));

  const auto c = resolve_disc_path(fs::relative(d / "Game.cue"));
  EXPECT_TRUE(c.requested_path.is_absolute() && c.mount_path.is_absolute() && c.data_path.is_absolute());
  EXPECT_TRUE(c.mounted_cue);
  EXPECT_TRUE(fs::equivalent(c.data_path, d / "Game (Track 1).bin"));
}

}  // namespace
