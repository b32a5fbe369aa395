// The LAN lobby's wire: message formats and parsers, the lobby socket and the
// per-seat peer addresses. State: the socket (-1 closed) and the eight peer
// entries. Invariants: every formatted message is cut at its buffer size less
// one; parsers read only the bytes they were given (terminated text) and
// never past a terminator; a closed socket sends nothing.
#include "netplay/table/zu_np_lan_wire.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "netplay/lobby/psx_lobby_client.h"

// Turns the lobby's record into newline-separated text datagrams and back, and owns the one UDP
// socket they leave by. JOIN and UPDATE texts grow through append, which carries a running length;
// received bodies are cut in place by zu_np_lan_take_line, so parsed pointers live inside the
// caller's buffer. zu_np_lan_udp_ensure has to succeed before a send can go out. UPDATE formatting
// takes names and ids from the passed record but BIOS and card flags from the global seat tables.
int g_lnch_lan_udp = -1;
sockaddr_in g_lnch_lan_peers[8];
bool g_lnch_lan_peer_ok[8];

namespace {

int clampi(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Appends to buf (size bytes) at *len; the cut keeps *len at most size-1.
void append(char* buf, int size, int* len, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
void append(char* buf, int size, int* len, const char* fmt, ...) {
  if (*len < 0 || *len >= size - 1) return;
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the text would have had. With size 448, *len 440 and 20 bytes to
  // add, 7 are written plus the terminator, and 460 is brought back to 447.
  int n = vsnprintf(buf + *len, static_cast<size_t>(size - *len), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  *len = *len + n >= size ? size - 1 : *len + n;
}

bool header_lines(char** p, char* h[], int count) {
  for (int i = 0; i < count; ++i)
    if (!(h[i] = zu_np_lan_take_line(p))) return false;
  return true;
}

// Applies the four common UPDATE header lines.
void apply_header(char* const h[4], ZuLanLobbyState* st) {
  // The count comes first because the host slot is checked against it. Its range of 2 to 8 also
  // keeps the parsers' seat loops inside the eight-entry arrays.
  long n = strtol(h[0], nullptr, 10);
  st->slot_count = static_cast<int32_t>(n > 8 ? 8 : n < 2 ? 2 : n);
  st->started = strtol(h[2], nullptr, 10) != 0;
  // Through the unsigned cast one comparison refuses negative slots too: "-1" becomes 4294967295
  // and falls back to slot 0.
  const uint32_t hs = static_cast<uint32_t>(strtol(h[1], nullptr, 10));
  st->host_slot = hs < static_cast<uint32_t>(st->slot_count) ? static_cast<int32_t>(hs) : 0;
  const uint32_t session = static_cast<uint32_t>(strtoul(h[3], nullptr, 10));
  st->session_id = session ? session : 1;
  for (int i = 0; i < 8; ++i) {
    st->slot_names[i].clear();
    st->slot_ids[i].clear();
  }
}

}  // namespace

// strchr needs terminated text. Given "A\nB" the first call returns "A" and leaves *p at "B"; the
// next finds no LF and returns null, and the caller can still read "B" through *p.
char* zu_np_lan_take_line(char** p) {
  char* s = *p;
  char* lf = strchr(s, '\n');
  if (!lf) return nullptr;
  *lf = 0;
  *p = lf + 1;
  return s;
}

// An open socket is kept whatever the arguments ask, so going from an unbound to a bound one takes
// a zu_np_lan_udp_close first. The global is set after the last step that can fail, so a later
// call can try again.
bool zu_np_lan_udp_ensure(bool bind_port, int port) {
  if (g_lnch_lan_udp >= 0) return true;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  int fl = fcntl(fd, F_GETFL, 0);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    close(fd);
    return false;
  }
  if (bind_port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return false;
    }
  }
  g_lnch_lan_udp = fd;
  return true;
}

void zu_np_lan_udp_close(void) {
  if (g_lnch_lan_udp >= 0) close(g_lnch_lan_udp);
  g_lnch_lan_udp = -1;
  for (bool& ok : g_lnch_lan_peer_ok) ok = false;
}

// The socket does not block: a send the system cannot take at once returns false and is not
// repeated here. True means handed to the system, not delivered.
bool zu_np_lan_udp_sendto(const sockaddr_in& to, const char* text) {
  if (g_lnch_lan_udp < 0 || !text) return false;
  const size_t n = strlen(text);
  return sendto(g_lnch_lan_udp, text, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(n);
}

// A missing, non-numeric or out-of-range port becomes 7777: "host:8000" gives 8000, "host:70000"
// gives 7777.
int zu_np_lan_endpoint_port(const std::string& endpoint) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos) return 7777;
  const long p = strtol(endpoint.c_str() + colon + 1, nullptr, 10);
  return p >= 1 && p <= 65535 ? static_cast<int>(p) : 7777;
}

bool zu_np_lan_endpoint_host(const std::string& endpoint, char* out) {
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon > 63) return false;
  memcpy(out, endpoint.data(), colon);
  out[colon] = 0;
  return true;
}

