// The debug server's output folder and the one way into it (see
// debug_path.h).
#include "debug/debug_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ui/savestate.h"

namespace {

// Holds the override as text, so an empty string and no override are the same state;
// debug_out_folder tests it on each call.
std::string s_test_folder;

bool part_ok(const std::string& part) { return part.size() < 256; }

// The folder, made 0700 when missing; -1 when it is not a folder of this
// user (or a link to one).
int open_folder(const std::string& folder) {
  // An existing name is accepted here, because the open and the fstat below decide whether it is a
  // usable folder.
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // The checks run on the open descriptor, not on the name, so they hold for the very folder that
  // later openat calls start from.
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    close(fd);
    return -1;
  }
  // A folder left open to others by an older build is closed again.
  if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// "name.ext" -> "name-N.ext"; a name without an extension gets "-N" at the end.
std::string numbered(const std::string& leaf, int n) {
  // Only the last dot counts: "a.tar.gz" with 2 gives "a.tar-2.gz". A name whose only dot comes
  // first, such as ".cfg", becomes ".cfg-2".
  const size_t dot = leaf.rfind('.');
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "-%d", n);
  if (dot == std::string::npos || dot == 0) return leaf + suffix;
  std::string out = leaf.substr(0, dot);
  out += suffix;
  out.append(leaf, dot, std::string::npos);
  return out;
}

}  // namespace

bool path_inside_working_folder(const char* path) {
  if (!path || !path[0] || path[0] == '/') return false;
  // The added slashes let one search find ".." at the start, middle or end: "a/.." becomes
  // "/a/../" and is refused, while "a..b" passes.
  const std::string p = std::string("/") + path + "/";
  return p.find("/../") == std::string::npos;
}

// The pointer stays good only until the next call, which may rewrite the static string;
// debug_out_create copies it at once.
const char* debug_out_folder(void) {
  static std::string folder;
  if (!s_test_folder.empty()) {
    folder = s_test_folder;
  } else {
    const char* root = savestate_root_dir();
    folder = root && root[0] ? std::string(root) + "/debug" : std::string("debug");
  }
  return folder.c_str();
}

void debug_out_set_folder_for_test(const char* folder) { s_test_folder = folder ? folder : ""; }

bool debug_out_create(const char* rel, DebugOutFile* out, const char** err, bool make_dirs) {
  static const char kOutside[] = "path outside the working folder";
  if (err) *err = nullptr;
  if (!out) return false;
  *out = DebugOutFile{};
  if (!path_inside_working_folder(rel)) {
    if (err) *err = kOutside;
    return false;
  }
  std::vector<std::string> parts;
  std::string part;
  // The loop also handles the terminator, so the last part is stored too. Empty and "." parts are
  // dropped: "a//./b" gives "a" and "b".
  for (const char* p = rel;; ++p) {
    if (*p == '/' || *p == '\0') {
      if (!part.empty() && part != ".") parts.push_back(part);
      part.clear();
      if (!*p) break;
    } else {
      part += *p;
    }
  }
  // A name such as "." passes the check above but leaves no file name.
  if (parts.empty()) {
    if (err) *err = kOutside;
    return false;
  }
  for (const std::string& x : parts)
    if (!part_ok(x)) return false;
  const std::string folder = debug_out_folder();
  int dir = open_folder(folder);
  if (dir < 0) return false;
  std::string shown = folder;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (make_dirs && mkdirat(dir, parts[i].c_str(), 0700) != 0 && errno != EEXIST) {
      close(dir);
      return false;
    }
    const int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close(dir);
    if (next < 0) return false;
    dir = next;
    shown += "/" + parts[i];
  }
  const std::string& want = parts.back();
  std::string leaf = want;
  int fd = -1;
  // The first try uses the plain name, the second "-1", and the last "-9998". Each number is
  // applied to the wanted name, so suffixes do not pile up. An error other than EEXIST ends the
  // search.
  for (int n = 1; n <= 9999; ++n) {
    fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
    leaf = numbered(want, n);
  }
  shown += "/" + leaf;
  // A path that would be cut in the fixed arrays counts as a failure, and the file just made is
  // removed again.
  if (fd < 0 || shown.size() >= sizeof out->path || leaf.size() >= sizeof out->leaf) {
    if (fd >= 0) {
      unlinkat(dir, leaf.c_str(), 0);
      close(fd);
    }
    close(dir);
    return false;
  }
  out->fd = fd;
  out->dir_fd = dir;
  std::snprintf(out->path, sizeof out->path, "%s", shown.c_str());
  std::snprintf(out->leaf, sizeof out->leaf, "%s", leaf.c_str());
  // This path goes through the folder's descriptor number, so it works only until debug_out_close.
  std::snprintf(out->io_path, sizeof out->io_path, "/proc/self/fd/%d/%s", dir, leaf.c_str());
  return true;
}

// On failure the descriptor stays in out, so the caller can still pass it to debug_out_discard.
std::FILE* debug_out_stdio(DebugOutFile* out) {
  if (!out || out->fd < 0) return nullptr;
  std::FILE* f = fdopen(out->fd, "wb");
  if (f) out->fd = -1;  // the stream closes it
  return f;
}

void debug_out_close(DebugOutFile* out) {
  if (!out) return;
  if (out->fd >= 0) close(out->fd);
  if (out->dir_fd >= 0) close(out->dir_fd);
  out->fd = out->dir_fd = -1;
}

void debug_out_discard(DebugOutFile* out) {
  if (!out) return;
  // The removal needs the folder's descriptor and so comes before the close. It also works after
  // debug_out_stdio has taken the file's descriptor.
  if (out->dir_fd >= 0 && out->leaf[0]) unlinkat(out->dir_fd, out->leaf, 0);
  debug_out_close(out);
}
