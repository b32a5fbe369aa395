// Local UDP port probing and endpoint texts ("host:port") for the lobby
// component: a port is free when a throw-away IPv4 UDP socket binds to
// 0.0.0.0 on it. No state; safe on any thread; nothing is printed.
#pragma once

#include <stddef.h>

extern "C" {

// 1 when a UDP socket binds to 0.0.0.0:port; 0 otherwise (ports outside
// 1..65535 without trying).
int launcher_udp_port_available(unsigned port);
// The first free port from start (7777 when start is outside 1..65535)
// within span ports (32 for span <= 0), never past 65535; -1 for none.
long launcher_udp_find_free_port(unsigned start, int span);
// "0.0.0.0:<port>" with the first free port of 7778..7809 into out: 0, or
// -1 when none is free, out is null, capacity is under 16 or the text is cut.
int launcher_udp_prepare_guest_bind(char* out, size_t capacity);
// The port after the endpoint's last ':' when it reads as 1..65535, else
// 7777.
int launcher_endpoint_port(const char* endpoint);
// Rewrites endpoint as "<host>:<port>" (host: the text before the last ':',
// or the whole text without one, at most 63 characters; "0.0.0.0" when
// empty). 0, or -1 when refused or cut.
int launcher_endpoint_set_port(char* endpoint, size_t capacity, unsigned port);

}  // extern "C"