bool zu_np_lan_host_address(sockaddr_in* out) {
  char host[64];
  if (!zu_np_lan_endpoint_host(g_lnch_lan_endpoint, host)) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return false;
  a.sin_port = htons(static_cast<uint16_t>(zu_np_lan_endpoint_port(g_lnch_lan_endpoint)));
  *out = a;
  return true;
}

// Refuses unless the local player is a guest joined over UDP; a guest that shares the host's state
// file gets false. The address is worked out anew on each call from g_lnch_lan_endpoint.
bool zu_np_lan_send_to_host(const char* text) {
  if (!g_lnch_joined_lan || !g_lnch_remote_lan || g_lnch_lan_udp < 0) return false;
  sockaddr_in host;
  if (!zu_np_lan_host_address(&host)) return false;
  return zu_np_lan_udp_sendto(host, text);
}

void zu_np_lan_send_memcard_offer_to_host(void) {
  char buf[192];
  snprintf(buf, sizeof buf, "KELB5 MEMCARD\n%s\n%d\n%d\n", zu_np_lan_local_player_id(),
           g_lnch_memcard_offer.has_card ? 1 : 0, g_lnch_memcard_offer.share ? 1 : 0);
  zu_np_lan_send_to_host(buf);
}

void zu_np_lan_send_chat_to_peers(const char* id, const char* name, const char* text) {
  if (g_lnch_lan_udp < 0) return;
  char buf[448];
  snprintf(buf, sizeof buf, "KELB5 CHAT\n%s\n%s\n%s\n", id ? id : "", name ? name : "", text ? text : "");
  for (int i = 0; i < 8; ++i)
    if (g_lnch_lan_peer_ok[i]) zu_np_lan_udp_sendto(g_lnch_lan_peers[i], buf);
}

// Line breaks turn into spaces because LF separates fields in the datagrams; other bytes below 32,
// tabs included, are dropped. Output stops at 255 bytes plus the terminator, and null input gives
// an empty text.
void zu_np_chat_sanitize(const char* in, char* out) {
  int n = 0;
  if (in) {
    // Read as unsigned, bytes from 128 up pass the test against 32, so UTF-8 text survives; as
    // signed char they would be negative and vanish.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p && n < 255; ++p) {
      if (*p == '\n' || *p == '\r')
        out[n++] = ' ';
      else if (*p >= 32)
        out[n++] = static_cast<char>(*p);
    }
  }
  out[n] = 0;
}

int zu_np_lan_format_beacon(char* buf, const ZuLanLobbyState& lobby) {
  int members = 0;
  const int seats = lobby.slot_count < 8 ? lobby.slot_count : 8;
  for (int i = 0; i < seats; ++i)
    if (!lobby.slot_names[i].empty()) ++members;
  const int n = snprintf(buf, 768, "KELB1 BEACON\n%s\n%s\n%s\n%d\n%d\n%d\n%u\n%d\n%d\n%d\n",
                         lobby.lobby_name.empty() ? "LAN Lobby" : lobby.lobby_name.c_str(),
                         lobby.game.empty() ? "PSX" : lobby.game.c_str(), lobby.endpoint.c_str(), members,
                         lobby.slot_count < 2 ? 2 : lobby.slot_count, lobby.password.empty() ? 0 : 1,
                         lobby.session_id ? lobby.session_id : 1u, clampi(g_lnch_lobby_input_delay, 2, 20),
                         clampi(g_lnch_lobby_input_prediction, 2, 16), g_lnch_rollback ? 1 : 0);
  return n < 0 ? n : n > 767 ? 767 : n;
}

void zu_np_append_lan_bios_join(char* buf, int* len) {
  zu_np_refresh_bios_offer(nullptr);
  const PsxLobbyBiosOffer* o = psx_lobby_bios_offer();
  // 447 is the last index of the 448-byte JOIN buffer. From length 440 the 13-byte default tail
  // would reach 453 and is held at 447, after which append adds no card lines.
  if (*len < 0 || *len >= 447) return;
  int n;
  if (!o || !o->valid)
    n = snprintf(buf + *len, static_cast<size_t>(448 - *len), "openbios\n1\n0\n");
  else
    n = snprintf(buf + *len, static_cast<size_t>(448 - *len), "%s\n%d\n%d\n",
                 o->prefer_openbios ? "openbios" : "scph1001", o->can_openbios ? 1 : 0, o->can_scph1001 ? 1 : 0);
  if (n > 0) *len = *len + n > 447 ? 447 : *len + n;
  if (*len >= 1 && *len <= 447) append(buf, 448, len, "%d\n%d\n", g_lnch_memcard_offer.has_card ? 1 : 0,
                                       g_lnch_memcard_offer.share ? 1 : 0);
}

int zu_np_lan_format_join(char* buf, const char* password) {
  const char* name = psx_lobby_display_name();
  int len = 0;
  append(buf, 448, &len, "KELB3 JOIN\n%s\n%s\n%s\n", zu_np_lan_local_player_id(), name && name[0] ? name : "Player",
         password ? password : "");
  zu_np_append_lan_bios_join(buf, &len);
  return len;
}

