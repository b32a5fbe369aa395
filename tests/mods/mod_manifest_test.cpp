// The manifest reader: small manifests written into package folders, each
// with its exact result, and one complete manifest read member by member.
#include <gtest/gtest.h>

#include <fstream>

#include "mods/mod_feature_rules.h"
#include "mods/mod_packages.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;

// Sixty-four lowercase hex digits, so it passes as the form of a SHA-256. It is not the payload's
// real digest, and the checksum row counts on that when it gives it for payload.bin and expects
// the comparison to fail.
const std::string kHashA(64, 'a');

// Root keys, then one target (with a disc digest unless told otherwise).
std::string head(int format_version, const std::string& root_keys = "",
                 const std::string& target = "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" +
                                             kHashA + "\"\n") {
  // The version digit stands at index 17, right after "format_version = ", and rows below replace
  // one character there; a reordered first line or a two-digit version would break them. The root
  // keys go in ahead of the target, because TOML counts a key after a table header as part of that
  // table.
  return "format_version = " + std::to_string(format_version) +
         "\nid = \"pkg\"\nversion = \"1.0.0\"\nname = \"Pkg\"\n" + root_keys + target;
}

// Features f and g, and their options: f.b boolean, f.n integer 0..200,
// f.big integer 0..300, f.c choice x/y, f.s integer 0..10 step 3 (9), g.m
// integer 0..10.
const std::string kFeatures = R"(
[[feature]]
id = "f"
name = "Eff"
[[feature]]
id = "g"
name = "Gee"
[[option]]
feature = "f"
id = "b"
label = "Bee"
type = "boolean"
[[option]]
feature = "f"
id = "n"
label = "En"
type = "integer"
min = 0
max = 200
default = 0
[[option]]
feature = "f"
id = "big"
label = "Big"
type = "integer"
min = 0
max = 300
default = 0
[[option]]
feature = "f"
id = "c"
label = "Cee"
type = "choice"
default = "x"
choice = [{ value = "x", label = "X" }, { value = "y", label = "Y" }]
[[option]]
feature = "f"
id = "s"
label = "Ess"
type = "integer"
min = 0
max = 10
step = 3
default = 9
[[option]]
feature = "g"
id = "m"
label = "Em"
type = "integer"
min = 0
max = 10
default = 0
)";

// The [[feature]] tables put the manifest in explicit mode, where entries have to name a declared
// feature. The tail follows the table of g's option m, so it must open with a header of its own; a
// bare key would become a key of m. The target from head() carries a disc digest, which overlays
// need.
std::string explicit_package(int fv, const std::string& tail) { return head(fv) + kFeatures + tail; }

// The body continues the open [[patch]] table, so target, address and the rest are bare keys.
std::string patch(const std::string& body) { return "[[patch]]\nfeature = \"f\"\n" + body; }
// Address 4096 is a multiple of 4, so a MIPS pair is aligned unless its field offset spoils it.
// The default guard is four bytes, which is why a fitting literal replacement in the rows has
// eight hex digits.
std::string main_patch(const std::string& body, const std::string& expected = "00000000") {
  return patch("target = \"main_exe\"\naddress = 4096\nexpected = \"" + expected + "\"\n" + body);
}

// The last argument continues the option's table with its bounds and default. The id doubles as
// label, which is enough for rows whose message names no label.
std::string int_option(const std::string& feature, const std::string& id, const std::string& rest) {
  return "[[option]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id +
         "\"\ntype = \"integer\"\n" + rest;
}

// LUI r2, 0x1234 then ORI r2, r2, 0x5678 as guard bytes; and ORI from r3.
const std::string kLinkedPair = "34 12 02 3c 78 56 42 34";
// Differs from the linked pair in one byte, 62 for 42. The second word is then 0x34625678: ORI
// reads r3 and writes r2, so the upper half that LUI put in r2 is lost and no 32-bit value is
// formed.
const std::string kUnlinkedPair = "34 12 02 3c 78 56 62 34";

// Each test has a temporary folder of its own. write() puts a manifest there and returns its path,
// and read() turns the reader's outcome into one text, so that a table row can state success and
// failure alike.
class ManifestTable : public ::testing::Test {
 protected:
  tw_test::TempDir dir;
  // Rows in one test share the folder "pkg" and write over the same manifest. The folder name is
  // not held to the package id: a row with id "p" is read from "pkg" and expects "ok".
  fs::path write(const std::string& text, const std::string& folder = "pkg") {
    const fs::path p = dir / folder;
    fs::create_directories(p);
    tw_test::write_text(p / "manifest.toml", text);
    return p / "manifest.toml";
  }
  // Gives "ok" or the message without the "<path>: " in front, which changes with the temporary
  // folder and could not be written in a table. A message lacking that prefix fails here and is
  // returned whole, so the row shows it too.
  std::string read(const fs::path& manifest, ModPackage* out = nullptr) {
    ModPackage p;
    std::string error;
    const bool ok = ModPackageManager::read_manifest(manifest, p, &error);
    // Copied on failure as well, so a caller has to look at the result text before the record.
    if (out) *out = p;
    if (ok) return "ok";
    const std::string prefix = manifest.string() + ": ";
    // On an error shorter than the prefix, substr gives what there is, so the comparison fails
    // without throwing.
    EXPECT_EQ(error.substr(0, prefix.size()), prefix);
    return error.substr(0, prefix.size()) == prefix ? error.substr(prefix.size()) : error;
  }
};

// The name is there for the failure output and takes no part in the test.
struct Case {
  std::string name;
  std::string text;
  std::string result;  // "ok", or the message after "<path>: "
};

