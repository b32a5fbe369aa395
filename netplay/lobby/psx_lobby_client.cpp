// Online lobby client: the connection and the pump. It opens the one
// connection to the lobby server (a connect worker thread resolves,
// connects, speaks TLS for wss:// and sends the WebSocket upgrade), checks
// the upgrade answer, reads the server's frames within a per-call budget,
// hands each text to the dispatcher that routes it to the parts below, runs
// the services of each pump, and holds the test entry points. The parts it
// calls are listed in psx_lobby_client_state.h.
//
// State: the connect worker's hand-over globals, the upgrade clock and the
// dispatcher's test count; the connection's fields live in g_lc.
//
// Invariants:
// - Only the caller's thread touches g_lc. The connect worker works on its
//   own copy of host, port, path and scheme and publishes fd, TLS stream,
//   key and result through the worker globals, `done` last; the caller reads
//   them only after seeing `done` and joining the thread.
// - A result counts only when its generation equals g_connect_gen when it is
//   taken; connect and disconnect both advance the generation.
// - Server text is untrusted: every read is bounded by the buffer it lives
//   in, and the JSON reader never treats string contents as keys or braces.
// - A text that leaves the send queue is written as a whole frame or the
//   connection is dropped.
#include "netplay/lobby/psx_lobby_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "net/platform/vnet_platform.h"
#include "net/lobby/vnet_tls.h"
#include "net/lobby/vnet_ws.h"
#include "netplay/lobby/psx_lobby_client_state.h"

#ifndef PSX_LOBBY_DEFAULT_HOST
#define PSX_LOBBY_DEFAULT_HOST "127.0.0.1"
#endif

