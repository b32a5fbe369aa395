// Native file pickers against fake zenity and kdialog programs on a test
// PATH that record their arguments and answer as told.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "launcher/shell/launcher_files.h"
#include "tests/support/testsupport.h"

using namespace tw_test;

namespace {

// A folder put alone on PATH, with fake dialog programs in it.
struct FakeDialogs {
  // Members are set up in the order they are declared, so the folder has to come before the PATH
  // entry that takes its name from it.
  TempDir dir;
  // With this folder alone on PATH, a zenity or kdialog installed on the machine is not found. The
  // scripts therefore name their interpreter by full path and use nothing but shell builtins.
  ScopedEnv path{"PATH", dir.path().c_str()};
  // These two variables decide which program is tried first, so the desktop the tests run under
  // must not show through. A test that wants a desktop sets its own values after building this
  // struct.
  ScopedEnv session{"XDG_SESSION_DESKTOP", nullptr};
  ScopedEnv current{"XDG_CURRENT_DESKTOP", nullptr};

  // The program prints `answer` (printf format) and exits with `status`;
  // every call appends its arguments, one a line, then "--".
  void add(const char* name, const std::string& answer, int status = 0, const char* shebang = "/bin/sh") {
    const fs::path p = dir / name;
    // The answer lands inside single quotes as the printf format, so it may hold no single quote,
    // and a percent sign would start a conversion. A C++ "\\n" reaches the script as \n and
    // "\\000" as an octal escape, and printf turns them into the real bytes. The arguments are
    // logged before the answer is printed, so a failing status still leaves a record.
    write_text(p, std::string("#!") + shebang + "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" +
                      (dir / name).string() + ".argv'\necho -- >> '" + (dir / name).string() +
                      ".argv'\nprintf '" + answer + "'\nexit " + std::to_string(status) + "\n");
    chmod(p.c_str(), 0755);
  }
  // Turns the log back into one string per call, with the arguments joined by "|". A call with
  // --file-selection and --title=Games is logged as those two lines and "--", and comes back as
  // "--file-selection|--title=Games". No log means the program was never run and gives an empty
  // list.
  std::vector<std::string> calls(const char* name) const {
    std::vector<std::string> out;
    const fs::path p = dir / (std::string(name) + ".argv");
    if (!fs::exists(p)) return out;
    std::string text = read_text(p), cur;
    size_t start = 0;
    while (start < text.size()) {
      const size_t lf = text.find('\n', start);
      const std::string line = text.substr(start, lf - start);
      start = lf + 1;
      if (line == "--") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += (cur.empty() ? "" : "|") + line;
      }
    }
    return out;
  }
};

// Uses the same separator as FakeDialogs::calls, so expected strings read alike for built and for
// recorded arguments.
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : "|") + s;
  return out;
}

const char* const kDisc[] = {"*.cue", "*.bin"};

}  // namespace

TEST(FilePicker, ArgumentVectors) {
  const struct {
    bool kdialog;
    // 0 opens a file, 1 saves one, 2 chooses a folder. A null or empty title falls back to a text
    // that depends on this kind.
    int kind;
    const char* title;
    // How many entries of kDisc count. With 0 the list is ignored and the filter becomes "*",
    // although the pointer passed is still kDisc.
    int count;
    const char* label;
    // A bare "|" parts two arguments, while " | " with spaces belongs to a filter. zenity wants
    // the label before the patterns, kdialog after them.
    const char* want;
  } cases[] = {
      {false, 0, "Pick disc", 2, "Discs", "zenity|--file-selection|--title=Pick disc|--file-filter=Discs | *.cue *.bin"},
      {false, 0, "Pick disc", 2, nullptr, "zenity|--file-selection|--title=Pick disc|--file-filter=*.cue *.bin"},
      {false, 0, nullptr, 0, nullptr,
       "zenity|--file-selection|--title=Select file|--file-filter=*|--file-filter=All files | *"},
      {false, 1, "Save card", 2, "Discs",
       "zenity|--file-selection|--save|--confirm-overwrite|--title=Save card|--file-filter=Discs | *.cue *.bin"},
      {false, 1, "", 0, nullptr,
       "zenity|--file-selection|--save|--confirm-overwrite|--title=Save file|--file-filter=*|--file-filter=All "
       "files | *"},
      {false, 2, nullptr, 0, nullptr, "zenity|--file-selection|--directory|--title=Select folder"},
      {true, 0, "Pick disc", 2, "Discs", "kdialog|--getopenfilename|.|*.cue *.bin | Discs|--title|Pick disc"},
      {true, 0, "Pick disc", 0, nullptr, "kdialog|--getopenfilename|.|*|--title|Pick disc"},
      {true, 1, nullptr, 2, nullptr, "kdialog|--getsavefilename|.|*.cue *.bin|--title|Save file"},
      {true, 2, "Games", 0, nullptr, "kdialog|--getexistingdirectory|.|--title|Games"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joined(launcher_files::dialog_argv(c.kdialog, c.kind, c.title, kDisc, c.count, c.label)), c.want);
  }
}

