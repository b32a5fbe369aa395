// IPS, IPS32 and BPS patch readers. Every read of the patch and the source is
// bounds-checked; a malformed patch fails with nothing allocated. Each result
// is allocated once: IPS after a first pass has checked the records and found
// the size, BPS at its stated size; neither may pass kRomPatchMaxOutput.
#include "launcher/model/ips_patch.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "launcher/model/crc32.h"

namespace {

uint32_t load_be(const uint8_t* p, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

uint32_t load_le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// The result buffer. Large results are backed by huge pages: filling tens
// of megabytes of fresh 4 KiB pages costs more in page faults than the copy
// itself. Freed with std::free either way.
uint8_t* alloc_result(size_t size) {
  constexpr size_t kHuge = size_t(2) << 20;
  if (size < 2 * kHuge) return static_cast<uint8_t*>(std::malloc(size ? size : 1));
  const size_t rounded = (size + kHuge - 1) & ~(kHuge - 1);
  void* p = nullptr;
  if (posix_memalign(&p, kHuge, rounded) != 0) return nullptr;
  ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: ignored where unsupported
  return static_cast<uint8_t*>(p);
}

}  // namespace

extern "C" {

int ips_detect_format(const uint8_t* patch, size_t size) {
  if (!patch || size < 4) return 0;
  if (size >= 5 && std::memcmp(patch, "PATCH", 5) == 0) return 1;
  if (size >= 5 && std::memcmp(patch, "IPS32", 5) == 0) return 2;
  if (std::memcmp(patch, "BPS1", 4) == 0) return 3;
  return 0;
}

int ips_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size, uint8_t** out,
              size_t* out_size) {
  if (!out || !out_size || (!source && source_size) || !patch || patch_size <= 4) return 0;
  const int format = ips_detect_format(patch, patch_size);
  if (format != 1 && format != 2) return 0;
  const size_t off_bytes = format == 1 ? 3 : 4;
  const char* terminator = format == 1 ? "EOF" : "EEOF";
  const size_t term_len = format == 1 ? 3 : 4;
  if (patch_size < 5 + term_len || source_size > kRomPatchMaxOutput) return 0;

  // Two passes over the records: the first checks every record and finds the
  // result's size, so a malformed patch allocates nothing and the result is
  // allocated once; the second writes.
  size_t result_size = source_size;
  for (int pass = 0; pass < 2; ++pass) {
    uint8_t* result = nullptr;
    if (pass == 1) {
      result = alloc_result(result_size);
      if (!result) return 0;
      if (source_size) std::memcpy(result, source, source_size);
      if (result_size > source_size) std::memset(result + source_size, 0, result_size - source_size);
    }
    size_t pos = 5;
    while (pos + off_bytes <= patch_size) {
      if (patch_size - pos >= term_len && std::memcmp(patch + pos, terminator, term_len) == 0) break;
      if (patch_size - pos < off_bytes + 2) return 0;  // only in the first pass
      const size_t offset = load_be(patch + pos, int(off_bytes));
      const size_t length = load_be(patch + pos + off_bytes, 2);
      pos += off_bytes + 2;
      const uint8_t* data = nullptr;
      size_t count = length;
      uint8_t fill = 0;
      if (length == 0) {
        if (patch_size - pos < 3) return 0;
        count = load_be(patch + pos, 2);
        fill = patch[pos + 2];
        pos += 3;
      } else {
        if (patch_size - pos < length) return 0;
        data = patch + pos;
        pos += length;
      }
      if (pass == 0) {
        if (offset + count > kRomPatchMaxOutput) return 0;
        if (offset + count > result_size) result_size = offset + count;
      } else if (data) {
        std::memcpy(result + offset, data, count);
      } else {
        std::memset(result + offset, fill, count);
      }
    }
    if (pass == 1) {
      *out = result;
      *out_size = result_size;
    }
  }
  return 1;
}

}  // extern "C"