namespace lobby_client {

const int kDefaultPort = 8765;
const int kConnectWaitMs = 3000;
// The per-call limits of the frame pump, and how long an accepted connection
// may leave the upgrade unanswered.
const int kPumpFrames = 64;
const size_t kPumpBytes = 65536;
const int kUpgradeWaitMs = 5000;

// Connect worker hand-over.
static pthread_t g_connect_thread;
static bool g_connect_thread_valid = false;
static std::atomic<int> g_connect_gen{0};
static std::atomic<int> g_connect_cancel{0};
static int g_connect_worker_fd = -1;
static int g_connect_worker_rc = -1;
static int g_connect_worker_gen = 0;
static VnetTls* g_connect_worker_tls = nullptr;
static char g_connect_worker_key[32];
static std::atomic<int> g_connect_worker_done{0};
static bool g_lc_tcp_connecting = false;
// When the TCP connection was taken over and the upgrade request went out.
static uint64_t g_upgrade_since_ms = 0;

// Texts the dispatcher took since the test entry point last asked.
static int g_test_handled_count = 0;

struct WorkerArgs {
  int gen;
  int port;
  int tls;
  char host[128];
  char path[128];
};

static int next_gen(int g) {
  int n = g + 1;
  return n == 0 ? 1 : n;
}

// ---------------------------------------------------- welcome and errors ----

static void handle_welcome(const char* json) {
  json_get_str(json, "player_id", g_lc.player_id, sizeof g_lc.player_id);
  am_reset_connection();
  queue_hello();
  printf("psx_lobby: hello as \"%s\" for game \"%s\"\n", g_lc.display_name,
         g_lc.game_name[0] ? g_lc.game_name : "(none)");
  fflush(stdout);
  queue_list_request();
  if (psx_lobby_connected()) {
    if (queue_send("{\"op\":\"get_turn_credentials\"}") == 0) g_lc.turn_pending = 1;
  }
}

static void handle_error(const char* json) {
  if (automatch_handle_error(json)) return;
  json_get_str(json, "code", g_lc.join.last_error, sizeof g_lc.join.last_error);
  static const char* const kLobbyCodes[] = {"bad_password",    "full",         "gone",          "already_in_lobby",
                                            "lobby_limit",     "version_mismatch", "game_mismatch", "disc_mismatch"};
  bool lobby_code = false;
  for (const char* c : kLobbyCodes) lobby_code = lobby_code || strcmp(c, g_lc.join.last_error) == 0;
  if (!g_lc.in_lobby || lobby_code) g_lc.join.valid = 0;
}

static void handle_server_json(const char* text) {
  g_test_handled_count++;
  char op[32] = "";
  json_get_str(text, "op", op, sizeof op);
  if (strcmp(op, "welcome") == 0) {
    handle_welcome(text);
  } else if (strcmp(op, "turn_credentials") == 0) {
    handle_turn_credentials(text);
  } else if (strcmp(op, "lobby_list") == 0) {
    handle_lobby_list(text);
  } else if (strcmp(op, "created") == 0) {
    handle_created(text);
  } else if (strcmp(op, "joined") == 0) {
    g_am.room = g_am.state == 2 || g_am.state == 3 ? 1 : 0;
    am_reset_match();
    g_am.state = 0;
    handle_joined(text);
  } else if (strcmp(op, "lobby_update") == 0) {
    handle_lobby_update(text);
  } else if (strcmp(op, "launch") == 0) {
    handle_launch(text);
  } else if (strcmp(op, "seat_swap_ask") == 0) {
    g_lc.swap_incoming = 1;
    json_get_str(text, "asker_player_id", g_lc.swap_asker_id, sizeof g_lc.swap_asker_id);
    json_get_str(text, "asker_name", g_lc.swap_asker_name, sizeof g_lc.swap_asker_name);
    g_lc.swap_from_slot = json_get_int(text, "from_slot", -1);
  } else if (strcmp(op, "seat_swap_result") == 0) {
    g_lc.swap_outgoing = json_get_bool(text, "accept", 0) ? 2 : -1;
  } else if (strcmp(op, "server_chat") == 0) {
    handle_chat(text, true);
  } else if (strcmp(op, "chat") == 0) {
    handle_chat(text, false);
  } else if (strcmp(op, "signal") == 0) {
    handle_signal(text);
  } else if (automatch_handle_op(op, text)) {
  } else if (strcmp(op, "error") == 0) {
    handle_error(text);
  } else if (strcmp(op, "lobby_closed") == 0 || strcmp(op, "left") == 0 || strcmp(op, "kicked") == 0) {
    am_reset_match();
    g_am.state = 0;
    g_am.room = 0;
    lobby_end();
  }
  // Any other op (host_endpoint_ok among them) is ignored.
}

// ---------------------------------------------------------- frames ----

// Parses the complete frames at the front of frame_buf. A server never
// masks its frames and the buffer cannot hold a 64-bit length, so either
// means the stream is not what it should be: the connection is dropped.
// Handles the complete frames in frame_buf, at most *budget of them (each
// one taken off the budget); the rest wait for the next call.
static void drain_ws_pending(int* budget = nullptr) {
  std::unique_ptr<char[]> text;
  while (g_lc.frame_len >= 2 && g_lc.fd >= 0 && (!budget || *budget > 0)) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(g_lc.frame_buf);
    int opcode = b[0] & 0x0F;
    uint8_t code = b[1] & 0x7F;
    if ((b[1] & 0x80) || code == 127) {
      lobby_disconnect_internal();
      return;
    }
    size_t header = 2;
    size_t len = code;
    if (code == 126) {
      if (g_lc.frame_len < 4) return;
      header = 4;
      len = (static_cast<size_t>(b[2]) << 8) | b[3];
    }
    if (header + len > kRecvBuf) {  // can never fit the buffer
      lobby_disconnect_internal();
      return;
    }
    if (g_lc.frame_len < header + len) return;
    if (budget) --*budget;
    if (opcode == 1 && len <= kRecvBuf - 2) {
      if (!text) text.reset(new (std::nothrow) char[kRecvBuf]);
      if (!text) return;
      memcpy(text.get(), g_lc.frame_buf + header, len);
      text[len] = 0;
      // Remove the frame first: the handler may send, and a failed send
      // resets the buffer.
      memmove(g_lc.frame_buf, g_lc.frame_buf + header + len, g_lc.frame_len - header - len);
      g_lc.frame_len -= header + len;
      handle_server_json(text.get());
      continue;
    }
    memmove(g_lc.frame_buf, g_lc.frame_buf + header + len, g_lc.frame_len - header - len);
    g_lc.frame_len -= header + len;
    if (opcode == 8) {
      lobby_disconnect_internal();
      return;
    }
  }
}

// -------------------------------------------------------------- connect ----

