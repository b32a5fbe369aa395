// Helpers of the binding-file tests: a file-size limit that makes writes
// fail (tests run as root, so permissions cannot), and a sparse file too big
// for the stores to read.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

}  // namespace binds_test
