// Native file pickers through zenity or kdialog. No state: the dialog program
// is chosen afresh at every call from PATH and the desktop's name, started
// with posix_spawnp (no shell ever reads a title, pattern or path), and the
// first line of its standard output is the answer when it exits with 0.
#include "launcher/shell/launcher_files.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

// Asks the user for a path by running zenity or kdialog as a child and blocking until it ends. The
// exported functions at the bottom call pick, which has dialog_argv build the arguments and
// run_dialog start the program, and may try the second program when the first could not run.
// Results travel upwards as -1, 0 or 1, and launcher_try_pick_file is the one picker that hands -1
// to its caller. Paths from an open dialog also pass through checked, which tests the extension
// and shows a refusal box; save and folder paths do not.
extern char** environ;

namespace {

enum Kind { kOpen = 0, kSave = 1, kFolder = 2 };

constexpr const char* kNotAllowed =
    "That file type is not allowed for this picker.\nPlease choose a file matching the filter (for "
    "PlayStation discs, select the .cue sheet).";

// Folds only A to Z, so the result does not depend on the locale. An empty needle matches at once.
bool contains_nocase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size()) {
      char a = hay[i + j], b = needle[j];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      if (a != b) break;
      ++j;
    }
    if (j == needle.size()) return true;
  }
  return false;
}

// Empty PATH entries are skipped, so "/usr/bin::/bin" tests two candidates. Text of PATH past 4095
// bytes and candidates longer than 511 bytes are ignored.
bool program_available(const char* name) {
  const char* path = getenv("PATH");
  if (!path || !name || !*name) return false;
  const std::string copy = std::string(path).substr(0, 4095);
  size_t start = 0;
  // For the last entry colon becomes copy.size(), so start ends one past it and the loop stops.
  while (start <= copy.size()) {
    size_t colon = copy.find(':', start);
    if (colon == std::string::npos) colon = copy.size();
    if (colon > start) {
      const std::string full = copy.substr(start, colon - start) + "/" + name;
      if (full.size() <= 511 && access(full.c_str(), X_OK) == 0) return true;
    }
    start = colon + 1;
  }
  return false;
}

// {"*.cue", "", "*.bin"} becomes "*.cue *.bin". The 255-byte limit touches the dialog's filter
// only, as extension_allowed reads the array itself.
std::string pattern_list(const char* const* patterns, int count) {
  std::string out;
  for (int i = 0; patterns && i < count; ++i) {
    if (!patterns[i] || !*patterns[i]) continue;
    if (!out.empty()) out += ' ';
    out += patterns[i];
  }
  if (out.size() > 255) out.resize(255);
  return out.empty() ? "*" : out;
}

// Tells "no patterns given" from a given "*", which pattern_list turns into the same text.
bool has_patterns(const char* const* patterns, int count) {
  for (int i = 0; patterns && i < count; ++i)
    if (patterns[i] && *patterns[i]) return true;
  return false;
}

std::string cut(std::string s, size_t max) {
  if (s.size() > max) s.resize(max);
  return s;
}

const char* default_title(int kind) { return kind == kSave ? "Save file" : kind == kFolder ? "Select folder" : "Select file"; }

