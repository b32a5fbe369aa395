// TLS client streams over OpenSSL for the lobby and account clients. The
// server's certificate is checked against the system's CA store and the
// name the caller dialled; a test may hand in a CA file of its own instead.
// State: the test CA path (guarded); each stream owns its OpenSSL objects,
// never the socket.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VnetTls VnetTls;

// Runs the client handshake on a connected socket (blocking or not), giving
// up after timeout_ms. `host` is the name (or numeric address) the
// certificate must carry. NULL on any failure; the socket stays open.
VnetTls* vnet_tls_connect(int fd, const char* host, int timeout_ms);

// Bytes sent (>0), -2 when the socket would block, -1 on error.
long vnet_tls_send(VnetTls* tls, const void* data, size_t len);
// Sends everything, waiting up to timeout_ms in all for a full socket. 0 or -1.
int vnet_tls_send_all(VnetTls* tls, const void* data, size_t len, int timeout_ms);
// Bytes read (>0), 0 when the peer closed, -2 when nothing is available
// yet, -1 on error.
long vnet_tls_recv(VnetTls* tls, void* buf, size_t cap);
// Sends the close alert when it can and frees the stream (not the socket).
void vnet_tls_free(VnetTls* tls);

// Tests only: trust exactly the CA certificates in this PEM file instead of
// the system store. NULL or "" returns to the system store.
void vnet_tls_set_test_ca_file(const char* path);

#ifdef __cplusplus
}
#endif
