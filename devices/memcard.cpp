// Memory-card image store. Each slot keeps the whole raw card in memory and
// rewrites its file whole after every change; the file is always replaced
// through a temporary file in the same folder, so a crash or a full disk
// leaves the previous card in place instead of a truncated one.
#include "devices/memcard.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

struct Card {
  uint8_t image[MEMCARD_SIZE];
  char path[MEMCARD_PATH_MAX];
  int32_t present;
  int32_t dirty;
};

Card s_cards[2];
std::atomic<uint32_t> s_tmp_counter{0};

bool valid_slot(int32_t slot) { return slot == 0 || slot == 1; }

// mkdir -p with mode 0755; failures are ignored (the later file access reports them).
void make_dirs(std::string dir) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  if (dir.empty()) return;
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/' || dir[i] == '\\') {
      std::string part = dir.substr(0, i);
      if (part.empty() || part.back() == '/') continue;
      ::mkdir(part.c_str(), 0755);
    }
  }
}

// Creates the folder holding a file path: the text before its last separator,
// when that is not the first character.
void make_parent_dirs(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos || cut == 0) return;
  make_dirs(path.substr(0, cut));
}

std::string default_card_path(const char* dir, int32_t slot) {
  std::string p = dir;
  p += "/card";
  p += std::to_string(slot + 1);
  p += ".mcd";
  return p;
}

// A path that does not fit the slot's buffer is refused: cutting it would
// bind the card to some other file.
bool set_path(int32_t slot, const std::string& path) {
  if (path.size() >= MEMCARD_PATH_MAX) {
    std::fprintf(stderr,
                 "tarnwheel: memory card %d path is too long (%zu characters, at most %u); "
                 "card not bound: %s\n",
                 slot + 1, path.size(), MEMCARD_PATH_MAX - 1, path.c_str());
    std::fflush(stderr);
    return false;
  }
  std::memcpy(s_cards[slot].path, path.c_str(), path.size() + 1);
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes a whole image: temporary file beside the target, flushed to disk,
// then renamed over it. A card file that is a symbolic link keeps the link:
// the file it points to is replaced.
bool write_image_file(const char* path, const uint8_t* image) {
  std::string target = path;
  struct stat st;
  if (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path, resolved)) target = resolved;
  }
  // A short hidden name in the same folder: the rename stays on one file
  // system, and a long card name cannot push it past the name length limit.
  const size_t cut = target.find_last_of('/');
  const std::string folder = cut == std::string::npos ? "." : target.substr(0, cut == 0 ? 1 : cut);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = folder + (folder.back() == '/' ? "" : "/") + ".card-" + std::to_string(::getpid()) + "-" +
          std::to_string(s_tmp_counter.fetch_add(1)) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, image, MEMCARD_SIZE);
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

// Reads up to a whole card; returns the byte count (0 when the file does not open).
size_t read_image_file(FILE* f, uint8_t* image) {
  size_t total = 0;
  while (total < MEMCARD_SIZE) {
    size_t n = std::fread(image + total, 1, MEMCARD_SIZE - total, f);
    if (n == 0) break;
    total += n;
  }
  return total;
}

// Loads a bound slot; a missing file is created with a formatted card. A file
// that exists but cannot be read is left alone (the card is absent): making a
// fresh card over it would throw away the player's saves.
void load_or_create(int32_t slot) {
  Card& c = s_cards[slot];
  FILE* f = std::fopen(c.path, "rb");
  if (f) {
    c.present = read_image_file(f, c.image) == MEMCARD_SIZE ? 1 : 0;
    std::fclose(f);
    return;
  }
  if (errno != ENOENT) return;
  memcard_format(c.image);
  c.present = write_image_file(c.path, c.image) ? 1 : 0;
}

void frame_checksum(uint8_t* frame) {
  uint8_t x = 0;
  for (int i = 0; i < 127; ++i) x ^= frame[i];
  frame[127] = x;
}

}  // namespace

