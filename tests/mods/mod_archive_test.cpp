// Mod archive installation over archives made by Info-ZIP zip and Python's
// zipfile (tests/mods/mod_archives.py): what installs where, and for every
// refused archive its message and that nothing but the staging root is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <set>

#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// Each test starts from a temporary folder of its own, a mods root inside it that does not exist
// yet, and a manager over that root. Only the archives are shared: SetUpTestSuite fills in their
// folder before the first test and fixture() turns a name into a path there. Tests install through
// the manager and then judge the result with tree(), which sees the whole root, so a stray file
// anywhere under it shows.
class ModArchive : public ::testing::Test {
 protected:
  // The fixtures are made once per version of the script and shared by the
  // test processes: made in a folder of their own, then renamed into place.
  static void SetUpTestSuite() {
    const fs::path script = tw_test::source_dir() / "tests/mods/mod_archives.py";
    const tw_test::Bytes text = tw_test::read_file(script);
    // The CRC-32 of the script's text is part of the name, so an edited script leads to a new
    // folder and stale archives are never picked up. The path is made absolute from the working
    // directory.
    const fs::path folder =
        fs::absolute("mod_archives-" + std::to_string(crc32(0, text.data(), static_cast<uInt>(text.size()))));
    // Existence is enough of a check, because the folder gets this name by a rename that happens
    // only after the script has exited with 0.
    if (!fs::exists(folder)) {
      // The process id keeps apart two processes that make the fixtures at the same time. The
      // folder sits beside its final place, so the rename stays on one file system.
      const fs::path made = folder.string() + ".making-" + std::to_string(getpid());
      std::string output;
      // A failure returns from this function at once, so the half-made folder is not published and
      // fixtures_ stays empty.
      ASSERT_EQ(tw_test::run_program({"python3", script.string(), made.string()}, &output), 0) << output;
      std::error_code ec;
      fs::rename(made, folder, ec);  // another process may have been first
      // After a lost race the rename fails on the other process's non-empty folder, and this
      // removes the spare copy. After a won one the path is gone and nothing happens.
      fs::remove_all(made, ec);
    }
    fixtures_ = folder;
  }
  static fs::path fixture(const std::string& name) { return fixtures_ / name; }

  // Every path under the root, relative, folders marked with a trailing '/'.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    std::error_code ec;
    // A root that was never made gives the same empty set as an empty one.
    if (!fs::exists(root)) return out;
    // increment(ec) turns the iterator into the end iterator on an error, where ++ would throw out
    // of the test.
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      std::string rel = it->path().lexically_relative(root).string();
      // The slash tells a folder from a file of the same name: ".staging/" and ".staging" are
      // different results below.
      if (it->is_directory()) rel += '/';
      out.insert(rel);
    }
    return out;
  }

  // The decimal CRC-32 of the whole archive file, which is how the installer names its staging
  // folder: "install-" and this number.
  static std::string archive_crc(const fs::path& p) {
    const tw_test::Bytes b = tw_test::read_file(p);
    return std::to_string(crc32(0, b.data(), static_cast<uInt>(b.size())));
  }

  // The order of these members matters: root is built from dir and m from root. Destruction runs
  // the other way, so the manager goes before its folder does.
  tw_test::TempDir dir;
  fs::path root = dir / "mods";
  ModPackageManager m{root};
  static inline fs::path fixtures_;
};

// Compared byte for byte with the manifest that comes out of the archives, so it must stay equal
// to the one the script packs.
const std::string kManifest = "format_version = 6\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n[[target]]\ngame_id = \"*\"\n";


