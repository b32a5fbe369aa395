// Platform layer of the network library: thin wrappers over POSIX UDP
// sockets, clocks, sleeps and random bytes, plus host:port parsing and IPv4
// resolution. IPv4 only. No state is kept between calls; every function is
// reentrant.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

void vnet_os_startup();
int vnet_os_socket_valid(int fd);
int vnet_os_socket_create_dgram();
void vnet_os_socket_destroy(int* fd);
void vnet_os_setsockopt_reuseaddr(int fd, int on);
void vnet_os_setsockopt_broadcast(int fd, int on);
void vnet_os_setsockopt_recvbuf(int fd, int bytes);
int vnet_os_bind(int fd, const sockaddr_in* addr);
int vnet_os_set_nonblocking(int fd);
// Bytes received, or -1 with *would_block set when the error was EAGAIN.
int vnet_os_recvfrom(int fd, void* buffer, size_t size, sockaddr_in* from, int* would_block);
int vnet_os_sendto(int fd, const void* data, size_t length, const sockaddr_in* to);
// Up to count datagrams in one call, each into its own buffer of cap bytes
// (longer ones are cut): how many arrived (lengths and sources filled), or
// -1 with *would_block set when nothing was there. count is at most 64.
int vnet_os_recv_batch(int fd, uint8_t* const* buffers, size_t cap, int count, int* lengths, sockaddr_in* from,
                       int* would_block);
// count datagrams, each to its own address, in as few calls as the kernel
// allows; one that fails is skipped like a failed sendto. count is at most 64.
void vnet_os_send_batch(int fd, const uint8_t* const* data, const int* lengths, const sockaddr_in* to, int count);
uint64_t vnet_os_wall_ms();
uint64_t vnet_os_monotonic_ms();
void vnet_os_sleep_micros(uint32_t us);
// 1 when readable (or in error or hang-up), 0 on timeout, -1 on a bad fd or
// a poll error. A negative timeout counts as 0.
int vnet_os_poll_recv(int fd, int timeout_ms);
int vnet_os_last_error();
int vnet_os_random_bytes(void* buffer, size_t n);

// "host:port" split at the last colon: an empty host gives "0.0.0.0"; the
// port is 0..65535 in decimal digits with nothing after them. 0 or -1.
int vnet_os_parse_hostport(const char* text, char* host, size_t host_cap, uint16_t* port);
// IPv4 address with the port in network order; 0, or non-zero on failure.
// An empty host, "0.0.0.0" or a dotted address needs no lookup.
int vnet_os_resolve_sockaddr(const char* host, uint16_t port, sockaddr_in* out);
