// Plan resolution over catalogs laid out as real package folders: which
// packages take part, in which order, what they contribute and which
// problems fail the plan.
#include <gtest/gtest.h>

#include <functional>

#include "mods/mod_feature_rules.h"
#include "mods/mod_function_entry.h"
#include "mods/mod_plan.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// Sixty-four characters, the length of a SHA-256 written in hex. any_target() puts this string in
// the manifest and resolve() passes it as the image digest, so the two must stay equal or the
// packages built here stop matching.
const std::string kDisc(64, 'd');

// Gives the top-level keys. In TOML a key written after a table heading belongs to that table, so
// this text has to come first, and extra top-level keys such as resolver or conflicts go straight
// after it, before any_target().
std::string header(const std::string& id, const std::string& version = "1.0.0") {
  return "format_version = 6\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
         "\"\n";
}

// The game id is a wildcard but the digest is not, so a package with this target still depends on
// the image digest that resolve() hands over.
std::string any_target() { return "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + kDisc + "\"\n"; }

// Being on by default lets a package take part with no selection made by the test. Passing false
// gives a package that is installed but has nothing enabled.
std::string feature(const std::string& id, bool on = true) {
  return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " +
         (on ? "true" : "false") + "\n";
}

std::string depends(const std::string& id, const std::string& version = "*") {
  return "[[dependency]]\nid = \"" + id + "\"\nversion = \"" + version + "\"\n";
}

// Holds a package folder tree and the manager that reads it. The calls go in order: payload() and
// put() write the files, scan() loads them into the catalog, a test may then edit the catalog or
// the selections, and resolve() builds the plan. Files written after scan() do not change the
// loaded manifests until the next scan.
class Catalog {
 public:
  Catalog() : manager(dir_.path()) {}
  fs::path folder(const std::string& id, const std::string& version = "1.0.0") const {
    return dir_ / "installed" / id / version;
  }
  // Two versions of one id lie side by side, each in its own folder with its own manifest, so the
  // version argument has to agree with the one given to header().
  void put(const std::string& id, const std::string& text, const std::string& version = "1.0.0") {
    fs::create_directories(folder(id, version));
    tw_test::write_text(folder(id, version) / "manifest.toml", text);
  }
  // A payload file in the package folder and its digest.
  std::string payload(const std::string& id, const std::string& name, const std::string& bytes) {
    // Called before put() in the tests, because the manifest text needs the digest returned here,
    // so the package folder may not exist yet. The file lands in the 1.0.0 folder.
    fs::create_directories(folder(id));
    tw_test::write_text(folder(id) / name, bytes);
    return fingerprint_text(bytes);
  }
  // ASSERT_TRUE returns from the function it stands in, which is why this returns void. A failure
  // here ends scan(), not the test that called it.
  void scan() {
    std::string error;
    ASSERT_TRUE(manager.scan(&error)) << error;
    // A manifest the reader refuses would otherwise show up later as a package that is merely
    // absent from the plan. The message calls front() after the check has failed, when the list
    // has an entry.
    ASSERT_TRUE(manager.ignored_manifests.empty()) << manager.ignored_manifests.front();
  }
  // An empty exe stands for an executable whose digest is unknown. A target that asks for an
  // executable digest cannot match then.
  ModResolution resolve(const std::string& exe = "") const { return manager.resolve("SLUS-00001", exe, kDisc); }

  // Must stay above manager: members are built in the order they are declared, and the constructor
  // passes dir_.path() to the manager.
  tw_test::TempDir dir_;
  ModPackageManager manager;
};

// The file is named relative to the package folder and sha must be the digest of its bytes, as
// payload() returns it. The order is signed, so an overlay can be placed before those with order
// 0.
std::string overlay(const std::string& feature, uint64_t offset, const std::string& file,
                    const std::string& sha, int64_t order) {
  return "[[overlay]]\nfeature = \"" + feature + "\"\ntarget = \"disc_user\"\noffset = " +
         std::to_string(offset) + "\nfile = \"" + file + "\"\nsha256 = \"" + sha +
         "\"\norder = " + std::to_string(order) + "\n";
}

// Keeps the order of the plan, so a comparison checks the dependency order as well as which
// packages take part.
std::vector<std::string> package_ids(const ModResolution& plan) {
  std::vector<std::string> ids;
  for (const ModPackage* p : plan.packages) ids.push_back(p->id);
  return ids;
}

