// Atomic replacement of a player's file. The text goes to a temporary file in
// the target's own folder (so the rename never crosses file systems), is
// flushed and synced, then renamed over the target; a symbolic link is
// followed so the link itself survives. State: only a process-wide counter
// that keeps temporary names unique. Invariants: the old file is never
// touched before the new one is complete on disk, and a temporary name
// always fits the file system's name limit.
#include "config/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> s_temp_counter{0};

bool fail(std::string* error, const std::string& what, int err) {
  if (error) *error = what + ": " + std::strerror(err);
  return false;
}

// ".<name>.tmp-<pid>-<n>" in `out`, the name cut (at a character boundary)
// so that the whole stays within `name_max` bytes: a file whose name is near
// the limit still gets a temporary beside it.
void make_temp_name(char (&out)[256], size_t name_max, const std::string& name, unsigned n) {
  char suffix[48];
  const int suffix_len = std::snprintf(suffix, sizeof suffix, ".tmp-%ld-%u", static_cast<long>(::getpid()), n);
  size_t keep = name.size();
  const size_t room = name_max - 1 - static_cast<size_t>(suffix_len);
  if (keep > room) {
    keep = room;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0u) == 0x80u) --keep;
  }
  out[0] = '.';
  std::memcpy(out + 1, name.data(), keep);
  std::memcpy(out + 1 + keep, suffix, static_cast<size_t>(suffix_len) + 1);
}

}  // namespace

bool write_file_atomically(const fs::path& path, std::string_view data, std::string* error, int mode) {
  if (path.empty()) return fail(error, "empty path", EINVAL);
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    fs::path resolved = fs::weakly_canonical(path, ec);
    if (!ec && !resolved.empty()) target = resolved;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // Keep the permissions of the file being replaced (a private file stays
  // private); a new file gets the usual 0666 less the umask.
  struct stat old_st {};
  const bool had_old = ::stat(target.c_str(), &old_st) == 0;
  if (had_old && S_ISDIR(old_st.st_mode)) return fail(error, target.string(), EISDIR);

  // Work relative to the folder: the temporary name then only has to fit the
  // file system's limit on one name, not on a whole path.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    const int err = errno;
    return fail(error, "cannot create a temporary file in " + dir.string(), err);
  }
  const std::string name = target.filename().string();
  long name_max = ::fpathconf(dfd, _PC_NAME_MAX);
  if (name_max <= 0 || name_max > 255) name_max = 255;
  if (name.size() > static_cast<size_t>(name_max)) {
    ::close(dfd);
    return fail(error, "cannot replace " + target.string(), ENAMETOOLONG);
  }

  char temp_name[256];
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    make_temp_name(temp_name, static_cast<size_t>(name_max), name, s_temp_counter.fetch_add(1));
    fd = ::openat(dfd, temp_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  mode >= 0 ? static_cast<mode_t>(mode & 07777) : 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  const fs::path temp = dir / temp_name;
  if (fd < 0) {
    const int err = errno;
    ::close(dfd);
    return fail(error, "cannot create " + temp.string(), err);
  }
  // Leaves the old file as it was: the temporary goes, whatever step failed.
  auto give_up = [&](const std::string& what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dfd, temp_name, 0);
    ::close(dfd);
    return fail(error, what, err);
  };

  if (mode >= 0) {
    // The umask may only have narrowed it; an fchmod that fails leaves it so.
    (void)::fchmod(fd, static_cast<mode_t>(mode & 07777));
  } else if (had_old) {
    (void)::fchmod(fd, old_st.st_mode & 07777);
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return give_up("cannot write " + temp.string(), err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    return give_up("cannot flush " + temp.string(), err);
  }
  const int closed = ::close(fd);
  const int close_err = errno;
  fd = -1;
  if (closed != 0) return give_up("cannot close " + temp.string(), close_err);
  if (::renameat(dfd, temp_name, dfd, name.c_str()) != 0) {
    const int err = errno;
    return give_up("cannot replace " + target.string(), err);
  }
  // Make the rename itself durable; a failure here no longer risks the data.
  (void)::fsync(dfd);
  ::close(dfd);
  return true;
}

bool read_small_file(const fs::path& path, std::string& out, size_t max_bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    std::streamsize got = in.gcount();
    if (got <= 0) break;
    if (text.size() + static_cast<size_t>(got) > max_bytes) return false;
    text.append(buf, static_cast<size_t>(got));
  }
  if (in.bad()) return false;
  out = std::move(text);
  return true;
}

}  // namespace TarnwheelV4