TEST(FilePicker, RunsTheDialogAndReadsItsFirstLine) {
  FakeDialogs f;
  // The second line must not reach the caller.
  f.add("zenity", "/games/demo.cue\\n/other\\n");
  char out[256] = "junk";
  EXPECT_EQ(launcher_native_file_picker_available(), 1);
  EXPECT_EQ(launcher_pick_file("Pick disc", kDisc, 2, "Discs", out, sizeof out), 1);
  EXPECT_STREQ(out, "/games/demo.cue");
  EXPECT_EQ(launcher_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 1);
  EXPECT_EQ(launcher_pick_folder("Games", out, sizeof out), 1);
  EXPECT_EQ(launcher_pick_rom(out, sizeof out), 1);
  const auto calls = f.calls("zenity");
  // Four records for four picks: the availability check above did not run the program. The assert
  // also protects the indexing below.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "--file-selection|--title=Pick disc|--file-filter=Discs | *.cue *.bin");
  EXPECT_EQ(calls[1], "--file-selection|--save|--confirm-overwrite|--title=Save file|--file-filter=*|--file-filter=All files | *");
  EXPECT_EQ(calls[2], "--file-selection|--directory|--title=Games");
  EXPECT_EQ(calls[3], "--file-selection|--title=Select game file|--file-filter=*|--file-filter=All files | *");
}

TEST(FilePicker, DesktopChoosesTheProgramAndAFailedStartFallsBack) {
  const struct {
    // A session name that is not empty wins over the current desktop: GNOME with KDE gives zenity.
    // An empty or missing one lets the other variable decide, and case does not matter there, as
    // "kde" shows.
    const char* session;
    const char* current;
    bool zenity_starts;
    const char* first;  // the program whose answer counts
  } cases[] = {
      {"plasmawayland", nullptr, true, "kdialog"},
      {"GNOME", "KDE", true, "zenity"},
      {nullptr, "LXQt", true, "kdialog"},
      {"", "kde", true, "kdialog"},
      {nullptr, nullptr, true, "zenity"},
      {nullptr, nullptr, false, "kdialog"},  // zenity cannot start: kdialog is tried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session ? c.session : "-") + "/" + (c.current ? c.current : "-"));
    FakeDialogs f;
    ScopedEnv s("XDG_SESSION_DESKTOP", c.session), d("XDG_CURRENT_DESKTOP", c.current);
    // The file exists and is executable, but a missing interpreter makes the exec itself fail,
    // which is what triggers the fallback. Both fakes would succeed, so the path returned tells
    // which one answered.
    f.add("zenity", "/from/zenity\\n", 0, c.zenity_starts ? "/bin/sh" : "/nonexistent/sh");
    f.add("kdialog", "/from/kdialog\\n");
    char out[64];
    EXPECT_EQ(launcher_pick_folder(nullptr, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), std::string("/from/") + c.first);
  }
}

