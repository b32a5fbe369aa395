// The bounded cursor that every device's savestate section is written and
// read through: fields packed, little-endian, one after another.
//
// State: a cursor is (current, end, total). A writer with a null current
// pointer only measures: every field adds its size to the total. A field that
// does not fit before end fails, and the cursor stays failed, so one check at
// the end of a walk tells whether every field fitted. Invariant: current never
// passes end; total counts the bytes of the fields that fitted (or, measuring,
// of all fields).
#pragma once

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PstWriter {
  uint8_t* cur;  // null: measure only
  uint8_t* end;
  uint32_t total;
  int failed;
} PstWriter;

typedef struct PstReader {
  const uint8_t* cur;
  const uint8_t* end;
  uint32_t total;
  int failed;
} PstReader;

static inline PstWriter pst_writer(void* buf, uint32_t len) {
  PstWriter w;
  w.cur = (uint8_t*)buf;
  w.end = buf ? (uint8_t*)buf + len : 0;
  w.total = 0;
  w.failed = 0;
  return w;
}

static inline PstReader pst_reader(const void* buf, uint32_t len) {
  PstReader r;
  r.cur = (const uint8_t*)buf;
  r.end = buf ? (const uint8_t*)buf + len : 0;
  r.total = 0;
  r.failed = buf ? 0 : 1;
  return r;
}

// Each returns 1 when the field was written (or measured), 0 when it did not
// fit or the cursor had already failed.
static inline int pst_w_bytes(PstWriter* w, const void* src, uint32_t n) {
  if (w->failed) return 0;
  if (!w->cur) {
    w->total += n;
    return 1;
  }
  if ((uint32_t)(w->end - w->cur) < n) {
    w->failed = 1;
    return 0;
  }
  if (n) memcpy(w->cur, src, n);
  w->cur += n;
  w->total += n;
  return 1;
}

static inline int pst_w_u8(PstWriter* w, uint8_t v) { return pst_w_bytes(w, &v, 1); }
static inline int pst_w_u16(PstWriter* w, uint16_t v) {
  const uint8_t b[2] = {(uint8_t)v, (uint8_t)(v >> 8)};
  return pst_w_bytes(w, b, 2);
}
static inline int pst_w_u32(PstWriter* w, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return pst_w_bytes(w, b, 4);
}
static inline int pst_w_u64(PstWriter* w, uint64_t v) {
  return pst_w_u32(w, (uint32_t)v) & pst_w_u32(w, (uint32_t)(v >> 32));
}

// Each returns 1 when the field was read into *dst, 0 (leaving *dst alone)
// when it did not fit or the cursor had already failed.
static inline int pst_r_bytes(PstReader* r, void* dst, uint32_t n) {
  if (r->failed) return 0;
  if ((uint32_t)(r->end - r->cur) < n) {
    r->failed = 1;
    return 0;
  }
  if (n) memcpy(dst, r->cur, n);
  r->cur += n;
  r->total += n;
  return 1;
}

static inline int pst_r_u8(PstReader* r, uint8_t* dst) { return pst_r_bytes(r, dst, 1); }
static inline int pst_r_u16(PstReader* r, uint16_t* dst) {
  uint8_t b[2];
  if (!pst_r_bytes(r, b, 2)) return 0;
  *dst = (uint16_t)(b[0] | b[1] << 8);
  return 1;
}
static inline int pst_r_u32(PstReader* r, uint32_t* dst) {
  uint8_t b[4];
  if (!pst_r_bytes(r, b, 4)) return 0;
  *dst = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  return 1;
}
static inline int pst_r_u64(PstReader* r, uint64_t* dst) {
  uint32_t lo, hi;
  if (!pst_r_u32(r, &lo) || !pst_r_u32(r, &hi)) return 0;
  *dst = (uint64_t)hi << 32 | lo;
  return 1;
}

#ifdef __cplusplus
}

// One walk for both directions: a device lists its fields once in a template
// over a PstField visitor, and the same list writes, measures and reads.
// Signed fields travel as their unsigned bit pattern.
struct PstOut {
  PstWriter c;
  void u8(uint8_t v) { pst_w_u8(&c, v); }
  void u8(int8_t v) { pst_w_u8(&c, (uint8_t)v); }
  void u16(uint16_t v) { pst_w_u16(&c, v); }
  void u16(int16_t v) { pst_w_u16(&c, (uint16_t)v); }
  void u32(uint32_t v) { pst_w_u32(&c, v); }
  void u32(int32_t v) { pst_w_u32(&c, (uint32_t)v); }
  void u64(uint64_t v) { pst_w_u64(&c, v); }
  void bytes(const void* p, uint32_t n) { pst_w_bytes(&c, p, n); }
  bool ok() const { return !c.failed; }
};

struct PstIn {
  PstReader c;
  void u8(uint8_t& v) { pst_r_u8(&c, &v); }
  void u8(int8_t& v) {
    uint8_t t;
    if (pst_r_u8(&c, &t)) v = (int8_t)t;
  }
  void u16(uint16_t& v) { pst_r_u16(&c, &v); }
  void u16(int16_t& v) {
    uint16_t t;
    if (pst_r_u16(&c, &t)) v = (int16_t)t;
  }
  void u32(uint32_t& v) { pst_r_u32(&c, &v); }
  void u32(int32_t& v) {
    uint32_t t;
    if (pst_r_u32(&c, &t)) v = (int32_t)t;
  }
  void u64(uint64_t& v) { pst_r_u64(&c, &v); }
  void bytes(void* p, uint32_t n) { pst_r_bytes(&c, p, n); }
  bool ok() const { return !c.failed; }
};
#endif
