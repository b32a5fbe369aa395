// Memory-card image store. Each slot keeps the whole raw card in memory; the
// game's sector writes change only that copy and hand the card to a
// background writer, so the emulation thread never waits for the disk. The
// writer replaces the file whole through a temporary file in the same folder
// (flushed, renamed, the folder synced), so a crash or a full disk leaves the
// previous card in place instead of a truncated one.
//
// State: the two slot records below, guarded by s_mu wherever the writer
// thread can see them (image contents while it copies them, path, dirty,
// the queue and failure marks). Only the emulation thread changes the image,
// so its own reads need no lock.
// Invariants: at most one write of a slot's file is in flight at a time (a
// synchronous flush waits for the writer's), so an older image never lands
// over a newer one; a slot is bound only to a missing file or to a valid card
// image (exactly 131,072 bytes starting with "MC"), so nothing else is ever
// written over; unsaved changes are written out at every rebind and at exit.
#include "devices/memcard.h"

#include "devices/ui_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

struct Card {
  uint8_t image[MEMCARD_SIZE];
  char path[MEMCARD_PATH_MAX];
  int32_t present;
  int32_t dirty;
  uint64_t generation;  // bumped by every change of the image
  bool queued;          // the background writer has to write this card
  bool failed;          // the last attempt to write the file failed
  bool notice_owed;     // a new run of failures: the player's toast is still to show
};

Card s_cards[2];
std::atomic<uint32_t> s_tmp_counter{0};

// The background writer. Its wake-up and idle signals live on the heap and
// are never destroyed: a forked child that exits must not wait on a condition
// variable whose waiters only exist in its parent.
std::mutex s_mu;
std::condition_variable* s_wake = nullptr;  // to the writer: work queued or stop
std::condition_variable* s_idle = nullptr;  // to waiters: a write finished
std::thread* s_writer = nullptr;
pid_t s_writer_pid = 0;
pid_t s_exit_pid = 0;  // the process whose exit writes and reports the cards
bool s_stop = false;
int32_t s_busy_slot = -1;  // slot whose file the writer is writing, or -1
uint8_t s_snapshot[MEMCARD_SIZE];
char s_snapshot_path[MEMCARD_PATH_MAX];

bool valid_slot(int32_t slot) { return slot == 0 || slot == 1; }

void say(const std::string& line) {
  std::fprintf(stderr, "tarnwheel: %s\n", line.c_str());
  std::fflush(stderr);
}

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

