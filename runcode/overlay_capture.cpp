// Overlay capture: snapshots of the guest RAM windows the interpreter ran,
// published as the latest capture file (written to a temporary file, synced
// and renamed, so a reader never sees half a file), kept as a content-named
// additive history beside it and, when configured, appended to a durable
// addendum. Also the table of code windows the CD-ROM DMA loaded.
//
// State: the DMA window table (emulation thread only); the capture switch
// and activity flag; the configured paths and history settings (set at boot,
// read under s_config_mutex); the snapshot sequence (atomic); the latest
// committed sequence and the history counters (under s_commit_mutex, which
// serialises every commit whichever thread makes it); the preserve queue
// (under s_preserve_mutex, consumed by the "overlay-preserve-write" thread).
// Invariants: a queued snapshot owns private copies of RAM and bitmaps; the
// latest file only ever moves to a higher sequence; no temporary file
// outlives a failed write.
#include "runcode/overlay_capture.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/util/crc32.h"
#include "core/machine/dirty_ram.h"
#include "core/machine/fntrace.h"
#include "core/util/host_time.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/memory.h"
#include "runcode/overlay_autocapture.h"
#include "runcode/overlay_loader.h"

namespace {

// Guest RAM is 2 MiB, that is 512 pages of 4096 bytes. The PC bitmaps hold one bit per 4-byte
// instruction word, so each page takes exactly 32 bitmap words (4096 / 4 / 32), and the code below
// relies on page p starting at bitmap word p * 32.
constexpr uint32_t kRamBytes = 0x200000u;
constexpr uint32_t kPages = kRamBytes >> 12;
constexpr uint32_t kBitmapWords = kRamBytes / 4 / 32;  // 16384
constexpr uint32_t kMaxWindows = 4096;
constexpr size_t kPathMax = 768;
constexpr size_t kChunk = 64 * 1024;

// One loaded window. The bytes are a heap copy owned by the table and are length bytes long.
struct DmaWindow {
  uint32_t address;
  uint32_t length;
  uint8_t* bytes;
};
// The first s_count slots are in use, with at most one slot per start address.
DmaWindow* s_entries = nullptr;  // kMaxWindows, allocated on first use
uint32_t s_count = 0;

std::atomic<int> s_enabled{0};
std::atomic<int> s_active{0};
std::mutex s_config_mutex;
char s_capture_path[kPathMax] = "overlay_captures.json";
std::atomic<uint64_t> s_snapshot_seq{0};

std::mutex s_commit_mutex;
uint64_t s_latest_commit_seq = 0;

std::mutex s_preserve_mutex;
std::condition_variable s_preserve_cond;
std::thread* s_preserve_thread = nullptr;
bool s_preserve_stop = false;
CaptureSnapshot* s_preserve_head = nullptr;
CaptureSnapshot* s_preserve_tail = nullptr;

// History (settings under s_config_mutex, counters under s_commit_mutex).
int s_history_enabled = 0;
char s_history_persist_dir[600];
char s_history_game_id[64] = "UNKNOWN";
char s_history_session[64];
char s_history_addendum[600];
uint32_t s_history_sequence = 0;
uint64_t s_history_last_sig = 0;
int s_history_written = 0;

// A private copy of the settings, so that a commit can do its file work without holding
// s_config_mutex and is not affected by a path change half way through.
struct Config {
  std::string path, persist_dir, game_id, session, addendum;
  bool history = false;
};

Config config_copy() {
  std::lock_guard<std::mutex> lock(s_config_mutex);
  Config c;
  c.path = s_capture_path;
  c.persist_dir = s_history_persist_dir;
  c.game_id = s_history_game_id;
  c.session = s_history_session;
  c.addendum = s_history_addendum;
  c.history = s_history_enabled != 0;
  return c;
}

// The format attribute makes the compiler check the arguments against the format string as it does
// for printf.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char small[256];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it works on a copy and leaves ap intact
  // for the second pass into the larger buffer.
  va_copy(copy, ap);
  const int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string out;
  if (n < 0) {
    va_end(ap);
    return out;
  }
  // vsnprintf returns the length without the terminator: 255 characters still fit in the buffer,
  // 256 need the second pass.
  if (size_t(n) < sizeof small) {
    out.assign(small, size_t(n));
  } else {
    // One extra byte gives vsnprintf room for its terminator, which the next resize cuts off
    // again.
    out.resize(size_t(n) + 1);
    vsnprintf(&out[0], out.size(), format, ap);
    out.resize(size_t(n));
  }
  va_end(ap);
  return out;
}

// Bit lookup by word index: index 37 is bit 5 of bitmap[1].
bool word_bit(const uint32_t* bitmap, uint32_t word_index) {
  return (bitmap[word_index >> 5] >> (word_index & 31)) & 1u;
}

