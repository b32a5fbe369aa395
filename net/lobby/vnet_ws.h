// WebSocket text frames (RFC 6455) on a connected stream, the handshake's
// accept key, Base64, and the two hashes the lobby and account clients use.
// Stateless: every call works on the caller's socket or buffers only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "disc/psx_sha256.h"

#ifdef __cplusplus
extern "C" {
#endif

// Largest payload a frame written here carries (16-bit length form).
#define VNET_WS_MAX_TEXT 65535u
// Header bytes of the largest masked frame: 2 + 2 length + 4 mask.
#define VNET_WS_MAX_HEADER 8u

// Base64 (standard alphabet, "=" padding) of data[0..n) into out, which must
// hold 4*ceil(n/3)+1 bytes. Returns the text length.
size_t vnet_base64_encode(const void* data, size_t n, char* out);

// key + the RFC 6455 GUID, SHA-1, Base64: 28 characters and a NUL into out
// (at least 29 bytes). 0, or -1 for NULL pointers or a joined text outside
// 1..127 characters.
int vnet_ws_accept_key(const char* client_key, char* out);

// Builds one FIN text frame for text[0..len) into out (len +
// VNET_WS_MAX_HEADER bytes), masked with a fresh random key when `masked`.
// Returns the frame size, or -1 when len exceeds VNET_WS_MAX_TEXT or no
// random key could be had.
long vnet_ws_build_text_frame(const char* text, size_t len, int masked, uint8_t* out);

// Sends one text frame on fd. 0, or -1 with nothing sent for a NULL or
// too-long text. Once a byte has gone out the frame is finished, waiting up
// to one second for the socket to take the rest; failing that -1 (the
// stream is then unusable and the caller must close it).
int vnet_ws_write_text(int fd, const char* text, int masked);

// Reads one frame from fd into buf (capacity cap). Returns the text length
// (zero-terminated in buf), 0 when nothing complete is available or a ping
// was skipped, -1 on error, on a close frame or when the peer closed (both
// set *closed when given), for an unsupported opcode, a 64-bit length or a
// payload that does not fit cap-1.
int vnet_ws_read_text(int fd, char* buf, size_t cap, int* closed);

// SHA-1 of FIPS 180-4.
void vnet_sha1(const void* data, size_t len, uint8_t out[20]);

// SHA-256 of FIPS 180-4, streaming and one-shot.
typedef PsxSha256Ctx VnetSha256Ctx;
void vnet_sha256_init(VnetSha256Ctx* ctx);
void vnet_sha256_update(VnetSha256Ctx* ctx, const void* data, size_t len);
void vnet_sha256_final(VnetSha256Ctx* ctx, uint8_t out[32]);
void vnet_sha256_compute(const void* data, size_t len, uint8_t out[32]);

#ifdef __cplusplus
}
#endif