extern "C" {

void memcard_format(uint8_t* image) {
  std::memset(image, 0, MEMCARD_SIZE);
  uint8_t* f0 = image;
  f0[0] = 'M';
  f0[1] = 'C';
  frame_checksum(f0);
  for (int i = 1; i <= 15; ++i) {
    uint8_t* f = image + i * MEMCARD_SECTOR_SIZE;
    f[0] = 0xA0;
    f[8] = 0xFF;
    f[9] = 0xFF;
    frame_checksum(f);
  }
  for (int i = 16; i <= 35; ++i) {
    uint8_t* f = image + i * MEMCARD_SECTOR_SIZE;
    std::memset(f, 0xFF, 4);
    f[8] = 0xFF;
    f[9] = 0xFF;
    frame_checksum(f);
  }
  std::memcpy(image + 63 * MEMCARD_SECTOR_SIZE, f0, MEMCARD_SECTOR_SIZE);
  std::memset(image + 64 * MEMCARD_SECTOR_SIZE, 0xFF, MEMCARD_SIZE - 64 * MEMCARD_SECTOR_SIZE);
}

void memcard_init_slots(const char* dir, const MemcardSlotConfig* cfg) {
  std::memset(s_cards, 0, sizeof(s_cards));
  const bool have_dir = dir && dir[0];
  if (have_dir) make_dirs(dir);
  for (int32_t slot = 0; slot < 2; ++slot) {
    std::string path;
    if (!cfg) {
      if (have_dir) path = default_card_path(dir, slot);
    } else {
      const char* p = slot == 0 ? cfg->card1_path : cfg->card2_path;
      const int32_t enabled = slot == 0 ? cfg->card1_enabled : cfg->card2_enabled;
      if (enabled) {
        if (p && p[0]) path = p;
        else if (have_dir) path = default_card_path(dir, slot);
      }
    }
    if (path.empty() || !set_path(slot, path)) continue;
    load_or_create(slot);
  }
}

void memcard_init(const char* dir) { memcard_init_slots(dir, nullptr); }

int32_t memcard_read_sector(int32_t slot, uint32_t sector, uint8_t* out) {
  if (!valid_slot(slot) || !s_cards[slot].present || sector >= MEMCARD_SECTORS || !out) return -1;
  std::memcpy(out, s_cards[slot].image + sector * MEMCARD_SECTOR_SIZE, MEMCARD_SECTOR_SIZE);
  return 0;
}

int32_t memcard_write_sector(int32_t slot, uint32_t sector, const uint8_t* in) {
  if (!valid_slot(slot) || !s_cards[slot].present || sector >= MEMCARD_SECTORS || !in) return -1;
  std::memcpy(s_cards[slot].image + sector * MEMCARD_SECTOR_SIZE, in, MEMCARD_SECTOR_SIZE);
  s_cards[slot].dirty = 1;
  return 0;
}

int32_t memcard_flush(int32_t slot) {
  if (!valid_slot(slot)) return -1;
  Card& c = s_cards[slot];
  if (!c.dirty || !c.path[0]) return 0;
  if (!write_image_file(c.path, c.image)) return -1;
  c.dirty = 0;
  return 0;
}

void memcard_flush_all(void) {
  memcard_flush(0);
  memcard_flush(1);
}

int32_t memcard_is_present(int32_t slot) { return valid_slot(slot) ? s_cards[slot].present : 0; }

int32_t memcard_export_raw(int32_t slot, uint8_t* dst) {
  if (!valid_slot(slot) || !dst || !s_cards[slot].present) return -1;
  std::memcpy(dst, s_cards[slot].image, MEMCARD_SIZE);
  return 0;
}

int32_t memcard_import_raw(int32_t slot, const uint8_t* src) {
  if (!valid_slot(slot) || !src || !s_cards[slot].path[0]) return -1;
  Card& c = s_cards[slot];
  std::memcpy(c.image, src, MEMCARD_SIZE);
  c.present = 1;
  c.dirty = 1;
  return memcard_flush(slot);
}

int32_t memcard_rebind_dir(const char* dir) {
  if (!dir || !dir[0]) return -1;
  make_dirs(dir);
  int32_t result = 0;
  for (int32_t slot = 0; slot < 2; ++slot) {
    Card& c = s_cards[slot];
    if (!c.present && !c.path[0]) continue;
    if (!set_path(slot, default_card_path(dir, slot))) {
      result = -1;
      continue;
    }
    c.dirty = 1;
    if (memcard_flush(slot) != 0) result = -1;
  }
  return result;
}

int32_t memcard_rebind_paths(const char* path1, const char* path2) {
  int32_t result = 0;
  if (path1 && path1[0] && !set_path(0, path1)) result = -1;
  if (path2 && path2[0] && !set_path(1, path2)) result = -1;
  return result;
}

int32_t memcard_rebind_path(int32_t slot, const char* path) {
  if (!valid_slot(slot)) return -1;
  Card& c = s_cards[slot];
  if (!path || !path[0]) {
    c.path[0] = 0;
    c.present = 0;
    c.dirty = 0;
    return 0;
  }
  if (!set_path(slot, path)) return -1;
  make_parent_dirs(path);
  return 0;
}

int32_t memcard_mirror_to(int32_t slot, const char* path) {
  if (!valid_slot(slot) || !path || !path[0] || !s_cards[slot].present) return -1;
  memcard_flush(slot);
  if (memcard_rebind_path(slot, path) != 0) return -1;
  s_cards[slot].dirty = 1;
  return memcard_flush(slot);
}

int32_t memcard_reload_bound(void) {
  for (Card& c : s_cards) {
    c.present = 0;
    c.dirty = 0;
    if (!c.path[0]) continue;
    FILE* f = std::fopen(c.path, "rb");
    if (!f) continue;
    c.present = read_image_file(f, c.image) == MEMCARD_SIZE ? 1 : 0;
    std::fclose(f);
  }
  return 0;
}

int32_t memcard_format_file(const char* path) {
  if (!path || !path[0]) return -1;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!image) return -1;
  memcard_format(image.get());
  return write_image_file(path, image.get()) ? 0 : -1;
}

