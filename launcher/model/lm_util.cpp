// The launcher model's shared helpers, the lowest of its parts: text copies
// into fixed arrays, case-blind comparison, whole-file reads with a size
// bound, chunked file copies, path components and stems, and the small
// value rules (clamping, list labels, flag flips, the disc-system test) the
// model's other parts all use. launcher/model/lm_util.h declares them and is the
// header every part of the model includes.
//
// State: none. Invariants: every helper that writes text terminates it
// inside the buffer it was given; none keeps a pointer past the call.
#include "launcher/model/lm_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "launcher/model/launcher_model.h"

// ---------------------------------------------------------------------------
// Shared helpers.

bool lps_streq_ci(const char* a, const char* b) {
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

void safe_copy(char* buffer, size_t size, const char* text) {
  if (!buffer || size == 0) return;
  size_t n = 0;
  if (text) {
    while (n + 1 < size && text[n]) ++n;
    std::memmove(buffer, text, n);
  }
  buffer[n] = '\0';
}

bool lm_file_readable(const char* path, uint64_t* size) {
  if (!path || !*path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (ok && size) *size = static_cast<uint64_t>(st.st_size);
  return ok;
}

bool lm_self_exe_folder(char* out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  char* slash = std::strrchr(self, '/');
  if (!slash) return false;
  *slash = '\0';
  if (std::strlen(self) + 1 > size) return false;
  safe_copy(out, size, self);
  return true;
}

bool lm_read_whole_file(const char* path, std::vector<uint8_t>& out) {
  out.clear();
  if (!path || !*path) return false;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<uint64_t>(st.st_size) > kLmMaxFileBytes) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;  // an error, or the file shrank under us
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != out.size()) {
    out.clear();
    return false;
  }
  return true;
}

bool lm_copy_file(const char* from, const char* to) {
  if (!from || !to) return false;
  FILE* in = std::fopen(from, "rb");
  if (!in) return false;
  FILE* out = std::fopen(to, "wb");
  if (!out) {
    std::fclose(in);
    return false;
  }
  char buf[8192];
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n == 0) break;
    if (std::fwrite(buf, 1, n, out) != n) {
      ok = false;
      break;
    }
  }
  if (std::ferror(in)) ok = false;
  std::fclose(in);
  if (std::fclose(out) != 0) ok = false;
  return ok;
}

const char* lm_last_component(const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') base = p + 1;
  }
  return base;
}

size_t lm_path_stem(const char* path, char out[128]) {
  out[0] = '\0';
  if (!path) return 0;
  const char* base = lm_last_component(path);
  size_t len = std::strlen(base);
  const char* dot = std::strrchr(base, '.');
  if (dot && dot != base) len = static_cast<size_t>(dot - base);
  if (len > 127) len = 127;
  for (size_t i = 0; i < len; ++i) {
    const char c = base[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  out[len] = '\0';
  return len;
}

int lm_clamp_int(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

bool lm_one_of(int v, std::initializer_list<int> values) {
  for (int x : values) {
    if (x == v) return true;
  }
  return false;
}

bool lm_is_disc_system(const LauncherModel* m) { return m->profile && m->profile->media_kind == 1; }

int32_t lm_flip(int32_t v) { return v ? 0 : 1; }

// A list label: the first entry for a negative index, the last past the end.
const char* lm_list_label(const char* const* list, int n, int i) {
  const char* s = list[i < 0 ? 0 : (i >= n ? n - 1 : i)];
  return s ? s : "";
}
