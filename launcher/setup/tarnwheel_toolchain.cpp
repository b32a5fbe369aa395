// Toolchain location, health and repair (see tarnwheel_toolchain.h). Owns
// no state of its own beyond the host's g_toolchain_bin, g_cli_toolchain_bin,
// g_cmake, g_python and g_tc_repair_note, and the host's environment block
// (codegen_env), into which activation writes.
#include "launcher/setup/tarnwheel_toolchain.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/setup/codegen_env.h"

namespace toolchain_fs {

bool is_regular(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_link(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool exists_here(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  const char last = a.back();
  return (last == '/' || last == '\\') ? a + b : a + "/" + b;
}

}  // namespace toolchain_fs

namespace {

constexpr const char* kCacheTail = "toolchains/vurov-izove-v1";
constexpr const char* kManifest = "hollick-toolchain.json";
// Longest path that still fits, with its terminator, the 1400-byte buffers used here.
constexpr size_t kPathMax = 1399;
constexpr const char* kNoteHealed =
    "Removed a broken portable toolchain cache (compiler/linker failed a smoke test). Download the latest pack "
    "to continue.";
constexpr const char* kNoteDiscarded =
    "Portable toolchain is installed but cannot compile/link (path or library error). Redownload the latest "
    "pack.";

using namespace toolchain_fs;

std::string parent_of(const std::string& p) {
  char out[1400];
  return dirname_copy(out, sizeof out, p.c_str()) ? std::string(out) : std::string();
}

// Ignores trailing separators, so "/c/latest/" and "/c/latest" both give "latest"; a text made up
// of separators gives an empty string.
std::string last_component(const std::string& p) {
  size_t end = p.size();
  while (end > 0 && (p[end - 1] == '/' || p[end - 1] == '\\')) --end;
  size_t start = end;
  while (start > 0 && p[start - 1] != '/' && p[start - 1] != '\\') --start;
  return p.substr(start, end - start);
}

// Copies whole or not at all: a value that does not fit leaves an empty string and a false result,
// since a cut path could name a different file. A value of size - 1 characters is the longest that
// fits.
bool copy_out(char* out, size_t size, const std::string& value) {
  if (!out || size == 0) return false;
  if (value.size() >= size) {
    out[0] = '\0';
    return false;
  }
  std::memcpy(out, value.c_str(), value.size() + 1);
  return true;
}

bool bin_has_cmake(const std::string& bin) { return is_regular(join(bin, "cmake")); }

// A pack this host installed: it carries the manifest and lies in a cache base.
bool owned_pack(const std::string& root) {
  if (!is_regular(join(root, kManifest))) return false;
  for (const std::string& base : collect_toolchain_cache_bases())
    if (path_is_under_dir(root.c_str(), base.c_str())) return true;
  return false;
}

bool locate_into(char* out, size_t size) {
  out[0] = '\0';
  return resolve_toolchain_bin(out, size) != 0;
}

// The three go together. resolve_toolchain_bin tries g_cli_toolchain_bin before anything else, so
// leaving it set would let the next search return the pack that was just given up.
void empty_active_paths() {
  g_toolchain_bin[0] = '\0';
  g_cli_toolchain_bin[0] = '\0';
  g_cmake[0] = '\0';
}

// Keeps an earlier note, so the message of heal_broken_toolchain_pointers outlives a later discard
// in the same readiness check.
void set_note_if_empty(const char* note) {
  if (!g_tc_repair_note[0]) std::snprintf(g_tc_repair_note, sizeof g_tc_repair_note, "%s", note);
}

bool runs_version(const std::string& program) {
  return codegen_env::run({program, "--version"}) == 0;
}

// Removes a folder tree or a link, never entering a link.
void remove_tree_or_link(const std::string& p) {
  // Whatever still bears the name afterwards and is not a folder, such as a plain file, is
  // unlinked on the next line.
  rmtree_path(p.c_str());
  if (exists_here(p) && !is_dir(p)) ::unlink(p.c_str());
}

}  // namespace

// The order matters: lookup and preferred_toolchain_cache_root both take the first base that
// suits. Bases need not exist; callers test what lies below them.
std::vector<std::string> collect_toolchain_cache_bases() {
  std::vector<std::string> candidates;
  const std::string cache = codegen_env::get("HOLLICK_TOOLCHAIN_CACHE");
  if (!cache.empty()) candidates.push_back(cache);
  const std::string data_home = codegen_env::get("HOLLICK_DATA_HOME");
  if (!data_home.empty()) candidates.push_back(join(data_home, kCacheTail));
  const std::string xdg = codegen_env::get("XDG_DATA_HOME");
  if (!xdg.empty()) {
    candidates.push_back(join(xdg, std::string("hollick/") + kCacheTail));
    candidates.push_back(join(xdg, std::string("tarnwheel/") + kCacheTail));
  }
  const std::string home = codegen_env::get("HOME");
  if (!home.empty()) {
    candidates.push_back(join(home, std::string(".local/share/hollick/") + kCacheTail));
    candidates.push_back(join(home, std::string(".local/share/tarnwheel/") + kCacheTail));
  }
  std::vector<std::string> bases;
  for (const std::string& c : candidates) {
    // A base too long for the path buffers is dropped here, as no pack below it could be returned.
    if (c.size() > kPathMax) continue;
    // Duplicates are common: with HOME=/h and XDG_DATA_HOME=/h/.local/share the two pairs of
    // candidates spell the same two paths, so four entries become two. The comparison is of text,
    // so two spellings of one folder both stay.
    bool seen = false;
    for (const std::string& b : bases) seen = seen || b == c;
    if (!seen) bases.push_back(c);
  }
  return bases;
}

std::string preferred_toolchain_cache_root() {
  const std::vector<std::string> bases = collect_toolchain_cache_bases();
  if (bases.empty()) return {};
  // An explicit cache stands first in the list, so it wins even when its path does not contain
  // "hollick". Without it, the first base containing that word is taken ahead of the tarnwheel
  // ones.
  if (!codegen_env::get("HOLLICK_TOOLCHAIN_CACHE").empty()) return bases[0];
  for (const std::string& b : bases)
    if (b.find("hollick") != std::string::npos) return b;
  return bases[0];
}

extern "C" {

int pack_root_has_cmake_direct(const char* folder) {
  return folder && folder[0] && bin_has_cmake(join(folder, "bin"));
}

// Accepts the pack root itself or a folder holding it one level down, as when an archive unpacks
// into a folder of its own. Deeper nesting is not searched. out is emptied first, so callers may
// test out[0] after a failure.
int unwrap_toolchain_pack_root(const char* folder, char out[1400]) {
  if (!out) return 0;
  out[0] = '\0';
  if (!folder || !folder[0]) return 0;
  if (pack_root_has_cmake_direct(folder)) return copy_out(out, 1400, folder);
  DIR* d = ::opendir(folder);
  if (!d) return 0;
  std::string found;
  while (dirent* e = ::readdir(d)) {
    // Skips "." and ".." along with hidden entries. Among several packs the first in directory
    // order wins, and that order is not defined.
    if (e->d_name[0] == '.') continue;
    const std::string sub = join(folder, e->d_name);
    if (is_dir(sub) && pack_root_has_cmake_direct(sub.c_str())) {
      found = sub;
      break;
    }
  }
  ::closedir(d);
  return !found.empty() && copy_out(out, 1400, found);
}

int resolve_toolchain_bin_under(const char* folder, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  char root[1400];
  if (!unwrap_toolchain_pack_root(folder, root)) return 0;
  return copy_out(out, size, join(root, "bin"));
}

// Searches from the most specific choice to the most general: the CLI's bin folder, the
// environment variables, the project's stamp and toolchain folder, then the caches. A candidate
// without a regular cmake is passed over rather than ending the search. This tests presence only;
// whether the pack works is for toolchain_bin_is_healthy.
int resolve_toolchain_bin(char* out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  // This value is a bin folder already, whereas the variables below name a pack root or the folder
  // around it.
  if (g_cli_toolchain_bin[0] && is_dir(g_cli_toolchain_bin) && bin_has_cmake(g_cli_toolchain_bin))
    return copy_out(out, size, g_cli_toolchain_bin);
  for (const char* var : {"HOLLICK_TOOLCHAIN_DIR", "TARNWHEEL_TOOLCHAIN_DIR", "TOOLCHAIN_DIR", "KESTO_TOOLCHAIN_DIR"}) {
    const std::string v = codegen_env::get(var);
    if (!v.empty() && resolve_toolchain_bin_under(v.c_str(), out, size)) return 1;
  }
  if (g_project_root[0]) {
    const std::string stamp = join(g_project_root, "toolchain/.tarnwheel-bin");
    char line[1400];
    // The stamp may outlive the pack it names, so its line counts only while that folder still
    // holds cmake.
    if (is_regular(stamp) && read_line_file(stamp.c_str(), line, sizeof line) && is_dir(line) &&
        bin_has_cmake(line))
      return copy_out(out, size, line);
    if (resolve_toolchain_bin_under(join(g_project_root, "toolchain").c_str(), out, size)) return 1;
  }
  for (const std::string& base : collect_toolchain_cache_bases()) {
    // Within a base the named entries go first; the base itself comes last because unwrapping it
    // may pick any child pack.
    for (const char* leaf : {"latest", "offline"})
      if (resolve_toolchain_bin_under(join(base, leaf).c_str(), out, size)) return 1;
    if (resolve_toolchain_bin_under(base.c_str(), out, size)) return 1;
  }
  out[0] = '\0';
  return 0;
}

int python_exe_under_py_root(const char* folder, char* out, size_t size) {
  if (out && size) out[0] = '\0';
  if (!folder || !folder[0]) return 0;
  for (const char* name : {"bin/python3", "bin/python"}) {
    const std::string p = join(folder, name);
    if (is_regular(p)) return copy_out(out, size, p);
  }
  return 0;
}

// Needs g_toolchain_bin set and does nothing otherwise. For a bin of /p/bin with
// /p/python/bin/python3 present, PATH becomes /p/python/bin:/p/bin followed by the old PATH, so
// the pack's tools are found before the system's.
void activate_toolchain_path(void) {
  if (!g_toolchain_bin[0]) return;
  const std::string bin = g_toolchain_bin;
  const std::string root = parent_of(bin);
  char python[1400];
  const bool has_python = python_exe_under_py_root(join(root, "python").c_str(), python, sizeof python);
  std::string path = has_python ? parent_of(python) + ":" + bin : bin;
  // Without a PATH no ':' is added, since an empty entry at the end would stand for the current
  // folder.
  if (codegen_env::present("PATH")) {
    path += ':';
    path += codegen_env::get("PATH");
  }
  // The cut falls on the end of the old PATH first, because the pack's folders stand in front.
  if (path.size() > 8191) path.resize(8191);
  codegen_env::set("PATH", path);
  // This is the first variable find_python consults, so the pack's interpreter takes precedence
  // there too.
  if (has_python) codegen_env::set("HOLLICK_PYTHON", python);
  codegen_env::set("HOLLICK_TOOLCHAIN_DIR", root);
  codegen_env::set("ZLIB_ROOT", root);
  // Unlike PATH, this list and LD_LIBRARY_PATH are extended only when they do not already contain
  // the folder's text, which keeps repeated activation from growing them.
  const std::string prefix = codegen_env::get("CMAKE_PREFIX_PATH");
  if (prefix.empty()) codegen_env::set("CMAKE_PREFIX_PATH", root);
  else if (prefix.find(root) == std::string::npos) codegen_env::set("CMAKE_PREFIX_PATH", root + ":" + prefix);
  const std::string lib = join(root, "lib");
  if (is_dir(lib)) {
    const std::string ld = codegen_env::get("LD_LIBRARY_PATH");
    if (ld.empty()) codegen_env::set("LD_LIBRARY_PATH", lib);
    else if (ld.find(lib) == std::string::npos) codegen_env::set("LD_LIBRARY_PATH", lib + ":" + ld);
  }
}

// A regular file named by CMAKE beats the located pack, and the system's cmake comes last. That
// last case stores the bare name "cmake" rather than a path, which host_portable_cmake_ready tests
// as a file relative to the current folder.
int find_cmake(void) {
  g_cmake[0] = '\0';
  const std::string env = codegen_env::get("CMAKE");
  if (is_regular(env)) return copy_out(g_cmake, sizeof g_cmake, env);
  char bin[1400];
  if (locate_into(bin, sizeof bin) && is_regular(join(bin, "cmake")))
    return copy_out(g_cmake, sizeof g_cmake, join(bin, "cmake"));
  if (!codegen_env::find_on_path("cmake").empty()) return copy_out(g_cmake, sizeof g_cmake, "cmake");
  return 0;
}

int find_toolchain_python(char* out, size_t size) {
  if (out && size) out[0] = '\0';
  char bin[1400];
  if (!locate_into(bin, sizeof bin)) return 0;
  return python_exe_under_py_root(join(parent_of(bin), "python").c_str(), out, size);
}

int find_python(void) {
  for (const char* var : {"HOLLICK_PYTHON", "PYTHON"}) {
    const std::string v = codegen_env::get(var);
    if (is_regular(v)) return copy_out(g_python, sizeof g_python, v);
  }
  char py[1400];
  if (find_toolchain_python(py, sizeof py)) return copy_out(g_python, sizeof g_python, py);
  const bool have3 = !codegen_env::find_on_path("python3").empty();
  // A name is stored even when neither interpreter is found; the result, not g_python, tells
  // whether one exists.
  copy_out(g_python, sizeof g_python, have3 ? "python3" : "python");
  return have3 || !codegen_env::find_on_path("python").empty();
}

// Judges a pack by use: cmake and the compiler must answer --version, then a tiny program must
// compile and link. Each call starts several processes, so it costs far more than the file tests.
// Failing to set up the probe also counts as unhealthy.
int toolchain_bin_is_healthy(const char* bin_c) {
  if (!bin_c || !bin_c[0]) return 0;
  const std::string bin = bin_c;
  const std::string cmake = join(bin, "cmake");
  if (!is_regular(cmake) || !runs_version(cmake)) return 0;
  std::string compiler;
  bool pack_compiler = false;
  if (is_regular(join(bin, "clang"))) {
    // A pack with its own clang must bring its linker as well, because the probe asks for lld
    // explicitly.
    if (!is_regular(join(bin, "ld.lld"))) return 0;
    compiler = join(bin, "clang");
    pack_compiler = true;
  } else {
    // A pack without clang relies on the system compiler, and then links with that compiler's
    // default linker.
    for (const char* name : {"cc", "clang", "gcc"}) {
      const std::string p = codegen_env::find_on_path(name);
      if (!p.empty() && p[0] == '/' && is_regular(p)) {
        compiler = p;
        break;
      }
    }
    if (compiler.empty()) return 0;
  }
  if (!runs_version(compiler)) return 0;
  // The probe lives in a private folder of its own: a fixed name in the
  // shared temporary folder could be planted by another user.
  char dir[] = "/tmp/tarnwheel-tc-XXXXXX";
  if (!::mkdtemp(dir)) return 0;
  const std::string src = join(dir, "probe.c"), out = join(dir, "probe");
  bool ok = false;
  if (FILE* f = std::fopen(src.c_str(), "wb")) {
    const bool written = std::fputs("int main(void){return 0;}\n", f) >= 0;
    // Buffered output may fail as late as the close, so both results count before the compiler is
    // run.
    if (std::fclose(f) == 0 && written) {
      codegen_env::RunOptions options;
      if (pack_compiler) options.path_prefix = bin;
      const std::vector<std::string> argv =
          pack_compiler ? std::vector<std::string>{compiler, "-fuse-ld=lld", src, "-o", out}
                        : std::vector<std::string>{compiler, src, "-o", out};
      // The exit status alone decides; the program built is not run.
      ok = codegen_env::run(argv, options) == 0;
    }
  }
  ::unlink(src.c_str());
  ::unlink(out.c_str());
  ::rmdir(dir);
  return ok;
}

int read_toolchain_manifest_version(const char* pack_root, char* out, size_t size, size_t max_bytes) {
  if (!out || size == 0) return 0;
  out[0] = '\0';
  if (!pack_root || !pack_root[0]) return 0;
  const std::string path = join(pack_root, kManifest);
  if (!is_regular(path)) return 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::string text(max_bytes, '\0');
  // Shrinks the text to the bytes really read, so the searches below do not run over padding.
  text.resize(std::fread(text.data(), 1, max_bytes, f));
  std::fclose(f);
  const size_t key = text.find("\"version\"");
  if (key == std::string::npos) return 0;
  // The key with its quotes is 9 characters long, so the search starts just behind it. In
  // {"version": "1.0.14"} it finds the quote before 1.0.14. A value whose closing quote lies
  // beyond max_bytes counts as absent.
  const size_t open = text.find('"', key + 9);
  if (open == std::string::npos) return 0;
  const size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return 0;
  std::string value = text.substr(open + 1, close - open - 1);
  const size_t cap = size - 1 < 63 ? size - 1 : 63;
  if (value.size() > cap) value.resize(cap);
  std::memcpy(out, value.c_str(), value.size() + 1);
  return out[0] != '\0';
}

int version_cmp(const char* a, const char* b) {
  a = a ? a : "";
  b = b ? b : "";
  auto skip_v = [](const char*& s) {
    if ((s[0] == 'v' || s[0] == 'V') && std::isdigit(static_cast<unsigned char>(s[1]))) ++s;
  };
  skip_v(a);
  skip_v(b);
  for (;;) {
    const bool da = std::isdigit(static_cast<unsigned char>(*a)) != 0;
    const bool db = std::isdigit(static_cast<unsigned char>(*b)) != 0;
    // Neither side has a number left, so any remaining suffix is ignored and the versions count as
    // equal.
    if (!da && !db) return 0;
    if (da != db) return da ? 1 : -1;
    // Compare the numbers as digit strings so no length overflows.
    while (*a == '0' && std::isdigit(static_cast<unsigned char>(a[1]))) ++a;
    while (*b == '0' && std::isdigit(static_cast<unsigned char>(b[1]))) ++b;
    const char* ea = a;
    const char* eb = b;
    while (std::isdigit(static_cast<unsigned char>(*ea))) ++ea;
    while (std::isdigit(static_cast<unsigned char>(*eb))) ++eb;
    // With leading zeros gone, more digits mean a larger number. For "1.0.14" against "1.0.9" the
    // first two parts match, then 14 has two digits to one, giving 1, where a plain text
    // comparison would put 9 ahead.
    if (ea - a != eb - b) return (ea - a) > (eb - b) ? 1 : -1;
    const int c = std::strncmp(a, b, static_cast<size_t>(ea - a));
    if (c != 0) return c > 0 ? 1 : -1;
    a = ea;
    b = eb;
    if (*a == '.') ++a;
    if (*b == '.') ++b;
  }
}

int active_toolchain_meets_min(void) {
  std::string minimum = codegen_env::get("HOLLICK_TOOLCHAIN_MIN_VERSION");
  if (minimum.empty()) minimum = "1.0.14";
  std::string lower;
  for (char c : minimum) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // These settings switch the check off before a pack is looked for, so success here does not mean
  // that g_toolchain_bin is set.
  if (minimum == "0" || lower == "off" || lower == "none") return 1;
  if (!g_toolchain_bin[0] && !locate_into(g_toolchain_bin, sizeof g_toolchain_bin)) return 0;
  char version[64];
  // A pack whose manifest is absent or has no version fails any minimum.
  if (!read_toolchain_manifest_version(parent_of(g_toolchain_bin).c_str(), version, sizeof version, 4095)) return 0;
  return version_cmp(version, minimum.c_str()) >= 0;
}

// Searches into a local buffer when no pack is active, so asking for the version does not change
// g_toolchain_bin as active_toolchain_meets_min may.
void host_local_toolchain_version(char* out, size_t size) {
  if (!out || size == 0) return;
  out[0] = '\0';
  char bin[1400];
  if (g_toolchain_bin[0]) copy_out(bin, sizeof bin, g_toolchain_bin);
  else if (!locate_into(bin, sizeof bin)) return;
  read_toolchain_manifest_version(parent_of(bin).c_str(), out, size, 4095);
}

int host_portable_cmake_ready(void) {
  // The cheaper checks come first; the compile probe runs last. find_cmake refreshes g_cmake as a
  // side effect.
  if (!find_cmake() || !is_regular(g_cmake) || !runs_version(g_cmake)) return 0;
  if (!active_toolchain_meets_min()) return 0;
  // Still needed after the version check, which returns early without locating a pack when the
  // minimum is off.
  if (!g_toolchain_bin[0] && !locate_into(g_toolchain_bin, sizeof g_toolchain_bin)) return 0;
  return toolchain_bin_is_healthy(g_toolchain_bin);
}

void heal_broken_toolchain_pointers(void) {
  bool removed = false;
  for (const std::string& base : collect_toolchain_cache_bases()) {
    const std::string latest = join(base, "latest");
    // Looks at the name itself, so a dangling "latest" link is seen and can be removed.
    if (!exists_here(latest)) continue;
    char root[1400];
    if (unwrap_toolchain_pack_root(latest.c_str(), root) &&
        toolchain_bin_is_healthy(join(root, "bin").c_str()))
      continue;
    // The cache's own pointer goes; a folder standing there only when it is
    // a pack this host installed.
    if (is_link(latest) || owned_pack(latest) || (root[0] && owned_pack(root))) {
      remove_tree_or_link(latest);
      removed = true;
    }
  }
  // The stamp and the active paths may name a pack that has just gone, so they are dropped and the
  // next search starts afresh.
  if (removed) {
    clear_project_toolchain_stamp();
    empty_active_paths();
    std::snprintf(g_tc_repair_note, sizeof g_tc_repair_note, "%s", kNoteHealed);
  }
}

void discard_unhealthy_active_toolchain(void) {
  if (!g_toolchain_bin[0]) return;
  if (toolchain_bin_is_healthy(g_toolchain_bin)) return;
  // Copied because empty_active_paths clears the global below.
  const std::string bin = g_toolchain_bin;
  const std::string root = parent_of(bin);
  const bool latest_leaf = last_component(root) == "latest";
  if (latest_leaf) {
    bool in_base = false;
    for (const std::string& base : collect_toolchain_cache_bases())
      in_base = in_base || join(base, "latest") == root;
    // A link goes without its target; a real folder must carry the manifest. A "latest" outside
    // the cache bases stays where it is.
    if (in_base && (is_link(root) || owned_pack(root))) remove_tree_or_link(root);
  } else if (is_dir(root) && !is_link(root) && owned_pack(root)) {
    const std::string broken = root + ".broken";
    // An older ".broken" goes first, since a folder cannot be renamed onto one that is not empty.
    // If the rename still fails, the pack is deleted so that it cannot be located again.
    remove_tree_or_link(broken);
    if (::rename(root.c_str(), broken.c_str()) != 0) remove_tree_or_link(root);
  }
  clear_project_toolchain_stamp();
  empty_active_paths();
  set_note_if_empty(kNoteDiscarded);
}

void migrate_legacy_tarnwheel_toolchain(void) {
  const std::string xdg = codegen_env::get("XDG_DATA_HOME");
  const std::string home = codegen_env::get("HOME");
  std::string legacy;
  if (!xdg.empty()) legacy = join(xdg, "tarnwheel/toolchains/vurov-izove-v1/latest");
  else if (!home.empty()) legacy = join(home, ".local/share/tarnwheel/toolchains/vurov-izove-v1/latest");
  else return;
  char root[1400];
  if (!unwrap_toolchain_pack_root(legacy.c_str(), root)) return;
  const std::string preferred = preferred_toolchain_cache_root();
  if (preferred.empty()) return;
  const std::string latest = join(preferred, "latest");
  // A usable pack in the preferred cache is kept. This also ends the case where the preferred
  // cache is the legacy one, which would otherwise be linked to itself.
  if (unwrap_toolchain_pack_root(latest.c_str(), root)) return;
  mkdir_p(preferred.c_str());
  if (exists_here(latest) && !is_dir(latest)) ::unlink(latest.c_str());
  // Reached by a link to a folder without a usable pack; the line above has dealt with dangling
  // links and plain files.
  if (is_link(latest)) ::unlink(latest.c_str());
  if (exists_here(latest)) return;  // a folder of someone else's stands there
  if (::symlink(legacy.c_str(), latest.c_str()) == 0 && unwrap_toolchain_pack_root(latest.c_str(), root)) return;
  ::unlink(latest.c_str());
  // Fallback for when the link cannot be made or leads to no pack. The result is not checked, as
  // the later search tests what arrived.
  codegen_env::run({"cp", "-a", legacy, latest});
}

int host_toolchain_is_ready(void) {
  if (!g_project_root[0]) return 0;
  // Cleared first so that the note describes this check and not an earlier one. Migration then
  // precedes healing, so a freshly linked pack is tested as well.
  g_tc_repair_note[0] = '\0';
  migrate_legacy_tarnwheel_toolchain();
  heal_broken_toolchain_pointers();
  // Each failed round may remove or move the active pack, letting the next search reach another
  // candidate. The limit ends the loop when the search keeps returning a pack that is not removed,
  // such as one outside the caches.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const bool located = locate_into(g_toolchain_bin, sizeof g_toolchain_bin);
    // Activation comes before the check, so the tools started there already have the pack's
    // environment.
    if (located) activate_toolchain_path();
    if (host_portable_cmake_ready()) return 1;
    if (!located) break;
    discard_unhealthy_active_toolchain();
  }
  return 0;
}

const char* host_toolchain_repair_note(void) { return g_tc_repair_note[0] ? g_tc_repair_note : nullptr; }

}  // extern "C"