TEST(FilePicker, ExtensionCheckAndAnswers) {
  const char* const kAll[] = {"*"};
  const struct {
    const char* answer;
    // A nonzero status discards the answer, even when a valid path was printed.
    int status;
    const char* const* patterns;
    int count;
    int want;
    const char* path;
    // The box appears only for a readable path with a refused extension. Cancelled, empty and
    // binary answers stay silent. In "/g.d/game" the dot belongs to the folder, so the file has no
    // extension and is refused.
    bool warned;
  } cases[] = {
      {"/g/Game.CUE\\n", 0, kDisc, 2, 1, "/g/Game.CUE", false},
      {"/g/game.iso\\n", 0, kDisc, 2, 0, "", true},
      {"/g.d/game\\n", 0, kDisc, 2, 0, "", true},
      {"/g/game.iso\\n", 0, kAll, 1, 1, "/g/game.iso", false},
      {"", 0, kDisc, 2, 0, "", false},
      {"\\n/late/path\\n", 0, kDisc, 2, 0, "", false},
      {"/g/game.cue\\n", 1, kDisc, 2, 0, "", false},
      {"/g/game.cue", 0, kDisc, 2, 1, "/g/game.cue", false},          // no line end
      {"/g/ga\\000me.cue\\n", 0, kDisc, 2, 0, "", false},             // binary
      {"/g/game.cue\\r\\nmore", 0, kDisc, 2, 1, "/g/game.cue", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeDialogs f;
    f.add("zenity", c.answer, c.status);
    // The old content shows whether a pick without a result empties the buffer.
    char out[64] = "junk";
    EXPECT_EQ(launcher_try_pick_file("Pick disc", c.patterns, c.count, nullptr, out, sizeof out), c.want);
    EXPECT_STREQ(out, c.path);
    const auto calls = f.calls("zenity");
    // A refusal makes a second call to the same program. rfind with position 0 is a prefix test,
    // so the rest of the message is left open.
    const bool warned = calls.size() == 2 && calls[1].rfind("--warning|--title=Pick disc|--text=That file type is not allowed", 0) == 0;
    EXPECT_EQ(warned, c.warned);
  }
}

TEST(FilePicker, KdialogRefusalBoxAndNoProgram) {
  {
    // The inner scope ends this PATH before the empty folder below takes over.
    FakeDialogs f;
    ScopedEnv s("XDG_SESSION_DESKTOP", "KDE");
    f.add("kdialog", "/g/game.iso\\n");
    char out[64];
    EXPECT_EQ(launcher_pick_file(nullptr, kDisc, 2, nullptr, out, sizeof out), 0);
    const auto calls = f.calls("kdialog");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].rfind("--title|Select file|--sorry|That file type is not allowed for this picker.", 0), 0u);
  }
  FakeDialogs none;
  char out[64] = "junk";
  EXPECT_EQ(launcher_native_file_picker_available(), 0);
  // -1 says that no dialog could be run, while 0 means that one ran and gave no usable path. The
  // plain pick calls below report 0 for both.
  EXPECT_EQ(launcher_try_pick_file(nullptr, kDisc, 2, nullptr, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(launcher_pick_file(nullptr, kDisc, 2, nullptr, out, sizeof out), 0);
  EXPECT_EQ(launcher_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 0);
  EXPECT_EQ(launcher_pick_folder(nullptr, out, sizeof out), 0);
  EXPECT_EQ(launcher_try_pick_file(nullptr, kDisc, 2, nullptr, nullptr, 10), -1);
  EXPECT_EQ(launcher_try_pick_file(nullptr, kDisc, 2, nullptr, out, 0), -1);
}

// A path the caller's buffer cannot hold is refused whole: a cut path would
// name another file.
// What a dialog prints is read as the first line only: a line with a NUL
// byte in it is no path, a last line without its end still is one.
TEST(FilePicker, OddDialogOutput) {
  struct Case {
    const char* name;
    const char* printed;  // printf format of the fake
    // The exit status of the fake, then the return value expected from the picker.
    int status, answer;
    const char* path;
  };
  const Case cases[] = {
      {"NUL inside the path", "/g/a\\000b.cue\\n", 0, 0, ""},
      {"binary after the path", "/g/demo.cue\\n\\377\\376\\000\\001", 0, 1, "/g/demo.cue"},
      {"no line end", "/g/demo.cue", 0, 1, "/g/demo.cue"},
      {"carriage return ends the line", "/g/demo.cue\\r\\n", 0, 1, "/g/demo.cue"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialogs f;
    f.add("zenity", c.printed, c.status);
    char out[128] = "junk";
    EXPECT_EQ(launcher_pick_file(nullptr, kDisc, 2, nullptr, out, sizeof out), c.answer);
    EXPECT_STREQ(out, c.path);
  }
}

TEST(FilePicker, PathLongerThanTheBufferIsRefused) {
  FakeDialogs f;
  // 1 + 300 + 9 = 310 characters, far beyond the 64 bytes offered, with an extension that would
  // pass.
  const std::string longp = "/" + std::string(300, 'd') + "/game.cue";
  f.add("zenity", longp + "\\n");
  char small[64] = "junk";
  EXPECT_EQ(launcher_pick_file(nullptr, kDisc, 2, nullptr, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
  char exact[16];
  // The later PATH replaces the one set by f, so this zenity answers the second pick.
  FakeDialogs g;
  g.add("zenity", "/g/abcdefgh.cue\\n");  // 15 characters: fits 16 bytes
  EXPECT_EQ(launcher_pick_file(nullptr, kDisc, 2, nullptr, exact, sizeof exact), 1);
  EXPECT_STREQ(exact, "/g/abcdefgh.cue");
}
