// TLS client streams over OpenSSL. A stream is one SSL object on a socket the
// caller owns; certificates are verified (chain and host name or address)
// against the system store, or against the test CA file when one is set.
// The test CA path is the only shared state, behind a mutex.
#include "net/lobby/vnet_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <cstdint>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <mutex>
#include <string>

#include "net/platform/vnet_platform.h"

struct VnetTls {
  SSL_CTX* ctx;
  SSL* ssl;
  int fd;
};

namespace {

std::mutex g_tls_ca_mutex;
std::string g_tls_test_ca;

bool is_ip_literal(const char* host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// Waits for the direction OpenSSL asked for; false on timeout or error.
bool wait_for(int fd, int ssl_error, uint64_t deadline) {
  uint64_t now = vnet_os_monotonic_ms();
  if (now >= deadline) return false;
  pollfd pfd{fd, static_cast<short>(ssl_error == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  int r;
  do {
    r = poll(&pfd, 1, static_cast<int>(deadline - now));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Socket I/O for OpenSSL with MSG_NOSIGNAL: the stock socket BIO writes with
// write(), and a peer that resets the connection would raise SIGPIPE.
int sock_bio_write(BIO* bio, const char* data, int len) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t r;
  do {
    r = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
  return static_cast<int>(r);
}

int sock_bio_read(BIO* bio, char* buf, int cap) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  ssize_t r;
  do {
    r = recv(fd, buf, static_cast<size_t>(cap), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
  return static_cast<int>(r);
}

long sock_bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int sock_bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* sock_bio_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vnet socket");
    if (m) {
      BIO_meth_set_write(m, sock_bio_write);
      BIO_meth_set_read(m, sock_bio_read);
      BIO_meth_set_ctrl(m, sock_bio_ctrl);
      BIO_meth_set_create(m, sock_bio_create);
    }
    return m;
  }();
  return method;
}

}  // namespace

extern "C" {

void vnet_tls_set_test_ca_file(const char* path) {
  std::lock_guard<std::mutex> lock(g_tls_ca_mutex);
  g_tls_test_ca = path ? path : "";
}

VnetTls* vnet_tls_connect(int fd, const char* host, int timeout_ms) {
  if (fd < 0 || !host || !*host) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  std::string ca;
  {
    std::lock_guard<std::mutex> lock(g_tls_ca_mutex);
    ca = g_tls_test_ca;
  }
  int loaded = ca.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, ca.c_str(), nullptr);
  SSL* ssl = loaded == 1 ? SSL_new(ctx) : nullptr;
  if (!ssl) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  BIO* bio = sock_bio_method() ? BIO_new(sock_bio_method()) : nullptr;
  bool ok = bio != nullptr;
  if (ok) {
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);  // the SSL object owns the BIO from here
  }
  if (ok && is_ip_literal(host)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host) == 1;
  } else if (ok) {
    ok = SSL_set_tlsext_host_name(ssl, host) == 1 && SSL_set1_host(ssl, host) == 1;
  }
  uint64_t deadline = vnet_os_monotonic_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  // The handshake runs non-blocking so that a server that accepts and then
  // says nothing cannot hold the caller past the deadline.
  int flags = fcntl(fd, F_GETFL, 0);
  if (ok && (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) ok = false;
  while (ok) {
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) || !wait_for(fd, e, deadline)) ok = false;
  }
  if (flags >= 0) fcntl(fd, F_SETFL, flags);
  if (ok && SSL_get_verify_result(ssl) != X509_V_OK) ok = false;
  if (!ok) {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return new VnetTls{ctx, ssl, fd};
}

long vnet_tls_send(VnetTls* tls, const void* data, size_t len) {
  if (!tls || !data) return -1;
  if (len == 0) return 0;
  size_t written = 0;
  int r = SSL_write_ex(tls->ssl, data, len, &written);
  if (r == 1) return static_cast<long>(written);
  int e = SSL_get_error(tls->ssl, r);
  ERR_clear_error();
  return (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) ? -2 : -1;
}

int vnet_tls_send_all(VnetTls* tls, const void* data, size_t len, int timeout_ms) {
  if (!tls || !data) return -1;
  const char* p = static_cast<const char*>(data);
  uint64_t deadline = vnet_os_monotonic_ms() + static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0);
  size_t sent = 0;
  while (sent < len) {
    // OpenSSL wants a retried write repeated with the same buffer, which
    // holds here: the remaining bytes start where the last call stopped.
    long r = vnet_tls_send(tls, p + sent, len - sent);
    if (r > 0) {
      sent += static_cast<size_t>(r);
    } else if (r == -2) {
      if (!wait_for(tls->fd, SSL_ERROR_WANT_WRITE, deadline)) return -1;
    } else {
      return -1;
    }
  }
  return 0;
}

long vnet_tls_recv(VnetTls* tls, void* buf, size_t cap) {
  if (!tls || !buf || cap == 0) return -1;
  size_t got = 0;
  int r = SSL_read_ex(tls->ssl, buf, cap, &got);
  if (r == 1) return static_cast<long>(got);
  int e = SSL_get_error(tls->ssl, r);
  ERR_clear_error();
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return -2;
  if (e == SSL_ERROR_ZERO_RETURN) return 0;
  return -1;
}

void vnet_tls_free(VnetTls* tls) {
  if (!tls) return;
  SSL_shutdown(tls->ssl);
  SSL_free(tls->ssl);
  SSL_CTX_free(tls->ctx);
  ERR_clear_error();
  delete tls;
}

}  // extern "C"
