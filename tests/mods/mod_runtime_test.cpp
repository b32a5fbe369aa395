// The mods runtime over images the tests make: digests of whole images and
// stock ranges, start-up, commits that fail without touching the plan in
// force, the netplay clear, and the sector patcher on user and raw reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "disc/psx_sha256.h"
#include "mods/mod_feature_rules.h"
#include "mods/mod_runtime.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;
using tw_test::Bytes;

// An outside tool supplies the expected value, so the file digest is not checked against itself.
// Its output starts with 64 hex digits, followed by the file name, which is cut off.
std::string sha256sum(const fs::path& file) {
  std::string out;
  EXPECT_EQ(tw_test::run_program({"sha256sum", file.string()}, &out), 0) << out;
  return out.substr(0, 64);
}

// Gives the expected digest of a byte range held in memory, in the same hex form the runtime
// returns. An empty range is allowed.
std::string digest(const uint8_t* data, size_t n) {
  uint8_t out[32];
  psx_sha256_compute(data, n, out);
  return hex_bytes(ModBytes(out, out + 32));
}

// A stock disc of `sectors` user sectors, as a 2048-byte ISO and as a CUE/BIN
// of Mode 2 Form 1 sectors.
struct StockDisc {
  tw_test::TempDir dir;
  Bytes user;
  fs::path iso, cue, bin;
  // chdman needs a few seconds of disc.
  explicit StockDisc(int sectors = 300) {
    // At 75 sectors a second, the default of 300 sectors makes 4 seconds.
    user.resize(size_t(sectors) * 2048);
    // The i / 2048 term makes neighbouring sectors differ. 2048 * 7 is a multiple of 256, so
    // without it all sectors would be alike; with it, sector 0 starts with 0, sector 1 with 1 and
    // so on. A read from the wrong sector nearby is therefore noticed.
    for (size_t i = 0; i < user.size(); ++i) user[i] = uint8_t((i * 7 + i / 2048) & 0xFF);
    iso = dir / "disc.iso";
    cue = dir / "disc.cue";
    tw_test::write_file(iso, user);
    std::string out;
    EXPECT_EQ(tw_test::run_program({"python3", (tw_test::source_dir() / "tools/mkdisc.py").string(), "--iso",
                                    iso.string(), "-o", cue.string()},
                                   &out),
              0)
        << out;
    // The tool is given the name of the sheet alone, so the data file is looked up through the
    // sheet it wrote.
    bin = raw_image_path(cue, nullptr);
  }
};