// ---- JSON of a snapshot

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 with padding: the single byte 0x4D becomes "TQ==". The buffer length is a multiple of 4,
// so it is flushed when exactly full and no group of four is split.
bool put_b64(FILE* f, const uint8_t* data, size_t len) {
  char out[4 * 1024];
  size_t n = 0;
  for (size_t i = 0; i < len; i += 3) {
    const uint32_t b0 = data[i], b1 = i + 1 < len ? data[i + 1] : 0, b2 = i + 2 < len ? data[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    out[n++] = kB64[v >> 18 & 63];
    out[n++] = kB64[v >> 12 & 63];
    out[n++] = i + 1 < len ? kB64[v >> 6 & 63] : '=';
    out[n++] = i + 2 < len ? kB64[v & 63] : '=';
    if (n + 4 > sizeof out) {
      if (fwrite(out, 1, n, f) != n) return false;
      n = 0;
    }
  }
  return fwrite(out, 1, n, f) == n;
}

// Lists the marked words of a byte range as addresses in the 0x80000000 mirror. Offset 0x10004 is
// word 0x4001, found at bit 1 of bitmap[0x200], and prints as "0x80010004".
void put_pcs(FILE* f, const uint32_t* bitmap, uint32_t start, uint32_t size) {
  bool first = true;
  for (uint32_t off = start; off < start + size; off += 4) {
    if (!word_bit(bitmap, off >> 2)) continue;
    fprintf(f, first ? "\"0x%08X\"" : ", \"0x%08X\"", (off & 0x1FFFFFu) | 0x80000000u);
    first = false;
  }
}

bool any_marked(const uint32_t* exec, const uint32_t* dispatch, uint32_t start, uint32_t size) {
  for (uint32_t off = start; off < start + size; off += 4)
    if (word_bit(exec, off >> 2) || word_bit(dispatch, off >> 2)) return true;
  return false;
}

// Writes the pages from c up to but not including a as one JSON object. The size normally includes
// one guard word from the following page: pages 16 and 17 give start 0x10000 and 0x2004 bytes.
// Only a window that ends at the top of RAM has no such word, and its guard_bytes is 0.
void write_window(FILE* f, bool* first, const uint8_t* ram, const uint32_t* exec, const uint32_t* dispatch,
                  uint32_t c, uint32_t a) {
  const uint32_t start = c << 12;
  uint32_t size = (a - c) << 12;
  uint32_t guard = 0;
  if (uint64_t(start) + size <= 0x1FFFFCu) {
    guard = 4;
    size += 4;
  }
  // This test must come before the separator is written and *first is cleared, or a skipped window
  // would leave a stray comma in the array.
  if (!any_marked(exec, dispatch, start, size)) return;
  fputs(*first ? "" : ",\n", f);
  *first = false;
  fputs("  {\n    \"schema\": \"tarnwheel overlay capture v2\",\n", f);
  fprintf(f, "    \"load_addr\": \"0x%08X\",\n", (start & 0x1FFFFFu) | 0x80000000u);
  fprintf(f, "    \"size\": %u,\n    \"guard_bytes\": %u,\n", size, guard);
  // The floor the windows were split at: the overlay compiler takes the same
  // one instead of working it out again from the game's configuration.
  fprintf(f, "    \"region_floor\": \"0x%08X\",\n    \"bytes_b64\": \"", g_overlay_region_floor);
  // The result can be ignored here because a failed write leaves the stream's error flag set, and
  // sync_close checks that flag before the file is used.
  put_b64(f, ram + start, size);
  fputs("\",\n    \"executed_pcs\": [", f);
  put_pcs(f, exec, start, size);
  fputs("],\n    \"dispatch_entry_pcs\": [", f);
  put_pcs(f, dispatch, start, size);
  fputs("],\n    \"function_entry_pcs\": [],\n    \"seeds\": [", f);
  put_pcs(f, dispatch, start, size);
  fputs("]\n  }", f);
}

// Turns runs of marked pages into windows, in three page ranges: 0 to 16, 16 to the region floor,
// and the floor to the end. A run that crosses a bound is split there. With the floor at page 128,
// marked pages 10 to 20 give the windows 10-15 and 16-20.
void write_json(FILE* f, uint32_t word_count, const uint32_t* pages, const uint32_t* dispatch, const uint32_t* exec,
                const uint8_t* ram) {
  fputs("[\n", f);
  uint32_t npages = word_count * 32;
  if (npages > kPages) npages = kPages;
  uint32_t floor_page = g_overlay_region_floor >> 12;
  if (floor_page < 16) floor_page = 16;
  // The upper clamp comes last so that the bounds stay in ascending order even when fewer than 16
  // pages are described. A range whose two bounds are equal yields nothing.
  if (floor_page > npages) floor_page = npages;
  const uint32_t bounds[4] = {0, 16 < npages ? 16 : npages, floor_page, npages};
  bool first = true;
  for (int r = 0; r < 3; ++r) {
    uint32_t p = bounds[r];
    while (p < bounds[r + 1]) {
      if (!word_bit(pages, p)) {
        ++p;
        continue;
      }
      // c is the first page of the run; after the inner loop p is one past its last page, or the
      // range's bound.
      const uint32_t c = p;
      while (p < bounds[r + 1] && word_bit(pages, p)) ++p;
      write_window(f, &first, ram, exec, dispatch, c, p);
    }
  }
  fputs("\n]\n", f);
}

// ---- Files

void remove_quietly(const std::string& path) { unlink(path.c_str()); }

// Each step runs even after an earlier one failed, so the stream is closed in every case. The
// flush has to precede fsync, which only covers data that has left the stdio buffer.
bool sync_close(FILE* f) {
  bool ok = !ferror(f);
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  ok = fclose(f) == 0 && ok;
  return ok;
}

// True only when both files could be read in full and match. A missing file, a read error or a
// failed allocation counts as different, so commit_locked then moves on to another name instead of
// taking the content as already kept.
bool files_equal(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fa ? fopen(b.c_str(), "rb") : nullptr;
  bool equal = fa && fb;
  if (equal) {
    char* ba = static_cast<char*>(malloc(kChunk));
    char* bb = static_cast<char*>(malloc(kChunk));
    equal = ba && bb;
    while (equal) {
      // Files of different length show up as unequal read counts. When the length is a multiple of
      // the chunk, one more round reads 0 bytes from both and ends the loop.
      const size_t na = fread(ba, 1, kChunk, fa), nb = fread(bb, 1, kChunk, fb);
      if (na != nb || memcmp(ba, bb, na) != 0 || ferror(fa) || ferror(fb)) equal = false;
      else if (na < kChunk) break;
    }
    free(ba);
    free(bb);
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return equal;
}

// Copies src to dst in chunks with a sync; dst is removed on failure.
bool copy_file_synced(const std::string& src, const std::string& dst) {
  FILE* in = fopen(src.c_str(), "rb");
  if (!in) return false;
  FILE* out = fopen(dst.c_str(), "wb");
  if (!out) {
    fclose(in);
    return false;
  }
  char* buf = static_cast<char*>(malloc(kChunk));
  bool ok = buf != nullptr;
  while (ok) {
    const size_t n = fread(buf, 1, kChunk, in);
    if (n && fwrite(buf, 1, n, out) != n) ok = false;
    if (ferror(in)) ok = false;
    // A short read marks the end of the file, and it is tested only after those last bytes have
    // been written.
    if (n < kChunk) break;
  }
  free(buf);
  fclose(in);
  // sync_close stands first in the expression so that the output is closed even when the copy has
  // already failed.
  ok = sync_close(out) && ok;
  if (!ok) remove_quietly(dst);
  return ok;
}

// Copies through "<dst>.tmp-p<pid>" and a rename.
bool copy_file_atomic(const std::string& src, const std::string& dst) {
  // The temporary name is in the destination's own folder, so the rename stays within one file
  // system and replaces the target in a single step.
  const std::string tmp = fmt("%s.tmp-p%d", dst.c_str(), int(getpid()));
  if (!copy_file_synced(src, tmp)) return false;
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    remove_quietly(tmp);
    return false;
  }
  return true;
}

// Appends to *out without clearing it. After a read error, *out may hold part of the file and the
// result is false.
bool read_whole(const std::string& path, std::string* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

std::string compact_json(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false, escaped = false;
  for (char c : in) {
    if (in_string) {
      out += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n' && c != '\t' && c != '\r') {
      out += c;
    }
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char u[8];
      snprintf(u, sizeof u, "\\u%04X", c);
      out += u;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// Appends one line to the addendum, first ending an unterminated last line.
bool append_line(const std::string& path, const std::string& line) {
  // O_APPEND sends each write to the end of the file, while read access is needed for looking at
  // the present last byte.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  struct stat st;
  if (fstat(fd, &st) != 0) ok = false;
  if (ok && st.st_size > 0) {
    char last = 0;
    if (pread(fd, &last, 1, st.st_size - 1) != 1) ok = false;
    else if (last != '\n' && write(fd, "\n", 1) != 1) ok = false;
  }
  size_t done = 0;
  // write may take only part of the data, so the loop goes on from where it stopped. An error can
  // therefore leave an unfinished line, which the next call closes with a newline.
  while (ok && done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  ok = ok && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  return ok;
}

// Steps 3-6 of a commit, under s_commit_mutex.
uint64_t commit_locked(const Config& cfg, const std::string& tmp, uint64_t sig, const char* reason, uint64_t seq) {
  const unsigned long pid = static_cast<unsigned long>(getpid());
  const unsigned long long sq = static_cast<unsigned long long>(seq);
  const unsigned long long sg = static_cast<unsigned long long>(sig);
  // Additive history: one file per distinct content.
  const std::string dir = cfg.path + ".d";
  bool additive_ok = mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
  std::string name;
  if (additive_ok) {
    // Files are named by signature. When the name is taken by different bytes with the same
    // signature, "-1", "-2" and so on are tried. When the bytes are equal nothing is written, and
    // name then refers to the existing file, which the durable history below reads.
    for (unsigned n = 0;; ++n) {
      name = n == 0 ? fmt("%s/%016llX.json", dir.c_str(), sg) : fmt("%s/%016llX-%u.json", dir.c_str(), sg, n);
      struct stat st;
      if (lstat(name.c_str(), &st) != 0) {
        const std::string copy = fmt("%s.%lu.%llu.tmp", name.c_str(), pid, sq);
        // The copy has to be made before the latest-file step, which renames or removes tmp.
        additive_ok = copy_file_synced(tmp, copy);
        if (additive_ok && rename(copy.c_str(), name.c_str()) != 0) {
          remove_quietly(copy);
          additive_ok = false;
        }
        break;
      }
      if (files_equal(tmp, name)) break;
    }
  }
  if (!additive_ok) fprintf(stderr, "tarnwheel: ERROR: additive capture history write failed: %s\n", dir.c_str());
  // Latest file: only ever moves forward in sequence.
  if (seq < s_latest_commit_seq) {
    remove_quietly(tmp);
  } else if (rename(tmp.c_str(), cfg.path.c_str()) == 0) {
    s_latest_commit_seq = seq;
  } else {
    remove_quietly(tmp);
    fprintf(stderr, "tarnwheel: ERROR: latest capture write failed: %s\n", cfg.path.c_str());
  }
  if (!additive_ok) return 0;
  // Only a repeat of the last recorded content is skipped: contents A, A, B, A give three addendum
  // lines.
  if (!cfg.history || s_history_last_sig == sig) return sig;
  // Durable history.
  s_history_sequence += 1;
  const std::string head =
      fmt("{\"schema\":\"tarnwheel overlay capture addendum v2\",\"game\":\"%s\",\"session\":\"%s\",\"sequence\":%u,"
          "\"reason\":\"%s\",\"fnv64\":\"%016llX\",",
          cfg.game_id.c_str(), cfg.session.c_str(), s_history_sequence, reason, sg);
  std::string line;
  // Cleared when the persisted copy fails. The capture is then embedded in the addendum line, but
  // its signature is not remembered, so the next commit of the same content tries the copy again.
  bool remember = true;
  if (!cfg.persist_dir.empty()) {
    const std::string persisted = fmt("%s/%s_%s_%04u_%016llX.json", cfg.persist_dir.c_str(), cfg.game_id.c_str(),
                                      cfg.session.c_str(), s_history_sequence, sg);
    if (copy_file_atomic(name, persisted)) {
      line = head + "\"snapshot\":" + json_string(persisted) + "}\n";
    } else {
      fprintf(stderr, "tarnwheel: failed to persist overlay capture snapshot %s\n", persisted.c_str());
      remember = false;
    }
  }
  // Still empty both when no persist folder is set and when the copy into it failed; in either
  // case the line carries the capture itself instead of a path.
  if (line.empty()) {
    std::string body;
    if (!read_whole(name, &body)) {
      fprintf(stderr, "tarnwheel: failed to append overlay capture history %s\n", cfg.addendum.c_str());
      return sig;
    }
    line = head + "\"captures\":" + compact_json(body) + "}\n";
  }
  if (!append_line(cfg.addendum, line)) {
    fprintf(stderr, "tarnwheel: failed to append overlay capture history %s\n", cfg.addendum.c_str());
  } else {
    // Remembered only after the line has been written and synced, so a failed append is repeated
    // when the same content comes again.
    if (remember) s_history_last_sig = sig;
    s_history_written = 1;
  }
  return sig;
}

// ---- Snapshots from live state

void clear_page_bits(uint32_t first, uint32_t last) {
  // Page 16 owns words 512 to 543 of each PC bitmap. The page bitmap has one bit per page, and the
  // change is announced only for pages whose bit was set, after it has been cleared.
  for (uint32_t p = first; p <= last && p < kPages; ++p) {
    memset(&g_dirty_ram_exec_pc_bitmap[p * 32], 0, 32 * 4);
    memset(&g_dirty_ram_dispatch_pc_bitmap[p * 32], 0, 32 * 4);
    const uint32_t bit = 1u << (p & 31);
    if (g_dirty_ram_exec_page_bitmap[p >> 5] & bit) {
      g_dirty_ram_exec_page_bitmap[p >> 5] &= ~bit;
      memory_store_page_changed(p);
    }
  }
}

// Writes directly from live RAM and the live bitmaps on the calling thread, without a snapshot, so
// the caller waits for the whole file write. Returns the signature, or 0 on failure.
uint64_t commit_live(uint32_t start, uint32_t end, int widen, const char* reason) {
  const uint32_t wc = dirty_ram_get_bitmap_word_count();
  // At least one word is requested, because calloc may return null for a size of zero and that
  // would look like a failure.
  uint32_t* pages = static_cast<uint32_t*>(calloc(wc ? wc : 1, 4));
  if (!pages) return 0;
  capture_executed_pages(pages, wc, g_dirty_ram_exec_pc_bitmap, start, end, widen);
  const uint64_t sig = write_and_commit_snapshot(wc, pages, g_dirty_ram_dispatch_pc_bitmap,
                                                 g_dirty_ram_exec_pc_bitmap, memory_get_ram_ptr(), reason,
                                                 capture_next_seq());
  free(pages);
  return sig;
}

// ---- The preserve writer

void preserve_main() {
  capture_thread_low_priority("overlay-preserve-write");
  std::unique_lock<std::mutex> lock(s_preserve_mutex);
  for (;;) {
    s_preserve_cond.wait(lock, [] { return s_preserve_head || s_preserve_stop; });
    // The queue is looked at before the stop flag matters, so a stop request still lets everything
    // queued be written first.
    if (!s_preserve_head) break;  // stopping, nothing left
    CaptureSnapshot* node = s_preserve_head;
    s_preserve_head = node->next;
    if (!s_preserve_head) s_preserve_tail = nullptr;
    node->next = nullptr;
    lock.unlock();
    const uint64_t sig =
        write_and_commit_snapshot(node->word_count, node->page_bitmap, node->dispatch_bitmap, node->exec_bitmap,
                                  node->ram, "preserve-outgoing", node->seq);
    lock.lock();
    if (sig != 0) {
      capture_snapshot_free(node);
      continue;
    }
    node->preserve_retries += 1;
    // While the program runs, a failing snapshot is retried without limit. Once a stop is
    // requested it is dropped at its fifth failure or later, which lets the join in
    // stop_preserve_writer finish.
    if (s_preserve_stop && node->preserve_retries >= 5) {
      fputs("tarnwheel: ERROR: outgoing overlay snapshot could not be retained after shutdown retries\n", stderr);
      capture_snapshot_free(node);
      continue;
    }
    // A failed snapshot goes to the tail, so one that keeps failing does not hold up the others.
    // The changed order does no harm, as commit_locked compares sequence numbers.
    if (s_preserve_tail) s_preserve_tail->next = node;
    else s_preserve_head = node;
    s_preserve_tail = node;
    // The delays are 100, 200 and 300 ms, then 1000 ms from the fourth failure on.
    const uint32_t delay = node->preserve_retries >= 4 ? 1000u : 100u * node->preserve_retries;
    lock.unlock();
    psx_host_sleep_ms(delay);
    lock.lock();
  }
}

// Asks the writer to finish its queue and waits for it. With no writer it returns at once, so the
// exit hook may run after a normal shutdown. The join is made without the mutex, which the writer
// needs to empty the queue.
void stop_preserve_writer() {
  std::thread* t;
  {
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    t = s_preserve_thread;
    if (!t) return;
    s_preserve_stop = true;
  }
  s_preserve_cond.notify_all();
  t->join();
  delete t;
  std::lock_guard<std::mutex> lock(s_preserve_mutex);
  // Cleared only after the join, which allows preserve_writer_start to create a new writer later.
  s_preserve_thread = nullptr;
}

// Both callers reject paths of kPathMax or more characters first, so the text is not cut short
// here.
void set_latest_path(const char* text) {
  std::lock_guard<std::mutex> lock(s_config_mutex);
  snprintf(s_capture_path, sizeof s_capture_path, "%s", text);
}

}  // namespace

extern "C" {

void capture_thread_low_priority(const char* name) {
  char short_name[16] = {};
  const size_t len = strnlen(name, sizeof short_name - 1);  // the kernel keeps 15 characters
  memcpy(short_name, name, len);
  pthread_setname_np(pthread_self(), short_name);
  // On Linux the nice value belongs to a single thread, and the thread id limits the change to
  // this one; the process id would select the main thread.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

const char* overlay_capture_path(void) { return s_capture_path; }

// The first number handed out is 1, above the initial s_latest_commit_seq of 0.
uint64_t capture_next_seq(void) { return s_snapshot_seq.fetch_add(1) + 1; }

// Sets a bit for each page touching [start, end) that has at least one executed word. The range
// 0x12000 to 0x14000 covers pages 18 and 19; with widen also 17 and 20. Neighbours too are marked
// only if code ran in them.
void capture_executed_pages(uint32_t* out, uint32_t word_count, const uint32_t* exec_bitmap, uint32_t start,
                            uint32_t end, int widen) {
  memset(out, 0, size_t(word_count) * 4);
  if (start >= end) return;
  uint32_t first = start >> 12, last = (end - 1) >> 12;
  if (widen) {
    if (last < kPages - 1) last += 1;
    // The test keeps first from wrapping below page 0.
    if (start > 4095) first -= 1;
  }
  if (last > kPages - 1) last = kPages - 1;
  for (uint32_t p = first; p <= last && p < word_count * 32; ++p) {
    for (uint32_t w = 0; w < 32; ++w) {
      if (exec_bitmap[p * 32 + w]) {
        out[p >> 5] |= 1u << (p & 31);
        break;
      }
    }
  }
}

// Also accepts null and a partly built snapshot, whose missing buffers are null.
void capture_snapshot_free(CaptureSnapshot* s) {
  if (!s) return;
  free(s->ram);
  free(s->dispatch_bitmap);
  free(s->exec_bitmap);
  free(s->page_bitmap);
  free(s);
}

// Copies all of RAM and both PC bitmaps, so the emulation can go on changing them while a writer
// works. The range only selects which pages are marked for output. Returns null if any allocation
// fails; otherwise the caller owns the result.
CaptureSnapshot* capture_snapshot_create(uint32_t start, uint32_t end) {
  CaptureSnapshot* s = static_cast<CaptureSnapshot*>(calloc(1, sizeof(CaptureSnapshot)));
  if (!s) return nullptr;
  const uint32_t wc = dirty_ram_get_bitmap_word_count();
  s->word_count = wc;
  s->ram = static_cast<uint8_t*>(malloc(kRamBytes));
  s->dispatch_bitmap = static_cast<uint32_t*>(malloc(kBitmapWords * 4));
  s->exec_bitmap = static_cast<uint32_t*>(malloc(kBitmapWords * 4));
  s->page_bitmap = static_cast<uint32_t*>(calloc(wc ? wc : 1, 4));
  if (!s->ram || !s->dispatch_bitmap || !s->exec_bitmap || !s->page_bitmap) {
    capture_snapshot_free(s);
    return nullptr;
  }
  memcpy(s->ram, memory_get_ram_ptr(), kRamBytes);
  memcpy(s->dispatch_bitmap, g_dirty_ram_dispatch_pc_bitmap, kBitmapWords * 4);
  memcpy(s->exec_bitmap, g_dirty_ram_exec_pc_bitmap, kBitmapWords * 4);
  // Computed from the copied bitmap, so that the page marks and the PCs written later agree. The
  // sequence number is taken last, so a failed allocation does not use one up.
  capture_executed_pages(s->page_bitmap, wc, s->exec_bitmap, start, end, 1);
  s->seq = capture_next_seq();
  return s;
}

// Hashes the file's bytes in order with xor and multiply. The value 0 means the file could not be
// read, and the callers treat it as a failure.
uint64_t capture_file_sig(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  uint64_t h = 0x14650FB0739D0383ull;
  unsigned char buf[kChunk / 4];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < n; ++i) {
      h ^= buf[i];
      h *= 0x100000001B3ull;
    }
  const bool ok = !ferror(f);
  fclose(f);
  return ok ? h : 0;
}

// Writes, syncs and hashes the file before taking s_commit_mutex, so that only the commit itself
// is serialised. Process id and sequence number keep simultaneous temporary files apart, and their
// place beside the target lets commit_locked rename them. Returns 0 on failure, and the caller
// keeps its buffers in either case.
uint64_t write_and_commit_snapshot(uint32_t word_count, const uint32_t* page_bitmap, const uint32_t* dispatch_bitmap,
                                   const uint32_t* exec_bitmap, const uint8_t* ram, const char* reason, uint64_t seq) {
  const Config cfg = config_copy();
  const std::string tmp = fmt("%s.%lu.%llu.tmp", cfg.path.c_str(), static_cast<unsigned long>(getpid()),
                              static_cast<unsigned long long>(seq));
  FILE* f = fopen(tmp.c_str(), "wb");
  if (!f) return 0;
  write_json(f, word_count, page_bitmap, dispatch_bitmap, exec_bitmap, ram);
  if (!sync_close(f)) {
    remove_quietly(tmp);
    return 0;
  }
  const uint64_t sig = capture_file_sig(tmp.c_str());
  if (sig == 0) {
    remove_quietly(tmp);
    return 0;
  }
  std::lock_guard<std::mutex> lock(s_commit_mutex);
  return commit_locked(cfg, tmp, sig, reason, seq);
}

// A run that ends before its normal shutdown (no BIOS, a start-up error)
// still stops the writer: left waiting, it holds the condition variable that
// the exit handlers destroy, and the process never ends.
void stop_preserve_writer_at_exit() { stop_preserve_writer(); }

int preserve_writer_start(void) {
  // A function-local static is initialised once, so the exit hook is registered a single time
  // however often the writer is started.
  static const bool s_exit_hook = atexit(stop_preserve_writer_at_exit) == 0;
  (void)s_exit_hook;
  std::lock_guard<std::mutex> lock(s_preserve_mutex);
  if (s_preserve_thread) return 1;
  // Reset for a start after an earlier stop; otherwise the new thread would leave as soon as its
  // queue was empty.
  s_preserve_stop = false;
  // Creating the thread can throw. The exception is turned into a 0 result, which lets
  // overlay_capture_before_dma fall back to writing on its own thread.
  try {
    s_preserve_thread = new std::thread(preserve_main);
  } catch (...) {
    s_preserve_thread = nullptr;
    return 0;
  }
  return 1;
}

// Ownership passes to the queue only when the result is 1. On 0, as when no writer is running, the
// caller still has to free the snapshot.
int preserve_snapshot_enqueue_owned(CaptureSnapshot* snapshot) {
  if (!snapshot) return 0;
  {
    std::lock_guard<std::mutex> lock(s_preserve_mutex);
    if (!s_preserve_thread) return 0;
    snapshot->next = nullptr;
    if (s_preserve_tail) s_preserve_tail->next = snapshot;
    else s_preserve_head = snapshot;
    s_preserve_tail = snapshot;
  }
  s_preserve_cond.notify_one();
  return 1;
}

void capture_clear_exec_pages(uint32_t first, uint32_t last) { clear_page_bits(first, last); }

void overlay_capture_set_out_dir(const char* dir) {
  const std::string path = fmt("%s/overlay_captures.json", dir ? dir : ".");
  // A path that is too long leaves the previous one in force and does not start the writer.
  if (path.size() >= kPathMax) {
    fprintf(stderr, "tarnwheel: overlay capture path is too long (%zu bytes)\n", path.size());
    return;
  }
  set_latest_path(path.c_str());
  preserve_writer_start();
}

void overlay_capture_init(const char* dir) { overlay_capture_set_out_dir(dir); }

int overlay_capture_set_path(const char* path) {
  if (!path || !*path) path = "overlay_captures.json";
  const size_t len = strlen(path);
  if (len >= kPathMax) {
    fprintf(stderr, "tarnwheel: overlay capture path is too long (%zu bytes)\n", len);
    return 0;
  }
  set_latest_path(path);
  preserve_writer_start();
  return 1;
}

void overlay_capture_set_enabled(int on) { s_enabled.store(on != 0); }

// Needs both the switch and at least one DMA load seen since the game started.
int overlay_capture_is_active(void) { return s_enabled.load() && s_active.load(); }

void overlay_capture_configure_history(int enabled, const char* persist_dir, const char* game_id) {
  std::string addendum;
  {
    std::lock_guard<std::mutex> lock(s_config_mutex);
    // Taken after s_config_mutex because both settings and counters change here.
    // write_and_commit_snapshot releases the config mutex before it takes this one, so the two
    // orders cannot block each other.
    std::lock_guard<std::mutex> commit(s_commit_mutex);
    s_history_enabled = enabled != 0;
    s_history_sequence = 0;
    s_history_last_sig = 0;
    s_history_written = 0;
    size_t n = 0;
    // The id becomes part of file names and is put into the addendum's JSON without escaping, so
    // everything but letters, digits and '-' is replaced: "AB/1.2" becomes "AB_1_2".
    for (const char* p = game_id ? game_id : ""; *p && n < sizeof s_history_game_id - 1; ++p, ++n) {
      const char c = *p;
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      s_history_game_id[n] = keep ? c : '_';
    }
    s_history_game_id[n] = 0;
    if (n == 0) snprintf(s_history_game_id, sizeof s_history_game_id, "UNKNOWN");
    snprintf(s_history_persist_dir, sizeof s_history_persist_dir, "%s", persist_dir ? persist_dir : "");
    // The addendum is placed beside the capture file as configured at this moment, so the capture
    // path has to be set first. A path without a slash gives the folder ".".
    const char* slash = strrchr(s_capture_path, '/');
    std::string folder = slash ? std::string(s_capture_path, size_t(slash - s_capture_path)) : std::string(".");
    if (folder.size() > 511) folder.resize(511);
    snprintf(s_history_addendum, sizeof s_history_addendum, "%s/overlay_captures.addendum.jsonl", folder.c_str());
    const time_t now = time(nullptr);
    struct tm utc;
    char stamp[32] = "00000000T000000Z";
    if (gmtime_r(&now, &utc)) strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    snprintf(s_history_session, sizeof s_history_session, "%s-p%d", stamp, int(getpid()));
    // Copied so that the message below can be printed after both mutexes are released.
    addendum = s_history_addendum;
  }
  if (enabled) {
    const bool dir = persist_dir && *persist_dir;
    printf("tarnwheel: durable overlay capture history enabled (%s%s%s)\n", addendum.c_str(),
           dir ? "; immutable dir=" : "", dir ? persist_dir : "");
  }
}

// Keeps the newest bytes for each start address. An identical reload returns early without a cache
// check. When the table is full, new addresses are ignored while known ones are still updated.
void overlay_capture_on_dma(uint32_t address, uint32_t bytes, const uint8_t* data) {
  if (!s_enabled.load() || bytes == 0 || !data) return;
  if (!fntrace_is_game_started()) return;
  s_active.store(1);
  if (!s_entries) {
    s_entries = static_cast<DmaWindow*>(calloc(kMaxWindows, sizeof(DmaWindow)));
    if (!s_entries) return;
  }
  for (uint32_t i = 0; i < s_count; ++i) {
    DmaWindow& e = s_entries[i];
    if (e.address != address) continue;
    if (e.length == bytes && memcmp(e.bytes, data, bytes) == 0) return;
    // The new copy is allocated before the old one is freed, so the window stays valid if memory
    // runs out.
    uint8_t* copy = static_cast<uint8_t*>(malloc(bytes));
    if (!copy) return;
    memcpy(copy, data, bytes);
    free(e.bytes);
    e.bytes = copy;
    e.length = bytes;
    overlay_loader_check_cache(address, bytes);
    return;
  }
  if (s_count >= kMaxWindows) return;
  uint8_t* copy = static_cast<uint8_t*>(malloc(bytes));
  if (!copy) return;
  memcpy(copy, data, bytes);
  s_entries[s_count++] = DmaWindow{address, bytes, copy};
  overlay_loader_check_cache(address, bytes);
}

// Has to run before the transfer overwrites RAM, because the snapshot pairs the executed PCs with
// the outgoing bytes. For address 0x80012800 and 0x1000 bytes the last byte is 0x137FF, so pages
// 18 and 19 are affected.
void overlay_capture_before_dma(uint32_t address, uint32_t bytes) {
  if (!s_enabled.load() || !s_active.load() || bytes == 0) return;
  const uint32_t start = address & 0x1FF000u;
  // Computed in 64 bits so that a large length cannot wrap round; a transfer past the end of RAM
  // is clipped to the last page.
  const uint64_t last_byte = uint64_t(address & 0x1FFFFFu) + bytes - 1;
  const uint32_t first = start >> 12;
  const uint32_t last = last_byte >= kRamBytes ? kPages - 1 : uint32_t(last_byte >> 12);
  bool executed = false;
  for (uint32_t w = first * 32; w < (last + 1) * 32 && !executed; ++w) executed = g_dirty_ram_exec_pc_bitmap[w] != 0;
  if (!executed) return;
  const uint32_t end = (last + 1) << 12;
  bool kept = false;
  if (preserve_writer_start()) {
    CaptureSnapshot* s = capture_snapshot_create(start, end);
    // If the queue refuses the snapshot it still belongs to this function and is freed; the same
    // branch handles a null result.
    if (s && preserve_snapshot_enqueue_owned(s)) kept = true;
    else capture_snapshot_free(s);
  }
  if (!kept) kept = commit_live(start, end, 1, "preserve-sync-fallback") != 0;
  if (!kept) fputs("tarnwheel: ERROR: could not preserve outgoing overlay evidence; discarding stale epoch\n", stderr);
  // Done last, since both ways of saving read these bitmaps, and done even if saving failed: the
  // old marks would otherwise be attributed to the newly loaded code. Neighbouring pages included
  // by widening keep their marks.
  clear_page_bits(first, last);
}

void overlay_capture_write_json(void) {
  if (!overlay_capture_is_active()) return;
  // The range already spans all of RAM, so there is nothing to widen.
  commit_live(0, kRamBytes, 0, "shutdown-or-manual");
}

// Shutdown step: a periodic snapshot that is not yet committed goes to the preserve writer, which
// then empties its queue before the join returns. The handover must come first, as the queue
// refuses snapshots once the writer is gone.
void overlay_capture_wait_pending(void) {
  if (CaptureSnapshot* job = overlay_autocapture_take_job()) {
    // A nonzero signature means the job was already committed, so only its memory remains to be
    // released.
    if (job->signature != 0) {
      capture_snapshot_free(job);
    } else if (!preserve_writer_start() || !preserve_snapshot_enqueue_owned(job)) {
      fputs("tarnwheel: ERROR: periodic overlay snapshot could not be queued for shutdown retry\n", stderr);
      capture_snapshot_free(job);
    }
  }
  stop_preserve_writer();
}

uint32_t overlay_capture_count(void) { return s_count; }

// CRC of a region rebuilt from the recorded DMA windows rather than from live RAM. Bytes that no
// copied window covers count as zero. Addresses are compared as given, without masking, and a
// window that begins before the region is skipped even if it reaches into it.
uint32_t overlay_capture_get_region_crc(uint32_t address, uint32_t size) {
  // The end in 64 bits (an address near the top must not wrap) and no more
  // than all of RAM allocated, whatever size a caller passes.
  if (size > kRamBytes) size = kRamBytes;
  uint8_t* buf = static_cast<uint8_t*>(calloc(size ? size : 1, 1));
  if (!buf) return 0;
  const uint64_t end = uint64_t(address) + size;
  for (uint32_t i = 0; i < s_count; ++i) {
    const DmaWindow& e = s_entries[i];
    if (e.address < address || e.address >= end) continue;
    // For a region at 0x80010000 of 0x1000 bytes, a window at 0x80010800 of 0x1000 bytes has room
    // for 0x800, so its first half is copied to offset 0x800. Where windows overlap, the one later
    // in the table wins.
    const uint64_t room = end - e.address;
    const size_t n = size_t(e.length < room ? e.length : room);
    memcpy(buf + (e.address - address), e.bytes, n);
  }
  const uint32_t crc = crc32_compute(buf, size);
  free(buf);
  return crc;
}

}  // extern "C"
