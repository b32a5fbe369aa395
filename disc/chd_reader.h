// Reader of compressed hunks of data (CHD) files: version 5 headers
// with compressed or plain hunk maps, versions 3 and 4, metadata, and hunk
// reads through the CD codecs (cdzl, cdlz, cdzs, cdfl) and their plain
// counterparts (zlib, lzma, zstd). Files that need a parent are refused.
// Every length and offset taken from the file is checked before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace PS1 {

// Numbered like the usual CHD library's error codes so callers can test for
// "metadata not found" (19) by number.
enum ChdError : int {
  CHDERR_NONE = 0,
  CHDERR_OUT_OF_MEMORY = 2,
  CHDERR_INVALID_FILE = 3,
  CHDERR_INVALID_PARAMETER = 4,
  CHDERR_INVALID_DATA = 5,
  CHDERR_FILE_NOT_FOUND = 6,
  CHDERR_REQUIRES_PARENT = 7,
  CHDERR_READ_ERROR = 9,
  CHDERR_CODEC_ERROR = 11,
  CHDERR_HUNK_OUT_OF_RANGE = 13,
  CHDERR_DECOMPRESSION_ERROR = 14,
  CHDERR_UNSUPPORTED_VERSION = 18,
  CHDERR_METADATA_NOT_FOUND = 19,
};

struct ChdHeader {
  uint32_t version = 0;
  uint32_t hunk_bytes = 0;
  uint32_t unit_bytes = 0;
  uint32_t hunk_count = 0;
  uint64_t logical_bytes = 0;
  uint32_t compressors[4] = {0, 0, 0, 0};
};

constexpr uint32_t CHD_OPEN_READ = 1;

struct ChdFile;

// Opens a file for reading; `parent` must be null (parents are not supported).
ChdError chd_open(const char* path, uint32_t mode, ChdFile* parent, ChdFile** out);
// The same over a copy of an in-memory image (used by the fuzz target).
ChdError chd_open_memory(const uint8_t* data, size_t size, ChdFile** out);
const ChdHeader* chd_get_header(const ChdFile* chd);
// Copies up to `out_len` bytes of the index-th metadata entry with `tag`;
// the entry's full length goes to *result_len when given.
ChdError chd_get_metadata(ChdFile* chd, uint32_t tag, uint32_t index, void* out, uint32_t out_len,
                          uint32_t* result_len);
// Decompresses one hunk into `buffer` (hunk_bytes long).
ChdError chd_read(ChdFile* chd, uint32_t hunk, void* buffer);
void chd_close(ChdFile* chd);

}  // namespace PS1