TEST(ModRawImagePath, CueSheets) {
  tw_test::TempDir dir;
  // The name may be quoted or bare, and the keyword may be in lower case or indented. A FILE line
  // with an unclosed quote or no name is passed over, and the search goes on to the next one.
  const struct {
    std::string sheet;
    std::string expect;  // file name, or "!" + message prefix
  } cases[] = {
      {"FILE \"my disc (1).bin\" BINARY\n  TRACK 01 MODE2/2352\n", "my disc (1).bin"},
      {"  \tFILE plain.bin BINARY\n", "plain.bin"},
      {"file lower.bin binary\n", "lower.bin"},
      {"REM x\nFILE \"unclosed.bin BINARY\nFILE second.bin BINARY\n", "second.bin"},
      {"FILE\nFILE   \t\nFILE third.bin\n", "third.bin"},
      {"TRACK 01 MODE2/2352\n", "!disc CUE has no source file: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sheet);
    // Upper case here and lower case in missing.cue below: the extension is recognised in both.
    const fs::path sheet = dir / ("s" + std::to_string(n++) + ".CUE");
    tw_test::write_text(sheet, c.sheet);
    std::string error;
    const fs::path got = raw_image_path(sheet, &error);
    if (c.expect[0] == '!') {
      EXPECT_TRUE(got.empty());
      EXPECT_EQ(error, c.expect.substr(1) + sheet.string());
    } else {
      // A relative name in the sheet is taken from the folder of the sheet, not from the working
      // directory.
      EXPECT_EQ(got, (dir.path() / c.expect).lexically_normal());
    }
  }
  std::string error;
  EXPECT_TRUE(raw_image_path(dir / "missing.cue", &error).empty());
  EXPECT_EQ(error, "cannot open disc CUE: " + (dir / "missing.cue").string());
  // A path that is no sheet comes back as it is. x.iso does not exist, so the file is not looked
  // for either.
  EXPECT_EQ(raw_image_path(dir / "x.iso", &error), dir / "x.iso");
}

TEST(ModImageDigests, WholeImages) {
  if (!tw_test::have_program("sha256sum")) GTEST_SKIP() << "no sha256sum";
  StockDisc disc;
  // Starts with a value so that clearing it is visible. An empty path is a success with an empty
  // digest, which means no image.
  std::string out = "x", error;
  EXPECT_TRUE(sha256_file("", out, &error));
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(sha256_file(disc.iso, out, &error)) << error;
  EXPECT_EQ(out, sha256sum(disc.iso));
  ASSERT_TRUE(sha256_file(disc.cue, out, &error)) << error;
  EXPECT_EQ(out, sha256sum(disc.bin));  // a sheet hashes its data file
  EXPECT_FALSE(sha256_file(disc.dir / "none.iso", out, &error));
  // out still held the digest of the sheet's data, so a failure has to clear it or the caller
  // could take the old digest for the new one.
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(error, "cannot fingerprint image: " + (disc.dir / "none.iso").string());
  // These checks run where the tool is installed; the rest of the test does not need it.
  if (tw_test::have_program("chdman")) {
    const fs::path chd = disc.dir / "disc.chd";
    ASSERT_EQ(tw_test::run_program({"chdman", "createcd", "-f", "-i", disc.cue.string(), "-o", chd.string()}, &out), 0)
        << out;
    ASSERT_TRUE(sha256_file(chd, out, &error)) << error;
    EXPECT_EQ(out, sha256sum(disc.bin));  // every raw sector as decoded
    tw_test::write_text(disc.dir / "bad.chd", "not a chd");
    EXPECT_FALSE(sha256_file(disc.dir / "bad.chd", out, &error));
    EXPECT_EQ(error, "cannot decode image fingerprint: " + (disc.dir / "bad.chd").string());
  }
}

TEST(ModImageDigests, StockRanges) {
  StockDisc disc;
  const Bytes raw = tw_test::read_file(disc.bin);
  // The same stock bytes in each container must give the same range digests.
  std::vector<fs::path> images = {disc.iso, disc.cue};
  if (tw_test::have_program("chdman")) {
    std::string out;
    ASSERT_EQ(tw_test::run_program({"chdman", "createcd", "-f", "-i", disc.cue.string(), "-o",
                                    (disc.dir / "disc.chd").string()},
                                   &out),
              0);
    images.push_back(disc.dir / "disc.chd");
  }
  const uint64_t end = disc.user.size();
  const struct {
    // The first row covers bytes 2000 to 4999: 48 from sector 0, all 2048 of sector 1 and 904 from
    // sector 2. The next two differ by one byte and fix the limit exactly at the end of the image.
    std::string name;
    ModPatchTarget target;
    uint64_t offset, length;
    bool ok;
  } cases[] = {
      {"user range across a sector boundary", ModPatchTarget::disc_user, 2000, 3000, true},
      {"user range to the end", ModPatchTarget::disc_user, end - 100, 100, true},
      {"user range one byte past the end", ModPatchTarget::disc_user, end - 100, 101, false},
      {"empty range", ModPatchTarget::disc_user, 5, 0, true},
  };
  for (const fs::path& image : images) {
    for (const auto& c : cases) {
      SCOPED_TRACE(image.filename().string() + ": " + c.name);
      std::string out, error;
      EXPECT_EQ(sha256_disc_range(image, c.target, c.offset, c.length, out, &error), c.ok) << error;
      if (c.ok) {
        // For the empty range this is the digest of no bytes at all, so a length of zero is a
        // success and not an error.
        EXPECT_EQ(out, digest(disc.user.data() + c.offset, c.length));
      } else {
        EXPECT_EQ(error, image.extension() == ".chd" ? "overlay expected range exceeds stock CHD"
                                                     : "overlay expected range exceeds stock image");
      }
    }
  }
  // Raw space on the BIN (and the CHD) reads the sectors whole.
  for (const fs::path& image : images) {
    // The ISO stores just the 2048 user bytes of a sector, so it has no raw bytes to compare.
    if (image == disc.iso) continue;
    SCOPED_TRACE(image.filename().string());
    std::string out, error;
    // Bytes 2300 to 5299 cross the sector borders at 2352 and 4704, so the headers in between are
    // part of the digest.
    ASSERT_TRUE(sha256_disc_range(image, ModPatchTarget::disc_raw, 2300, 3000, out, &error)) << error;
    EXPECT_EQ(out, digest(raw.data() + 2300, 3000));
    // Starts on the last byte and asks for one more than there is.
    EXPECT_FALSE(sha256_disc_range(image, ModPatchTarget::disc_raw, raw.size() - 1, 2, out, &error));
  }
  std::string out, error;
  EXPECT_FALSE(sha256_disc_range(disc.dir / "gone.iso", ModPatchTarget::disc_user, 0, 1, out, &error));
  EXPECT_EQ(error, "cannot open stock image range: " + (disc.dir / "gone.iso").string());
}

// ---- The runtime record.

std::string header(const std::string& id) {
  return "format_version = 6\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"" + id + "\"\n";
}

// A mods root in a temporary folder. Packages put before init() are found by its scan; those put
// later need a scan of the manager. The runtime record itself is shared by the process, so init()
// points it at this root.
struct Runtime {
  tw_test::TempDir dir;
  // Must be declared after dir, from which it is built.
  fs::path root = dir / "mods";
  void put(const std::string& id, const std::string& text) {
    fs::create_directories(root / "installed" / id / "1.0.0");
    tw_test::write_text(root / "installed" / id / "1.0.0" / "manifest.toml", text);
  }
  bool init() {
    // main.exe is usually absent, which is no failure; the executable digest just stays empty. The
    // result is returned so that a test can stop with ASSERT_TRUE.
    std::string error;
    const bool ok = mod_runtime_initialize(root, "SLUS-00001", 0x80010000u, (dir / "main.exe").string(), &error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
};

TEST(ModRuntimeInit, Table) {
  Runtime rt;
  // The root exists without an installed folder. That is an empty catalog, not an error.
  fs::create_directories(rt.root);
  ASSERT_TRUE(rt.init());
  EXPECT_TRUE(state().initialized);
  EXPECT_TRUE(state().manager.catalog.empty());
  // The segment bits of 0x80010000 are dropped so that the entry matches through whichever segment
  // it is reached. Below, 0xA0012345 becomes 0x00012345 in the same way.
  EXPECT_EQ(state().entry_pc, 0x00010000u);
  EXPECT_TRUE(state().exe_sha256.empty());  // no main executable
  EXPECT_TRUE(state().last_error.empty());
  EXPECT_EQ(mod_runtime_fingerprint(), "");
  EXPECT_EQ(mod_runtime_effective_disc_path(), fs::path());

  tw_test::write_text(rt.dir / "main.exe", "EXE");
  // A caller with no use for the message may pass null for it.
  ASSERT_TRUE(mod_runtime_initialize(rt.root, "G", 0xA0012345u, (rt.dir / "main.exe").string(), nullptr));
  EXPECT_EQ(state().entry_pc, 0x00012345u);
  EXPECT_EQ(state().exe_sha256, fingerprint_text("EXE"));

  // A file where the installed folder should be: no mods for this run.
  tw_test::write_text(rt.root / "installed", "x");
  std::string error;
  EXPECT_FALSE(mod_runtime_initialize(rt.root, "G", 0, "", &error));
  EXPECT_EQ(error, "cannot scan packages: Not a directory");
  // The calls before this one succeeded, so a failed start has to take the record out of use
  // again.
  EXPECT_FALSE(state().initialized);
  EXPECT_TRUE(mod_runtime_commit("", &error));  // uninitialised: nothing to do
}

// The package is tied to one disc digest, so a commit with another image fails while resolving.
// The patches come last, as tables of their own after the feature.
std::string patch_feature(const std::string& disc_sha, const std::string& patches) {
  return header("p") + "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc_sha + "\"\n" +
         "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" + patches;
}

// Turns stock bytes into the text of an expected guard, so that the guards follow the disc
// pattern.
std::string hex(const uint8_t* p, size_t n) { return hex_bytes(ModBytes(p, p + n)); }

TEST(ModRuntimeCommit, FailedCommitKeepsThePlanInForce) {
  StockDisc disc;
  std::string disc_sha, error;
  // The digest is that of the data file behind the sheet, and the package below targets it.
  ASSERT_TRUE(sha256_file(disc.cue, disc_sha, &error));
  Runtime rt;
  // A user write in sector 3 and an overlay checked against the stock bytes.
  const std::string stock = hex(disc.user.data() + 3 * 2048 + 10, 2);
  tw_test::write_text(rt.dir / "pay.bin", "ZZ");
  // Offset 3 * 2048 + 10 is 6154, which is byte 10 of sector 3. That is why the commit lists
  // sector 3 among those with user writes.
  rt.put("p", patch_feature(disc_sha, "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " +
                                          std::to_string(3 * 2048 + 10) + "\nexpected = \"" + stock +
                                          "\"\nreplace = \"abcd\"\n"));
  ASSERT_TRUE(rt.init());
  ASSERT_TRUE(mod_runtime_commit(disc.cue, &error)) << error;
  // Counts the whole-image digests taken. It stays at 1 while the same disc is committed again and
  // rises to 2 with the next image.
  EXPECT_EQ(state().disc_hashes, 1u);
  const std::string fingerprint = mod_runtime_fingerprint();
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_EQ(state().user_write_sectors.count(3), 1u);
  // Nothing selected and no state file: nothing is written.
  EXPECT_FALSE(fs::exists(rt.root / "state.toml"));
  // Makes the default an explicit choice. That gives the manager a selection to save, so the state
  // file appears, while the plan and its fingerprint stay the same.
  ASSERT_TRUE(state().manager.set_feature_enabled("p", "f", true, &error)) << error;
  ASSERT_TRUE(mod_runtime_commit(disc.cue, &error)) << error;
  EXPECT_TRUE(fs::exists(rt.root / "state.toml"));
  EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);  // an explicit choice equal to the default

  // The same disc again is not hashed again; another disc is.
  ASSERT_TRUE(mod_runtime_commit(disc.cue, &error)) << error;
  EXPECT_EQ(state().disc_hashes, 1u);
  // Another image of other bytes: the package no longer targets it.
  tw_test::write_text(rt.dir / "other.iso", std::string(4096, 'o'));
  EXPECT_FALSE(mod_runtime_commit(rt.dir / "other.iso", &error));
  EXPECT_EQ(state().disc_hashes, 2u);
  EXPECT_EQ(error, "package does not target this game/image: p");
  EXPECT_EQ(state().last_error, error);
  // The new plan is built in preview, and the one in force is replaced after it has passed. The
  // checks that follow see the old fingerprint and sectors.
  EXPECT_FALSE(state().preview.ok);
  EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);
  EXPECT_EQ(state().user_write_sectors.count(3), 1u);

  // An overlay whose stock digest does not match.
  const std::string pay = fingerprint_text("ZZ");
  // The payload has to be in the package folder before the plan is resolved, as its bytes are read
  // and checked then.
  fs::copy_file(rt.dir / "pay.bin", rt.root / "installed" / "p" / "1.0.0" / "pay.bin");
  rt.put("p", patch_feature(disc_sha, "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 100\n"
                                      "file = \"pay.bin\"\nsha256 = \"" + pay + "\"\nexpected_sha256 = \"" +
                                          std::string(64, '0') + "\"\n"));
  // The manifest on disk was replaced, but the catalog still holds the old one until this scan.
  ASSERT_TRUE(state().manager.scan(&error)) << error;
  EXPECT_FALSE(mod_runtime_commit(disc.cue, &error));
  EXPECT_EQ(error, "p/f: stock overlay range checksum failed");
  // Resolving succeeds here, since the payload itself is intact. The comparison with the stock
  // disc comes later and fails the commit without marking the preview as failed.
  EXPECT_TRUE(state().preview.ok);
  EXPECT_EQ(mod_runtime_fingerprint(), fingerprint);

  // The netplay clear drops everything committed.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(mod_runtime_clear_for_netplay(&error));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tarnwheel: mods cleared for netplay (vanilla session)\n");
  // An empty fingerprint means that no mod plan is in force.
  EXPECT_EQ(mod_runtime_fingerprint(), "");
  EXPECT_TRUE(state().user_write_sectors.empty());
  EXPECT_FALSE(state().disc_patches_enabled);
}

// A raw Mode 2 sector of the given form whose user bytes are `user`.
Bytes raw_sector(const uint8_t* user, bool form2) {
  // A raw sector has 12 sync bytes, 3 address bytes and the mode at 15. The subheader at 16 is
  // stored twice, so its submode byte stands at 18 and 22, where 0x20 marks Form 2. User data
  // starts at 24. The sync and error-correction bytes stay zero.
  Bytes s(2352, 0);
  s[15] = 2;
  s[18] = s[22] = form2 ? 0x20 : 0x08;
  std::memcpy(s.data() + 24, user, 2048);
  return s;
}

TEST(ModDiscPatch, UserAndRawReads) {
  // Eight sectors are enough, as no CHD is made here.
  StockDisc disc(8);
  std::string disc_sha, error;
  ASSERT_TRUE(sha256_file(disc.iso, disc_sha, &error));
  Runtime rt;
  fs::create_directories(rt.root / "installed" / "p" / "1.0.0");
  // From offset 1000 these 5000 bytes reach up to 6000: 1048 in sector 0, 2048 in sector 1 and
  // 1904 in sector 2. So one overlay covers a tail, a whole sector and a head.
  std::string payload(5000, 'Q');
  tw_test::write_text(rt.root / "installed" / "p" / "1.0.0" / "big.bin", payload);
  const std::string stock2 = hex(disc.user.data() + 2 * 2048 + 5, 3);
  // The user patch lies at byte 4 of sector 5. The raw patch at 6 * 2352 + 24 hits the first user
  // byte of sector 6, so its guard is taken from user offset 6 * 2048. The ISO holds no raw bytes,
  // and the commit still accepts it: that guard is compared when a raw sector is read.
  rt.put("p", patch_feature(disc_sha,
                            "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = " + std::to_string(5 * 2048 + 4) +
                                "\nexpected = \"" + hex(disc.user.data() + 5 * 2048 + 4, 2) + "\"\nreplace = \"0102\"\n"
                                "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = " + std::to_string(6 * 2352 + 24) +
                                "\nexpected = \"" + hex(disc.user.data() + 6 * 2048, 1) + "\"\nreplace = \"ee\"\n"
                                "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 1000\nfile = \"big.bin\"\n"
                                "sha256 = \"" + fingerprint_text(payload) + "\"\n"));
  ASSERT_TRUE(rt.init());
  ASSERT_TRUE(mod_runtime_commit(disc.iso, &error)) << error;
  // Imitates a drive read: a copy of the stock sector is handed to the patcher, which changes it
  // in place. The second argument is 0 for a 2048-byte user read and 1 for a raw one.
  auto user_read = [&](uint32_t lba) {
    Bytes b(disc.user.begin() + lba * 2048, disc.user.begin() + (lba + 1) * 2048);
    mod_runtime_patch_disc_sector(lba, 0, b.data(), 2048);
    return b;
  };
  // Off until enabled.
  EXPECT_EQ(user_read(5), Bytes(disc.user.begin() + 5 * 2048, disc.user.begin() + 6 * 2048));
  // Committing a plan does not turn on disc patching by itself, so the read before this call
  // returned stock bytes.
  mod_runtime_enable_disc_patches();
  Bytes s5 = user_read(5);
  EXPECT_EQ(s5[4], 1);
  EXPECT_EQ(s5[5], 2);
  // The overlay: bytes 1000-2047 of sector 0, all of 1, 0-1903 of 2.
  const Bytes s0 = user_read(0), s1 = user_read(1), s2 = user_read(2);
  EXPECT_EQ(s0[999], disc.user[999]);
  EXPECT_EQ(s0[1000], 'Q');
  EXPECT_EQ(s1, Bytes(2048, 'Q'));
  EXPECT_EQ(s2[1903], 'Q');
  EXPECT_EQ(s2[1904], disc.user[2 * 2048 + 1904]);
  // A user write reaches a raw Form 1 read, not a Form 2 one.
  Bytes f1 = raw_sector(disc.user.data() + 5 * 2048, false), f2 = raw_sector(disc.user.data() + 5 * 2048, true);
  mod_runtime_patch_disc_sector(5, 1, f1.data(), 2352);
  mod_runtime_patch_disc_sector(5, 1, f2.data(), 2352);
  EXPECT_EQ(f1[24 + 4], 1);
  // The Form 2 sector is skipped, which is not a failed guard: the patch in sector 6 below still
  // applies.
  EXPECT_EQ(f2[24 + 4], disc.user[5 * 2048 + 4]);
  // A raw write in sector 6.
  Bytes r6 = raw_sector(disc.user.data() + 6 * 2048, true);
  mod_runtime_patch_disc_sector(6, 1, r6.data(), 2352);
  // A raw write is placed by its raw offset, so the form of the sector does not matter to it.
  EXPECT_EQ(r6[24], 0xee);
  // A failed guard stops all later patching, sector 5 included.
  Bytes bad = raw_sector(disc.user.data() + 6 * 2048, true);
  // Changes the one byte the raw patch guards, so the comparison must fail.
  bad[24] ^= 0xFF;
  testing::internal::CaptureStderr();
  mod_runtime_patch_disc_sector(6, 1, bad.data(), 2352);
  // The position is given as sector and byte within the raw sector, here 6 and 24.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tarnwheel: disc mod plan " + mod_runtime_fingerprint() +
                " rejected at LBA 6+24 (expected-byte guard failed; disc overlay disabled)\n");
  EXPECT_TRUE(state().disc_patches_disabled);
  // The user patch in sector 5 was working before. One failed guard therefore turns off the whole
  // plan and not just the write that failed.
  EXPECT_EQ(user_read(5), Bytes(disc.user.begin() + 5 * 2048, disc.user.begin() + 6 * 2048));
  (void)stock2;
}

