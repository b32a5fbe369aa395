// The lobby client's lowest part: the one lobby record g_lc (connection,
// identity, lists, room), the socket and TLS byte layer under it, the send
// queue, the record's resets, the clock, and the readers of the seat table
// (seat numbering, members by id, per-seat latency). It owns the internal
// header psx_lobby_client_state.h the other parts include.
//
// State: g_lc.
//
// Invariants:
// - Only the caller's thread touches g_lc.
// - The send queue holds at most kSendSlots texts, each shorter than one
//   slot; a text that leaves it is written as a whole frame or the
//   connection is dropped (lobby_disconnect_internal, the one call this part
//   makes upward).
// - A reset keeps the identity (display name, game, version, disc
//   fingerprint) and leaves fd at -1, seat latencies at -1 and the match
//   capabilities at their defaults.
// - A seat's latency entry only grows until the next reset.
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "net/platform/vnet_platform.h"
#include "net/lobby/vnet_tls.h"
#include "net/lobby/vnet_ws.h"
#include "netplay/lobby/psx_lobby_client_state.h"

namespace lobby_client {

PsxLobbyClient g_lc = [] {
  PsxLobbyClient c{};
  c.fd = -1;
  memcpy(c.game_version, kDefaultVersion, sizeof kDefaultVersion);
  return c;
}();

void copy_cut(char* dst, size_t cap, const char* src) {
  if (!dst || cap == 0) return;
  if (!src) src = "";
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// ----------------------------------------------------------- transport ----

const int kFrameFinishMs = 1000;

int lc_set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

// >0 bytes, 0 end of stream, -2 would block, -1 error.
long lc_recv(void* buf, size_t cap) {
  if (g_lc.tls) return vnet_tls_recv(g_lc.tls, buf, cap);
  ssize_t r;
  do {
    r = recv(g_lc.fd, buf, cap, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? -2 : -1;
  return r;
}

int lc_write_text(const char* text) {
  if (!g_lc.tls) return vnet_ws_write_text(g_lc.fd, text, 1);
  size_t len = strlen(text);
  if (len > VNET_WS_MAX_TEXT) return -1;
  std::unique_ptr<uint8_t[]> frame(new (std::nothrow) uint8_t[len + VNET_WS_MAX_HEADER]);
  if (!frame) return -1;
  long n = vnet_ws_build_text_frame(text, len, 1, frame.get());
  if (n < 0) return -1;
  return vnet_tls_send_all(g_lc.tls, frame.get(), static_cast<size_t>(n), kFrameFinishMs);
}

void lc_close_transport() {
  if (g_lc.tls) {
    vnet_tls_free(g_lc.tls);
    g_lc.tls = nullptr;
  }
  if (g_lc.fd >= 0 && g_lc.fd != kScratchFd) close(g_lc.fd);
  g_lc.fd = -1;
}

void seat_latency_reset() {
  for (int& v : g_lc.seat_latency_ms) v = -1;
}

void caps_reset(PsxLobbyMatchCaps* caps) {
  *caps = PsxLobbyMatchCaps{};
  caps->aspect_num = 4;
  caps->aspect_den = 3;
  caps->input_delay = 2;
  caps->input_prediction = 4;
  caps->guest_memcard = 1;
}

void lobby_client_reset_keep_identity() {
  char name[64], game[64], version[32], fp[65];
  memcpy(name, g_lc.display_name, sizeof name);
  memcpy(game, g_lc.game_name, sizeof game);
  memcpy(version, g_lc.game_version, sizeof version);
  memcpy(fp, g_lc.disc_fp, sizeof fp);
  // The record is large; clear it in place rather than through a temporary.
  memset(static_cast<void*>(&g_lc), 0, sizeof g_lc);
  memcpy(g_lc.display_name, name, sizeof name);
  memcpy(g_lc.game_name, game, sizeof game);
  memcpy(g_lc.game_version, version, sizeof version);
  if (!g_lc.game_version[0]) copy_str(g_lc.game_version, kDefaultVersion);
  memcpy(g_lc.disc_fp, fp, sizeof fp);
  g_lc.fd = -1;
  seat_latency_reset();
  caps_reset(&g_lc.caps);
}

// Appends a text to the send queue. -1 when it does not fit a slot or eight
// texts are already waiting (the text is dropped).
int queue_send(const char* text) {
  if (!text) return -1;
  size_t len = strlen(text);
  if (len >= kSendSlotSize) return -1;
  if (g_lc.send_count >= kSendSlots) return -1;
  memcpy(g_lc.send_queue[g_lc.send_count], text, len + 1);
  g_lc.send_count++;
  return 0;
}

// Writes every waiting text as one frame each. A write that fails leaves the
// stream unusable, so the connection is dropped. 0, or -1 after a failure.
int flush_queue() {
  if (!g_lc.ws_open || g_lc.fd < 0) return 0;
  int count = g_lc.send_count;
  g_lc.send_count = 0;
  for (int i = 0; i < count; ++i) {
    if (lc_write_text(g_lc.send_queue[i]) != 0) {
      lobby_disconnect_internal();
      return -1;
    }
  }
  return 0;
}

// The sending pattern of the public senders: queue, then flush when open.
int queue_and_flush(const char* text) {
  int queued = queue_send(text);
  int flushed = flush_queue();
  if (queued != 0) return -1;
  return flushed;
}

uint64_t now_ms() { return vnet_os_monotonic_ms(); }

// ---------------------------------------------------------------- seats ----

bool is_local_player(const char* player_id) {
  return g_lc.player_id[0] && strcmp(g_lc.player_id, player_id) == 0;
}

const PsxLobbyMember* member_by_id(const char* player_id) {
  if (!player_id[0]) return nullptr;
  for (int i = 0; i < g_lc.member_count; ++i)
    if (strcmp(g_lc.members[i].player_id, player_id) == 0) return &g_lc.members[i];
  return nullptr;
}

int spectator_base() { return g_lc.join.spectator_slot_base > 0 ? g_lc.join.spectator_slot_base : 64; }

bool is_spectator_seat(int seat) {
  int base = spectator_base();
  return seat >= base && seat <= base + 3;
}

bool is_player_seat(int seat) { return seat >= 0 && seat <= 7; }

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

int psx_lobby_connected(void) { return g_lc.tcp_connected && g_lc.fd >= 0; }

int psx_lobby_ws_open(void) { return g_lc.ws_open && g_lc.fd >= 0; }

// Index into seat_latency_ms, or -1 for a seat that has none.
static int latency_index(int seat) {
  if (is_player_seat(seat)) return seat;
  if (is_spectator_seat(seat)) return 8 + seat - spectator_base();
  return -1;
}

int psx_lobby_member_latency_ms(int seat) {
  int idx = latency_index(seat);
  if (idx < 0) return -1;
  if (g_lc.in_lobby && seat == g_lc.join.local_slot) return -1;
  return g_lc.seat_latency_ms[idx];
}

void psx_lobby_note_seat_latency(int seat, int ms) {
  int idx = latency_index(seat);
  if (idx < 0) return;
  int v = ms > 0 ? ms : 0;
  if (g_lc.seat_latency_ms[idx] < v) g_lc.seat_latency_ms[idx] = v;
}

}  // extern "C"
