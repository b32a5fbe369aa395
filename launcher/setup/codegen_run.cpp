// Code-generation host, the running part: starts the generator and the
// build as child processes, turns their JSON progress lines into the
// launcher's progress calls and one plain error message, and records the
// player's disc and BIOS choices for the next process.
//
// State: only the host's (tarnwheel_codegen_host.h); the staged BIOS and
// discs are filled here. A child always gets the host's environment block,
// never the process's own, and a toolchain the generator reports goes into
// that block. Every message is truncated to its buffer and terminated.
#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/setup/codegen_env.h"
#include "launcher/setup/codegen_run.h"
#include "launcher/setup/tarnwheel_codegen_host.h"
#include "launcher/setup/tarnwheel_toolchain.h"
#include "launcher/setup/toolchain_install.h"

namespace {

// Takes a chosen disc through generating sources and building the game. The combined entry point
// first secures a toolchain whose cmake runs, then calls host_prepare_generate and
// host_rebuild_game_ex; the rebuild can also be entered alone. Both build a command line for the
// script in g_cli_path, run by g_python, and hand it to run_cli_posix, which reduces the child's
// output to progress calls and an error text. A step returns 1 or 0, and a failed required step
// ends the sequence. The persist functions fill the staged choices that generating later reads,
// with no lock around them.
void put_err(char* err, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void put_err(char* err, size_t size, const char* fmt, ...) {
  if (!err || !size) return;
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, size, fmt, ap);
  va_end(ap);
}

// A null source gives an empty text, and a long one is cut to fit: "abcdef" into 4 bytes leaves
// "abc". memmove permits the source to overlap the destination.
void copy_to(char* dst, size_t size, const char* src) {
  if (!dst || !size) return;
  size_t n = src ? strlen(src) : 0;
  if (n >= size) n = size - 1;
  if (n) memmove(dst, src, n);
  dst[n] = '\0';
}

void report(TarnwheelCodegenProgressFn progress, void* user, const char* text, float fraction) {
  if (progress) progress(user, text, fraction);
}

// Null and empty paths are refused before stat, so callers can pass an optional argument or an
// unfilled buffer directly.
bool is_regular(const char* path) {
  struct stat st;
  return path && path[0] && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const char* path) {
  struct stat st;
  return path && path[0] && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

const char* kNoPython =
    "No usable Python. Install the portable toolchain step (includes CPython under python/), or set "
    "HOLLICK_PYTHON.";

// Locates and activates the toolchain, then looks for Python; when there is
// none, ensures the toolchain in download mode and tries once more.
bool ready_python(char* err, size_t err_size, TarnwheelCodegenProgressFn progress, void* user,
                  bool download_first) {
  // The rebuild passes true and so ensures the toolchain even when a Python is already there;
  // generating passes false and downloads only after the first lookup fails.
  if (download_first &&
      !host_ensure_toolchain_with_progress(1, nullptr, err, err_size, progress, user))
    return false;
  // Only the output buffer the call asks for; its text is not read here.
  char bin[1400];
  resolve_toolchain_bin(bin, sizeof bin);
  activate_toolchain_path();
  if (find_python()) return true;
  if (!download_first) {
    if (!host_ensure_toolchain_with_progress(1, nullptr, err, err_size, progress, user)) return false;
    resolve_toolchain_bin(bin, sizeof bin);
    activate_toolchain_path();
    if (find_python()) return true;
  }
  put_err(err, err_size, "%s", kNoPython);
  return false;
}

// Writes to as many as three places: the project root, beside the known executable, and beside the
// configured product in the build folder. Results are not checked, so a failed write does not stop
// the others. An empty value is passed on too, which is how a cleared BIOS choice gets recorded.
void write_at_places(const char* name, const char* value) {
  char path[1200];
  // The project root and the build folders only: the working folder is
  // wherever the player started the program.
  if (g_project_root[0] && join_path(path, sizeof path, g_project_root, name)) write_line_file(path, value);
  if (g_exe_path[0]) write_sidecar_near_exe(g_exe_path, name, value);
  char configured[1100];
  if (g_build_dir[0] && g_exe_basename[0] && join_path(configured, sizeof configured, g_build_dir, g_exe_basename))
    write_sidecar_near_exe(configured, name, value);
}

void stage_bios(const char* bios) {
  // Set even for an empty or unresolvable path: "no BIOS" is then a choice of its own, and
  // host_prepare_generate will not search the bios.cfg files.
  g_wizard_bios_explicit = 1;
  // A separate buffer is needed because bios may be g_wizard_bios itself, as when
  // host_prepare_generate records its choice.
  char resolved[1100];
  if (bios && bios[0] && absolutize_existing_file(resolved, bios))
    copy_to(g_wizard_bios, sizeof g_wizard_bios, resolved);
  else
    g_wizard_bios[0] = '\0';
  write_at_places("bios.cfg", g_wizard_bios);
}

}  // namespace

extern "C" {

size_t json_get_string(const char* line, const char* key, char* out, size_t size) {
  if (!out || !size) return 0;
  out[0] = '\0';
  if (!line || !key) return 0;
  // A plain text search, not a JSON parser: the quote must follow the colon directly, and the
  // first match in the line wins, at whatever depth it stands.
  std::string pattern = std::string("\"") + key + "\":\"";
  const char* at = strstr(line, pattern.c_str());
  if (!at) return 0;
  const char* p = at + pattern.size();
  size_t n = 0;
  while (*p && *p != '"') {
    // Stepping over the backslash keeps an escaped quote from ending the text: say \"hi\" comes
    // out as say "hi".
    if (*p == '\\' && p[1]) ++p;
    // Characters that do not fit are skipped while the scan goes on to the closing quote. The
    // returned length is what was stored: "abcdef" with size 4 stores "abc" and returns 3.
    if (n + 1 < size) out[n++] = *p;
    ++p;
  }
  out[n] = '\0';
  return n;
}

double json_get_number(const char* line, const char* key) {
  if (!line || !key) return -1.0;
  std::string pattern = std::string("\"") + key + "\":";
  const char* at = strstr(line, pattern.c_str());
  if (!at) return -1.0;
  const char* p = at + pattern.size();
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  const double v = strtod(p, &end);
  // strtod leaves end at p when it can read no number, as with null or a quoted value.
  if (end == p) return -1.0;
  return v;
}

// Starts the child, reads its output to the end, then collects its exit status. The status alone
// decides between success and failure; error lines seen on the way only supply the message.
int run_cli_posix(char* const* argv, TarnwheelCodegenProgressFn progress, void* user, char* err,
                  size_t err_size, const char* label) {
  if (err && err_size) err[0] = '\0';
  if (!label) label = "command";
  if (!argv || !argv[0]) {
    put_err(err, err_size, "Failed to spawn %s: %s", label, strerror(EINVAL));
    return 0;
  }
  int fds[2];
  // Both ends close on exec: the child gets the write end only as its
  // stdout and stderr, so end of file comes once it exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    put_err(err, err_size, "pipe() failed: %s", strerror(errno));
    return 0;
  }
  // An empty result becomes ENOENT below, so a command that cannot be found takes the same error
  // path as a failed spawn.
  std::string program = codegen_env::find_on_path(argv[0]);
  std::vector<std::string> env = codegen_env::snapshot();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and error share one pipe, so plain error text such as a traceback is read
  // along with the progress lines.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, which is why the message below uses rc and not
  // errno.
  int rc = program.empty() ? ENOENT : ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The write end is already closed in this process; left open, it would keep fgets from ever
  // reaching end of file.
  if (rc != 0) {
    ::close(fds[0]);
    put_err(err, err_size, "Failed to spawn %s: %s", label, strerror(rc));
    return 0;
  }

  // last holds the latest non-empty text, error_line the latest that looks like an error. Both are
  // overwritten as output arrives.
  char last[480] = "", error_line[480] = "";
  FILE* in = ::fdopen(fds[0], "r");
  // Without a stream the output is given up, but the child is still waited for below so that it
  // does not remain as a zombie.
  if (!in) {
    ::close(fds[0]);
    put_err(err, err_size, "fdopen failed.");
  } else {
    // fgets takes at most 16383 characters at a time; a longer line arrives in pieces, each
    // handled as a line of its own.
    std::vector<char> line(16384);
    auto keyword = [](const char* t) {
      // Leaving off the first letter makes one entry match both "Error" and "error", or "Failed"
      // and "failed".
      for (const char* k : {"rror", "ailed", "FAILED", "Traceback", "fatal", "Fatal"})
        if (strstr(t, k)) return true;
      return false;
    };
    while (fgets(line.data(), static_cast<int>(line.size()), in)) {
      char* l = line.data();
      size_t n = strlen(l);
      while (n && (l[n - 1] == '\n' || l[n - 1] == '\r')) l[--n] = '\0';
      if (l[0] == '{') {
        char event[64], message[480], phase[64];
        json_get_string(l, "event", event, sizeof event);
        if (strcmp(event, "result") == 0) {
          char bin[1400];
          // The reported folder is taken over only if it exists. Its parent goes into the
          // environment block, where children started later will find it; the running child
          // already has its own copy.
          if (json_get_string(l, "toolchain_bin", bin, sizeof bin) && is_folder(bin)) {
            copy_to(g_cli_toolchain_bin, sizeof g_cli_toolchain_bin, bin);
            char parent[1400];
            if (dirname_copy(parent, sizeof parent, bin) && parent[0])
              codegen_env::set("TARNWHEEL_TOOLCHAIN_DIR", parent);
          }
        }
        json_get_string(l, "message", message, sizeof message);
        if (progress) {
          if (strcmp(event, "phase") == 0) {
            json_get_string(l, "phase", phase, sizeof phase);
            // The message is preferred to the phase name. With neither, the callback receives a
            // null text and must accept it.
            const char* text = message[0] ? message : (phase[0] ? phase : nullptr);
            // pct is passed on unscaled. When it is absent the callback gets -1, the same fraction
            // that log and error events use.
            progress(user, text, static_cast<float>(json_get_number(l, "pct")));
          } else if ((strcmp(event, "log") == 0 || strcmp(event, "error") == 0) && message[0]) {
            char shown[240];
            copy_to(shown, sizeof shown, message);
            progress(user, shown, -1.0f);
          }
        }
        // Events without a message must not wipe the last useful text.
        if (!message[0]) continue;
        copy_to(last, sizeof last, message);
        // An error event counts as an error whatever its wording; messages of other events need
        // one of the keywords.
        if (strstr(l, "\"event\":\"error\"")) {
          copy_to(error_line, sizeof error_line, message);
          continue;
        }
        if (keyword(message)) copy_to(error_line, sizeof error_line, message);
        continue;
      }
      if (!l[0]) continue;
      copy_to(last, sizeof last, l);
      if (keyword(l)) copy_to(error_line, sizeof error_line, l);
    }
    fclose(in);
  }
  int status = 0;
  // Waiting comes after the output has been drained, since a child stuck on a full pipe could not
  // exit. An interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      put_err(err, err_size, "waitpid failed: %s", strerror(errno));
      return 0;
    }
  }
  if (!in) return 0;
  // A child ended by a signal has no exit status and is reported as exit 1.
  long code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  if (code == 0) return 1;
  // Status 3 has a fixed message, which replaces whatever the child printed.
  if (code == 3) {
    put_err(err, err_size, "Disc verification failed (wrong dump).");
    return 0;
  }
  // An error line is preferred because the last output may be harmless: "Error: disk full"
  // followed by "cleaning up" reports the former.
  const char* detail = error_line[0] ? error_line : last;
  if (detail[0])
    put_err(err, err_size, "%s failed (exit %ld): %s", label, code, detail);
  else
    put_err(err, err_size, "%s failed (exit %ld).", label, code);
  return 0;
}