bool write_all(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string folder_of(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return path.substr(0, cut == 0 ? 1 : cut);
}

// The file a card path finally names: symbolic links are followed link by
// link, so a link whose target does not exist yet still names that target.
std::string link_target(const std::string& path) {
  std::string p = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    char buf[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return p;
    buf[n] = 0;
    if (buf[0] == '/') {
      p = buf;
    } else {
      const std::string dir = folder_of(p);
      p = (dir == "/" ? dir : dir + "/") + buf;
    }
  }
  return p;
}

// Writes a whole image: temporary file beside the target, flushed to disk,
// renamed over it, then the folder synced so the rename itself survives a
// power cut. The replaced file keeps its permissions; a card file that is a
// symbolic link stays a link and the file it points to is replaced. On
// failure *why names the step and the reason, and the old file is untouched.
bool write_image_file(const char* path, const uint8_t* image, std::string* why) {
  const std::string target = link_target(path);
  const std::string folder = folder_of(target);
  struct stat old_st;
  const bool had_old = ::stat(target.c_str(), &old_st) == 0;
  // A short hidden name in the same folder: the rename stays on one file
  // system, and a long card name cannot push it past the name length limit.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = folder + (folder.back() == '/' ? "" : "/") + ".card-" + std::to_string(::getpid()) + "-" +
          std::to_string(s_tmp_counter.fetch_add(1)) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *why = std::string("cannot create a file in ") + folder + ": " + std::strerror(errno);
    return false;
  }
  if (had_old && S_ISREG(old_st.st_mode)) (void)::fchmod(fd, old_st.st_mode & 07777);
  bool ok = write_all(fd, image, MEMCARD_SIZE);
  if (!ok) *why = std::string("cannot write: ") + std::strerror(errno);
  if (ok && ::fsync(fd) != 0) {
    *why = std::string("cannot flush: ") + std::strerror(errno);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    *why = std::string("cannot close: ") + std::strerror(errno);
    ok = false;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    *why = std::string("cannot replace the file: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// The one rule for what counts as a card image: exactly a card's size and the
// card header at its start.
bool is_card_image(const uint8_t* data, uint64_t size) {
  return size == MEMCARD_SIZE && data[0] == 'M' && data[1] == 'C';
}

// Reads up to a whole card; returns the byte count.
size_t read_image_fd(int fd, uint8_t* image) {
  size_t total = 0;
  while (total < MEMCARD_SIZE) {
    const ssize_t n = ::read(fd, image + total, MEMCARD_SIZE - total);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  return total;
}

enum class Load { loaded, missing, refused };

// Reads a card file into `image` when it is a card image. A missing file (or
// folder) is reported as such; anything else that is not a card is refused
// with the reason in *why. Nothing is written.
Load read_card_file(const char* path, uint8_t* image, std::string* why) {
  // Non-blocking, so a named pipe in the card's place cannot hang the start.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Load::missing;
    *why = std::string("cannot be read: ") + std::strerror(errno);
    return Load::refused;
  }
  struct stat st;
  Load result = Load::refused;
  if (::fstat(fd, &st) != 0) {
    *why = std::string("cannot be read: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "is not a regular file";
  } else if (static_cast<uint64_t>(st.st_size) != MEMCARD_SIZE) {
    *why = "is " + std::to_string(st.st_size) + " bytes; a card image is exactly 131072";
  } else if (read_image_fd(fd, image) != MEMCARD_SIZE) {
    *why = "could not be read whole";
  } else if (!is_card_image(image, MEMCARD_SIZE)) {
    *why = "does not start with the card header \"MC\"";
  } else {
    result = Load::loaded;
  }
  ::close(fd);
  return result;
}

// Leaves a slot unbound and absent because its file is not a card: the file
// stays exactly as the player left it.
void refuse_locked(int32_t slot, const std::string& why) {
  Card& c = s_cards[slot];
  say("memory card " + std::to_string(slot + 1) + " file " + c.path + " " + why +
      "; card not used, file left untouched");
  c.path[0] = 0;
  c.present = 0;
  c.dirty = 0;
  c.queued = false;
  c.failed = false;
  c.notice_owed = false;
}

// Waits until the writer is not writing the slot's file, then takes back any
// write still queued for it: the caller writes (or drops) the card itself.
void settle_locked(std::unique_lock<std::mutex>& lock, int32_t slot) {
  while (s_busy_slot == slot) s_idle->wait(lock);
  s_cards[slot].queued = false;
}

void writer_at_exit();

// The exit handler is registered once; it acts in the process that last
// wrote or failed to write a card (a forked child that never did leaves the
// cards to its parent).
void register_exit_locked() {
  static bool s_registered = false;
  s_exit_pid = ::getpid();
  if (!s_registered) std::atexit(writer_at_exit);
  s_registered = true;
}

// Notes the outcome of writing `generation` of a slot's image to its file.
// The first failure of a run of failures prints one line; the card stays
// dirty so that the next write or flush tries again.
void note_write_locked(int32_t slot, uint64_t generation, bool ok, const char* path,
                       const std::string& why) {
  Card& c = s_cards[slot];
  if (ok) {
    if (c.generation == generation) c.dirty = 0;
    c.failed = false;
    return;
  }
  if (!c.failed) {
    say("memory card " + std::to_string(slot + 1) + " could not be saved to " + path + " (" + why +
        "); the next write tries again");
    c.notice_owed = true;
  }
  c.failed = true;
  register_exit_locked();
}

// Writes a dirty card now, on the calling thread.
bool save_locked(std::unique_lock<std::mutex>& lock, int32_t slot) {
  settle_locked(lock, slot);
  Card& c = s_cards[slot];
  if (!c.dirty || !c.path[0]) return true;
  std::string why;
  const bool ok = write_image_file(c.path, c.image, &why);
  note_write_locked(slot, c.generation, ok, c.path, why);
  return ok;
}

void writer_main() {
  std::unique_lock<std::mutex> lock(s_mu);
  for (;;) {
    int32_t slot = -1;
    while (!s_stop && slot < 0) {
      for (int32_t s = 0; s < 2 && slot < 0; ++s)
        if (s_cards[s].queued) slot = s;
      if (slot < 0) s_wake->wait(lock);
    }
    if (s_stop) return;
    Card& c = s_cards[slot];
    c.queued = false;
    if (!c.dirty || !c.path[0]) {
      s_idle->notify_all();
      continue;
    }
    std::memcpy(s_snapshot, c.image, MEMCARD_SIZE);
    std::memcpy(s_snapshot_path, c.path, MEMCARD_PATH_MAX);
    const uint64_t generation = c.generation;
    s_busy_slot = slot;
    lock.unlock();
    std::string why;
    const bool ok = write_image_file(s_snapshot_path, s_snapshot, &why);
    lock.lock();
    s_busy_slot = -1;
    note_write_locked(slot, generation, ok, s_snapshot_path, why);
    s_idle->notify_all();
  }
}

// At exit: stop the writer and write whatever it had not written yet. A
// forked child that never wrote a card has no writer thread of its own and
// leaves the cards to its parent.
void writer_at_exit() {
  if (::getpid() != s_exit_pid) return;
  if (s_writer && ::getpid() == s_writer_pid) {
    {
      std::lock_guard<std::mutex> lock(s_mu);
      s_stop = true;
    }
    s_wake->notify_all();
    s_writer->join();
    delete s_writer;
    s_writer = nullptr;
  }
  memcard_flush_all();
  // What still could not be written is lost with the process: say so, with
  // the file, even when the failure was reported earlier in the run.
  std::lock_guard<std::mutex> lock(s_mu);
  for (int32_t slot = 0; slot < 2; ++slot) {
    const Card& c = s_cards[slot];
    if (c.dirty && c.path[0])
      say("memory card " + std::to_string(slot + 1) + " could not be written to " + c.path +
          " at exit; its latest saves are lost");
  }
}

// Started on the first queued write (a forked child starts its own: it does
// not inherit its parent's thread).
void start_writer_locked() {
  if (s_writer && s_writer_pid == ::getpid()) return;
  s_writer_pid = ::getpid();
  s_busy_slot = -1;
  s_writer = new std::thread(writer_main);
  register_exit_locked();
}

// The on-screen side of a new run of write failures, on the emulation
// thread (the toasts belong to it), once per run.
void show_owed_notice(int32_t slot) {
  bool owed;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    owed = s_cards[slot].notice_owed;
    s_cards[slot].notice_owed = false;
  }
  if (!owed) return;
  const std::string text = "Memory card " + std::to_string(slot + 1) + " could not be saved";
  host_osd_push(text.c_str(), 5000);
}

// Makes sure the signals exist before anyone waits on them, even when the
// writer was never needed.
std::unique_lock<std::mutex> lock_store() {
  std::unique_lock<std::mutex> lock(s_mu);
  if (!s_idle) {
    s_wake = new std::condition_variable;
    s_idle = new std::condition_variable;
  }
  return lock;
}

// A path that does not fit the slot's buffer is refused: cutting it would
// bind the card to some other file.
bool set_path_locked(int32_t slot, const std::string& path) {
  if (path.size() >= MEMCARD_PATH_MAX) {
    say("memory card " + std::to_string(slot + 1) + " path is too long (" + std::to_string(path.size()) +
        " characters, at most " + std::to_string(MEMCARD_PATH_MAX - 1) + "); card not bound: " + path);
    return false;
  }
  std::memcpy(s_cards[slot].path, path.c_str(), path.size() + 1);
  s_cards[slot].failed = false;
  return true;
}

// Loads a bound slot's file. A missing file is created with a formatted card
// when `create` is set (else the card is absent and stays bound); a file that
// is not a card image unbinds the slot.
void load_locked(std::unique_lock<std::mutex>& lock, int32_t slot, bool create) {
  Card& c = s_cards[slot];
  c.present = 0;
  c.dirty = 0;
  ++c.generation;
  std::string why;
  switch (read_card_file(c.path, c.image, &why)) {
    case Load::loaded:
      c.present = 1;
      return;
    case Load::refused:
      refuse_locked(slot, why);
      return;
    case Load::missing:
      break;
  }
  if (!create) return;
  memcard_format(c.image);
  c.dirty = 1;
  c.present = save_locked(lock, slot) ? 1 : 0;
  if (!c.present) c.dirty = 0;
}

void frame_checksum(uint8_t* frame) {
  uint8_t x = 0;
  for (int i = 0; i < 127; ++i) x ^= frame[i];
  frame[127] = x;
}

int32_t flush_slot(int32_t slot) {
  auto lock = lock_store();
  return save_locked(lock, slot) ? 0 : -1;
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
  // Whatever the previous binding still had to write goes to its file first.
  memcard_flush_all();
  auto lock = lock_store();
  for (Card& c : s_cards) {
    std::memset(c.image, 0, sizeof(c.image));
    c.path[0] = 0;
    c.present = 0;
    c.dirty = 0;
    c.queued = false;
    c.failed = false;
    ++c.generation;
  }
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
    if (path.empty() || !set_path_locked(slot, path)) continue;
    load_locked(lock, slot, true);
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
  std::lock_guard<std::mutex> lock(s_mu);
  Card& c = s_cards[slot];
  std::memcpy(c.image + sector * MEMCARD_SECTOR_SIZE, in, MEMCARD_SECTOR_SIZE);
  c.dirty = 1;
  ++c.generation;
  return 0;
}

int32_t memcard_queue_flush(int32_t slot) {
  if (!valid_slot(slot)) return -1;
  auto lock = lock_store();
  Card& c = s_cards[slot];
  if (!c.dirty || !c.path[0]) return 0;
  // After a failed write the game must learn whether this one lands: retry
  // now. Past the exit handler there is no writer to hand the card to.
  if (c.failed || s_stop) {
    const bool ok = save_locked(lock, slot);
    lock.unlock();
    show_owed_notice(slot);
    return ok ? 0 : -1;
  }
  c.queued = true;
  start_writer_locked();
  s_wake->notify_one();
  return 0;
}

int32_t memcard_wait_written(int32_t slot) {
  if (!valid_slot(slot)) return -1;
  int32_t result;
  {
    auto lock = lock_store();
    while (s_busy_slot == slot || s_cards[slot].queued) s_idle->wait(lock);
    const Card& c = s_cards[slot];
    result = (c.failed && c.dirty && c.path[0]) ? -1 : 0;
  }
  show_owed_notice(slot);
  return result;
}

void memcard_wait_idle(void) {
  auto lock = lock_store();
  while (s_busy_slot >= 0 || s_cards[0].queued || s_cards[1].queued) s_idle->wait(lock);
}

int32_t memcard_flush(int32_t slot) {
  if (!valid_slot(slot)) return -1;
  return flush_slot(slot);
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
  auto lock = lock_store();
  settle_locked(lock, slot);
  Card& c = s_cards[slot];
  std::memcpy(c.image, src, MEMCARD_SIZE);
  c.present = 1;
  c.dirty = 1;
  ++c.generation;
  return save_locked(lock, slot) ? 0 : -1;
}

int32_t memcard_rebind_dir(const char* dir) {
  if (!dir || !dir[0]) return -1;
  make_dirs(dir);
  std::unique_ptr<uint8_t[]> found(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!found) return -1;
  int32_t result = 0;
  auto lock = lock_store();
  for (int32_t slot = 0; slot < 2; ++slot) {
    Card& c = s_cards[slot];
    if (!c.present && !c.path[0]) continue;
    // The old file gets the card's last changes before the slot moves.
    save_locked(lock, slot);
    if (!set_path_locked(slot, default_card_path(dir, slot))) {
      result = -1;
      continue;
    }
    // A card already in the new folder is the one to use; only a missing
    // file receives this card (or a fresh one when the slot had none).
    std::string why;
    switch (read_card_file(c.path, found.get(), &why)) {
      case Load::loaded:
        std::memcpy(c.image, found.get(), MEMCARD_SIZE);
        c.present = 1;
        c.dirty = 0;
        ++c.generation;
        continue;
      case Load::refused:
        refuse_locked(slot, why);
        result = -1;
        continue;
      case Load::missing:
        break;
    }
    if (!c.present) memcard_format(c.image);
    c.present = 1;
    c.dirty = 1;
    ++c.generation;
    if (!save_locked(lock, slot)) result = -1;
  }
  return result;
}

int32_t memcard_rebind_paths(const char* path1, const char* path2) {
  int32_t result = 0;
  const char* paths[2] = {path1, path2};
  auto lock = lock_store();
  for (int32_t slot = 0; slot < 2; ++slot) {
    if (!paths[slot] || !paths[slot][0]) continue;
    save_locked(lock, slot);
    if (!set_path_locked(slot, paths[slot])) result = -1;
  }
  return result;
}

int32_t memcard_rebind_path(int32_t slot, const char* path) {
  if (!valid_slot(slot)) return -1;
  auto lock = lock_store();
  save_locked(lock, slot);
  Card& c = s_cards[slot];
  if (!path || !path[0]) {
    c.path[0] = 0;
    c.present = 0;
    c.dirty = 0;
    c.failed = false;
    return 0;
  }
  if (!set_path_locked(slot, path)) return -1;
  make_parent_dirs(path);
  return 0;
}

int32_t memcard_mirror_to(int32_t slot, const char* path) {
  if (!valid_slot(slot) || !path || !path[0] || !s_cards[slot].present) return -1;
  if (memcard_rebind_path(slot, path) != 0) return -1;
  auto lock = lock_store();
  s_cards[slot].dirty = 1;
  ++s_cards[slot].generation;
  return save_locked(lock, slot) ? 0 : -1;
}

int32_t memcard_reload_bound(void) {
  auto lock = lock_store();
  for (int32_t slot = 0; slot < 2; ++slot) {
    Card& c = s_cards[slot];
    settle_locked(lock, slot);
    c.present = 0;
    c.dirty = 0;
    c.failed = false;
    if (c.path[0]) load_locked(lock, slot, false);
  }
  return 0;
}

int32_t memcard_format_file(const char* path) {
  if (!path || !path[0]) return -1;
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!image) return -1;
  memcard_format(image.get());
  std::string why;
  return write_image_file(path, image.get(), &why) ? 0 : -1;
}

int32_t memcard_summary_path(const char* path, MemcardSummary* out) {
  if (!out) return -1;
  std::memset(out, 0, sizeof(*out));
  out->slot_count = 15;
  if (!path || !path[0]) return 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  out->exists = 1;
  struct stat st;
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (stat_ok) out->mtime = static_cast<int64_t>(st.st_mtime);
  std::unique_ptr<uint8_t[]> image(new (std::nothrow) uint8_t[MEMCARD_SIZE]);
  if (!image || !stat_ok || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  const size_t n = read_image_fd(fd, image.get());
  ::close(fd);
  out->bytes_read = n;
  const uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : n;
  out->valid = n == MEMCARD_SIZE && is_card_image(image.get(), size) ? 1 : 0;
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
  std::lock_guard<std::mutex> lock(s_mu);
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
