// The mod pages over a provider of test function pointers: the plain rules
// (numbers, author links, web addresses, search, order, selection, patterns),
// switching everything with its undo, and the pages' widgets driven through
// ImGui's item activation in a headless context.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "launcher/theme/launcher_theme.h"
#include "launcher/mods/mod_option_editors.h"
#include "launcher/mods/mod_pages.h"
#include "tests/launcher/imgui_headless.h"
#include "tests/launcher/model_fixtures.h"
#include "tests/launcher/recording_opener.h"

namespace {

using namespace mod_pages;

// Copies into a fixed array whose size N is deduced, cutting text that is too long and ending it
// with a NUL. The "%s" format keeps percent signs in the text from being read as conversions.
template <size_t N>
void put(char (&dst)[N], const std::string& s) {
  std::snprintf(dst, N, "%s", s.c_str());
}

// Zeroing the record first leaves every text field not set here as an empty string and every count
// at 0, so a test only names what it cares about.
VantleLauncherCModFeature feature(const char* pkg, const char* id, const char* name, const char* group,
                                  int enabled = 0, int channel = 0, int hidden = 0) {
  VantleLauncherCModFeature f;
  std::memset(&f, 0, sizeof f);
  put(f.package_id, pkg), put(f.id, id), put(f.name, name), put(f.group, group);
  f.enabled = enabled, f.channel = channel, f.hidden = hidden;
  return f;
}

// Removable is set so that the packages page offers its Remove button; the removal test depends on
// it.
VantleLauncherCModPackage package(const char* id, const char* name, const char* version) {
  VantleLauncherCModPackage p;
  std::memset(&p, 0, sizeof p);
  put(p.id, id), put(p.name, name), put(p.version, version);
  p.removable = 1;
  return p;
}

// A provider whose slots read and change this record.
struct Fake {
  std::vector<VantleLauncherCModFeature> features;
  std::vector<VantleLauncherCModPackage> packages;
  std::vector<VantleLauncherCModOption> options;  // of every feature and package
  std::vector<VantleLauncherCModChoice> choices;
  std::vector<std::string> versions;
  std::vector<std::string> calls;
  // The default of -1 matches no index, since feature_get rejects negative ones first.
  int fail_get = -1;         // feature_get of this index fails
  // The default of 0 never matches, because the counter is raised before the comparison and so
  // starts at 1.
  int fail_enable_call = 0;  // the nth feature_enable call fails (1-based)
  int enable_calls = 0;
  int set_result = 1;
  int remove_result = 1;
  // The error slot hands out a pointer into this string, so it is good only until the string next
  // changes.
  std::string error;
  // Starts with every slot null; the constructor fills the ones used here, and some tests null the
  // error slot again to reach the fallback text.
  VantleLauncherCModProvider table{};

  // The slots are lambdas without captures, which convert to plain function pointers, so the
  // record can be reached only through ctx.
  static Fake& of(void* ctx) { return *static_cast<Fake*>(ctx); }

