// Text building for reports written from signal handlers: decimal, hex and
// UTC time formatted by hand into a caller's fixed buffer, and whole-buffer
// writes with open/write/close. Nothing here allocates, locks or touches
// stdio, so every function is safe to call from a signal handler.
//
// A DiagText never writes past cap - 1 and always keeps its text
// NUL-terminated. Each append is all or nothing: a piece that does not fit
// (with its NUL) leaves the text unchanged, except hex runs of guest bytes,
// which stop where the buffer ends.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DiagText {
  char* buf;
  size_t cap;  // bytes of buf, the NUL included
  size_t len;
} DiagText;

void diag_text_init(DiagText* t, char* buf, size_t cap);
// Returns 1 when the piece was appended.
int diag_text_put(DiagText* t, const char* s);
int diag_text_put_n(DiagText* t, const char* s, size_t n);
int diag_text_u64(DiagText* t, uint64_t v);
int diag_text_i64(DiagText* t, int64_t v);
// "0x%08X" and "0x%04X".
int diag_text_hex32(DiagText* t, uint32_t v);
int diag_text_hex16(DiagText* t, uint16_t v);
// Two lower-case digits per byte; stops where the buffer ends. Returns the
// number of bytes written out.
size_t diag_text_hex_bytes(DiagText* t, const uint8_t* p, size_t n);
// seconds since 1970 as "%Y-%m-%dT%H:%M:%SZ"; 0 for a time before 1970.
int diag_text_utc(DiagText* t, int64_t epoch);
// Copies s with '"' and '\' escaped; characters below 0x20 are dropped
// (control_blank 0) or become a blank (1). Stops before a character once
// the escaped copy holds stop_at bytes or more.
int diag_text_escaped(DiagText* t, const char* s, size_t stop_at, int control_blank);

// Writes n bytes to path (created or truncated, mode 0644) with
// open/write/close. Returns 1 when every byte was written and the file
// closed cleanly; on a failed write the partial file is removed.
int diag_write_file(const char* path, const char* data, size_t n);
// The same through tmp (a file in path's folder), renamed over path only
// when every byte was written: a failed write leaves path as it was.
int diag_write_file_replace(const char* path, const char* tmp, const char* data, size_t n);

#ifdef __cplusplus
}
#endif