// Rows are well formed apart from the point they name, so the exact message shows which check
// answered. The row with version 9 has two faults and expects the URL message, so the source URL
// is judged ahead of the version.
TEST_F(ManifestTable, RootKeys) {
  // Has no disc digest: a target may leave it out as long as the package has no disc overlay.
  const std::string target = "[[target]]\ngame_id = \"*\"\n";
  const Case cases[] = {
      {"minimal legacy", head(1), "ok"},
      {"fv 0", head(0), "unsupported format_version"},
      {"fv 7", head(7), "unsupported format_version"},
      {"fv beyond 32 bits", head(0).replace(17, 1, "4294967297"), "unsupported format_version"},
      {"fv 9 with an ftp source", head(9, "source_url = \"ftp://x.org/p\"\n"),
       "source URL must use http or https"},
      {"bad id", "format_version = 1\nid = \"Pkg\"\nversion = \"1.0.0\"\nname = \"P\"\n" + target,
       "invalid package id"},
      {"bad version", "format_version = 1\nid = \"p\"\nversion = \"1.0\"\nname = \"P\"\n" + target,
       "invalid semantic version"},
      {"version leaving its folder",
       "format_version = 1\nid = \"p\"\nversion = \"1.0.0-x/../../y\"\nname = \"P\"\n" + target,
       "invalid semantic version"},
      {"version with a blank",
       "format_version = 1\nid = \"p\"\nversion = \"1.0.0-a b\"\nname = \"P\"\n" + target,
       "invalid semantic version"},
      {"version with a NUL",
       "format_version = 1\nid = \"p\"\nversion = \"1.0.0-a\\u0000\"\nname = \"P\"\n" + target,
       "invalid semantic version"},
      {"prerelease of letters, digits, dots and dashes",
       "format_version = 1\nid = \"p\"\nversion = \"1.0.0-rc.1-X\"\nname = \"P\"\n" + target, "ok"},
      {"empty name", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\nname = \"\"\n" + target,
       "package name is empty"},
      {"duplicate link",
       head(1, "author_link = [{ name = \"a\", url = \"https://a\" }, { name = \"a\", url = \"https://b\" }]\n"),
       "empty or duplicate author link name"},
      {"empty link name", head(1, "author_link = [{ name = \"\", url = \"https://a\" }]\n"),
       "empty or duplicate author link name"},
      {"link scheme in capitals", head(1, "author_link = [{ name = \"a\", url = \"HTTPS://a\" }]\n"),
       "author link URL must use http or https"},
      {"link with a blank", head(1, "author_link = [{ name = \"a\", url = \"https://a b\" }]\n"),
       "author link URL must use http or https"},
      {"link with a backtick", head(1, "author_link = [{ name = \"a\", url = \"https://a`b\" }]\n"),
       "author link URL must use http or https"},
      {"source with a quote", head(1, "source_url = \"https://a\\\"b\"\n"),
       "source URL must use http or https"},
      {"source with a control byte", head(1, "source_url = \"https://a\\u0007\"\n"),
       "source URL must use http or https"},
      {"source with '<'", head(1, "source_url = \"https://a<b\"\n"), "source URL must use http or https"},
      {"resolver builtin:", head(1, "resolver = \"builtin:\"\n"), "ok"},
      {"resolver Declarative", head(1, "resolver = \"Declarative\"\n"),
       "resolver must be declarative or builtin:<id>"},
      {"save compatibility", head(1, "save_compatibility = \"private\"\n"),
       "save_compatibility must be shared or isolated"},
      {"channel Stable", head(1, "channel = \"Stable\"\n"),
       "channel must be stable, experimental or developer"},
      {"empty game id", head(1, "", "[[target]]\ngame_id = \"\"\n"), "target game_id is empty"},
      {"no targets", head(1, "", ""), "package has no [[target]] entries"},
      {"bad dependency", head(1) + "[[dependency]]\nid = \"A\"\n", "invalid dependency id"},
      {"bad conflict", head(1, "conflicts = [\"ok\", \"Bad\"]\n"), "invalid conflict id"},
      {"unknown root keys", head(1, "colour = 3\n[extra]\nx = 1\n"), "ok"},
  };
  // EXPECT_EQ does not stop the loop, so one run shows each failing row by name.
  for (const Case& c : cases) EXPECT_EQ(read(write(c.text)), c.result) << c.name;
}

// These messages take in the TOML library's wording, so a fragment is compared and not the whole
// text, which may differ with the library's release.
TEST_F(ManifestTable, LibraryMessages) {
  // Index 17 is again the version digit, here swapped for a quoted one to make it a string. The
  // last row holds the byte 0xFF, which can occur nowhere in UTF-8. A list of the wrong element
  // type, as in conflicts = [1], ends in a cast error instead of being skipped.
  const struct {
    std::string name, text, fragment;
  } cases[] = {
      {"no name", "format_version = 1\nid = \"p\"\nversion = \"1.0.0\"\n[[target]]\ngame_id = \"*\"\n",
       "\"name\" not found"},
      {"format_version as a string", head(1).replace(17, 1, "\"1\""), "bad_cast to integer"},
      {"syntax", "format_version = = 1\n", "[error]"},
      {"conflicts of integers", head(1, "conflicts = [1]\n"), "bad_cast"},
      {"feature without feature key in an option",
       head(1) + "[[feature]]\nid = \"f\"\nname = \"F\"\n[[option]]\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\n",
       "\"feature\" not found"},
      {"when of integers", explicit_package(6, main_patch("replace = \"00000001\"\nwhen = { b = 1 }\n")),
       "bad_cast"},
      {"invalid UTF-8", head(1, "author = \"\xff\"\n"), "UTF-8"},
  };
  for (const auto& c : cases) {
    const std::string got = read(write(c.text));
    EXPECT_NE(got, "ok") << c.name;
    EXPECT_NE(got.find(c.fragment), std::string::npos) << c.name << ": " << got;
  }
  const fs::path missing = dir / "none" / "manifest.toml";
  ModPackage p;
  std::string error;
  EXPECT_FALSE(ModPackageManager::read_manifest(missing, p, &error));
  // The path appears twice: once as the prefix that read() also looks for, once inside the
  // library's own message.
  EXPECT_EQ(error, missing.string() + ": toml::parse: file open error -> " + missing.string());
  // The caller may pass no error string; the answer is still false.
  EXPECT_FALSE(ModPackageManager::read_manifest(missing, p, nullptr));
  // Too large is said as such, not as a file that cannot be opened.
  const fs::path large = write("# padding\n", "large");
  // Growing a small file gives 16777217 bytes, one past the limit, without writing 16 MiB from
  // memory. The added bytes are zeros, not TOML, yet the message has to be about the size and not
  // about the text.
  fs::resize_file(large, (16u << 20) + 1);
  EXPECT_FALSE(ModPackageManager::read_manifest(large, p, &error));
  EXPECT_EQ(error, large.string() + ": the file is larger than 16 MiB");
}

