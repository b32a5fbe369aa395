// Memory-card image store. Each slot keeps the whole raw card in memory and
// its file open for writing. A sector the game writes goes into the file in
// place at once (so a write that fails is answered as failed), and a
// background syncer flushes the file to disk once the game's write burst
// ends, at the latest a second after its first unsynced write: the emulation
// thread never waits for the disk.
//
// Write order: the header and directory frames (block 0) must never reach the
// disk ahead of the data frames the game wrote before them, nor data frames
// ahead of earlier directory changes (a freed block being reused). A sector
// whose area differs from writes not yet on disk is held in the slot's queue
// and written by the syncer after a sync; so a crash or a power cut leaves
// each sector old or new and the card's layout as at some point of the game's
// write sequence. A sector is 128 bytes at a multiple of 128, inside one disk
// sector, so it is never torn itself.
//
// Whole files (a card made fresh, imported, moved, or written again after a
// failure) are replaced through a temporary file in the same folder
// (flushed, renamed, the folder synced), so a crash or a full disk leaves the
// previous card in place instead of a truncated one.
//
// State: the two slot records below, guarded by s_mu wherever the syncer can
// see them (image contents while it copies a sector, path, file, queue, flags).
// Only the emulation thread changes the image, so its own reads need no lock.
// Invariants: whoever writes into a slot's file through the queue or syncs
// it has claimed the slot (busy), and nobody closes or replaces that file
// meanwhile; a slot is bound
// only to a missing file or to a valid card image (exactly 131,072 bytes
// starting with "MC"), so nothing else is ever written over; unsaved changes
// are written out at every rebind and at exit.
#include "devices/sio/memcard.h"

#include "devices/sio/ui_calls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

namespace {

// Sectors 0-63 (block 0): the header, the directory frames, the broken-sector
// list and the header's copy.
constexpr uint32_t kHeaderSectors = 64;
// The burst is over when the game has not written for this long; a long one
// is synced anyway once its first unsynced write is this old.
constexpr auto kQuiet = std::chrono::milliseconds(200);
constexpr auto kLatest = std::chrono::milliseconds(1000);
// Held sectors in commit order; a sector already waiting is not queued twice,
// so the one being written plus every sector once is the most there can be.
constexpr uint32_t kQueueCap = MEMCARD_SECTORS + 1;

using Clock = std::chrono::steady_clock;

bool in_header(uint32_t sector) { return sector < kHeaderSectors; }

struct Card {
  uint8_t image[MEMCARD_SIZE];
  char path[MEMCARD_PATH_MAX];
  int32_t present;
  int32_t dirty;        // the file on disk does not hold the whole image yet
  uint64_t generation;  // bumped by every change of the image
  int fd = -1;          // the bound file open for writing, or -1
  bool busy;            // claimed by the syncer or a flush working on the file
  uint8_t stale[MEMCARD_SECTORS];   // 1: changed in memory, not yet written to the file
  uint8_t queued[MEMCARD_SECTORS];  // 1: waiting in the queue (not yet being written)
  uint16_t queue[kQueueCap];        // held sectors, oldest first (a ring)
  uint32_t queue_head;
  uint32_t queue_count;
  bool unsynced_data;    // sectors of blocks 1-15 written to the file since its last sync
  bool unsynced_header;  // sectors of block 0 written since its last sync
  uint64_t writes;       // sector writes into the file, to tell whether a sync covered all
  Clock::time_point first_unsynced;
  Clock::time_point last_write;
  bool failed;       // the last attempt to write the file failed
  bool notice_owed;  // a new run of failures: the player's toast is still to show
};

Card s_cards[2];
std::atomic<uint32_t> s_tmp_counter{0};

// The background syncer. Its wake-up and idle signals live on the heap and
// are never destroyed: a forked child that exits must not wait on a condition
// variable whose waiters only exist in its parent.
std::mutex s_mu;
std::condition_variable* s_wake = nullptr;  // to the syncer: work queued, hurry or stop
std::condition_variable* s_idle = nullptr;  // to waiters: the syncer finished a step
std::thread* s_writer = nullptr;
pid_t s_writer_pid = 0;
pid_t s_exit_pid = 0;  // the process whose exit writes and reports the cards
bool s_stop = false;
bool s_hurry = false;      // sync now, without waiting for the burst to end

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
// With keep_fd the new file stays open for writing and is handed out there.
bool write_image_file(const char* path, const uint8_t* image, std::string* why, int* keep_fd) {
  if (keep_fd) *keep_fd = -1;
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
    fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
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
  if (!keep_fd || !ok) {
    if (::close(fd) != 0 && ok) {
      *why = std::string("cannot close: ") + std::strerror(errno);
      ok = false;
    }
    fd = -1;
  }
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    *why = std::string("cannot replace the file: ") + std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  if (keep_fd) *keep_fd = fd;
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
// with the reason in *why. Nothing is written. A loaded card's file is handed
// out in *wfd open for writing when it can be (else -1: a read-only card is
// written whole, and then fails, when the game writes it).
Load read_card_file(const char* path, uint8_t* image, std::string* why, int* wfd) {
  if (wfd) *wfd = -1;
  // Non-blocking, so a named pipe in the card's place cannot hang the start.
  int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NONBLOCK);
  bool writable = fd >= 0;
  if (fd < 0 && errno != ENOENT && errno != ENOTDIR) fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  if (result == Load::loaded && writable && wfd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) {
      *wfd = fd;
      return result;
    }
  }
  ::close(fd);
  return result;
}

