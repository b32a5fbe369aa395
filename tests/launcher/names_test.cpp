/*
 * Checks the launcher's lookups from index to name through one table, whose rows hold the function
 * to call, an index and the expected text, and which expects a question mark for an index past the
 * last name, below zero or at INT_MIN.
 */
#include <gtest/gtest.h>

#include <climits>

#include "launcher/model/launcher_model.h"

namespace {

TEST(LauncherNames, TablesAndOutOfRange) {
  struct Case {
    const char* (*fn)(int);
    int index;
    const char* want;
  };
  const Case cases[] = {
      {launcher_view_name, 0, "Dashboard"},      {launcher_view_name, 5, "Assist Tools"},
      {launcher_view_name, 7, "Lobby"},          {launcher_view_name, 8, "?"},
      {launcher_view_name, 9, "?"},              {launcher_view_name, -1, "?"},
      {launcher_hotkey_name, 3, "Pause (dimmed)"}, {launcher_hotkey_name, 13, "Resume live solar"},
      {launcher_hotkey_name, 15, "Save states menu"}, {launcher_hotkey_name, 16, "?"},
      {launcher_hotkey_name, INT_MIN, "?"},      {launcher_button_name, 0, "Up"},
      {launcher_button_name, 11, "Select"},      {launcher_button_name, 12, "?"},
      {launcher_button_name, -12, "?"},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.fn(c.index), c.want) << c.index;
}

}  // namespace