// Splits a URL. -1 for a port outside 1..65535, a port that is not a
// number, or a blank or control character anywhere.
static int parse_url(const char* url, char* host, size_t host_cap, int* port, char* path, size_t path_cap, int* tls) {
  if (!url) url = "";
  *tls = 0;
  // The host and path go into the upgrade request's lines: a blank or a
  // control character would let the URL add headers of its own.
  for (const char* c = url; *c; ++c)
    if (static_cast<unsigned char>(*c) <= 0x20 || *c == 0x7F) return -1;
  if (strncmp(url, "ws://", 5) == 0) {
    url += 5;
  } else if (strncmp(url, "wss://", 6) == 0) {
    url += 6;
    *tls = 1;
  }
  char authority[192];
  const char* slash = strchr(url, '/');
  size_t alen = slash ? static_cast<size_t>(slash - url) : strlen(url);
  if (alen > sizeof authority - 1) alen = sizeof authority - 1;
  memcpy(authority, url, alen);
  authority[alen] = 0;
  const char* p = slash ? slash : "/";
  char colon_host[192];
  int default_port = *tls ? 443 : kDefaultPort;
  int prt = default_port;
  const char* last_colon = strrchr(authority, ':');
  if (!last_colon || strchr(authority, ']')) {
    copy_str(colon_host, authority);
  } else {
    size_t hl = static_cast<size_t>(last_colon - authority);
    memcpy(colon_host, authority, hl);
    colon_host[hl] = 0;
    const char* digits = last_colon + 1;
    if (!*digits) return -1;
    long v = 0;
    for (const char* d = digits; *d; ++d) {
      if (!isdigit(static_cast<unsigned char>(*d))) return -1;
      v = v * 10 + (*d - '0');
      if (v > 65535) return -1;
    }
    if (v < 1) return -1;
    prt = static_cast<int>(v);
  }
  copy_cut(host, host_cap, colon_host);
  copy_cut(path, path_cap, p);
  *port = prt;
  return 0;
}

static int lobby_tcp_connect(const WorkerArgs* a) {
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", a->port);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(a->host, port_text, &hints, &res) != 0) return -2;
  if (!res) return -3;
  int fd = -1;
  for (addrinfo* ai = res; ai && !g_connect_cancel.load(); ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) continue;
    lc_set_nonblocking(s, true);
    int r = connect(s, ai->ai_addr, ai->ai_addrlen);
    bool ok = r == 0;
    if (!ok && (errno == EINPROGRESS || errno == EAGAIN)) {
      pollfd pfd{s, POLLOUT, 0};
      int pr;
      do {
        pr = poll(&pfd, 1, kConnectWaitMs);
      } while (pr < 0 && errno == EINTR);
      int err = 0;
      socklen_t elen = sizeof err;
      ok = pr > 0 && getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
    if (ok) {
      fd = s;
      break;
    }
    close(s);
  }
  freeaddrinfo(res);
  if (fd < 0) return -3;
  lc_set_nonblocking(fd, false);
  return fd;
}

static bool worker_current(int gen) { return !g_connect_cancel.load() && gen == g_connect_gen.load(); }

