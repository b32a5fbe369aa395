// The plan's rules in isolation: patches turned into writes and their value
// encodings, the conflict pass over collected contributions, and the
// canonical text the fingerprint is taken of.
#include <gtest/gtest.h>

#include <random>
#include <cstdio>

#include "mods/mod_feature_rules.h"
#include "mods/mod_plan.h"
#include "tests/support/testsupport.h"

namespace TarnwheelV4 {
namespace {

namespace fs = std::filesystem;
using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// A package read from a manifest holding one feature "f", an integer option
// "v" and the given patches.
ModPackage package_with(const std::string& option, const std::string& patches) {
  // The patches pass through the real manifest reader, so a row is limited to what a manifest may
  // declare. dir goes out of scope on return, so callers use the parsed fields and not files below
  // p.root.
  tw_test::TempDir dir;
  const std::string text = "format_version = 6\nid = \"p\"\nversion = \"1.0.0\"\nname = \"p\"\n"
                           "[[target]]\ngame_id = \"*\"\n"
                           "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" +
                           option + patches;
  tw_test::write_text(dir / "manifest.toml", text);
  ModPackage p;
  p.root = dir.path();
  std::string error;
  EXPECT_TRUE(ModPackageManager::read_manifest(dir / "manifest.toml", p, &error)) << error;
  return p;
}

// The default range is exactly what two unsigned bytes hold. The 64-bit parameters let the
// four-byte rows pass 0xFFFFFFFF as the maximum.
std::string int_option(int64_t def, int64_t min = 0, int64_t max = 65535) {
  return "[[option]]\nfeature = \"f\"\nid = \"v\"\nlabel = \"V\"\ntype = \"integer\"\ndefault = " +
         std::to_string(def) + "\nmin = " + std::to_string(min) + "\nmax = " + std::to_string(max) + "\n";
}

// Stores the text without checking it and leaves the feature's switch alone. The feature still
// takes part because package_with declares it enabled by default.
ModSelection value(const std::string& v) {
  ModSelection s;
  s.features["f"].values["v"] = v;
  return s;
}

// With the other parts empty the text is the source_disc line followed by the writes, which is why
// the table below puts that line in front of its expectations.
std::string render(const std::vector<Write>& writes) {
  return canonical_resolution({}, {}, writes, {}, {}, {}, {}, "");
}

// A whole write reads target@address:guard>replacement:package:feature, with the address in hex
// and bytes in memory order. In the first row 513 is 0x0201, stored as 01 02 at offset 2 of a
// four-byte guard, which gives 00000102.
TEST(ModPatchWrites, Table) {
  // Little-endian, so each instruction's 16-bit immediate is its first two bytes. 0x123456 splits
  // into 0x0012 for lui and 0x3456 for ori, giving 12 00 and 56 34 with the opcode halves
  // untouched. ori zero-extends, so the upper half needs no carry correction.
  const std::string lui_ori = "0000023c00004234";  // lui v0,0 ; ori v0,v0,0
  // The omit rows separate two rules. A replacement equal to the guard is normally dropped, as 5
  // over 05 is. With omit_when_default the test is the option's default instead: 7 is dropped
  // because it is the default, while 0 over 00 is kept as a write that changes nothing. The addend
  // row stores 1 + 256 = 0x0101.
  const struct {
    std::string name;
    std::string option;
    std::string patches;
    std::string selected;  // empty: the default
    std::string lines;     // the writes as canonical lines
    std::vector<std::string> errors;
  } cases[] = {
      {"u16le at offset 2", int_option(0),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 4\nexpected = \"00000000\"\n"
       "replace_from = { option = \"v\", encoding = \"u16le\", offset = 2 }\n",
       "513", "disc_user@4:00000000>00000102:p:f\n", {}},
      {"lui/ori", int_option(0, 0, 0xFFFFFFFF),
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 2147549184\nexpected = \"" + lui_ori +
           "\"\nreplace_from = { option = \"v\", encoding = \"mips_lui_ori_u32\" }\n",
       std::to_string(0x123456), "main_exe@80010000:" + lui_ori + ">1200023c56344234:p:f\n", {}},
      {"omit_when_default at the default", int_option(7, 0, 255),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"00\"\n"
       "replace_from = { option = \"v\", encoding = \"u8\", omit_when_default = true }\n",
       "", "", {}},
      {"omit_when_default off the default but equal to the guard", int_option(7, 0, 255),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"00\"\n"
       "replace_from = { option = \"v\", encoding = \"u8\", omit_when_default = true }\n",
       "0", "disc_user@0:00>00:p:f\n", {}},
      {"a replacement equal to the guard", int_option(7, 0, 255),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"05\"\n"
       "replace_from = { option = \"v\", encoding = \"u8\" }\n",
       "5", "", {}},
      {"addend", int_option(7, 0, 255),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"0000\"\n"
       "replace_from = { option = \"v\", encoding = \"u16le\", addend = 256 }\n",
       "1", "disc_user@0:0000>0101:p:f\n", {}},
      {"sparse fields dropped when unchanged and sorted", int_option(0, 0, 250),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 16\nexpected = \"00112233\"\n"
       "fields = [{ offset = 3, replace = \"ff\" }, { offset = 0, replace = \"00\" }, "
       "{ offset = 1, option = \"v\", encoding = \"u8\" }, { offset = 2, option = \"v\", encoding = \"u8\", addend = 5 }]\n",
       "33", "sparse_disc_raw@10:guard=00112233:owned=1=21,2=26,3=ff,:p:f\n", {}},
      {"sparse fields that all match the guard", int_option(0, 0, 255),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_raw\"\noffset = 0\nexpected = \"0011\"\n"
       "fields = [{ offset = 0, replace = \"00\" }, { offset = 1, option = \"v\", encoding = \"u8\" }]\n",
       "17", "", {}},
      {"sparse lui/ori pieces", int_option(0, 0, 0xFFFFFFFF),
       "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = 2147549184\nexpected = \"" + lui_ori +
           "\"\nfields = [{ offset = 0, option = \"v\", encoding = \"mips_lui_ori_u32\" }]\n",
       std::to_string(0x5678), "sparse_main_exe@80010000:guard=" + lui_ori + ":owned=4=7856,:p:f\n", {}},
      {"orders 10, 0, 10", int_option(0),
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 1\nexpected = \"00\"\nreplace = \"01\"\norder = 10\n"
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 2\nexpected = \"00\"\nreplace = \"02\"\norder = 0\n"
       "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 3\nexpected = \"00\"\nreplace = \"03\"\norder = 10\n",
       "", "disc_user@2:00>02:p:f\ndisc_user@1:00>01:p:f\ndisc_user@3:00>03:p:f\n", {}},
  };
  // In the sparse row 33 gives 21 in hex and 33 + 5 gives 26. The field at offset 0 equals its
  // guard byte and is dropped, and the rest come out sorted by offset as 1, 2, 3. The option's
  // maximum of 250 keeps the sum with the addend within one byte. When no field differs from the
  // guard, there is no write at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ModPackage p = package_with(c.option, c.patches);
    std::vector<Write> writes;
    std::vector<std::string> errors;
    // An empty column passes an empty selection, so the option's default applies. For the sparse
    // lui/ori row, 0x5678 has a zero upper half that matches the guard, leaving only bytes 4 and 5
    // owned.
    build_package_writes(p, c.selected.empty() ? ModSelection() : value(c.selected), writes, errors);
    EXPECT_EQ(errors, c.errors);
    // Orders 10, 0, 10 come out as 0 first and then the two tens as the manifest lists them, so
    // patches of equal order must keep their relative position.
    EXPECT_EQ(render(writes), "source_disc=\n" + c.lines);
  }
}

// Values a manifest cannot declare but a hand-built package or an edited
// state file can carry.
TEST(ModPatchWrites, EncodingFailures) {
  // One patch takes its whole replacement from the option and the other a sparse field, and each
  // has its own message. Both messages are expected together: a failure in the first patch does
  // not stop the second from being examined.
  ModPackage p = package_with(int_option(0, 0, 255),
                              "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"0000\"\n"
                              "replace_from = { option = \"v\", encoding = \"u8\" }\n"
                              "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 8\nexpected = \"0000\"\n"
                              "fields = [{ offset = 1, option = \"v\", encoding = \"u8\" }]\n");
  for (const std::string v : {"-1", "256", "9223372036854775807", "x"}) {
    SCOPED_TRACE(v);
    std::vector<Write> writes;
    std::vector<std::string> errors;
    // A fresh copy per value, so the addends set for the largest integer do not carry over to the
    // next round.
    ModPackage q = p;
    // The largest int64_t plus 1 does not fit the type. The sum must be reported as a failure to
    // encode, not wrap around to a negative number.
    if (v == "9223372036854775807") {
      q.patches[0].replace_from_addend = 1;
      q.patches[1].fields[0].addend = 1;
    }
    build_package_writes(q, value(v), writes, errors);
    // A patch that cannot be encoded contributes nothing, not even the part of the guard it could
    // still cover.
    EXPECT_TRUE(writes.empty());
    EXPECT_EQ(errors, (std::vector<std::string>{"p/f: could not encode replace_from option v",
                                                "p/f: could not encode sparse field option v"}));
  }
}

// The threshold itself counts, so 3 is taken and 2 is not. "03" equals 3 as a number but is
// refused as text, and so are "abc" and the empty string. A value that is not accepted as an
// integer leaves the patch out without an error.
TEST(ModPatchWrites, WhenInteger) {
  const ModPackage p = package_with(
      int_option(0, 0, 10),
      "[[patch]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nexpected = \"00\"\nreplace = \"01\"\n"
      "when_integer = { option = \"v\", op = \"ge\", value = 3 }\n");
  const struct {
    std::string value;
    bool taken;
  } cases[] = {{"3", true}, {"4", true}, {"2", false}, {"03", false}, {"abc", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<Write> writes;
    std::vector<std::string> errors;
    build_package_writes(p, value(c.value), writes, errors);
    EXPECT_EQ(writes.size(), c.taken ? 1u : 0u);
    EXPECT_TRUE(errors.empty());
  }
}

// Encodings 0, 1 and 2 write one, two and four bytes, low byte first, and refuse a value outside
// the unsigned range of that width. Encoding 3 is the lui/ori pair, which this function refuses
// while still leaving eight zero bytes. An undeclared number acts as a width of zero bytes: 0 fits
// and 1 does not.
TEST(ModEncodeUnsignedValue, Table) {
  const struct {
    int encoding;
    int64_t value;
    bool ok;
    ModBytes bytes;
  } cases[] = {
      {0, 255, true, {0xFF}},
      {0, 256, false, {}},
      {0, -1, false, {}},
      {1, 0x1234, true, {0x34, 0x12}},
      {1, 65536, false, {}},
      {2, 0xFFFFFFFF, true, {0xFF, 0xFF, 0xFF, 0xFF}},
      {2, 0x100000000, false, {}},
      {3, 5, false, ModBytes(8, 0)},
      {7, 0, true, {}},
      {7, 1, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.encoding) + " " + std::to_string(c.value));
    // Starts with a stray byte, so an encoder that appended to its output instead of replacing it
    // would fail the comparison.
    ModBytes bytes{0xAA};
    EXPECT_EQ(encode_unsigned_value(static_cast<ModValueEncoding>(c.encoding), c.value, bytes), c.ok);
    // After a refusal only encoding 3 promises anything about the output, so callers should not
    // read the bytes of other refused values.
    if (c.ok || c.encoding == 3) {
      EXPECT_EQ(bytes, c.bytes);
    }
  }
}

// The empty field list is what makes this a whole write: it owns every byte of its replacement.
Write whole(ModPatchTarget t, uint64_t at, ModBytes guard, ModBytes replace, std::string pkg,
            std::string feature = "f") {
  return {t, at, std::move(guard), std::move(replace), {}, std::move(pkg), std::move(feature)};
}

// Carries fields in place of a replacement. Field offsets count from the write's address, and only
// the bytes in fields are owned; the rest of the guard is merely expected.
Write sparse(ModPatchTarget t, uint64_t at, ModBytes guard, std::vector<Write::Field> fields,
             std::string pkg, std::string feature = "f") {
  return {t, at, std::move(guard), {}, std::move(fields), std::move(pkg), std::move(feature)};
}

// An overlay has no guard, so it can clash with another contribution only through the bytes it
// sets.
Overlay overlay(ModPatchTarget t, uint64_t at, ModBytes payload, std::string pkg, std::string sha = "") {
  return {t, at, std::move(payload), "", std::move(sha), std::move(pkg), "f"};
}

// The three counts are what is left after the pass. In the colliding rows the earlier contribution
// stays and the later one is removed and named first in the message, so the order within a plan
// decides who is blamed.
TEST(ModConflicts, Table) {
  constexpr auto exe = ModPatchTarget::main_exe, raw = ModPatchTarget::disc_raw,
                 user = ModPatchTarget::disc_user;
  const struct {
    std::string name;
    ModResolution plan;
    size_t writes, overlays, plugins;
    std::vector<std::string> errors;
    std::vector<std::string> resources;
  } cases[] = {
      {"two derived discs", [] {
         // Every provider is listed in plan order, which names b twice for its two discs. This
         // error comes without a diagnostic, hence the empty resource list.
         ModResolution r;
         r.derived_discs = {{"vcdiff", "x", "", 1, "", "a"}, {"vcdiff", "y", "", 1, "", "b"}, {"vcdiff", "z", "", 1, "", "b"}};
         return r;
       }(), 0, 0, 0, {"more than one derived-disc provider is active: a, b, b"}, {}},
      {"one plugin from two features", [] {
         // Two features of one package count as two claimants, even though the plugin is the same.
         ModResolution r;
         r.plugins = {{"psx.x", "a", "f1"}, {"psx.x", "a", "f2"}};
         return r;
       }(), 0, 0, 1, {"a/f2 collides at plugin:psx.x with a/f1"}, {"plugin:psx.x"}},
      {"one plugin listed twice by one feature", [] {
         // A repeat by the same feature is dropped in silence, leaving psx.x and psx.y.
         ModResolution r;
         r.plugins = {{"psx.x", "a", "f"}, {"psx.x", "a", "f"}, {"psx.y", "a", "f"}};
         return r;
       }(), 0, 0, 2, {}, {}},
      {"same guard and replacement from two packages", [&] {
         // Writes that match in target, address, guard and replacement merge into one, whichever
         // packages they come from.
         ModResolution r;
         r.writes = {whole(exe, 0x100, {1, 2}, {3, 4}, "a"), whole(exe, 0x100, {1, 2}, {3, 4}, "b")};
         return r;
       }(), 1, 0, 0, {}, {}},
      {"guards disagreeing in their third common byte", [&] {
         // The common bytes are 0x101 to 0x104, where a expects 2, 3, 4, 5 and b expects 2, 3, 9,
         // 5, so 0x103 is reported. The replacements already differ at 0x101, which shows that
         // guards are compared first.
         ModResolution r;
         r.writes = {whole(exe, 0x100, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, "a"),
                     whole(exe, 0x101, {2, 3, 9, 5}, {0, 0, 0, 0}, "b")};
         return r;
       }(), 1, 0, 0, {"b/f has an incompatible guard at main_exe:0x103-0x104 with a/f"}, {"main_exe:0x103-0x104"}},
      {"sparse fields apart", [&] {
         // The guards cover the same four bytes and agree. a owns byte 0 and b owns bytes 2 and 3,
         // so nothing competes and both stay.
         ModResolution r;
         r.writes = {sparse(raw, 0, {0, 0, 0, 0}, {{0, {1}}}, "a"), sparse(raw, 0, {0, 0, 0, 0}, {{2, {2, 2}}}, "b")};
         return r;
       }(), 2, 0, 0, {}, {}},
      {"sparse fields with another value on one byte", [&] {
         // a owns bytes 0 and 1, b owns 1 and 2. Byte 1 would be both 1 and 2, so b goes.
         ModResolution r;
         r.writes = {sparse(raw, 0, {0, 0, 0, 0}, {{0, {1, 1}}}, "a"), sparse(raw, 0, {0, 0, 0, 0}, {{1, {2, 2}}}, "b")};
         return r;
       }(), 1, 0, 0, {"b/f collides at disc_raw:0x1-0x2 with a/f"}, {"disc_raw:0x1-0x2"}},
      {"sparse fields with equal values on one byte", [&] {
         // The shared byte is 1 on both sides. The writes agree without being identical, so they
         // are kept as two and not merged.
         ModResolution r;
         r.writes = {sparse(raw, 0, {0, 0, 0, 0}, {{0, {1, 1}}}, "a"), sparse(raw, 0, {0, 0, 0, 0}, {{1, {1, 1}}}, "b")};
         return r;
       }(), 2, 0, 0, {}, {}},
      {"an overlay agreeing with a write", [&] {
         // The overlay starts at 8, so its third and fourth bytes, 7 and 8, land on addresses 10
         // and 11 with the values the write sets.
         ModResolution r;
         r.writes = {whole(user, 10, {0, 0}, {7, 8}, "a")};
         r.overlays = {overlay(user, 8, {5, 5, 7, 8, 5}, "b")};
         return r;
       }(), 1, 1, 0, {}, {}},
      {"an overlay differing from a write at one byte", [&] {
         // The write owns only address 10 + 2 = 12, or 0xc, and sets 8 there; the overlay's fifth
         // byte sets 9. Its bytes over addresses 10 and 11 differ from the guard and are not
         // reported, since an overlay is compared with owned bytes only.
         ModResolution r;
         r.writes = {sparse(user, 10, {0, 0, 0}, {{2, {8}}}, "a")};
         r.overlays = {overlay(user, 8, {5, 5, 7, 8, 9}, "b")};
         return r;
       }(), 1, 0, 0, {"b/f collides at disc_user:0xc-0xd with a/f"}, {"disc_user:0xc-0xd"}},
      {"overlays: a duplicate, an agreeing overlap and a collision", [&] {
         // b repeats a exactly and is dropped without an error. c agrees with a on byte 2 and adds
         // 4 at byte 3, where d wants 5. So d is blamed against c, and a and c remain.
         ModResolution r;
         r.overlays = {overlay(raw, 0, {1, 2, 3}, "a"), overlay(raw, 0, {1, 2, 3}, "b"), overlay(raw, 2, {3, 4}, "c"),
                       overlay(raw, 3, {5}, "d")};
         return r;
       }(), 0, 2, 0, {"d/f collides at disc_raw:0x3-0x4 with c/f"}, {"disc_raw:0x3-0x4"}},
      {"same numbers in other targets", [&] {
         // Each target has its own address space. The five contributions sit at address 0, and the
         // overlays agree with the write of their own target, so a clash would appear only if
         // targets were mixed up.
         ModResolution r;
         r.writes = {whole(exe, 0, {1}, {2}, "a"), whole(raw, 0, {3}, {4}, "b"), whole(user, 0, {5}, {6}, "c")};
         r.overlays = {overlay(raw, 0, {4}, "d"), overlay(user, 0, {6}, "e")};
         return r;
       }(), 3, 2, 0, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pass edits the plan in place, so it works on a copy of the constant case.
    ModResolution plan = c.plan;
    check_plan_conflicts(plan);
    EXPECT_EQ(plan.writes.size(), c.writes);
    EXPECT_EQ(plan.overlays.size(), c.overlays);
    EXPECT_EQ(plan.plugins.size(), c.plugins);
    EXPECT_EQ(plan.errors, c.errors);
    std::vector<std::string> resources;
    // Rebuilds each message from the diagnostic's own fields, so the text shown and the structured
    // record cannot drift apart.
    for (const auto& d : plan.diagnostics) {
      resources.push_back(d.resource);
      EXPECT_EQ(d.message, d.package + "/" + d.feature +
                               (d.message.find(" has an incompatible guard at ") != std::string::npos
                                    ? " has an incompatible guard at "
                                    : " collides at ") +
                               d.resource + " with " + d.related_package + "/" + d.related_feature);
    }
    EXPECT_EQ(resources, c.resources);
  }
}

// a owns 0x10 and 0x14 to 0x15 with a gap between them. b sets 0x14 to 2 as a does, so they
// overlap without a mismatch. c sets 0x15 to 4 where a has 3. b ends where c begins, and touching
// is not overlapping.
TEST(ModConflicts, OwnedSpansAndMismatch) {
  const Write a = sparse(ModPatchTarget::main_exe, 0x10, {0, 0, 0, 0, 0, 0}, {{0, {1}}, {4, {2, 3}}}, "a");
  const Write b = whole(ModPatchTarget::main_exe, 0x13, {0, 0}, {0, 2}, "b");
  const Write c = whole(ModPatchTarget::main_exe, 0x15, {0}, {4}, "c");
  EXPECT_TRUE(writes_overlap(a, b));
  EXPECT_TRUE(writes_overlap(a, c));
  EXPECT_FALSE(writes_overlap(b, c));
  uint64_t at = 0;
  EXPECT_FALSE(write_overlap_mismatch(a, b, at));
  // The address comes back as an absolute one, not as an offset into either write.
  ASSERT_TRUE(write_overlap_mismatch(a, c, at));
  EXPECT_EQ(at, 0x15u);
  std::vector<std::pair<uint64_t, size_t>> spans;
  for_each_owned_span(a, [&](uint64_t s, const uint8_t*, size_t n) { spans.push_back({s, n}); });
  EXPECT_EQ(spans, (std::vector<std::pair<uint64_t, size_t>>{{0x10, 1}, {0x14, 2}}));
  // The range is half-open, so a single byte is printed with an end one past it.
  EXPECT_EQ(overlap_resource(ModPatchTarget::disc_user, 0xABCDEF), "disc_user:0xabcdef-0xabcdf0");
}

// Random writes, sparse writes and overlays over a few hundred bytes: the
// accepted contributions never set a byte to two values, and each report
// names one byte and blames the later contribution.
TEST(ModConflicts, RandomContributionsNeverDisagree) {
  // The seed is fixed and the generator's sequence is set by the standard, so a failing round
  // number points at the same plan on the next run.
  std::mt19937 rng(20261215);
  auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    constexpr uint32_t kSpan = 300;
    ModBytes stock(kSpan);
    for (auto& b : stock) b = uint8_t(pick(2));  // guards mostly agree with the stock bytes
    ModResolution plan;
    // Between 5 and 34 contributions, so 100 + i keeps three digits and owner names sort as text
    // in the order they were added. The last check of the loop compares names and depends on that.
    const int count = 5 + int(pick(30));
    for (int i = 0; i < count; ++i) {
      const int kind = int(pick(3));
      // Overlays are checked after every write: their owners sort last.
      const std::string owner = (kind == 2 ? "q" : "p") + std::to_string(100 + i);
      // at is below kSpan - len, so the contribution ends inside the span and the arrays indexed
      // further down stay in bounds.
      const uint32_t len = 1 + pick(12), at = pick(kSpan - len);
      ModBytes guard(stock.begin() + at, stock.begin() + at + len);
      // One draw in eight flips a guard byte away from the stock value, which is what brings the
      // incompatible-guard reports into play.
      if (pick(8) == 0) guard[pick(len)] ^= 1;
      if (kind == 0) {
        ModBytes replace(len);
        // Only three values are drawn, so overlapping contributions agree often enough to exercise
        // both acceptance and refusal.
        for (auto& b : replace) b = uint8_t(pick(3));
        plan.writes.push_back(whole(ModPatchTarget::main_exe, at, guard, replace, owner));
      } else if (kind == 1) {
        std::vector<Write::Field> fields;
        // n is at most what remains of the write, and the two steps together move off past the
        // field just added. The fields therefore come out ascending, without overlap, and inside
        // the guard.
        for (uint32_t off = pick(2); off < len; off += 1 + pick(3)) {
          const uint32_t n = 1 + pick(std::min<uint32_t>(2, len - off));
          ModBytes bytes(n);
          for (auto& b : bytes) b = uint8_t(pick(3));
          fields.push_back({off, bytes});
          off += n - 1;
        }
        // With a length of 1 and a start of 1 the loop adds nothing. One field at offset 0 keeps
        // the write a sparse one.
        if (fields.empty()) fields.push_back({0, {uint8_t(pick(3))}});
        plan.writes.push_back(sparse(ModPatchTarget::main_exe, at, guard, fields, owner));
      } else {
        ModBytes payload(len);
        for (auto& b : payload) b = uint8_t(pick(3));
        Overlay o = overlay(ModPatchTarget::main_exe, at, payload, owner);
        plan.overlays.push_back(o);
      }
    }
    const size_t before = plan.writes.size() + plan.overlays.size();
    check_plan_conflicts(plan);
    ASSERT_TRUE(plan.plugins.empty());
    // Every accepted byte holds one value and one guard.
    std::vector<int> value(kSpan, -1), guard(kSpan, -1);
    // In the two arrays -1 marks a byte that nothing has claimed yet, a value no real byte can
    // have.
    for (const Write& w : plan.writes) {
      // Guards are compared over the whole expected range, including bytes a sparse write does not
      // own.
      for (size_t k = 0; k < w.expected.size(); ++k) {
        int& g = guard[w.address + k];
        EXPECT_TRUE(g < 0 || g == w.expected[k]) << "guard at " << w.address + k;
        g = w.expected[k];
      }
      for_each_owned_span(w, [&](uint64_t s, const uint8_t* bytes, size_t n) {
        for (size_t k = 0; k < n; ++k) {
          int& v = value[s + k];
          EXPECT_TRUE(v < 0 || v == bytes[k]) << "byte " << s + k;
          v = bytes[k];
        }
      });
    }
    // Uses the same value array as the writes, so a disagreement between an overlay and a write
    // shows here as well as one between two overlays.
    for (const Overlay& o : plan.overlays)
      for (size_t k = 0; k < o.payload.size(); ++k) {
        int& v = value[o.offset + k];
        EXPECT_TRUE(v < 0 || v == o.payload[k]) << "overlay byte " << o.offset + k;
        v = o.payload[k];
      }
    EXPECT_EQ(plan.errors.size(), plan.diagnostics.size());
    // A report costs one contribution. Exact duplicates vanish without a report, so the sum may be
    // smaller than before but not larger.
    EXPECT_LE(plan.writes.size() + plan.overlays.size() + plan.diagnostics.size(), before);
    for (const auto& d : plan.diagnostics) {
      unsigned long long first = 0, end = 0;
      int used = 0;
      // %n stores the number of characters read and is not counted in the result, so 2 means both
      // numbers were found. Comparing used with the length then shows that nothing follows them.
      ASSERT_EQ(std::sscanf(d.resource.c_str(), "main_exe:0x%llx-0x%llx%n", &first, &end, &used), 2);
      EXPECT_EQ(size_t(used), d.resource.size()) << d.resource;
      EXPECT_EQ(end, first + 1) << d.resource;
      EXPECT_GT(d.package, d.related_package);  // owners are named in plan order
    }
  }
}

// The fingerprint is a hash of this text, so a change in spacing, order or number format changes
// the fingerprint of an unchanged plan.
TEST(ModCanonicalText, GoldenLines) {
  ModResolution::Write w = whole(ModPatchTarget::main_exe, 0x10000, {0, 0}, {1, 2}, "p");
  EXPECT_EQ(render({w}), "source_disc=\nmain_exe@10000:0000>0102:p:f\n");
  w = sparse(ModPatchTarget::disc_user, 0, {0xaa, 0xbb, 0xcc}, {{1, {0}}}, "p");
  EXPECT_EQ(render({w}), "source_disc=\nsparse_disc_user@0:guard=aabbcc:owned=1=00,:p:f\n");
  // Even a plan without contributions has the source_disc line, with nothing after the equals sign
  // when no digest is given.
  EXPECT_EQ(canonical_resolution({}, {}, {}, {}, {}, {}, {}, ""), "source_disc=\n");
  EXPECT_EQ(canonical_resolution({}, {}, {}, {}, {}, {}, {}, "abc"), "source_disc=abc\n");
}

// Follows one package from disk through scan, option change and resolve, then compares both the
// text and its hash. The expected hash comes from the sha256sum program, so the project's own
// hashing is checked against an independent result.
TEST(ModCanonicalText, WholePlanAndFingerprint) {
  if (!tw_test::have_program("sha256sum")) GTEST_SKIP() << "no sha256sum";
  tw_test::TempDir dir;
  // The directories are installed, the package id and the version, the layout the scan below has
  // to find.
  const fs::path pkg = dir / "installed" / "a" / "1.2.0";
  fs::create_directories(pkg);
  tw_test::write_text(pkg / "pay.bin", "PAY");
  // The overlay must declare the digest of its file, computed here from the same three characters.
  // The disc digest is 64 times the letter d, a well-formed hex string of the right length.
  const std::string pay = fingerprint_text("PAY"), disc(64, 'd');
  tw_test::write_text(
      pkg / "manifest.toml",
      "format_version = 6\nid = \"a\"\nversion = \"1.2.0\"\nname = \"A\"\n"
      "[[target]]\ngame_id = \"*\"\ndisc_sha256 = \"" + disc + "\"\n"
      "[[feature]]\nid = \"on\"\nname = \"On\"\ndefault_enabled = true\n"
      "[[feature]]\nid = \"off\"\nname = \"Off\"\n"
      "[[option]]\nfeature = \"on\"\nid = \"n\"\nlabel = \"N\"\ntype = \"integer\"\ndefault = 2\nmin = 0\nmax = 9\n"
      "[[option]]\nfeature = \"off\"\nid = \"m\"\nlabel = \"M\"\ntype = \"integer\"\ndefault = 1\nmin = 0\nmax = 9\n"
      "[[patch]]\nfeature = \"on\"\ntarget = \"main_exe\"\naddress = 65536\nexpected = \"0000\"\n"
      "replace_from = { option = \"n\", encoding = \"u16le\" }\n"
      "[[overlay]]\nfeature = \"on\"\ntarget = \"disc_raw\"\noffset = 4096\nfile = \"pay.bin\"\nsha256 = \"" + pay + "\"\n");
  ModPackageManager m(dir.path());
  std::string e;
  ASSERT_TRUE(m.scan(&e)) << e;
  // Replaces the default of 2, so the patch below must show 0500 as its two little-endian bytes.
  ASSERT_TRUE(m.set_feature_option("a", "on", "n", "5", &e)) << e;
  const ModResolution plan = m.resolve("G", "", disc);
  // The error list is empty on success. front() is still fine here because the streamed part is
  // evaluated only when the assertion fails.
  ASSERT_TRUE(plan.ok) << plan.errors.front();
  // The order is disc, package, features with their options, writes, then overlays. The disabled
  // feature and its value are listed too. The decimal manifest offsets 65536 and 4096 appear as
  // 10000 and 1000 in hex.
  const std::string text = "source_disc=" + disc + "\na@1.2.0\nfeature:on=enabled\nfeature:on:n=5\n"
                           "feature:off=disabled\nfeature:off:m=1\nmain_exe@10000:0000>0500:a:on\n"
                           "disc_raw_overlay@1000:" + pay + "::a:on\n";
  EXPECT_EQ(canonical_resolution(plan.packages, m.selections, plan.writes, plan.overlays, plan.derived_discs,
                                 plan.plugins, plan.resources, disc),
            text);
  tw_test::write_text(dir / "plan.txt", text);
  std::string out;
  ASSERT_EQ(tw_test::run_program({"sha256sum", (dir / "plan.txt").string()}, &out), 0);
  // sha256sum prints 64 hex digits and then the file name, so the first 64 characters are the
  // digest.
  EXPECT_EQ(plan.fingerprint, out.substr(0, 64));

  // An option of a disabled feature changes the fingerprint; the empty plan
  // hashes its one line.
  ASSERT_TRUE(m.set_feature_option("a", "off", "m", "2", &e)) << e;
  // No patch reads m, so the writes are the same as before. The difference comes solely from the
  // line feature:off:m in the canonical text.
  const ModResolution changed = m.resolve("G", "", disc);
  ASSERT_TRUE(changed.ok);
  EXPECT_NE(changed.fingerprint, plan.fingerprint);
  // With its last enabled feature switched off the package leaves the plan altogether, along with
  // its feature lines, and only the source_disc line is left to hash.
  ASSERT_TRUE(m.set_feature_enabled("a", "on", false, &e)) << e;
  const ModResolution empty = m.resolve("G", "", "");
  ASSERT_TRUE(empty.ok);
  EXPECT_TRUE(empty.packages.empty());
  EXPECT_EQ(empty.fingerprint, fingerprint_text("source_disc=\n"));
}

}  // namespace
}  // namespace TarnwheelV4
