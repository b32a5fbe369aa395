// The ZIP reader of mod archive installation: the central directory of a
// whole archive in memory, read and checked entry by entry before anything
// is written. install_archive (a ModPackageManager member) builds on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mods/mod_packages.h"

namespace TarnwheelV4 {

// One central directory entry, in directory order.
struct ZipEntry {
  std::string name;  // backslashes turned into '/', a trailing '/' kept
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint32_t compressed_size = 0;
  uint32_t uncompressed_size = 0;
  uint32_t local_offset = 0;
  bool directory = false;
};

inline constexpr uint64_t kModArchiveExpandedLimit = 0x10000000;
inline constexpr uint32_t kModArchiveMaxEntries = 4096;

// Reads the central directory of a whole archive: its entries, and the
// index of the root manifest entry. False with the message in `error` (may
// be null) when the archive is refused.
bool read_zip_directory(const ModBytes& archive, std::vector<ZipEntry>& entries,
                        size_t& manifest_index, std::string* error);

// The data of a file entry (its stored bytes, or the decoded stream),
// checked against the entry's CRC-32. `data`/`size` point into the archive
// for stored entries; `scratch` holds decoded content.
bool zip_entry_content(const ModBytes& archive, const ZipEntry& entry, const uint8_t*& data,
                       size_t& size, std::vector<uint8_t>& scratch, std::string* error);

}  // namespace TarnwheelV4