// Waits until the syncer is not working on the slot's file.
void settle_locked(std::unique_lock<std::mutex>& lock, int32_t slot) {
  while (s_cards[slot].busy) s_idle->wait(lock);
}

// Closes the slot's file and forgets what was waiting for it; the caller has
// written the card whole, or means to, or drops it.
void drop_file_locked(std::unique_lock<std::mutex>& lock, int32_t slot) {
  settle_locked(lock, slot);
  Card& c = s_cards[slot];
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  std::memset(c.stale, 0, sizeof(c.stale));
  std::memset(c.queued, 0, sizeof(c.queued));
  c.queue_head = 0;
  c.queue_count = 0;
  c.unsynced_data = false;
  c.unsynced_header = false;
}

// Leaves a slot unbound and absent because its file is not a card: the file
// stays exactly as the player left it.
void refuse_locked(std::unique_lock<std::mutex>& lock, int32_t slot, const std::string& why) {
  drop_file_locked(lock, slot);
  Card& c = s_cards[slot];
  say("memory card " + std::to_string(slot + 1) + " file " + c.path + " " + why +
      "; card not used, file left untouched");
  c.path[0] = 0;
  c.present = 0;
  c.dirty = 0;
  c.failed = false;
  c.notice_owed = false;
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

// Notes a failed write of a slot's file. The first failure of a run of
// failures prints one line; the card stays dirty so that the next write or
// flush tries again.
void note_failure_locked(int32_t slot, const char* path, const std::string& why) {
  Card& c = s_cards[slot];
  c.dirty = 1;
  if (!c.failed) {
    say("memory card " + std::to_string(slot + 1) + " could not be saved to " + path + " (" + why +
        "); the next write tries again");
    c.notice_owed = true;
  }
  c.failed = true;
  register_exit_locked();
}

// Writes one sector into the card's file in place. A file that the card's
// path no longer names (removed, moved away or replaced under us) counts as
// a failure: what goes into it is not the player's card any more.
bool put_sector(const char* path, int fd, uint32_t sector, const uint8_t* data, std::string* why) {
  struct stat open_st, path_st;
  if (::fstat(fd, &open_st) != 0 || ::stat(path, &path_st) != 0 || open_st.st_dev != path_st.st_dev ||
      open_st.st_ino != path_st.st_ino) {
    *why = "the file was removed or replaced";
    return false;
  }
  const ssize_t n = ::pwrite(fd, data, MEMCARD_SECTOR_SIZE, off_t(sector) * MEMCARD_SECTOR_SIZE);
  if (n != ssize_t(MEMCARD_SECTOR_SIZE)) {
    *why = std::string("cannot write: ") + (n < 0 ? std::strerror(errno) : "short write");
    return false;
  }
  return true;
}

bool needs_barrier(const Card& c, uint32_t sector) {
  return in_header(sector) ? c.unsynced_data : c.unsynced_header;
}

void mark_written_locked(Card& c, uint32_t sector, const uint8_t* written) {
  if (std::memcmp(written, c.image + sector * MEMCARD_SECTOR_SIZE, MEMCARD_SECTOR_SIZE) == 0)
    c.stale[sector] = 0;
  const auto now = Clock::now();
  if (!c.unsynced_data && !c.unsynced_header) c.first_unsynced = now;
  (in_header(sector) ? c.unsynced_header : c.unsynced_data) = true;
  c.last_write = now;
  ++c.writes;
}

void enqueue_locked(Card& c, uint32_t sector) {
  if (c.queued[sector]) return;
  c.queue[(c.queue_head + c.queue_count) % kQueueCap] = uint16_t(sector);
  ++c.queue_count;
  c.queued[sector] = 1;
}

// Syncs the slot's file; the sectors written before the sync started are on
// disk when it succeeds. Called by the slot's claimant, unlocked meanwhile.
bool sync_file(std::unique_lock<std::mutex>& lock, int32_t slot, std::string* why) {
  Card& c = s_cards[slot];
  const int fd = c.fd;
  const uint64_t writes = c.writes;
  lock.unlock();
  const bool ok = ::fdatasync(fd) == 0;
  const int err = errno;
  lock.lock();
  if (!ok) {
    *why = std::string("cannot flush: ") + std::strerror(err);
    return false;
  }
  if (c.writes == writes) {
    c.unsynced_data = false;
    c.unsynced_header = false;
  }
  return true;
}

// Writes one sector the claimant took from the image, unlocked meanwhile.
bool write_claimed(std::unique_lock<std::mutex>& lock, int32_t slot, uint32_t sector, std::string* why) {
  Card& c = s_cards[slot];
  if (needs_barrier(c, sector) && !sync_file(lock, slot, why)) return false;
  uint8_t buf[MEMCARD_SECTOR_SIZE];
  std::memcpy(buf, c.image + sector * MEMCARD_SECTOR_SIZE, MEMCARD_SECTOR_SIZE);
  const int fd = c.fd;
  lock.unlock();
  const bool ok = put_sector(c.path, fd, sector, buf, why);
  lock.lock();
  if (ok) mark_written_locked(c, sector, buf);
  return ok;
}

// Writes the held sectors in their order, each after a sync when its area
// differs from writes not yet on disk. With `all`, also the sectors changed
// without being handed over, then a last sync: the file then holds the image.
bool drain_claimed(std::unique_lock<std::mutex>& lock, int32_t slot, bool all, std::string* why) {
  Card& c = s_cards[slot];
  while (c.queue_count > 0) {
    const uint32_t sector = c.queue[c.queue_head];
    c.queued[sector] = 0;
    if (!write_claimed(lock, slot, sector, why)) return false;
    c.queue_head = (c.queue_head + 1) % kQueueCap;
    --c.queue_count;
  }
  if (!all) return true;
  // Data before the header, as a game saves.
  for (uint32_t pass = 0; pass < 2; ++pass)
    for (uint32_t sector = pass ? 0 : kHeaderSectors; sector < (pass ? kHeaderSectors : MEMCARD_SECTORS); ++sector)
      if (c.stale[sector] && !write_claimed(lock, slot, sector, why)) return false;
  if ((c.unsynced_data || c.unsynced_header) && !sync_file(lock, slot, why)) return false;
  if (c.queue_count == 0 && !c.unsynced_data && !c.unsynced_header) {
    bool stale = false;
    for (uint8_t b : c.stale) stale |= b != 0;
    if (!stale) c.dirty = 0;
  }
  return true;
}

// A failed write into the open file: the file is given up and the card is
// written whole next time (the failure told now, once per run).
void fail_claimed(std::unique_lock<std::mutex>& lock, int32_t slot, const std::string& why) {
  Card& c = s_cards[slot];
  c.busy = false;
  drop_file_locked(lock, slot);
  note_failure_locked(slot, c.path, why);
}

// Writes a dirty card now, on the calling thread: into its open file when it
// has one, else (or when that fails) whole through a temporary file.
bool save_locked(std::unique_lock<std::mutex>& lock, int32_t slot) {
  settle_locked(lock, slot);
  Card& c = s_cards[slot];
  if (!c.dirty || !c.path[0]) return true;
  c.busy = true;
  std::string why;
  bool ok = c.fd >= 0 && !c.failed && drain_claimed(lock, slot, true, &why);
  c.busy = false;
  if (!ok) {
    drop_file_locked(lock, slot);
    int fd = -1;
    ok = write_image_file(c.path, c.image, &why, &fd);
    if (ok) {
      c.fd = fd;
      c.dirty = 0;
      c.failed = false;
    } else {
      note_failure_locked(slot, c.path, why);
    }
  }
  s_idle->notify_all();
  return ok;
}

void writer_main() {
  std::unique_lock<std::mutex> lock(s_mu);
  for (;;) {
    if (s_stop) return;
    const auto now = Clock::now();
    auto next = Clock::time_point::max();
    int32_t slot = -1;
    bool burst_over = false;
    bool pending = false;
    for (int32_t s = 0; s < 2 && slot < 0; ++s) {
      Card& c = s_cards[s];
      if (c.busy || c.fd < 0 || c.failed) continue;
      const bool unsynced = c.unsynced_data || c.unsynced_header;
      pending |= c.queue_count > 0 || unsynced;
      const auto due = std::min(c.last_write + kQuiet, c.first_unsynced + kLatest);
      if (unsynced && (s_hurry || now >= due)) {
        slot = s;
        burst_over = true;
      } else if (c.queue_count > 0) {
        slot = s;
      } else if (unsynced) {
        next = std::min(next, due);
      }
    }
    if (slot < 0) {
      if (!pending) s_hurry = false;
      s_idle->notify_all();
      if (next == Clock::time_point::max()) s_wake->wait(lock);
      else s_wake->wait_until(lock, next);
      continue;
    }
    Card& c = s_cards[slot];
    c.busy = true;
    std::string why;
    if (!drain_claimed(lock, slot, burst_over, &why)) fail_claimed(lock, slot, why);
    c.busy = false;
    s_idle->notify_all();
  }
}

// At exit: stop the syncer and write whatever is not on disk yet. A forked
// child that never wrote a card has no syncer of its own and leaves the
// cards to its parent.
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

// Started on the first sector written (a forked child starts its own: it
// does not inherit its parent's thread; the cards' claims are its parent's
// and are dropped).
void start_writer_locked() {
  if (s_writer && s_writer_pid == ::getpid()) return;
  s_writer_pid = ::getpid();
  s_cards[0].busy = false;
  s_cards[1].busy = false;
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
// syncer was never needed.
std::unique_lock<std::mutex> lock_store() {
  std::unique_lock<std::mutex> lock(s_mu);
  if (!s_idle) {
    s_wake = new std::condition_variable;
    s_idle = new std::condition_variable;
  }
  return lock;
}

// A path that does not fit the slot's buffer is refused: cutting it would
// bind the card to some other file. A new path closes the old file.
bool set_path_locked(std::unique_lock<std::mutex>& lock, int32_t slot, const std::string& path) {
  if (path.size() >= MEMCARD_PATH_MAX) {
    say("memory card " + std::to_string(slot + 1) + " path is too long (" + std::to_string(path.size()) +
        " characters, at most " + std::to_string(MEMCARD_PATH_MAX - 1) + "); card not bound: " + path);
    return false;
  }
  drop_file_locked(lock, slot);
  std::memcpy(s_cards[slot].path, path.c_str(), path.size() + 1);
  s_cards[slot].failed = false;
  return true;
}

// Loads a bound slot's file. A missing file is created with a formatted card
// when `create` is set (else the card is absent and stays bound); a file that
// is not a card image unbinds the slot.
void load_locked(std::unique_lock<std::mutex>& lock, int32_t slot, bool create) {
  drop_file_locked(lock, slot);
  Card& c = s_cards[slot];
  c.present = 0;
  c.dirty = 0;
  ++c.generation;
  std::string why;
  switch (read_card_file(c.path, c.image, &why, &c.fd)) {
    case Load::loaded:
      c.present = 1;
      return;
    case Load::refused:
      refuse_locked(lock, slot, why);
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
  for (int32_t slot = 0; slot < 2; ++slot) {
    drop_file_locked(lock, slot);
    Card& c = s_cards[slot];
    std::memset(c.image, 0, sizeof(c.image));
    c.path[0] = 0;
    c.present = 0;
    c.dirty = 0;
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
    if (path.empty() || !set_path_locked(lock, slot, path)) continue;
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
  c.stale[sector] = 1;
  c.dirty = 1;
  ++c.generation;
  return 0;
}

int32_t memcard_commit_sector(int32_t slot, uint32_t sector) {
  if (!valid_slot(slot) || sector >= MEMCARD_SECTORS) return -1;
  auto lock = lock_store();
  Card& c = s_cards[slot];
  if (!c.present) return -1;
  if (!c.path[0] || !c.stale[sector]) return 0;
  bool ok = true;
  if (c.fd < 0 || c.failed || s_stop) {
    // No file to write into (it could not be opened for writing, or the
    // last write failed), or past the exit handler: the card is written
    // whole now, and the game learns whether that landed.
    ok = save_locked(lock, slot);
  } else if (c.queue_count > 0 || needs_barrier(c, sector)) {
    enqueue_locked(c, sector);
    start_writer_locked();
    s_wake->notify_one();
  } else {
    std::string why;
    const uint8_t* data = c.image + sector * MEMCARD_SECTOR_SIZE;
    if (put_sector(c.path, c.fd, sector, data, &why)) {
      mark_written_locked(c, sector, data);
      start_writer_locked();
      s_wake->notify_one();
    } else {
      // The file went away or refuses the write: try the whole card once
      // more (a removed file is made again); only that failing is told.
      drop_file_locked(lock, slot);
      ok = save_locked(lock, slot);
    }
  }
  lock.unlock();
  show_owed_notice(slot);
  return ok ? 0 : -1;
}

void memcard_wait_idle(void) {
  auto lock = lock_store();
  s_hurry = true;
  if (s_wake) s_wake->notify_all();
  auto settled = [](const Card& c) {
    return !c.busy && (c.fd < 0 || c.failed || (c.queue_count == 0 && !c.unsynced_data && !c.unsynced_header));
  };
  const bool running = s_writer && s_writer_pid == ::getpid() && !s_stop;
  while (running && !(settled(s_cards[0]) && settled(s_cards[1]))) s_idle->wait(lock);
  s_hurry = false;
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
  // A new image is written whole.
  drop_file_locked(lock, slot);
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
    if (!set_path_locked(lock, slot, default_card_path(dir, slot))) {
      result = -1;
      continue;
    }
    // A card already in the new folder is the one to use; only a missing
    // file receives this card (or a fresh one when the slot had none).
    std::string why;
    switch (read_card_file(c.path, found.get(), &why, &c.fd)) {
      case Load::loaded:
        std::memcpy(c.image, found.get(), MEMCARD_SIZE);
        c.present = 1;
        c.dirty = 0;
        ++c.generation;
        continue;
      case Load::refused:
        refuse_locked(lock, slot, why);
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
    if (!set_path_locked(lock, slot, paths[slot])) result = -1;
  }
  return result;
}

int32_t memcard_rebind_path(int32_t slot, const char* path) {
  if (!valid_slot(slot)) return -1;
  auto lock = lock_store();
  save_locked(lock, slot);
  Card& c = s_cards[slot];
  if (!path || !path[0]) {
    drop_file_locked(lock, slot);
    c.path[0] = 0;
    c.present = 0;
    c.dirty = 0;
    c.failed = false;
    return 0;
  }
  if (!set_path_locked(lock, slot, path)) return -1;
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
    drop_file_locked(lock, slot);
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
  return write_image_file(path, image.get(), &why, nullptr) ? 0 : -1;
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
