// ICE agent: one connectivity agent (libnice underneath, invisible outside
// vnet_ice_agent.cpp) that gathers candidates through STUN and TURN, trades
// descriptions and candidates with the remote peer as signalling records,
// can keep itself to relay candidates and can restart itself relay-only.
// The library's callbacks run on the agent's own GLib thread and only fill
// the queues below under the agent mutex; everything else runs on the
// owner's thread. vnet_ice_state.cpp holds the pure rules (state names, SDP
// stripping, address class, the relay-fallback decision).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct VNetIceConfig {
  const char* stun_host;  // empty or null: no STUN server
  uint16_t stun_port;     // 0: 3478
  const char* turn_host;  // empty or null: no TURN server
  uint16_t turn_port;     // 0: 3478
  const char* turn_user;
  const char* turn_password;
  const char* bind_address;  // empty or null: any
  uint16_t local_port;       // 0: any
  uint8_t offerer;           // gather at once (else wait for the remote description)
  uint8_t force_relay;       // relay candidates only
};

enum : uint32_t {
  VNET_SIGNAL_LOCAL_DESCRIPTION = 1,
  VNET_SIGNAL_REMOTE_DESCRIPTION = 2,
  VNET_SIGNAL_LOCAL_CANDIDATE = 3,
  VNET_SIGNAL_REMOTE_CANDIDATE = 4,
  VNET_SIGNAL_END_OF_CANDIDATES = 5,
  VNET_SIGNAL_ROLE = 6,
};

struct VNetSignal {
  uint32_t type;
  uint8_t flag;
  char text[2048];
};

typedef void (*VNetSignalSink)(const VNetSignal* signal, void* user);

struct VNetIceAgent;

VNetIceAgent* vnet_ice_agent_create(const VNetIceConfig* config, VNetSignalSink sink, void* user);
void vnet_ice_agent_destroy(VNetIceAgent* agent);
int vnet_ice_agent_start_gathering(VNetIceAgent* agent);
void vnet_ice_agent_poll(VNetIceAgent* agent);
void vnet_ice_agent_push_signal(VNetIceAgent* agent, const VNetSignal* signal);
int vnet_ice_agent_send(VNetIceAgent* agent, const void* data, size_t length);
int vnet_ice_agent_recv(VNetIceAgent* agent, void* buffer, size_t capacity, size_t* length);
uint32_t vnet_ice_agent_state(const VNetIceAgent* agent);
int vnet_ice_agent_has_turn(const VNetIceAgent* agent);
int vnet_ice_agent_is_force_relay(const VNetIceAgent* agent);
int vnet_ice_agent_relay_fallback_done(const VNetIceAgent* agent);
void vnet_ice_agent_mark_relay_fallback_done(VNetIceAgent* agent);
int vnet_ice_agent_remote_only_private(const VNetIceAgent* agent);
int vnet_ice_agent_restart_force_relay(VNetIceAgent* agent);
void vnet_ice_agent_selected_info(VNetIceAgent* agent, char* type, size_t type_size, char* local_addr,
                                  size_t local_size, char* remote_addr, size_t remote_size);

// Pure rules (vnet_ice_state.cpp).
const char* vnet_ice_state_name(uint32_t state);
// Keeps only relay candidate lines; every kept line ends with LF. 0, or -1
// when the output would exceed 4095 characters.
int vnet_ice_strip_non_relay(const char* sdp, char* out, size_t capacity);
// Connection address of a candidate line: 1 public IPv4, 0 private or
// reserved IPv4, -1 not a dotted IPv4 address (a host name, or missing).
int vnet_ice_candidate_address_class(const char* candidate);
// The candidate's type ("relay", "srflx", "prflx", "host") or "unknown".
const char* vnet_ice_candidate_type(const char* candidate);

// The relay-fallback switches, read from the environment.
struct VNetIceFallbackLimits {
  bool disabled;
  uint64_t stall_ms, private_ms, dead_ms;
};
VNetIceFallbackLimits vnet_ice_fallback_limits_from_env();

// What the session knows when it decides on a relay fallback.
struct VNetIceFallbackInput {
  uint32_t state;             // agent state
  uint64_t now_ms, start_ms;  // ICE start (0: unknown)
  uint64_t completed_ms;      // first "completed" (0: not yet)
  bool peer_heard;            // a peer message was ever accepted
  bool remote_only_private;
  const char* path;  // selected path type ("" when unknown)
};
// 0 stay, 1 fall back after a stall (or failure or a silent pair), 2 fall
// back early because every remote candidate so far is private.
int vnet_ice_fallback_decide(const VNetIceFallbackLimits& limits, const VNetIceFallbackInput& in);