  // ctx keeps the address of this object, so a Fake must stay where it was built: a copy's table
  // would still read and change the original.
  Fake() {
    table.ctx = this;
    table.error = [](void* c) { return of(c).error.c_str(); };
    table.feature_count = [](void* c) { return int(of(c).features.size()); };
    table.feature_get = [](void* c, int i, VantleLauncherCModFeature* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.features.size()) || i == f.fail_get) return 0;
      *out = f.features[size_t(i)];
      return 1;
    };
    table.feature_option_get = [](void* c, const char*, const char*, int i, VantleLauncherCModOption* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.options.size())) return 0;
      *out = f.options[size_t(i)];
      return 1;
    };
    table.feature_choice_get = [](void* c, const char*, const char*, const char*, int i,
                                  VantleLauncherCModChoice* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.choices.size())) return 0;
      *out = f.choices[size_t(i)];
      return 1;
    };
    table.feature_enable = [](void* c, const char* pkg, const char* id, int on) {
      Fake& f = of(c);
      // Logged before the outcome is decided, so a refused call shows up in calls as well.
      f.calls.push_back(std::string(on ? "on " : "off ") + pkg + "/" + id);
      // Only the call whose number equals fail_enable_call is refused. Later ones succeed, which
      // lets an undo after the failure go through.
      if (++f.enable_calls == f.fail_enable_call) {
        f.error = "refused " + std::string(id);
        return 0;
      }
      // Both ids have to match, as different packages may use the same feature id.
      for (auto& x : f.features)
        if (!strcmp(x.package_id, pkg) && !strcmp(x.id, id)) x.enabled = on;
      return 1;
    };
    // Records the request but leaves the options untouched, so a page that draws again still gets
    // the old value.
    table.feature_set_option = [](void* c, const char* pkg, const char* id, const char* opt, const char* v) {
      Fake& f = of(c);
      f.calls.push_back(std::string("set ") + pkg + "/" + id + "/" + opt + "=" + v);
      return f.set_result;
    };
    table.package_count = [](void* c) { return int(of(c).packages.size()); };
    table.package_get = [](void* c, int i, VantleLauncherCModPackage* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.packages.size())) return 0;
      *out = f.packages[size_t(i)];
      return 1;
    };
    table.version_count = [](void* c, const char*) { return int(of(c).versions.size()); };
    table.version_get = [](void* c, const char*, int i, VantleLauncherCModVersion* out) {
      Fake& f = of(c);
      if (i < 0 || i >= int(f.versions.size())) return 0;
      put(out->version, f.versions[size_t(i)]);
      // The first version listed counts as the one in use.
      out->selected = i == 0;
      return 1;
    };
    table.select = [](void* c, const char* pkg, const char* v) {
      of(c).calls.push_back(std::string("select ") + pkg + " " + v);
      return 1;
    };
    // The package stays in packages even after a successful removal, so tests can repeat removals
    // without rebuilding the list.
    table.remove = [](void* c, const char* pkg, const char* v) {
      Fake& f = of(c);
      f.calls.push_back(std::string("remove ") + pkg + " " + v);
      if (!f.remove_result) f.error = "in use";
      return f.remove_result;
    };
  }
};

// A zeroed model joined to a fake provider, a theme and a headless ImGui context. The model skips
// launcher_model_init, so apart from the provider its fields start at 0. The current theme points
// at a member, which is why the destructor clears it before the members go away.
struct Page {
  lm_test::Model m;
  Fake fake;
  LauncherTheme theme = launcher_theme_for_system("psx");
  tw_test::HeadlessImGui ui{1280, 720};
  Page() {
    std::memset(m.get(), 0, sizeof(LauncherModel));
    m->mod_provider = &fake.table;
    launcher_theme_set_current(&theme);
  }
  ~Page() { launcher_theme_set_current(nullptr); }
};

// Item ids as ImGui derives them: a window's id seed, then each pushed
// string or integer.
ImGuiWindow* window_named(const char* part) {
  for (ImGuiWindow* w : GImGui->Windows)
    if (strstr(w->Name, part)) return w;
  return nullptr;
}
// Length 0 tells ImHashStr to read up to the NUL. Nesting calls follows the id stack: the inner
// result is the seed of the next string.
ImGuiID hash(ImGuiID seed, const char* s) { return ImHashStr(s, 0, seed); }

// Presses an item by id (as a gamepad would) on the next frame.
template <class F>
void press(tw_test::HeadlessImGui& ui, ImGuiID id, F&& body) {
  // The request is taken up when the next frame starts. The first frame runs the item's action;
  // the second draws once more with the result, such as a popup just opened. If no item with that
  // id is drawn, nothing is pressed.
  ImGui::ActivateItem(id);
  ui.frame(body);
  ui.frame(body);
}

TEST(ModOptionRules, IntegersParseLimitAndSnap) {
  // Trailing characters, a lone space and an overflowing number all fall back to min, while an
  // empty text gives 0. Parsing does not limit the result: " -7" with min 0 stays -7.
  const struct {
    const char* text;
    int64_t min, want;
  } parses[] = {{"5x", 2, 2}, {"", 3, 0}, {" -7", 0, -7}, {"+4", 0, 4}, {"99999999999999999999", -1, -1},
                {" ", 5, 5}};
  for (const auto& c : parses) EXPECT_EQ(parse_integer(c.text, c.min), c.want) << c.text;

  // The value is limited first, then snapped down to min plus a multiple of step: 11 in 0..10
  // becomes 10, then 9; 4 in 1..9 by 2 becomes 3. A step of 0 or less does not snap, and a range
  // with min above max gives min. In the last row the distance from min is 2^64 - 1, too large for
  // int64_t, so the snapping must not overflow there.
  const struct {
    int64_t value, min, max, step, want;
  } commits[] = {
      {10, 0, 10, 3, 9},  {11, 0, 10, 3, 9},  {-5, 0, 10, 3, 0},  {7, 0, 10, 0, 7},
      {7, 0, 10, -4, 7},  {5, 8, 3, 1, 8},    {4, 1, 9, 2, 3},    {INT64_MAX, INT64_MIN, INT64_MAX, 2, INT64_MAX - 1},
  };
  for (const auto& c : commits)
    EXPECT_EQ(commit_integer(c.value, c.min, c.max, c.step), c.want)
        << c.value << " in " << c.min << ".." << c.max << " step " << c.step;
  // An empty text starts at 0 and is then limited to the range.
  EXPECT_EQ(limit_integer(parse_integer("", 4), 4, 9), 4);
}

