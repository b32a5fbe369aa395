// Player-data paths: writing sidecar files, and the one-time migration of
// saves from a folder of an older install layout into the per-user folder.
//
// State: none of its own.
// Invariants: a player's file is replaced in one step (temporary file,
// rename), so a failed write keeps the old one; migration copies only the
// save files it knows, never follows a symbolic link, never overwrites a
// file already in the per-user folder, and leaves the ".migrated" marker
// only after a complete copy.
#include "host/startup/player_data.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "config/atomic_file.h"
#include "host/platform/psx_paths.h"

namespace fs = std::filesystem;

void write_cached_path(const char* argv0, const char* name, const fs::path& path) {
  if (!name || !name[0]) return;
  // Always the player-data folder: a legacy copy beside the program is only
  // read until the player's own one exists.
  const fs::path folder = psx_user_data_dir(argv0);
  if (folder.empty()) return;
  const fs::path file = folder / name;
  if (file.empty()) return;
  std::string error;
  if (!TarnwheelV4::write_file_atomically(file, path.string() + "\n", &error)) {
    std::fprintf(stderr, "tarnwheel: cannot write %s: %s\n", file.c_str(), error.c_str());
    std::fflush(stderr);
  }
}

namespace {

constexpr const char* kMarker = ".migrated";
constexpr const char* kSaveFiles[] = {"card1.mcd", "card2.mcd"};
constexpr const char* kSaveFolders[] = {"openbios", "scph1001"};
constexpr const char* kSidecars[] = {"menu_settings.ini", "keybinds.ini", "input.ini", "disc.cfg",
                                     "disc_verified.cfg"};

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool is_regular_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::regular && !ec;
}

bool is_dir_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory && !ec;
}

// Copies one regular file unless the target exists: through a temporary
// file renamed into place, so a half-copied card never carries its name.
// *copied is set when the target was written.
bool copy_one(const fs::path& src, const fs::path& dst, bool* copied, std::error_code& ec) {
  if (exists_no_follow(dst)) return true;
  fs::path tmp = dst;
  tmp += ".migrating";
  fs::remove(tmp, ec);
  ec.clear();
  if (!fs::copy_file(src, tmp, fs::copy_options::overwrite_existing, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  fs::rename(tmp, dst, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return false;
  }
  *copied = true;
  return true;
}

// Copies a save folder: sub-folders and regular files only; symbolic links
// and other special files are skipped.
bool copy_tree(const fs::path& src, const fs::path& dst, bool* copied, std::error_code& ec) {
  fs::create_directories(dst, ec);
  if (ec) return false;
  fs::directory_iterator it(src, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::path from = it->path();
    const fs::path to = dst / from.filename();
    if (is_dir_no_follow(from)) {
      if (!copy_tree(from, to, copied, ec)) return false;
    } else if (is_regular_no_follow(from)) {
      if (!copy_one(from, to, copied, ec)) return false;
    }
  }
  return !ec;
}

// True when `inner` lies strictly inside `outer` (both resolved).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  std::error_code ec;
  const fs::path a = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  const fs::path b = fs::weakly_canonical(outer, ec);
  if (ec) return false;
  const fs::path rel = a.lexically_relative(b);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

bool psx_migrate_player_data(const char* argv0, const fs::path& from, fs::path* user_out) {
  const fs::path user = psx_user_data_dir(argv0);
  if (user_out) *user_out = user;
  if (user.empty() || from.empty()) return false;
  std::error_code ec;
  if (fs::equivalent(user, from, ec) && !ec) return false;
  if (exists_no_follow(user / kMarker)) return false;

  bool saves = false;
  for (const char* f : kSaveFiles) saves = saves || is_regular_no_follow(from / f);
  for (const char* d : kSaveFolders) saves = saves || is_dir_no_follow(from / d);

  bool copied = false;
  if (saves) {
    // Copying a folder into a folder inside itself would never end well, and
    // the saves are already where the player keeps them.
    if (lies_inside(user, from)) {
      std::printf(
          "tarnwheel: player-data migration refused (%s lies inside %s); keeping saves in %s\n",
          user.c_str(), from.c_str(), from.c_str());
      std::fflush(stdout);
      return false;
    }
    ec.clear();
    fs::create_directories(user, ec);
    bool ok = !ec;
    for (const char* f : kSaveFiles) {
      if (!ok) break;
      if (is_regular_no_follow(from / f)) ok = copy_one(from / f, user / f, &copied, ec);
    }
    for (const char* d : kSaveFolders) {
      if (!ok) break;
      if (is_dir_no_follow(from / d)) ok = copy_tree(from / d, user / d, &copied, ec);
    }
    if (!ok) {
      std::printf("tarnwheel: player-data migration failed (%s); keeping saves in %s\n",
                  ec.message().c_str(), from.c_str());
      std::fflush(stdout);
      return false;
    }
  }

  const fs::path exe_dir = exe_dir_from_argv(argv0);
  bool sidecar_copied = false;
  for (const char* f : kSidecars) {
    if (!is_regular_no_follow(exe_dir / f) || exists_no_follow(user / f)) continue;
    std::error_code cec;
    fs::create_directories(user, cec);
    bool one = false;
    if (copy_one(exe_dir / f, user / f, &one, cec) && one) sidecar_copied = true;
  }

  std::error_code dec;
  fs::create_directories(user, dec);
  std::string error;
  if (!TarnwheelV4::write_file_atomically(user / kMarker, "player data migrated by tarnwheel\n",
                                          &error)) {
    std::fprintf(stderr, "tarnwheel: cannot write %s: %s\n", (user / kMarker).c_str(),
                 error.c_str());
    std::fflush(stderr);
  }
  return saves || sidecar_copied;
}
