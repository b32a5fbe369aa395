// The setup host's ZIP reader: unpacks a downloaded or picked toolchain
// archive (PKWARE ZIP without ZIP64, stored or raw DEFLATE entries, bytes
// before it allowed) into an empty folder, or refuses it whole.
//
// The whole directory is judged before a byte is written: a name that is
// absolute, has a drive or a ".." component, an encrypted entry, an entry or
// a total over the caps, a link whose target leaves the folder, or any
// unsupported method refuses the archive. Data is then written with its
// CRC-32 checked; a failure on the way leaves the folder for the caller to
// remove. Links are made last, so no file is ever written through one.
// Unpacked modes keep only the permission bits (no setuid, setgid, sticky).
// No state; messages name the archive by the path given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace toolchain_zip {

// Caps on what an archive may unpack to (named in the README).
constexpr uint64_t kMaxEntryBytes = 2ull << 30;  // 2 GiB per entry
constexpr uint64_t kMaxTotalBytes = 8ull << 30;  // 8 GiB in all
constexpr uint32_t kMaxEntries = 200000;

struct Entry {
  std::string name;  // as stored (a folder's trailing separator kept)
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint32_t compressed = 0;
  uint32_t size = 0;
  uint32_t attributes = 0;
  uint64_t local_offset = 0;  // in the file, leading bytes counted
  bool folder = false;
  bool link = false;
};

// Reads the end record and the central directory of the open file `fd` of
// `file_size` bytes; bytes before the archive are allowed (offsets are
// corrected by where the end record really is). False with the message in
// *error (`label` names the archive in it); *refused (when given) is set when
// the archive is readable in a form refused whole (Zip64, too many entries)
// rather than unreadable.
bool read_directory(int fd, uint64_t file_size, const std::string& label, std::vector<Entry>& entries,
                    std::string* error);
bool read_directory(int fd, uint64_t file_size, const std::string& label, std::vector<Entry>& entries,
                    std::string* error, bool* refused);

// Judges every entry (names, encryption, methods, caps, link targets; a
// link's target is read from the archive). False with the message.
bool check_entries(int fd, uint64_t file_size, const std::string& label, const std::vector<Entry>& entries,
                   std::string* error);

// Unpacks `archive` into the existing, empty folder `dest`. False with the
// message; the folder may then hold part of the archive. *unsafe (when
// given) tells a refusal of the archive (Zip64, or any failure once its
// directory was read: names, encryption, sizes, links, a data error) from an
// archive whose directory this reader cannot find or read: only the latter
// may be handed to another unpacker.
bool extract(const std::string& archive, const std::string& dest, std::string* error, bool* unsafe = nullptr);

// Whether every symbolic link under `folder` (as unpacked by another tool)
// resolves inside it; links to nowhere count as leaving.
bool links_stay_inside(const std::string& folder);

// Another unpacker (unzip, tar) may only be handed an archive this reader
// cannot read when what it unpacks keeps this reader's rules. Before it
// runs: every name it lists (one a line) must be plain, as check_entries
// asks (an absolute or climbing name it would re-root is refused, not
// moved). False with the message naming `label`.
bool listed_names_are_safe(const std::string& listing, const std::string& label, std::string* error);

// After it ran: `folder` holds only files, folders and links that resolve
// inside it, no file over kMaxEntryBytes, no more than kMaxTotalBytes and
// kMaxEntries in all. False with the message naming `label`.
bool foreign_unpack_fits(const std::string& folder, const std::string& label, std::string* error);

}  // namespace toolchain_zip