TEST(ModOptionRules, AuthorLinksSplitTheText) {
  VantleLauncherCModAuthorLink links[3];
  std::memset(links, 0, sizeof links);
  put(links[0].name, "Ann"), put(links[0].url, "https://ann.example/");
  put(links[1].name, "Ann B"), put(links[1].url, "https://annb.example/");
  put(links[2].name, "Cy"), put(links[2].url, "");
  // Writes each piece as [text:link], where link is the index into links, or -1 for plain text.
  auto text = [](const std::vector<AuthorPiece>& v) {
    std::string s;
    for (const auto& p : v) s += "[" + p.text + ":" + std::to_string(p.link) + "]";
    return s;
  };
  // Only the first count links are considered. Matching ignores word boundaries, so "AnnAnn" gives
  // two linked pieces side by side.
  const struct {
    const char* author;
    int count;
    const char* want;
  } cases[] = {
      {"Ann B and Cy", 3, "[Ann:0][ B and Cy:-1]"},  // same start: the first listed wins; no url, no link
      {"Cy, Ann", 3, "[Cy, :-1][Ann:0]"},
      {"Ann B", 0, "[Ann B:-1]"},
      {"by Ann B", 1, "[by :-1][Ann:0][ B:-1]"},
      {"AnnAnn", 1, "[Ann:0][Ann:0]"},
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text(author_pieces(c.author, links, c.count)), c.want) << c.author;
  // With "Ann B" now listed first, it takes the whole text, where before "Ann" would have won and
  // left " B" over.
  std::swap(links[0], links[1]);
  EXPECT_EQ(text(author_pieces("Ann B", links, 2)), "[Ann B:0]");
}

