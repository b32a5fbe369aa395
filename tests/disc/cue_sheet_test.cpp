/*
 * Writes small cue sheets to a temporary directory and checks what parse_cue_sheet keeps, drops or
 * marks as unusable. A TRACK belongs to the latest FILE and an INDEX to the latest TRACK, so the
 * order of lines matters. A bad line is dropped without failing the sheet: ok says that the sheet
 * itself could be read, while usable() also depends on the files it names. The BINs hold a single
 * byte, as no test here looks at their contents.
 */
#include "disc/cue_sheet.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/testsupport.h"

namespace {

using namespace TarnwheelV4;
using tw_test::TempDir;
using tw_test::write_text;

// The name keeps the sheet's own spelling, while path is the file found on disk after the
// backslash is taken as a separator and case is ignored. The CRLF line ends must not stick to
// either.
TEST(CueSheet, WindowsSheetWithBackslashesAndCaseMismatchResolves) {
  TempDir dir;
  std::filesystem::create_directories(dir / "sub");
  write_text(dir / "sub" / "GAME (TRACK 1).BIN", "x");
  write_text(dir / "game.cue",
             "FILE \"sub\\Game (Track 1).bin\" BINARY\r\n  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n");
  const CueSheet s = parse_cue_sheet(dir / "game.cue");
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].name, "sub\\Game (Track 1).bin");
  EXPECT_EQ(s.files[0].path, dir.path() / "sub" / "GAME (TRACK 1).BIN");
  EXPECT_TRUE(s.files[0].present);
  EXPECT_TRUE(s.files[0].binary);
  ASSERT_EQ(s.tracks.size(), 1u);
  EXPECT_FALSE(s.tracks[0].audio);
  EXPECT_TRUE(s.usable());
}

TEST(CueSheet, TracksIndexesAndFiles) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  write_text(dir / "b.bin", "x");
  write_text(dir / "g.cue",
             "REM GENRE Game\n"
             "TITLE \"Profile\"\n"          // contains FILE, is no FILE line
             "FILE a.bin BINARY\n"
             "  TRACK 01 MODE2/2352\n"
             "    INDEX 01 00:00:00\n"
             "    INDEX 02 00:01:00\n"      // ignored
             "FILE \"b.bin\" BINARY\n"
             "  TRACK 02 AUDIO\n"
             "    PERFORMER \"Fileworks\"\n" // contains FILE too
             "    INDEX 00 03:00:00\n"
             "    INDEX 01 03:02:00\n"
             "  TRACK 03 AUDIO\n"
             "    INDEX 00 00:60:00\n"      // seconds out of range: ignored
             "    INDEX 01 -1:00:00\n"      // negative: ignored
             "    INDEX 01 00:10:75\n"      // frames out of range: ignored
             "    INDEX 01 00:10:74\n"
             "    INDEX 00 00:11:00\n");    // after INDEX 01: ignored
  const CueSheet s = parse_cue_sheet(dir / "g.cue");
  ASSERT_EQ(s.files.size(), 2u);
  ASSERT_EQ(s.tracks.size(), 3u);
  EXPECT_EQ(s.tracks[0].number, 1);
  EXPECT_EQ(s.tracks[0].file_index, 0u);
  EXPECT_FALSE(s.tracks[0].has_index0);
  EXPECT_EQ(s.tracks[1].number, 2);
  EXPECT_TRUE(s.tracks[1].audio);
  EXPECT_EQ(s.tracks[1].file_index, 1u);
  // Times are minutes, seconds and frames at 75 frames a second: 03:00:00 is 3 * 60 * 75 = 13500,
  // and two seconds more make 13650.
  EXPECT_EQ(s.tracks[1].index0, 13500);
  EXPECT_EQ(s.tracks[1].index1, 13650);
  EXPECT_TRUE(s.tracks[1].has_index0);
  // The rejected lines leave the track untouched, so 00:10:74 is the first INDEX 01 that counts,
  // giving 824. The INDEX 00 after it comes too late to set has_index0.
  EXPECT_EQ(s.tracks[2].index1, 10 * 75 + 74);
  EXPECT_FALSE(s.tracks[2].has_index0);
  EXPECT_EQ(s.data_file_index(), 0u);
  EXPECT_TRUE(s.usable());
}