int zu_np_lan_format_update(int gen, const ZuLanLobbyState& st, char* buf) {
  const int size = gen == 3 ? 1536 : gen == 4 ? 2048 : 2304;
  // A seat is started at or below this length, which leaves 129, 161 or 177 bytes for it by
  // generation: for generation 5, 2304 - 2127 = 177, or 176 characters and the terminator.
  const int bound = gen == 3 ? 1407 : gen == 4 ? 1887 : 2127;
  int len = 0;
  buf[0] = 0;
  append(buf, size, &len, "KELB%d UPDATE\n%d\n%d\n%d\n%u\n", gen, st.slot_count, st.host_slot, st.started ? 1 : 0,
         st.session_id ? st.session_id : 1u);
  if (gen == 5) append(buf, size, &len, "%d\n", g_lnch_guest_memcard ? 1 : 0);
  const int seats = st.slot_count < 8 ? st.slot_count : 8;
  for (int i = 0; i < seats; ++i) {
    // Stopping here leaves fewer seats than the header's slot_count, and the generation 3 to 5
    // parsers then return -1 for the missing lines.
    if (len < 1 || len > bound) break;
    append(buf, size, &len, "%s\n%s\n", st.slot_ids[i].c_str(), st.slot_names[i].c_str());
    if (gen >= 4) {
      const ZuLanSlotBios& b = g_lnch_lan_slot_bios[i];
      append(buf, size, &len, "%d\n%d\n%d\n%d\n", b.known, b.prefer_openbios, b.can_openbios, b.can_scph1001);
    }
    if (gen == 5) {
      const ZuLanSlotMemcard& m = g_lnch_lan_slot_memcard[i];
      append(buf, size, &len, "%d\n%d\n%d\n", m.known, m.has_card, m.share);
    }
  }
  return len;
}

int zu_np_lan_parse_kelb2_update(char* body, ZuLanLobbyState* st) {
  char* p = body;
  char* h[4];
  if (!header_lines(&p, h, 4)) return -1;
  apply_header(h, st);
  // This generation carries no ids, so they stay empty as apply_header left them.
  for (int i = 0; i < st->slot_count; ++i) {
    char* name = zu_np_lan_take_line(&p);
    if (!name) {
      st->slot_names[i] = p;  // the last name may lack its LF
      break;
    }
    st->slot_names[i] = name;
  }
  zu_np_lan_sync_legacy_names(*st);
  return 0;
}

int zu_np_lan_parse_kelb3_update(char* body, ZuLanLobbyState* st) {
  char* p = body;
  char* h[4];
  if (!header_lines(&p, h, 4)) return -1;
  apply_header(h, st);
  for (int i = 0; i < st->slot_count; ++i) {
    char* id = zu_np_lan_take_line(&p);
    // By now the header and earlier seats are already in *st, so on -1 the caller must discard it.
    if (!id) return -1;
    st->slot_ids[i] = id;
    char* name = zu_np_lan_take_line(&p);
    if (!name) {
      st->slot_names[i] = p;
      // With p at the end, the next seat's id is missing and the parse fails, so just the final
      // seat's name may lack its LF.
      p += strlen(p);
      continue;
    }
    st->slot_names[i] = name;
  }
  zu_np_lan_sync_legacy_names(*st);
  return 0;
}

int zu_np_lan_parse_kelb45_update(int gen, char* body, ZuLanLobbyState* st, ZuLanUpdateTables* t) {
  for (int i = 0; i < 8; ++i) {
    t->bios[i] = ZuLanSlotBios{0, 1, 1, 0};
    t->card[i] = ZuLanSlotMemcard{};
  }
  t->guest_memcard = 0;
  char* p = body;
  char* h[5];
  const int header = gen == 5 ? 5 : 4;
  if (!header_lines(&p, h, header)) return -1;
  apply_header(h, st);
  if (gen == 5) t->guest_memcard = strtol(h[4], nullptr, 10) != 0 ? 1 : 0;
  const int numbers = gen == 5 ? 7 : 4;
  for (int i = 0; i < st->slot_count; ++i) {
    char* id = zu_np_lan_take_line(&p);
    char* name = id ? zu_np_lan_take_line(&p) : nullptr;
    if (!name) return -1;
    long v[7];
    for (int k = 0; k < numbers; ++k) {
      char* line = zu_np_lan_take_line(&p);
      if (!line) return -1;
      v[k] = strtol(line, nullptr, 10);
    }
    st->slot_ids[i] = id;
    st->slot_names[i] = name;
    // Raw flags; the receiver stores known entries through the one seat rule.
    if (v[0]) t->bios[i] = ZuLanSlotBios{1, v[1] ? 1 : 0, v[2] ? 1 : 0, v[3] ? 1 : 0};
    // v[4] to v[6] are filled for generation 5 alone, so the generation test has to come first.
    if (gen == 5 && v[4]) t->card[i] = ZuLanSlotMemcard{1, v[5] ? 1 : 0, v[6] ? 1 : 0};
  }
  zu_np_lan_sync_legacy_names(*st);
  return 0;
}
