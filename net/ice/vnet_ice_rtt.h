// ICE RTT: PING/PONG round trips over an ICE agent whose signals travel
// through the lobby, restarting relay-only once when a TURN server is
// configured and the first attempt has not connected after 3.5 s.
#pragma once

#include <stddef.h>

#include "net/ice/vnet_ice_agent.h"

struct VNetIceRtt;

int vnet_ice_rtt_open(VNetIceRtt** out, const VNetIceConfig* config, VNetSignalSink sink, void* user);
void vnet_ice_rtt_push_signal(VNetIceRtt* r, const VNetSignal* signal);
void vnet_ice_rtt_pump(VNetIceRtt* r);
uint32_t vnet_ice_rtt_state(const VNetIceRtt* r);
int vnet_ice_rtt_ms(const VNetIceRtt* r);
void vnet_ice_rtt_selected_path(const VNetIceRtt* r, char* buffer, size_t size);
void vnet_ice_rtt_close(VNetIceRtt** r);
