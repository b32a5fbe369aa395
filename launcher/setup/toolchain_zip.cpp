// The setup host's ZIP reader (see toolchain_zip.h). Stateless; every read
// of the archive is bounds-checked against the file size and the directory.
#include "launcher/setup/toolchain_zip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "launcher/setup/zip_safety.h"

namespace toolchain_zip {
namespace {

// Reads a ZIP archive through its central directory, judges every entry, and only then writes
// files. extract runs the whole path: read_directory builds the entry list, check_entries vets it
// before anything reaches the disk, files and folders are written, and links are made last and
// checked once more. The two functions at the end apply the same name rules and limits to what
// another unpacker lists and leaves behind. Nothing is kept between calls; failures return false
// with a message, and extract's unsafe flag tells its caller whether another unpacker may still
// try.
constexpr size_t kChunk = 1 << 18;

// Built byte by byte, so neither alignment nor the host's byte order matters.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened before its shift; a top byte of 0x80 or more shifted as a plain int would
// reach the sign bit. Bytes 50 4b 03 04 give 0x04034b50.
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Succeeds only with all n bytes: short reads are continued, and the end of the file before that
// is a failure. pread leaves the file position untouched.
bool read_at(int fd, uint64_t offset, void* buf, size_t n) {
  uint8_t* out = static_cast<uint8_t*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

// write may take only part of the data, so the rest is offered again until nothing is left.
bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

// The format may use one or two %s; with one, b is ignored. The return value is always false, so
// callers can return it directly.
bool fail(std::string* error, const char* format, const std::string& a, const std::string& b = {}) {
  if (error) {
    char text[1400];
    std::snprintf(text, sizeof text, format, a.c_str(), b.c_str());
    *error = text;
  }
  return false;
}

// The name without a folder entry's one trailing separator.
std::string_view bare_name(const Entry& e) {
  // Only one separator is removed, so "bin/" becomes "bin" while "bin//" keeps a slash for the
  // name check. The view points into e.name and must not outlive the entry.
  std::string_view n = e.name;
  if (e.folder) n.remove_suffix(1);
  return n;
}

// Where an entry's data starts, after its local header.
bool data_offset(int fd, uint64_t file_size, const Entry& e, const std::string& label, uint64_t* out,
                 std::string* error) {
  uint8_t local[30];
  // The sums cannot wrap: the offset comes from the file size and 32-bit fields, added in 64 bits.
  if (e.local_offset + 30 > file_size || !read_at(fd, e.local_offset, local, sizeof local) ||
      le32(local) != 0x04034b50)
    return fail(error, "Corrupt local header for %s", e.name);
  // The name and extra lengths are taken from the local header, since its extra field may differ
  // in length from the directory's.
  const uint64_t start = e.local_offset + 30 + le16(local + 26) + le16(local + 28);
  if (start + e.compressed > file_size) return fail(error, "Corrupt offsets for %s", e.name);
  (void)label;
  *out = start;
  return true;
}

// Input and output buffers, made once per archive.
struct Buffers {
  // 256 KiB each, on the heap to spare the stack.
  std::unique_ptr<uint8_t[]> in{new uint8_t[kChunk]};
  std::unique_ptr<uint8_t[]> out{new uint8_t[kChunk]};
};

// Inflates or copies one entry into `out_fd` (or into *text for a link),
// checking the size and the CRC-32.
bool unpack_data(int fd, uint64_t file_size, const Entry& e, const std::string& label, int out_fd,
                 std::string* text, std::string* error, Buffers& buffers) {
  uint64_t pos = 0;
  if (!data_offset(fd, file_size, e, label, &pos, error)) return false;
  std::unique_ptr<uint8_t[]>& in = buffers.in;
  std::unique_ptr<uint8_t[]>& out = buffers.out;
  uint64_t produced = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto emit = [&](const uint8_t* p, size_t n) {
    // Output is counted before it is written, so data that expands past the declared size stops
    // here. That makes the caps check_entries puts on e.size hold for the real output too.
    produced += n;
    if (produced > e.size) return false;
    crc = crc32(crc, p, static_cast<uInt>(n));
    if (text) text->append(reinterpret_cast<const char*>(p), n);
    else if (!write_all(out_fd, p, n)) return false;
    return true;
  };
  uint64_t left = e.compressed;
  // Method 0 is stored data. Everything else is treated as deflate, which is right only because
  // check_entries lets through nothing but 0 and 8.
  if (e.method == 0) {
    while (left > 0) {
      // With 600000 bytes left the reads are 262144, 262144 and 75712.
      const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
      if (!read_at(fd, pos, in.get(), n) || !emit(in.get(), n))
        return fail(error, "Short read/write extracting %s", e.name);
      pos += n;
      left -= n;
    }
  } else {
    z_stream zs{};
    // Negative window bits mean raw deflate: ZIP entries carry no zlib header or trailer. 15 is
    // the largest window.
    if (inflateInit2(&zs, -15) != Z_OK) return fail(error, "zlib init failed", "");
    int rc = Z_OK;
    bool ok = true;
    while (ok && rc != Z_STREAM_END) {
      // Input is refilled only once it is used up, because one input chunk can fill the output
      // buffer many times.
      if (zs.avail_in == 0) {
        if (left == 0) break;
        const size_t n = left < kChunk ? static_cast<size_t>(left) : kChunk;
        if (!read_at(fd, pos, in.get(), n)) {
          ok = fail(error, "Short read extracting %s", e.name);
          break;
        }
        pos += n;
        left -= n;
        zs.next_in = in.get();
        zs.avail_in = static_cast<uInt>(n);
      }
      zs.next_out = out.get();
      zs.avail_out = static_cast<uInt>(kChunk);
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        ok = fail(error, "Corrupt deflate stream in %s", e.name);
        break;
      }
      const size_t n = kChunk - zs.avail_out;
      if (n && !emit(out.get(), n)) {
        // emit fails for two reasons; produced tells an oversized stream from a failed write.
        ok = fail(error, produced > e.size ? "Corrupt deflate stream in %s" : "Short write extracting %s", e.name);
        break;
      }
    }
    // The loop leaves by break and never by return, so zlib's state is released on every path.
    inflateEnd(&zs);
    if (!ok) return false;
    if (rc != Z_STREAM_END) return fail(error, "Corrupt deflate stream in %s", e.name);
  }
  // emit already stops output that is too long; this catches output that is too short or altered.
  if (produced != e.size || crc != e.crc) return fail(error, "CRC-32 mismatch for %s in %s", e.name, label);
  return true;
}

bool make_folders(const std::string& path) {
  std::error_code ec;
  // The error code is not looked at, because the lstat below decides. It does not follow links, so
  // a link in the folder's place is a failure.
  std::filesystem::create_directories(path, ec);
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool read_directory(int fd, uint64_t file_size, const std::string& label, std::vector<Entry>& entries,
                    std::string* error) {
  return read_directory(fd, file_size, label, entries, error, nullptr);
}

bool read_directory(int fd, uint64_t file_size, const std::string& label, std::vector<Entry>& entries,
                    std::string* error, bool* refused) {
  // Two kinds of failure: a plain one means no directory could be read, while refuse marks an
  // archive that was understood but is not accepted. extract passes the second on so that no other
  // tool gets a try.
  if (refused) *refused = false;
  auto refuse = [&](const char* format) {
    if (refused) *refused = true;
    return fail(error, format, label);
  };
  entries.clear();
  if (file_size < 22) return fail(error, "Not a zip: %s", label);
  // The end record has 22 fixed bytes and a comment of up to 65535, so 65557 bytes are enough and
  // 66000 covers them.
  const size_t tail_size = static_cast<size_t>(file_size < 66000 ? file_size : 66000);
  std::vector<uint8_t> tail(tail_size);
  if (!read_at(fd, file_size - tail_size, tail.data(), tail_size))
    return fail(error, "Cannot read the end of %s", label);
  size_t eocd = SIZE_MAX;
  // The search runs backwards from the last place where 22 bytes still fit, so the signature
  // nearest the end wins. In a 100-byte file the first i is 78.
  for (size_t i = tail_size - 22 + 1; i-- > 0;)
    if (le32(&tail[i]) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd == SIZE_MAX) return fail(error, "%s is not a complete zip (download cut short?)", label);
  const uint8_t* end = &tail[eocd];
  const uint16_t count = le16(end + 10);
  const uint32_t dir_size = le32(end + 12), dir_offset = le32(end + 16);
  const uint64_t eocd_at = file_size - tail_size + eocd;
  // Zip64 is not read, so an archive carrying its markers (in the end record,
  // a Zip64 locator before it, or an entry) is refused whole: another
  // unpacker would read entries this reader never judged.
  const bool locator = eocd >= 20 && le32(&tail[eocd - 20]) == 0x07064b50;
  if (dir_size == 0xFFFFFFFFu || dir_offset == 0xFFFFFFFFu || count == 0xFFFF || locator)
    return refuse("Zip64 archive not supported: %s");
  // Bytes before the archive (a self-extracting stub) shift every offset by
  // the distance between where the directory is said to end and where the
  // end record really is.
  if (uint64_t{dir_offset} + dir_size > eocd_at) return fail(error, "Cannot read the zip directory of %s", label);
  // If the directory is said to start at 1000 with size 200 but the end record is at 1700, shift
  // is 500 and is added to the directory's and every entry's offset.
  const uint64_t shift = eocd_at - (uint64_t{dir_offset} + dir_size);
  if (count == 0) return true;
  if (dir_size < 46) return fail(error, "Corrupt zip directory in %s", label);
  // The check above keeps dir_size within the file's real size, so a false value cannot force a
  // huge allocation.
  std::vector<uint8_t> dir(dir_size);
  if (!read_at(fd, shift + dir_offset, dir.data(), dir_size))
    return fail(error, "Cannot read the zip directory of %s", label);
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Checked for each entry before its fixed 46 bytes are read; this also catches a previous
    // entry whose lengths ran past the end.
    if (at + 46 > dir.size() || le32(&dir[at]) != 0x02014b50) return fail(error, "Corrupt zip directory in %s", label);
    const uint8_t* c = &dir[at];
    Entry e;
    e.flags = le16(c + 8);
    e.method = le16(c + 10);
    e.crc = le32(c + 16);
    e.compressed = le32(c + 20);
    e.size = le32(c + 24);
    const uint16_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
    e.attributes = le32(c + 38);
    e.local_offset = shift + le32(c + 42);
    if (name_len > 1023 || at + 46 + name_len > dir.size()) return fail(error, "Corrupt zip entry in %s", label);
    if (e.compressed == 0xFFFFFFFFu || e.size == 0xFFFFFFFFu || le32(c + 42) == 0xFFFFFFFFu)
      return refuse("Zip64 archive not supported: %s");
    e.name.assign(reinterpret_cast<const char*>(c + 46), name_len);
    // A backslash marks a folder as well as a slash does. The folder test comes before the link
    // test, so an entry is never both.
    e.folder = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    e.link = !e.folder && zip_attributes_are_link(e.attributes);
    entries.push_back(std::move(e));
    at += 46u + name_len + extra_len + comment_len;
    if (entries.size() > kMaxEntries) return refuse("Too many entries in %s");
  }
  return true;
}

// Runs over the whole list before extract writes anything, so a bad last entry leaves the
// destination untouched.
bool check_entries(int fd, uint64_t file_size, const std::string& label, const std::vector<Entry>& entries,
                   std::string* error) {
  uint64_t total = 0;
  for (const Entry& e : entries) {
    const ZipNameKind kind = zip_name_kind(bare_name(e));
    if (kind != ZipNameKind::plain && kind != ZipNameKind::redundant)
      return fail(error, "Unsafe entry name in %s: %s", label, e.name);
    // Bit 0 of the flags marks an encrypted entry.
    if (e.flags & 1) return fail(error, "Encrypted entry in %s: %s", label, e.name);
    if (e.folder) continue;
    if (e.method != 0 && e.method != 8) {
      char text[1400];
      std::snprintf(text, sizeof text, "Unsupported zip method %u for %s", e.method, e.name.c_str());
      if (error) *error = text;
      return false;
    }
    // The cap on one entry is tested before adding and the total after each addition, so the sum
    // stays far from overflowing.
    if (e.size > kMaxEntryBytes) return fail(error, "Entry too large in %s: %s", label, e.name);
    total += e.size;
    if (total > kMaxTotalBytes) return fail(error, "%s unpacks to more than the limit", label);
    if (e.link) {
      std::string target;
      Buffers buffers;
      // A link entry's data is its target path. It is unpacked into memory, hence no output
      // descriptor, and only after the 4096-byte cap has passed.
      if (e.size > 4096 || !unpack_data(fd, file_size, e, label, -1, &target, error, buffers)) {
        if (error && error->empty()) *error = "Corrupt link entry " + e.name;
        return false;
      }
      // The target is judged relative to the link's own place, so the normalised name is needed
      // along with it.
      if (!zip_link_stays_inside(zip_name_normal(e.name), target))
        return fail(error, "Link leaves the folder in %s: %s", label, e.name);
    }
  }
  return true;
}

bool extract(const std::string& archive, const std::string& dest, std::string* error, bool* unsafe) {
  if (unsafe) *unsafe = false;
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(error, "Cannot open %s", archive);
  struct stat st;
  // Only a regular file has a size that the offset checks can rely on.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) fail(error, "Cannot open %s", archive);
  const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
  std::vector<Entry> entries;
  bool refused = false;
  ok = ok && read_directory(fd, size, archive, entries, error, &refused);
  // Once the directory is read, any failure (a refused entry, a data error,
  // an entry larger than it says, a header where none is) is this archive's
  // own, and no other unpacker may try it.
  const bool read = ok;
  if (ok && !check_entries(fd, size, archive, entries, error)) ok = false;
  std::vector<std::pair<std::string, std::string>> links;
  Buffers buffers;
  for (size_t i = 0; ok && i < entries.size(); ++i) {
    const Entry& e = entries[i];
    // Redundant names passed the check, so they are normalised here before they become a path.
    const std::string rel = zip_name_normal(bare_name(e));
    const std::string target = dest + "/" + rel;
    if (target.size() > 1399) {
      ok = fail(error, "Path too long for %s", e.name);
      break;
    }
    if (e.folder) {
      if (!make_folders(target)) ok = fail(error, "Cannot create %s", target);
      continue;
    }
    const size_t slash = target.rfind('/');
    // Archives need not list parent folders, so they are made for each file.
    if (!make_folders(target.substr(0, slash))) {
      ok = fail(error, "Cannot create %s", target);
      break;
    }
    if (e.link) {
      std::string text;
      ok = unpack_data(fd, size, e, archive, -1, &text, error, buffers);
      // Links are only noted here and made after every file is written, so no file of this archive
      // can be written through one of its links.
      if (ok) links.emplace_back(target, text);
      continue;
    }
    uint32_t mode = zip_attributes_permissions(e.attributes) & 0777;
    // Without stored permissions, files under a "bin/" path become executable, since the tools
    // there must run; the rest get 0644.
    if (mode == 0) mode = rel.find("bin/") != std::string::npos || e.name.find("bin/") != std::string::npos ? 0755 : 0644;
    // A later entry of the same name replaces the earlier; nothing is written
    // through an existing link.
    ::unlink(target.c_str());
    // O_EXCL makes the open fail if the name exists again after the unlink. The file stays private
    // at 0600 until its data is complete.
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      ok = fail(error, "Cannot create %s", target);
      break;
    }
    ok = unpack_data(fd, size, e, archive, out, nullptr, error, buffers);
    // fchmod ignores the process umask, so the file gets exactly the chosen mode.
    if (::fchmod(out, mode) != 0 && ok) ok = fail(error, "Cannot finish %s", target);
    // A delayed write error can first show up at close, so its result counts. The descriptor is
    // closed even when unpacking failed.
    if (::close(out) != 0 && ok) ok = fail(error, "Cannot finish %s", target);
  }
  for (size_t i = 0; ok && i < links.size(); ++i) {
    ::unlink(links[i].first.c_str());
    if (::symlink(links[i].second.c_str(), links[i].first.c_str()) != 0)
      ok = fail(error, "Cannot create %s", links[i].first);
  }
  ::close(fd);
  // Links made from links: each must still end inside.
  if (ok && !links.empty() && !links_stay_inside(dest)) ok = fail(error, "Link leaves the folder in %s", archive);
  // Set when the directory was refused or had been read. If the archive could not be opened or had
  // no readable directory, the flag stays false.
  if (!ok && unsafe && (refused || read)) *unsafe = true;
  return ok;
}

bool links_stay_inside(const std::string& folder) {
  char base[PATH_MAX];
  // The folder is resolved as well, since the link targets are compared in resolved form.
  if (!::realpath(folder.c_str(), base)) return false;
  const std::string root = base;
  std::error_code ec;
  // The iterator does not descend into linked folders by default, so a link back to a parent
  // cannot cause an endless walk.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    char resolved[PATH_MAX];
    // realpath fails on a link whose target is missing, so a dangling link is refused too.
    if (!::realpath(it->path().c_str(), resolved)) return false;
    const std::string r = resolved;
    // The slash is part of the comparison: with root "/a/pack", the path "/a/pack2/x" is not
    // inside.
    if (r != root && r.compare(0, root.size() + 1, root + "/") != 0) return false;
  }
  // A walk that broke off with an error has not seen every link, so it counts as a failure.
  return !ec;
}

