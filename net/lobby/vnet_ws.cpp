// WebSocket text frames, the handshake accept key, Base64, and the SHA-1 and
// SHA-256 entry points of the network library. No state: the hashes forward
// to the launcher's SHA-1 and the disc folder's SHA-256.
#include "net/lobby/vnet_ws.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstring>
#include <memory>
#include <new>

#include "launcher/model/sha1.h"
#include "net/platform/vnet_platform.h"

namespace {

const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Indexed by a six-bit value, so the order of the characters is the encoding.
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A frame that has started going out must be finished: a peer reading half a
// header would take the next frame's bytes as this one's payload.
const int kFinishFrameMs = 1000;

// Sends all n bytes or returns -1, possibly after part of them has gone out.
int send_all(int fd, const uint8_t* p, size_t n) {
  size_t sent = 0;
  uint64_t deadline = 0;
  while (sent < n) {
    // Never blocking inside send: the deadline holds for blocking sockets too.
    ssize_t r = send(fd, p + sent, n - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      uint64_t now = vnet_os_monotonic_ms();
      // The clock starts when the socket first refuses data and is not reset by later progress, so
      // the waits share one second.
      if (deadline == 0) deadline = now + kFinishFrameMs;
      if (now >= deadline) return -1;
      pollfd pfd{fd, POLLOUT, 0};
      // The result is not needed: the loop tries send again, and the deadline test above ends it
      // if the socket stays full.
      poll(&pfd, 1, static_cast<int>(deadline - now));
      continue;
    }
    return -1;  // error, or a send that took nothing
  }
  return 0;
}

// Reads exactly n bytes, waiting up to a second for each part that has not
// arrived yet. 0, or -1 (with *closed set when the peer closed).
int recv_exact(int fd, uint8_t* p, size_t n, int* closed) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, p + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      // An orderly close in the middle of a frame is reported apart from other errors.
      if (closed) *closed = 1;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, kFinishFrameMs) <= 0) return -1;
      continue;
    }
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" {

size_t vnet_base64_encode(const void* data, size_t n, char* out) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  size_t o = 0;
  // Takes three bytes as one 24-bit value and emits four characters. Missing bytes count as zero
  // and their characters become '=': the two bytes "Ma" give "TWE=".
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < n) v |= in[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < n ? kB64[v & 63] : '=';
  }
  out[o] = 0;
  return o;
}

int vnet_ws_accept_key(const char* client_key, char* out) {
  if (!client_key || !out) return -1;
  char joined[128];
  size_t klen = strnlen(client_key, sizeof joined);
  size_t total = klen + sizeof kWsGuid - 1;
  // The GUID has 36 characters, so a key may have at most 91. strnlen stops at 128, so an overlong
  // key is refused here before anything is copied.
  if (total < 1 || total > 127) return -1;
  memcpy(joined, client_key, klen);
  // Copies the GUID's terminating zero too; with the longest key that fills joined exactly, 91 +
  // 37 = 128.
  memcpy(joined + klen, kWsGuid, sizeof kWsGuid);
  uint8_t digest[20];
  vnet_sha1(joined, total, digest);
  vnet_base64_encode(digest, sizeof digest, out);
  return 0;
}

long vnet_ws_build_text_frame(const char* text, size_t len, int masked, uint8_t* out) {
  if (!text || !out || len > VNET_WS_MAX_TEXT) return -1;
  size_t h = 0;
  // FIN bit plus opcode 1: a complete text message in a single frame.
  out[h++] = 0x81;
  uint8_t mask_bit = masked ? 0x80 : 0;
  if (len < 126) {
    out[h++] = static_cast<uint8_t>(mask_bit | len);
  } else {
    // The value 126 announces a 16-bit length, high byte first: 300 is sent as 01 2C.
    out[h++] = static_cast<uint8_t>(mask_bit | 126);
    out[h++] = static_cast<uint8_t>(len >> 8);
    out[h++] = static_cast<uint8_t>(len);
  }
  if (!masked) {
    memcpy(out + h, text, len);
    return static_cast<long>(h + len);
  }
  uint8_t key[4];
  if (vnet_os_random_bytes(key, sizeof key) != 0) return -1;
  memcpy(out + h, key, 4);
  h += 4;
  // The four key bytes repeat over the payload. XOR undoes itself, so vnet_ws_read_text unmasks
  // with the same step.
  for (size_t i = 0; i < len; ++i) out[h + i] = static_cast<uint8_t>(text[i]) ^ key[i & 3];
  return static_cast<long>(h + len);
}

