/*
 * Tables of zip entry names, link targets and external attributes are run through the zip safety
 * functions and compared with the expected classification. The first table sorts names into kinds
 * and checks the rewritten form where a name stays inside the extraction folder. The second
 * applies the same idea to links, whose targets start from the link's own folder. The third reads
 * the Unix mode that tells a link from a file. The tables share no state, so a new case is just
 * one more row.
 */
#include <gtest/gtest.h>

#include <string>

#include "launcher/setup/zip_safety.h"

namespace {

using K = ZipNameKind;

// Depth is what decides an escape: "a/../../b" goes 1, 0, -1 and escapes although it ends in a
// name, while "a/b/../../c/./d" returns to 0 and normalises to "c/d".
TEST(ZipSafety, NameKindsAndNormalForms) {
  const struct {
    // A std::string with an explicit length keeps the NUL rows whole; a plain C string would end
    // at the NUL and hide the bytes after it.
    std::string name;
    K kind;
    const char* normal;  // checked for the kinds that stay inside
  } cases[] = {
      {"payload.bin", K::plain, "payload.bin"},
      {"bin/cmake", K::plain, "bin/cmake"},
      {"a..b/c", K::plain, "a..b/c"},
      {"...", K::plain, "..."},
      {"..a/b..", K::plain, "..a/b.."},
      {"1:x", K::plain, "1:x"},
      {"a\\b", K::plain, "a/b"},
      {"./a", K::redundant, "a"},
      {"a//b", K::redundant, "a/b"},
      {"a/./b", K::redundant, "a/b"},
      {"a/../b", K::cancelled, "b"},
      {"a\\..\\b", K::cancelled, "b"},
      {"a/b/../../c/./d", K::cancelled, "c/d"},
      {"a/", K::trailing, ""},
      {"a/.", K::trailing, ""},
      {"a/b/..", K::trailing, ""},
      {"a\\", K::trailing, ""},
      {"", K::empty, ""},
      {".", K::empty, ""},
      {"a/..", K::empty, ""},
      {"./", K::empty, ""},
      {"..", K::escapes, ""},
      {"../x", K::escapes, ""},
      {"..\\x", K::escapes, ""},
      {"a/../../b", K::escapes, ""},
      {"a/b/../../..", K::escapes, ""},
      {"/x", K::absolute, ""},
      {"\\x", K::absolute, ""},
      {"//x", K::absolute, ""},
      {"C:x", K::drive, ""},
      {"z:", K::drive, ""},
      {"C:\\Windows", K::drive, ""},
      {std::string("a/../..\0b", 9), K::nul, ""},
      {std::string("x\0", 2), K::nul, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.name + "'");
    EXPECT_EQ(c.kind, zip_name_kind(c.name));
    // Trailing and empty names count as not inside even though they never climb out, since they
    // name no file.
    const bool inside = c.kind == K::plain || c.kind == K::redundant || c.kind == K::cancelled;
    EXPECT_EQ(inside, zip_name_stays_inside(zip_name_kind(c.name)));
    if (inside) {
      EXPECT_EQ(c.normal, zip_name_normal(c.name));
    }
  }
}

// "a/b/l" starts at depth 2, so "../../c" reaches 0 and passes, while "../../../c" reaches -1 and
// fails.
TEST(ZipSafety, LinkTargets) {
  const struct {
    const char* entry;
    std::string target;
    bool inside;
  } cases[] = {
      {"bin/python3", "python3.11", true},
      {"lib/libz.so", "../lib/libz.so.1", true},
      {"a/b/l", "../../c", true},
      {"a/l", "..", true},  // the folder itself
      {"l", ".", true},
      {"a/l", "sub/", true},
      {"a/l", "x..y", true},
      {"l", "..", false},
      {"a/b/l", "../../../c", false},
      {"a/l", "b/../../../c", false},
      {"bin/l", "/usr/bin/cmake", false},
      {"bin/l", "\\x", false},
      {"bin/l", "C:x", false},
      {"bin/l", "", false},
      {"bin/l", std::string("a\0", 2), false},
      {"../l", "x", false},  // the link itself lies outside
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.inside, zip_link_stays_inside(c.entry, c.target)) << c.entry << " -> " << c.target;
}

// The mode sits in the upper 16 bits: 0xA1FF splits into type 0xA, a link, and 0x1FF, which is
// 0777. The type must be compared whole, because a socket's 0xC shares a bit with 0xA.
TEST(ZipSafety, UnixModeInExternalAttributes) {
  const struct {
    uint32_t attributes;
    bool link;
    uint32_t permissions;
  } cases[] = {
      {0xA1FFu << 16, true, 0777},      // lrwxrwxrwx as zip -y stores it
      {0x81A4u << 16, false, 0644},     // -rw-r--r--
      {(0x89EDu << 16) | 0x20, false, 04755},  // setuid kept in the bits, DOS archive bit ignored
      {0x41EDu << 16 | 0x10, false, 0755},     // a folder
      {0x20, false, 0},                 // made on a system without Unix modes
      {0xC1A4u << 16, false, 0644},     // a socket is not a link
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.link, zip_attributes_are_link(c.attributes)) << std::hex << c.attributes;
    EXPECT_EQ(c.permissions, zip_attributes_permissions(c.attributes)) << std::hex << c.attributes;
  }
}

}  // namespace