// Follows references between tables: an option, resource or constraint to its feature, disabled_by
// to a boolean option, a constraint to options and values. Option ids are looked up within one
// feature, so naming another feature's option is refused, while the same id may stand in two
// features.
TEST_F(ManifestTable, FeaturesOptionsResourcesConstraints) {
  // A feature with id and name alone is accepted. Given twice, it makes the duplicate row.
  const std::string F = "[[feature]]\nid = \"f\"\nname = \"F\"\n";
  // Both constraint stems end inside an open [[constraint]] table, and the rows add the remaining
  // keys, so what follows has to be bare keys until the next header.
  const std::string req = "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\n";
  // The defaults of the listed options must already obey the order. ["s", "n"] with nondecreasing
  // has 9 before 0 and is refused, in words made of the labels Ess and En, not the ids. ["s", "n",
  // "big"] with nonincreasing has 9, 0, 0 and passes, so equal neighbours are allowed.
  const std::string ord = "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\n";
  // An integer option may take min, min + step and so on up to max: 0..10 with step 3 gives 0, 3,
  // 6 and 9, so default 9 passes and 8 does not. The row with the full 64-bit range spans 2^64 -
  // 1, which no signed 64-bit number holds, so the grid test may not rely on a signed difference.
  // Arrays count by being present: feature = [] selects explicit mode with no entries, and
  // resource = [] or constraint = [] meets the version rule though it holds nothing.
  const Case cases[] = {
      {"empty feature array", head(6, "feature = []\n"), "package has no [[feature]] entries"},
      {"duplicate feature", head(6) + F + F, "invalid or duplicate feature id"},
      {"bad feature id", head(6) + "[[feature]]\nid = \"F\"\nname = \"F\"\n", "invalid or duplicate feature id"},
      {"empty feature name", head(6) + "[[feature]]\nid = \"f\"\nname = \"\"\n", "feature name is empty"},
      {"feature channel at 5", head(5) + F + "channel = \"stable\"\n",
       "per-feature channel requires format_version 6"},
      {"feature channel at 6", head(6) + F + "channel = \"experimental\"\n", "ok"},
      {"feature channel misspelt", head(6) + F + "channel = \"dev\"\n",
       "channel must be stable, experimental or developer"},
      {"option of an unknown feature", head(6) + F + int_option("h", "o", "min = 0\nmax = 1\ndefault = 0\n"),
       "option references unknown feature"},
      {"legacy option names another feature", head(1) + int_option("other", "o", "min = 0\nmax = 1\ndefault = 0\n"),
       "ok"},
      {"duplicate option", head(6) + F + int_option("f", "o", "min = 0\nmax = 1\ndefault = 0\n") +
                               int_option("f", "o", "min = 0\nmax = 1\ndefault = 0\n"),
       "invalid or duplicate option id"},
      {"same option id in two features",
       head(6) + F + "[[feature]]\nid = \"g\"\nname = \"G\"\n" +
           int_option("f", "o", "min = 0\nmax = 1\ndefault = 0\n") + int_option("g", "o", "min = 0\nmax = 1\ndefault = 0\n"),
       "ok"},
      {"boolean default text", head(6) + F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndefault = \"yes\"\n",
       "boolean default must be true or false"},
      {"boolean default as a TOML boolean",
       head(6) + F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"boolean\"\ndefault = true\n", "ok"},
      {"choice default undeclared",
       head(6) + F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"choice\"\ndefault = \"z\"\nchoice = [{ value = \"x\", label = \"X\" }]\n",
       "choice default is not declared"},
      {"empty choice array",
       head(6) + F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"choice\"\ndefault = \"\"\nchoice = []\n",
       "choice default is not declared"},
      {"integer default on the grid", head(6) + F + int_option("f", "o", "min = 0\nmax = 10\nstep = 3\ndefault = 9\n"), "ok"},
      {"integer default off the grid", head(6) + F + int_option("f", "o", "min = 0\nmax = 10\nstep = 3\ndefault = 8\n"),
       "invalid integer bounds/default"},
      {"integer step 0", head(6) + F + int_option("f", "o", "min = 0\nmax = 10\nstep = 0\ndefault = 0\n"),
       "invalid integer bounds/default"},
      {"integer min above max", head(6) + F + int_option("f", "o", "min = 2\nmax = 1\ndefault = 1\n"),
       "invalid integer bounds/default"},
      {"integer full range",
       head(6) + F + int_option("f", "o", "min = -9223372036854775808\nmax = 9223372036854775807\ndefault = 9223372036854775807\n"),
       "ok"},
      {"unknown option type", head(6) + F + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\ntype = \"text\"\n",
       "unknown option type"},
      {"disabled_by itself", head(6) + F + int_option("f", "o", "min = 0\nmax = 1\ndefault = 0\ndisabled_by = \"o\"\n"),
       "option disabled_by references itself"},
      {"disabled_by an integer", head(6) + F + int_option("f", "o", "min = 0\nmax = 1\ndefault = 0\ndisabled_by = \"p\"\n") +
                                     int_option("f", "p", "min = 0\nmax = 1\ndefault = 0\n"),
       "option disabled_by must name a boolean option in the same feature"},
      {"disabled_by another feature's option", explicit_package(6, int_option("g", "o", "min = 0\nmax = 1\ndefault = 0\ndisabled_by = \"b\"\n")),
       "option disabled_by must name a boolean option in the same feature"},
      {"disabled_by a later boolean", explicit_package(6, int_option("f", "o", "min = 0\nmax = 1\ndefault = 0\ndisabled_by = \"z\"\n") +
                                                              "[[option]]\nfeature = \"f\"\nid = \"z\"\nlabel = \"Z\"\ntype = \"boolean\"\n"),
       "ok"},
      {"resources at 4, empty", head(4, "resource = []\n"), "resources require format_version 5"},
      {"resource of an unknown feature", head(6) + F + "[[resource]]\nfeature = \"h\"\nid = \"r\"\nlabel = \"R\"\n",
       "resource references unknown feature"},
      {"duplicate resource", head(6) + F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n",
       "invalid or duplicate resource id"},
      {"empty resource label", head(6) + F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"\"\n", "resource label is empty"},
      {"resource format", head(6) + F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = \"socket\"\n",
       "resource format must be file or directory"},
      {"resource format as an integer", head(6) + F + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nformat = 3\n", "ok"},
      {"constraints at 2", head(2, "constraint = []\n"), "constraints require format_version 3"},
      {"constraint of an unknown feature", explicit_package(6, "[[constraint]]\nfeature = \"h\"\nkind = \"ordered_integer\"\n"),
       "constraint references unknown feature"},
      {"constraint kind", explicit_package(6, "[[constraint]]\nfeature = \"f\"\nkind = \"sorted\"\n"), "unknown constraint kind"},
      {"direction", explicit_package(6, ord + "direction = \"up\"\noptions = [\"n\", \"big\"]\n"),
       "ordered_integer direction must be nondecreasing or nonincreasing"},
      {"one option", explicit_package(6, ord + "direction = \"nondecreasing\"\noptions = [\"n\"]\n"),
       "ordered_integer requires at least two options"},
      {"a boolean in order", explicit_package(6, ord + "direction = \"nondecreasing\"\noptions = [\"n\", \"b\"]\n"),
       "ordered_integer must reference same-feature integer options"},
      {"another feature's option", explicit_package(6, ord + "direction = \"nondecreasing\"\noptions = [\"n\", \"m\"]\n"),
       "ordered_integer must reference same-feature integer options"},
      {"an option twice", explicit_package(6, ord + "direction = \"nondecreasing\"\noptions = [\"n\", \"big\", \"n\"]\n"),
       "ordered_integer contains a duplicate option"},
      {"defaults out of order", explicit_package(6, ord + "direction = \"nondecreasing\"\noptions = [\"s\", \"n\"]\n"),
       "constraint defaults are invalid: Ess must be less than or equal to En"},
      {"defaults out of order, nonincreasing", explicit_package(6, ord + "direction = \"nonincreasing\"\noptions = [\"n\", \"s\"]\n"),
       "constraint defaults are invalid: En must be greater than or equal to Ess"},
      {"defaults in order", explicit_package(3, ord + "direction = \"nonincreasing\"\noptions = [\"s\", \"n\", \"big\"]\n"), "ok"},
      {"requires_feature at 3", explicit_package(3, req + "requires_feature = \"g\"\n"),
       "requires_feature constraints require format_version 4"},
      {"requires an unknown feature", explicit_package(6, req + "requires_feature = \"h\"\n"),
       "requires_feature references unknown feature"},
      {"requires_option alone", explicit_package(6, req + "requires_feature = \"g\"\nrequires_option = \"m\"\n"),
       "requires_feature option constraint requires both requires_option and requires_value"},
      {"requires an option of its own feature", explicit_package(6, req + "requires_feature = \"g\"\nrequires_option = \"n\"\nrequires_value = \"1\"\n"),
       "requires_feature references unknown option"},
      {"requires an invalid value", explicit_package(6, req + "requires_feature = \"g\"\nrequires_option = \"m\"\nrequires_value = \"11\"\n"),
       "requires_feature references invalid option value"},
      {"requires a valid value", explicit_package(4, req + "requires_feature = \"g\"\nrequires_option = \"m\"\nrequires_value = \"10\"\n"), "ok"},
  };
  // The row "disabled_by a later boolean" passes, so a reference may point forward in the file. A
  // boolean default of true without quotes is accepted but not used; the test of legacy mode shows
  // it read as "false".
  for (const Case& c : cases) EXPECT_EQ(read(write(c.text)), c.result) << c.name;
}

// Follows a patch from its position over its guard bytes to its replacement and conditions. A
// main_exe patch may end at 2^32 but not beyond: 4294967292 + 4 passes, + 5 does not. A disc patch
// stays in one sector: 2046 + 2 = 2048 fits user data, 2046 + 3 does not, and 2350 + 3 = 2353 is
// past the raw size of 2352. Offset 8796093022208 is 2^43, or user sector 2^32, one more than a
// 32-bit index can name.
TEST_F(ManifestTable, Patches) {
  // Used where the version alone is at fault: n exists and its range fits a byte. The fit is
  // judged for the whole range of an option, not its default: 0..200 with addend 55 reaches 255
  // and passes in u8, with 56 it reaches 256 and is refused, and with -1 it starts below zero,
  // which u32le cannot hold.
  const std::string rf = "replace_from = { option = \"n\", encoding = \"u8\" }\n";
  // A value also has to lie inside the guard: u16le at offset 2 of 4 fills bytes 2 and 3, at
  // offset 3 it would need byte 4. The MIPS encoding writes the two 16-bit immediates, bytes 0-1
  // and 4-5 of the pair, and leaves the opcode halves alone. That is why a literal at bytes 2-3
  // goes beside it while one at bytes 1-2 overlaps. With two bytes put before the pair, its field
  // sits at 4096 + 2, which is not a multiple of 4.
  const Case cases[] = {
      {"patch of an unknown feature", explicit_package(6, "[[patch]]\nfeature = \"h\"\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n"),
       "patch references unknown feature"},
      {"legacy patch names any feature", head(1) + "[[patch]]\nfeature = \"h\"\ntarget = \"disc\"\noffset = 0\nexpected = \"00\"\nreplace = \"01\"\n", "ok"},
      {"patch target", explicit_package(6, patch("target = \"ram\"\naddress = 0\nexpected = \"00\"\nreplace = \"01\"\n")),
       "patch target must be main_exe, disc_raw, or disc_user"},
      {"negative address", explicit_package(6, patch("target = \"main_exe\"\naddress = -1\nexpected = \"00\"\nreplace = \"01\"\n")),
       "patch address is negative"},
      {"negative offset", explicit_package(6, patch("target = \"disc_user\"\noffset = -1\nexpected = \"00\"\nreplace = \"01\"\n")),
       "patch offset is negative"},
      {"odd expected", explicit_package(6, main_patch("replace = \"01\"\n", "000")), "patch expected must be non-empty hex"},
      {"empty expected", explicit_package(6, main_patch("replace = \"\"\n", " _ ")), "patch expected must be non-empty hex"},
      {"expected with separators", explicit_package(1, main_patch("replace = \"01020304\"\n", "00_00 00_00")), "ok"},
      {"short replace", explicit_package(6, main_patch("replace = \"01\"\n")), "patch expected/replace must be equal-length non-empty hex"},
      {"replace and fields", explicit_package(6, main_patch("replace = \"00000001\"\nfields = [{ replace = \"01\" }]\n")),
       "patch requires exactly one of replace, replace_from, or fields"},
      {"no replacement", explicit_package(6, main_patch("")), "patch requires exactly one of replace, replace_from, or fields"},
      {"address 4294967292 with 4 bytes", explicit_package(6, patch("target = \"main_exe\"\naddress = 4294967292\nexpected = \"00000000\"\nreplace = \"01020304\"\n")), "ok"},
      {"address 4294967292 with 5 bytes", explicit_package(6, patch("target = \"main_exe\"\naddress = 4294967292\nexpected = \"0000000000\"\nreplace = \"0102030405\"\n")),
       "main_exe patch exceeds 32-bit guest address space"},
      {"disc_user 2046 with 2 bytes", explicit_package(6, patch("target = \"disc_user\"\noffset = 2046\nexpected = \"0000\"\nreplace = \"0102\"\n")), "ok"},
      {"disc_user 2046 with 3 bytes", explicit_package(6, patch("target = \"disc_user\"\noffset = 2046\nexpected = \"000000\"\nreplace = \"010203\"\n")),
       "disc patch may not cross a sector boundary"},
      {"disc_raw 2350 with 3 bytes", explicit_package(6, patch("target = \"disc_raw\"\noffset = 2350\nexpected = \"000000\"\nreplace = \"010203\"\n")),
       "disc patch may not cross a sector boundary"},
      {"disc LBA beyond 32 bits", explicit_package(6, patch("target = \"disc_user\"\noffset = 8796093022208\nexpected = \"00\"\nreplace = \"01\"\n")),
       "disc patch LBA exceeds runtime index range"},
      {"replace_from at 1", head(1) + int_option("legacy", "n", "min = 0\nmax = 1\ndefault = 0\n") +
                                "[[patch]]\ntarget = \"main_exe\"\naddress = 0\nexpected = \"00\"\n" + rf,
       "replace_from requires format_version 2"},
      {"replace_from sixth key", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u8\", offset = 0, addend = 0, omit_when_default = false, width = 1 }\n")),
       "replace_from has unknown field: width"},
      {"replace_from encoding", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u24\" }\n")),
       "replace_from encoding is unsupported"},
      {"replace_from negative offset", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u8\", offset = -1 }\n")),
       "replace_from offset must not be negative"},
      {"omit_when_default at 2", explicit_package(2, main_patch("replace_from = { option = \"n\", encoding = \"u8\", omit_when_default = true }\n")),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"mips at 2", explicit_package(2, main_patch("replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n", kLinkedPair)),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"replace_from a boolean", explicit_package(6, main_patch("replace_from = { option = \"b\", encoding = \"u8\" }\n")),
       "replace_from must reference a same-feature integer option"},
      {"replace_from another feature's option", explicit_package(6, main_patch("replace_from = { option = \"m\", encoding = \"u8\" }\n")),
       "replace_from must reference a same-feature integer option"},
      {"u16le at offset 3 of 4", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u16le\", offset = 3 }\n")),
       "replace_from value exceeds expected byte range"},
      {"u16le at offset 2 of 4", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u16le\", offset = 2 }\n")), "ok"},
      {"0..300 in u8", explicit_package(6, main_patch("replace_from = { option = \"big\", encoding = \"u8\" }\n")),
       "replace_from option range/addend does not fit encoding"},
      {"0..200 plus 55 in u8", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u8\", addend = 55 }\n")), "ok"},
      {"0..200 plus 56 in u8", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u8\", addend = 56 }\n")),
       "replace_from option range/addend does not fit encoding"},
      {"0..200 minus 1", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"u32le\", addend = -1 }\n")),
       "replace_from option range/addend does not fit encoding"},
      {"mips linked pair", explicit_package(3, main_patch("replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n", kLinkedPair)), "ok"},
      {"mips with an addend", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\", addend = 1 }\n", kLinkedPair)),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
      {"mips on the disc", explicit_package(6, patch("target = \"disc_user\"\noffset = 0\nexpected = \"" + kLinkedPair +
                                                     "\"\nreplace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n")),
       "typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair at offset zero without an addend"},
      {"mips ORI from r3 into r2", explicit_package(6, main_patch("replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n", kUnlinkedPair)),
       "typed MIPS encoding guard is not a linked LUI/ORI register pair"},
      {"fields at 3", explicit_package(3, main_patch("fields = [{ replace = \"01\" }]\n")), "sparse patch fields require format_version 4"},
      {"fields empty", explicit_package(6, main_patch("fields = []\n")), "sparse patch fields must not be empty"},
      {"field unknown key", explicit_package(6, main_patch("fields = [{ replace = \"01\", size = 1 }]\n")),
       "sparse patch field has unknown field: size"},
      {"field negative offset", explicit_package(6, main_patch("fields = [{ offset = -2, replace = \"01\" }]\n")),
       "sparse patch field offset must not be negative"},
      {"field offset alone", explicit_package(6, main_patch("fields = [{ offset = 1 }]\n")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"field option and replace", explicit_package(6, main_patch("fields = [{ option = \"n\", encoding = \"u8\", replace = \"01\" }]\n")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"field replace and addend", explicit_package(6, main_patch("fields = [{ replace = \"01\", addend = 1 }]\n")),
       "sparse patch field requires exactly one of literal replace or option encoding"},
      {"field addend alone", explicit_package(6, main_patch("fields = [{ addend = 1 }]\n")),
       "sparse dynamic field requires option and encoding"},
      {"field encoding alone", explicit_package(6, main_patch("fields = [{ encoding = \"u8\" }]\n")),
       "sparse dynamic field requires option and encoding"},
      {"field literal odd", explicit_package(6, main_patch("fields = [{ replace = \"012\" }]\n")),
       "sparse patch literal field must be non-empty hex"},
      {"field encoding", explicit_package(6, main_patch("fields = [{ option = \"n\", encoding = \"u64\" }]\n")),
       "sparse dynamic field encoding is unsupported"},
      {"field option of another feature", explicit_package(6, main_patch("fields = [{ option = \"m\", encoding = \"u8\" }]\n")),
       "sparse dynamic field must reference a same-feature integer option"},
      {"field range", explicit_package(6, main_patch("fields = [{ option = \"big\", encoding = \"u8\" }]\n")),
       "sparse dynamic field option range/addend does not fit encoding"},
      {"field mips unaligned", explicit_package(6, main_patch("fields = [{ offset = 2, option = \"n\", encoding = \"mips_lui_ori_u32\" }]\n",
                                                              "0000" + kLinkedPair)),
       "sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without an addend"},
      {"field beyond the guard", explicit_package(6, main_patch("fields = [{ offset = 3, option = \"n\", encoding = \"u16le\" }]\n")),
       "sparse patch field exceeds expected guard"},
      {"literal at 2 beside a MIPS field at 0",
       explicit_package(6, main_patch("fields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\" }, { offset = 2, replace = \"aabb\" }]\n", kLinkedPair)), "ok"},
      {"literal at 1 beside a MIPS field at 0",
       explicit_package(6, main_patch("fields = [{ option = \"n\", encoding = \"mips_lui_ori_u32\" }, { offset = 1, replace = \"aabb\" }]\n", kLinkedPair)),
       "sparse patch fields overlap"},
      {"when_integer at 3", explicit_package(3, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"lt\", value = 4 }\n")),
       "when_integer requires format_version 4"},
      {"when_integer unknown key", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"lt\", value = 4, not = true }\n")),
       "when_integer has unknown field: not"},
      {"when_integer op", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"lte\", value = 4 }\n")),
       "when_integer op must be eq, ne, lt, le, gt, or ge"},
      {"when_integer boolean", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"b\", op = \"lt\", value = 4 }\n")),
       "when_integer must reference a same-feature integer option"},
      {"when_integer bounds", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"lt\", value = 11 }\n")),
       "when_integer value is outside option bounds"},
      {"when_integer lt off the grid", explicit_package(4, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"lt\", value = 4 }\n")), "ok"},
      {"when_integer eq off the grid", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"eq\", value = 4 }\n")),
       "when_integer equality value is not selectable"},
      {"when_option alone", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_option = \"b\"\n")),
       "patch condition requires both when_option and when_value"},
      {"conflicting conditions", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_option = \"b\"\nwhen_value = \"true\"\nwhen = { b = \"false\" }\n")),
       "patch has conflicting conditions for b"},
      {"equal conditions", explicit_package(6, main_patch("replace = \"00000001\"\nwhen_option = \"b\"\nwhen_value = \"true\"\nwhen = { b = \"true\", c = \"y\" }\n")), "ok"},
      {"condition on another feature", explicit_package(6, main_patch("replace = \"00000001\"\nwhen = { m = \"1\" }\n")),
       "patch references unknown option"},
      {"condition value", explicit_package(6, main_patch("replace = \"00000001\"\nwhen = { c = \"z\" }\n")),
       "patch condition has invalid option value"},
  };
  // In the when_integer rows the number must lie within the option's bounds, and the operator
  // decides whether it may be off the grid. The option s can be 0, 3, 6 or 9: "lt 4" parts 0 and 3
  // from 6 and 9, but "eq 4" could not become true and is refused, and 11 lies beyond max. Two
  // spellings of one condition are accepted when they agree, b = "true" twice, and refused when
  // they differ.
  for (const Case& c : cases) EXPECT_EQ(read(write(c.text)), c.result) << c.name;
}

