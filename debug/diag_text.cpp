// Signal-safe text building and file writing for the run report and the
// freeze dumps (see diag_text.h). No state of its own.
#include "debug/diag_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Counts days from 1 March of year 0, so that a leap day comes last in its year. Day 0 becomes
  // 719468: era 4, day 135080 of the era, year 369, day 306 and mp 10, which gives 1 January; the
  // final step adds the 1 that January and February need to reach 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Fills from the right with leading zeros and writes no NUL. Digits beyond width are lost, so
// callers bound v first.
void put_digits(char* out, unsigned v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

extern "C" {

void diag_text_init(DiagText* t, char* buf, size_t cap) {
  t->buf = buf;
  t->cap = cap;
  t->len = 0;
  if (cap) buf[0] = '\0';
}

int diag_text_put_n(DiagText* t, const char* s, size_t n) {
  // One byte is kept for the NUL: with cap 8 and len 3, four characters fit and five are refused.
  // A cap of 0 is refused before buf is touched.
  if (!t->cap || t->len + n + 1 > t->cap) return 0;
  for (size_t i = 0; i < n; ++i) t->buf[t->len + i] = s[i];
  t->len += n;
  t->buf[t->len] = '\0';
  return 1;
}

int diag_text_put(DiagText* t, const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return diag_text_put_n(t, s, n);
}

int diag_text_u64(DiagText* t, uint64_t v) {
  char tmp[24];
  int i = sizeof tmp;
  // Digits are built backwards from the end of tmp. Testing after the step makes 0 come out as one
  // digit; the longest value has 20.
  do {
    tmp[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  return diag_text_put_n(t, tmp + i, sizeof tmp - static_cast<size_t>(i));
}

int diag_text_i64(DiagText* t, int64_t v) {
  if (v >= 0) return diag_text_u64(t, static_cast<uint64_t>(v));
  char tmp[24];
  // Negating as unsigned covers the lowest int64_t: it gives 9223372036854775808, which a signed
  // negation could not hold.
  uint64_t u = 0 - static_cast<uint64_t>(v);
  int i = sizeof tmp;
  do {
    tmp[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  tmp[--i] = '-';
  return diag_text_put_n(t, tmp + i, sizeof tmp - static_cast<size_t>(i));
}

int diag_text_hex32(DiagText* t, uint32_t v) {
  char tmp[10] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) tmp[2 + i] = kHexUpper[(v >> (28 - 4 * i)) & 0xF];
  return diag_text_put_n(t, tmp, sizeof tmp);
}

int diag_text_hex16(DiagText* t, uint16_t v) {
  char tmp[6] = {'0', 'x'};
  for (int i = 0; i < 4; ++i) tmp[2 + i] = kHexUpper[(v >> (12 - 4 * i)) & 0xF];
  return diag_text_put_n(t, tmp, sizeof tmp);
}

size_t diag_text_hex_bytes(DiagText* t, const uint8_t* p, size_t n) {
  size_t done = 0;
  // Wants room for two digits and the NUL, so a byte is never half written: an empty text with cap
  // 10 takes four bytes.
  while (done < n && t->len + 3 <= t->cap) {
    t->buf[t->len++] = kHexLower[p[done] >> 4];
    t->buf[t->len++] = kHexLower[p[done] & 0xF];
    ++done;
  }
  if (t->cap) t->buf[t->len] = '\0';
  return done;
}

int diag_text_utc(DiagText* t, int64_t epoch) {
  if (epoch < 0) return 0;
  int64_t days = epoch / 86400;
  const unsigned secs = static_cast<unsigned>(epoch % 86400);
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, &y, &m, &d);
  // The year field has four digits; 10000 would come out as 0000.
  if (y > 9999) return 0;
  char tmp[20];
  put_digits(tmp, static_cast<unsigned>(y), 4);
  tmp[4] = '-';
  put_digits(tmp + 5, m, 2);
  tmp[7] = '-';
  put_digits(tmp + 8, d, 2);
  tmp[10] = 'T';
  put_digits(tmp + 11, secs / 3600, 2);
  tmp[13] = ':';
  put_digits(tmp + 14, secs / 60 % 60, 2);
  tmp[16] = ':';
  put_digits(tmp + 17, secs % 60, 2);
  tmp[19] = 'Z';
  return diag_text_put_n(t, tmp, sizeof tmp);
}

int diag_text_escaped(DiagText* t, const char* s, size_t stop_at, int control_blank) {
  const size_t start = t->len;
  size_t out = 0;
  // A null s counts as empty and succeeds. out counts escaped characters, so a quote met at
  // stop_at - 1 ends one past the limit.
  for (; s && *s && out < stop_at; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    char piece[2];
    size_t n = 0;
    if (c == '"' || c == '\\') {
      piece[0] = '\\';
      piece[1] = static_cast<char>(c);
      n = 2;
    } else if (c < 0x20) {
      if (!control_blank) continue;
      piece[0] = ' ';
      n = 1;
    } else {
      piece[0] = static_cast<char>(c);
      n = 1;
    }
    if (!diag_text_put_n(t, piece, n)) {
      // All or nothing: take the partial copy back.
      t->len = start;
      if (t->cap) t->buf[t->len] = '\0';
      return 0;
    }
    out += n;
  }
  return 1;
}

int diag_write_file(const char* path, const char* data, size_t n) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  size_t done = 0;
  // A short write goes on from where it stopped and an interrupted one is tried again; any other
  // error, or a write of 0 bytes, ends the loop with done below n.
  while (done < n) {
    const ssize_t w = write(fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  // close runs after a failed write too, so the descriptor is given back, and its own error also
  // counts as failure.
  const int closed = close(fd) == 0;
  if (done != n || !closed) {
    unlink(path);
    return 0;
  }
  return 1;
}

int diag_write_file_replace(const char* path, const char* tmp, const char* data, size_t n) {
  if (!diag_write_file(tmp, data, n)) return 0;
  if (rename(tmp, path) != 0) {
    unlink(tmp);
    return 0;
  }
  return 1;
}

}  // extern "C"