// An empty BIOS text, unlike a null one, clears the choice and marks it as made. An empty disc
// leaves disc.cfg as it was.
void host_persist_setup(void*, const char* disc, const char* bios) {
  if (bios) stage_bios(bios);
  if (disc && disc[0]) write_at_places("disc.cfg", disc);
}

void host_persist_setup_discs(void*, const char* const* discs, int count, const char* bios) {
  // The BIOS is staged before the disc arguments are checked, so a call without discs still
  // records it and leaves the staged discs alone.
  if (bios) stage_bios(bios);
  if (!discs || count <= 0) return;
  memset(g_wizard_discs, 0, sizeof g_wizard_discs);
  g_wizard_disc_count = 0;
  std::string text;
  bool any = false, fits = true;
  // All eight slots are rewritten; those past count become empty, and discs beyond the eighth are
  // ignored.
  for (int i = 0; i < 8; ++i) {
    const char* d = (i < count && discs[i]) ? discs[i] : "";
    copy_to(g_wizard_discs[i], sizeof g_wizard_discs[i], d);
    if (d[0]) {
      // The count is the highest filled slot plus one, so gaps keep their place: "a", "", "c"
      // gives 3 and the text "a", an empty line, "c".
      g_wizard_disc_count = i + 1;
      any = true;
    }
  }
  for (int i = 0; i < g_wizard_disc_count; ++i) {
    const char* d = (i < count && discs[i]) ? discs[i] : "";
    // A set too long for the limit is not written at all, so disc.cfg never receives a shortened
    // list from here. The staged slots stay filled.
    if (text.size() + strlen(d) + 2 > 8239) {
      fits = false;
      break;
    }
    if (i) text += '\n';
    text += d;
  }
  if (any && fits) write_at_places("disc.cfg", text.c_str());
}

