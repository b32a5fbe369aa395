// The launcher's mod provider table over a real mods root: what each getter
// reports, edits and their errors, commits, and bad arguments to every slot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/model/launcher_ng_capi.h"
#include "mods/mod_runtime.h"
#include "tests/support/testsupport.h"

// Defined in C, so the declaration needs extern "C" for the linker to find it. The result is a
// count of the records read, or -1 as soon as a check on the table fails.
extern "C" int mod_provider_walk(const VantleLauncherCModProvider* p);

namespace TarnwheelV4 {
namespace {

using namespace tw_test;

// Longer than the name field on purpose, so the getter has to cut it. The first test expects 127
// characters to survive.
const std::string kLong(200, 'n');

// Builds the array on one line with a comma before every entry but the first: links(2) holds L0
// and L1, and links(0) is an empty array.
std::string links(int n) {
  std::string out = "author_link = [";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? ", " : "") + "{ name = \"L" + std::to_string(i) + "\", url = \"https://l" +
           std::to_string(i) + ".example/\" }";
  return out + "]\n";
}

// alpha: two versions, two features with options, a choice, a disabled_by
// pair and a folder resource; beta: a package without features whose write
// collides with alpha's.
std::string alpha(const std::string& version) {
  // The links go in ahead of the first [[target]]: in TOML, a key after a table header belongs to
  // that table and would no longer describe the package. The version is the one part that differs
  // between the two alpha manifests.
  return "format_version = 6\nid = \"alpha\"\nversion = \"" + version + "\"\nname = \"" + kLong +
         "\"\nauthor = \"Ann\"\n" + links(9) +
         "description = \"A\"\nlicense = \"MIT\"\nsource_name = \"S\"\nsource_url = \"https://s.example/\"\n"
         "[[target]]\ngame_id = \"*\"\n"
         "[[feature]]\nid = \"speed\"\nname = \"Speed\"\ngroup = \"Play\"\n"
         "[[feature]]\nid = \"look\"\nname = \"Look\"\nauthor = \"Bo\"\nchannel = \"experimental\"\n"
         "[[option]]\nfeature = \"speed\"\nid = \"factor\"\nlabel = \"Factor\"\ntype = \"integer\"\nmin = 1\n"
         "max = 9\ndefault = 2\n"
         "[[option]]\nfeature = \"look\"\nid = \"palette\"\nlabel = \"Palette\"\ntype = \"choice\"\n"
         "default = \"warm\"\ndisabled_by = \"plain\"\n"
         "choice = [{ value = \"warm\", label = \"Warm\" }, { value = \"cold\", label = \"Cold\" }]\n"
         "[[option]]\nfeature = \"look\"\nid = \"plain\"\nlabel = \"Plain\"\ntype = \"boolean\"\ndefault = \"false\"\n"
         "[[resource]]\nfeature = \"look\"\nid = \"art\"\nlabel = \"Art\"\nformat = \"folder\"\n"
         "[[patch]]\nfeature = \"speed\"\ntarget = \"main_exe\"\naddress = 0x80020000\nexpected = \"00\"\n"
         "replace = \"01\"\n"
         "[[patch]]\nfeature = \"speed\"\ntarget = \"main_exe\"\naddress = 0x80020004\nexpected = \"00\"\n"
         "replace = \"01\"\n";
}

// Both writes hit the addresses that alpha's speed feature patches, with 02 where alpha writes 01.
// Having no [[feature]] table, the package is reported with a single feature called legacy.
const char* const kBeta =
    "format_version = 6\nid = \"beta\"\nversion = \"1.0.0\"\nname = \"Beta\"\n[[target]]\ngame_id = \"*\"\n"
    "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80020000\nexpected = \"00\"\nreplace = \"02\"\n"
    "[[patch]]\ntarget = \"main_exe\"\naddress = 0x80020004\nexpected = \"00\"\nreplace = \"02\"\n";

class ModProvider : public testing::Test {
 protected:
  // The manifests are in place before the runtime is initialized on the root. A failed ASSERT here
  // makes gtest skip the test body, so no test goes on to use a null p_.
  void SetUp() override {
    for (const char* v : {"1.0.0", "2.0.0"}) {
      fs::create_directories(root_ / "installed/alpha" / v);
      write_text(root_ / "installed/alpha" / v / "manifest.toml", alpha(v));
    }
    fs::create_directories(root_ / "installed/beta/1.0.0");
    write_text(root_ / "installed/beta/1.0.0/manifest.toml", kBeta);
    write_file(disc_, Bytes(4096, 0));
    std::string error;
    ASSERT_TRUE(mod_runtime_initialize(root_, "SLUS-00001", 0x80010000u, "", &error)) << error;
    p_ = mod_runtime_launcher_provider();
  }
  // The runtime state outlives the fixture, so it is replaced by an empty one. Otherwise enabled
  // features and a committed plan would leak into the next test.
  void TearDown() override { state() = RuntimeMods(); }

