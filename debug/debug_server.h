// The TCP debug server on 127.0.0.1: one request line and one JSON reply
// per connection. An I/O thread owns the sockets; every command runs on the
// emulation thread inside debug_server_poll. What the machine and the host
// call is declared in core/hooks/diag_hooks.h and host/frame/frame_calls.h; this header
// adds the reply functions handlers use and the start and status calls.
#pragma once

#include <stdint.h>

#include "debug/debug_request.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts listening on 127.0.0.1 (port > 0 replaces 4370) and the I/O
// thread. Failures are said on stdout and kept for debug_server_get_status.
void debug_server_init(int port);
void debug_server_shutdown(void);
void debug_server_get_status(int* listening, int* port, int* listen_error);
int debug_server_is_connected(void);
uint64_t debug_server_get_tcp_stall_ms(void);
uint32_t debug_server_get_tcp_drops(void);

// Reply output; each does nothing unless a command is running.
void debug_server_send_line(const char* text);
void debug_server_send_fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
void send_ok(int id);
// The message goes out escaped.
void send_err(int id, const char* message);

// Turbo flag of the run control.
int debug_server_turbo_enabled(void);

#ifdef __cplusplus
}

#include <string>
// Test seams: runs one request text through the dispatch as the emulation
// thread would and returns the reply; shortens the wait for a reply (0: the
// server's own wait again).
std::string debug_server_dispatch_for_test(const char* request);
void debug_server_set_reply_timeout_ms_for_test(int ms);
#endif