// The expected digest is worked out by another program than the reader under test. 64 characters
// are kept, which drops the newline that print adds.
std::string python_sha256(const fs::path& file) {
  std::string out;
  EXPECT_EQ(tw_test::run_program({"python3", "-c",
                                  "import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())",
                                  file.string()},
                                 &out),
            0);
  return out.substr(0, 64);
}

// The package folder is filled first, and the rows then swap the manifest beside the files.
// Overlay paths have to stay inside the folder after links are followed, hashes have to be
// lowercase, and the payload has to open, hold something and match its digest.
TEST_F(ManifestTable, OverlaysPluginsDerivedDiscs) {
  const fs::path pkg = dir / "pkg";
  fs::create_directories(pkg / "data");
  tw_test::write_text(pkg / "data" / "payload.bin", "payload bytes");
  // Offered with the digest of payload.bin, which does not match it, yet the expected message is
  // about emptiness: that is decided before the checksum.
  tw_test::write_text(pkg / "empty.bin", "");
  // Its real digest is not the kHashA the manifest gives, and the "derived disc" row still passes:
  // the reader wants the patch file to be there and does not compare its hash.
  tw_test::write_text(pkg / "disc.vcdiff", "delta");
  // Has the same bytes as the payload in the package. Were a path leading out of the package
  // followed, the checksum would match and the row would give "ok", so just the path rule can
  // refuse it.
  tw_test::write_text(dir / "outside.bin", "payload bytes");
  // Both names lie inside the package by their text; following the links ends outside, at the file
  // itself and at the parent folder. A comparison of the path's text alone would let them through.
  fs::create_symlink(dir / "outside.bin", pkg / "escape.bin");
  fs::create_symlink(dir.path(), pkg / "up");
  const std::string sum = python_sha256(pkg / "data" / "payload.bin");
  // The same digest in value, so just the lowercase rule can refuse it.
  std::string upper = sum;
  // toupper takes a value in the range of unsigned char; digits come back unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  // The last argument is added inside the same [[overlay]] table, so it holds bare keys such as
  // when_feature. Offset 4096 is the start of user sector 2, counted from 0.
  const auto overlay = [](const std::string& file, const std::string& sha, const std::string& more = "") {
    return "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4096\nfile = \"" + file +
           "\"\nsha256 = \"" + sha + "\"\n" + more;
  };
  // Ends inside the open table without its patch key, which each row using it adds.
  const std::string derived = "[[derived_disc]]\npatch_sha256 = \"" + kHashA + "\"\noutput_size = 10\noutput_sha256 = \"" + kHashA + "\"\n";
  // Some rows stop after a key or two and still get their message: an unknown feature is reported
  // before a target is asked for, and a bad target before an offset. Empty arrays are judged here
  // too: overlay = [] and plugin = [] are refused without [[feature]] tables, and derived_disc =
  // [] is refused with them. In explicit mode overlay = [] passes without a disc digest, which is
  // asked for once there is a real entry. "disc", accepted as a patch target, is not an overlay
  // target.
  const Case cases[] = {
      {"overlay", explicit_package(6, overlay("data/payload.bin", sum)), "ok"},
      {"overlay in legacy mode, empty", head(6, "overlay = []\n"), "disc overlays require explicit [[feature]] ownership"},
      {"empty overlay array, no disc digest", head(6, "overlay = []\n", "[[target]]\ngame_id = \"*\"\n") + kFeatures, "ok"},
      {"overlay of an unknown feature", explicit_package(6, "[[overlay]]\nfeature = \"h\"\n"), "overlay references unknown feature"},
      {"overlay target disc", explicit_package(6, "[[overlay]]\nfeature = \"f\"\ntarget = \"disc\"\n"),
       "overlay target must be disc_raw or disc_user"},
      {"overlay negative offset", explicit_package(6, "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = -1\n"),
       "overlay offset is negative"},
      {"overlay ../", explicit_package(6, overlay("../outside.bin", sum)), "overlay file path is unsafe"},
      {"overlay through a link to a file outside", explicit_package(6, overlay("escape.bin", sum)), "overlay file path is unsafe"},
      {"overlay through a link to a folder outside", explicit_package(6, overlay("up/outside.bin", sum)), "overlay file path is unsafe"},
      {"overlay capital hex", explicit_package(6, overlay("data/payload.bin", upper)), "overlay hashes must be lowercase SHA-256"},
      {"overlay bad expected hash", explicit_package(6, overlay("data/payload.bin", sum, "expected_sha256 = \"abc\"\n")),
       "overlay hashes must be lowercase SHA-256"},
      {"overlay missing payload", explicit_package(6, overlay("data/none.bin", sum)),
       "cannot open " + (pkg / "data/none.bin").string()},
      {"overlay payload a folder", explicit_package(6, overlay("data", sum)), "cannot open " + (pkg / "data").string()},
      {"overlay empty payload", explicit_package(6, overlay("empty.bin", sum)), "overlay payload is empty"},
      {"overlay checksum", explicit_package(6, overlay("data/payload.bin", kHashA)), "overlay payload checksum failed"},
      {"overlay without a target digest", head(6, "", "[[target]]\ngame_id = \"*\"\n") + kFeatures + overlay("data/payload.bin", sum),
       "feature disc overlays require an exact disc_sha256 on every [[target]]"},
      {"when_feature at 3", explicit_package(3, overlay("data/payload.bin", sum, "when_feature = { package = \"p\", feature = \"f\", enabled = true }\n")),
       "overlay when_feature requires format_version 4"},
      {"when_feature unknown key", explicit_package(6, overlay("data/payload.bin", sum, "when_feature = { package = \"p\", feature = \"f\", enabled = true, version = \"1\" }\n")),
       "overlay when_feature has unknown field: version"},
      {"when_feature bad id", explicit_package(6, overlay("data/payload.bin", sum, "when_feature = { package = \"P\", feature = \"f\", enabled = true }\n")),
       "overlay when_feature references an invalid id"},
      {"overlay conditions", explicit_package(6, overlay("data/payload.bin", sum, "when_option = \"b\"\n")),
       "overlay condition requires both when_option and when_value"},
      {"plugins in legacy mode", head(6, "plugin = []\n"), "plugins require explicit [[feature]] ownership"},
      {"plugins at 4", explicit_package(4, "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n"), "plugins require format_version 5"},
      {"plugin of an unknown feature", explicit_package(6, "[[plugin]]\nfeature = \"h\"\nid = \"speed\"\n"), "plugin references unknown feature"},
      {"plugin id", explicit_package(6, "[[plugin]]\nfeature = \"f\"\nid = \"Speed\"\n"), "invalid plugin id"},
      {"plugin condition", explicit_package(6, "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\nwhen = { zz = \"1\" }\n"),
       "plugin references unknown option"},
      {"derived disc in explicit mode", head(6, "derived_disc = []\n") + kFeatures,
       "derived_disc is a legacy conversion artifact and may not be used by feature-style packages"},
      {"derived disc", head(1) + derived + "patch = \"disc.vcdiff\"\n", "ok"},
      {"derived disc kind", head(1) + derived + "patch = \"disc.vcdiff\"\nkind = \"bsdiff\"\n", "derived_disc kind must be vcdiff"},
      {"derived disc unsafe", head(1) + derived + "patch = \"/etc/passwd\"\n", "derived_disc patch path is unsafe"},
      {"derived disc through a link", head(1) + derived + "patch = \"escape.bin\"\n", "derived_disc patch path is unsafe"},
      {"derived disc hash", head(1) + "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"x\"\noutput_size = 1\noutput_sha256 = \"" + kHashA + "\"\n",
       "derived_disc hashes must be lowercase SHA-256"},
      {"derived disc size", head(1) + "[[derived_disc]]\npatch = \"disc.vcdiff\"\npatch_sha256 = \"" + kHashA + "\"\noutput_size = 0\noutput_sha256 = \"" + kHashA + "\"\n",
       "derived_disc output_size must be positive"},
      {"derived disc condition", head(1) + "[[option]]\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\n" + derived + "patch = \"disc.vcdiff\"\nwhen = { b = \"maybe\" }\n",
       "derived_disc condition has invalid option value"},
      {"derived disc missing patch", head(1) + derived + "patch = \"./missing.vcdiff\"\n",
       "derived_disc patch asset is missing: ./missing.vcdiff"},
  };
  for (const Case& c : cases) {
    // Just the manifest changes from row to row; the payloads and links stay.
    tw_test::write_text(pkg / "manifest.toml", c.text);
    EXPECT_EQ(read(pkg / "manifest.toml"), c.result) << c.name;
  }
}

