// The mods root: the catalog scan, the move of the legacy folder, state.toml
// and the selection edits, over package folders the tests lay out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "mods/mod_packages.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// The extra text goes in before [[target]] because a TOML key belongs to the last table header
// above it. Top-level keys such as author or channel would end up in the target if they came
// later. A manifest made here has no [[feature]] table, which makes it a whole-package mod rather
// than a feature-style one.
std::string legacy_manifest(const std::string& id, const std::string& version, const std::string& extra = "") {
  return "format_version = 6\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
         "\"\n" + extra + "[[target]]\ngame_id = \"*\"\n";
}

// The features text follows the target table, so it has to begin with a table header of its own,
// or its keys would be read as part of the target.
std::string feature_manifest(const std::string& id, const std::string& version,
                             const std::string& features) {
  return legacy_manifest(id, version) + features;
}

// The path and the text are given separately, so a test can make them disagree, as "version
// mismatch" does. An empty folder name puts the package directly under root, which the /dev/shm
// layouts rely on.
void put(const fs::path& root, const std::string& folder, const std::string& id,
         const std::string& version, const std::string& text) {
  const fs::path dir = root / folder / id / version;
  fs::create_directories(dir);
  tw_test::write_text(dir / "manifest.toml", text);
}

std::vector<std::string> catalog_keys(const ModPackageManager& m) {
  std::vector<std::string> keys;
  for (const auto& [id, versions] : m.catalog)
    for (const auto& [version, p] : versions)
      keys.push_back(id + "@" + version + (p.origin == ModPackageOrigin::bundled ? ":b" : ":i"));
  return keys;
}

