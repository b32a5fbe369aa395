// The package records and the manager's queries over an in-memory catalog.
#include <gtest/gtest.h>

#include <optional>

#include "mods/mod_packages.h"

namespace TarnwheelV4 {
namespace {

// The builders further down set only a few fields and leave the rest at these values, so a changed
// default also changes what the query tests feed the manager.
TEST(ModRecords, Defaults) {
  const ModPackage p;
  EXPECT_EQ(p.format_version, 0);
  EXPECT_TRUE(p.id.empty() && p.version.empty() && p.name.empty());
  EXPECT_EQ(p.resolver, "declarative");
  EXPECT_EQ(p.save_compatibility, "shared");
  EXPECT_EQ(p.channel, ModChannel::stable);
  EXPECT_EQ(p.origin, ModPackageOrigin::installed);
  EXPECT_TRUE(p.root.empty());
  EXPECT_TRUE(p.author_links.empty() && p.targets.empty() && p.dependencies.empty() &&
              p.conflicts.empty() && p.features.empty() && p.options.empty() &&
              p.constraints.empty() && p.patches.empty() && p.overlays.empty() &&
              p.plugins.empty() && p.resources.empty() && p.derived_discs.empty());

  // The group has a visible name here while an option's group starts empty. The OR of the three
  // flags is false only when none of them is set.
  const ModFeature f;
  EXPECT_EQ(f.group, "General");
  EXPECT_EQ(f.channel, ModChannel::stable);
  EXPECT_FALSE(f.default_enabled || f.hidden || f.legacy);

  const ModOption o;
  EXPECT_EQ(o.type, ModOptionType::boolean);
  EXPECT_EQ(o.step, 1);
  EXPECT_TRUE(o.group.empty());
  EXPECT_EQ(ModDerivedDisc{}.kind, "vcdiff");
  EXPECT_EQ(ModOverlay{}.target, ModPatchTarget::disc_raw);
  EXPECT_EQ(ModPatch{}.target, ModPatchTarget::main_exe);

  // Enumerations are 32-bit with the fixed numbers files and peers use.
  static_assert(sizeof(ModChannel) == 4 && sizeof(ModValueEncoding) == 4);
  // These are compile-time checks on the numbers themselves, so an enumerator inserted ahead of
  // one of them breaks the build instead of shifting stored values.
  static_assert(static_cast<int>(ModValueEncoding::mips_lui_ori_u32) == 3);
  static_assert(static_cast<int>(ModIntegerPredicateOp::ge) == 5);
  static_assert(static_cast<int>(ModPatchTarget::disc_user) == 2);
}

// Edits the copy at three depths: a struct in a vector in a vector, a byte vector, and a map. The
// source must keep its old values, and the final inequality shows that comparison reaches into at
// least one of the nested members.
TEST(ModRecords, CopyIsDeep) {
  ModPackage source;
  ModOption option;
  option.type = ModOptionType::choice;
  option.choices = {{"a", "Alpha"}};
  source.options.push_back(option);
  ModPatch patch;
  patch.expected = {1, 2};
  patch.replace = {3, 4};
  patch.conditions = {{"mode", "fast"}};
  source.patches.push_back(patch);

  ModPackage copy = source;
  EXPECT_EQ(copy, source);
  copy.options[0].choices[0].label = "Changed";
  copy.patches[0].replace[1] = 9;
  copy.patches[0].conditions["mode"] = "slow";
  EXPECT_EQ(source.options[0].choices[0].label, "Alpha");
  EXPECT_EQ(source.patches[0].replace, (ModBytes{3, 4}));
  EXPECT_EQ(source.patches[0].conditions.at("mode"), "fast");
  EXPECT_NE(copy, source);
}

// Keys compare as text, so "1.10.0" comes before "1.9.0" because '1' sorts before '9'. The last
// key of the map is therefore not the highest version, and picking one needs a version comparison
// of its own.
TEST(ModRecords, CatalogListsVersionsInByteOrder) {
  ModCatalog catalog;
  for (const char* v : {"1.9.0", "2.0.0-beta", "1.10.0"}) catalog["pkg"][v].version = v;
  std::vector<std::string> order;
  for (const auto& [key, package] : catalog["pkg"]) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"1.10.0", "1.9.0", "2.0.0-beta"}));
}

// The root stays empty, so a package built here has no files behind it and is good only for
// queries over memory.
ModPackage make_package(const std::string& id, const std::string& version) {
  ModPackage p;
  p.id = id;
  p.version = version;
  p.name = id;
  return p;
}

ModFeature make_feature(const std::string& id, bool default_enabled, bool legacy = false) {
  ModFeature f;
  f.id = id;
  f.name = id;
  f.default_enabled = default_enabled;
  f.legacy = legacy;
  return f;
}

// The range ends at 100 and the minimum keeps its default. The default value is text, as stored
// values are, whatever the option's type.
ModOption make_option(const std::string& feature, const std::string& id,
                      const std::string& default_value) {
  ModOption o;
  o.feature = feature;
  o.id = id;
  o.type = ModOptionType::integer;
  o.default_value = default_value;
  o.max = 100;
  return o;
}

