// The moderation list: what a hand-edited moderation.ini loads as, the
// entry rules of set, the blocked list for the matchmaker and the file it
// writes. The list is process-wide: each test loads its own folder first.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "launcher/online/vantle_moderation.h"
#include "tests/support/testsupport.h"

using tw_test::TempDir;

namespace {

struct Row {
  std::string id, name;
  int level;
  bool operator==(const Row& o) const { return id == o.id && name == o.name && level == o.level; }
};

std::vector<Row> rows() {
  std::vector<Row> out;
  for (int i = 0; i < vantle_moderation_count(); ++i) {
    char id[40], name[64];
    int level = -1;
    EXPECT_EQ(vantle_moderation_get(i, id, sizeof id, name, sizeof name, &level), 1);
    out.push_back({id, name, level});
  }
  return out;
}

std::string show(const std::vector<Row>& r) {
  std::string s;
  for (const Row& x : r) s += x.id + "=" + x.name + "/" + std::to_string(x.level) + " ";
  return s;
}

std::vector<Row> load_text(const TempDir& dir, const std::string& text) {
  tw_test::write_text(dir / "moderation.ini", text);
  vantle_moderation_load(dir.str().c_str());
  return rows();
}

const std::string k40(40, 'x');

}  // namespace

TEST(Moderation, SaveBeforeAnyLoadWritesNothing) { EXPECT_EQ(vantle_moderation_save(), -1); }

TEST(Moderation, WhatAFileLoadsAs) {
  TempDir dir;
  const struct {
    const char* what;
    std::string text;
    std::vector<Row> want;
  } cases[] = {
      {"sections and blanks", "# c\n; c\n\n[ignored]\n  abc  =  Some Name \t\r\n[blocked]\nxyz=Bad\n",
       {{"abc", "Some Name", 1}, {"xyz", "Bad", 2}}},
      {"entries before a section", "lost=1\n[blocked]\nkept\n", {{"kept", "", 2}}},
      {"other case or trailing text", "[Ignored]\na=1\n[blocked] x\nb=2\n[weird]\nc=3\n", {}},
      {"40-character id skipped", "[ignored]\n" + k40 + "=n\nok=n\n", {{"ok", "n", 1}}},
      {"duplicates kept, empty id skipped", "[ignored]\nd=1\n=x\nd=2\n", {{"d", "1", 1}, {"d", "2", 1}}},
      {"blanks left by control characters", "[ignored]\nn=\x01 Nm \x02\n", {{"n", "Nm", 1}}},
      {"a long name cut to 63", "[ignored]\nq=" + std::string(80, 'n') + "\n", {{"q", std::string(63, 'n'), 1}}},
      {"junk bytes and no final line end", std::string("[blocked]\n\x01\x02=\x7f\na\0b=c\nlast=L", 27),
       {{"last", "L", 2}}},
  };
  for (const auto& c : cases) EXPECT_EQ(show(load_text(dir, c.text)), show(c.want)) << c.what;

  // Reading stops at 512 entries; a missing file is an empty list.
  std::string many = "[ignored]\n";
  for (int i = 0; i < 600; ++i) many += "id" + std::to_string(i) + "=n\n";
  EXPECT_EQ(load_text(dir, many).size(), 512u);
  std::filesystem::remove(dir / "moderation.ini");
  vantle_moderation_load(dir.str().c_str());
  EXPECT_EQ(vantle_moderation_count(), 0);
  EXPECT_EQ(vantle_moderation_get(0, nullptr, 0, nullptr, 0, nullptr), 0);
}

