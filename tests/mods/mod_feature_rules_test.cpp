// Feature states, conditions, constraints, version requirements and digest
// texts over a package version and the player's selection.
#include "mods/mod_feature_rules.h"

#include <gtest/gtest.h>

#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

ModFeature feature(const std::string& id, const std::string& name, bool default_enabled) {
  ModFeature f;
  f.id = id;
  f.name = name;
  f.default_enabled = default_enabled;
  return f;
}

ModOption option(const std::string& feature, const std::string& id, const std::string& label,
                 const std::string& default_value) {
  ModOption o;
  o.feature = feature;
  o.id = id;
  o.label = label;
  o.type = ModOptionType::integer;
  o.default_value = default_value;
  o.max = 100;
  return o;
}

ModConstraint ordered(const std::string& feature, ModConstraintDirection direction,
                      std::vector<std::string> options) {
  ModConstraint c;
  c.feature = feature;
  c.kind = ModConstraintKind::ordered_integer;
  c.direction = direction;
  c.options = std::move(options);
  return c;
}

ModConstraint needs(const std::string& feature, const std::string& needed,
                       const std::string& option = "", const std::string& value = "") {
  ModConstraint c;
  c.feature = feature;
  c.kind = ModConstraintKind::requires_feature;
  c.requires_feature = needed;
  c.requires_option = option;
  c.requires_value = value;
  return c;
}

// Feature "range" has labelled options low/mid/high and an unlabelled
// "bare"; "render" (named) has a choice-like option "mode"; "plain" has no
// name.
ModPackage package() {
  ModPackage p;
  p.id = "pkg";
  p.version = "1.0.0";
  p.features = {feature("range", "Range", true), feature("render", "Renderer", true),
                feature("plain", "", false), feature("off", "Off", false)};
  p.options = {option("range", "low", "Low", "1"), option("range", "mid", "Mid", "1"),
               option("range", "high", "High", "2"), option("range", "bare", "", "0"),
               option("render", "mode", "Mode", "slow"), option("plain", "x", "", "1")};
  return p;
}

std::string check(const ModPackage& p, const ModSelection& s, const ModConstraint& c) {
  std::string message = "(held)";
  const bool ok = runtime_constraint_satisfied(p, s, c, &message);
  EXPECT_EQ(ok, message == "(held)") << message;
  return message;
}

ModSelection with_values(std::map<std::string, std::string> values) {
  ModSelection s;
  s.features["range"].values = std::move(values);
  return s;
}

