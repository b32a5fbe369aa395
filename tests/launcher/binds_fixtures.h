// Helpers of the binding-file tests: a file-size limit that makes writes
// fail (tests run as root, so permissions cannot), a sparse file too big
// for the stores to read, a file's identity and bytes to compare, and a run
// inside a folder for stores that use the working folder.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/testsupport.h"

namespace binds_test {

// While alive, files cannot grow beyond `bytes`; the write then fails with
// EFBIG instead of killing the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_sig_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_sig_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  sighandler_t old_sig_{};
};

// A 17 MiB file of zeros that takes no disk space.
inline void make_oversized(const std::filesystem::path& p) {
  { FILE* f = fopen(p.c_str(), "wb"); if (f) fclose(f); }
  std::filesystem::resize_file(p, 17u << 20);
}

inline bool still_oversized(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::file_size(p, ec) == (17u << 20);
}

// Runs the test body inside a folder.
class InFolder {
 public:
  explicit InFolder(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InFolder() { std::filesystem::current_path(old_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  std::filesystem::path old_;
};

// A file as it stands: bytes, inode and change time (a rewrite with the same
// bytes still counts as a change).
struct FileStamp {
  std::string bytes;
  ino_t ino = 0;
  timespec mtime{};
  bool exists = false;
  explicit FileStamp(const std::filesystem::path& p) {
    struct stat st;
    exists = stat(p.c_str(), &st) == 0;
    if (!exists) return;
    ino = st.st_ino;
    mtime = st.st_mtim;
    // Large files are told apart by size, inode and time alone.
    bytes = st.st_size > (1 << 20) ? std::to_string(st.st_size) : tw_test::read_text(p);
  }
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && bytes == o.bytes && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

}  // namespace binds_test