int host_prepare_generate(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                          TarnwheelCodegenProgressFn progress, void* user) {
  if (out && out_size) out[0] = '\0';
  if (err && err_size) err[0] = '\0';
  if (!g_ready) {
    put_err(err, err_size, "Local codegen tools are not available.");
    return 0;
  }
  if (!disc || !disc[0]) {
    put_err(err, err_size, "No disc selected.");
    return 0;
  }
  char probe[1200];
  int fd = -1;
  // Creating a real file tests the folder before any download or generating begins. A probe path
  // that does not fit leaves fd at -1 and is reported the same way.
  if (join_path(probe, sizeof probe, g_project_root, ".tarnwheel_write_probe"))
    fd = ::open(probe, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    put_err(err, err_size,
            "The install folder is not writable: %s. Move the game folder somewhere writable (e.g. your user "
            "folder) or fix its permissions, then retry.",
            g_project_root);
    return 0;
  }
  ::close(fd);
  ::unlink(probe);

  if (!ready_python(err, err_size, progress, user, false)) return 0;
  report(progress, user, "Starting tarnwheel generate…", 0.02f);

  // More than one staged disc: record the set in the game configuration.
  if (g_wizard_disc_count > 1 && g_python[0] && g_cli_path[0] && g_game_toml[0]) {
    char folder[1100], script[1300];
    bool all = true;
    // Adds up the lengths of the arguments, with 32 for the fixed parts and one separator per
    // disc, so that the command stays within the 4095 limit tested below.
    size_t total = strlen(g_python) + strlen(g_game_toml) + 32;
    for (int i = 0; i < g_wizard_disc_count; ++i) {
      // A gap in the set turns the recording off, since an empty path would be passed as a disc.
      if (!g_wizard_discs[i][0]) all = false;
      total += strlen(g_wizard_discs[i]) + 1;
    }
    if (dirname_copy(folder, sizeof folder, g_cli_path) &&
        join_path(script, sizeof script, folder, "tools/new_project_layout/update_disc_set.py") &&
        is_regular(script) && all && total + strlen(script) <= 4095) {
      report(progress, user, "Recording the disc set…", 0.03f);
      std::vector<std::string> args = {g_python, script, "--game-toml", g_game_toml};
      for (int i = 0; i < g_wizard_disc_count; ++i) args.push_back(g_wizard_discs[i]);
      if (codegen_env::run(args) != 0)
        report(progress, user, "Could not record every disc — continuing with the boot disc.", 0.03f);
    }
  }

  // The BIOS the build is made for.
  char bios_abs[1100] = "";
  // The configuration's open_bios overrides everything. Next comes a staged path, which must still
  // exist or the run fails. The bios.cfg files are searched only when no choice was made, and the
  // first one naming an existing file wins. If bios_abs stays empty, no --bios argument is passed.
  if (g_cfg && g_cfg->open_bios) {
    g_wizard_bios[0] = '\0';
    g_wizard_bios_explicit = 1;
  } else if (g_wizard_bios[0]) {
    if (!absolutize_existing_file(bios_abs, g_wizard_bios)) {
      put_err(err, err_size, "Staged BIOS not found: %s", g_wizard_bios);
      return 0;
    }
    copy_to(g_wizard_bios, sizeof g_wizard_bios, bios_abs);
  } else if (!g_wizard_bios_explicit) {
    char line[1100], path[1200], exe_dir[1100];
    // The middle place stays null when the executable's folder is unknown, and the loop skips it.
    const char* folders[3] = {g_project_root, nullptr, "."};
    if (g_exe_path[0] && dirname_copy(exe_dir, sizeof exe_dir, g_exe_path)) folders[1] = exe_dir;
    for (const char* f : folders) {
      if (!f || !f[0] || !join_path(path, sizeof path, f, "bios.cfg")) continue;
      if (read_line_file(path, line, sizeof line) && absolutize_existing_file(bios_abs, line)) {
        copy_to(g_wizard_bios, sizeof g_wizard_bios, bios_abs);
        break;
      }
    }
  }
  // Recorded before the generator runs, so the choices survive a failed run. g_wizard_bios is
  // never null, so this also marks the BIOS choice as made, even when the search found nothing.
  host_persist_setup(nullptr, disc, g_wizard_bios);
  fprintf(stderr, "tarnwheel-codegen: generate disc=%s bios=%s\n", disc, bios_abs[0] ? bios_abs : "(OpenBIOS)");

  const char* dispatch = (g_cfg && g_cfg->game_dispatch && g_cfg->game_dispatch[0])
                             ? g_cfg->game_dispatch
                             : "generated/SLUS_999.02_dispatch.c";
  // The marker is the bare file name: "generated/SLUS_999.02_dispatch.c" gives
  // "SLUS_999.02_dispatch.c".
  const char* marker = dispatch;
  for (const char* p = dispatch; *p; ++p)
    if (*p == '/' || *p == '\\') marker = p + 1;
  std::vector<std::string> args = {g_python, g_cli_path, "generate", "--project-root", g_project_root,
                                   "--config", g_game_toml, "--disc", disc};
  if (bios_abs[0]) {
    args.push_back("--bios");
    args.push_back(bios_abs);
  }
  args.insert(args.end(), {"--gen-marker", marker, "--json-progress"});
  // These pointers go into args, which must not change before the run has finished.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!run_cli_posix(argv.data(), progress, user, err, err_size, "tarnwheel generate")) return 0;

  // Reached only after a successful run; the stamp holds the time in seconds, and failing to write
  // it does not fail the generate.
  char stamp[1200], now[32];
  snprintf(now, sizeof now, "%lld", static_cast<long long>(time(nullptr)));
  if (join_path(stamp, sizeof stamp, g_project_root, ".tarnwheel_last_generate")) write_line_file(stamp, now);
  // The caller gets back the disc path, not the name of a generated file.
  copy_to(out, out_size, disc);
  report(progress, user, "Generate complete", 1.0f);
  return 1;
}