// -1 could not run, 0 no answer, 1 answered. A first line that does not fit
// out is no answer: a cut path would name another file.
int run_dialog(const std::vector<std::string>& args, char* out, size_t size) {
  // Needs size to be at least 1; pick returns before this call when the buffer is null or empty.
  out[0] = '\0';
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the dialog program. Its standard output is the dup2
  // copy below, which does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow from args, which therefore has to stay unchanged until the spawn call
  // returns.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end has to go before reading starts, or read would never report end of file
  // after the dialog exits.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  size_t n = 0;
  bool too_long = false, read_error = false;
  for (;;) {
    char c;
    const ssize_t got = read(fds[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      read_error = true;
      break;
    }
    if (got == 0) break;
    if (c == '\n' || c == '\r') break;
    // One byte is kept for the terminator: with size 8, seven characters fit and an eighth sets
    // too_long.
    if (n + 1 >= size) {
      // Drained, so the dialog is not killed by a closed pipe.
      too_long = true;
      for (;;) {
        char sink[256];
        const ssize_t r = read(fds[0], sink, sizeof sink);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        break;
      }
      break;
    }
    out[n++] = c;
  }
  out[n] = '\0';
  close(fds[0]);
  int status = 0;
  pid_t w;
  // Waiting also reaps the child, so no zombie process is left; a signal that interrupts the wait
  // just repeats it.
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  // A dialog killed by a signal counts as not run, which lets pick try the other program.
  if (w < 0 || WIFSIGNALED(status)) {
    out[0] = '\0';
    return -1;
  }
  // The strlen comparison refuses output with a zero byte inside, since callers would see a
  // shorter path than was read.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && n > 0 && !too_long && !read_error &&
      strlen(out) == n) {
    return 1;
  }
  out[0] = '\0';
  return 0;
}

// The dialog by the desktop's preference and what PATH holds.
int pick(int kind, const char* title, const char* const* patterns, int count, const char* label, char* out,
         size_t size) {
  if (!out || !size) return -1;
  out[0] = '\0';
  const bool prefer_kd = launcher_files::prefers_kdialog();
  const bool have_zen = program_available("zenity");
  const bool have_kd = program_available("kdialog");
  if (prefer_kd && have_kd) {
    const int r = run_dialog(launcher_files::dialog_argv(true, kind, title, patterns, count, label), out, size);
    // Only -1 leads to the other program. A 0 may be the user's cancel, and a second dialog would
    // then pop up straight after it.
    if (r >= 0) return r;
    if (have_zen) return run_dialog(launcher_files::dialog_argv(false, kind, title, patterns, count, label), out, size);
    return -1;
  }
  if (have_zen) {
    const int r = run_dialog(launcher_files::dialog_argv(false, kind, title, patterns, count, label), out, size);
    if (r >= 0) return r;
  }
  // Second choice on desktops that do not prefer kdialog, reached when zenity is absent or
  // returned -1.
  if (have_kd && !prefer_kd)
    return run_dialog(launcher_files::dialog_argv(true, kind, title, patterns, count, label), out, size);
  return -1;
}

// The refusal message box, through whichever dialog program there is.
void warn_not_allowed(const char* title) {
  const std::string t = title && *title ? title : "Select file";
  std::vector<std::string> args;
  if (launcher_files::prefers_kdialog() && program_available("kdialog"))
    args = {"kdialog", "--title", t, "--sorry", kNotAllowed};
  else if (program_available("zenity"))
    args = {"zenity", "--warning", "--title=" + t, std::string("--text=") + kNotAllowed};
  else if (program_available("kdialog"))
    args = {"kdialog", "--title", t, "--sorry", kNotAllowed};
  else
    return;
  // run_dialog needs a buffer even though the message box's answer is not used.
  char sink[8];
  run_dialog(args, sink, sizeof sink);
}

// Results other than 1 pass through untouched. A refused file becomes 0, the same as a cancel, so
// the caller does not take it for a missing dialog program.
int checked(int r, const char* title, const char* const* patterns, int count, char* out) {
  if (r != 1 || !has_patterns(patterns, count)) return r;
  if (launcher_files::extension_allowed(out, patterns, count)) return 1;
  warn_not_allowed(title);
  out[0] = '\0';
  return 0;
}

}  // namespace