// All cases run against one manager, so a refusal must also leave it fit for the next install. The
// tree, the catalog, the returned id and the archive's own bytes are compared with their state
// before each call.
TEST_F(ModArchive, RefusedArchivesLeaveNoTrace) {
  const struct {
    const char* file;
    std::string message;  // a leading '*': the message ends with the rest
  } cases[] = {
      {"short21.zip", "not a ZIP archive"},
      {"no_end.zip", "ZIP end record is missing"},
      {"end_too_far.zip", "ZIP end record is missing"},
      {"entries_4097.zip", "ZIP central directory is invalid"},
      {"encrypted.zip", "encrypted ZIP entries are not supported"},
      {"bzip2.zip", "ZIP compression method is not supported"},
      {"name_backslash.zip", "unsafe ZIP path: ../x"},
      {"name_drive.zip", "unsafe ZIP path: C:x"},
      {"name_absolute.zip", "unsafe ZIP path: /x"},
      {"name_double_slash_dir.zip", "unsafe ZIP path: a//"},
      {"name_nul.zip", "unsafe ZIP path: a\\x00b.bin"},
      {"link.zip", "ZIP entry is a symbolic link: link"},
      {"sizes_over_limit.zip", "expanded archive exceeds the size limit"},
      {"manifest_dir.zip", "archive root does not contain manifest.toml"},
      {"manifest_in_subfolder.zip", "archive root does not contain manifest.toml"},
      {"no_entries.zip", "archive root does not contain manifest.toml"},
      // The declared sizes pass the limit; the data is not there.
      {"sizes_at_limit.zip", "ZIP entry payload is invalid"},
      {"stored_10_12.zip", "stored ZIP entry has inconsistent size"},
      {"bad_crc.zip", "ZIP entry checksum failed: payload.bin"},
      {"inflate_short.zip", "cannot inflate ZIP entry: payload.bin"},
      {"inflate_long.zip", "cannot inflate ZIP entry: payload.bin"},
      {"developer_only.zip",
       "this package contains only developer-channel features, which are not available in this build"},
      // A version that would climb out of installed/ is refused by the reader.
      {"bad_version.zip", "*/manifest.toml: invalid semantic version"},
      {"missing.zip", "*missing.zip"},
      // Refused by the TOML guard before the library sees it.
      {"million_elements.zip", "*/manifest.toml: an array holds more than 16384 elements"},
  };
  // Something already in the catalog and on disk, to see it untouched.
  fs::create_directories(root / "bundled" / "other" / "1.0.0");
  tw_test::write_text(root / "bundled" / "other" / "1.0.0" / "manifest.toml",
                      "format_version = 6\nid = \"other\"\nversion = \"1.0.0\"\nname = \"O\"\n[[target]]\ngame_id = \"*\"\n");
  ASSERT_TRUE(m.scan(nullptr));
  // A copy, not a reference: it has to keep the state from before the first refusal.
  const ModCatalog catalog = m.catalog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path archive = fixture(c.file);
    // missing.zip is not there on purpose, so its bytes are neither read before the call nor
    // compared after it.
    const bool exists = fs::exists(archive);
    const tw_test::Bytes before = exists ? tw_test::read_file(archive) : tw_test::Bytes{};
    std::set<std::string> tree_before = tree();
    // The marker text shows whether a refused install wrote to the caller's id.
    std::string error, id = "unset", version = "unset";
    EXPECT_FALSE(m.install_archive(archive, &id, &version, &error));
    if (c.message[0] == '*') {
      // These messages begin with a path or other text that varies. The size is tested first
      // because size_t would wrap around if the error were shorter than the tail.
      const std::string tail = c.message.substr(1);
      EXPECT_TRUE(error.size() >= tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0)
          << error;
    } else {
      EXPECT_EQ(error, c.message);
    }
    EXPECT_EQ(id, "unset");
    // Some archives may be refused before the staging root is made, so it is added to both sides
    // and its presence does not count. Anything left inside it, such as ".staging/install-1/",
    // still makes the sets differ.
    tree_before.insert(".staging/");
    std::set<std::string> tree_after = tree();
    tree_after.insert(".staging/");
    EXPECT_EQ(tree_after, tree_before);
    EXPECT_EQ(m.catalog, catalog);
    if (exists) {
      EXPECT_EQ(tw_test::read_file(archive), before);
    }
  }
}

TEST_F(ModArchive, ArchivesFromZipInstall) {
  const tw_test::Bytes data = tw_test::read_file(fixture("src/payload.bin"));
  for (const char* file : {"stored.zip", "deflate1.zip", "deflate9.zip", "piped.zip", "comment.zip",
                           "entries_4096.zip"}) {
    SCOPED_TRACE(file);
    // These archives hold the same id and version, so a shared root would refuse the second one as
    // already installed. Each gets a root named after its file.
    ModPackageManager fresh{dir / file};
    std::string error, id, version;
    ASSERT_TRUE(fresh.install_archive(fixture(file), &id, &version, &error)) << error;
    EXPECT_EQ(id, "pkg");
    EXPECT_EQ(version, "1.0.0");
    const fs::path folder = fresh.installed_root() / "pkg" / "1.0.0";
    // For this archive only the manifest is compared, not a payload.
    if (std::string(file) != "entries_4096.zip") {
      EXPECT_EQ(tw_test::read_file(folder / "payload.bin"), data);
    }
    EXPECT_EQ(tw_test::read_text(folder / "manifest.toml"), kManifest);
    // The staging root itself stays behind, but the archive's own folder in it must be gone.
    EXPECT_TRUE(fs::is_empty(dir / file / ".staging"));
  }
}

