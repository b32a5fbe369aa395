// Two peer sessions joined by an in-memory pipe (no sockets, no clock of
// their own), started and running: for tests that need a real session pair
// in-process.
#pragma once

#include <string.h>

#include <deque>
#include <vector>

#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"

namespace tw_test {

struct Link {
  std::deque<std::vector<uint8_t>> q[2];
};
struct End {
  Link* link;
  int me;
};

inline int link_send(void* ctx, const uint8_t* d, size_t n) {
  auto* e = static_cast<End*>(ctx);
  e->link->q[1 - e->me].emplace_back(d, d + n);
  return int(n);
}

inline int link_recv(void* ctx, uint8_t* buf, size_t cap, size_t* len) {
  auto* e = static_cast<End*>(ctx);
  *len = 0;
  auto& q = e->link->q[e->me];
  if (q.empty()) return 0;
  std::vector<uint8_t> d = std::move(q.front());
  q.pop_front();
  if (d.size() > cap) return 0;
  memcpy(buf, d.data(), d.size());
  *len = d.size();
  return 0;
}

inline void pipe_no_sample(uint32_t, VNetInputFrame*, void*) {}
inline void pipe_no_publish(uint32_t, const VNetInputFrame*, int, void*) {}

// A two-seat session at seat `local` with redundancy 3, not started; by
// default one that sends no input and takes none.
inline VNetSession* make_session(uint8_t local, uint8_t delay, uint32_t session_id = 0x5E55,
                                 decltype(VNetSessionCallbacks::sample_local) sample = pipe_no_sample,
                                 decltype(VNetSessionCallbacks::publish) publish = pipe_no_publish) {
  VNetSessionConfig c{};
  c.seats = 2;
  c.local_seat = local;
  c.delay = delay;
  c.redundancy = 3;
  c.session_id = session_id;
  c.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = sample;
  cb.publish = publish;
  return vnet_session_create(&c, &cb);
}

struct SessionPair {
  Link link;
  End end0{&link, 0}, end1{&link, 1};
  VNetSession* s[2] = {nullptr, nullptr};
  ~SessionPair() {
    vnet_session_destroy(s[0]);
    vnet_session_destroy(s[1]);
  }
  bool start(uint8_t delay) {
    s[0] = make_session(0, delay);
    s[1] = make_session(1, delay);
    if (vnet_session_start_pipe(s[0], link_send, link_recv, &end0) != 0) return false;
    if (vnet_session_start_pipe(s[1], link_send, link_recv, &end1) != 0) return false;
    for (int i = 0; i < 50 && !(vnet_session_is_running(s[0]) && vnet_session_is_running(s[1])); i++) pump();
    return vnet_session_is_running(s[0]) && vnet_session_is_running(s[1]);
  }
  void pump() {
    vnet_session_pump(s[0]);
    vnet_session_pump(s[1]);
  }
  // Both sides past any pending commit tick.
  void settle() {
    for (int i = 0; i < 5; i++) pump();
    vnet_session_set_sim_tick(s[0], 1000);
    vnet_session_set_sim_tick(s[1], 1000);
  }
};

}  // namespace tw_test
