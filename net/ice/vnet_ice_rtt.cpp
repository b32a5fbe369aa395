// ICE RTT: one ICE agent, the last round trip (-1 while none), the next PING
// time, the current attempt's start, a relay-restarted flag and the selected
// path text ("pending" until a pair is selected). PING is
// "VNETIR1\nPING\n<monotonic ms>\n"; PONG echoes the third line.
#include "net/ice/vnet_ice_rtt.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "net/platform/vnet_platform.h"
#include "net/link/vnet_rtt_probe.h"

// Measures round-trip time over one ICE agent by sending its own clock reading to the peer and
// subtracting it when the peer echoes it back, so the two clocks need not agree. After opening,
// the owner has to call the pump repeatedly: polling, the single relay-only restart, answering the
// peer and pinging all happen there. The RTT and path getters report what the last pump left in
// the struct, while the state getter asks the agent directly.
struct VNetIceRtt {
  VNetIceAgent* agent;
  int rtt_ms;
  uint64_t next_ping_ms;
  uint64_t attempt_start_ms;
  bool relay_restarted;
  char path[16];
};

namespace {

const char kMagic[] = "VNETIR1";

void set_path(VNetIceRtt* r, const char* p) { snprintf(r->path, sizeof r->path, "%s", p); }

bool connected(uint32_t state) { return state == 3 || state == 4; }

}  // namespace

int vnet_ice_rtt_open(VNetIceRtt** out, const VNetIceConfig* config, VNetSignalSink sink, void* user) {
  if (!out || !config) return -1;
  *out = nullptr;
  auto* r = new (std::nothrow) VNetIceRtt();
  if (!r) return -1;
  r->agent = vnet_ice_agent_create(config, sink, user);
  if (!r->agent || vnet_ice_agent_start_gathering(r->agent) != 0) {
    vnet_ice_agent_destroy(r->agent);
    delete r;
    return -1;
  }
  r->rtt_ms = -1;
  set_path(r, "pending");
  r->attempt_start_ms = vnet_os_monotonic_ms();
  *out = r;
  return 0;
}

void vnet_ice_rtt_push_signal(VNetIceRtt* r, const VNetSignal* signal) {
  if (r) vnet_ice_agent_push_signal(r->agent, signal);
}

void vnet_ice_rtt_pump(VNetIceRtt* r) {
  if (!r || !r->agent) return;
  vnet_ice_agent_poll(r->agent);
  uint32_t state = vnet_ice_agent_state(r->agent);
  uint64_t now = vnet_os_monotonic_ms();
  // Once relay_restarted is set this branch is not entered again, so the second attempt has no
  // 3500 ms limit.
  if (!r->relay_restarted && !vnet_ice_agent_is_force_relay(r->agent) && vnet_ice_agent_has_turn(r->agent)) {
    if (!connected(state)) {
      if (state == 5) {
        set_path(r, "failed");
        return;
      }
      if (now - r->attempt_start_ms < 3500) return;
      // Set before the call, so a restart that fails is not tried again on the next pump.
      r->relay_restarted = true;
      if (vnet_ice_agent_restart_force_relay(r->agent) == 0) {
        r->attempt_start_ms = now;
        r->rtt_ms = -1;
        set_path(r, "pending");
      }
      vnet_ice_agent_poll(r->agent);
      state = vnet_ice_agent_state(r->agent);
      if (!connected(state)) {
        if (state == 5) set_path(r, "failed");
        return;
      }
    }
  } else if (!connected(state)) {
    if (state == 5) set_path(r, "failed");
    return;
  }
  char path[16];
  vnet_ice_agent_selected_info(r->agent, path, sizeof path, nullptr, 0, nullptr, 0);
  if (path[0]) set_path(r, path);
  for (;;) {
    char buf[2048];
    size_t n = 0;
    if (vnet_ice_agent_recv(r->agent, buf, sizeof buf, &n) != 0) break;
    if (n < 1 || n > 159) continue;
    char third[256];
    int kind = vnet_rtt_parse(kMagic, buf, int(n), third, sizeof third);
    if (kind == 1) {
      char pong[128];
      int m = snprintf(pong, sizeof pong, "%s\nPONG\n%s\n", kMagic, third);
      // snprintf returns the full length even when it cuts, so this bound also keeps a truncated
      // PONG from being sent.
      if (m > 0 && m <= 95) vnet_ice_agent_send(r->agent, pong, size_t(m));
    } else if (kind == 2 && third[0] && strspn(third, "0123456789") == strlen(third)) {
      uint64_t t = strtoull(third, nullptr, 10);
      // An echo later than now is ignored because the unsigned subtraction would wrap. With now
      // 10500 and t 10380 the result is 120; anything above 60000 is stored as 60000.
      if (t <= now) r->rtt_ms = int(now - t > 60000 ? 60000 : now - t);
    }
  }
  if (now >= r->next_ping_ms) {
    char ping[64];
    int m = snprintf(ping, sizeof ping, "%s\nPING\n%llu\n", kMagic, static_cast<unsigned long long>(now));
    // The timer moves only after a complete send, so a failed PING is retried on the next pump.
    if (vnet_ice_agent_send(r->agent, ping, size_t(m)) == m) r->next_ping_ms = now + 2000;
  }
}

uint32_t vnet_ice_rtt_state(const VNetIceRtt* r) { return r ? vnet_ice_agent_state(r->agent) : 0; }
int vnet_ice_rtt_ms(const VNetIceRtt* r) { return r ? r->rtt_ms : -1; }

void vnet_ice_rtt_selected_path(const VNetIceRtt* r, char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  snprintf(buffer, size, "%s", !r ? "none" : r->path[0] ? r->path : "pending");
}

void vnet_ice_rtt_close(VNetIceRtt** r) {
  if (!r || !*r) return;
  vnet_ice_agent_destroy((*r)->agent);
  delete *r;
  *r = nullptr;
}