// The rows together fix the first version of each key: 2 for replace_from, 3 for constraints and
// the MIPS encoding, 4 for requires_feature, fields and when_integer, 5 for resources and plugins,
// 6 for a feature's channel.
TEST_F(ManifestTable, VersionedFeaturesOneVersionEarly) {
  // Each feature of the format at the version before the one that adds it.
  const std::string ord = "[[constraint]]\nfeature = \"f\"\nkind = \"ordered_integer\"\ndirection = \"nondecreasing\"\noptions = [\"n\", \"big\"]\n";
  // The entries are otherwise complete, so the version is the sole fault. requires_feature is
  // tried at 3 and not lower, because at 2 the rule for constraints as a whole would answer first.
  const Case cases[] = {
      {"replace_from", explicit_package(1, main_patch("replace_from = { option = \"n\", encoding = \"u8\" }\n")),
       "replace_from requires format_version 2"},
      {"ordered constraint", explicit_package(2, ord), "constraints require format_version 3"},
      {"mips encoding", explicit_package(2, main_patch("replace_from = { option = \"n\", encoding = \"mips_lui_ori_u32\" }\n", kLinkedPair)),
       "typed MIPS encodings and omit_when_default require format_version 3"},
      {"requires_feature", explicit_package(3, "[[constraint]]\nfeature = \"f\"\nkind = \"requires_feature\"\nrequires_feature = \"g\"\n"),
       "requires_feature constraints require format_version 4"},
      {"fields", explicit_package(3, main_patch("fields = [{ replace = \"01\" }]\n")), "sparse patch fields require format_version 4"},
      {"when_integer", explicit_package(3, main_patch("replace = \"00000001\"\nwhen_integer = { option = \"s\", op = \"lt\", value = 4 }\n")),
       "when_integer requires format_version 4"},
      {"resource", explicit_package(4, "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n"), "resources require format_version 5"},
      {"plugin", explicit_package(4, "[[plugin]]\nfeature = \"f\"\nid = \"speed\"\n"), "plugins require format_version 5"},
      {"feature channel", head(5) + "[[feature]]\nid = \"f\"\nname = \"F\"\nchannel = \"stable\"\n",
       "per-feature channel requires format_version 6"},
  };
  for (const Case& c : cases) EXPECT_EQ(read(write(c.text)), c.result) << c.name;
}

