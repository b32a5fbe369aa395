// Mod archive installation: a player's ZIP read whole into memory, its
// central directory checked entry by entry, every entry unpacked into a
// staging folder of its own under <root>/.staging, the unpacked manifest
// read, and the folder renamed into installed/<id>/<version> only when
// complete. Nothing is written before the directory passed its checks;
// every failure after the staging folder exists removes it again, so a
// failed install leaves only the staging root behind.
//
// Names are judged by the shared ZIP name rules and used in their normal
// form; entries are created new in the staging folder (never written
// through anything already there), so no entry can reach outside it.
#include "mods/mod_archive.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/util/crc32.h"
#include "launcher/setup/zip_safety.h"
#include "mods/mod_inflate.h"

namespace TarnwheelV4 {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kEndSignature = 0x06054B50;
constexpr uint32_t kCentralSignature = 0x02014B50;
constexpr uint32_t kLocalSignature = 0x04034B50;
constexpr size_t kEndSize = 22;
constexpr size_t kEndSearchFrom = 23;     // bytes before the end, after the plain position
constexpr size_t kEndSearchTo = 65557;    // 22 bytes of record and a 65,535-byte comment

uint16_t le16(const ModBytes& b, uint64_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t le32(const ModBytes& b, uint64_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool refuse(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Where the end record starts; false when there is none.
bool find_end_record(const ModBytes& b, uint64_t& at) {
  const uint64_t size = b.size();
  if (le32(b, size - kEndSize) == kEndSignature) {
    at = size - kEndSize;
    return true;
  }
  if (size < kEndSearchFrom) return false;
  const uint64_t lowest = size > kEndSearchTo ? size - kEndSearchTo : 0;
  for (uint64_t p = size - kEndSearchFrom + 1; p-- > lowest;) {
    if (le32(b, p) == kEndSignature) {
      at = p;
      return true;
    }
  }
  return false;
}

// An entry name as messages show it: a control byte (a NUL would cut the
// line short wherever it is printed) as \xNN, everything else as it is.
std::string shown_name(const std::string& name) {
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The name an entry is judged and unpacked by: without a directory's one
// trailing '/'.
std::string tested_name(const ZipEntry& e) {
  return e.directory ? e.name.substr(0, e.name.size() - 1) : e.name;
}

// Writes `size` bytes into a file created new at `path`; whatever stands
// there from an earlier entry of the same name is removed first, and a link
// is never followed.
bool write_new_file(const fs::path& path, const uint8_t* data, size_t size) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// Renames without ever replacing: a folder that appeared at `to` meanwhile
// stays as it is.
bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code& ec) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) {
    ec.assign(errno, std::generic_category());
    return false;
  }
  // A file system without the flag: the caller has just seen `to` absent.
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  ec.assign(errno, std::generic_category());
  return false;
}

// A package id or version that is one plain folder name: joined to the
// installed folder it stays exactly two levels below it.
bool single_folder_name(const std::string& text) {
  return text.find_first_of("/\\") == std::string::npos && zip_name_kind(text) == ZipNameKind::plain;
}

}  // namespace

bool read_zip_directory(const ModBytes& b, std::vector<ZipEntry>& entries, size_t& manifest_index,
                        std::string* error) {
  entries.clear();
  const uint64_t size = b.size();
  if (size < kEndSize) return refuse(error, "not a ZIP archive");
  uint64_t end = 0;
  if (!find_end_record(b, end)) return refuse(error, "ZIP end record is missing");
  const uint32_t count = le16(b, end + 10);
  const uint64_t directory_size = le32(b, end + 12);
  const uint64_t directory_offset = le32(b, end + 16);
  if (count > kModArchiveMaxEntries || directory_offset + directory_size > size)
    return refuse(error, "ZIP central directory is invalid");

  entries.reserve(count);
  uint64_t at = directory_offset;
  uint64_t expanded = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 46 > size || le32(b, at) != kCentralSignature) return refuse(error, "ZIP entry record is invalid");
    const uint16_t flags = le16(b, at + 8);
    ZipEntry e;
    e.method = le16(b, at + 10);
    e.crc32 = le32(b, at + 16);
    e.compressed_size = le32(b, at + 20);
    e.uncompressed_size = le32(b, at + 24);
    const uint64_t name_length = le16(b, at + 28);
    const uint64_t extra_length = le16(b, at + 30);
    const uint64_t comment_length = le16(b, at + 32);
    const uint32_t attributes = le32(b, at + 38);
    e.local_offset = le32(b, at + 42);
    if (flags & 1u) return refuse(error, "encrypted ZIP entries are not supported");
    if (e.method != 0 && e.method != 8) return refuse(error, "ZIP compression method is not supported");
    const uint64_t next = at + 46 + name_length + extra_length + comment_length;
    if (next > size) return refuse(error, "ZIP entry name is truncated");
    e.name.assign(reinterpret_cast<const char*>(b.data() + at + 46), name_length);
    for (char& c : e.name)
      if (c == '\\') c = '/';
    e.directory = !e.name.empty() && e.name.back() == '/';
    if (!safe_archive_name(tested_name(e))) return refuse(error, "unsafe ZIP path: " + shown_name(e.name));
    // A link would let a later entry, or the package's own paths, lead
    // anywhere on the player's disk.
    if (zip_attributes_are_link(attributes)) return refuse(error, "ZIP entry is a symbolic link: " + shown_name(e.name));
    expanded += e.uncompressed_size;
    if (expanded > kModArchiveExpandedLimit) return refuse(error, "expanded archive exceeds the size limit");
    entries.push_back(std::move(e));
    at = next;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].directory && entries[i].name == "manifest.toml") {
      manifest_index = i;
      return true;
    }
  }
  return refuse(error, "archive root does not contain manifest.toml");
}

