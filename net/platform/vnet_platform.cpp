// Platform layer of the network library (see vnet_platform.h): POSIX
// sockets, clocks and /dev/urandom. No state of its own.
#include "net/platform/vnet_platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

void vnet_os_startup() {}

int vnet_os_socket_valid(int fd) { return fd >= 0 ? 1 : 0; }

// SOCK_CLOEXEC keeps the descriptor from leaking into programs started with exec.
int vnet_os_socket_create_dgram() { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

// Storing -1 makes a second call harmless; otherwise it could close an unrelated descriptor that
// had been given the same number.
void vnet_os_socket_destroy(int* fd) {
  if (!fd || *fd < 0) return;
  close(*fd);
  *fd = -1;
}

void vnet_os_setsockopt_reuseaddr(int fd, int on) {
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

void vnet_os_setsockopt_broadcast(int fd, int on) {
  (void)setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
}

void vnet_os_setsockopt_recvbuf(int fd, int bytes) {
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

int vnet_os_bind(int fd, const sockaddr_in* addr) {
  if (fd < 0 || !addr) return -1;
  return bind(fd, reinterpret_cast<const sockaddr*>(addr), sizeof *addr) == 0 ? 0 : -1;
}

// Reads the current flags first, so that setting O_NONBLOCK does not clear the others.
int vnet_os_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

// A result of 0 is an empty datagram, not an end of stream. A datagram longer than size is cut
// without notice, and from is written only on success.
int vnet_os_recvfrom(int fd, void* buffer, size_t size, sockaddr_in* from, int* would_block) {
  if (would_block) *would_block = 0;
  sockaddr_in src{};
  socklen_t slen = sizeof src;
  ssize_t n = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&src), &slen);
  if (n < 0) {
    if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = 1;
    return -1;
  }
  if (from) *from = src;
  return int(n);
}

int vnet_os_sendto(int fd, const void* data, size_t length, const sockaddr_in* to) {
  if (fd < 0 || !to) return -1;
  ssize_t n = sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
  return n < 0 ? -1 : int(n);
}

int vnet_os_recv_batch(int fd, uint8_t* const* buffers, size_t cap, int count, int* lengths, sockaddr_in* from,
                       int* would_block) {
  if (would_block) *would_block = 0;
  // The limit is the size of the stack arrays below. This failure leaves *would_block at 0, so the
  // caller can tell it from an empty socket.
  if (fd < 0 || count <= 0 || count > 64) return -1;
  mmsghdr msgs[64];
  iovec iov[64];
  // Zeroing leaves the control-data pointers null and the flags clear in the headers that are
  // used.
  memset(msgs, 0, sizeof(mmsghdr) * size_t(count));
  for (int i = 0; i < count; i++) {
    iov[i] = {buffers[i], cap};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes each source address straight into the caller's array, so from needs count
    // elements.
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
  }
  // MSG_DONTWAIT keeps the call from blocking even on a blocking socket.
  int n = recvmmsg(fd, msgs, unsigned(count), MSG_DONTWAIT, nullptr);
  if (n < 0) {
    if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = 1;
    return -1;
  }
  // Entries of lengths from n on keep their old values.
  for (int i = 0; i < n; i++) lengths[i] = int(msgs[i].msg_len);
  return n;
}

void vnet_os_send_batch(int fd, const uint8_t* const* data, const int* lengths, const sockaddr_in* to, int count) {
  if (fd < 0 || count <= 0 || count > 64) return;
  mmsghdr msgs[64];
  iovec iov[64];
  memset(msgs, 0, sizeof(mmsghdr) * size_t(count));
  for (int i = 0; i < count; i++) {
    // iovec has no const form; sending only reads the data.
    iov[i] = {const_cast<uint8_t*>(data[i]), size_t(lengths[i])};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&to[i]);
    msgs[i].msg_hdr.msg_namelen = sizeof to[i];
  }
  // sendmmsg stops at a failing datagram and reports the error only when that one is first. With
  // five datagrams and the third failing, it returns 2, then -1, which skips the third, then sends
  // the last two. The index grows on every pass, so the loop ends.
  for (int i = 0; i < count;) {
    int n = sendmmsg(fd, msgs + i, unsigned(count - i), 0);
    i += n > 0 ? n : 1;  // the first unsent one failed: drop it as sendto would
  }
}