TEST(Moderation, SetRulesAndTheFileWritten) {
  TempDir dir;
  vantle_moderation_load(dir.str().c_str());
  // An empty list writes the header alone.
  ASSERT_EQ(vantle_moderation_save(), 0);
  const std::string header = tw_test::read_text(dir / "moderation.ini");
  EXPECT_EQ(header.size(), 561u);
  EXPECT_EQ(header.rfind("# Players you have chosen not to hear from", 0), 0u);

  vantle_moderation_set("a", "Ann", 1);
  vantle_moderation_set("b", "Bob", 2);
  vantle_moderation_set("c", "Cy", 1);
  vantle_moderation_set("a", nullptr, 0);  // the last entry takes the first place
  EXPECT_EQ(show(rows()), show({{"c", "Cy", 1}, {"b", "Bob", 2}}));
  vantle_moderation_set("c", "", 2);  // level changes, name kept
  vantle_moderation_set(k40.c_str(), "Long", 1);
  vantle_moderation_set("", "x", 1);
  vantle_moderation_set(nullptr, "x", 1);
  vantle_moderation_set("gone", "x", 0);
  // Ids that would split or move entries on reload are refused; names lose
  // their line breaks.
  for (const char* bad : {"a=b", "a;b", "[x]", "#x", "a b", "a\nb"}) vantle_moderation_set(bad, "x", 1);
  vantle_moderation_set("d", "Two\r\nlines", 1);
  const std::vector<Row> want = {{"c", "Cy", 2}, {"b", "Bob", 2}, {std::string(39, 'x'), "Long", 1},
                                 {"d", "Twolines", 1}};
  EXPECT_EQ(show(rows()), show(want));
  EXPECT_EQ(vantle_moderation_level("b"), 2);
  EXPECT_EQ(vantle_moderation_is_blocked("c"), 1);
  EXPECT_EQ(vantle_moderation_is_ignored("d"), 1);
  EXPECT_EQ(vantle_moderation_is_blocked("d"), 0);
  EXPECT_EQ(vantle_moderation_level(nullptr), 0);
  EXPECT_EQ(vantle_moderation_level("zzz"), 0);

  // Every change was saved: the file reads back as the same list, ignored
  // entries first.
  const std::string text = tw_test::read_text(dir / "moderation.ini");
  EXPECT_EQ(text.substr(561), "\n[ignored]\n" + std::string(39, 'x') + " = Long\nd = Twolines\n\n[blocked]\nc = Cy\nb = Bob\n");
  vantle_moderation_load(dir.str().c_str());
  EXPECT_EQ(vantle_moderation_count(), 4);
}

TEST(Moderation, BlockedListCountsWhatDidNotFit) {
  TempDir dir;
  vantle_moderation_load(dir.str().c_str());
  vantle_moderation_set("ab", "", 2);
  vantle_moderation_set("ig", "", 1);
  vantle_moderation_set("cdef", "", 2);
  char out[16];
  const struct {
    size_t size;
    const char* text;
  } cases[] = {{6, "ab"}, {8, "ab;cdef"}, {2, ""}, {1, ""}};
  for (const auto& c : cases) {
    memset(out, '?', sizeof out);
    EXPECT_EQ(vantle_moderation_blocked_list(out, c.size), 7) << c.size;
    EXPECT_STREQ(out, c.text) << c.size;
  }
  EXPECT_EQ(vantle_moderation_blocked_list(nullptr, 0), 7);
}

TEST(Moderation, UnwritableFolderKeepsTheChangeAndSaysSo) {
  TempDir dir;
  tw_test::write_text(dir / "file", "x");  // a file where the folder should be
  vantle_moderation_load((dir / "file").string().c_str());
  testing::internal::CaptureStderr();
  vantle_moderation_set("a", "Ann", 1);
  EXPECT_EQ(vantle_moderation_save(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("moderation: cannot write"), std::string::npos) << err;
  EXPECT_EQ(vantle_moderation_count(), 1);
}

TEST(Moderation, GoldenFile) {
  TempDir dir;
  vantle_moderation_load(dir.str().c_str());
  const std::string golden = tw_test::read_text(tw_test::data_path("launcher/moderation_golden.ini"));
  // An empty list: the header alone.
  ASSERT_EQ(vantle_moderation_save(), 0);
  EXPECT_EQ(tw_test::read_text(dir / "moderation.ini"), golden.substr(0, 561));
  // Ignored entries first, each section only with entries; blocked set
  // first still comes after them.
  vantle_moderation_set("acc-1", "Al", 2);
  vantle_moderation_set("acc-2", "Bea", 1);
  vantle_moderation_set("acc-3", nullptr, 1);
  EXPECT_EQ(tw_test::read_text(dir / "moderation.ini"), golden);
  // No temporary file is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  // The golden file loads back to the same list and saves unchanged.
  tw_test::write_text(dir / "moderation.ini", golden);
  vantle_moderation_load(dir.str().c_str());
  EXPECT_EQ(show(rows()), show({{"acc-2", "Bea", 1}, {"acc-3", "", 1}, {"acc-1", "Al", 2}}));
  ASSERT_EQ(vantle_moderation_save(), 0);
  EXPECT_EQ(tw_test::read_text(dir / "moderation.ini"), golden);
}