// One manager holding every shape of package the queries meet.
ModPackageManager make_manager() {
  // The directory need not exist: the catalog and the selections are filled by hand and nothing is
  // scanned.
  ModPackageManager m("/mods");
  // std::move is only a cast here. The strings leave p in the assignment itself, after both
  // subscripts have read them, so the keys are intact. The lambda takes its package by value,
  // which leaves a caller's variable whole.
  auto add = [&m](ModPackage p) { m.catalog[p.id][p.version] = std::move(p); };
  for (const char* v : {"1.9.0", "1.10.0"}) add(make_package("semver-order", v));
  // As text the release is a prefix of the candidate and sorts first, yet the table expects 2.0.0:
  // a release outranks its own prerelease.
  for (const char* v : {"2.0.0-rc.1", "2.0.0"}) add(make_package("prerelease", v));
  // Both spell the same three numbers. The table expects "01.2.3", the first of the two in byte
  // order.
  for (const char* v : {"1.2.3", "01.2.3"}) add(make_package("leading-zero", v));
  // The bare subscript creates the id with an empty version map, the case where selected_package
  // has nothing to pick and must return null.
  m.catalog["no-versions"];

  // The selection names 3.0.0 while the catalog holds only 1.0.0. The table expects no package at
  // all, so a named version that is absent does not fall back to one that is present, and the
  // feature's true default does not count either.
  ModPackage absent = make_package("absent-version", "1.0.0");
  absent.features = {make_feature("f", true)};
  absent.options = {make_option("f", "n", "0")};
  add(absent);
  m.selections["absent-version"].version = "3.0.0";

  // Legacy packages: their switch and values are package-level; the legacy
  // feature's own default does not count.
  ModPackage legacy = make_package("legacy-off", "1.0.0");
  // On by default, while legacy-off gets no selection: a lookup that used the feature's default
  // would report it enabled and fail the table.
  legacy.features = {make_feature("legacy", true, true)};
  legacy.options = {make_option("legacy", "speed", "1")};
  legacy.resources = {{"legacy", "dir", "", "", "", "", "folder", false}};
  add(legacy);
  // Only the id changes, so both packages share the same feature, option and resource, and their
  // rows differ through the selection alone.
  legacy.id = "legacy-on";
  add(legacy);
  // The speed is stored at both levels, 3 for the package and 9 under the feature, and the table
  // expects 3. The path stored under the feature is likewise expected to be ignored.
  ModSelection& on = m.selections["legacy-on"];
  on.enabled = true;
  on.values["speed"] = "3";
  on.features["legacy"].values["speed"] = "9";
  on.features["legacy"].resources["dir"] = "/stored/path";

  ModPackage feat = make_package("feat", "1.0.0");
  feat.features = {make_feature("a", true), make_feature("b", true), make_feature("c", true),
                   make_feature("d", false)};
  feat.options = {make_option("a", "n", "0"), make_option("c", "m", "1")};
  add(feat);
  ModSelection& fs = m.selections["feat"];
  // The second flag tells whether the first one counts. b is {false, true} and reads as disabled
  // against its true default; c is {false, false} and falls back to its default, enabled; d is
  // {true, true} and is on against a false default. The values and paths that follow apply in
  // either case, as c's "5" shows.
  fs.features["b"] = {false, true, {}, {}};
  fs.features["c"] = {false, false, {{"m", "5"}}, {}};
  fs.features["d"] = {true, true, {}, {{"dir", "/chosen/dir"}}};
  // No option "unchecked" is declared and the text is no integer, yet the query returns it as
  // stored. The subscript also creates a selection for a with its switch unset, so a stays at its
  // default.
  fs.features["a"].values["unchecked"] = "not-a-number";
  return m;
}

