// The overlay cache's file contract: library names, the folder scanner, the
// BIOS-resident marker, the other-tag search, canonical paths, and range
// manifests with their structural and delay-slot tests over real MIPS code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/machine/memory.h"
#include "runcode/overlay_manifest.h"
#include "runcode/overlay_path_canon.h"
#include "runcode/overlay_posix.h"
#include "tests/runcode/guest_build.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

// A library name is eight hex digits, an underscore, eight more hex digits and ".so", 20
// characters in all, or 29 with a further underscore and eight digits. Hex digits may be in either
// case, but the suffix must be lower case. The optional third field is checked as hex, yet it does
// not come back through the outputs.
TEST(OverlayNames, Grammar) {
  struct Case {
    const char* name;
    int ok;
    uint32_t region, crc;
  } cases[] = {
      {"0008C000_1B2C3D4E.so", 1, 0x0008C000u, 0x1B2C3D4Eu},
      {"0008c000_1b2c3d4e.so", 1, 0x0008C000u, 0x1B2C3D4Eu},
      {"0008C000_1B2C3D4E_0000000f.so", 1, 0x0008C000u, 0x1B2C3D4Eu},
      {"0008C000_1B2C3D4E_0000000G.so", 0, 0, 0},
      {"0008C000_1B2C3D4E.SO", 0, 0, 0},
      {"0008C000_1B2C3D4E0.so", 0, 0, 0},  // 21 characters
      {"0008C000-1B2C3D4E.so", 0, 0, 0},
      {"0008C000_1B2C3D4E-00000000.so", 0, 0, 0},
      {"0008C00G_1B2C3D4E.so", 0, 0, 0},
      {"", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at values that no case expects, so the checks below also prove that a
    // rejected name leaves the caller's variables as they were.
    uint32_t region = 0xDEADu, crc = 0xBEEFu;
    EXPECT_EQ(psx_overlay_cache_name_parse(c.name, &region, &crc), c.ok) << c.name;
    EXPECT_EQ(region, c.ok ? c.region : 0xDEADu) << c.name;
    EXPECT_EQ(crc, c.ok ? c.crc : 0xBEEFu) << c.name;
  }
  // A caller that only wants a yes or no may pass null for both outputs.
  EXPECT_EQ(psx_overlay_cache_name_parse("0008C000_1B2C3D4E.so", nullptr, nullptr), 1);
}

// Returning 0 tells the scanner to carry on. The record is copied into the vector, so the test
// does not hold on to the scanner's own pointer after the call.
int collect(const PsxOverlayCacheFile* f, void* ctx) {
  static_cast<std::vector<PsxOverlayCacheFile>*>(ctx)->push_back(*f);
  return 0;
}

// Seven entries go in and three come out: the upper-case, lower-case and three-field names. The
// others each break one rule: suffix case, digit count, file type, or being a folder although the
// name is right.
TEST(OverlayScanner, AcceptsOnlyRegularLibraryFiles) {
  TempDir t;
  write_text(t / "0008C000_1B2C3D4E.so", "x");
  write_text(t / "0008c001_1b2c3d4e.so", "x");
  write_text(t / "0008C000_1B2C3D4E_ABCDEF01.so", "x");
  write_text(t / "0008C000_1B2C3D4E.SO", "x");
  write_text(t / "0008C000_1B2C3D4E0.so", "x");
  write_text(t / "0008C000_1B2C3D4E.ranges", "x");
  fs::create_directory(t / "0008C002_1B2C3D4E.so");  // a folder named like a library
  std::vector<PsxOverlayCacheFile> seen;
  EXPECT_EQ(psx_overlay_posix_scan_cache_dir(t.str().c_str(), collect, &seen), 3);
  ASSERT_EQ(seen.size(), 3u);
  // Folder order is not fixed, so the checks use only what all three accepted files share. That is
  // why each was written with the same CRC.
  for (const auto& f : seen) {
    EXPECT_EQ(std::string(f.path), t.str() + "/" + f.name);
    EXPECT_EQ(f.crc, 0x1B2C3D4Eu);
    EXPECT_GT(f.mtime, 0);
  }
  // With no callback the scan still counts the matches.
  EXPECT_EQ(psx_overlay_posix_scan_cache_dir(t.str().c_str(), nullptr, nullptr), 3);
  int first = 0;
  // This callback ends the scan at its first file, and the result is 1 rather than 3: the count
  // covers the files handed over, including the one that stopped the scan.
  EXPECT_EQ(psx_overlay_posix_scan_cache_dir(t.str().c_str(), note_first_cache_file, &first), 1);
  EXPECT_EQ(first, 1);
  // A folder that does not exist gives 0, the same as an empty one, so callers need not create it
  // first.
  EXPECT_EQ(psx_overlay_posix_scan_cache_dir((t.str() + "/missing").c_str(), collect, &seen), 0);
}

TEST(OverlayScanner, PathsOf768CharactersAreIgnored) {
  TempDir t;
  // Folder lengths chosen so folder + "/" + 20-character name is 767 or 768.
  for (size_t total : {767u, 768u}) {
    std::string folder = t.str();
    // The 21 is the slash plus the 20-character name: a total of 767 needs a folder path of 746
    // characters, and 768 needs 747.
    const size_t want = total - 21;
    while (folder.size() + 1 < want) {
      // One path component may hold at most 255 bytes on common Linux file systems, so the length
      // is built from nested folders of up to 200 characters. The extra 1 taken off is the slash
      // added with each chunk. create_directory makes a single level, hence one call per chunk.
      const size_t chunk = std::min<size_t>(200, want - folder.size() - 1);
      folder += "/" + std::string(chunk, 'd');
      fs::create_directory(folder);
    }
    // The loop cannot add a slash without at least one letter, so a start that leaves a single
    // character to fill ends one short. Stopping here keeps such a run from testing the wrong
    // length.
    ASSERT_EQ(folder.size(), want);
    write_text(folder + "/0008C000_1B2C3D4E.so", "x");
    EXPECT_EQ(psx_overlay_posix_scan_cache_dir(folder.c_str(), nullptr, nullptr), total < 768 ? 1 : 0) << total;
    // By now folder holds the deepest path, so the name of the first nested folder is worked out
    // again with the loop's own formula. Removing that one takes the whole chain with it.
    fs::remove_all(t.path() / std::string(std::min<size_t>(200, want - t.str().size() - 1), 'd'));
  }
}

// The marker is 32 characters long, so 223 letters before it make it end exactly on byte 255 and
// still count, while 224 push its last character to byte 256 and out of reach. The version at the
// end is part of the match: "v2" does not pass for "v1".
TEST(OverlayResident, MarkerWithinTheFirst255Bytes) {
  TempDir t;
  const std::string marker = "tarnwheel bios resident shard v1";
  struct Case {
    std::string content;
    int resident;
  } cases[] = {
      {marker, 1},
      {std::string(200, 'a') + marker, 1},
      {std::string(255 - marker.size(), 'a') + marker, 1},
      {std::string(256 - marker.size(), 'a') + marker, 0},  // ends past byte 255
      {std::string("ab\0cd", 5) + marker, 0},              // a zero byte hides it
      {"tarnwheel bios resident shard v2", 0},
  };
  const std::string lib = (t / "0008C000_1B2C3D4E.so").string();
  write_text(lib, "x");
  EXPECT_EQ(cache_path_is_bios_resident(lib.c_str()), 0);  // no marker file
  for (const Case& c : cases) {
    // The marker file sits beside the library, with ".resident" in place of ".so". It is
    // overwritten for each case, so the answer must come from the file's present content and not
    // from an earlier call.
    write_text(t / "0008C000_1B2C3D4E.resident", c.content);
    EXPECT_EQ(cache_path_is_bios_resident(lib.c_str()), c.resident) << c.content.size();
  }
  EXPECT_EQ(cache_path_is_bios_resident((t / "0008C000_1B2C3D4E.ranges").c_str()), 0);
  // This path is shorter than the ".so" suffix itself, so the suffix test must cope with a string
  // that has no room for it.
  EXPECT_EQ(cache_path_is_bios_resident("so"), 0);
}

TEST(OverlayOtherTag, FindsOnlyFoldersHoldingALibrary) {
  TempDir t;
  const std::string own = "cg11_f79998c2_gc00000001_f0";
  fs::create_directories(t / own);
  write_text(t / own / "0008C000_1B2C3D4E.so", "x");
  char out[64] = "untouched";
  // The only folder so far is the caller's own tag, which is never reported as another one, even
  // though it holds a library.
  EXPECT_EQ(psx_overlay_posix_find_other_cache_tag(t.str().c_str(), own.c_str(), out, sizeof out), 0);
  // Each decoy from here on misses one condition. The cg10 folder has the right prefix but its
  // only ".so" entry is a folder, and manifests or ".ok" files do not count as libraries.
  fs::create_directories(t / "cg10_aaaaaaaa_gc00000001_f0" / "0008C000_1B2C3D4E.so");  // folder only
  write_text(t / "cg10_aaaaaaaa_gc00000001_f0" / "0008C000_1B2C3D4E.ranges", "F 0 0\n");
  write_text(t / "cg10_aaaaaaaa_gc00000001_f0" / ".abi_00000017.ok", "");
  write_text(t / "xx11_f79998c2_gc00000002_f0", "");
  fs::create_directories(t / "zz");
  write_text(t / "zz" / "0008C000_1B2C3D4E.so", "x");  // no "cg" prefix
  EXPECT_EQ(psx_overlay_posix_find_other_cache_tag(t.str().c_str(), own.c_str(), out, sizeof out), 0);
  // The output buffer is written only when a folder is found, so after a result of 0 the caller's
  // text is still there.
  EXPECT_STREQ(out, "untouched");
  fs::create_directories(t / "cg11_f79998c2_gc00000002_f0");
  // A three-field library name is enough to make the folder count, and its region need not match
  // anything in the caller's own folder.
  write_text(t / "cg11_f79998c2_gc00000002_f0" / "00090000_00000001_00000002.so", "x");
  EXPECT_EQ(psx_overlay_posix_find_other_cache_tag(t.str().c_str(), own.c_str(), out, sizeof out), 1);
  EXPECT_STREQ(out, "cg11_f79998c2_gc00000002_f0");
  // The name is optional: a null buffer of size 0 still gets the yes or no answer.
  EXPECT_EQ(psx_overlay_posix_find_other_cache_tag(t.str().c_str(), own.c_str(), nullptr, 0), 1);
}

TEST(OverlayPaths, CanonicalThroughLinksAndDotDot) {
  TempDir t;
  fs::create_directories(t / "real" / "sub");
  write_text(t / "real" / "sub" / "f.so", "x");
  fs::create_directory_symlink(t / "real", t / "link");
  char canon_root[4096];
  // The temporary folder may itself be reached through a link, so its canonical form is found
  // first and the expected path is built on that, not on t.str().
  ASSERT_EQ(overlay_path_canonicalize(t.str().c_str(), canon_root, sizeof canon_root), 1);
  const std::string want = std::string(canon_root) + "/real/sub/f.so";
  char out[4096];
  for (const std::string& p : {t.str() + "/link/sub/f.so", t.str() + "/real/sub/../sub/./f.so",
                               t.str() + "/link/../real//sub/f.so"}) {
    ASSERT_EQ(overlay_path_canonicalize(p.c_str(), out, sizeof out), 1) << p;
    EXPECT_EQ(std::string(out), want) << p;
  }
  // Resolution needs a path that exists; a missing last component fails instead of being returned
  // as text.
  EXPECT_EQ(overlay_path_canonicalize((t.str() + "/real/missing").c_str(), out, sizeof out), 0);
  EXPECT_EQ(overlay_path_canonicalize("", out, sizeof out), 0);
  EXPECT_EQ(overlay_path_canonicalize(t.str().c_str(), out, 1), 0);
  // The size must leave room for the closing zero byte: a buffer of exactly the path's length
  // fails, and one byte more succeeds.
  EXPECT_EQ(overlay_path_canonicalize(t.str().c_str(), out, int(std::strlen(canon_root))), 0);
  EXPECT_EQ(overlay_path_canonicalize(t.str().c_str(), out, int(std::strlen(canon_root)) + 1), 1);

  // A component must match in full, ignoring case, with both slash and backslash as separators.
  // "gccx" and "gc" therefore do not match "gcc". An empty name matches the empty component after
  // a trailing slash, but not the one before a leading slash.
  struct Comp {
    const char* path;
    const char* name;
    int eq;
  } comps[] = {{"/a/GCC/b", "gcc", 1}, {"a\\\\gcc\\x", "GCC", 1}, {"/a/gccx/b", "gcc", 0},
               {"/a/gc/b", "gcc", 0},  {"/a/b/", "", 1},           {"/a/b", "", 0}};
  for (const Comp& c : comps) EXPECT_EQ(path_component_eq(c.path, c.name), c.eq) << c.path << " " << c.name;
}

TEST(OverlayLibraries, EntrySymbolNamesAndOpenErrors) {
  TempDir t;
  write_text(t / "bad.so", "not an ELF file");
  char err[256] = "";
  EXPECT_EQ(psx_overlay_posix_library_open((t / "bad.so").c_str(), err, sizeof err), nullptr);
  // The error text must name the file, so that a message in a log can be traced to the library
  // that failed.
  EXPECT_NE(std::string(err).find("bad.so"), std::string::npos) << err;
  // Lookups on a null handle return null, so a failed open can be passed straight on to them.
  EXPECT_EQ(psx_overlay_posix_library_symbol(nullptr, "overlay_abi"), nullptr);
  EXPECT_EQ(psx_overlay_posix_library_entry(nullptr, 0x8001F3A0u), nullptr);
  EXPECT_STREQ(overlay_loader_arch_abi(), "linux-x64");
}

// ---- manifests

struct ManifestOut {
  PsxOverlayManifestRecord* recs = nullptr;
  // These starting values are ones the tests never expect back, so an output the parser forgot to
  // set shows up as a failure. Provenance uses -7 because -1 is a real result, for a line that is
  // repeated or not recognised.
  int count = -1;
  uint64_t pair = 0;
  int has_pair = -1;
  int provenance = -7;
  // The caller owns the record array and releases it with free, not delete. Parse into each object
  // only once and do not copy it: a second parse would leak the first array, and a copy would free
  // it twice.
  ~ManifestOut() { free(recs); }
};

void parse_text(const fs::path& file, const std::string& text, ManifestOut* out) {
  write_text(file, text);
  out->recs = parse_manifest(file.c_str(), &out->count, &out->pair, &out->has_pair, &out->provenance);
}

const std::string kProv = "# tarnwheel overlay provenance ";

TEST(OverlayManifest, EdgeCases) {
  TempDir t;
  // A valid record that most cases build on, so that the text added around it is what decides the
  // result.
  const std::string fr = "F 80090000 5A1C2E3F\nR 80090000 00000120\n";
  // The 128-character limit on a line counts only up to a carriage return: 100 characters, a
  // return and 40 more make 141 and still pass. Lines that start with an unknown word are skipped,
  // but a malformed F, R or P line rejects the whole file. Provenance is 0 for none, 1 for
  // hosted-v1, 2 for orphan-v1 and -1 for anything else.
  struct Case {
    const char* what;
    std::string text;
    int count;  // -1: rejected
    int provenance;
  } cases[] = {
      {"well formed", kProv + "hosted-v1\nP 0123456789ABCDEF\n" + fr + "R 80090200 40\n", 1, 1},
      {"comments and P only", "# c\nP 1\n", -1, 0},
      {"F without R", "F 80090000 1\n", -1, 0},
      {"R before F ignored", "R 80080000 10\n" + fr, 1, 0},
      {"zero length", fr + "R 80090200 0\n", -1, 0},
      {"17th range", fr + [] {
         std::string s;
         // The base record already has one range, so 16 more make 17. They start at 80091020 and
         // step by 0x20 with a length of 0x10, so they neither overlap nor leave RAM, and only
         // their number can cause the rejection.
         for (int i = 1; i < 17; ++i) {
           char b[40];
           std::snprintf(b, sizeof b, "R 8009%04X 10\n", 0x1000 + i * 0x20);
           s += b;
         }
         return s;
       }(),
       -1, 0},
      {"16 ranges", fr + [] {
         std::string s;
         // Fifteen more ranges plus the base one make 16, the most a record may have.
         for (int i = 1; i < 16; ++i) {
           char b[40];
           std::snprintf(b, sizeof b, "R 8009%04X 10\n", 0x1000 + i * 0x20);
           s += b;
         }
         return s;
       }(),
       1, 0},
      {"128-character comment", "#" + std::string(127, 'c') + "\n" + fr, 1, 0},
      {"129-character comment", "#" + std::string(128, 'c') + "\n" + fr, -1, 0},
      {"carriage return at 100", "#" + std::string(99, 'c') + "\r" + std::string(40, 'd') + "\n" + fr, 1, 0},
      {"160 characters in all", "#" + std::string(99, 'c') + "\r" + std::string(60, 'd') + "\n" + fr, -1, 0},
      {"CRLF lines", "F 80090000 5A1C2E3F\r\nR 80090000 00000120\r\n", 1, 0},
      {"no final line feed", "F 80090000 5A1C2E3F\nR 80090000 00000120", 1, 0},
      {"nine-digit entry", "F 080090000 5A1C2E3F\nR 80090000 00000120\n", -1, 0},
      {"junk after a field", "F 80090000 5A1C2E3Fx\nR 80090000 00000120\n", -1, 0},
      {"third field", "F 80090000 5A1C2E3F 1\nR 80090000 00000120\n", -1, 0},
      {"physical entry", "F 00090000 1\nR 80090000 120\n", 1, 0},
      {"KSEG1 entry", "F A0090000 1\nR 80090000 120\n", 1, 0},
      {"0x prefix is not hex", "F 0x00090000 1\nR 80090000 120\n", -1, 0},
      {"Foo line ignored", "Foo 1 2\n" + fr, 1, 0},
      {"lower-case f ignored", "f 80090000 1\n" + fr, 1, 0},
      {"NUL byte", fr + std::string("# a\0b\n", 6), -1, 0},
      {"high byte", fr + "# caf\xC3\xA9\n", -1, 0},
      {"two P lines", "P 1\nP 2\n" + fr, -1, 0},
      {"P of 17 digits", "P 11111111111111111\n" + fr, -1, 0},
      {"duplicate entry", fr + "F 00090000 2\nR 80090000 8\n", -1, 0},
      {"entry outside its ranges", "F 80090000 1\nR 800A0000 10\n", -1, 0},
      {"range past RAM", "F 801FFFF0 1\nR 801FFFF0 20\n", -1, 0},
      {"range in KSEG1 form fails the last record", "F 80090000 1\nR A0090000 10\n", -1, 0},
      {"two provenance lines", kProv + "hosted-v1\n" + kProv + "hosted-v1\n" + fr, 1, -1},
      {"provenance with trailing text", kProv + "hosted-v1 extra\n" + fr, 1, -1},
      {"orphan provenance", kProv + "orphan-v1\n" + fr, 1, 2},
      {"provenance with CR", kProv + "orphan-v1\r\n" + fr, 1, 2},
      {"unknown provenance", kProv + "other-v1x\n" + fr, 1, -1},
  };
  for (const Case& c : cases) {
    ManifestOut out;
    parse_text(t / "m.ranges", c.text, &out);
    if (c.count < 0) {
      EXPECT_EQ(out.recs, nullptr) << c.what;
      EXPECT_EQ(out.count, 0) << c.what;
      EXPECT_EQ(out.provenance, 0) << c.what;
    } else {
      ASSERT_NE(out.recs, nullptr) << c.what;
      EXPECT_EQ(out.count, c.count) << c.what;
      EXPECT_EQ(out.provenance, c.provenance) << c.what;
      // Entries written as 00090000 or A0090000 come back as 80090000. The same folding makes
      // 00090000 a duplicate of 80090000 in the case above. Range starts get no such help: one
      // written as A0090000 is rejected.
      EXPECT_EQ(out.recs[0].entry, 0x80090000u) << c.what;
      EXPECT_EQ(out.recs[0].valid, 1) << c.what;
    }
  }
}

TEST(OverlayManifest, RecordsAndPairId) {
  TempDir t;
  ManifestOut out;
  // Leading spaces and a tab between fields are accepted, and the pair id may use lower-case
  // digits.
  parse_text(t / "m.ranges",
             kProv + "hosted-v1\nP 0123456789abcdef\n  F\t80090000 5A1C2E3F\nR 80090000 00000120\n"
                     "R 80090200 00000040\nF 80091000 1\nR 80091000 8\n",
             &out);
  ASSERT_NE(out.recs, nullptr);
  ASSERT_EQ(out.count, 2);
  EXPECT_EQ(out.pair, 0x0123456789ABCDEFull);
  EXPECT_EQ(out.has_pair, 1);
  EXPECT_EQ(out.provenance, 1);
  EXPECT_EQ(out.recs[0].crc, 0x5A1C2E3Fu);
  ASSERT_EQ(out.recs[0].nranges, 2);
  EXPECT_EQ(out.recs[0].start[1], 0x80090200u);
  EXPECT_EQ(out.recs[0].length[1], 0x40u);
  EXPECT_EQ(out.recs[1].entry, 0x80091000u);

  // The pair id is reported even when the file is then rejected.
  ManifestOut rejected;
  // The pair id is read as hex, so "42" means 0x42. The F line without a range is what rejects
  // this file.
  parse_text(t / "m.ranges", "P 42\nF 80090000 1\n", &rejected);
  EXPECT_EQ(rejected.recs, nullptr);
  EXPECT_EQ(rejected.pair, 0x42u);
  EXPECT_EQ(rejected.has_pair, 1);

  // A missing file gives null, as a rejected one does, and the outputs for pair id, its flag and
  // provenance may be null.
  EXPECT_EQ(parse_manifest((t / "missing.ranges").c_str(), &out.count, nullptr, nullptr, nullptr), nullptr);
}

TEST(OverlayManifest, MoreThan65536RecordsAreRejected) {
  TempDir t;
  auto body = [](int n) {
    std::string s;
    s.reserve(size_t(n) * 32);
    char b[64];
    for (int i = 0; i < n; ++i) {
      // Each record has its own word of RAM, so there are no duplicates. Even the last of 65537
      // sits at 0x80040000, well inside 2 MB, which leaves the record count as the only reason to
      // reject.
      const uint32_t a = 0x80000000u + uint32_t(i) * 4;
      std::snprintf(b, sizeof b, "F %08X 0\nR %08X 4\n", a, a);
      s += b;
    }
    return s;
  };
  ManifestOut ok, over;
  parse_text(t / "a.ranges", body(65536), &ok);
  ASSERT_NE(ok.recs, nullptr);
  EXPECT_EQ(ok.count, 65536);
  parse_text(t / "b.ranges", body(65537), &over);
  EXPECT_EQ(over.recs, nullptr);
}

// The last word of a range is still a valid entry: a range of 8 bytes at 0x80090000 allows
// 0x80090004 but not 0x80090008. Ranges may touch but not share a byte, need at least one 4-byte
// instruction, and must end by 0x80200000; 0x801FFFF8 plus 12 goes 4 bytes past it.
TEST(OverlayManifest, StructuralTest) {
  auto rec = [](uint32_t entry, std::vector<std::pair<uint32_t, uint32_t>> ranges) {
    PsxOverlayManifestRecord r{};
    r.entry = entry;
    r.valid = 1;
    for (auto& [s, l] : ranges) {
      r.start[r.nranges] = s;
      r.length[r.nranges] = l;
      ++r.nranges;
    }
    return r;
  };
  struct Case {
    const char* what;
    PsxOverlayManifestRecord r;
    int ok;
  } cases[] = {
      {"good", rec(0x80090000u, {{0x80090000u, 8}}), 1},
      {"entry on the last word", rec(0x80090004u, {{0x80090000u, 8}}), 1},
      {"entry past the last word", rec(0x80090008u, {{0x80090000u, 8}}), 0},
      {"unaligned entry", rec(0x80090002u, {{0x80090000u, 8}}), 0},
      {"physical range", rec(0x80090000u, {{0x00090000u, 8}}), 0},
      {"short range", rec(0x80090000u, {{0x80090000u, 2}}), 0},
      {"overlap", rec(0x80090000u, {{0x80090000u, 8}, {0x80090004u, 8}}), 0},
      {"adjacent", rec(0x80090000u, {{0x80090000u, 8}, {0x80090008u, 8}}), 1},
      {"past RAM", rec(0x801FFFF8u, {{0x801FFFF8u, 12}}), 0},
      {"no ranges", rec(0x80090000u, {}), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(man_structurally_valid(&c.r), c.ok) << c.what;
  // The same record as the "good" case, so the valid flag alone decides the result.
  PsxOverlayManifestRecord invalid = rec(0x80090000u, {{0x80090000u, 8}});
  invalid.valid = 0;
  EXPECT_EQ(man_structurally_valid(&invalid), 0);
  EXPECT_EQ(man_structurally_valid(nullptr), 0);
}

// A MIPS branch also runs the instruction after it, its delay slot. A range list that stops on the
// branch leaves out code that will run, so the slot must be listed too, either in the same range
// or in another.
TEST(OverlayManifest, DelaySlotsOverCrossCompiledCode) {
  if (!have_program("mipsel-linux-gnu-gcc")) GTEST_SKIP() << "MIPS cross compiler not installed";
  TempDir t;
  constexpr uint32_t kText = 0x80090000u;
  GuestImage img;
  ASSERT_TRUE(build_guest_image(t.path(), source_dir() / "tests/guest/overlay_delay_slots.S", kText, 0x800A0000u,
                                &img));
  write_file(t / "bios.bin", make_bios(3));
  memory_init((t / "bios.bin").c_str());
  uint8_t* ram = memory_get_ram_ptr();
  ASSERT_NE(ram, nullptr);
  // The tested function gets only addresses and lengths and reads the instructions from machine
  // memory, so the code must be in RAM before the cases run. The mask keeps the offset within 2
  // MB: 0x80090000 becomes 0x90000.
  std::memcpy(ram + (kText & 0x1FFFFFu), img.text.data(), img.text.size());
  // at() throws on an unknown symbol, so a label renamed in the assembly file fails the test
  // instead of yielding address 0.
  auto at = [&](const char* sym) { return img.symbols.at(sym); };
  // Unlike the structural test, this one takes physical and KSEG1 starts, such as 0x00090000 and
  // 0xA0090000. Setting bit 0x00200000 is still refused, although a plain 2 MB mask would lead
  // back to the same code.
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    int ok;
  } cases[] = {
      {"leaf function", {{at("plain_fn"), 12}}, 1},
      {"branch ending a range", {{at("branch_end"), 8}}, 0},
      {"branch with its slot listed", {{at("branch_end"), 12}}, 1},
      {"slot in a second range", {{at("branch_end"), 8}, {at("branch_end") + 8, 4}}, 1},
      {"JR with BEQ in its slot", {{at("jr_beq"), 12}}, 0},
      {"branch-likely opcode", {{at("likely_fn"), 20}}, 0},
      {"coprocessor branch", {{at("cop_branch"), 16}}, 0},
      {"physical start", {{at("plain_fn") & 0x1FFFFFFFu, 12}}, 1},
      {"KSEG1 start", {{at("plain_fn") | 0x20000000u, 12}}, 1},
      {"start above RAM", {{at("plain_fn") | 0x00200000u, 12}}, 0},
      {"unaligned length", {{at("plain_fn"), 10}}, 0},
  };
  for (const Case& c : cases) {
    // The function takes starts and lengths as two parallel arrays, so the pairs are split in the
    // same order.
    std::vector<uint32_t> s, l;
    for (auto& [a, n] : c.ranges) {
      s.push_back(a);
      l.push_back(n);
    }
    EXPECT_EQ(ranges_delay_slots_hashed(s.data(), l.data(), int(s.size())), c.ok) << c.what;
  }
  uint32_t s0 = at("plain_fn"), l0 = 12;
  // An empty list is refused even with good pointers, since it would vouch for no code at all.
  EXPECT_EQ(ranges_delay_slots_hashed(&s0, &l0, 0), 0);
}

}  // namespace