static void* lobby_connect_worker(void* arg) {
  std::unique_ptr<WorkerArgs> a(static_cast<WorkerArgs*>(arg));
  int fd = lobby_tcp_connect(a.get());
  int rc = 0;
  VnetTls* tls = nullptr;
  char key_text[32] = "";
  if (fd < 0) {
    rc = worker_current(a->gen) ? fd : -1;
    fd = -1;
  } else if (!worker_current(a->gen)) {
    close(fd);
    fd = -1;
    rc = -1;
  } else {
    if (a->tls) {
      tls = vnet_tls_connect(fd, a->host, kConnectWaitMs);
      if (!tls) rc = -4;
    }
    uint8_t key[16];
    if (rc == 0 && vnet_os_random_bytes(key, sizeof key) != 0) rc = -4;
    if (rc == 0) {
      vnet_base64_encode(key, sizeof key, key_text);
      char req[512];
      bool fits = format_op(req, sizeof req,
                            "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                            a->path[0] ? a->path : "/", a->host, a->port, key_text);
      int sent;
      if (!fits) {
        sent = -1;
      } else if (tls) {
        sent = vnet_tls_send_all(tls, req, strlen(req), kConnectWaitMs);
      } else {
        ssize_t n = send(fd, req, strlen(req), MSG_NOSIGNAL);
        sent = n == static_cast<ssize_t>(strlen(req)) ? 0 : -1;
      }
      if (sent != 0) rc = -4;
    }
    if (!worker_current(a->gen)) rc = -1;
    if (rc != 0) {
      vnet_tls_free(tls);
      tls = nullptr;
      close(fd);
      fd = -1;
    }
  }
  g_connect_worker_fd = fd;
  g_connect_worker_rc = rc;
  g_connect_worker_gen = a->gen;
  g_connect_worker_tls = tls;
  memcpy(g_connect_worker_key, key_text, sizeof g_connect_worker_key);
  g_connect_worker_done.store(1);
  return nullptr;
}

static void lobby_finish_connect_worker() {
  if (g_connect_thread_valid) {
    pthread_join(g_connect_thread, nullptr);
    g_connect_thread_valid = false;
  }
  int rc = g_connect_worker_rc;
  int gen = g_connect_worker_gen;
  int fd = g_connect_worker_fd;
  VnetTls* tls = g_connect_worker_tls;
  g_connect_worker_tls = nullptr;
  g_lc_tcp_connecting = false;
  g_connect_worker_done.store(0);
  g_connect_worker_fd = -1;
  if (gen != g_connect_gen.load() || rc != 0) {
    vnet_tls_free(tls);
    if (fd >= 0) close(fd);
    return;
  }
  g_lc.fd = fd;
  g_lc.tls = tls;
  copy_str(g_lc.ws_key, g_connect_worker_key);
  lc_set_nonblocking(fd, true);
  g_lc.ws_peer[0] = 0;
  sockaddr_storage ss{};
  socklen_t slen = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &slen) == 0) {
    if (ss.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, g_lc.ws_peer, sizeof g_lc.ws_peer);
    else if (ss.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, g_lc.ws_peer, sizeof g_lc.ws_peer);
  }
  if (g_lc.ws_peer[0] && strcmp(g_lc.ws_peer, g_lc.host) != 0) {
    fprintf(stderr, "psx_lobby: WS connected peer %s (url host %s)\n", g_lc.ws_peer, g_lc.host);
    fflush(stderr);
  }
  g_lc.tcp_connected = 1;
  g_lc.ws_open = 0;
  g_lc.upgrade_len = 0;
  g_upgrade_since_ms = now_ms();
}

void lobby_disconnect_internal() {
  g_connect_cancel.store(1);
  g_lc_tcp_connecting = false;
  g_connect_gen.store(next_gen(g_connect_gen.load()));
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  am_reset_connection();
  lobby_probes_close_all();
  g_turn_retry_after_ms = 0;
  lc_close_transport();
  lobby_client_reset_keep_identity();
}

static bool header_name_is(const char* line, const char* name) {
  size_t n = strlen(name);
  return strncasecmp(line, name, n) == 0 && line[n] == ':';
}

// The upgrade counts only as a 101 status line with the accept value of the
// key this client sent.
static bool upgrade_response_ok(const char* resp) {
  if (strncmp(resp, "HTTP/1.1 101", 12) != 0 && strncmp(resp, "HTTP/1.0 101", 12) != 0) return false;
  if (resp[12] != ' ' && resp[12] != '\r') return false;
  char expected[32];
  if (vnet_ws_accept_key(g_lc.ws_key, expected) != 0) return false;
  for (const char* line = strstr(resp, "\r\n"); line; line = strstr(line, "\r\n")) {
    line += 2;
    if (line[0] == '\r') break;
    if (!header_name_is(line, "Sec-WebSocket-Accept")) continue;
    const char* v = line + strlen("Sec-WebSocket-Accept:");
    while (*v == ' ' || *v == '\t') ++v;
    const char* e = strstr(v, "\r\n");
    if (!e) return false;
    while (e > v && (e[-1] == ' ' || e[-1] == '\t')) --e;
    return static_cast<size_t>(e - v) == strlen(expected) && memcmp(v, expected, strlen(expected)) == 0;
  }
  return false;
}