namespace launcher_files {

// XDG_CURRENT_DESKTOP counts only when XDG_SESSION_DESKTOP is unset or empty: a session of "gnome"
// gives false whatever the other one says.
bool prefers_kdialog() {
  const char* d = getenv("XDG_SESSION_DESKTOP");
  if (!d || !*d) d = getenv("XDG_CURRENT_DESKTOP");
  if (!d || !*d) return false;
  return contains_nocase(d, "KDE") || contains_nocase(d, "plasma") || contains_nocase(d, "LXQt");
}

// Each element becomes one argument of the child, so spaces in a title or label need no quoting.
// Element 0 is the program name that run_dialog looks up.
std::vector<std::string> dialog_argv(bool kdialog, int kind, const char* title, const char* const* patterns,
                                     int count, const char* label) {
  const std::string t = title && *title ? title : default_title(kind);
  const std::string list = pattern_list(patterns, count);
  const bool labelled = label && *label;
  if (kdialog) {
    const std::string kt = cut(t, 511);
    if (kind == kFolder) return {"kdialog", "--getexistingdirectory", ".", "--title", kt};
    // kdialog wants the patterns first: "*.cue" with the label "Disc" gives "*.cue | Disc".
    const std::string filter = cut(labelled ? list + " | " + label : list, 767);
    return {"kdialog", kind == kSave ? "--getsavefilename" : "--getopenfilename", ".", filter, "--title", kt};
  }
  const std::string zt = cut("--title=" + t, 639);
  if (kind == kFolder) return {"zenity", "--file-selection", "--directory", zt};
  std::vector<std::string> v = {"zenity", "--file-selection"};
  if (kind == kSave) {
    v.emplace_back("--save");
    v.emplace_back("--confirm-overwrite");
  }
  v.push_back(zt);
  // zenity wants the name first, so the same input gives "--file-filter=Disc | *.cue".
  v.push_back(cut(labelled ? "--file-filter=" + std::string(label) + " | " + list : "--file-filter=" + list, 767));
  if (!has_patterns(patterns, count)) v.emplace_back("--file-filter=All files | *");
  return v;
}

// Looks at the last extension of the file name alone: for "/a/b.d/game" there is no dot after the
// slash and "*.cue" fails, while "Game.CUE" passes. Without patterns the answer is false, which is
// why checked asks has_patterns first.
bool extension_allowed(const char* path, const char* const* patterns, int count) {
  if (!path) return false;
  const char* slash = strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  const char* dot = strrchr(name, '.');
  for (int i = 0; patterns && i < count; ++i) {
    const char* p = patterns[i];
    if (!p || !*p) continue;
    if (strcmp(p, "*") == 0 || strcmp(p, "*.*") == 0) return true;
    if (p[0] == '*' && p[1] == '.' && p[2] && dot && strcasecmp(p + 1, dot) == 0) return true;
  }
  return false;
}

}  // namespace launcher_files

extern "C" {

int launcher_native_file_picker_available(void) {
  return program_available("zenity") || program_available("kdialog") ? 1 : 0;
}

int launcher_try_pick_file(const char* title, const char* const* patterns, int count, const char* label,
                           char* out, size_t size) {
  if (!out || !size) return -1;
  return checked(pick(kOpen, title, patterns, count, label, out, size), title, patterns, count, out);
}

int launcher_pick_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                       size_t size) {
  if (!out || !size) return 0;
  return launcher_try_pick_file(title, patterns, count, label, out, size) == 1 ? 1 : 0;
}

int launcher_pick_save_file(const char* title, const char* const* patterns, int count, const char* label,
                            char* out, size_t size) {
  if (!out || !size) return 0;
  return pick(kSave, title, patterns, count, label, out, size) == 1 ? 1 : 0;
}

int launcher_pick_folder(const char* title, char* out, size_t size) {
  if (!out || !size) return 0;
  return pick(kFolder, title, nullptr, 0, nullptr, out, size) == 1 ? 1 : 0;
}

int launcher_pick_rom(char* out, size_t size) {
  if (!out || !size) return 0;
  // With no patterns, checked accepts whatever path the dialog returns.
  return launcher_try_pick_file("Select game file", nullptr, 0, nullptr, out, size) == 1 ? 1 : 0;
}

}  // extern "C"
