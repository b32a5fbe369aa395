// Program and player-data paths (see psx_paths.h).
#include "host/platform/psx_paths.h"

#include "config/atomic_file.h"
#include "core/util/env_switch.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

// The title is also a folder name in psx_user_data_dir, so changing it makes the program look for
// player files in another folder.
const char* const psx_product_title = "Vireloft Ashen Pact Vantleiled";

namespace {

// Upper limit that read_cached_path passes for a sidecar read; such a file holds just one path.
constexpr size_t kSidecarMaxBytes = 64 * 1024;

// An empty path means no command-line folder is set. It is kept apart from the cache below, so
// setting or clearing it works at any time.
fs::path s_cli_player_data_dir;
fs::path s_user_dir_cache;
bool s_user_dir_resolved = false;

// A variable that is set but empty counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}


}  // namespace

bool path_present(const fs::path& p) {
  std::error_code ec;
  // The error_code overload does not throw. Status follows symbolic links, so a link whose target
  // is gone reads as absent.
  const fs::file_status st = fs::status(p, ec);
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

fs::path exe_dir_from_argv(const char* argv0) {
  std::error_code ec;
  const char* appimage = std::getenv("APPIMAGE");
  // APPIMAGE goes first because inside an AppImage argv0 can point into the temporary mount, not
  // the folder where the player keeps the file.
  const char* from = (appimage && *appimage) ? appimage : (argv0 && *argv0 ? argv0 : nullptr);
  if (!from) return ".";
  const fs::path abs = fs::absolute(fs::path(from), ec);
  if (ec) return ".";
  fs::path dir = abs.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

fs::path find_upward(const fs::path& start, const fs::path& rel) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) dir = fs::current_path(ec);
  if (ec) return {};
  // A start that is a file, or does not exist, begins the search at its parent.
  if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
  while (!dir.empty()) {
    if (path_present(dir / rel)) return dir;
    const fs::path parent = dir.parent_path();
    // The parent of the root is the root itself, so this comparison ends the loop. From /a/b the
    // folders tried are /a/b, /a and /.
    if (parent.empty() || parent == dir) break;
    dir = parent;
  }
  return {};
}

fs::path resolve_existing_runtime_path(const char* name, const char* argv0) {
  if (!name || !*name) return {};
  std::error_code ec;
  const fs::path n(name);
  auto absolute = [&](const fs::path& p) {
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
  };
  if (path_present(n)) return absolute(n);
  // A rooted name stops here, since joining it to another folder would give the same missing path
  // again.
  if (n.has_root_directory()) return {};
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  if (path_present(exe_dir / n)) return absolute(exe_dir / n);
  const fs::path found = find_upward(exe_dir, n);
  if (!found.empty()) return absolute(found / n);
  return {};
}

bool psx_portable_install(const char* argv0) {
  if (env_switch_on("PSX_PORTABLE")) return true;
  std::error_code ec;
  const fs::file_status st = fs::status(exe_dir_from_argv(argv0) / "portable.txt", ec);
  // Unlike path_present, an error code here always means not portable.
  return !ec && st.type() != fs::file_type::not_found;
}

void psx_set_cli_player_data_dir(const fs::path& dir) { s_cli_player_data_dir = dir; }

fs::path psx_user_data_dir(const char* argv0) {
  // Checked ahead of the cache, so the command-line folder wins even after the per-user folder was
  // resolved.
  if (!s_cli_player_data_dir.empty()) return s_cli_player_data_dir;
  if (s_user_dir_resolved) return s_user_dir_cache;
  const fs::path exe_dir = exe_dir_from_argv(argv0);
  fs::path dir = exe_dir;
  if (!psx_portable_install(argv0) && env_set("HOME")) {
    const fs::path user = fs::path(std::getenv("HOME")) / "Documents" / "My Games" / psx_product_title;
    std::error_code ec;
    fs::create_directories(user, ec);
    // create_directories returns false for a folder that already exists, so success is judged by
    // the error code and a second look. On failure the program folder stays in use.
    if (!ec && fs::is_directory(user, ec)) dir = user;
  }
  s_user_dir_cache = dir;
  s_user_dir_resolved = true;
  return dir;
}

fs::path sidecar_cfg_path(const char* argv0, const std::string& name) {
  const fs::path user = psx_user_data_dir(argv0) / name;
  // With a command-line folder the legacy copy is never considered, even when the sidecar does not
  // exist yet.
  if (!s_cli_player_data_dir.empty() || path_present(user)) return user;
  const fs::path legacy = exe_dir_from_argv(argv0) / name;
  if (path_present(legacy)) return legacy;
  return user;
}

fs::path read_cached_path(const char* argv0, const std::string& name) {
  std::string text;  // regular files only, so a FIFO never blocks start-up
  if (!TarnwheelV4::read_small_file(sidecar_cfg_path(argv0, name), text, kSidecarMaxBytes)) return {};
  // Without a newline find gives npos and substr keeps the whole text. A CRLF file leaves a
  // trailing CR, which the loop below removes.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string uppercase_ascii(std::string text) {
  // Works on bytes without the locale, so UTF-8 sequences pass through unchanged.
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return text;
}