TEST(ModResolve, Table) {
  // The built-in resolver "failer" reports nothing of its own and fails.
  mod_clear_builtin_resolvers_for_tests();
  // Returns false without adding to the error list, so a message seen in the plan must come from
  // the manager and not from the resolver.
  ASSERT_TRUE(mod_register_builtin_resolver(
      "failer", [](const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                   std::vector<ModResolution::Write>&, std::vector<std::string>&) { return false; }));
  const struct {
    std::string name;
    std::function<void(Catalog&)> lay_out;  // after the first scan: edits
    // Runs between the scan and resolve(), while lay_out runs before the scan. This is where a row
    // changes the loaded catalog, the selections or the files on disk.
    std::function<void(Catalog&)> edit;
    bool ok;
    // The full list in the expected order. An entry that starts with '*' stands for a single error
    // of which just the beginning is compared.
    std::vector<std::string> errors;
    std::vector<std::string> packages;
    // Further checks on the plan, or null when a row has none.
    std::function<void(const ModResolution&)> more;
  } cases[] = {
      {"nothing installed", [](Catalog&) {}, [](Catalog&) {}, true, {}, {}, nullptr},
      {"a selection for an id not in the catalog is ignored",
       [](Catalog& c) { c.put("a", header("a") + any_target() + feature("f")); },
       [](Catalog& c) { c.manager.selections["ghost"].version = "1.0.0"; }, true, {}, {"a"}, nullptr},
      {"a removed selected version",
       [](Catalog& c) {
         c.put("a", header("a") + any_target() + feature("f"));
         c.put("a", header("a", "2.0.0") + any_target() + feature("f"), "2.0.0");
       },
       [](Catalog& c) {
         // The choice of 2.0.0 is saved, its folder is deleted, and the state is loaded again over
         // a fresh scan. That leaves a selection whose version the catalog lacks. Version 1.0.0 is
         // still installed, but the plan fails instead of falling back to it.
         std::string e;
         ASSERT_TRUE(c.manager.select_version("a", "2.0.0", &e)) << e;
         ASSERT_TRUE(c.manager.save_state(&e)) << e;
         fs::remove_all(c.folder("a", "2.0.0"));
         c.scan();
         ASSERT_TRUE(c.manager.load_state(&e)) << e;
       },
       false, {"selected package/version is not installed: a"}, {}, nullptr},
      // The reader refuses a manifest without targets; a catalog entry can still lack them.
      {"no targets", [](Catalog& c) { c.put("a", header("a") + any_target() + feature("f")); },
       [](Catalog& c) { c.manager.catalog["a"]["1.0.0"].targets.clear(); }, false,
       {"package does not target this game/image: a"}, {}, nullptr},
      {"no targets but nothing enabled", [](Catalog& c) { c.put("a", header("a") + any_target() + feature("f", false)); },
       [](Catalog& c) { c.manager.catalog["a"]["1.0.0"].targets.clear(); }, true, {}, {}, nullptr},
      {"an executable digest while exe_sha256 is empty",
       [](Catalog& c) {
         // This target names an executable digest and no disc digest. Since resolve() passes an
         // empty exe, the row shows that an unknown digest counts as a mismatch and not as a
         // wildcard.
         c.put("a", header("a") + "[[target]]\ngame_id = \"*\"\nexe_sha256 = \"" + std::string(64, 'e') +
                        "\"\n" + feature("f"));
       },
       [](Catalog&) {}, false, {"package does not target this game/image: a"}, {}, nullptr},
      {"another game id",
       [](Catalog& c) { c.put("a", header("a") + "[[target]]\ngame_id = \"SLES-1\"\n" + feature("f")); },
       [](Catalog&) {}, false, {"package does not target this game/image: a"}, {}, nullptr},
      {"a and b need each other",
       [](Catalog& c) {
         // The loop is reported once, under a, and not once for each package in it.
         c.put("a", header("a") + any_target() + depends("b") + feature("f"));
         c.put("b", header("b") + any_target() + depends("a") + feature("f"));
       },
       [](Catalog&) {}, false, {"dependency cycle includes a"}, {}, nullptr},
      {"dependency order, ties by id",
       [](Catalog& c) {
         // Visiting packages by id and placing dependencies first gives z, a, b: a comes up first
         // and pulls in z, then b follows. Taking the smallest id that is ready at each step would
         // give b, z, a instead.
         c.put("a", header("a") + any_target() + depends("z") + feature("f"));
         c.put("b", header("b") + any_target() + feature("f"));
         c.put("z", header("z") + any_target() + feature("f"));
       },
       [](Catalog&) {}, true, {}, {"z", "a", "b"}, nullptr},
      {"dependency missing, too old, and a conflict",
       [](Catalog& c) {
         // Three problems in one package show that checking goes on after the first. Installed b
         // is 1.0.0 and so below 2.0.0, gone is not installed, and b is also a declared conflict.
         // The dependency messages come first although conflicts stands earlier in the manifest.
         c.put("a", header("a") + "conflicts = [\"b\"]\n" + any_target() + depends("b", ">=2.0.0") +
                        depends("gone") + feature("f"));
         c.put("b", header("b") + any_target() + feature("f"));
       },
       [](Catalog&) {}, false,
       {"a requires b >=2.0.0", "a requires enabled package gone", "a conflicts with b"}, {}, nullptr},
      {"a built-in resolver fails alone",
       [](Catalog& c) { c.put("b", header("b") + "resolver = \"builtin:failer\"\n" + any_target() + feature("f")); },
       [](Catalog&) {}, false, {"b: built-in resolver failed"}, {}, nullptr},
      {"a built-in resolver failing after an earlier error adds nothing",
       [](Catalog& c) {
         // The missing plugin of a puts an error in the plan first. When the resolver of b then
         // returns false, the general failure message is left out, so the list still holds one
         // entry.
         c.put("a", header("a") + any_target() + feature("f") +
                        "[[plugin]]\nfeature = \"f\"\nid = \"not.registered\"\n");
         c.put("b", header("b") + "resolver = \"builtin:failer\"\n" + any_target() + feature("f"));
       },
       [](Catalog&) {}, false, {"a/f: trusted plugin is unavailable: not.registered"}, {}, nullptr},
      {"an unregistered built-in resolver",
       [](Catalog& c) { c.put("b", header("b") + "resolver = \"builtin:nobody\"\n" + any_target() + feature("f")); },
       [](Catalog&) {}, false, {"b: built-in resolver is unavailable: nobody"}, {}, nullptr},
      {"overlay orders 5, -1, 5",
       [](Catalog& c) {
         // The payloads are written first because the manifest quotes their digests. Each overlay
         // has its own offset, which the checks below use to tell them apart.
         const std::string s1 = c.payload("a", "one.bin", "1111"), s2 = c.payload("a", "two.bin", "2222"),
                           s3 = c.payload("a", "three.bin", "3333");
         c.put("a", header("a") + any_target() + feature("f") + overlay("f", 0, "one.bin", s1, 5) +
                        overlay("f", 100, "two.bin", s2, -1) + overlay("f", 200, "three.bin", s3, 5));
       },
       [](Catalog&) {}, true, {}, {"a"},
       [](const ModResolution& plan) {
         // Lower orders come first: -1 at offset 100, then the two with order 5. Those keep 0
         // before 200, as they stand in the manifest.
         ASSERT_EQ(plan.overlays.size(), 3u);
         EXPECT_EQ(plan.overlays[0].offset, 100u);
         EXPECT_EQ(plan.overlays[1].offset, 0u);
         EXPECT_EQ(plan.overlays[2].offset, 200u);
         // The plan carries the bytes of the file themselves, four '1' characters, and not just
         // its name.
         EXPECT_EQ(plan.overlays[1].payload, ModBytes({'1', '1', '1', '1'}));
         EXPECT_EQ(plan.overlays[0].package, "a");
         EXPECT_EQ(plan.overlays[0].feature, "f");
       }},
      {"a payload edited after install",
       [](Catalog& c) {
         // The digest covers 1111 and the edit then stores 1112. The length is unchanged, so the
         // digest is what gives the edit away.
         const std::string s = c.payload("a", "one.bin", "1111");
         c.put("a", header("a") + any_target() + feature("f") + overlay("f", 0, "one.bin", s, 0));
       },
       [](Catalog& c) { tw_test::write_text(c.folder("a") / "one.bin", "1112"); }, false,
       {"a/f: overlay payload changed after installation"}, {}, nullptr},
      {"a payload removed after install",
       [](Catalog& c) {
         const std::string s = c.payload("a", "one.bin", "1111");
         c.put("a", header("a") + any_target() + feature("f") + overlay("f", 0, "one.bin", s, 0));
       },
       [](Catalog& c) { fs::remove(c.folder("a") / "one.bin"); }, false,
       {"*a/f: cannot open "}, {}, nullptr},
      {"optional resource without a path",
       [](Catalog& c) {
         // Without required = true, a resource nobody chose is left out of the plan and is no
         // error.
         c.put("a", header("a") + any_target() + feature("f") +
                        "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"file\"\n");
       },
       [](Catalog&) {}, true, {}, {"a"}, [](const ModResolution& plan) { EXPECT_TRUE(plan.resources.empty()); }},
      {"required resource without a path",
       [](Catalog& c) {
         c.put("a", header("a") + any_target() + feature("f") +
                        "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"file\"\nrequired = true\n");
       },
       [](Catalog&) {}, false, {"a/f: required resource not selected: r"}, {}, nullptr},
      {"required resource chosen",
       [](Catalog& c) {
         c.put("a", header("a") + any_target() + feature("f") +
                        "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"file\"\nrequired = true\n");
       },
       [](Catalog& c) {
         // The chosen file lies outside the package folder, and the choice is kept by the manager,
         // so no second scan is needed before resolve().
         tw_test::write_text(c.dir_ / "pick.bin", "x");
         std::string e;
         ASSERT_TRUE(c.manager.set_feature_resource_path("a", "f", "r", c.dir_ / "pick.bin", &e)) << e;
       },
       true, {}, {"a"},
       [](const ModResolution& plan) {
         ASSERT_EQ(plan.resources.size(), 1u);
         EXPECT_EQ(plan.resources[0].id, "r");
         EXPECT_EQ(plan.resources[0].path.filename(), "pick.bin");
       }},
      {"a failed plan keeps its diagnostics and nothing else",
       [](Catalog& c) {
         // Address 65536 is 0x10000. Package a writes 01 02 there and b writes 01 03, so they
         // agree on the first byte and differ on the second. The collision is reported as
         // 0x10001-0x10002, with the end not included: equal bytes do not collide.
         const std::string patch = "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 65536\nexpected = \"0000\"\nreplace = \"";
         c.put("a", header("a") + any_target() + feature("f") + patch + "0102\"\n");
         c.put("b", header("b") + any_target() + feature("f") + patch + "0103\"\n");
         // Package c is sound by itself. It gives the plan an overlay to drop, so the empty list
         // checked below means something.
         const std::string s = c.payload("c", "one.bin", "1111");
         c.put("c", header("c") + any_target() + feature("f") + overlay("f", 0, "one.bin", s, 0));
       },
       [](Catalog&) {}, false, {"b/f collides at main_exe:0x10001-0x10002 with a/f"}, {},
       [](const ModResolution& plan) {
         EXPECT_TRUE(plan.writes.empty());
         EXPECT_TRUE(plan.overlays.empty());
         EXPECT_TRUE(plan.fingerprint.empty());
         ASSERT_EQ(plan.diagnostics.size(), 1u);
         EXPECT_EQ(plan.diagnostics[0].resource, "main_exe:0x10001-0x10002");
         // The later package in plan order is named as the one that collides, and the earlier one
         // as related.
         EXPECT_EQ(plan.diagnostics[0].package, "b");
         EXPECT_EQ(plan.diagnostics[0].related_package, "a");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and manager for each row, so no selection or package carries over.
    Catalog catalog;
    c.lay_out(catalog);
    catalog.scan();
    c.edit(catalog);
    const ModResolution plan = catalog.resolve();
    EXPECT_EQ(plan.ok, c.ok);
    if (!c.errors.empty() && c.errors[0][0] == '*') {
      ASSERT_EQ(plan.errors.size(), 1u);
      // rfind with position 0 can match just at the start, which makes this a starts-with test.
      // substr(1) drops the '*' mark.
      EXPECT_EQ(plan.errors[0].rfind(c.errors[0].substr(1), 0), 0u) << plan.errors[0];
    } else {
      EXPECT_EQ(plan.errors, c.errors);
    }
    EXPECT_EQ(package_ids(plan), c.packages);
    // A good plan has a fingerprint of 64 characters even when it holds no packages, as in the
    // first row. A failed plan has none.
    EXPECT_EQ(plan.fingerprint.size(), c.ok ? 64u : 0u);
    if (c.more) c.more(plan);
  }
  // The resolvers are registered outside the catalog, so they would stay for later tests.
  mod_clear_builtin_resolvers_for_tests();
}

// A resolver registered by the test that emits malformed writes: each gives
// the invalid-write message and the plan applies nothing.
TEST(ModResolve, ResolverEmittingInvalidWrites) {
  using Write = ModResolution::Write;
  // Each row breaks one rule. A write has a guard that is not empty, and either a replacement of
  // the same length or a list of fields inside the guard, in rising order, not empty and not
  // overlapping. With a guard of 3 bytes, a field of 2 bytes at 2 would end at 4. Fields of 2
  // bytes at 0 and 1 byte at 1 share byte 1.
  const struct {
    std::string name;
    Write write;
  } cases[] = {
      {"empty guard", {ModPatchTarget::main_exe, 0x100, {}, {}, {}, "", ""}},
      {"short replacement", {ModPatchTarget::main_exe, 0x100, {1, 2}, {3}, {}, "", ""}},
      {"replacement and fields", {ModPatchTarget::main_exe, 0x100, {1, 2}, {3, 4}, {{0, {9}}}, "", ""}},
      {"empty field", {ModPatchTarget::main_exe, 0x100, {1, 2}, {}, {{0, {}}}, "", ""}},
      {"fields overlapping", {ModPatchTarget::disc_user, 0, {1, 2, 3}, {}, {{0, {7, 7}}, {1, {8}}}, "", ""}},
      {"fields out of order", {ModPatchTarget::disc_user, 0, {1, 2, 3}, {}, {{2, {7}}, {0, {8}}}, "", ""}},
      {"field outside the guard", {ModPatchTarget::disc_raw, 0, {1, 2, 3}, {}, {{2, {7, 7}}}, "", ""}},
      {"field offset past the guard", {ModPatchTarget::disc_raw, 0, {1, 2, 3}, {}, {{4, {7}}}, "", ""}},
      {"guard wrapping the address space", {ModPatchTarget::disc_raw, ~0ull, {1, 2}, {3, 4}, {}, "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row registers its own emitter under the same name, so the one from the row before has
    // to go first.
    mod_clear_builtin_resolvers_for_tests();
    const Write bad = c.write;
    ASSERT_TRUE(mod_register_builtin_resolver(
        "emitter", [bad](const ModPackage& p, const ModSelection&, const ModBuiltinResolverContext& ctx,
                         std::vector<Write>& writes, std::vector<std::string>&) {
          // The package being resolved is itself in the active set its resolver is given.
          EXPECT_EQ(ctx.active.count("b"), 1u);
          // A valid write goes in ahead of the bad one. The empty list checked below then shows
          // that one bad write discards the good ones too.
          Write good{ModPatchTarget::main_exe, 0x200, {0}, {1}, {}, p.id, "f"};
          writes.push_back(good);
          Write w = bad;
          // The error text names package and feature, so they are filled in here; the rows leave
          // them empty.
          w.package = p.id;
          w.feature = "f";
          writes.push_back(w);
          // Reporting success means the failure must come from the check of the emitted writes,
          // not from the resolver's result.
          return true;
        }));
    Catalog catalog;
    catalog.put("b", header("b") + "resolver = \"builtin:emitter\"\n" + any_target() + feature("f"));
    catalog.scan();
    const ModResolution plan = catalog.resolve();
    EXPECT_FALSE(plan.ok);
    EXPECT_EQ(plan.errors, std::vector<std::string>{"b/f: resolver emitted invalid write"});
    EXPECT_TRUE(plan.writes.empty());
    EXPECT_TRUE(plan.diagnostics.empty());
  }
  mod_clear_builtin_resolvers_for_tests();
}

TEST(ModResolve, SameSelectionSamePlanAndCopiesAreDeep) {
  Catalog catalog;
  const std::string s = catalog.payload("a", "one.bin", "1111");
  // One overlay and one patch, so that neither comparison below is between two empty lists.
  catalog.put("a", header("a") + any_target() + feature("f") + overlay("f", 0, "one.bin", s, 0) +
                       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 8\nexpected = \"00\"\nreplace = \"01\"\n");
  catalog.scan();
  const ModResolution one = catalog.resolve();
  ASSERT_TRUE(one.ok) << (one.errors.empty() ? "" : one.errors[0]);
  const ModResolution two = catalog.resolve();
  EXPECT_EQ(one.fingerprint, two.fingerprint);
  EXPECT_EQ(one.writes, two.writes);
  EXPECT_EQ(one.overlays, two.overlays);
  // These are pointers, so equality means both plans refer to the same package objects.
  EXPECT_EQ(one.packages, two.packages);

  // The copy is taken from a heap object that is then destroyed. A copy that still pointed into
  // its source would now read freed memory, while one stays alive for the comparison.
  auto source = std::make_unique<ModResolution>(one);
  const ModResolution copy = *source;
  source.reset();
  EXPECT_EQ(copy.overlays, one.overlays);
  EXPECT_EQ(copy.writes, one.writes);
  ASSERT_EQ(copy.packages.size(), 1u);
  // Packages are the exception to the deep copy: the plan points at the entry the manager holds,
  // so the manager must outlive the plan.
  EXPECT_EQ(copy.packages[0], catalog.manager.selected_package("a"));
}

}  // namespace
}  // namespace TarnwheelV4