// Runs the five queries for one package, feature and key per row. The manager is const, so a query
// that needed to change it would not compile. An option's value does not depend on the switch:
// legacy-off is disabled and still answers "1".
TEST(ModPackageManagerQueries, Table) {
  const ModPackageManager m = make_manager();
  const struct {
    std::string package, feature, key;
    std::optional<std::string> version;  // selected version, none when absent
    bool feature_found;
    bool enabled;
    std::string value;  // feature_option_value(package, feature, key)
    std::string path;   // feature_resource_path(package, feature, key)
  } cases[] = {
      {"semver-order", "x", "o", "1.10.0", false, false, "", ""},
      {"prerelease", "x", "o", "2.0.0", false, false, "", ""},
      {"leading-zero", "x", "o", "01.2.3", false, false, "", ""},
      {"no-versions", "x", "o", std::nullopt, false, false, "", ""},
      {"absent-version", "f", "n", std::nullopt, false, false, "", ""},
      {"unknown", "f", "n", std::nullopt, false, false, "", ""},
      {"legacy-off", "legacy", "speed", "1.0.0", true, false, "1", ""},
      {"legacy-on", "legacy", "speed", "1.0.0", true, true, "3", ""},
      {"legacy-on", "legacy", "dir", "1.0.0", true, true, "", ""},
      {"feat", "a", "n", "1.0.0", true, true, "0", ""},
      {"feat", "a", "missing", "1.0.0", true, true, "", ""},
      {"feat", "a", "unchecked", "1.0.0", true, true, "not-a-number", ""},
      {"feat", "b", "n", "1.0.0", true, false, "", ""},
      {"feat", "c", "m", "1.0.0", true, true, "5", ""},
      {"feat", "d", "dir", "1.0.0", true, true, "", "/chosen/dir"},
      {"feat", "d", "other", "1.0.0", true, true, "", ""},
      {"feat", "zz", "n", "1.0.0", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.package + "/" + c.feature + "/" + c.key);
    const ModPackage* p = m.selected_package(c.package);
    // This has to stop the test, because the next step dereferences the expected version, which is
    // empty in the rows without a package.
    ASSERT_EQ(p != nullptr, c.version.has_value());
    if (p) {
      EXPECT_EQ(p->version, *c.version);
    }
    const ModFeature* f = m.selected_feature(c.package, c.feature);
    EXPECT_EQ(f != nullptr, c.feature_found);
    if (f) {
      EXPECT_EQ(f->id, c.feature);
    }
    EXPECT_EQ(m.feature_enabled(c.package, c.feature), c.enabled);
    // An unknown package, feature or key gives an empty string or path instead of an error, so a
    // caller cannot tell a missing option from an empty value by this result.
    EXPECT_EQ(m.feature_option_value(c.package, c.feature, c.key), c.value);
    EXPECT_EQ(m.feature_resource_path(c.package, c.feature, c.key).string(), c.path);
  }
  // Queries never add a selection.
  EXPECT_EQ(m.selections.count("unknown"), 0u);
  // One of these ids was found by the queries and the other was not; neither outcome may leave an
  // entry behind.
  EXPECT_EQ(m.selections.count("semver-order"), 0u);
}

TEST(ModPackageManagerQueries, EmptySelectionEqualsNone) {
  // Two managers built separately, so that the selections added to one cannot reach the other.
  ModPackageManager with = make_manager();
  const ModPackageManager without = make_manager();
  with.selections["semver-order"] = ModSelection{};
  with.selections["legacy-off"] = ModSelection{};
  for (const char* id : {"semver-order", "legacy-off"}) {
    EXPECT_EQ(with.selected_package(id)->version, without.selected_package(id)->version);
    EXPECT_EQ(with.feature_enabled(id, "legacy"), without.feature_enabled(id, "legacy"));
    EXPECT_EQ(with.feature_option_value(id, "legacy", "speed"),
              without.feature_option_value(id, "legacy", "speed"));
  }
  // A named version that is present is taken as is, even when not highest.
  with.selections["semver-order"].version = "1.9.0";
  EXPECT_EQ(with.selected_package("semver-order")->version, "1.9.0");
}

// The root is kept as given even though no such directory exists, and the three containers start
// empty.
TEST(ModPackageManagerQueries, ConstructorTouchesNothing) {
  const ModPackageManager m("/no/such/root");
  EXPECT_EQ(m.root, "/no/such/root");
  EXPECT_TRUE(m.catalog.empty() && m.selections.empty() && m.ignored_manifests.empty());
  EXPECT_TRUE(ModPackageManager().root.empty());
}

// An option is found by feature and id together: the first "o" belongs to g and is passed over for
// the one under f with value 2. Among duplicates the first wins, names are case-sensitive, and a
// miss gives null.
TEST(ModPackageManagerQueries, Lookups) {
  ModPackage p = make_package("p", "1.0.0");
  p.features = {make_feature("f", false), make_feature("f", true)};
  p.options = {make_option("g", "o", "1"), make_option("f", "o", "2"), make_option("f", "o", "3")};
  EXPECT_FALSE(find_feature(p, "f")->default_enabled);  // the first of two
  EXPECT_EQ(find_feature(p, "F"), nullptr);
  EXPECT_EQ(find_option(p, "f", "o")->default_value, "2");
  EXPECT_EQ(find_option(p, "h", "o"), nullptr);
}

TEST(ModChannelNames, Table) {
  const struct {
    std::string text;
    bool ok;
    ModChannel channel;
  } cases[] = {
      {"stable", true, ModChannel::stable},
      {"experimental", true, ModChannel::experimental},
      {"developer", true, ModChannel::developer},
      {"Stable", false, ModChannel::experimental},
      {" stable", false, ModChannel::experimental},
      {"", false, ModChannel::experimental},
  };
  for (const auto& c : cases) {
    // Starting from experimental shows two things: a parsed "stable" was really written, and a
    // refused name leaves the variable alone instead of resetting it to stable.
    ModChannel channel = ModChannel::experimental;
    EXPECT_EQ(mod_channel_from_name(c.text, channel), c.ok) << c.text;
    EXPECT_EQ(channel, c.channel) << c.text;
    if (c.ok) {
      EXPECT_EQ(mod_channel_name(channel), c.text);
    }
  }
  // A number outside the enumeration still yields a printable name.
  EXPECT_STREQ(mod_channel_name(static_cast<ModChannel>(9)), "stable");
}

}  // namespace
}  // namespace TarnwheelV4
