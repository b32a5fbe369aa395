// The netplay driver against a bare peer session on 127.0.0.1, as the
// driver's loopback tests set the two up: the driver's configuration between
// two free addresses, the peer at the other seat started on the LAN
// transport towards the driver, and the peer's answer to the card probe.
#pragma once

#include <stdio.h>

#include <string>
#include <utility>

#include "net/session/vnet_session.h"
#include "netplay/session/psx_netplay.h"
#include "tests/net/session_pipe.h"
#include "tests/support/net_fixtures.h"

namespace bare_peer {

// The driver's address (first) and the peer's.
using Addresses = std::pair<std::string, std::string>;

// The driver's defaults, enabled, bound to the first address and aimed at
// the second.
inline PsxNetplayConfig driver_config(const Addresses& at) {
  PsxNetplayConfig c;
  psx_netplay_config_defaults(&c);
  c.enabled = 1;
  snprintf(c.bind, sizeof c.bind, "%s", at.first.c_str());
  snprintf(c.peer, sizeof c.peer, "%s", at.second.c_str());
  return c;
}

// A bare session at `seat` (session 1) with the driver's delay, started on
// the LAN transport from the second address to the first; null when it
// cannot be made or started.
inline VNetSession* start_peer(const Addresses& at, uint8_t seat, uint8_t delay,
                               decltype(VNetSessionCallbacks::sample_local) sample,
                               decltype(VNetSessionCallbacks::publish) publish) {
  VNetSession* peer = tw_test::make_session(seat, delay, 1, sample, publish);
  if (peer && vnet_session_start_lan(peer, at.second.c_str(), at.first.c_str()) != 0) {
    vnet_session_destroy(peer);
    return nullptr;
  }
  return peer;
}

// The bare peer holds the same cards as the driver: it answers the card
// probe with a match (a probe in flight holds the first tick back).
inline void answer_card_probe(VNetSession* peer) {
  uint8_t kind = 0;
  if (vnet_session_state_probe_pending(peer, &kind, nullptr, nullptr, nullptr) && kind == 2)
    vnet_session_state_probe_reply(peer, 1);
}

}  // namespace bare_peer