// The track mode names its file's sector size; a mode without one states none.
TEST(CueSheet, TrackModeSectorSize) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  const struct {
    const char* mode;
    uint32_t bytes;
  } cases[] = {{"MODE1/2048", 2048}, {"mode2/2352", 2352}, {"MODE2/2336", 2336}, {"AUDIO", 2352},
               {"CDG", 0},          {"MODE1/20x8", 0},   {"MODE1/", 0}};
  // Case does not matter in the mode, and AUDIO means 2352 though it names no size. A size that is
  // not a whole number gives 0, so 20x8 is not read as 20, and the track is kept all the same.
  for (const auto& c : cases) {
    write_text(dir / "m.cue", std::string("FILE a.bin BINARY\n  TRACK 01 ") + c.mode + "\n    INDEX 01 00:00:00\n");
    const CueSheet s = parse_cue_sheet(dir / "m.cue");
    ASSERT_EQ(s.tracks.size(), 1u) << c.mode;
    EXPECT_EQ(s.tracks[0].sector_bytes, c.bytes) << c.mode;
  }
}

TEST(CueSheet, UnusableSheets) {
  TempDir dir;
  write_text(dir / "a.wav", "x");
  write_text(dir / "wave.cue", "FILE a.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
  const CueSheet wave = parse_cue_sheet(dir / "wave.cue");
  // The file exists, but its type is WAVE, and that alone makes the sheet unusable.
  EXPECT_TRUE(wave.has_non_binary_file());
  EXPECT_FALSE(wave.usable());
  EXPECT_EQ(wave.data_file_index(), 0u);  // only track is audio

  write_text(dir / "empty.cue", "");
  const CueSheet empty = parse_cue_sheet(dir / "empty.cue");
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.files.empty());
  EXPECT_FALSE(empty.usable());
  // The answer is 0 even with no files at all, so a caller has to check usable() or the list's
  // size before indexing with it.
  EXPECT_EQ(empty.data_file_index(), 0u);

  const CueSheet missing = parse_cue_sheet(dir / "nope.cue");
  EXPECT_FALSE(missing.ok);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here; a parser
  // that simply opened the path would hang the test.
  ASSERT_EQ(mkfifo((dir / "fifo.cue").c_str(), 0600), 0);
  EXPECT_FALSE(parse_cue_sheet(dir / "fifo.cue").ok);  // must not block either

  write_text(dir / "gone.cue", "FILE \"gone.bin\" BINARY\nFILE \"\" BINARY\nFILE \"open BINARY\nFILE\n");
  const CueSheet gone = parse_cue_sheet(dir / "gone.cue");
  ASSERT_EQ(gone.files.size(), 1u);  // empty name, open quote and no name are dropped
  EXPECT_FALSE(gone.files[0].present);
  EXPECT_FALSE(gone.usable());

  // A FIFO (or device) under a BIN's name is not a disc file.
  ASSERT_EQ(mkfifo((dir / "pipe.bin").c_str(), 0600), 0);
  write_text(dir / "pipe.cue", "FILE pipe.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
  const CueSheet pipe = parse_cue_sheet(dir / "pipe.cue");
  ASSERT_EQ(pipe.files.size(), 1u);
  EXPECT_FALSE(pipe.files[0].present);
  EXPECT_FALSE(pipe.usable());
}

TEST(CueSheet, IndexOutsideTrackOrBeforeFileIsDropped) {
  TempDir dir;
  write_text(dir / "a.bin", "x");
  write_text(dir / "g.cue",
             "TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"  // no FILE yet
             "FILE a.bin BINARY\nINDEX 01 00:00:00\n"     // no TRACK since the FILE
             "TRACK 02 MODE1/2352\nINDEX 01 00:00:10\n");
  const CueSheet s = parse_cue_sheet(dir / "g.cue");
  ASSERT_EQ(s.tracks.size(), 1u);
  // TRACK 01 has no FILE to belong to and is dropped. TRACK 02 is then first in the list but keeps
  // the number from the sheet, so a position in tracks is not a track number.
  EXPECT_EQ(s.tracks[0].number, 2);
  // The INDEX right after the FILE line finds no open track and must not be held over for TRACK
  // 02, whose own INDEX gives 10.
  EXPECT_EQ(s.tracks[0].index1, 10);
}

// Only the last path component counts, so dir.chd/game has no extension. The match covers
// everything from the last dot, which rules out .chdx, and a name that is nothing but .chd is a
// plain name without an extension.
TEST(CueSheet, ExtensionTest) {
  struct Case {
    const char* path;
    const char* ext;
    bool want;
  } cases[] = {
      {"game.CHD", ".chd", true},   {"dir.x/game.cue", ".cue", true}, {"a.b.bin", ".bin", true},
      {".chd", ".chd", false},      {"game", ".chd", false},          {"game.chdx", ".chd", false},
      {"dir.chd/game", ".chd", false}, {"game.bin", ".cue", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_has_extension_ci(c.path, c.ext), c.want) << c.path;
}

}  // namespace