TEST(ModOptionRules, OnlyPlainWebAddressesOpen) {
  const struct {
    const char* address;
    bool ok;
  } cases[] = {{"https://mods.example/a?b=1#c", true}, {"http://x", true},         {"javascript:x", false},
               {"https://a b", false},                 {"https://a\"b", false},    {"https://a'b", false},
               {"https://a\\b", false},                {"https://a\tb", false},    {"https://", false},
               {"ftp://x", false},                     {"HTTPS://x", false},       {"file:///etc/passwd", false},
               {"-https://x", false},                  {"https://a\x7f", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(launcher_web_address_ok(c.address), c.ok) << c.address;
  EXPECT_FALSE(launcher_web_address_ok(nullptr));
}

TEST(ModPagesRules, SearchTextsAndMatches) {
  VantleLauncherCModFeature f = feature("pk", "fid", "Name", "Grp", 0, 1);
  put(f.author, "Au"), put(f.description, "Desc"), put(f.package_name, "Pack"), put(f.diagnostic, "Diag");
  // The fields are joined by single spaces in a fixed order, and the channel adds a word at the
  // end, so typing "exper" finds experimental features.
  EXPECT_EQ(feature_search_text(f), "Name fid Grp Au Desc Pack pk Diag EXPERIMENTAL");
  f.channel = 2;
  EXPECT_EQ(feature_search_text(f), "Name fid Grp Au Desc Pack pk Diag DEVELOPER");

  // Case is folded for ASCII letters only: the two UTF-8 forms of the accented letter differ in
  // one byte and do not match. Spaces in the needle count, so "speed " needs a space after the
  // word.
  const struct {
    const char* haystack;
    const char* needle;
    bool want;
  } cases[] = {{"Speed Up", "speed", true},   {"Speed Up", "SPEED UP", true}, {"Speed Up", "d u", true},
               {"Speed", "speed ", false},    {"Speed Up", "speed ", true},   {"\xC3\x89t\xC3\xA9", "\xC3\xA9t", false},
               {"\xC3\x89t\xC3\xA9", "\xC3\x89t", true}, {"abc", "", true}, {"", "a", false}};
  for (const auto& c : cases) EXPECT_EQ(lower_contains(c.haystack, c.needle), c.want) << c.needle;

  VantleLauncherCModPackage p = package("alpha.mod", "Alpha", "1.0");
  put(p.author, "Ann"), put(p.description, "Faster menus");
  // "ann fast" reaches from the author into the description, so a search can span fields. "1.0"
  // finds nothing because the version is not searched.
  const struct {
    const char* search;
    bool want;
  } packs[] = {{"", true}, {"ALPHA.M", true}, {"ann fast", true}, {"alpha alpha", true}, {"1.0", false}};
  for (const auto& c : packs) EXPECT_EQ(mod_text_matches(c.search, p), c.want) << c.search;
}

TEST(ModPagesRules, ListOrderHiddenAndSearch) {
  Fake fake;
  // Rows sort by group, then name, then package: 5 and 6 share the group "View" and the name
  // "Exp", and 6 comes first because package "a" precedes "c". Row 3 is hidden and disabled, so it
  // is left out; row 4 is hidden but enabled, so it stays. Row 7 cannot be read and is skipped.
  fake.features = {feature("b", "z", "Zoom", "View"),        feature("a", "x", "Gen", "General"),
                   feature("a", "e", "Empty", ""),           feature("a", "h", "Hidden", "", 0, 0, 1),
                   feature("a", "s", "Shown", "", 1, 0, 1),  feature("c", "x", "Exp", "View", 0, 1),
                   feature("a", "x", "Exp", "View", 0, 1),   feature("d", "bad", "Broken", "")};
  fake.fail_get = 7;
  std::vector<ModFeatureListItem> rows;
  int n = -1;
  auto order = [&](const char* search) {
    build_feature_list(&fake.table, search, rows, &n);
    std::string s;
    for (const auto& r : rows) s += std::to_string(r.index) + ",";
    return s;
  };
  // Empty group first, "General" its own run; equal rows keep provider order.
  EXPECT_EQ(order(""), "2,4,1,6,5,0,");
  // The count is the provider's own, including the hidden and the unreadable feature, not the
  // number of rows.
  EXPECT_EQ(n, 8);
  EXPECT_EQ(order("exper"), "6,5,");
  EXPECT_EQ(order("GENERAL"), "1,");
  EXPECT_EQ(order("nothing"), "");

  ModFeatureListItem a{0, feature("p", "i", "N", "")}, b{1, feature("p", "i", "N", "")};
  // Identical records must compare as not less both ways, or sorting with this comparison would be
  // undefined. The feature id is the last tie-breaker.
  EXPECT_FALSE(mod_feature_less(a, b));
  EXPECT_FALSE(mod_feature_less(b, a));
  put(b.feature.id, "j");
  EXPECT_TRUE(mod_feature_less(a, b));
}

TEST(ModPagesRules, SelectionPatternsAndFolders) {
  // Each row is selection, count, result. A selection past the end moves to the last entry, and a
  // count of 0 or less gives 0.
  const int clamps[][3] = {{5, 3, 2}, {3, 3, 2}, {1, 3, 1}, {4, 0, 0}, {-1, -2, 0}, {0, 1, 0}};
  for (const auto& c : clamps) EXPECT_EQ(clamp_selection(c[0], c[1]), c[2]) << c[0] << " of " << c[1];

  auto joined = [](const char* p) {
    std::string s;
    for (const auto& x : split_patterns(p)) s += "<" + x + ">";
    return s;
  };
  // The text is split at commas and empty parts are dropped, but spaces are kept, so " *.b" keeps
  // its leading one.
  EXPECT_EQ(joined("*.a,,*.b"), "<*.a><*.b>");
  EXPECT_EQ(joined("*.a, *.b"), "<*.a>< *.b>");
  EXPECT_EQ(joined(",,"), "");
  EXPECT_EQ(joined(""), "");

  const struct {
    const char* format;
    bool folder;
  } formats[] = {{"directory", true}, {"folder", true}, {"Folder", false}, {"DIRECTORY", false}, {"", false}};
  for (const auto& c : formats) EXPECT_EQ(resource_is_folder(c.format), c.folder) << c.format;
  // Only the control bytes go. The escape byte is removed while the printable "[31m" after it
  // stays.
  EXPECT_EQ(without_controls("Pick\x1b[31m\n\tit\x7f"), "Pick[31mit");
}

TEST(ModPages, EnableAllReachesHiddenFeatures) {
  Page pg;
  pg.fake.features = {feature("a", "one", "One", "", 1), feature("a", "ghost", "Ghost", "", 0, 0, 1)};
  std::vector<ModFeatureListItem> rows;
  build_feature_list(&pg.fake.table, "", rows, nullptr);
  ASSERT_EQ(rows.size(), 1u) << "a hidden disabled feature is unlisted";
  // Works from the provider's features, not from the listed rows, so it reaches the hidden one.
  // "one" is already on and gets no call.
  set_all_mod_features(pg.m.get(), true);
  EXPECT_EQ(pg.fake.calls, std::vector<std::string>({"on a/ghost"}));
  EXPECT_STREQ(pg.m->mod_status, "All mod features enabled. Changes apply on PLAY.");
  // Once enabled, a hidden feature is listed, so the list grows from 1 to 2.
  build_feature_list(&pg.fake.table, "", rows, nullptr);
  EXPECT_EQ(rows.size(), 2u);
}

TEST(ModPages, DisableAllUndoesNewestFirst) {
  const struct {
    bool error_slot;
    const char* status;
  } cases[] = {{true, "refused c"}, {false, "The mod operation failed."}};
  for (const auto& c : cases) {
    Page pg;
    pg.fake.features = {feature("a", "a", "A", "", 1), feature("a", "b", "B", "", 1), feature("a", "c", "C", "", 1),
                        feature("a", "d", "D", "", 1)};
    // The third call, turning off c, is refused: d is never tried, then b and a are turned on
    // again, newest first. The undo makes calls 4 and 5, which the fake accepts.
    pg.fake.fail_enable_call = 3;
    if (!c.error_slot) pg.fake.table.error = nullptr;
    set_all_mod_features(pg.m.get(), false);
    EXPECT_EQ(pg.fake.calls, std::vector<std::string>({"off a/a", "off a/b", "off a/c", "on a/b", "on a/a"}));
    EXPECT_STREQ(pg.m->mod_status, c.status);
    for (const auto& f : pg.fake.features) EXPECT_EQ(f.enabled, 1) << f.id;
  }
  // A failing read changes nothing.
  Page pg;
  pg.fake.features = {feature("a", "a", "A", ""), feature("a", "b", "B", "")};
  // The second feature cannot be read. No call is made even for the readable first one, so all
  // records must be read before the first switch.
  pg.fake.fail_get = 1;
  pg.fake.error = "unreadable";
  set_all_mod_features(pg.m.get(), true);
  EXPECT_TRUE(pg.fake.calls.empty());
  EXPECT_STREQ(pg.m->mod_status, "unreadable");
  // Nothing to change, or no features at all: still the success line.
  Page none;
  set_all_mod_features(none.m.get(), false);
  EXPECT_STREQ(none.m->mod_status, "All mod features disabled. Changes apply on PLAY.");
}

// The preview is the label of the choice whose value matches, or that value if the label is empty.
// A value with no matching choice is shown as it is, "%s" and "##" included.
TEST(ModPages, ChoicePreview) {
  std::vector<VantleLauncherCModChoice> choices(2);
  std::memset(choices.data(), 0, sizeof(VantleLauncherCModChoice) * 2);
  put(choices[0].value, "warm"), put(choices[0].label, "Warm");
  put(choices[1].value, "cold");
  EXPECT_EQ(choice_preview(choices, "warm"), "Warm");
  EXPECT_EQ(choice_preview(choices, "cold"), "cold");
  EXPECT_EQ(choice_preview(choices, "hot%s##x"), "hot%s##x");
}

// In these tests type 0 is drawn as a checkbox, 1 as a choice and 2 as an integer. The option id
// also seeds the ids of the row's widgets.
VantleLauncherCModOption option(const char* id, int type, const char* value) {
  VantleLauncherCModOption o;
  std::memset(&o, 0, sizeof o);
  put(o.id, id), put(o.label, std::string("Label ") + id), put(o.value, value);
  o.type = type;
  return o;
}

TEST(ModOptionEditor, RowsCommitThroughTheProvider) {
  Page pg;
  const VantleLauncherCModFeature f = feature("pk", "ft", "Feat", "");
  VantleLauncherCModOption boolean = option("b", 0, "True");
  VantleLauncherCModOption integer = option("i", 2, "7");
  integer.min = 0, integer.max = 10, integer.step = 3;
  VantleLauncherCModOption off = option("d", 0, "false");
  off.disabled = 1;
  // The options are captured by reference and nothing here writes to them, so each frame starts
  // from the same stored values.
  auto body = [&] {
    draw_mod_feature_option(pg.m.get(), f, boolean);
    draw_mod_feature_option(pg.m.get(), f, integer);
    draw_mod_feature_option(pg.m.get(), f, off);
  };
  // A first frame has to run before the window exists and its id can be read.
  pg.ui.frame(body);
  const ImGuiID seed = window_named("headless")->ID;
  // "True" is not "true": the box shows clear, and ticking it stores "true".
  press(pg.ui, hash(hash(seed, "b"), "##bool"), body);
  // The step button: 7 + 3 = 10, snapped onto 0, 3, 6, 9.
  const ImGuiID plus = hash(hash(hash(seed, "i"), "##integer"), "+");
  press(pg.ui, plus, body);
  // A disabled row never reaches the provider.
  press(pg.ui, hash(hash(seed, "d"), "##bool"), body);
  // Exactly two calls: the disabled row adds none although it was pressed like the others.
  EXPECT_EQ(pg.fake.calls, std::vector<std::string>({"set pk/ft/b=true", "set pk/ft/i=9"}));
  EXPECT_STREQ(pg.m->mod_status, "");

  // A refusal shows the error; the next frame starts again from the old
  // value, so the same step commits the same number.
  pg.fake.calls.clear();
  // The slot still logs the call, but now returns 0, which the row has to report through
  // mod_status.
  pg.fake.set_result = 0;
  pg.fake.error = "Factor is locked";
  press(pg.ui, plus, body);
  EXPECT_STREQ(pg.m->mod_status, "Factor is locked");
  // Without an error slot there is no text to ask for, so the general message is shown.
  pg.fake.table.error = nullptr;
  press(pg.ui, plus, body);
  EXPECT_STREQ(pg.m->mod_status, "The mod operation failed.");
  EXPECT_EQ(pg.fake.calls, std::vector<std::string>({"set pk/ft/i=9", "set pk/ft/i=9"}));
}

TEST(ModOptionEditor, AuthorLinksOpenOnlyWebAddresses) {
  tw_test::RecordingOpener opener;
  Page pg;
  VantleLauncherCModAuthorLink links[2];
  std::memset(links, 0, sizeof links);
  put(links[0].name, "Ann"), put(links[0].url, "https://ann.example/mods");
  put(links[1].name, "Bo"), put(links[1].url, "javascript:x");
  // "by: " is four glyphs of the default font (7 pixels each) after the
  // window padding; "Ann" follows at once, then " & " and "Bo".
  const float y = 8 + 6;
  auto body = [&] {
    draw_linkified_mod_author("Ann & Bo%s##", links, 2, pg.theme);
    return false;
  };
  // x = 46 falls inside "Ann", which covers 36 to 57. The next click, at x = 84, hits "Bo", which
  // starts at 36 + 42 = 78, after the six glyphs of "Ann & ".
  pg.ui.click(8 + 28 + 10, y, body);
  pg.ui.click(8 + 28 + 42 + 6, y, body);
  const std::string log = opener.wait_log(1);
  // Both names match a link, but the log holds Ann's address alone, since "javascript:x" is not a
  // web address.
  EXPECT_EQ(log, "https://ann.example/mods\n--\n");
}

TEST(ModPackagesPage, VersionsRemovalAndSelection) {
  Page pg;
  pg.fake.packages = {package("a", "Alpha", "1.0"), package("b", "Beta", "2.0")};
  pg.fake.versions = {"2.0"};
  pg.m->mod_package_selected = 1;
  auto body = [&] { draw_mod_packages(pg.m.get(), pg.theme); };
  pg.ui.frame(body);
  ImGuiWindow* detail = window_named("##mod_detail");
  ASSERT_NE(detail, nullptr);
  // One version: no combo to open.
  press(pg.ui, hash(detail->ID, "##mod_version"), body);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  pg.fake.versions = {"2.0", "1.5"};
  press(pg.ui, hash(detail->ID, "##mod_version"), body);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1) << "two versions: the rollback combo";
  // Closes the combo, so the popup counts below start from an empty stack. False leaves the focus
  // as it is.
  ImGui::ClosePopupToLevel(0, false);
  pg.ui.frame(body);

  // Remove asks first; confirming removes and moves the selection up.
  const struct {
    // A successful removal moves the selection from 1 to 0 and leaves 0 where it is; a refused one
    // keeps it at 1 and shows the provider's error.
    int selected, result, after;
    const char* status;
  } cases[] = {{1, 1, 0, ""}, {0, 1, 0, ""}, {1, 0, 1, "in use"}};
  for (const auto& c : cases) {
    pg.m->mod_package_selected = c.selected;
    pg.m->mod_status[0] = '\0';
    pg.fake.remove_result = c.result;
    pg.fake.calls.clear();
    // Draws the newly selected package before its button is pressed.
    pg.ui.frame(body);
    press(pg.ui, hash(window_named("##mod_detail")->ID, "Remove"), body);
    ImGuiWindow* popup = window_named("Remove mod package?");
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(pg.fake.calls.empty()) << "nothing removed before the answer";
    // The page and the popup both have a button called "Remove"; only the window id used as seed
    // tells them apart.
    press(pg.ui, hash(popup->ID, "Remove"), body);
    EXPECT_EQ(pg.fake.calls.size(), 1u);
    EXPECT_EQ(pg.m->mod_package_selected, c.after);
    EXPECT_STREQ(pg.m->mod_status, c.status);
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 0) << "the popup closes either way";
  }
}