TEST(ModFeatureRules, OrderedIntegerConstraints) {
  const ModPackage p = package();
  using D = ModConstraintDirection;
  const struct {
    ModConstraint constraint;
    std::map<std::string, std::string> values;
    std::string message;
  } cases[] = {
      {ordered("range", D::nondecreasing, {"low", "mid", "high"}), {}, "(held)"},
      {ordered("range", D::nondecreasing, {"high", "low"}), {},
       "High must be less than or equal to Low"},
      {ordered("range", D::nonincreasing, {"low", "high"}), {},
       "Low must be greater than or equal to High"},
      {ordered("range", D::nonincreasing, {"high", "mid", "low"}), {}, "(held)"},
      // An option the feature lacks shows its id; one with an empty label
      // shows the empty label.
      {ordered("range", D::nondecreasing, {"high", "ghost"}), {{"ghost", "0"}},
       "High must be less than or equal to ghost"},
      {ordered("range", D::nondecreasing, {"high", "bare"}), {},
       "High must be less than or equal to "},
      {ordered("range", D::nondecreasing, {"low", "high"}), {{"high", "x"}},
       "constraint references a non-integer value"},
      {ordered("range", D::nondecreasing, {"low", "high"}), {{"low", "01"}},
       "constraint references a non-integer value"},
      {ordered("range", D::nondecreasing, {"low", "ghost"}), {},
       "constraint references a non-integer value"},
      {ordered("range", D::nondecreasing, {"high"}), {{"high", "x"}}, "(held)"},
      {ordered("range", D::nondecreasing, {"low", "high"}), {{"low", "-5"}, {"high", "-7"}},
       "Low must be less than or equal to High"},
      // The owner is off: nothing binds.
      {ordered("off", D::nondecreasing, {"a", "b"}), {}, "(held)"},
      {ordered("ghost-feature", D::nondecreasing, {"a", "b"}), {}, "(held)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(p, with_values(c.values), c.constraint), c.message);
}

TEST(ModFeatureRules, ConstraintSatisfiedWithLookup) {
  const ModPackage p = package();
  const ModConstraint c = ordered("range", ModConstraintDirection::nondecreasing, {"high", "low"});
  const ModValueLookup defaults = [&p](const std::string& id) {
    const ModOption* o = find_option(p, "range", id);
    return o ? o->default_value : std::string();
  };
  std::string message;
  EXPECT_FALSE(constraint_satisfied(p, c, defaults, &message));
  EXPECT_EQ(message, "High must be less than or equal to Low");
  EXPECT_FALSE(constraint_satisfied(p, c, defaults, nullptr));
  // Another kind gives false and leaves the message alone.
  message = "untouched";
  EXPECT_FALSE(constraint_satisfied(p, needs("range", "render"), defaults, &message));
  EXPECT_EQ(message, "untouched");
}

TEST(ModFeatureRules, RequiresFeatureConstraints) {
  const ModPackage p = package();
  ModSelection render_off;
  render_off.features["render"] = {false, true, {}, {}};
  ModSelection fast;
  fast.features["render"].values["mode"] = "fast";
  ModSelection plain_on;
  plain_on.features["plain"] = {true, true, {}, {}};
  plain_on.features["off"] = {true, true, {}, {}};

  const struct {
    ModConstraint constraint;
    const ModSelection* selection;
    std::string message;
  } cases[] = {
      {needs("range", "render"), &fast, "(held)"},
      {needs("range", "render"), &render_off, "requires Renderer to be enabled"},
      {needs("range", "plain"), &fast, "requires plain to be enabled"},
      {needs("range", "ghost"), &fast, "requires ghost to be enabled"},
      {needs("range", "render", "mode", "fast"), &fast, "(held)"},
      {needs("range", "render", "mode", "fast"), &render_off, "requires Renderer to be enabled"},
      {needs("range", "render", "mode", "fast"), &plain_on,
       "requires Renderer Mode = fast"},
      {needs("off", "plain", "x", "2"), &plain_on, "requires plain x = 2"},
      {needs("off", "plain", "gone", "2"), &plain_on, "requires plain gone = 2"},
      // A disabled owner's constraint holds whatever it requires.
      {needs("off", "ghost"), &fast, "(held)"},
      {needs("plain", "ghost"), &fast, "(held)"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(p, *c.selection, c.constraint), c.message);

  ModConstraint odd = needs("range", "render");
  odd.kind = static_cast<ModConstraintKind>(7);
  EXPECT_EQ(check(p, fast, odd), "unsupported constraint kind");
  EXPECT_FALSE(runtime_constraint_satisfied(p, fast, odd, nullptr));
}

TEST(ModFeatureRules, PackageConstraintsStopAtTheFirstFailure) {
  ModPackage p = package();
  p.constraints = {needs("off", "ghost"),
                   ordered("range", ModConstraintDirection::nondecreasing, {"low", "high"}),
                   needs("render", "plain"), needs("range", "ghost")};
  std::string feature = "-", message = "-";
  EXPECT_FALSE(package_constraints_satisfied(p, ModSelection{}, &feature, &message));
  EXPECT_EQ(feature, "render");
  EXPECT_EQ(message, "requires plain to be enabled");
  EXPECT_FALSE(package_constraints_satisfied(p, ModSelection{}, nullptr, nullptr));
  p.constraints.resize(2);
  feature = message = "-";
  EXPECT_TRUE(package_constraints_satisfied(p, ModSelection{}, &feature, &message));
  EXPECT_EQ(feature, "-");
}

TEST(ModFeatureRules, FeatureStateAndValues) {
  ModPackage p = package();
  ModSelection s;
  // Stored but not explicit: the default decides the state, yet the stored
  // value is used.
  s.features["off"] = {true, false, {{"v", "stored"}}, {}};
  s.features["range"] = {false, true, {}, {}};
  EXPECT_FALSE(is_feature_enabled(p, s, p.features[3]));
  EXPECT_FALSE(is_feature_enabled(p, s, p.features[0]));
  EXPECT_TRUE(is_feature_enabled(p, s, p.features[1]));
  EXPECT_EQ(effective_option_value(p, s, "off", "v"), "stored");
  EXPECT_EQ(effective_option_value(p, s, "range", "high"), "2");
  EXPECT_EQ(effective_option_value(p, s, "range", "nothing"), "");
  EXPECT_TRUE(has_enabled_feature(p, s));  // render by default

  s.features["render"] = {false, true, {}, {}};
  EXPECT_FALSE(has_enabled_feature(p, s));
  s.features["plain"] = {true, true, {}, {}};
  EXPECT_TRUE(has_enabled_feature(p, s));

  ModPackage legacy;
  ModFeature lf = feature("legacy", "L", true);
  lf.legacy = true;
  legacy.features = {lf};
  EXPECT_FALSE(has_enabled_feature(legacy, ModSelection{}));
  ModSelection on;
  on.enabled = true;
  EXPECT_TRUE(has_enabled_feature(legacy, on));
}

TEST(ModFeatureRules, ConditionsMatch) {
  const ModPackage p = package();
  ModSelection s;
  s.features["render"].values["mode"] = "fast";
  const struct {
    std::string feature;
    ModConditions conditions;
    bool match;
  } cases[] = {
      {"render", {}, true},
      {"render", {{"mode", "fast"}}, true},
      {"render", {{"mode", "slow"}}, false},
      {"render", {{"mode", "fast"}, {"undeclared", ""}}, true},
      {"render", {{"undeclared", "x"}}, false},
      {"range", {{"low", "1"}, {"high", "2"}}, true},
      {"range", {{"low", "1"}, {"high", "02"}}, false},
      {"range", {{"mode", "fast"}}, false},  // another feature's option
  };
  for (const auto& c : cases)
    EXPECT_EQ(conditions_match(p, s, c.feature, c.conditions), c.match) << c.feature;
}

TEST(ModFeatureRules, VersionSatisfies) {
  const struct {
    std::string version, requirement;
    bool ok;
  } cases[] = {
      {"0.0.1", "", true},
      {"anything", "*", true},
      {"1.10.0", ">=1.2.0", true},
      {"1.2.0", ">=1.2.0", true},
      {"1.2.0-rc1", ">=1.2.0", false},
      {"1.2.0", "<=1.2.0", true},
      {"1.2.1", "<=1.2.0", false},
      {"1.2.1", ">1.2.0", true},
      {"1.2.0", ">1.2.0", false},
      {"1.1.9", "<1.2.0", true},
      {"1.9.9", "^1.2.0", true},
      {"1.2.0", "^1.2.0", true},
      {"1.1.0", "^1.2.0", false},
      {"2.0.0", "^1.2.0", false},
      {"0.9.0", "^0.2.0", true},
      {"1.2.0", "^x", false},
      {"1.2.0", "1.2.0", true},
      {"1.2.1", "1.2.0", false},
      {"01.2.0", "1.2.0", false},
      // " 1.0.0" does not parse, so the texts compare byte-wise: every
      // version text starting with a digit is greater than one with a blank.
      {"0.0.1", "> 1.0.0", true},
      {"2.0.0", "< 1.0.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_satisfies(c.version, c.requirement), c.ok)
        << c.version << " against " << c.requirement;
}

TEST(ModFeatureRules, FingerprintMatchesSha256sum) {
  if (!tw_test::have_program("sha256sum")) GTEST_SKIP() << "no sha256sum";
  tw_test::TempDir dir;
  std::string mebibyte(1 << 20, '\0');
  for (size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>(i * 131 + (i >> 9));
  for (const std::string& text : {std::string(), mebibyte, std::string("abc")}) {
    const auto file = dir / "data";
    tw_test::write_text(file, text);
    std::string output;
    ASSERT_EQ(tw_test::run_program({"sha256sum", file.string()}, &output), 0);
    EXPECT_EQ(fingerprint_text(text), output.substr(0, 64)) << text.size();
  }
  EXPECT_EQ(hex_bytes({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
  EXPECT_EQ(hex_bytes({}), "");
}

}  // namespace
}  // namespace TarnwheelV4