// Without a [[feature]] table the reader makes up one feature named "legacy" from the package's
// own name, author, description and channel, and puts options and resources under it, whatever
// feature they name.
TEST_F(ManifestTable, LegacyAndExplicitModes) {
  ModPackage p;
  // The option and the resource name features that are declared nowhere; explicit mode would
  // refuse them, legacy mode replaces the names.
  const fs::path legacy = write(head(5, "author = \"Ann\"\ndescription = \"Desc\"\nchannel = \"experimental\"\n") +
                                    "[[option]]\nfeature = \"elsewhere\"\nid = \"b\"\nlabel = \"B\"\ntype = \"boolean\"\ndefault = true\n"
                                    "[[resource]]\nfeature = \"x\"\nid = \"r\"\nlabel = \"R\"\nformat = \"folder\"\n",
                                "legacy");
  // Stops here on failure, since the lines below index p's lists.
  ASSERT_EQ(read(legacy, &p), "ok");
  ASSERT_EQ(p.features.size(), 1u);
  // Refers into p, and the second read() assigns to p, so f may not be used after that.
  const ModFeature& f = p.features[0];
  EXPECT_EQ(f.id, "legacy");
  EXPECT_TRUE(f.legacy);
  EXPECT_EQ(f.name, "Pkg");
  EXPECT_EQ(f.author, "Ann");
  EXPECT_EQ(f.description, "Desc");
  EXPECT_EQ(f.group, "General");
  // The package's channel is accepted at version 5; version 6 is needed for a channel key in a
  // [[feature]] table.
  EXPECT_EQ(f.channel, ModChannel::experimental);
  EXPECT_FALSE(f.default_enabled || f.hidden);
  ASSERT_EQ(p.options.size(), 1u);
  EXPECT_EQ(p.options[0].feature, "legacy");
  EXPECT_EQ(p.options[0].default_value, "false");  // a TOML boolean counts as absent
  ASSERT_EQ(p.resources.size(), 1u);
  EXPECT_EQ(p.resources[0].feature, "legacy");
  // Kept as written: in legacy mode the format is not held to "file" or "directory".
  EXPECT_EQ(p.resources[0].format, "folder");
  EXPECT_EQ(p.root, legacy.parent_path());

  // The channel a feature starts from is the package's.
  ASSERT_EQ(read(write(head(6, "channel = \"developer\"\n") + "[[feature]]\nid = \"f\"\nname = \"F\"\n", "dev"), &p), "ok");
  EXPECT_EQ(p.features[0].channel, ModChannel::developer);
  // A single declared feature is enough to leave legacy mode.
  EXPECT_FALSE(p.features[0].legacy);
}

}  // namespace
}  // namespace TarnwheelV4
