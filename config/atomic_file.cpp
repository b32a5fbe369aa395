#include "config/atomic_file.h"

#include <cerrno>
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

}  // namespace

bool write_file_atomically(const fs::path& path, std::string_view data, std::string* error) {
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

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = dir / ("." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                  std::to_string(s_temp_counter.fetch_add(1)));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(error, "cannot create " + temp.string(), errno);

  auto abandon = [&](const std::string& what) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(error, what, err);
  };

  if (had_old) (void)::fchmod(fd, old_st.st_mode & 07777);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write " + temp.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon("cannot flush " + temp.string());
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(error, "cannot close " + temp.string(), err);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(error, "cannot replace " + target.string(), err);
  }
  // Make the rename itself durable; a failure here no longer risks the data.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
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