// A legacy package whose VCDIFF delta (made by xdelta3 -e) turns the stock
// image into another; the decoder beside the mods root is swapped per case.
struct DerivedFixture : Runtime {
  // The full 300 sectors, 614400 bytes, which is also the output size written in the manifest.
  StockDisc disc{300};
  Bytes changed;
  std::string out_sha;
  // Lies in the parent folder of the mods root, where the runtime looks when the environment names
  // no decoder.
  fs::path decoder = dir / "xdelta3";
  // Stays false when xdelta3 is not installed. A constructor cannot skip a test, so each test
  // checks this first.
  bool ready = false;
  DerivedFixture() {
    if (!tw_test::have_program("xdelta3")) return;
    changed = disc.user;
    // XOR with a value other than zero changes each of these 4000 bytes and keeps the size of the
    // image.
    for (size_t i = 5000; i < 9000; ++i) changed[i] ^= 0x33;
    tw_test::write_file(dir / "changed.iso", changed);
    const fs::path pkg = root / "installed" / "d" / "1.0.0";
    fs::create_directories(pkg);
    std::string log;
    EXPECT_EQ(tw_test::run_program({"xdelta3", "-e", "-f", "-s", disc.iso.string(), (dir / "changed.iso").string(),
                                    (pkg / "p.vcdiff").string()},
                                   &log),
              0)
        << log;
    out_sha = digest(changed.data(), changed.size());
    std::string patch_sha, error;
    EXPECT_TRUE(sha256_file(pkg / "p.vcdiff", patch_sha, &error));
    // There is no feature to be on by default, so the package has to be enabled by hand below. The
    // target names no disc digest; the manifest gives digests for the delta and for the finished
    // image.
    put("d", header("d") + "[[target]]\ngame_id = \"*\"\n[[derived_disc]]\npatch = \"p.vcdiff\"\npatch_sha256 = \"" +
                 patch_sha + "\"\noutput_size = " + std::to_string(changed.size()) + "\noutput_sha256 = \"" + out_sha +
                 "\"\n");
    use_decoder("/usr/bin/xdelta3");
    ready = init();
    std::string e;
    // Comes after init(), which fills the catalog the package is looked up in.
    EXPECT_TRUE(state().manager.set_enabled("d", true, &e)) << e;
  }
  void use_decoder(const fs::path& target) {
    std::error_code ec;
    // Takes away the link or script of the previous case without touching what a link points to.
    // The error code keeps a missing file from throwing.
    fs::remove(decoder, ec);
    fs::create_symlink(target, decoder);
  }
  std::vector<std::string> cache_files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root / "cache", ec)) names.push_back(e.path().filename().string());
    // Directory order is not defined, so the names are sorted for comparison. If there is no cache
    // folder, the loop has no entries and the list is empty.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ModDerivedDisc, BuildReuseAndFailures) {
  DerivedFixture f;
  if (!f.ready) GTEST_SKIP() << "xdelta3 not installed";
  std::string error;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_runtime_commit(f.disc.iso, &error)) << error;
  std::string out = testing::internal::GetCapturedStdout();
  const fs::path image = mod_runtime_effective_disc_path();
  // The cached image is named after the plan, so a plan with another fingerprint gets a file of
  // its own.
  EXPECT_EQ(image, f.root / "cache" / (mod_runtime_fingerprint() + ".bin"));
  EXPECT_EQ(out, "tarnwheel: building derived disc for d...\ntarnwheel: cached derived disc " + image.string() + "\n");
  EXPECT_EQ(tw_test::read_file(image), f.changed);
  const std::string fp = mod_runtime_fingerprint();

  // Again: the cache answers without the decoder.
  f.use_decoder("/nonexistent/xdelta3");
  // Without this, writing the script would go through the link to its target.
  fs::remove(f.decoder);
  tw_test::write_text(f.decoder, "#!/bin/sh\nexit 1\n");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_runtime_commit(f.disc.iso, &error)) << error;
  // Silence shows that nothing was built: the message about building would appear first.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // A cached image of the right size but other bytes is not trusted: with a
  // failing decoder the commit fails and leaves no temporary file; the
  // damaged image is not published over.
  Bytes damaged = f.changed;
  // Flips one bit and keeps the length, so a check of the size alone would accept the file.
  damaged[7000] ^= 1;
  tw_test::write_file(image, damaged);
  const struct {
    std::string name;
    // A shell script that takes the decoder's place. The loop leaves the last argument in last,
    // and the decoder is called with its output path there. The short image exits with success, so
    // it gets past the exit status and is caught by its size. The long one tries to write
    // 100000000 bytes where 614400 are expected.
    std::string script;
  } failing[] = {
      {"exits 1", "#!/bin/sh\nexit 1\n"},
      {"kills itself", "#!/bin/sh\nkill -9 $$\n"},
      {"writes a short image", "#!/bin/sh\nfor last; do :; done\nprintf x > \"$last\"\n"},
      // A few bytes of delta can describe gigabytes: the decoder is stopped
      // at the size the plan expects.
      {"writes past the image size",
       "#!/bin/sh\nfor last; do :; done\nexec head -c 100000000 /dev/zero > \"$last\"\n"},
  };
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    fs::remove(f.decoder);
    tw_test::write_text(f.decoder, c.script);
    // The script has to be executable, or each case would fail at the start for the same reason.
    fs::permissions(f.decoder, fs::perms::owner_all);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(mod_runtime_commit(f.disc.iso, &error));
    testing::internal::GetCapturedStdout();
    // The other three fail as a process, and their output is not looked at.
    EXPECT_EQ(error, c.name == "writes a short image" ? "d: derived disc has the wrong output size"
                                                      : "trusted xdelta3 decoder failed");
    // The damaged image and its stamp are still there, and no partial output remains beside them.
    EXPECT_EQ(f.cache_files(), (std::vector<std::string>{fp + ".bin", fp + ".bin.stamp"}));
    EXPECT_EQ(mod_runtime_effective_disc_path(), image);  // the plan in force is kept
  }
  // With the real decoder the damaged image is rebuilt.
  f.use_decoder("/usr/bin/xdelta3");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(mod_runtime_commit(f.disc.iso, &error)) << error;
  // The build message proves that the damaged file was rebuilt and not accepted.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("building derived disc"), std::string::npos);
  EXPECT_EQ(tw_test::read_file(image), f.changed);

  // A missing decoder.
  fs::remove(image);
  fs::remove(f.decoder);
  EXPECT_FALSE(mod_runtime_commit(f.disc.iso, &error));
  EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + f.decoder.string());
  // A stamp without its image does not count as a cached disc, and the failed commit leaves it
  // where it is.
  EXPECT_EQ(f.cache_files(), std::vector<std::string>{fp + ".bin.stamp"});
}

TEST(ModDerivedDisc, DecoderNamedByTheEnvironment) {
  DerivedFixture f;
  if (!f.ready) GTEST_SKIP() << "xdelta3 not installed";
  ::setenv("TARNWHEEL_XDELTA3", f.dir.str().c_str(), 1);  // a folder
  std::string error;
  // The link made by the fixture still works, so the failure shows that the environment comes
  // first. A folder at that path is reported in the same way as a missing file, and there is no
  // fallback to the link.
  EXPECT_FALSE(mod_runtime_commit(f.disc.iso, &error));
  ::unsetenv("TARNWHEEL_XDELTA3");
  EXPECT_EQ(error, "this mod needs the trusted xdelta3 decoder, but it is missing: " + f.dir.str());
}

}  // namespace
}  // namespace TarnwheelV4
