// Code-generation host core (see tarnwheel_codegen_host.h): binding of the
// game's configuration, project root discovery, build paths, the small path
// helpers, sidecar and stamp files, the forward decision at start, the
// relaunch after a build and the setup self-check.
//
// State: the g_* records of the header, zero at start, filled by
// initialisation or by the forward decision and never freed. Every buffer
// always holds a terminated text; a path that does not fit its buffer is
// dropped (empty), never cut into a different path.
#include "launcher/setup/tarnwheel_codegen_host.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/atomic_file.h"
#include "core/util/env_switch.h"
#include "launcher/theme/launcher_assets.h"
#include "launcher/model/launcher_ng_capi.h"

extern "C" {

// Finds the project root and the built product on disk, then either replaces this process with
// that product through execv or returns so that the caller can carry on. The resolving functions
// hand results to each other through the shared records, so order matters: g_cfg must be set
// before field_or can see configured names, the root before the default build folder, and
// g_exe_basename before the product path. A step run too early sees empty text and falls back or
// fails. The relaunch path saves the disc and BIOS choices to files first, since a successful
// execv never comes back.
const TarnwheelCodegenHostConfig* g_cfg = nullptr;
// Becomes 1 once initialisation has found the root, the CLI script and the game config; failing to
// resolve a toolchain or the build paths afterwards does not clear it.
int g_ready = 0;
char g_display[128];
char g_cmake_target[256];
char g_exe_basename[256];
char g_project_root[1024];
char g_cli_path[1100];
char g_game_toml[1100];
char g_python[512];
char g_cmake[512];
// May name a folder that does not exist yet: when no candidate is found, resolve_build_paths still
// stores the place where a build would go.
char g_build_dir[1100];
// The expected place of the product, set whether or not a file is there, so it has to be tested
// with is_regular before use.
char g_exe_path[1100];
char g_helper_path[1100];
char g_toolchain_bin[1400];
char g_cli_toolchain_bin[1400];
char g_tc_repair_note[320];
char g_stale_note[640];
char g_loop_breaker_note[1024];
char g_wizard_bios[1100];
// Nonzero makes persist_relaunch_sidecars remove a saved bios.cfg when g_wizard_bios gives no
// existing file, instead of reading the old choice back.
int g_wizard_bios_explicit = 0;
char g_wizard_discs[8][1024];
int g_wizard_disc_count = 0;

}  // extern "C"