namespace {

// A BPS variable-length number: 7 bits a byte, the high bit ends it, each
// further byte adds one before its shift.
bool read_number(const uint8_t* p, size_t end, size_t& pos, uint64_t& value) {
  uint64_t data = 0, shift = 1;
  for (int i = 0; i < 10; ++i) {
    if (pos >= end) return false;
    const uint8_t x = p[pos++];
    const uint64_t part = uint64_t(x & 0x7F) * shift;
    if ((x & 0x7F) && part / shift != uint64_t(x & 0x7F)) return false;
    if (data + part < data) return false;
    data += part;
    if (x & 0x80) {
      value = data;
      return true;
    }
    if (shift > (UINT64_MAX >> 7)) return false;
    shift <<= 7;
    if (data + shift < data) return false;
    data += shift;
  }
  return false;  // longer than ten bytes
}

}  // namespace

extern "C" {

int bps_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size, uint8_t** out,
              size_t* out_size) {
  if (!out || !out_size || (!source && source_size) || !patch || patch_size <= 18) return 0;
  if (std::memcmp(patch, "BPS1", 4) != 0) return 0;
  const size_t footer = patch_size - 12;
  if (vantleui_crc32_compute(patch, patch_size - 4) != load_le32(patch + patch_size - 4)) return 0;
  if (vantleui_crc32_compute(source, source_size) != load_le32(patch + footer)) return 0;

  size_t pos = 4;
  uint64_t src_size = 0, dst_size = 0, meta_size = 0;
  if (!read_number(patch, footer, pos, src_size) || !read_number(patch, footer, pos, dst_size) ||
      !read_number(patch, footer, pos, meta_size)) {
    return 0;
  }
  if (src_size != source_size || dst_size > kRomPatchMaxOutput || meta_size > footer - pos) return 0;
  pos += meta_size;

  uint8_t* target = alloc_result(dst_size);
  if (!target) return 0;
  auto fail = [target] {
    std::free(target);
    return 0;
  };
  uint64_t produced = 0;
  int64_t src_rel = 0, dst_rel = 0;
  while (produced < dst_size) {
    uint64_t word = 0;
    if (!read_number(patch, footer, pos, word)) return fail();
    const unsigned action = unsigned(word & 3);
    const uint64_t length = (word >> 2) + 1;
    if (length > dst_size - produced) return fail();
    switch (action) {
      case 0:  // source read: the same position of the source
        if (produced + length > source_size) return fail();
        std::memcpy(target + produced, source + produced, length);
        break;
      case 1:  // target read: bytes from the patch
        if (length > footer - pos) return fail();
        std::memcpy(target + produced, patch + pos, length);
        pos += length;
        break;
      case 2:
      case 3: {
        uint64_t delta = 0;
        if (!read_number(patch, footer, pos, delta)) return fail();
        const uint64_t magnitude = delta >> 1;
        if (magnitude > uint64_t(INT64_MAX)) return fail();
        int64_t& rel = action == 2 ? src_rel : dst_rel;
        const int64_t signed_delta = (delta & 1) ? -int64_t(magnitude) : int64_t(magnitude);
        if ((signed_delta > 0 && rel > INT64_MAX - signed_delta) || rel + signed_delta < 0) return fail();
        rel += signed_delta;
        if (action == 2) {
          if (uint64_t(rel) > source_size || length > source_size - uint64_t(rel)) return fail();
          std::memcpy(target + produced, source + rel, length);
        } else {
          // May overlap what it produces: copied byte by byte, only from
          // bytes already written.
          if (uint64_t(rel) >= produced) return fail();
          for (uint64_t i = 0; i < length; ++i) target[produced + i] = target[rel + i];
        }
        rel += int64_t(length);
        break;
      }
    }
    produced += length;
  }
  if (pos != footer || vantleui_crc32_compute(target, dst_size) != load_le32(patch + footer + 4)) return fail();
  *out = target;
  *out_size = size_t(dst_size);
  return 1;
}

int rom_patch_apply(const uint8_t* source, size_t source_size, const uint8_t* patch, size_t patch_size,
                    uint8_t** out, size_t* out_size) {
  if (ips_detect_format(patch, patch_size) == 3) return bps_apply(source, source_size, patch, patch_size, out, out_size);
  return ips_apply(source, source_size, patch, patch_size, out, out_size);
}

}  // extern "C"