static void pump_upgrade() {
  // A server that accepted but never answers the upgrade is given up.
  if (now_ms() - g_upgrade_since_ms >= kUpgradeWaitMs) {
    fprintf(stderr, "psx_lobby: no WebSocket upgrade answer from %s:%d within %d ms; giving up\n", g_lc.host,
            g_lc.port, kUpgradeWaitMs);
    fflush(stderr);
    lobby_disconnect_internal();
    return;
  }
  size_t room = kRecvBuf - 1 - g_lc.upgrade_len;
  if (room == 0) {
    lobby_disconnect_internal();
    return;
  }
  long r = lc_recv(g_lc.upgrade_buf + g_lc.upgrade_len, room);
  if (r == -2) return;
  if (r <= 0) {
    lobby_disconnect_internal();
    return;
  }
  g_lc.upgrade_len += static_cast<uint64_t>(r);
  g_lc.upgrade_buf[g_lc.upgrade_len] = 0;
  const char* blank = strstr(g_lc.upgrade_buf, "\r\n\r\n");
  if (!blank) {
    if (g_lc.upgrade_len >= kRecvBuf - 1) lobby_disconnect_internal();
    return;
  }
  if (!upgrade_response_ok(g_lc.upgrade_buf)) {
    lobby_disconnect_internal();
    return;
  }
  g_lc.ws_open = 1;
  size_t head = static_cast<size_t>(blank + 4 - g_lc.upgrade_buf);
  size_t rest = g_lc.upgrade_len - head;
  memcpy(g_lc.frame_buf, g_lc.upgrade_buf + head, rest);
  g_lc.frame_len = rest;
  g_lc.upgrade_len = 0;
  if (flush_queue() != 0) return;
  int budget = kPumpFrames;
  drain_ws_pending(&budget);
}

// One launcher frame never waits on the server: a call handles at most
// kPumpFrames frames and reads at most kPumpBytes; what is left stays in the
// buffer or the socket for the next call.
static void pump_frames() {
  if (flush_queue() != 0) return;
  int budget = kPumpFrames;
  size_t read = 0;
  drain_ws_pending(&budget);
  while (g_lc.fd >= 0 && g_lc.ws_open && budget > 0 && read < kPumpBytes && g_lc.frame_len < kRecvBuf) {
    long r = lc_recv(g_lc.frame_buf + g_lc.frame_len, kRecvBuf - g_lc.frame_len);
    if (r == -2) return;
    if (r <= 0) {
      lobby_disconnect_internal();
      return;
    }
    g_lc.frame_len += static_cast<uint64_t>(r);
    read += static_cast<size_t>(r);
    drain_ws_pending(&budget);
  }
  // With budget left every complete frame was handled: a full buffer holds
  // a frame that can never complete.
  if (g_lc.fd >= 0 && budget > 0 && g_lc.frame_len >= kRecvBuf) lobby_disconnect_internal();
}

}  // namespace lobby_client

using namespace lobby_client;

