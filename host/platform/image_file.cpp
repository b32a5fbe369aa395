// Capped reads and RGBA decoding of the image files the front end shows.
#include "host/platform/image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <stb_image.h>

bool psx_read_image_file(const char* path, std::vector<uint8_t>* out) {
  out->clear();
  if (!path || !*path) return false;
  // Open first, then ask the open file, so the checks and the read see the
  // same file; O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
            static_cast<uint64_t>(st.st_size) <= kPsxImageFileMaxBytes;
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out->size()) {
      ssize_t n = read(fd, out->data() + got, out->size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ok = got == out->size();
  }
  close(fd);
  if (!ok) out->clear();
  return ok;
}

bool psx_decode_rgba(const std::vector<uint8_t>& bytes, PsxRgbaImage* out) {
  out->rgba.clear();
  out->width = out->height = 0;
  if (bytes.empty() || bytes.size() > kPsxImageFileMaxBytes) return false;
  int w = 0, h = 0, channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h,
                                          &channels, 4);
  if (!pixels) return false;
  bool ok = w > 0 && h > 0;
  if (ok) {
    out->rgba.assign(pixels, pixels + static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    out->width = w;
    out->height = h;
  }
  stbi_image_free(pixels);
  return ok;
}