int host_rebuild_game_ex(const char* disc, int pgo, char* out, size_t out_size, char* err, size_t err_size,
                         TarnwheelCodegenProgressFn progress, void* user) {
  if (out && out_size) out[0] = '\0';
  if (err && err_size) err[0] = '\0';
  if (!g_ready || !g_build_dir[0]) {
    put_err(err, err_size, "CMake build environment is not available.");
    return 0;
  }
  // The optimizing run checks its inputs before ready_python, so a missing source or disc is
  // reported without first downloading a toolchain.
  if (pgo) {
    // The source check is made only when target, executable name and project root are known;
    // discover_project_root is called only if the root is still empty.
    if (g_cmake_target[0] && g_exe_basename[0] && (g_project_root[0] || discover_project_root()) &&
        host_sources_missing()) {
      put_err(err, err_size,
              "Generated game C is missing — finish Generate & rebuild in the setup wizard first.");
      return 0;
    }
    if (!is_regular(disc)) {
      put_err(err, err_size, "Select a playable disc image before optimizing FMV.");
      return 0;
    }
  }
  if (!ready_python(err, err_size, progress, user, true)) return 0;
  report(progress, user, pgo ? "Starting FMV PGO optimize…" : "Starting rebuild (cmake)…", 0.05f);
  std::vector<std::string> args = {g_python,   g_cli_path,   "rebuild",        "--project-root", g_project_root,
                                   "--config", g_game_toml,  "--build-dir",    g_build_dir,      "--target",
                                   g_cmake_target, "--exe-basename", g_exe_basename};
  // An ordinary rebuild works without a disc; the optimizing one has already required an existing
  // file.
  if (disc && disc[0]) args.insert(args.end(), {"--disc", disc});
  if (pgo)
    args.insert(args.end(), {"--force-pgo", "--pgo-video", "--json-progress"});
  else
    args.insert(args.end(), {"--no-pgo", "--prune-after", "build-intermediates", "--json-progress"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (!run_cli_posix(argv.data(), progress, user, err, err_size,
                     pgo ? "tarnwheel PGO optimize" : "tarnwheel rebuild"))
    return 0;
  // The exe-name file may have moved the product since the paths were read.
  resolve_build_paths();
  // Exit status 0 is not enough: the product must exist at the path just resolved, since that path
  // is handed to the caller.
  if (!is_regular(g_exe_path)) {
    put_err(err, err_size, "Build succeeded but binary missing: %s", g_exe_path);
    return 0;
  }
  copy_to(out, out_size, g_exe_path);
  report(progress, user, pgo ? "FMV optimize complete" : "Build complete", 1.0f);
  return 1;
}

int host_rebuild_game(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                      TarnwheelCodegenProgressFn progress, void* user) {
  return host_rebuild_game_ex(disc, 0, out, out_size, err, err_size, progress, user);
}

int host_pgo_optimize(const char* disc, char* out, size_t out_size, char* err, size_t err_size,
                      TarnwheelCodegenProgressFn progress, void* user) {
  return host_rebuild_game_ex(disc, 1, out, out_size, err, err_size, progress, user);
}

// Gets a working cmake in rising steps, testing again after each: use what is installed, drop the
// cached state and look again, then download. Only when cmake runs does it generate and then
// build.
int tarnwheel_codegen_host_generate_and_build(const char* disc, char* out, size_t out_size, char* err,
                                              size_t err_size, TarnwheelCodegenProgressFn progress, void* user) {
  if (out && out_size) out[0] = '\0';
  if (err && err_size) err[0] = '\0';
  if (!g_project_root[0]) {
    put_err(err, err_size, "Project root is not available.");
    return 0;
  }
  char bin[1400];
  migrate_legacy_tarnwheel_toolchain();
  resolve_toolchain_bin(bin, sizeof bin);
  activate_toolchain_path();
  if (!host_portable_cmake_ready()) {
    report(progress, user, "Repairing broken toolchain cache if needed…", 0.03f);
    heal_broken_toolchain_pointers();
    clear_project_toolchain_stamp();
    // Drops the results of earlier lookups, including the folder a child reported through
    // run_cli_posix, so that the search below starts afresh.
    g_toolchain_bin[0] = g_cli_toolchain_bin[0] = g_cmake[0] = '\0';
    resolve_toolchain_bin(bin, sizeof bin);
    activate_toolchain_path();
  }
  if (!host_portable_cmake_ready()) {
    report(progress, user, "Downloading latest portable cmake/clang…", 0.05f);
    if (!host_download_and_install_toolchain(progress, user, err, err_size)) return 0;
    resolve_toolchain_bin(bin, sizeof bin);
    activate_toolchain_path();
  }
  if (!host_portable_cmake_ready()) {
    std::string minimum = codegen_env::get("HOLLICK_TOOLCHAIN_MIN_VERSION");
    // Lowercased so that "OFF" and "off" compare alike. The result only decides whether the
    // message mentions the minimum version.
    for (char& c : minimum) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const bool min_off = minimum == "0" || minimum == "off" || minimum == "none";
    put_err(err, err_size,
            "Downloaded toolchain is present but cmake will not run%s. Check "
            "~/.local/share/hollick/toolchains/vurov-izove-v1/<tag>/bin/cmake --version, or set "
            "HOLLICK_TOOLCHAIN_DIR.",
            min_off ? "" : " (or is below HOLLICK_TOOLCHAIN_MIN_VERSION)");
    return 0;
  }
  // Receives the disc path from the generate step and is then dropped; the caller's out is filled
  // by the rebuild with the executable's path.
  char generated[512];
  if (!host_prepare_generate(disc, generated, sizeof generated, err, err_size, progress, user)) return 0;
  return host_rebuild_game_ex(disc, 0, out, out_size, err, err_size, progress, user);
}

}  // extern "C"