TEST(ModScan, Table) {
  // One feature on the developer channel only; the next text adds an ordinary feature to it. The
  // pair separates a package that loses everything from one that loses a part.
  const std::string dev = "[[feature]]\nid = \"d\"\nname = \"D\"\nchannel = \"developer\"\n";
  const std::string mixed = dev + "[[feature]]\nid = \"s\"\nname = \"S\"\n";
  // In the ignored list a leading '*' means that only the start of the message is compared, for
  // messages whose tail comes from the manifest reader.
  const struct {
    std::string name;
    std::function<void(const fs::path&)> lay_out;
    bool ok;
    std::vector<std::string> keys;
    std::vector<std::string> ignored;  // with "<root>" for the root path
    std::string error;
  } cases[] = {
      {"empty root", [](const fs::path&) {}, true, {}, {}, ""},
      {"both folders", [&](const fs::path& r) {
         put(r, "bundled", "a", "1.0.0", legacy_manifest("a", "1.0.0"));
         put(r, "installed", "b", "2.0.0", legacy_manifest("b", "2.0.0"));
       }, true, {"a@1.0.0:b", "b@2.0.0:i"}, {}, ""},
      {"version mismatch", [&](const fs::path& r) { put(r, "installed", "a", "1.0.0", legacy_manifest("a", "1.0.1")); },
       true, {}, {"<root>/installed/a/1.0.0/manifest.toml: package path does not match manifest id/version"}, ""},
      {"unreadable manifest", [&](const fs::path& r) { put(r, "installed", "a", "1.0.0", "format_version = 1\n"); },
       true, {}, {"*<root>/installed/a/1.0.0/manifest.toml: "}, ""},
      {"no manifest and plain files", [&](const fs::path& r) {
         // A version folder without a manifest, and plain files where id or version folders are
         // expected, are passed over without a message.
         fs::create_directories(r / "installed" / "a" / "1.0.0");
         tw_test::write_text(r / "installed" / "a" / "notes.txt", "x");
         tw_test::write_text(r / "installed" / "stray.txt", "x");
       }, true, {}, {}, ""},
      {"installed replaces bundled", [&](const fs::path& r) {
         // The same id and version in both folders gives one entry, not two, and the installed one
         // wins.
         put(r, "bundled", "a", "1.0.0", legacy_manifest("a", "1.0.0"));
         put(r, "installed", "a", "1.0.0", legacy_manifest("a", "1.0.0"));
       }, true, {"a@1.0.0:i"}, {}, ""},
      {"developer features", [&](const fs::path& r) {
         // A package drops out when all its features, or the package as a whole, are on the
         // developer channel. mix keeps its ordinary feature and stays. Nothing is reported as
         // ignored for any of the three.
         put(r, "installed", "dev", "1.0.0", feature_manifest("dev", "1.0.0", dev));
         put(r, "installed", "mix", "1.0.0", feature_manifest("mix", "1.0.0", mixed));
         put(r, "installed", "devpkg", "1.0.0", legacy_manifest("devpkg", "1.0.0", "channel = \"developer\"\n"));
       }, true, {"mix@1.0.0:i"}, {}, ""},
      {"a plain file named installed", [&](const fs::path& r) {
         // The scan fails here, yet the bundled package is still in the catalog: a false result
         // does not mean an empty catalog.
         put(r, "bundled", "a", "1.0.0", legacy_manifest("a", "1.0.0"));
         fs::create_directories(r);
         tw_test::write_text(r / "installed", "x");
       }, false, {"a@1.0.0:b"}, {}, "cannot scan packages: Not a directory"},
      {"a plain file named packages", [&](const fs::path& r) {
         // No version was counted, so the message says 0, but the folder could not be moved either
         // and the user is told. The scan itself still succeeds.
         fs::create_directories(r);
         tw_test::write_text(r / "packages", "x");
       }, true, {}, {"<root>/packages: could not migrate 0 package version(s) to <root>/installed; the old catalog was left in place"}, ""},
      {"legacy version already installed", [&](const fs::path& r) {
         // The two manifests differ only in author. The key cannot show which one was kept, so the
         // next test looks at the author.
         put(r, "packages", "a", "1.0.0", legacy_manifest("a", "1.0.0", "author = \"old\"\n"));
         put(r, "installed", "a", "1.0.0", legacy_manifest("a", "1.0.0", "author = \"new\"\n"));
       }, true, {"a@1.0.0:i"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::TempDir dir;
    const fs::path root = dir / "mods";
    // The layout must be on disk before the scan below. The manager is made only afterwards, but
    // its constructor is not what reads the packages.
    c.lay_out(root);
    ModPackageManager m(root);
    std::string error;
    EXPECT_EQ(m.scan(&error), c.ok);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(catalog_keys(m), c.keys);
    // Fatal on purpose: the loop below uses one index for both lists.
    ASSERT_EQ(m.ignored_manifests.size(), c.ignored.size());
    for (size_t i = 0; i < c.ignored.size(); ++i) {
      std::string want = c.ignored[i];
      const bool prefix = want.front() == '*';
      if (prefix) want.erase(0, 1);
      // Replaces each "<root>", six characters long, until none is left. The migration message
      // holds two of them, so a single replacement would not do.
      for (size_t at; (at = want.find("<root>")) != std::string::npos;) want.replace(at, 6, root.string());
      EXPECT_EQ(prefix ? m.ignored_manifests[i].substr(0, want.size()) : m.ignored_manifests[i], want);
    }
  }
}

TEST(ModScan, StrippedAndLegacyLeftovers) {
  tw_test::TempDir dir;
  const fs::path root = dir / "mods";
  put(root, "installed", "mix", "1.0.0",
      feature_manifest("mix", "1.0.0", "[[feature]]\nid = \"d\"\nname = \"D\"\nchannel = \"developer\"\n"
                                       "[[feature]]\nid = \"s\"\nname = \"S\"\n"));
  put(root, "packages", "a", "1.0.0", legacy_manifest("a", "1.0.0", "author = \"old\"\n"));
  put(root, "installed", "a", "1.0.0", legacy_manifest("a", "1.0.0", "author = \"new\"\n"));
  ModPackageManager m(root);
  ASSERT_TRUE(m.scan(nullptr));
  // The size check is fatal because the next line takes element 0. Of the two features only the
  // ordinary one is kept.
  ASSERT_EQ(m.catalog["mix"]["1.0.0"].features.size(), 1u);
  EXPECT_EQ(m.catalog["mix"]["1.0.0"].features[0].id, "s");
  // The installed copy wins over the legacy one of the same version, and the legacy folder is
  // removed all the same.
  EXPECT_EQ(m.catalog["a"]["1.0.0"].author, "new");
  EXPECT_FALSE(fs::exists(root / "packages"));

  // A new root keeps nothing of the old one; old messages last until the scan.
  m.ignored_manifests = {"earlier"};
  m.selections["a"].enabled = true;
  // Changing the root empties the catalog and the selections at once, while the messages stay
  // readable until the next scan clears them.
  m.set_root(dir / "other");
  EXPECT_TRUE(m.catalog.empty() && m.selections.empty());
  EXPECT_EQ(m.ignored_manifests, std::vector<std::string>{"earlier"});
  // The new root does not exist on disk, which counts as an empty catalog and not as a failure.
  EXPECT_TRUE(m.scan(nullptr));
  EXPECT_TRUE(m.catalog.empty() && m.ignored_manifests.empty());
  EXPECT_EQ(m.installed_root(), dir / "other" / "installed");
}

// Three migrations into the same root: a rename within one file system, a copy across two, and a
// copy that runs out of room. Each builds on what the one before it left.
TEST(ModMigration, RenameCopyAndFailedCopy) {
  tw_test::TempDir dir;
  const fs::path root = dir / "mods";
  put(root, "packages", "a", "1.0.0", legacy_manifest("a", "1.0.0"));
  ModPackageManager m(root);
  ASSERT_TRUE(m.scan(nullptr));
  EXPECT_EQ(catalog_keys(m), std::vector<std::string>{"a@1.0.0:i"});
  EXPECT_FALSE(fs::exists(root / "packages"));

  // The legacy folder on another file system: the rename fails, a copy moves it.
  const fs::path shm = fs::path("/dev/shm") / ("tw-mods-" + std::to_string(getpid()));
  // This folder is outside the TempDir, so a run that was cut short may have left it. The process
  // id in its name keeps parallel runs apart.
  fs::remove_all(shm);
  put(shm, "", "b", "1.0.0", legacy_manifest("b", "1.0.0"));
  tw_test::write_text(shm / "b" / "1.0.0" / "payload.bin", std::string(5000, 'p'));
  // packages becomes a link into /dev/shm, normally a tmpfs of its own. A rename from there to the
  // mods root crosses file systems and fails, which forces the copy.
  fs::create_symlink(shm, root / "packages");
  ASSERT_TRUE(m.scan(nullptr));
  // b joins the package moved by the first scan, and both now count as installed.
  EXPECT_EQ(catalog_keys(m), (std::vector<std::string>{"a@1.0.0:i", "b@1.0.0:i"}));
  EXPECT_EQ(tw_test::read_text(root / "installed" / "b" / "1.0.0" / "payload.bin"), std::string(5000, 'p'));
  // Once copied, the version is removed at its source, so the copy acts as a move.
  EXPECT_FALSE(fs::exists(shm / "b" / "1.0.0"));
  EXPECT_TRUE(m.ignored_manifests.empty());

  // A copy that cannot finish leaves the legacy version whole and nothing half-made.
  fs::remove_all(shm);
  put(shm, "", "c", "1.0.0", legacy_manifest("c", "1.0.0"));
  // 64 KiB, well above the 4096-byte limit set below. The small manifest fits under that limit, so
  // the copy fails partway and not at its first file.
  tw_test::write_text(shm / "c" / "1.0.0" / "payload.bin", std::string(64 << 10, 'q'));
  // create_symlink throws if the name is taken, so this also depends on the previous scan having
  // removed the old link.
  fs::create_symlink(shm, root / "packages");
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Without this the oversized write would kill the test process instead of returning an error to
  // the copy.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool scanned = m.scan(nullptr);
  // The result is held in a variable and the limit lifted first, so that the checks run with
  // normal file writing.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  // A package that cannot be migrated is reported among the ignored manifests; it does not make
  // the scan fail.
  EXPECT_TRUE(scanned);
  ASSERT_EQ(m.ignored_manifests.size(), 1u);
  EXPECT_EQ(m.ignored_manifests[0], (root / "packages").string() + ": could not migrate 1 package version(s) to " +
                                        (root / "installed").string() + "; the old catalog was left in place");
  EXPECT_EQ(tw_test::read_text(shm / "c" / "1.0.0" / "payload.bin").size(), size_t(64 << 10));
  EXPECT_FALSE(fs::exists(root / "installed" / "c" / "1.0.0"));
  // directory_iterator throws if the folder c does not exist, so c must be there and be empty. A
  // partial copy under a temporary name would be counted here.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "installed" / "c"), fs::directory_iterator()), 0);
  // The TempDir does not cover /dev/shm, so the folder is removed by hand.
  fs::remove_all(shm);
}

// ---- state.toml

ModPackageManager state_manager(const fs::path& root) {
  // Sets up two installed packages for the state tests: one with a package-wide option, and one
  // with a feature that is on by default. The packages are written after the manager is made but
  // before its scan, which is what fills the catalog.
  ModPackageManager m(root);
  put(root, "installed", "legacy-pkg", "1.2.0",
      legacy_manifest("legacy-pkg", "1.2.0") +
          "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n");
  put(root, "installed", "feat", "1.0.0",
      feature_manifest("feat", "1.0.0", "[[feature]]\nid = \"a\"\nname = \"A\"\ndefault_enabled = true\n"));
  EXPECT_TRUE(m.scan(nullptr));
  return m;
}

TEST(ModState, GoldenBytes) {
  tw_test::TempDir dir;
  ModPackageManager m = state_manager(dir / "mods");
  // Nothing has been selected yet, so only the format line is written. The default-on feature does
  // not appear by itself.
  ASSERT_TRUE(m.save_state(nullptr));
  EXPECT_EQ(tw_test::read_text(dir / "mods" / "state.toml"), "format_version = 2\n");

  ModSelection& s = m.selections["legacy-pkg"];
  s.enabled = true;
  s.version = "1.2.0";
  s.values["speed"] = "3";
  // Both flags are false, yet the expected text has enabled = true. The feature was not set
  // explicitly, so the manifest's default_enabled decides what is saved.
  m.selections["feat"].features["a"] = {false, false, {{"k.x", "v"}}, {{"r", "/p"}}};
  std::string error;
  ASSERT_TRUE(m.save_state(&error)) << error;
  // Packages are written in id order, feat first although it was selected second. An empty
  // version, a package that is off and empty values are left out. The key "k.x" is quoted because
  // a bare dot in TOML would open a nested table.
  EXPECT_EQ(tw_test::read_text(dir / "mods" / "state.toml"),
            "format_version = 2\n"
            "\n[[package]]\nid = \"feat\"\n"
            "\n[[package]]\nid = \"legacy-pkg\"\nversion = \"1.2.0\"\nenabled = true\n"
            "[package.values]\nspeed = \"3\"\n"
            "\n[[feature]]\npackage_id = \"feat\"\nid = \"a\"\nenabled = true\n"
            "[feature.values]\n\"k.x\" = \"v\"\n[feature.resources]\nr = \"/p\"\n");
}

TEST(ModState, LoadCases) {
  // The message is compared only for rows that are refused. The format 1 row must load even though
  // its feature names a package that the file does not list.
  const struct {
    std::string name, text;
    bool ok;
    std::string message;  // after "<path>: "
  } cases[] = {
      {"format 3", "format_version = 3\n", false, "unsupported state format_version"},
      {"format 1 ignores features",
       "format_version = 1\n[[package]]\nid = \"p\"\n[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = true\n", true, ""},
      {"bad package id", "format_version = 2\n[[package]]\nid = \"P\"\n", false, "invalid state package id"},
      {"float value", "format_version = 2\n[[package]]\nid = \"p\"\nvalues = { a = 1.5 }\n", false,
       "state option values must be scalar"},
      {"feature float value", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\nvalues = { a = [1] }\n",
       false, "state feature option values must be scalar"},
      {"bad feature identity", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"F\"\nenabled = true\n", false,
       "invalid state feature identity"},
      {"bad resource id", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\nresources = { R = \"/x\" }\n",
       false, "invalid state feature resource id"},
      {"resource not a string", "format_version = 2\n[[feature]]\npackage_id = \"p\"\nid = \"f\"\nenabled = true\nresources = { r = 1 }\n",
       false, "state feature resource paths must be strings"},
      // 80 KB of packages used to add seconds to every start.
      {"too many table headers", [] {
         // 9000 headers are above the limit of 8192, so the guard refuses the text as a whole.
         // Every table in it is valid on its own.
         std::string text = "format_version = 2\n";
         for (int k = 0; k < 9000; ++k) text += "[[package]]\nid = \"p" + std::to_string(k) + "\"\n";
         return text;
       }(), false, "the file holds more than 8192 table headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw_test::TempDir dir;
    fs::create_directories(dir / "mods");
    tw_test::write_text(dir / "mods" / "state.toml", c.text);
    ModPackageManager m(dir / "mods");
    std::string error;
    EXPECT_EQ(m.load_state(&error), c.ok);
    if (!c.ok) {
      // The path is put in front of every refusal, so the user can tell which file is meant.
      EXPECT_EQ(error, (dir / "mods" / "state.toml").string() + ": " + c.message);
    }
  }

  tw_test::TempDir dir;
  ModPackageManager m(dir / "mods");
  // A state file that does not exist is a normal first start and not an error.
  ASSERT_TRUE(m.load_state(nullptr));  // no file
  fs::create_directories(dir / "mods");
  // enabled is text here instead of a boolean. The load accepts the file and treats the package as
  // off.
  tw_test::write_text(dir / "mods" / "state.toml",
                      "format_version = 2\n[[package]]\nid = \"p\"\nenabled = \"yes\"\nvalues = { n = 3, b = true, s = \"x\" }\n"
                      "[[feature]]\npackage_id = \"q\"\nid = \"f\"\nenabled = false\n");
  std::string error;
  ASSERT_TRUE(m.load_state(&error)) << error;
  EXPECT_FALSE(m.selections["p"].enabled);
  // Scalars of each type are kept as text: 3 becomes "3" and true becomes "true".
  EXPECT_EQ(m.selections["p"].values, (std::map<std::string, std::string>{{"b", "true"}, {"n", "3"}, {"s", "x"}}));
  // q has no [[package]] table. Its feature alone creates the selection, with an empty version.
  EXPECT_EQ(m.selections["q"].version, "");
  // A feature listed as off still counts as set by the user, which keeps it distinct from one that
  // merely follows its default.
  EXPECT_TRUE(m.selections["q"].features["f"].explicitly_set);
}

// Started as ./tarnwheel, the program's folder ends in "/.": the paths it
// reports are shown without it.
TEST(ModState, PathsAreReportedNormalised) {
  tw_test::TempDir dir;
  fs::create_directories(dir / "mods");
  tw_test::write_text(dir / "mods" / "state.toml", "format_version = 3\n");
  // The root can arrive through the constructor or through set_root, and both must clean it up in
  // the same way.
  for (ModPackageManager m : {ModPackageManager(dir / "." / "mods"), [&] {
                                ModPackageManager later;
                                // The folder x is never made, so the system could not resolve
                                // "x/..". The file is found only because the path is shortened as
                                // text before it is used.
                                later.set_root(dir / "x" / ".." / "." / "mods");
                                return later;
                              }()}) {
    std::string error;
    EXPECT_FALSE(m.load_state(&error));
    EXPECT_EQ(error, (dir / "mods" / "state.toml").string() + ": unsupported state format_version");
  }
}

TEST(ModState, RoundTripsAwkwardTexts) {
  tw_test::TempDir dir;
  ModPackageManager m = state_manager(dir / "mods");
  // Quote, backslash, line breaks and tab, then every control byte from 1 to 31, DEL and a
  // two-byte UTF-8 letter: the characters a TOML string must escape and one it need not. Byte 0 is
  // left out, and it could not be passed to python3 as an argument below.
  std::string awkward = "q\"b\\l\nc\rt\tz";
  for (int b = 1; b < 32; ++b) awkward += static_cast<char>(b);
  awkward += '\x7f';
  awkward += "\xc3\xa9";
  m.selections["legacy-pkg"].values["speed"] = awkward;
  // The saver has no manifest to check this package against, and must still write it out again, or
  // a package removed for a while would lose its settings.
  m.selections["gone"].values["v"] = awkward;  // no version in the catalog: kept
  m.selections["gone"].enabled = true;
  m.selections["feat"].features["a"] = {true, true, {{"o", awkward}}, {{"r", awkward}}};
  ASSERT_TRUE(m.save_state(nullptr));
  const std::string first = tw_test::read_text(dir / "mods" / "state.toml");
  const auto saved = m.selections;
  std::string error;
  // Loaded into the same manager, whose selections must then equal the copy taken just before.
  ASSERT_TRUE(m.load_state(&error)) << error;
  EXPECT_EQ(m.selections, saved);
  // Saving what was loaded must give the same bytes, so loading and saving in turn does not make
  // the file drift.
  ASSERT_TRUE(m.save_state(nullptr));
  EXPECT_EQ(tw_test::read_text(dir / "mods" / "state.toml"), first);

  // A second TOML reader checks the escapes. Our own loader could share a mistake with the writer
  // and hide it.
  if (tw_test::have_program("python3")) {
    std::string out;
    // package[1] is "gone": the saved packages are sorted by id as feat, gone, legacy-pkg. Another
    // package in this test could shift the index.
    EXPECT_EQ(tw_test::run_program({"python3", "-c",
                                    "import tomllib,sys;d=tomllib.load(open(sys.argv[1],'rb'));"
                                    "print(d['package'][1]['values']['v']==sys.argv[2])",
                                    (dir / "mods" / "state.toml").string(), awkward},
                                   &out),
              0)
        << out;
    // python3 exits with 0 whether the comparison holds or not, so the printed word is what
    // counts.
    EXPECT_EQ(out, "True\n");
  }
}

TEST(ModState, RefusedFileKeptAsideAndFailedPublishKeepsOld) {
  tw_test::TempDir dir;
  const fs::path root = dir / "mods";
  fs::create_directories(root);
  // The valid package comes first, so the load is already under way when it meets the id it
  // refuses.
  tw_test::write_text(root / "state.toml", "format_version = 2\n[[package]]\nid = \"ok\"\n[[package]]\nid = \"BAD\"\n");
  ModPackageManager m(root);
  EXPECT_FALSE(m.load_state(nullptr));
  // What was read before the refusal stays in the selections.
  EXPECT_EQ(m.selections.count("ok"), 1u);
  ASSERT_TRUE(m.save_state(nullptr));
  // The next save would otherwise replace the refused text with the shorter list in memory. The
  // old text is kept as state.toml.bad for the user to repair.
  EXPECT_NE(tw_test::read_text(root / "state.toml.bad").find("BAD"), std::string::npos);
  const std::string good = tw_test::read_text(root / "state.toml");

  // A folder where the temporary file would go cannot stop the write, but a
  // full disk can: the old file stays.
  struct rlimit old_limit {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Eight bytes do not hold even the format line, so the write fails whatever the selections are.
  small.rlim_cur = 8;
  // Changed so that the new text differs from the old one; otherwise the comparison at the end
  // would prove nothing.
  m.selections["more"].values["x"] = std::string(100, 'x');
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error;
  const bool saved = m.save_state(&error);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(saved);
  EXPECT_EQ(error.rfind("cannot publish state: ", 0), 0u) << error;
  // The old file must not be cut short or overwritten before the new text is completely written.
  EXPECT_EQ(tw_test::read_text(root / "state.toml"), good);
}

// ---- Edits

const std::string kCascade = R"(
[[feature]]
id = "a"
name = "A"
[[feature]]
id = "b"
name = "B"
[[feature]]
id = "c"
name = "C"
[[feature]]
id = "x"
name = "X"
[[feature]]
id = "y"
name = "Y"
[[option]]
feature = "c"
id = "mode"
label = "Mode"
type = "choice"
default = "slow"
choice = [{ value = "slow", label = "Slow" }, { value = "fast", label = "Fast" }]
[[option]]
feature = "c"
id = "r"
label = "R"
type = "integer"
min = 0
max = 10
default = 5
[[option]]
feature = "c"
id = "s"
label = "S"
type = "integer"
min = 0
max = 10
default = 6
[[resource]]
feature = "a"
id = "dir"
label = "Dir"
format = "folder"
[[constraint]]
feature = "a"
kind = "requires_feature"
requires_feature = "b"
[[constraint]]
feature = "b"
kind = "requires_feature"
requires_feature = "c"
requires_option = "mode"
requires_value = "fast"
[[constraint]]
feature = "x"
kind = "requires_feature"
requires_feature = "y"
[[constraint]]
feature = "y"
kind = "requires_feature"
requires_feature = "x"
[[constraint]]
feature = "c"
kind = "ordered_integer"
direction = "nondecreasing"
options = ["r", "s"]
)";

// A plain struct that each edit test creates for itself. dir stands before m because m's root is
// inside it. The constructor lays out all packages and scans once, so the edits work on a full
// catalog with no selections yet.
struct EditFixture {
  tw_test::TempDir dir;
  ModPackageManager m{dir / "mods"};
  EditFixture() {
    // In chain, a needs b, and b needs c with its mode option at "fast", while the default is
    // "slow". x and y need each other. In c, option r may not exceed s; their defaults are 5 and
    // 6.
    put(dir / "mods", "installed", "chain", "1.0.0", feature_manifest("chain", "1.0.0", kCascade));
    // A on by default needs B; C needs A, its constraint either after A's
    // (same pass) or before it (next pass).
    put(dir / "mods", "installed", "dflt", "1.0.0", feature_manifest("dflt", "1.0.0", R"(
[[feature]]
id = "c"
name = "C"
[[feature]]
id = "a"
name = "A"
default_enabled = true
[[feature]]
id = "b"
name = "B"
default_enabled = true
[[feature]]
id = "d"
name = "D"
[[constraint]]
feature = "d"
kind = "requires_feature"
requires_feature = "a"
[[constraint]]
feature = "a"
kind = "requires_feature"
requires_feature = "b"
[[constraint]]
feature = "c"
kind = "requires_feature"
requires_feature = "a"
)"));
    // whole exists as a bundled 1.0.0 with an option and an installed 1.1.0 without it. The tests
    // have to select 1.0.0 before they can set speed.
    put(dir / "mods", "bundled", "whole", "1.0.0",
        legacy_manifest("whole", "1.0.0") +
            "[[option]]\nid = \"speed\"\nlabel = \"Speed\"\ntype = \"integer\"\nmin = 0\nmax = 9\ndefault = 1\n");
    put(dir / "mods", "installed", "whole", "1.1.0", legacy_manifest("whole", "1.1.0"));
    put(dir / "mods", "installed", "lib", "1.2.0", legacy_manifest("lib", "1.2.0"));
    // user accepts lib 1.2.0, while olduser asks for a version below 1.0.0 and so has no match in
    // this catalog. The pair shows whether a removal looks at the version range or just at the id.
    put(dir / "mods", "installed", "user", "1.0.0",
        legacy_manifest("user", "1.0.0") + "[[dependency]]\nid = \"lib\"\nversion = \">=1.0.0\"\n");
    put(dir / "mods", "installed", "olduser", "1.0.0",
        legacy_manifest("olduser", "1.0.0") + "[[dependency]]\nid = \"lib\"\nversion = \"<1.0.0\"\n");
    EXPECT_TRUE(m.scan(nullptr));
  }
  // Returns the selections as state.toml would hold them. Comparing two of these texts covers
  // everything an edit could change in the saved state.
  std::string saved() {
    EXPECT_TRUE(m.save_state(nullptr));
    return tw_test::read_text(dir / "mods" / "state.toml");
  }
};

TEST(ModEdits, RequirementCascades) {
  EditFixture f;
  std::string error;
  // One edit is enough for the whole chain: a brings in b, b brings in c and moves c's mode from
  // its default "slow" to "fast".
  ASSERT_TRUE(f.m.set_feature_enabled("chain", "a", true, &error)) << error;
  for (const char* id : {"a", "b", "c"}) {
    EXPECT_TRUE(f.m.feature_enabled("chain", id)) << id;
    // Features switched on by a cascade are marked as set too, exactly like the one the user
    // chose.
    EXPECT_TRUE(f.m.selections["chain"].features[id].explicitly_set) << id;
  }
  EXPECT_EQ(f.m.feature_option_value("chain", "c", "mode"), "fast");

  // An option change that breaks B's requirement switches B off, then A.
  ASSERT_TRUE(f.m.set_feature_option("chain", "c", "mode", "slow", &error)) << error;
  EXPECT_FALSE(f.m.feature_enabled("chain", "b"));
  EXPECT_FALSE(f.m.feature_enabled("chain", "a"));
  // Switching off runs only towards the features that depend on the change. c is what b needed,
  // not the reverse, so it stays on.
  EXPECT_TRUE(f.m.feature_enabled("chain", "c"));

  // A refused edit leaves the selections as they were.
  const std::string before = f.saved();
  // s was never set, so its default of 6 counts: 7 is greater and is refused, while 6 would still
  // be in order.
  EXPECT_FALSE(f.m.set_feature_option("chain", "c", "r", "7", &error));
  EXPECT_EQ(error, "chain/c: R must be less than or equal to S");
  EXPECT_EQ(f.saved(), before);
  EXPECT_FALSE(f.m.set_feature_option("chain", "c", "mode", "medium", &error));
  EXPECT_EQ(error, "invalid feature option value");
  EXPECT_FALSE(f.m.set_feature_enabled("chain", "zz", true, &error));
  EXPECT_EQ(error, "unknown package feature");
  // Neither of the last two refusals may have left a partial change in the selections.
  EXPECT_EQ(f.saved(), before);

  // Requirements in a circle end.
  ASSERT_TRUE(f.m.set_feature_enabled("chain", "x", true, &error)) << error;
  // Switching on x leads to y, whose requirement leads back to x. The edit must notice that x is
  // already on, or it would never return.
  EXPECT_TRUE(f.m.feature_enabled("chain", "x") && f.m.feature_enabled("chain", "y"));

  // A on by default needs B; switching B off takes A, then C and D.
  ASSERT_TRUE(f.m.set_feature_enabled("dflt", "c", true, &error)) << error;
  ASSERT_TRUE(f.m.set_feature_enabled("dflt", "d", true, &error)) << error;
  // The constraints stand in the order d, a, c. In a walk through them d is looked at while a is
  // still on; then a goes because b is off, and c goes because a is off. Only another pass finds
  // d, so one pass is not enough.
  ASSERT_TRUE(f.m.set_feature_enabled("dflt", "b", false, &error)) << error;
  for (const char* id : {"a", "b", "c", "d"}) {
    EXPECT_FALSE(f.m.feature_enabled("dflt", id)) << id;
    // The explicit mark matters most for a and b. They are on by default and would come back if
    // they were only cleared.
    EXPECT_TRUE(f.m.selections["dflt"].features[id].explicitly_set) << id;
  }
}

TEST(ModEdits, WholePackageEditsAndPaths) {
  EditFixture f;
  std::string error;
  // The edits run one after another on the same fixture, so each refusal must leave the manager
  // usable for the next.
  const struct {
    std::string name;
    std::function<bool(std::string*)> edit;
    std::string message;
  } refusals[] = {
      {"enable feature-style", [&](std::string* e) { return f.m.set_enabled("chain", true, e); },
       "feature-style packages must be enabled per feature"},
      {"option feature-style", [&](std::string* e) { return f.m.set_option("chain", "mode", "fast", e); },
       "feature-style package options must name a feature"},
      {"enable unknown", [&](std::string* e) { return f.m.set_enabled("none", true, e); }, "package is not installed"},
      {"option unknown", [&](std::string* e) { return f.m.set_option("none", "x", "1", e); }, "package/version is not installed"},
      {"1.0 against 1.0.0", [&](std::string* e) { return f.m.select_version("whole", "1.0", e); },
       "package version is not installed"},
      {"unknown option", [&](std::string* e) { return f.m.set_option("whole", "slow", "1", e); }, "unknown package option"},
      {"legacy feature is not a feature", [&](std::string* e) { return f.m.set_feature_enabled("whole", "legacy", true, e); },
       "unknown package feature"},
      {"file for a folder", [&](std::string* e) {
         // The file has to exist, so that the refusal is about its kind and not about a path that
         // is not there.
         tw_test::write_text(f.dir / "file.bin", "x");
         return f.m.set_feature_resource_path("chain", "a", "dir", f.dir / "file.bin", e);
       }, "selected resource path is not a directory"},
      {"unknown resource", [&](std::string* e) { return f.m.set_feature_resource_path("chain", "a", "zz", f.dir.path(), e); },
       "unknown feature resource"},
      {"empty path", [&](std::string* e) { return f.m.set_feature_resource_path("chain", "a", "dir", fs::path(), e); },
       "resource path is empty"},
      {"path not UTF-8", [&](std::string* e) { return f.m.set_feature_resource_path("chain", "a", "dir", f.dir / "\xff", e); },
       "resource path is not valid UTF-8"},
  };
  for (const auto& r : refusals) {
    // Cleared each time, so a message from the previous row cannot pass for this one.
    error.clear();
    EXPECT_FALSE(r.edit(&error)) << r.name;
    EXPECT_EQ(error, r.message) << r.name;
  }
  // Without this choice the installed 1.1.0, which has no speed option, is there to be used as
  // well.
  ASSERT_TRUE(f.m.select_version("whole", "1.0.0", &error)) << error;
  ASSERT_TRUE(f.m.set_enabled("whole", true, &error)) << error;
  // The range is 0 to 9, so 10 is the first value above it.
  EXPECT_FALSE(f.m.set_option("whole", "speed", "10", &error));
  EXPECT_EQ(error, "invalid option value");
  ASSERT_TRUE(f.m.set_option("whole", "speed", "3", &error)) << error;
  // The options of a package without features are read through a feature named "legacy", even
  // though set_feature_enabled refuses that name.
  EXPECT_EQ(f.m.feature_option_value("whole", "legacy", "speed"), "3");
  ASSERT_TRUE(f.m.set_feature_resource_path("chain", "a", "dir", f.dir.path(), &error)) << error;
  EXPECT_EQ(f.m.feature_resource_path("chain", "a", "dir"), f.dir.path());
}

TEST(ModEdits, RemoveVersion) {
  EditFixture f;
  std::string error;
  ASSERT_TRUE(f.m.select_version("whole", "1.0.0", &error));
  ASSERT_TRUE(f.m.set_enabled("whole", true, &error));
  // This version is both active and bundled. The message shows which test comes first, and it
  // names the obstacle the user can remove.
  EXPECT_FALSE(f.m.remove_version("whole", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove an active package version");  // before the bundled check
  ASSERT_TRUE(f.m.set_enabled("whole", false, &error));
  // With the package switched off, the bundled origin is the only obstacle left.
  EXPECT_FALSE(f.m.remove_version("whole", "1.0.0", &error));
  EXPECT_EQ(error, "cannot remove a bundled package; it ships with the game");
  EXPECT_FALSE(f.m.remove_version("whole", "9.0.0", &error));
  EXPECT_EQ(error, "package version is not installed");

  ASSERT_TRUE(f.m.set_enabled("user", true, &error));
  // This succeeds although no lib below 1.0.0 exists: enabling a package does not check that its
  // dependencies are met.
  ASSERT_TRUE(f.m.set_enabled("olduser", true, &error));
  EXPECT_FALSE(f.m.remove_version("lib", "1.2.0", &error));
  // Only user is named. olduser is enabled too, but its range does not cover 1.2.0, so it has no
  // claim on this version.
  EXPECT_EQ(error, "cannot remove a version required by user");
  ASSERT_TRUE(f.m.set_enabled("user", false, &error));
  // Selects the version without enabling lib. Being selected alone does not make a version active,
  // so the removal goes through, with olduser still enabled.
  f.m.selections["lib"].version = "1.2.0";
  ASSERT_TRUE(f.m.remove_version("lib", "1.2.0", &error)) << error;
  // That was the only version, so the id leaves the catalog as well and no empty entry is left
  // behind.
  EXPECT_EQ(f.m.catalog.count("lib"), 0u);
  // The selection outlives the files, so the user's settings are still there if lib is installed
  // again.
  EXPECT_EQ(f.m.selections.count("lib"), 1u);
  EXPECT_FALSE(fs::exists(f.dir / "mods" / "installed" / "lib" / "1.2.0"));
}

}  // namespace
}  // namespace TarnwheelV4