TEST_F(ModArchive, GoodPackagePublishedWhereItsNamesLead) {
  std::string error, id, version;
  ASSERT_TRUE(m.install_archive(fixture("good.zip"), &id, &version, &error)) << error;
  // Both names come out of the package, not from the file name good.zip.
  EXPECT_EQ(id + "@" + version, "pkg@2.1.0");
  const fs::path target = m.installed_root() / "pkg" / "2.1.0";
  // The full set is compared, so an extra file fails as well as a lost one. The folder "empty/"
  // shows that folders without files are made too.
  EXPECT_EQ(tree(), (std::set<std::string>{".staging/", "installed/", "installed/pkg/", "installed/pkg/2.1.0/",
                                           "installed/pkg/2.1.0/manifest.toml", "installed/pkg/2.1.0/data/",
                                           "installed/pkg/2.1.0/data/payload.bin", "installed/pkg/2.1.0/docs/",
                                           "installed/pkg/2.1.0/docs/a.txt", "installed/pkg/2.1.0/docs/b.txt",
                                           "installed/pkg/2.1.0/docs/c.txt", "installed/pkg/2.1.0/docs/d.txt",
                                           "installed/pkg/2.1.0/empty/"}));
  // A later entry of the same name replaces the earlier one.
  EXPECT_EQ(tw_test::read_text(target / "docs" / "a.txt"), "A");
  EXPECT_EQ(tw_test::read_text(target / "docs" / "c.txt"), "c");
  EXPECT_EQ(tw_test::read_file(target / "data" / "payload.bin"), tw_test::read_file(fixture("src/payload.bin")));

  // The catalog entry names the published folder, payload paths included.
  ASSERT_EQ(m.catalog.count("pkg"), 1u);
  const ModPackage& entry = m.catalog.at("pkg").at("2.1.0");
  EXPECT_EQ(entry.origin, ModPackageOrigin::installed);
  EXPECT_EQ(entry.root, target);
  ASSERT_EQ(entry.overlays.size(), 1u);
  // The archive is unpacked under .staging/ first. A path still pointing there would be dead once
  // the folder has moved.
  EXPECT_EQ(entry.overlays[0].file, target / "data/payload.bin");

  // A second manager reads the same root from disk. Equality shows that the entry added by the
  // install is the one a restart would find.
  ModPackageManager rescanned{root};
  ASSERT_TRUE(rescanned.scan(nullptr));
  EXPECT_EQ(rescanned.catalog, m.catalog);

  // The same archive again: refused, the staging folder taken away again.
  const std::set<std::string> before = tree();
  // The id and version outputs may be null.
  EXPECT_FALSE(m.install_archive(fixture("good.zip"), nullptr, nullptr, &error));
  EXPECT_EQ(error, "package version is already installed");
  EXPECT_EQ(tree(), before);
}

TEST_F(ModArchive, InstalledVersionShadowsBundledOne) {
  fs::create_directories(root / "bundled" / "pkg" / "1.0.0");
  tw_test::write_text(root / "bundled" / "pkg" / "1.0.0" / "manifest.toml", kManifest);
  ASSERT_TRUE(m.scan(nullptr));
  ASSERT_EQ(m.catalog.at("pkg").at("1.0.0").origin, ModPackageOrigin::bundled);
  std::string error;
  ASSERT_TRUE(m.install_archive(fixture("stored.zip"), nullptr, nullptr, &error)) << error;
  // The install changes the origin at once, without a scan. The scan after it shows that the same
  // choice is made from the two folders on disk.
  EXPECT_EQ(m.catalog.at("pkg").at("1.0.0").origin, ModPackageOrigin::installed);
  ASSERT_TRUE(m.scan(nullptr));
  EXPECT_EQ(m.catalog.at("pkg").at("1.0.0").origin, ModPackageOrigin::installed);
}

TEST_F(ModArchive, LeftoverStagingFolderBlocksTheSameArchive) {
  // The name depends only on the archive's bytes, so the same archive meets the leftover again,
  // while another one has another CRC and gets its own folder.
  const fs::path leftover = root / ".staging" / ("install-" + archive_crc(fixture("deflate9.zip")));
  fs::create_directories(leftover);
  tw_test::write_text(leftover / "half.bin", "x");
  std::string error;
  EXPECT_FALSE(m.install_archive(fixture("deflate9.zip"), nullptr, nullptr, &error));
  EXPECT_EQ(error, "install staging path already exists; remove " + leftover.string());
  EXPECT_EQ(tw_test::read_text(leftover / "half.bin"), "x");
  // The refusal comes before the installed folder is made.
  EXPECT_FALSE(fs::exists(m.installed_root()));
  // Another archive is not blocked.
  EXPECT_TRUE(m.install_archive(fixture("stored.zip"), nullptr, nullptr, &error)) << error;
}

TEST_F(ModArchive, FullDiskIsAFailure) {
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it lets
  // the write fail with an error, much as on a full disk.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered. The hard limit is kept, so the old value can be set again
  // without privileges.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool installed = m.install_archive(fixture("deflate9.zip"), nullptr, nullptr, &error);
  // The limit holds for the whole process, including a test log written to a file, so it is lifted
  // before anything is checked.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(installed);
  EXPECT_EQ(error, "cannot extract archive entry: payload.bin");
  EXPECT_EQ(tree(), (std::set<std::string>{".staging/"}));
  EXPECT_TRUE(m.catalog.empty());
}

TEST_F(ModArchive, StagingRootThatCannotBeMade) {
  fs::create_directories(root);
  tw_test::write_text(root / ".staging", "a file");
  std::string error;
  EXPECT_FALSE(m.install_archive(fixture("stored.zip"), nullptr, nullptr, &error));
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(error.rfind("cannot create install staging root: ", 0), 0u) << error;
  // No trailing slash: the plain file is still there, and no installed folder was made next to it.
  EXPECT_EQ(tree(), (std::set<std::string>{".staging"}));
}

}  // namespace
}  // namespace TarnwheelV4