bool listed_names_are_safe(const std::string& listing, const std::string& label, std::string* error) {
  size_t start = 0;
  while (start < listing.size()) {
    size_t nl = listing.find('\n', start);
    // The last line may lack a newline and is still judged.
    if (nl == std::string::npos) nl = listing.size();
    std::string_view name(listing.data() + start, nl - start);
    start = nl + 1;
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    if (name.empty()) continue;
    // A folder's one trailing separator, as in the archive's own listing.
    if (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
    const ZipNameKind kind = zip_name_kind(name);
    if (kind != ZipNameKind::plain && kind != ZipNameKind::redundant)
      return fail(error, "Unsafe entry name in %s: %s", label, std::string(name));
  }
  return true;
}

bool foreign_unpack_fits(const std::string& folder, const std::string& label, std::string* error) {
  uint64_t total = 0, count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // lstat looks at the link itself and not its target, so a link is never measured as the file
    // it points to.
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) return fail(error, "Cannot read what was unpacked from %s", label);
    const std::string rel = it->path().string().substr(folder.size() + 1);
    if (++count > kMaxEntries) return fail(error, "Too many entries in %s", label);
    // Folders and links count towards the number of entries but not towards the size.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) continue;
    // Devices, pipes and sockets end up here and are refused.
    if (!S_ISREG(st.st_mode)) return fail(error, "Unsupported entry in %s: %s", label, rel);
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > kMaxEntryBytes) return fail(error, "Entry too large in %s: %s", label, rel);
    total += size;
    if (total > kMaxTotalBytes) return fail(error, "%s unpacks to more than the limit", label);
  }
  if (ec) return fail(error, "Cannot read what was unpacked from %s", label);
  if (!links_stay_inside(folder)) return fail(error, "Link leaves the folder in %s", label);
  return true;
}

}  // namespace toolchain_zip