int vnet_ws_write_text(int fd, const char* text, int masked) {
  if (!text) return -1;
  size_t len = strlen(text);
  if (len > VNET_WS_MAX_TEXT) return -1;
  // The frame is built completely before sending, so a failed allocation or a missing random key
  // leaves the stream untouched.
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[len + VNET_WS_MAX_HEADER]);
  if (!frame) return -1;
  long n = vnet_ws_build_text_frame(text, len, masked, frame.get());
  if (n < 0) return -1;
  return send_all(fd, frame.get(), static_cast<size_t>(n));
}

int vnet_ws_read_text(int fd, char* buf, size_t cap, int* closed) {
  uint8_t hdr[2];
  ssize_t r;
  do {
    r = recv(fd, hdr, 2, 0);
  } while (r < 0 && errno == EINTR);
  if (r == 0) {
    if (closed) *closed = 1;
    return -1;
  }
  // An empty non-blocking socket is no error at this point, since no byte of a frame has been
  // taken yet.
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
  // Once the first header byte is consumed the rest must follow, or the next call would start in
  // the middle of a frame.
  if (r == 1 && recv_exact(fd, hdr + 1, 1, closed) != 0) return -1;
  int opcode = hdr[0] & 0x0F;
  int masked = (hdr[1] & 0x80) != 0;
  uint64_t len = hdr[1] & 0x7F;
  if (opcode == 8) {
    if (closed) *closed = 1;
    return -1;
  }
  if (opcode != 1 && opcode != 9) return -1;
  if (len == 127) return -1;
  if (len == 126) {
    uint8_t ext[2];
    if (recv_exact(fd, ext, 2, closed) != 0) return -1;
    len = (static_cast<uint64_t>(ext[0]) << 8) | ext[1];
  }
  uint8_t key[4] = {0, 0, 0, 0};
  if (masked && recv_exact(fd, key, 4, closed) != 0) return -1;
  // The ping's payload is read and dropped in pieces, 256 and then 44 bytes for a length of 300,
  // so that the next call starts at a frame header.
  if (opcode == 9) {
    uint8_t skip[256];
    while (len > 0) {
      size_t part = len < sizeof skip ? static_cast<size_t>(len) : sizeof skip;
      if (recv_exact(fd, skip, part, closed) != 0) return -1;
      len -= part;
    }
    return 0;
  }
  // One byte of buf is kept for the terminating zero. The refused payload stays unread, so the
  // stream no longer stands at a frame header after this -1.
  if (!buf || cap == 0 || len + 1 > cap) return -1;
  if (recv_exact(fd, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(len), closed) != 0) return -1;
  if (masked)
    for (size_t i = 0; i < len; ++i) buf[i] = static_cast<char>(buf[i] ^ key[i & 3]);
  buf[len] = 0;
  return static_cast<int>(len);
}

void vnet_sha1(const void* data, size_t len, uint8_t out[20]) { vantleui_sha1_compute(data, len, out); }

// VnetSha256Ctx is a typedef of PsxSha256Ctx, so the context passes through unconverted. A
// streaming hash runs init, then any number of updates, then final.
void vnet_sha256_init(VnetSha256Ctx* ctx) { psx_sha256_init(ctx); }
void vnet_sha256_update(VnetSha256Ctx* ctx, const void* data, size_t len) { psx_sha256_update(ctx, data, len); }
void vnet_sha256_final(VnetSha256Ctx* ctx, uint8_t out[32]) { psx_sha256_final(ctx, out); }
void vnet_sha256_compute(const void* data, size_t len, uint8_t out[32]) { psx_sha256_compute(data, len, out); }

}  // extern "C"
