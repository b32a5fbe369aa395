// Pure rules of the ICE agent: state names, relay-only SDP stripping, the
// address class of a candidate, and the relay-fallback decision the session
// pump applies while a match has not started. No state of its own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "net/ice/vnet_ice_agent.h"

// Names agent states, filters and classifies candidate text, and decides when a session should
// leave its current path for a relay. For that decision the caller combines limits read from the
// environment with its own times and agent state; the answer is only a code, and acting on it is
// left to the caller.
const char* vnet_ice_state_name(uint32_t state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "gathering";
    case 2: return "connecting";
    case 3: return "connected";
    case 4: return "completed";
    case 5: return "failed";
    default: return "unknown";
  }
}

namespace {

bool is_candidate_line(const char* p, size_t n) {
  while (n > 0 && (*p == ' ' || *p == '\t')) {
    p++;
    n--;
  }
  auto starts = [&](const char* w) {
    size_t k = strlen(w);
    return n >= k && memcmp(p, w, k) == 0;
  };
  return starts("a=candidate:") || starts("candidate:");
}

bool contains(const char* p, size_t n, const char* w) {
  size_t k = strlen(w);
  // Written as i + k <= n because n - k would wrap for a piece shorter than the word.
  for (size_t i = 0; i + k <= n; i++)
    if (memcmp(p + i, w, k) == 0) return true;
  return false;
}

}  // namespace

int vnet_ice_strip_non_relay(const char* sdp, char* out, size_t capacity) {
  if (!sdp || !out || capacity == 0) return -1;
  size_t used = 0;
  const char* p = sdp;
  for (;;) {
    size_t n = strcspn(p, "\r\n");
    bool drop = is_candidate_line(p, n) && !contains(p, n, " typ relay");
    // An empty piece between CR and LF (or at the very end) is no line.
    if (!drop && n > 0) {
      // The first test counts the LF, the second also the final terminator: "v=0" takes 4
      // characters and needs a capacity of 5. The terminator is written only at the end, so the
      // output must not be read after -1.
      if (used + n + 1 > 4095 || used + n + 2 > capacity) return -1;
      memcpy(out + used, p, n);
      used += n;
      out[used++] = '\n';
    }
    p += n;
    if (*p == 0) break;
    p++;
  }
  out[used] = 0;
  return 0;
}

const char* vnet_ice_candidate_type(const char* c) {
  if (!c) return "unknown";
  if (strstr(c, " typ relay")) return "relay";
  if (strstr(c, " typ srflx")) return "srflx";
  if (strstr(c, " typ prflx")) return "prflx";
  if (strstr(c, " typ host")) return "host";
  return "unknown";
}

int vnet_ice_candidate_address_class(const char* c) {
  if (!c) return -1;
  if (strncmp(c, "a=", 2) == 0) c += 2;
  if (strncmp(c, "candidate:", 10) == 0) c += 10;
  // Fields: foundation, component, transport, priority, address.
  char field[64] = {0};
  for (int i = 0; i < 5; i++) {
    c += strspn(c, " \t");
    size_t n = strcspn(c, " \t");
    if (n == 0) return -1;
    if (i == 4) {
      if (n >= sizeof field) return -1;
      memcpy(field, c, n);
    }
    c += n;
  }
  unsigned part[4];
  int pos = 0;
  const char* q = field;
  for (int i = 0; i < 4; i++) {
    if (*q < '0' || *q > '9') return -1;
    unsigned v = 0;
    int digits = 0;
    while (*q >= '0' && *q <= '9') {
      v = v * 10 + unsigned(*q - '0');
      // Three digits at most keep v at 999 or below, so it cannot overflow before the 255 check.
      if (++digits > 3) return -1;
      q++;
    }
    if (v > 255) return -1;
    part[pos++] = v;
    if (i < 3) {
      if (*q != '.') return -1;
      q++;
    }
  }
  if (*q != 0) return -1;
  if (part[0] == 10 || part[0] == 127) return 0;
  if (part[0] == 169 && part[1] == 254) return 0;
  if (part[0] == 172 && part[1] >= 16 && part[1] <= 31) return 0;
  if (part[0] == 192 && part[1] == 168) return 0;
  return 1;
}

namespace {

uint64_t env_ms(const char* name, uint64_t def, uint64_t lo, uint64_t hi) {
  const char* v = getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  unsigned long long x = strtoull(v, &end, 10);
  // A bad value is replaced by the default, not clamped: a stall of "1500" is below 2000 and gives
  // 5000. "-1" wraps to a huge number in strtoull and fails the upper bound.
  if (end == v || *end != 0 || x < lo || x > hi) return def;
  return x;
}

}  // namespace

VNetIceFallbackLimits vnet_ice_fallback_limits_from_env() {
  VNetIceFallbackLimits l{};
  const char* off = getenv("VNET_ICE_NO_RELAY_FALLBACK");
  l.disabled = off && *off && *off != '0';
  l.stall_ms = env_ms("VNET_ICE_RELAY_FALLBACK_MS", 5000, 2000, 60000);
  l.private_ms = env_ms("VNET_ICE_RELAY_PRIVATE_MS", 2500, 1000, 30000);
  l.dead_ms = env_ms("VNET_ICE_RELAY_DEAD_MS", 6000, 2000, 30000);
  return l;
}

int vnet_ice_fallback_decide(const VNetIceFallbackLimits& l, const VNetIceFallbackInput& in) {
  if (l.disabled) return 0;
  uint64_t early = l.private_ms < l.stall_ms ? l.private_ms : l.stall_ms;
  // An unknown start gives 0, so neither timer below can fire.
  uint64_t elapsed = in.start_ms && in.now_ms > in.start_ms ? in.now_ms - in.start_ms : 0;
  if (in.state == 5) return 1;
  if (in.state == 3 || in.state == 4) {
    const char* path = in.path ? in.path : "";
    bool known = *path && strcmp(path, "unknown") != 0;
    // A connected pair counts as silent only if no peer message ever came, dead_ms has passed
    // since completion, and the path is known and not already a relay.
    if (!in.peer_heard && in.completed_ms && in.now_ms >= in.completed_ms &&
        in.now_ms - in.completed_ms >= l.dead_ms && known && strcmp(path, "relay") != 0)
      return 1;
    return 0;
  }
  // Tested before the plain stall, so all-private candidates still give 2 after stall_ms has
  // passed as well.
  if (in.remote_only_private && elapsed >= early) return 2;
  if (elapsed >= l.stall_ms) return 1;
  return 0;
}