TEST(ModPages, BadProvidersAndRecordsDraw) {
  // Empty slots: nothing drawn, nothing called.
  Page empty;
  // Every slot is null, so the pages have to check a slot before calling it.
  VantleLauncherCModProvider none{};
  empty.m->mod_provider = &none;
  empty.ui.frame([&] {
    draw_mod_features(empty.m.get(), empty.theme);
    draw_mod_packages(empty.m.get(), empty.theme);
  });
  // Full arrays, "%" and "##" in every text, a link count past the array.
  Page pg;
  VantleLauncherCModFeature f;
  // Fills the text arrays to their last byte with no NUL, so a reader must stop at the array's
  // size. The numbers are overwritten with the same byte, hence the assignments that follow.
  std::memset(&f, '%', sizeof f);
  f.enabled = 1, f.option_count = 3, f.has_diagnostic = 1, f.hidden = 0, f.channel = 7, f.camera_controls = 0;
  f.link_count = 99;
  std::memset(f.group, '#', sizeof f.group);
  pg.fake.features = {f, f};
  VantleLauncherCModPackage p;
  std::memset(&p, '#', sizeof p);
  p.link_count = 1000, p.option_count = 2, p.enabled = 1, p.removable = 1, p.has_diagnostic = 1;
  pg.fake.packages = {p};
  VantleLauncherCModOption o;
  std::memset(&o, '%', sizeof o);
  // The range is upside down and the step negative. Two choices are announced, but the fake has
  // none, so each choice read returns 0.
  o.type = 1, o.choice_count = 2, o.min = 5, o.max = 1, o.step = -3;
  pg.fake.options = {o, o};
  pg.fake.options[1].type = 2;
  // The text must be shown as plain text: used as a format, it would make printf-style code read
  // arguments that are not there.
  pg.fake.error = "%s%s%n";
  pg.m->mod_feature_selected = 40;
  std::memset(pg.m->mod_search, 'x', sizeof pg.m->mod_search);
  for (int i = 0; i < 3; ++i)
    pg.ui.frame([&] {
      draw_mod_features(pg.m.get(), pg.theme);
      draw_mod_packages(pg.m.get(), pg.theme);
    });
  // 40 among 2 features is limited to 1. The count is the provider's, since a search made of x's
  // matches neither feature.
  EXPECT_EQ(pg.m->mod_feature_selected, 1);
  // The search array was filled without a NUL; drawing must leave it terminated within its own
  // size.
  EXPECT_EQ(pg.m->mod_search[sizeof pg.m->mod_search - 1], '\0');
}

}  // namespace