  // Passes on the slot's own result, 1 for an accepted edit and 0 for a refused one. Pass 0 as the
  // last argument to switch a feature off.
  int enable(const char* package, const char* feature, int on = 1) {
    return p_->feature_enable(p_->ctx, package, feature, on);
  }
  // Returns a copy, so the text compared cannot change with a later call. Streamed after an
  // assertion, it is fetched just when that assertion fails.
  std::string error() const { return p_->error(p_->ctx); }

  // Must stay the first member: root_ and disc_ are built from it, and members are initialized in
  // the order they are declared.
  TempDir dir_;
  fs::path root_ = dir_ / "mods", disc_ = dir_ / "game.bin";
  const VantleLauncherCModProvider* p_ = nullptr;
};

TEST_F(ModProvider, GettersReportTheSelectedVersions) {
  // Three manifests but two packages, since alpha's versions share one entry.
  ASSERT_EQ(p_->package_count(p_->ctx), 2);
  VantleLauncherCModPackage pkg;
  ASSERT_EQ(p_->package_get(p_->ctx, 0, &pkg), 1);
  EXPECT_STREQ(pkg.id, "alpha");
  EXPECT_STREQ(pkg.version, "2.0.0") << "the highest version when none is chosen";
  EXPECT_EQ(std::string(pkg.name), kLong.substr(0, 127)) << "cut to the field, NUL-terminated";
  // The manifest declares nine links, L0 to L8. The record keeps eight, so index 7 is the last one
  // and L8 is dropped.
  EXPECT_EQ(pkg.link_count, 8);
  EXPECT_STREQ(pkg.links[7].url, "https://l7.example/");
  // The package count spans its features: factor from speed, palette and plain from look.
  EXPECT_EQ(pkg.option_count, 3);
  EXPECT_EQ(pkg.enabled, 0);
  EXPECT_EQ(pkg.removable, 1);

  // Features across packages in id order; the legacy package shows one.
  ASSERT_EQ(p_->feature_count(p_->ctx), 3);
  // Rows follow the manifest's feature order within a package. Look's own author replaces the
  // package's Ann, while speed inherits it. A feature with no group reads General, beta names no
  // author and so reads empty, and the experimental channel reads 1.
  struct Want {
    const char *id, *package, *author, *group;
    int options, channel;
  } want[] = {{"speed", "alpha", "Ann", "Play", 1, 0}, {"look", "alpha", "Bo", "General", 2, 1},
              {"legacy", "beta", "", "General", 0, 0}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    VantleLauncherCModFeature f;
    ASSERT_EQ(p_->feature_get(p_->ctx, i, &f), 1);
    EXPECT_STREQ(f.id, want[i].id);
    EXPECT_STREQ(f.package_id, want[i].package);
    EXPECT_STREQ(f.author, want[i].author);
    EXPECT_STREQ(f.group, want[i].group);
    EXPECT_EQ(f.option_count, want[i].options);
    EXPECT_EQ(f.channel, want[i].channel);
    EXPECT_EQ(f.camera_controls, 0);
  }
  VantleLauncherCModFeature f;
  EXPECT_EQ(p_->feature_get(p_->ctx, 3, &f), 0) << "index equal to the count";

  VantleLauncherCModVersion v;
  // Versions are listed in ascending order, so the selected 2.0.0 sits at index 1.
  ASSERT_EQ(p_->version_count(p_->ctx, "alpha"), 2);
  ASSERT_EQ(p_->version_get(p_->ctx, "alpha", 0, &v), 1);
  EXPECT_STREQ(v.version, "1.0.0");
  EXPECT_EQ(v.selected, 0);
  ASSERT_EQ(p_->version_get(p_->ctx, "alpha", 1, &v), 1);
  EXPECT_EQ(v.selected, 1);

  // Options: value, choices and the disabled_by rule.
  VantleLauncherCModOption o;
  // Nothing has been set yet, so the value is the manifest default. A choice option reads as type
  // 1.
  ASSERT_EQ(p_->feature_option_get(p_->ctx, "alpha", "look", 0, &o), 1);
  EXPECT_STREQ(o.id, "palette");
  EXPECT_STREQ(o.value, "warm");
  EXPECT_EQ(o.type, 1);
  EXPECT_EQ(o.choice_count, 2);
  EXPECT_EQ(o.disabled, 0);
  VantleLauncherCModChoice c;
  ASSERT_EQ(p_->feature_choice_get(p_->ctx, "alpha", "look", "palette", 1, &c), 1);
  EXPECT_STREQ(c.label, "Cold");
  ASSERT_EQ(enable("alpha", "look"), 1) << error();
  // palette names plain in disabled_by, so turning plain on moves palette's disabled flag from 0
  // to 1.
  ASSERT_EQ(p_->feature_set_option(p_->ctx, "alpha", "look", "plain", "true"), 1) << error();
  ASSERT_EQ(p_->feature_option_get(p_->ctx, "alpha", "look", 0, &o), 1);
  EXPECT_EQ(o.disabled, 1);
  ASSERT_EQ(p_->feature_option_get(p_->ctx, "alpha", "look", 1, &o), 1);
  EXPECT_STREQ(o.value, "true");
  // look has two options, so index 2 is the first one past the end.
  EXPECT_EQ(p_->feature_option_get(p_->ctx, "alpha", "look", 2, &o), 0);
}

// The steps share one runtime and build on each other: the collision set up first is what the
// later previews report, until beta is switched off near the end.
TEST_F(ModProvider, EditsCommitsAndDiagnostics) {
  // Enabling the legacy feature enables the package.
  ASSERT_EQ(enable("beta", "legacy"), 1) << error();
  VantleLauncherCModPackage pkg;
  ASSERT_EQ(p_->package_get(p_->ctx, 1, &pkg), 1);
  EXPECT_EQ(pkg.enabled, 1);
  // An enabled package cannot be removed; alpha, not enabled, read 1 in the test above.
  EXPECT_EQ(pkg.removable, 0);

  // Without a committed disc an edit leaves the preview empty.
  ASSERT_EQ(enable("alpha", "speed"), 1) << error();
  EXPECT_EQ(p_->diagnostic_count(p_->ctx, "alpha", "speed"), 0);

  // A commit that fails to resolve: beta's writes collide with alpha's. Its
  // diagnostics and errors (joined by line breaks) stay readable, and later
  // edits preview the plan for the disc.
  EXPECT_EQ(p_->commit(p_->ctx, disc_.c_str()), 0);
  // The end of the range is exclusive: one replaced byte at 0x80020000 gives
  // 0x80020000-0x80020001, and the second write at 0x80020004 ends at 0x80020005.
  const std::string collision = "beta/legacy collides at main_exe:0x80020000-0x80020001 with alpha/speed";
  EXPECT_EQ(error(), collision + "\nbeta/legacy collides at main_exe:0x80020004-0x80020005 with alpha/speed");
  // Two colliding writes give two diagnostics, and both features involved list them. look writes
  // nothing and has none.
  ASSERT_EQ(p_->diagnostic_count(p_->ctx, "beta", "legacy"), 2);
  ASSERT_EQ(p_->diagnostic_count(p_->ctx, "alpha", "speed"), 2);
  EXPECT_EQ(p_->diagnostic_count(p_->ctx, "alpha", "look"), 0);
  VantleLauncherCModDiagnostic d;
  // The related fields name the other party, so they swap with the side that is asked: speed
  // points to beta/legacy, and legacy points to alpha/speed.
  ASSERT_EQ(p_->diagnostic_get(p_->ctx, "alpha", "speed", 0, &d), 1);
  EXPECT_EQ(d.severity, 2);
  EXPECT_EQ(d.message, collision);
  EXPECT_STREQ(d.related_package, "beta");
  EXPECT_STREQ(d.related_feature, "legacy");
  ASSERT_EQ(p_->diagnostic_get(p_->ctx, "beta", "legacy", 0, &d), 1);
  EXPECT_STREQ(d.related_package, "alpha");
  EXPECT_STREQ(d.related_feature, "speed");
  // An accepted edit empties the error text, but the collisions stay in the preview. The feature
  // record has room for one message and shows the first of the two.
  ASSERT_EQ(enable("alpha", "look"), 1) << error();
  EXPECT_EQ(error(), "");
  VantleLauncherCModFeature f;
  ASSERT_EQ(p_->feature_get(p_->ctx, 0, &f), 1);
  EXPECT_EQ(f.has_diagnostic, 1);
  EXPECT_EQ(f.diagnostic, collision);

  // A refused edit: the manager's text, the preview unchanged.
  EXPECT_EQ(p_->feature_set_option(p_->ctx, "alpha", "speed", "factor", "99"), 0);
  EXPECT_EQ(error(), "invalid feature option value");
  EXPECT_EQ(p_->diagnostic_count(p_->ctx, "alpha", "speed"), 2);

  // A resource of format folder naming a regular file.
  VantleLauncherCModResource r;
  ASSERT_EQ(p_->feature_resource_get(p_->ctx, "alpha", "look", 0, &r), 1);
  EXPECT_STREQ(r.status, "Not selected");
  fs::create_directories(dir_ / "art");
  ASSERT_EQ(p_->feature_resource_set_path(p_->ctx, "alpha", "look", "art", (dir_ / "art").c_str()), 1) << error();
  ASSERT_EQ(p_->feature_resource_get(p_->ctx, "alpha", "look", 0, &r), 1);
  EXPECT_EQ(r.path_ok, 1);
  EXPECT_STREQ(r.status, "Selected");
  // The folder is swapped for a file with no further call to the provider. The next read notices,
  // so the status comes from the disk at the time of the call and not from when the path was set.
  // The chosen path is still reported.
  fs::remove(dir_ / "art");
  write_text(dir_ / "art", "now a file");
  ASSERT_EQ(p_->feature_resource_get(p_->ctx, "alpha", "look", 0, &r), 1);
  EXPECT_EQ(r.path_ok, 0);
  EXPECT_STREQ(r.status, "Selected path is missing");
  EXPECT_EQ(r.path, (dir_ / "art").string());

  // Without the colliding package the commit goes through.
  ASSERT_EQ(enable("beta", "legacy", 0), 1) << error();
  ASSERT_EQ(p_->commit(p_->ctx, disc_.c_str()), 1) << error();
  EXPECT_EQ(p_->diagnostic_count(p_->ctx, "alpha", "speed"), 0);
  EXPECT_TRUE(state().committed.ok);

  // A netplay clear always succeeds and empties the error.
  EXPECT_EQ(p_->commit_netplay(p_->ctx, nullptr), 1);
  EXPECT_EQ(error(), "");
}

// The launcher installs a ZIP after a commit: the committed plan's package
// records are gone with the old catalog, and every slot still reads clean.
TEST_F(ModProvider, AnInstallAfterACommitLeavesEverySlotReadable) {
  ASSERT_EQ(enable("alpha", "speed"), 1) << error();
  ASSERT_EQ(p_->commit(p_->ctx, disc_.c_str()), 1) << error();
  // Taken after the commit, as the baseline for the walk after the install. It must be above zero,
  // because -1 would mean that the walk itself failed.
  const int before = mod_provider_walk(p_);
  ASSERT_GT(before, 0);
  const fs::path src = dir_ / "src.toml", zip = dir_ / "gamma.zip";
  write_text(src, "format_version = 6\nid = \"gamma\"\nversion = \"3.0.0\"\nname = \"G\"\n[[target]]\ngame_id = \"*\"\n"
                  "[[feature]]\nid = \"g\"\nname = \"G\"\n");
  // The second argument of z.write stores src.toml under the name manifest.toml at the top of the
  // archive. With -c, sys.argv[1] is the first argument after the script text.
  ASSERT_EQ(run_program({"python3", "-c",
                         "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z: z.write(sys.argv[2], "
                         "'manifest.toml')\n",
                         zip.string(), src.string()}),
            0);
  ASSERT_EQ(p_->install(p_->ctx, zip.c_str()), 1) << error();
  EXPECT_EQ(p_->package_count(p_->ctx), 3);
  EXPECT_EQ(mod_provider_walk(p_), before + 3) << "gamma, its version and its feature";
  // The new package must also be usable: its feature is enabled and a second commit replaces the
  // plan made before the install.
  ASSERT_EQ(enable("gamma", "g"), 1) << error();
  ASSERT_EQ(p_->commit(p_->ctx, disc_.c_str()), 1) << error();
  EXPECT_GT(mod_provider_walk(p_), before);
  EXPECT_EQ(p_->install(p_->ctx, (dir_ / "missing.zip").c_str()), 0);
  EXPECT_NE(error(), "");
}

// Null, negative, out-of-range and overlong arguments: 0, records untouched,
// the error text always readable.
TEST_F(ModProvider, BadArgumentsAreRefusedWithoutWritingARecord) {
  const std::string overlong(5000, 'x');
  // Three kinds of bad text: no pointer, 5000 characters, and a well-formed name that nothing here
  // uses.
  const char* const ids[] = {nullptr, overlong.c_str(), "absent"};
  // The union is as large as its largest record, so one buffer can serve every getter and one
  // sweep at the end covers them together.
  union Records {
    VantleLauncherCModPackage package;
    VantleLauncherCModVersion version;
    VantleLauncherCModOption option;
    VantleLauncherCModChoice choice;
    VantleLauncherCModFeature feature;
    VantleLauncherCModResource resource;
    VantleLauncherCModDiagnostic diagnostic;
  };
  struct {
    unsigned char bytes[sizeof(Records)];
  } rec;
  auto* r = reinterpret_cast<Records*>(rec.bytes);
  // A nonzero fill also exposes a refused call that merely clears the record.
  std::memset(rec.bytes, 0x5A, sizeof rec.bytes);
  const void* ctx = p_->ctx;
  void* c = const_cast<void*>(ctx);
  // The ids in these calls exist, so the index alone has to cause the refusal.
  for (int index : {-1, -100000, 1000000}) {
    EXPECT_EQ(p_->package_get(c, index, &r->package), 0);
    EXPECT_EQ(p_->feature_get(c, index, &r->feature), 0);
    EXPECT_EQ(p_->version_get(c, "alpha", index, &r->version), 0);
    EXPECT_EQ(p_->option_get(c, "alpha", index, &r->option), 0);
    EXPECT_EQ(p_->choice_get(c, "alpha", "palette", index, &r->choice), 0);
    EXPECT_EQ(p_->feature_option_get(c, "alpha", "look", index, &r->option), 0);
    EXPECT_EQ(p_->feature_choice_get(c, "alpha", "look", "palette", index, &r->choice), 0);
    EXPECT_EQ(p_->feature_resource_get(c, "alpha", "look", index, &r->resource), 0);
    EXPECT_EQ(p_->diagnostic_get(c, "alpha", "look", index, &r->diagnostic), 0);
  }
  EXPECT_EQ(p_->package_get(c, 0, nullptr), 0);
  EXPECT_EQ(p_->feature_get(c, 0, nullptr), 0);
  // Each call carries one bad argument beside valid ones, so no other argument can be what gets it
  // refused. For install the text is a path, and "absent" names a file that is not there.
  for (const char* id : ids) {
    // strlen must not see the null entry, hence the separate label.
    SCOPED_TRACE(id ? std::to_string(std::strlen(id)) : "null");
    EXPECT_EQ(p_->version_count(c, id), 0);
    EXPECT_EQ(p_->version_get(c, id, 0, &r->version), 0);
    EXPECT_EQ(p_->option_get(c, id, 0, &r->option), 0);
    EXPECT_EQ(p_->choice_get(c, id, "palette", 0, &r->choice), 0);
    EXPECT_EQ(p_->choice_get(c, "alpha", id, 0, &r->choice), 0);
    EXPECT_EQ(p_->feature_option_get(c, id, "look", 0, &r->option), 0);
    EXPECT_EQ(p_->feature_option_get(c, "alpha", id, 0, &r->option), 0);
    EXPECT_EQ(p_->feature_choice_get(c, "alpha", "look", id, 0, &r->choice), 0);
    EXPECT_EQ(p_->feature_resource_count(c, "alpha", id), 0);
    EXPECT_EQ(p_->feature_resource_get(c, id, "look", 0, &r->resource), 0);
    EXPECT_EQ(p_->diagnostic_count(c, id, "look"), 0);
    EXPECT_EQ(p_->diagnostic_get(c, "alpha", id, 0, &r->diagnostic), 0);
    EXPECT_EQ(p_->install(c, id), 0);
    EXPECT_EQ(p_->remove(c, id, "1.0.0"), 0);
    EXPECT_EQ(p_->enable(c, id, 1), 0);
    EXPECT_EQ(p_->select(c, "alpha", id), 0);
    EXPECT_EQ(p_->set_option(c, "alpha", id, "1"), 0);
    EXPECT_EQ(p_->feature_enable(c, "alpha", id, 1), 0);
    // Here the bad text is the value: "absent" is not an integer from 1 to 9.
    EXPECT_EQ(p_->feature_set_option(c, "alpha", "speed", "factor", id), 0);
    EXPECT_EQ(p_->feature_resource_set_path(c, "alpha", "look", id, "/"), 0);
    ASSERT_NE(p_->error(c), nullptr);
    EXPECT_NE(std::string(p_->error(c)), "");
  }
  // ASSERT stops at the first changed byte instead of reporting thousands.
  for (unsigned char b : rec.bytes) ASSERT_EQ(b, 0x5A) << "a refused call wrote a record";
  // Slots may be left null in the table, so a caller has to test these before calling.
  EXPECT_EQ(p_->archive_extension, nullptr);
  EXPECT_EQ(p_->invalid_package_count, nullptr);
  // Reading must not alter what is reported, so two walks in a row agree.
  EXPECT_EQ(mod_provider_walk(p_), mod_provider_walk(p_));
}

}  // namespace
}  // namespace TarnwheelV4
