// A peer session fed arbitrary datagrams over an in-memory pipe. The input
// is a sequence of records: a flag byte, a little-endian u16 length and that
// many bytes. Flag bit 0 rewrites the magic, session id and checksum so the
// datagram reaches the session's rules; bit 1 has the host try to admit
// and advance a tick afterwards; bit 2 starts or finishes a state transfer.
#include <cstring>
#include <deque>
#include <vector>

#include "net/protocol/vnet_protocol.h"
#include "net/session/vnet_session.h"

namespace {

std::deque<std::vector<uint8_t>> g_inbox;
uint64_t g_now;

int pipe_send(void*, const uint8_t*, size_t n) { return int(n); }
int pipe_recv(void*, uint8_t* buf, size_t cap, size_t* len) {
  *len = 0;
  if (g_inbox.empty()) return 0;
  std::vector<uint8_t> d = std::move(g_inbox.front());
  g_inbox.pop_front();
  if (d.size() > cap) return 0;
  if (!d.empty()) memcpy(buf, d.data(), d.size());
  *len = d.size();
  return 0;
}
uint64_t clock_ms(void*) { return g_now; }
void sample(uint32_t tick, VNetInputFrame* f, void*) {
  f->length = 2;
  f->payload[0] = uint8_t(tick);
}
void publish(uint32_t, const VNetInputFrame* frames, int count, void*) {
  for (int i = 0; i < count; i++)
    if (frames[i].length > 32) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_inbox.clear();
  g_now = 1000;
  VNetSessionConfig c{};
  c.seats = 3;
  c.local_seat = uint8_t(size % 3);
  c.delay = 2;
  c.redundancy = 3;
  c.session_id = 0x5E55;
  c.magic = kVNetMagic;
  VNetSessionCallbacks cb{};
  cb.sample_local = sample;
  cb.publish = publish;
  cb.clock = clock_ms;
  VNetSession* s = vnet_session_create(&c, &cb);
  if (!s || vnet_session_start_pipe(s, pipe_send, pipe_recv, nullptr) != 0) return 0;
  static const uint8_t blob[3000] = {1, 2, 3};
  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t flag = data[pos];
    size_t n = size_t(data[pos + 1] | (data[pos + 2] << 8)) % (kVNetMaxDatagram + 1);
    pos += 3;
    if (n > size - pos) n = size - pos;
    std::vector<uint8_t> d(data + pos, data + pos + n);
    pos += n;
    if ((flag & 1) && d.size() >= 14) {
      uint32_t magic = kVNetMagic, sid = 0x5E55;
      memcpy(d.data(), &magic, 4);
      memcpy(d.data() + 6, &sid, 4);
      uint32_t sum = vnet_checksum(d.data(), d.size() - 4);
      memcpy(d.data() + d.size() - 4, &sum, 4);
    }
    g_inbox.push_back(std::move(d));
    g_now += 7;
    vnet_session_pump(s);
    if (flag & 2) {
      uint32_t t = vnet_session_sim_tick(s);
      vnet_session_prepare_local_tip(s, t);
      if (vnet_session_try_admit(s, t)) vnet_session_advance(s);
    }
    if (flag & 4) {
      if (vnet_session_state_take_ready(s, nullptr, nullptr, nullptr, nullptr) || (flag & 8))
        vnet_session_state_finish(s, flag & 16);
      else
        vnet_session_state_begin(s, c.local_seat == 0 ? 2 : 5, 0, blob, sizeof blob);
    }
  }
  VNetSessionStats st;
  vnet_session_get_stats(s, &st);
  vnet_session_destroy(s);
  return 0;
}
