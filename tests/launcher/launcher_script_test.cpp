// The LNG_SCRIPT reader: what it takes in, and a script it refuses whole.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "launcher/shell/launcher_debug.h"

namespace {

int count_lines(const std::string& s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

TEST(LauncherScript, AScriptThatDoesNotFitIsRefusedWhole) {
  // 2047 characters fit; one more would have cut the last command to
  // "shot:/tmp/x" and taken that shot.
  const std::string fits = "wait:1;" + std::string(2047 - 7 - 16, ' ') + "shot:/tmp/x.png;";
  ASSERT_EQ(fits.size(), 2047u);
  const struct {
    const char* name;
    std::string script;
    bool active;
    std::string err;  // "refused": the refusal line
  } cases[] = {
      {"fits", fits, true, "[dbg] script: 2 commands\n"},
      {"one character over", fits + "q", false, "refused"},
      {"cut inside a command", "wait:1;" + std::string(2047 - 7 - 11, ' ') + "shot:/tmp/x.png;quit", false, "refused"},
      {"only separators", " ; ;", false, ""},
  };
  for (const auto& c : cases) {
    setenv("LNG_SCRIPT", c.script.c_str(), 1);
    testing::internal::CaptureStderr();
    launcher_debug_init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(launcher_debug_active(), c.active ? 1 : 0) << c.name;
    const std::string want = c.err != "refused" ? c.err
                                                : "[dbg] script refused: " + std::to_string(c.script.size()) +
                                                      " characters, at most 2047 fit; nothing of it runs\n";
    EXPECT_EQ(err, want) << c.name;
    EXPECT_LE(count_lines(err), 1) << c.name;
  }
  // A refused script leaves no earlier one running.
  setenv("LNG_SCRIPT", fits.c_str(), 1);
  launcher_debug_init();
  setenv("LNG_SCRIPT", (fits + fits).c_str(), 1);
  testing::internal::CaptureStderr();
  launcher_debug_init();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(launcher_debug_active(), 0);
  unsetenv("LNG_SCRIPT");
  launcher_debug_init();
  EXPECT_EQ(launcher_debug_active(), 0);
}