// Fractions of a millisecond are dropped: 12 s and 345678901 ns give 12345. A failed clock read
// gives 0.
static uint64_t read_clock_ms(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return 0;
  return uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
}

uint64_t vnet_os_wall_ms() { return read_clock_ms(CLOCK_REALTIME); }
// Suited to measuring intervals, since setting the system time does not make it jump as it can the
// wall clock. Its origin is arbitrary, so values from two hosts cannot be compared.
uint64_t vnet_os_monotonic_ms() { return read_clock_ms(CLOCK_MONOTONIC); }

void vnet_os_sleep_micros(uint32_t us) {
  if (us) usleep(us);
}

int vnet_os_poll_recv(int fd, int timeout_ms) {
  if (fd < 0) return -1;
  // poll would take a negative timeout as waiting forever.
  if (timeout_ms < 0) timeout_ms = 0;
  pollfd p{fd, POLLIN, 0};
  int r = poll(&p, 1, timeout_ms);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // An error or hang-up counts as readable so that the caller goes on to receive and picks up the
  // error there.
  return (p.revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

// errno belongs to the calling thread and later calls may overwrite it, so read it straight after
// the failure.
int vnet_os_last_error() { return errno; }

// Loops because read may return fewer bytes than asked for. On failure the buffer may be partly
// filled and must not be used.
int vnet_os_random_bytes(void* buffer, size_t n) {
  if (!buffer && n) return -1;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0) {
      // A signal arrived before any data did; the read is simply repeated.
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    // An end of file would otherwise keep the loop running without progress.
    if (r == 0) {
      close(fd);
      return -1;
    }
    got += size_t(r);
  }
  close(fd);
  return 0;
}

int vnet_os_parse_hostport(const char* text, char* host, size_t host_cap, uint16_t* port) {
  if (!text) return -1;
  const char* colon = strrchr(text, ':');
  if (!colon) return -1;
  const char* digits = colon + 1;
  if (!*digits) return -1;
  uint32_t value = 0;
  for (const char* p = digits; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + uint32_t(*p - '0');
    // Checking after each digit also prevents overflow: value is at most 65535 before the next
    // multiplication by 10.
    if (value > 65535) return -1;
  }
  if (host) {
    size_t n = size_t(colon - text);
    if (n == 0) {
      // sizeof counts the terminator, so 8 bytes are needed.
      if (host_cap < sizeof "0.0.0.0") return -1;
      memcpy(host, "0.0.0.0", sizeof "0.0.0.0");
    } else {
      // With n equal to host_cap there would be no room for the terminator.
      if (n >= host_cap) return -1;
      memcpy(host, text, n);
      host[n] = 0;
    }
  }
  if (port) *port = uint16_t(value);
  return 0;
}

// out is cleared and partly filled even when the lookup fails, so only a result of 0 makes it
// usable. A host name goes through getaddrinfo, which can block on DNS.
int vnet_os_resolve_sockaddr(const char* host, uint16_t port, sockaddr_in* out) {
  if (!out) return -1;
  memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  if (!host || !*host || strcmp(host, "0.0.0.0") == 0) {
    out->sin_addr.s_addr = htonl(INADDR_ANY);
    return 0;
  }
  in_addr a{};
  if (inet_pton(AF_INET, host, &a) == 1) {
    out->sin_addr = a;
    return 0;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  char service[8];
  snprintf(service, sizeof service, "%u", unsigned(port));
  addrinfo* res = nullptr;
  if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return -1;
  int rc = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The length is checked before a whole sockaddr_in is copied; the first IPv4 result wins.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      memcpy(out, ai->ai_addr, sizeof *out);
      out->sin_port = htons(port);
      rc = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return rc;
}