bool zip_entry_content(const ModBytes& b, const ZipEntry& e, const uint8_t*& data, size_t& size,
                       std::vector<uint8_t>& scratch, std::string* error) {
  const uint64_t local = e.local_offset;
  if (local + 30 > b.size() || le32(b, local) != kLocalSignature) return refuse(error, "ZIP local entry is invalid");
  const uint64_t start = local + 30 + le16(b, local + 26) + le16(b, local + 28);
  if (start + e.compressed_size > b.size()) return refuse(error, "ZIP entry payload is invalid");
  if (e.method == 0) {
    if (e.compressed_size != e.uncompressed_size) return refuse(error, "stored ZIP entry has inconsistent size");
    data = b.data() + start;
    size = e.uncompressed_size;
  } else {
    if (!inflate_deflate(b.data() + start, e.compressed_size, e.uncompressed_size, scratch))
      return refuse(error, "cannot inflate ZIP entry: " + shown_name(e.name));
    data = scratch.data();
    size = scratch.size();
  }
  if (crc32_compute(data, size) != e.crc32) return refuse(error, "ZIP entry checksum failed: " + shown_name(e.name));
  return true;
}

bool ModPackageManager::install_archive(const fs::path& archive, std::string* id, std::string* version,
                                        std::string* error) {
  ModBytes bytes;
  if (!read_file(archive, bytes, error)) return false;
  std::vector<ZipEntry> entries;
  size_t manifest_index = 0;
  if (!read_zip_directory(bytes, entries, manifest_index, error)) return false;

  std::error_code ec;
  const fs::path staging_root = root / ".staging";
  fs::create_directories(staging_root, ec);
  if (ec) return refuse(error, "cannot create install staging root: " + ec.message());
  const fs::path staging =
      staging_root / ("install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
  const fs::file_status staged = fs::symlink_status(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return refuse(error, "cannot create staging directory: " + ec.message());
  if (fs::exists(staged)) return refuse(error, "install staging path already exists; remove " + staging.string());

  // From here on every failure takes the staging folder away again.
  const auto fail = [&](std::string text) {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return refuse(error, std::move(text));
  };
  ec.clear();
  fs::create_directories(staging, ec);
  if (ec) return fail("cannot create staging directory: " + ec.message());

  std::vector<uint8_t> scratch;
  for (const ZipEntry& e : entries) {
    const fs::path target = staging / zip_name_normal(tested_name(e));
    if (e.directory) {
      fs::create_directories(target, ec);
      if (ec) return fail("cannot create archive directory: " + ec.message());
      continue;
    }
    const uint8_t* data = nullptr;
    size_t size = 0;
    std::string why;
    if (!zip_entry_content(bytes, e, data, size, scratch, &why)) return fail(why);
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail("cannot create archive parent directory: " + ec.message());
    if (!write_new_file(target, data, size)) return fail("cannot extract archive entry: " + shown_name(e.name));
  }
  scratch = {};

  ModPackage package;
  std::string why;
  if (!read_manifest(staging / "manifest.toml", package, &why)) return fail(why);
  if (!strip_developer_features(package))
    return fail("this package contains only developer-channel features, which are not available in this build");
  if (!single_folder_name(package.id) || !single_folder_name(package.version))
    return fail("cannot create package directory: package id or version is not a folder name");
  const fs::path target = installed_root() / package.id / package.version;
  const fs::file_status existing = fs::symlink_status(target, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail("cannot create package directory: " + ec.message());
  if (fs::exists(existing)) return fail("package version is already installed");
  ec.clear();
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("cannot create package directory: " + ec.message());
  if (!rename_no_replace(staging, target, ec)) return fail("cannot publish installed package: " + ec.message());

  // The entry is read again where it now lies, so its payload paths name the
  // published folder rather than the staging folder that is gone.
  ModPackage published;
  if (read_manifest(target / "manifest.toml", published, nullptr) && strip_developer_features(published)) {
    package = std::move(published);
  }
  package.root = target;
  package.origin = ModPackageOrigin::installed;
  if (id) *id = package.id;
  if (version) *version = package.version;
  catalog[package.id][package.version] = std::move(package);
  return true;
}

}  // namespace TarnwheelV4
