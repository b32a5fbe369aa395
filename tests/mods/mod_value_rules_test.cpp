// The value rules of mod packages, the developer-feature strip and the
// size-limited file reader.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <set>

#include "mods/mod_packages.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// The length edge is 96 characters, and dots may stand inside an id, even doubled, but at neither
// end. The NUL row passes its length of 3 explicitly; built from the bare literal, the string
// would stop at the NUL and become "a", which is a valid id.
TEST(ModValueRules, ValidId) {
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"a", true},
      {"7", true},
      {std::string(96, 'x'), true},
      {std::string(97, 'x'), false},
      {"-lead", true},
      {"_lead", true},
      {"a..b", true},
      {"pkg.name-1_2", true},
      {"", false},
      {".a", false},
      {"a.", false},
      {".", false},
      {"Abc", false},
      {"a/b", false},
      {"a b", false},
      {"caf\xc3\xa9", false},
      {"\x80", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_id(c.text), c.ok) << "'" << c.text << "'";
}

TEST(ModValueRules, ValidSha256) {
  const std::string good(64, 'a');
  EXPECT_TRUE(valid_sha256(good));
  EXPECT_TRUE(valid_sha256("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(valid_sha256(std::string(63, 'a')));
  EXPECT_FALSE(valid_sha256(std::string(65, 'a')));
  // Sixty-three good characters plus one bad one keep the length at 64, so only the character rule
  // can refuse this text and the next: an uppercase hex digit, then a letter past f.
  EXPECT_FALSE(valid_sha256(std::string(63, 'a') + "A"));
  EXPECT_FALSE(valid_sha256(std::string(63, 'a') + "g"));
  EXPECT_FALSE(valid_sha256(""));
}

TEST(ModValueRules, ParseHexBytes) {
  const struct {
    std::string text;
    bool ok;
    ModBytes bytes;
  } cases[] = {
      {"DE AD_be ef", true, {0xDE, 0xAD, 0xBE, 0xEF}},
      {"00ff\t10\n\r\v\f7F", true, {0x00, 0xFF, 0x10, 0x7F}},
      {"", true, {}},
      {" _\t\n__ ", true, {}},
      {"abc", false, {}},
      {"0g", false, {}},
      {"0x12", false, {}},
      {"1 2", true, {0x12}},  // separators drop before pairing
  };
  for (const auto& c : cases) {
    // The byte already in the output shows that a successful parse replaces the contents and does
    // not append: for "" the result must be an empty vector, with 0x55 gone. After a refusal the
    // output is not looked at, so its contents are not pinned here.
    ModBytes out{0x55};
    EXPECT_EQ(parse_hex_bytes(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
}

// Leading zeros are accepted, and a lone '-' or '.' after the patch number gives an empty
// prerelease. Each number must fit an int64_t: 9223372036854775807 parses and one more makes the
// whole version invalid.
TEST(ModValueRules, ParseSemver) {
  const struct {
    std::string text;
    bool valid;
    // The default values let the rows for refused texts stop after the text and the flag.
    int64_t major = 0, minor = 0, patch = 0;
    std::string prerelease = "";
  } cases[] = {
      {"1.2.3", true, 1, 2, 3, ""},
      {"01.002.3", true, 1, 2, 3, ""},
      {"1.2.3-beta.1", true, 1, 2, 3, "beta.1"},
      {"1.2.3-", true, 1, 2, 3, ""},
      {"1.2.3.", true, 1, 2, 3, ""},
      {"1.2.3-x-y", true, 1, 2, 3, "x-y"},
      {"0.0.0", true, 0, 0, 0, ""},
      {"9223372036854775807.0.1", true, INT64_MAX, 0, 1, ""},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1.2.3..", false},
      {"1.2.x", false},
      {"v1.2.3", false},
      {"1.2.3+build", false},
      {"99999999999999999999.0.0", false},
      {"9223372036854775808.0.0", false},
      {" 1.2.3", false},
      {"+1.2.3", false},
      {"1..3", false},
      {"", false},
      {"-1.2.3", false},
  };
  for (const auto& c : cases) {
    const SemanticVersion v = parse_semver(c.text);
    EXPECT_EQ(v.valid, c.valid) << c.text;
    // The fields are compared only when row and parser both say valid. What they hold after a
    // failed parse is left open, and a wrong flag has already been reported above.
    if (!c.valid || !v.valid) continue;
    EXPECT_EQ(v.major, c.major) << c.text;
    EXPECT_EQ(v.minor, c.minor) << c.text;
    EXPECT_EQ(v.patch, c.patch) << c.text;
    EXPECT_EQ(v.prerelease, c.prerelease) << c.text;
  }
}

// Reduces a comparison result to -1, 0 or 1, so the tests depend on its sign and not on its size.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Prereleases compare as text, so "alpha.10" sorts before "alpha.2" because '1' is less than '2',
// while the three numbers compare by value and put 1.10.0 after 1.9.0. In the byte-wise fallback
// "10.0" sorts before "9.0.0" for the same reason as the prereleases.
TEST(ModValueRules, CompareSemver) {
  const struct {
    std::string a, b;
    int order;
  } cases[] = {
      {"1.2.3-beta", "1.2.3", -1},
      {"1.10.0", "1.9.0", 1},
      {"1.2.3-alpha.10", "1.2.3-alpha.2", -1},
      {"1.2.3-rc", "1.2.3-rc", 0},
      {"01.2.3", "1.2.3", 0},
      {"1.2.3-", "1.2.3", 0},
      {"1.2.3-a", "1.2.3-ab", -1},
      {"2.0.0", "10.0.0", -1},
      // Either side unparsable: the whole texts compare byte-wise.
      {"abc", "1.0.0", 1},
      {"1.0", "1.0.0", -1},
      {"10.0", "9.0.0", -1},
      {"1.0.0+b", "1.0.0+a", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(compare_semver(c.a, c.b)), c.order) << c.a << " vs " << c.b;
    // Each row is checked in both directions, so a rule applied to the left side alone would show
    // up.
    EXPECT_EQ(sign(compare_semver(c.b, c.a)), -c.order) << c.b << " vs " << c.a;
  }
}

// Sorting with compare_semver needs a consistent order, also where valid and invalid texts meet
// and the comparison changes method. Seven choices in each of four places give 2401 texts, a mix
// of both kinds.
TEST(ModValueRules, CompareSemverIsAntisymmetric) {
  const char* parts[] = {"0", "1", "01", "10", "9", "x", ""};
  const char* pres[] = {"", "-", "-a", "-a.2", "-a.10", "-B", "."};
  std::vector<std::string> texts;
  for (const char* a : parts)
    for (const char* b : parts)
      for (const char* c : parts)
        for (const char* p : pres) texts.push_back(std::string(a) + "." + b + "." + c + p);
  // There are over five million ordered pairs, so 20000 are sampled. The fixed seed draws the same
  // pairs on every run, which makes a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::string& a = texts[rng() % texts.size()];
    const std::string& b = texts[rng() % texts.size()];
    ASSERT_EQ(sign(compare_semver(a, b)), -sign(compare_semver(b, a))) << a << " / " << b;
  }
  // Equality is checked for the full list, since a random pair rarely holds the same text twice.
  for (const std::string& a : texts) ASSERT_EQ(compare_semver(a, a), 0) << a;
}

// Only one spelling of each number is accepted: "-0", "+1" and "007" have a clear value but are
// refused, as is surrounding space. Both ends of the int64_t range parse, and one step past either
// end fails.
TEST(ModValueRules, ParseCanonicalInt64) {
  const struct {
    std::string text;
    bool ok = false;
    int64_t value = 0;
  } cases[] = {
      {"0", true, 0},
      {"-1", true, -1},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false},
      {"-9223372036854775809", false},
      {"99999999999999999999", false},
      {"-0", false},
      {"+1", false},
      {"007", false},
      {"1.0", false},
      {"", false},
      {"-", false},
      {" 1", false},
      {"1 ", false},
      {"1x", false},
  };
  for (const auto& c : cases) {
    // The marker value shows that a refused text leaves the output as it was; the second check
    // below expects 12345 back in those rows.
    int64_t out = 12345;
    EXPECT_EQ(parse_canonical_int64(c.text, out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.value : 12345) << c.text;
  }
}

// What counts is where the path leads, not whether it contains "..": "a/../b" stays inside the
// root, "a/../../b" climbs out of it, and "a/.." ends at the root itself and names no file. A
// letter before a colon is refused like a drive prefix, while "1:x" passes.
TEST(ModValueRules, SafeArchiveName) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"a/../b", true},
      {"payload.bin", true},
      {"data/sub/file", true},
      {"./a", true},
      {"a//b", true},
      {"1:x", true},
      {std::string(512, 'n'), true},
      {std::string(513, 'n'), false},
      {"", false},
      {"../x", false},
      {"a/../../b", false},
      {"a/..", false},
      {".", false},
      {"C:x", false},
      {"z:", false},
      {"/x", false},
      {"\\x", false},
      {"a/", false},
      // A NUL would end the name the system opens at "a/../..".
      {std::string("a/../..\0b", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_archive_name(c.name), c.ok) << "'" << c.name << "'";
}

// Builds a package in which features A and B each own one option, one patch and one resource, tied
// to them by the feature id. Targets, dependencies and conflicts belong to the package as a whole,
// so a strip must leave them alone.
ModPackage two_feature_package(ModChannel a_channel, ModChannel b_channel) {
  ModPackage p;
  p.id = "pkg";
  p.version = "1.0.0";
  p.targets = {{"*", "", ""}};
  p.dependencies = {{"base", ">=1.0.0"}};
  p.conflicts = {"other"};
  for (const auto& [id, channel] : {std::pair{"A", a_channel}, std::pair{"B", b_channel}}) {
    ModFeature f;
    f.id = id;
    f.channel = channel;
    p.features.push_back(f);
    ModOption o;
    o.feature = id;
    o.id = std::string("opt-") + id;
    p.options.push_back(o);
    ModPatch patch;
    patch.feature = id;
    patch.expected = {1};
    patch.replace = {2};
    p.patches.push_back(patch);
    ModResource r;
    r.feature = id;
    // Both resources carry the same id, so only the feature field tells which of them survived a
    // strip.
    r.id = "res";
    p.resources.push_back(r);
  }
  ModConstraint c;
  c.feature = "B";
  c.kind = ModConstraintKind::requires_feature;
  c.requires_feature = "A";  // a reference to a removed feature stays
  p.constraints.push_back(c);
  return p;
}

TEST(ModValueRules, StripDeveloperFeatures) {
  ModPackage mixed = two_feature_package(ModChannel::developer, ModChannel::stable);
  const ModPackage before = mixed;
  EXPECT_TRUE(strip_developer_features(mixed));
  ASSERT_EQ(mixed.features.size(), 1u);
  EXPECT_EQ(mixed.features[0].id, "B");
  ASSERT_EQ(mixed.options.size(), 1u);
  EXPECT_EQ(mixed.options[0].id, "opt-B");
  ASSERT_EQ(mixed.patches.size(), 1u);
  EXPECT_EQ(mixed.patches[0].feature, "B");
  ASSERT_EQ(mixed.resources.size(), 1u);
  EXPECT_EQ(mixed.resources[0].feature, "B");
  ASSERT_EQ(mixed.constraints.size(), 1u);
  // The constraint belongs to B and is therefore kept, although the feature it names has just been
  // removed.
  EXPECT_EQ(mixed.constraints[0].requires_feature, "A");
  EXPECT_EQ(mixed.targets, before.targets);
  EXPECT_EQ(mixed.dependencies, before.dependencies);
  EXPECT_EQ(mixed.conflicts, before.conflicts);

  ModPackage developer = two_feature_package(ModChannel::developer, ModChannel::developer);
  // The result tells whether any feature is left, not whether something was removed: it is false
  // here, and true further down for a package that loses nothing.
  EXPECT_FALSE(strip_developer_features(developer));
  EXPECT_TRUE(developer.features.empty());
  EXPECT_TRUE(developer.options.empty());
  EXPECT_TRUE(developer.patches.empty());
  EXPECT_TRUE(developer.constraints.empty());

  // Only the developer channel is stripped; an experimental feature stays, and the package must
  // compare equal to its copy as a whole.
  ModPackage stable = two_feature_package(ModChannel::stable, ModChannel::experimental);
  const ModPackage untouched = stable;
  EXPECT_TRUE(strip_developer_features(stable));
  EXPECT_EQ(stable, untouched);

  ModPackage empty;
  EXPECT_FALSE(strip_developer_features(empty));
}

// ---- read_file

void make_sparse(const fs::path& path, off_t size) {
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extending an empty file this way writes no data. The gap reads back as zeros, so a file as
  // large as the limit is made quickly, and the size test can expect zero bytes at both ends.
  ASSERT_EQ(ftruncate(fd, size), 0);
  ::close(fd);
}

TEST(ModReadFile, RegularFilesOnly) {
  tw_test::TempDir dir;
  const fs::path file = dir / "payload.bin";
  tw_test::write_file(file, {1, 2, 3, 0, 255});
  fs::create_symlink(file, dir / "link.bin");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  ModBytes bytes;
  std::string error;
  ASSERT_TRUE(read_file(file, bytes, &error)) << error;
  EXPECT_EQ(bytes, (ModBytes{1, 2, 3, 0, 255}));
  // A symlink to a regular file is followed, and the error pointer may be null.
  ASSERT_TRUE(read_file(dir / "link.bin", bytes, nullptr));
  EXPECT_EQ(bytes.size(), 5u);
  tw_test::write_file(dir / "empty", {});
  // The buffer still holds five bytes from the read before, so an empty result shows that reading
  // an empty file clears it.
  ASSERT_TRUE(read_file(dir / "empty", bytes, &error));
  EXPECT_TRUE(bytes.empty());

  for (const fs::path& bad : {dir / "missing.bin", dir / "folder", fs::path("/dev/null")}) {
    // Without the reset, a message left by the previous path could hide a call that sets none.
    error.clear();
    EXPECT_FALSE(read_file(bad, bytes, &error)) << bad;
    EXPECT_EQ(error, "cannot open " + bad.string());
  }

  // A FIFO is refused at once; were the reader to open it, it would wait for
  // a writer, which this test then supplies so that the run still ends.
  const fs::path fifo = dir / "fifo";
  // The read runs on its own thread so that this one can time it. The lambda keeps its buffer and
  // message to itself and shares only the path, which outlives it because get() below waits for
  // the end.
  auto pending = std::async(std::launch::async, [&] {
    std::string why;
    ModBytes out;
    const bool ok = read_file(fifo, out, &why);
    return std::make_pair(ok, why);
  });
  if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "read_file blocked on a FIFO";
    // Opening the write end releases a reader stuck in open, and closing it gives that reader end
    // of file, so get() can return.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
  }
  const auto [ok, why] = pending.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(why, "cannot open " + fifo.string());
}

TEST(ModReadFile, SizeLimit) {
  tw_test::TempDir dir;
  const fs::path at_limit = dir / "at_limit.bin";
  const fs::path over = dir / "over.bin";
  make_sparse(at_limit, static_cast<off_t>(kModReadFileLimit));
  // One byte past the limit is refused with its own message, while a file of exactly the limit
  // must still be read in full.
  make_sparse(over, static_cast<off_t>(kModReadFileLimit) + 1);

  ModBytes bytes;
  std::string error;
  EXPECT_FALSE(read_file(over, bytes, &error));
  EXPECT_EQ(error, "archive is too large");

  ASSERT_TRUE(read_file(at_limit, bytes, &error)) << error;
  ASSERT_EQ(bytes.size(), kModReadFileLimit);
  EXPECT_EQ(bytes.front(), 0);
  EXPECT_EQ(bytes.back(), 0);
}

}  // namespace
}  // namespace TarnwheelV4