extern "C" {

const char* psx_lobby_default_url(void) {
  static const char* url = [] {
    const char* env = getenv("PSX_NET_LOBBY_URL");
    static char buf[512];
    if (env && env[0]) {
      copy_str(buf, env);
    } else {
      snprintf(buf, sizeof buf, "ws://%s:%d", PSX_LOBBY_DEFAULT_HOST, kDefaultPort);
    }
    return static_cast<const char*>(buf);
  }();
  return url;
}

int psx_lobby_connect(const char* url) {
  if ((g_lc.tcp_connected && g_lc.fd >= 0) || g_lc_tcp_connecting) return 0;
  if (!url) url = psx_lobby_default_url();
  char host[128], path[128];
  int port = 0, tls = 0;
  if (parse_url(url, host, sizeof host, &port, path, sizeof path, &tls) != 0) return -1;
  if (g_connect_thread_valid) {
    g_connect_cancel.store(1);
    pthread_join(g_connect_thread, nullptr);
    g_connect_thread_valid = false;
  }
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  lobby_probes_close_all();
  g_turn_retry_after_ms = 0;
  lc_close_transport();
  lobby_client_reset_keep_identity();
  copy_str(g_lc.host, host);
  copy_str(g_lc.path, path);
  g_lc.port = port;
  g_lc.use_tls = tls;
  g_connect_cancel.store(0);
  g_connect_worker_done.store(0);
  g_connect_worker_rc = -1;
  g_connect_worker_fd = -1;
  int gen = next_gen(g_connect_gen.load());
  g_connect_gen.store(gen);
  g_lc_tcp_connecting = true;
  WorkerArgs* args = new (std::nothrow) WorkerArgs{};
  if (!args) {
    g_lc_tcp_connecting = false;
    return -3;
  }
  args->gen = gen;
  args->port = port;
  args->tls = tls;
  copy_str(args->host, host);
  copy_str(args->path, path);
  if (pthread_create(&g_connect_thread, nullptr, lobby_connect_worker, args) != 0) {
    delete args;
    g_lc_tcp_connecting = false;
    return -3;
  }
  g_connect_thread_valid = true;
  return 0;
}

void psx_lobby_disconnect(void) { lobby_disconnect_internal(); }

int psx_lobby_connecting(void) {
  return g_lc_tcp_connecting || g_connect_thread_valid || g_connect_worker_done.load() ? 1 : 0;
}

void psx_lobby_pump(void) {
  am_probe_pump();
  if (g_connect_worker_done.load()) lobby_finish_connect_worker();
  if (!g_lc.tcp_connected || g_lc.fd < 0) return;
  if (!g_lc.ws_open) {
    pump_upgrade();
    return;
  }
  pump_frames();
  if (!g_lc.tcp_connected || g_lc.fd < 0) return;
  lobby_services_pump();
}

// ---- Test entry points

void psx_lobby_test_handle_json(const char* text) {
  if (text) handle_server_json(text);
}

int psx_lobby_test_feed_frames(const void* data, size_t len) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  // Without a connection the parser runs as if one were open, on no socket
  // (a close or a broken frame then just resets the record).
  bool scratch = g_lc.fd < 0;
  while (len > 0) {
    if (scratch) {
      // Connected for the parser only: with ws_open clear nothing is written.
      g_lc.fd = kScratchFd;
      g_lc.tcp_connected = 1;
      g_lc.ws_open = 0;
    }
    size_t room = kRecvBuf - g_lc.frame_len;
    size_t n = len < room ? len : room;
    memcpy(g_lc.frame_buf + g_lc.frame_len, p, n);
    g_lc.frame_len += n;
    p += n;
    len -= n;
    drain_ws_pending();
    if (g_lc.fd >= 0 && g_lc.frame_len >= kRecvBuf) lobby_disconnect_internal();
    bool alive = g_lc.fd >= 0;
    if (scratch && g_lc.fd == kScratchFd) {
      g_lc.fd = -1;
      g_lc.tcp_connected = 0;
      g_lc.ws_open = 0;
    }
    if (!alive) return 0;
  }
  return 1;
}

int psx_lobby_test_parse_url(const char* url, char* host, size_t host_cap, int* port, char* path, size_t path_cap,
                             int* tls) {
  return parse_url(url, host, host_cap, port, path, path_cap, tls);
}

int psx_lobby_test_queue_count(void) { return g_lc.send_count; }

const char* psx_lobby_test_queue_text(int i) {
  return i >= 0 && i < g_lc.send_count ? g_lc.send_queue[i] : "";
}

int psx_lobby_test_handled_count(void) {
  int n = g_test_handled_count;
  g_test_handled_count = 0;
  return n;
}

void psx_lobby_test_set_player_id(const char* id) { copy_str(g_lc.player_id, id ? id : ""); }

void psx_lobby_test_set_connection(const char* url_host, const char* ws_peer) {
  copy_str(g_lc.host, url_host ? url_host : "");
  copy_str(g_lc.ws_peer, ws_peer ? ws_peer : "");
}

void psx_lobby_test_set_local_bind(const char* bind) { copy_str(g_lc.local_bind, bind ? bind : ""); }

void psx_lobby_test_reset(void) {
  lobby_disconnect_internal();
  g_test_handled_count = 0;
  memset(static_cast<void*>(&g_lc), 0, sizeof g_lc);
  g_lc.fd = -1;
  copy_str(g_lc.game_version, kDefaultVersion);
  seat_latency_reset();
  caps_reset(&g_lc.caps);
  g_lobby_max_slots = 2;
  g_allow_spectators_pref = 0;
  g_am = PsxLobbyAutomatch{};
  g_am.rtt_ms = -1;
  g_am.probe_fd = -1;
}

}  // extern "C"