namespace {

constexpr const char* kDefaultCli = "tarnwheel/tarnwheel_cli.py";
// The generated file names and the symbol searched for in bios_backends_missing are all built from
// this stem, so changing it changes all three together.
constexpr const char* kBiosStem = "OpenBIOS";

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Copies src into dst; false (and dst emptied) when it does not fit, so a
// cut path is never used in place of the real one.
bool copy_text(char* dst, size_t size, const char* src) {
  // A null src counts as empty text and succeeds; only a null or zero-sized destination, or a text
  // that is too long, fails. The ranges must not overlap, because the copy uses memcpy.
  if (!dst || size == 0) return false;
  const size_t n = src ? std::strlen(src) : 0;
  // The terminator needs a byte too: a 1024-byte buffer takes at most 1023 characters, so n equal
  // to size is already too long.
  if (n >= size) {
    dst[0] = '\0';
    return false;
  }
  if (n) std::memcpy(dst, src, n);
  dst[n] = '\0';
  return true;
}

// Copies what fits, always terminated (display texts).
void copy_truncated(char* dst, size_t size, const char* src) {
  if (!dst || size == 0) return;
  std::snprintf(dst, size, "%s", src ? src : "");
}

// Takes the size from the array type. A parameter written as char out[1100] is really a pointer
// and does not match, which is why such callers pass 1100 themselves.
template <size_t N>
bool copy_text(char (&dst)[N], const char* src) {
  return copy_text(dst, N, src);
}

// The CMake target and the executable name have no fallback, so a config lacking either is
// refused; the optional fields go through field_or instead.
bool usable(const TarnwheelCodegenHostConfig* cfg) {
  return cfg && cfg->cmake_target && cfg->cmake_target[0] && cfg->exe_basename && cfg->exe_basename[0];
}

// A null field, an empty field and an unset g_cfg all give the fallback, so the result is non-null
// as long as the fallback is.
const char* field_or(const char* TarnwheelCodegenHostConfig::*field, const char* fallback) {
  const char* v = g_cfg ? g_cfg->*field : nullptr;
  return (v && v[0]) ? v : fallback;
}

// Uses stat, so a symbolic link to a regular file counts, while a folder, pipe or dangling link
// does not.
bool is_regular(const char* path) {
  struct stat st;
  return path && path[0] && ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_dir(const char* path) {
  struct stat st;
  return path && path[0] && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_absolute(const char* path) {
  // An empty path is ruled out here, so path[1] below is at worst the terminator.
  if (!path || !path[0]) return false;
  if (is_sep(path[0])) return true;
  const char c = path[0];
  return ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && path[1] == ':';
}

void trim_trailing(char* s) {
  size_t n = std::strlen(s);
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) --n;
  s[n] = '\0';
}

// The last component of a path, trailing separators ignored.
std::string_view base_name(const char* path) {
  // Returns a view into path, valid only as long as that text is. For "a/b/" the end moves back
  // past the slash and the start stops after the first one, giving "b"; a path of separators alone
  // gives an empty view.
  size_t end = std::strlen(path);
  while (end > 0 && is_sep(path[end - 1])) --end;
  size_t start = end;
  while (start > 0 && !is_sep(path[start - 1])) --start;
  return std::string_view(path + start, end - start);
}

// A walk upward ends at the top of an absolute path rather than stepping
// into the working folder ("." is what the parent of a top folder reads).
bool next_parent(char* cur, size_t size) {
  char parent[1100];
  if (!dirname_copy(parent, sizeof parent, cur)) return false;
  // "." is its own parent, so a relative walk such as "a/b", "a", "." stops here instead of
  // looping.
  if (std::strcmp(parent, cur) == 0) return false;
  // For "/opt" dirname_copy answers ".", which would turn an absolute walk into a search of the
  // working folder.
  if (is_sep(cur[0]) && !is_sep(parent[0])) return false;
  return copy_text(cur, size, parent);
}

// The exe-name file names what is started, so only a plain file name counts.
bool is_plain_file_name(const char* name) {
  // "." and ".." contain no separator but name folders, so they are refused separately.
  if (!name[0] || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p; ++p)
    if (is_sep(*p)) return false;
  return true;
}

// The running file: APPIMAGE when it names a regular file, else the resolved
// /proc/self/exe.
bool running_file(char* out, size_t size) {
  // Inside an AppImage /proc/self/exe points into the temporary mount, whereas APPIMAGE names the
  // file the user started. The variable is inherited by child processes, so callers that need
  // certainty also look at /proc/self/exe.
  const char* app = std::getenv("APPIMAGE");
  if (app && app[0] && is_regular(app)) return copy_text(out, size, app);
  char self[PATH_MAX];
  if (!::realpath("/proc/self/exe", self)) return false;
  return copy_text(out, size, self);
}

// Whether a file holds `needle` on one line, read in pieces so a file of any
// size is scanned in bounded memory.
bool file_has_line_with(const char* path, std::string_view needle) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  std::string window;
  char chunk[4096];
  bool found = false;
  size_t n;
  while (!found && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    window.append(chunk, n);
    found = window.find(needle) != std::string::npos;
    // Keeps the last needle.size() - 1 bytes so that a match split across two reads is still
    // found. With a 25-character needle 24 bytes stay, too few to be a whole match but enough to
    // complete one with the next chunk. The needle must not be empty, or the subtraction wraps.
    if (window.size() >= needle.size()) window.erase(0, window.size() - (needle.size() - 1));
  }
  std::fclose(f);
  return found;
}

void json_quoted(FILE* out, const char* s) {
  std::fputc('"', out);
  // Reads the bytes as unsigned: with signed char a UTF-8 byte such as 0xC3 would be negative,
  // pass the test for less than 0x20 and be escaped wrongly. Bytes from 0x80 up are written
  // unchanged.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s ? s : ""); *p; ++p) {
    if (*p == '\\' || *p == '"') {
      std::fputc('\\', out);
      std::fputc(*p, out);
    } else if (*p < 0x20) {
      // Raw control bytes would make the report invalid JSON.
      std::fprintf(out, "\\u%04x", *p);
    } else {
      std::fputc(*p, out);
    }
  }
  std::fputc('"', out);
}