int32_t memcard_summary_path(const char* path, MemcardSummary* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof(*out));
  out->slot_count = 15;
  if (!path || !path[0]) return 0;
  FILE* f = std::fopen(path, "rb");
  if (!f) return 0;
  out->exists = 1;
  struct stat st;
  if (::fstat(::fileno(f), &st) == 0) out->mtime = static_cast<int64_t>(st.st_mtime);
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!image) {
    std::fclose(f);
    return 0;
  }
  size_t n = read_image_file(f, image.get());
  std::fclose(f);
  out->bytes_read = n;
  out->valid = (n == MEMCARD_SIZE && image[0] == 'M' && image[1] == 'C') ? 1 : 0;
  if (!out->valid) return 0;
  for (int i = 0; i < 15; ++i) {
    uint8_t state = image[(i + 1) * MEMCARD_SECTOR_SIZE];
    if ((state >> 4) == 5) {
      out->used[i] = 1;
      ++out->used_count;
    }
  }
  return 0;
}

int32_t memcard_debug_info(int32_t slot, const char** out_path, uint8_t* out_first2,
                           int32_t* out_present, int32_t* out_dirty) {
  if (!valid_slot(slot)) return -1;
  const Card& c = s_cards[slot];
  if (out_path) *out_path = c.path;
  if (out_first2) {
    out_first2[0] = c.image[0];
    out_first2[1] = c.image[1];
  }
  if (out_present) *out_present = c.present;
  if (out_dirty) *out_dirty = c.dirty;
  return 0;
}

uint32_t memcard_debug_read_buffer(int32_t slot, uint32_t offset, uint32_t len, uint8_t* dst) {
  if (!valid_slot(slot) || !s_cards[slot].present || !dst || len == 0 || offset >= MEMCARD_SIZE)
    return 0;
  uint32_t n = len < MEMCARD_SIZE - offset ? len : MEMCARD_SIZE - offset;
  std::memcpy(dst, s_cards[slot].image + offset, n);
  return n;
}

}  // extern "C"