// Prints one JSON object on stdout and ends the process. The exit code is 0 when the sources are
// present, 2 when some are missing, and 1 when there is no usable config or no project root.
[[noreturn]] void run_selfcheck(const TarnwheelCodegenHostConfig* cfg) {
  if (!usable(cfg)) {
    std::fputs("{\"error\": \"no codegen host config linked\"}\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  g_cfg = cfg;
  if (!g_project_root[0]) discover_project_root();
  const int missing = host_sources_missing();
  // host_sources_missing answers 0 when no root is known, so its result means something only after
  // this test.
  if (!g_project_root[0]) {
    std::fputs("{\"error\": \"project root not found\"}\n", stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  const char* dispatch = field_or(&TarnwheelCodegenHostConfig::game_dispatch,
                                  "generated/SLUS_999.02_dispatch.c");
  char dispatch_path[1200];
  const bool dispatch_present =
      join_path(dispatch_path, sizeof dispatch_path, g_project_root, dispatch) && is_regular(dispatch_path);
  const bool bios_present = bios_backends_missing() == 0;
  FILE* o = stdout;
  std::fputs("{\n  \"display_name\": ", o);
  json_quoted(o, field_or(&TarnwheelCodegenHostConfig::display_name, "Game"));
  std::fputs(",\n  \"project_root\": ", o);
  json_quoted(o, g_project_root);
  std::fputs(",\n  \"expected_bios_stem\": \"\",\n  \"expected_bios_id\": \"\",\n"
             "  \"expected_bios_crc32\": null,\n  \"game_dispatch\": ",
             o);
  json_quoted(o, dispatch);
  std::fprintf(o, ",\n  \"game_dispatch_present\": %s,\n  \"bios_backends_present\": %s,\n"
                  "  \"sources_missing\": %s\n}\n",
               dispatch_present ? "true" : "false", bios_present ? "true" : "false",
               missing ? "true" : "false");
  std::fflush(o);
  std::exit(missing ? 2 : 0);
}

void change_to_project_root() {
  // Without a root the working folder stays as it is. A failed chdir is only reported, and the
  // callers go on to execv.
  if (!g_project_root[0]) return;
  if (::chdir(g_project_root) != 0)
    std::fprintf(stderr, "tarnwheel-codegen: chdir(%s) failed: %s\n", g_project_root, std::strerror(errno));
}

void bind_names(const TarnwheelCodegenHostConfig* cfg) {
  // Must come first, because field_or on the next line reads the display name through g_cfg. The
  // config is kept by pointer, so it has to outlive its use through g_cfg.
  g_cfg = cfg;
  copy_truncated(g_display, sizeof g_display, field_or(&TarnwheelCodegenHostConfig::display_name, "Game"));
  copy_truncated(g_cmake_target, sizeof g_cmake_target, cfg->cmake_target);
  copy_truncated(g_exe_basename, sizeof g_exe_basename, cfg->exe_basename);
}

}  // namespace

extern "C" {

// ---- Path helpers -------------------------------------------------------

void read_version_file(const char* folder, const char* name, char out[64]) {
  // Leaves out empty for a missing folder, name or file, which host_product_build_stale treats as
  // an unknown version.
  out[0] = '\0';
  if (!folder || !folder[0]) return;
  char path[1200];
  if (!join_path(path, sizeof path, folder, name) || !is_regular(path)) return;
  FILE* f = std::fopen(path, "rb");
  if (!f) return;
  // Reads at most 63 bytes so that the terminator fits in the 64-byte buffer. Inner line breaks
  // are kept; only trailing blanks and newlines are trimmed.
  const size_t n = std::fread(out, 1, 63, f);
  std::fclose(f);
  out[n] = '\0';
  trim_trailing(out);
}

int join_path(char* out, size_t size, const char* a, const char* b) {
  if (!out || size == 0) return 0;
  a = a ? a : "";
  b = b ? b : "";
  const size_t la = std::strlen(a);
  // Adds a slash only between a non-empty a and b: "" with "x" gives "x", and "dir/" with "x"
  // gives "dir/x". An absolute b does not replace a; it is appended like any other text.
  const bool slash = la > 0 && !is_sep(a[la - 1]);
  const int n = std::snprintf(out, size, "%s%s%s", a, slash ? "/" : "", b);
  // snprintf returns the length it wanted to write, so a value of size or more means the text was
  // cut; the buffer is then emptied.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    out[0] = '\0';
    return 0;
  }
  return 1;
}

int dirname_copy(char* out, size_t size, const char* path) {
  if (!out || size == 0) return 0;
  path = path ? path : "";
  // Three passes strip trailing separators, then the last name, then the separators before it:
  // "/usr/lib/" becomes "/usr/lib", "/usr/", then "/usr". A bare "file" and the top-level "/usr"
  // both end at length 0 and give ".".
  size_t len = std::strlen(path);
  while (len > 0 && is_sep(path[len - 1])) --len;
  while (len > 0 && !is_sep(path[len - 1])) --len;
  while (len > 0 && is_sep(path[len - 1])) --len;
  if (len == 0) return copy_text(out, size, ".");
  if (len >= size) {
    out[0] = '\0';
    return 0;
  }
  std::memcpy(out, path, len);
  out[len] = '\0';
  return 1;
}

int read_line_file(const char* path, char* buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = '\0';
  // Only regular files: a pipe or device under a sidecar's name would block
  // or never end.
  if (!is_regular(path)) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  const bool got = std::fgets(buf, static_cast<int>(size > INT_MAX ? INT_MAX : size), f) != nullptr;
  std::fclose(f);
  if (!got) {
    buf[0] = '\0';
    return 0;
  }
  // fgets keeps the newline when it fits, so it is cut off before trimming. A first line made only
  // of blanks becomes empty and returns 0, the same answer as for a missing file.
  if (char* nl = std::strchr(buf, '\n')) *nl = '\0';
  trim_trailing(buf);
  return buf[0] != '\0';
}

void write_line_file(const char* path, const char* value) {
  if (!path || !path[0]) return;
  // An empty value removes the file, so clearing a setting needs no separate call and
  // read_line_file then reports nothing.
  if (!value || !value[0]) {
    ::unlink(path);
    return;
  }
  std::string data(value);
  data += '\n';
  TarnwheelV4::write_file_atomically(path, data);
}

// Tries the path as given, which for a relative one means the working folder, then the project
// root, then the product's folder. The result has its links resolved when realpath succeeds. path
// must not point into out, because out is cleared before path is read.
int absolutize_existing_file(char out[1100], const char* path) {
  if (!out) return 0;
  out[0] = '\0';
  if (!path || !path[0]) return 0;
  auto take = [&](const char* candidate) {
    char resolved[PATH_MAX];
    if (::realpath(candidate, resolved)) return copy_text(out, 1100, resolved) ? 1 : 0;
    return copy_text(out, 1100, candidate) ? 1 : 0;
  };
  if (is_regular(path)) return take(path);
  // An absolute path that failed the test above has no other place to be looked up in; only
  // relative ones are tried against the other folders.
  if (is_absolute(path)) return 0;
  char candidate[1100];
  if (g_project_root[0] && join_path(candidate, sizeof candidate, g_project_root, path) &&
      is_regular(candidate))
    return take(candidate);
  char exe_dir[1100];
  if (g_exe_path[0] && dirname_copy(exe_dir, sizeof exe_dir, g_exe_path) &&
      join_path(candidate, sizeof candidate, exe_dir, path) && is_regular(candidate))
    return take(candidate);
  return 0;
}

void mkdir_p(const char* path) {
  if (!path || !path[0]) return;
  const size_t len = std::strlen(path);
  // Must match the size of buf, since the copy below includes the terminator.
  if (len >= 1400) return;
  char buf[1400];
  std::memcpy(buf, path, len + 1);
  // Only '/' separates folders here: a backslash is part of a Linux name,
  // and cutting there would create stray folders.
  for (size_t i = 1; i <= len; ++i) {
    // Cuts the text at each separator and creates that prefix, so parents come before children.
    // For "/a//b" it makes "/a", skips the second slash and then makes "/a//b"; starting at index
    // 1 leaves the leading slash alone.
    if (buf[i] != '/' && buf[i] != '\0') continue;
    if (buf[i - 1] == '/') continue;
    const char saved = buf[i];
    buf[i] = '\0';
    // mkdir also fails when the folder is already there, so only a prefix that is still not a
    // folder ends the work. Nothing is returned, so a caller finds out only when it uses the
    // folder.
    if (::mkdir(buf, 0755) != 0 && !is_dir(buf)) return;
    buf[i] = saved;
  }
}

void rmtree_path(const char* path) {
  if (!path || !path[0]) return;
  struct stat st;
  // Uses lstat so that a link is seen as the link itself and removed, leaving the folder it points
  // to alone. A regular file is left untouched.
  if (::lstat(path, &st) != 0) return;
  if (S_ISLNK(st.st_mode)) {
    ::unlink(path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing; the tree may then be only partly
  // gone, and the caller is not told.
  std::filesystem::remove_all(path, ec);  // never follows the links inside
}

int path_is_under_dir(const char* path, const char* folder) {
  if (!path || !path[0] || !folder || !folder[0]) return 0;
  // Both paths are resolved first, so links and ".." are followed before the comparison, and a
  // path that does not exist counts as not under the folder.
  char rp[PATH_MAX], rf[PATH_MAX];
  if (!::realpath(path, rp) || !::realpath(folder, rf)) return 0;
  const size_t n = std::strlen(rf);
  if (std::strncmp(rp, rf, n) != 0) return 0;
  // The prefix must end at a component border: "/a/bc" starts with "/a/b", but the next character
  // is 'c', so it is not inside. The folder itself counts as inside.
  return rp[n] == '\0' || is_sep(rp[n]);
}

int host_paths_same_file(const char* a, const char* b) {
  if (!a || !a[0] || !b || !b[0]) return 0;
  char ra[PATH_MAX], rb[PATH_MAX];
  // A path that cannot be resolved matches nothing, so a missing product is never taken for the
  // running file. Two hard links to one file have different resolved names and count as different.
  if (!::realpath(a, ra) || !::realpath(b, rb)) return 0;
  return std::strcmp(ra, rb) == 0;
}

// ---- Project root and build paths ------------------------------------------

int resolve_cli_path(const char* root, char out[1100]) {
  if (!out) return 0;
  out[0] = '\0';
  if (!root || !root[0]) return 0;
  char candidate[1100];
  const char* script = field_or(&TarnwheelCodegenHostConfig::cli_script, kDefaultCli);
  // The configured script is tried first, and the default location still serves when that one is
  // absent.
  if (join_path(candidate, sizeof candidate, root, script) && is_regular(candidate))
    return copy_text(out, 1100, candidate);
  if (join_path(candidate, sizeof candidate, root, kDefaultCli) && is_regular(candidate))
    return copy_text(out, 1100, candidate);
  return 0;
}

int looks_like_project_root(const char* folder) {
  if (!folder || !folder[0]) return 0;
  // A root needs both the marker file and a CLI script, so a stray game.toml in some parent folder
  // does not end the walk.
  char marker[1100];
  if (!join_path(marker, sizeof marker, folder,
                 field_or(&TarnwheelCodegenHostConfig::project_marker, "game.toml")) ||
      !is_regular(marker))
    return 0;
  char cli[1100];
  return resolve_cli_path(folder, cli);
}

int walk_up_for_project_root(const char* folder) {
  char cur[1024];
  if (!folder || !copy_text(cur, folder) || !cur[0]) return 0;
  // Tests the start folder and at most nine parents, and writes g_project_root only on a match.
  for (int i = 0; i < 10; ++i) {
    if (looks_like_project_root(cur)) return copy_text(g_project_root, cur);
    if (!next_parent(cur, sizeof cur)) break;
  }
  return 0;
}

int try_hollick_src_current(const char* folder) {
  char cur[1024];
  if (!folder || !copy_text(cur, folder) || !cur[0]) return 0;
  for (int i = 0; i < 8; ++i) {
    // Looks for a layout where builds sit in "releases" beside "src/current". From
    // "/opt/g/releases/3" the parent's name is "releases", so base becomes "/opt/g" and
    // "/opt/g/src/current" is tested as the root.
    char parent[1024];
    if (!dirname_copy(parent, sizeof parent, cur)) return 0;
    char base[1024] = "";
    bool have_base = false;
    if (base_name(cur) == "releases") {
      have_base = copy_text(base, parent);
    } else if (base_name(parent) == "releases") {
      have_base = dirname_copy(base, sizeof base, parent);
    }
    char candidate[1024];
    if (have_base && join_path(candidate, sizeof candidate, base, "src/current") &&
        looks_like_project_root(candidate))
      return copy_text(g_project_root, candidate);
    if (!next_parent(cur, sizeof cur)) break;
  }
  return 0;
}

int resolve_host_exe_dir(char out[1100]) {
  if (!out) return 0;
  out[0] = '\0';
  char file[PATH_MAX];
  if (!running_file(file, sizeof file)) return 0;
  return dirname_copy(out, 1100, file);
}

int discover_project_root(void) {
  // The order is the environment variable, the working folder, then the program's folder, stopping
  // at the first hit. The variable must name the root itself, since no walk upward starts from it.
  const char* var = field_or(&TarnwheelCodegenHostConfig::project_root_env, "TARNWHEEL_PROJECT_ROOT");
  const char* given = std::getenv(var);
  char cwd[1024], exe_dir[1100];
  const bool found =
      (given && given[0] && looks_like_project_root(given) && copy_text(g_project_root, given)) ||
      (::getcwd(cwd, sizeof cwd) && (walk_up_for_project_root(cwd) || try_hollick_src_current(cwd))) ||
      (resolve_host_exe_dir(exe_dir) && (walk_up_for_project_root(exe_dir) || try_hollick_src_current(exe_dir)));
  // The launcher draws with the project's fonts and pictures when none sit
  // beside the program.
  if (found) launcher_assets_set_project_root(g_project_root);
  return found ? 1 : 0;
}

int resolve_build_paths(void) {
  // Cleared first, so that a failure never leaves a path from an earlier call behind.
  g_build_dir[0] = '\0';
  g_exe_path[0] = '\0';
  const char* var = field_or(&TarnwheelCodegenHostConfig::build_dir_env, "TARNWHEEL_BUILD_DIR");
  const char* given = std::getenv(var);
  // A folder given by the environment is taken without checking that it exists, and works without
  // a project root.
  if (given && given[0]) {
    if (!copy_text(g_build_dir, given)) return 0;
  } else {
    if (!g_project_root[0]) return 0;
    const char* configured = g_cfg && g_cfg->build_folder && g_cfg->build_folder[0] ? g_cfg->build_folder : nullptr;
    const char* candidates[] = {configured ? configured : "build", "build-release", "build", "build-ci"};
    char candidate[1100];
    // The first existing folder wins, with the configured name ahead of the fixed ones. When no
    // name is configured "build" appears twice, which only repeats a failed test.
    for (const char* c : candidates) {
      if (join_path(candidate, sizeof candidate, g_project_root, c) && is_dir(candidate)) {
        copy_text(g_build_dir, candidate);
        break;
      }
    }
    if (!g_build_dir[0] &&
        !join_path(g_build_dir, sizeof g_build_dir, g_project_root, configured ? configured : "build-release"))
      return 0;
  }
  // The build may record its real output name in a text file in the build folder. A plain name
  // found there replaces the configured one, so the product is found after its name changes.
  const char* name = g_exe_basename;
  char from_file[256];
  if (g_cmake_target[0]) {
    char file_name[300], path[1400];
    std::snprintf(file_name, sizeof file_name, "tarnwheel_exe_name-%s.txt", g_cmake_target);
    if (join_path(path, sizeof path, g_build_dir, file_name) &&
        read_line_file(path, from_file, sizeof from_file) && is_plain_file_name(from_file))
      name = from_file;
  }
  return join_path(g_exe_path, sizeof g_exe_path, g_build_dir, name);
}

// Returns 1 on success, 0 for an unusable config or no root, -1 for a missing CLI script and -2
// for a missing game config. An unusable config returns before the reset, so the earlier records
// stay.
int tarnwheel_codegen_host_init(const TarnwheelCodegenHostConfig* cfg) {
  if (!usable(cfg)) return 0;
  g_project_root[0] = g_cli_path[0] = g_game_toml[0] = g_python[0] = g_cmake[0] = '\0';
  g_build_dir[0] = g_exe_path[0] = g_helper_path[0] = '\0';
  g_toolchain_bin[0] = g_cli_toolchain_bin[0] = '\0';
  g_ready = 0;
  bind_names(cfg);
  if (!discover_project_root()) return 0;
  if (!resolve_cli_path(g_project_root, g_cli_path)) return -1;
  if (!join_path(g_game_toml, sizeof g_game_toml, g_project_root,
                 field_or(&TarnwheelCodegenHostConfig::game_config, "game.toml")) ||
      !is_regular(g_game_toml))
    return -2;
  g_ready = 1;
  // The toolchain path is activated before find_python runs, and only if a toolchain folder was
  // resolved.
  if (resolve_toolchain_bin(g_toolchain_bin, sizeof g_toolchain_bin)) activate_toolchain_path();
  find_python();
  resolve_build_paths();
  return 1;
}

// ---- Sidecar and stamp files ------------------------------------------------

void write_sidecar_near_exe(const char* exe_path, const char* file_name, const char* value) {
  if (!exe_path || !exe_path[0] || !file_name || !file_name[0]) return;
  char folder[1100], path[1200];
  if (!dirname_copy(folder, sizeof folder, exe_path) || !join_path(path, sizeof path, folder, file_name)) return;
  write_line_file(path, value);
}

void write_project_toolchain_stamp(const char* bin_folder) {
  if (!g_project_root[0] || !bin_folder || !bin_folder[0]) return;
  char folder[1100], path[1200];
  if (!join_path(folder, sizeof folder, g_project_root, "toolchain") ||
      !join_path(path, sizeof path, folder, ".tarnwheel-bin"))
    return;
  // The folder is created first because the stamp is written inside it.
  mkdir_p(folder);
  write_line_file(path, bin_folder);
}

void clear_project_toolchain_stamp(void) {
  char path[1200];
  if (g_project_root[0] && join_path(path, sizeof path, g_project_root, "toolchain/.tarnwheel-bin"))
    ::unlink(path);
}

// ---- Sources, staleness, forwarding and relaunch ----------------------------

int bios_backends_missing(void) {
  if (!g_project_root[0]) return 1;
  char full_name[64], dispatch_name[64], symbol[64];
  std::snprintf(full_name, sizeof full_name, "tarnwheel/generated/%s_full.c", kBiosStem);
  std::snprintf(dispatch_name, sizeof dispatch_name, "tarnwheel/generated/%s_dispatch.c", kBiosStem);
  std::snprintf(symbol, sizeof symbol, "%s_psx_bios_backend", kBiosStem);
  char full[1200], dispatch[1200];
  if (!join_path(full, sizeof full, g_project_root, full_name) || !is_regular(full)) return 1;
  if (!join_path(dispatch, sizeof dispatch, g_project_root, dispatch_name) || !is_regular(dispatch)) return 1;
  // Both generated files existing is not enough: the dispatch file must also mention the backend
  // symbol, or the backend still counts as missing.
  return file_has_line_with(dispatch, symbol) ? 0 : 1;
}

int host_sources_missing(void) {
  if (!usable(g_cfg)) return 0;
  // Returns 0 when there is no usable config or root, so 0 can also mean "cannot tell"; callers
  // that need the difference check g_project_root themselves.
  if (!g_project_root[0] && !discover_project_root()) return 0;
  char dispatch[1200];
  if (!join_path(dispatch, sizeof dispatch, g_project_root,
                 field_or(&TarnwheelCodegenHostConfig::game_dispatch, "generated/SLUS_999.02_dispatch.c")) ||
      !is_regular(dispatch))
    return 1;
  return bios_backends_missing();
}

int tarnwheel_codegen_host_sources_missing(const TarnwheelCodegenHostConfig* cfg) {
  if (!usable(cfg)) return 0;
  g_cfg = cfg;
  return host_sources_missing();
}

// Returns 1 when there is no product file, 2 when both versions are known and differ, and 0
// otherwise. Either output may be null. An unknown version is not called stale, so a build without
// a version file can still be started.
int host_product_build_stale(char sources_version[64], char build_version[64]) {
  if (sources_version) sources_version[0] = '\0';
  if (build_version) build_version[0] = '\0';
  if (!g_exe_path[0] || !is_regular(g_exe_path)) return 1;
  char sv[64], bv[64];
  read_version_file(g_project_root, "VERSION", sv);
  read_version_file(g_build_dir, "psx_game_version.txt", bv);
  if (sources_version) std::memcpy(sources_version, sv, sizeof sv);
  if (build_version) std::memcpy(build_version, bv, sizeof bv);
  return (sv[0] && bv[0] && std::strcmp(sv, bv) != 0) ? 2 : 0;
}

void tarnwheel_codegen_host_forward_if_built(const TarnwheelCodegenHostConfig* cfg, int argc, char** argv) {
  // Checked before the config test and the environment switches, so the self-check reports even
  // when forwarding is turned off. run_selfcheck does not return.
  for (int i = 1; argv && i < argc; ++i)
    if (argv[i] && std::strcmp(argv[i], "--setup-selfcheck") == 0) run_selfcheck(cfg);

  if (!usable(cfg)) return;
  if (env_switch_on("TARNWHEEL_NO_FORWARD")) return;
  bind_names(cfg);
  if (env_switch_on(field_or(&TarnwheelCodegenHostConfig::force_setup_env, "TARNWHEEL_FORCE_SETUP"))) return;
  // Missing sources keep this process in charge even if an older product exists. The root is
  // tested again on the next line because host_sources_missing is not reached without one.
  if ((g_project_root[0] || discover_project_root()) && host_sources_missing()) return;
  if (!g_project_root[0] && !discover_project_root()) return;
  if (!resolve_build_paths() || !g_exe_path[0] || !is_regular(g_exe_path)) return;

  char running[PATH_MAX];
  if (!running_file(running, sizeof running)) return;
  // When the running file is already the product there is nothing to forward to, and starting it
  // again would loop.
  if (host_paths_same_file(running, g_exe_path)) return;
  // An APPIMAGE inherited from another process must not hide that this
  // process already is the product: it would exec itself forever.
  char self[PATH_MAX];
  if (::realpath("/proc/self/exe", self) && host_paths_same_file(self, g_exe_path)) return;

  char sources_version[64], build_version[64];
  if (host_product_build_stale(sources_version, build_version) == 2) {
    std::fprintf(stderr,
                 "tarnwheel-codegen: installed sources are %s but the build is %s - rebuilding instead of "
                 "launching the old one\n",
                 sources_version, build_version);
    return;
  }
  std::fprintf(stderr, "tarnwheel-codegen: setup host forwarding to product build:\n  %s\n", g_exe_path);

  // Room for the product path, the caller's arguments, the added flag and the closing null: argc 3
  // gives 5 slots. Reserving up front keeps the push_back calls below from allocating, so the only
  // possible failure is caught here and forwarding is given up.
  const int slots = (argc > 1 ? argc : 1) + 2;
  std::vector<char*> args;
  try {
    args.reserve(static_cast<size_t>(slots));
  } catch (...) {
    return;
  }
  args.push_back(g_exe_path);
  bool has_launcher = false;
  for (int i = 1; argv && i < argc && argv[i]; ++i) {
    if (std::strcmp(argv[i], "--launcher") == 0) has_launcher = true;
    args.push_back(argv[i]);
  }
  static char launcher_flag[] = "--launcher";
  if (!has_launcher) args.push_back(launcher_flag);
  // execv finds the end of the list by this null entry.
  args.push_back(nullptr);

  change_to_project_root();
  // execv discards unwritten stdio buffers, so both streams are flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(g_exe_path, args.data());
  // Reached only if execv failed; the function then returns and the caller goes on in this
  // process.
  std::fprintf(stderr, "tarnwheel-codegen: execv product exe failed: %s\n", std::strerror(errno));
}

void persist_relaunch_sidecars(const char* exe_path, const char* disc_path) {
  // Beside the product and in the project root; never the working folder.
  auto put = [&](const char* name, const char* value) {
    write_sidecar_near_exe(exe_path, name, value);
    char path[1200];
    if (g_project_root[0] && join_path(path, sizeof path, g_project_root, name)) write_line_file(path, value);
  };
  // Without a disc path the saved disc.cfg is left as it is, unlike bios.cfg, which some branches
  // below remove.
  if (disc_path && disc_path[0]) put("disc.cfg", disc_path);

  char resolved[1100];
  // A BIOS chosen in the wizard comes first, and its resolved path is stored because a relative
  // one would change meaning with the working folder.
  if (g_wizard_bios[0] && absolutize_existing_file(resolved, g_wizard_bios)) {
    copy_text(g_wizard_bios, resolved);
    put("bios.cfg", resolved);
    return;
  }
  if (g_wizard_bios_explicit) {
    put("bios.cfg", "");
    // Also clears the file beside the configured executable name, which matters when exe_path lies
    // outside the build folder.
    char configured[1100];
    if (g_build_dir[0] && join_path(configured, sizeof configured, g_build_dir, g_exe_basename))
      write_sidecar_near_exe(configured, "bios.cfg", "");
    return;
  }
  if (g_cfg && g_cfg->open_bios) {
    put("bios.cfg", "");
    return;
  }
  char line[1100], root_cfg[1200];
  // With no choice made, an earlier bios.cfg is reused, the working folder's before the project
  // root's. It is written back only if it still names an existing file; otherwise nothing is
  // changed.
  const bool got = read_line_file("bios.cfg", line, sizeof line) ||
                   (g_project_root[0] && join_path(root_cfg, sizeof root_cfg, g_project_root, "bios.cfg") &&
                    read_line_file(root_cfg, line, sizeof line));
  if (got && absolutize_existing_file(resolved, line)) {
    copy_text(g_wizard_bios, resolved);
    put("bios.cfg", resolved);
  }
}

void tarnwheel_codegen_host_relaunch_or_exit(const char* disc_path) {
  char exe[512] = "";
  if (!vantle_launcher_relaunch_exe(exe, sizeof exe) || !exe[0]) {
    std::fputs("tarnwheel-codegen: relaunch requested but no path\n", stderr);
    std::exit(1);
  }
  // Runs before the folder change, because the saved bios.cfg is looked up in the working folder
  // first. The product path is preferred, so the files land beside the product even if another
  // executable is started.
  persist_relaunch_sidecars(g_exe_path[0] ? g_exe_path : exe, disc_path);
  change_to_project_root();
  std::fprintf(stderr, "tarnwheel-codegen: relaunching %s\n", exe);
  std::fflush(stdout);
  std::fflush(stderr);
  static char launcher_flag[] = "--launcher";
  char* args[] = {exe, launcher_flag, nullptr};
  ::execv(exe, args);
  std::fprintf(stderr, "tarnwheel-codegen: execv failed: %s\n", std::strerror(errno));
  // Unlike the forward at start, a failed relaunch ends the process with code 1, so this function
  // never returns to its caller.
  std::exit(1);
}

}  // extern "C"
