// The debug server's transport (see debug_server.h) and its run-control
// commands.
//
// State: the port, the listening socket and its bind error, the I/O thread
// and its run flag, one mutex with two conditions guarding the hand-off
// (the posted request, its generation, the state 0 idle / 1 posted /
// 2 answered, and the finished reply), the reply being built, the
// in-command flag, the send-stall total and the turbo flag.
// The I/O thread owns its client list (each socket non-blocking, waited on
// together with the listening socket): a client has a second to send its
// first byte and five to finish its line, past 256 open clients a newcomer
// is told so in one line, and a finished reply is followed by a graceful
// close (the client's leftover input is read and dropped).
// Invariants: the socket binds 127.0.0.1 only; one request is in flight at
// a time; a reply is only ever sent to the client whose request produced it
// (a request given up on as busy is withdrawn by its generation, and a late
// reply is dropped); the emulation thread never blocks on the lock in its
// poll and never holds it while a handler runs; the I/O thread sends with
// the lock released.
#include "debug/debug_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/hooks/diag_hooks.h"
#include "core/util/host_time.h"
#include "core/game/psx_debug_commands.h"
#include "core/hooks/session_hooks.h"
#include "core/util/starvation_ring.h"
#include "debug/crash_trace.h"
#include "debug/debug_commands.h"

namespace {

constexpr int kDefaultPort = 4370;
constexpr size_t kRequestMax = 8191;
constexpr size_t kReplyStart = 65536;
constexpr size_t kReplyMax = 64u << 20;
constexpr uint64_t kReadTimeoutMs = 5000;
constexpr uint64_t kFirstByteMs = 1000;
constexpr uint64_t kCloseLingerMs = 5000;  // quiet time of a closing client
constexpr uint64_t kCloseMaxMs = 60000;
constexpr size_t kMaxClients = 256;
constexpr int kBacklog = 128;
constexpr uint64_t kSendLimitMs = 15000;
constexpr char kBusy[] = "{\"ok\":false,\"err\":\"emu busy or frozen\"}\n";
constexpr char kTooMany[] = "{\"ok\":false,\"err\":\"too many connections\"}\n";
constexpr char kPong[] = "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n";

int s_port = kDefaultPort;
std::atomic<int> s_listen{-1};
int s_listen_err = 0;
// Never destroyed at exit: the process may end while it runs (a signal in
// the post-mortem loop, exit from a handler).
std::thread* s_io_thread = nullptr;
std::atomic<int> s_io_running{0};
std::mutex s_io_mutex;
std::condition_variable s_io_req_cv;
std::condition_variable s_io_resp_cv;
std::atomic<bool> s_started{false};
int s_io_state = 0;         // guarded by s_io_mutex
uint64_t s_io_gen = 0;      // generation of the posted request
uint64_t s_run_gen = 0;     // generation of the request being run (emulation thread)
char s_io_req[kRequestMax + 1];
std::string s_io_reply;     // the finished reply, taken by the I/O thread
constexpr int kReplyTimeoutMs = 30000;
int s_reply_timeout_ms = kReplyTimeoutMs;

// The reply being built (emulation thread only).
char* s_resp_buf = nullptr;
size_t s_resp_len = 0;
size_t s_resp_cap = 0;
int s_in_command = 0;
std::atomic<uint64_t> s_tcp_send_stall_ms{0};
int s_turbo_enabled = 0;

void send_all(int fd, const char* data, size_t len) {
  const uint64_t start = psx_host_mono_ms();
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (len) {
    if (psx_host_mono_ms() - start > kSendLimitMs) break;
    const size_t piece = len < (1u << 20) ? len : (1u << 20);
    const ssize_t n = send(fd, data, piece, MSG_NOSIGNAL);
    if (n <= 0) break;
    data += n;
    len -= static_cast<size_t>(n);
  }
  s_tcp_send_stall_ms.fetch_add(psx_host_mono_ms() - start, std::memory_order_relaxed);
}

// The fast path answers only a request whose "cmd" is exactly "ping".
bool is_quoted_ping(const char* req) {
  char cmd[16];
  return json_get_str(req, "cmd", cmd, sizeof cmd) && std::strcmp(cmd, "ping") == 0 &&
         std::strstr(req, "\"ping\"") != nullptr;
}

// Posts one request to the emulation thread and sends its reply (or the
// busy reply).
void serve_request(int fd, const char* req) {
  if (is_quoted_ping(req)) {
    send_all(fd, kPong, sizeof kPong - 1);
    return;
  }
  std::string reply;
  bool busy = false;
  {
    std::unique_lock<std::mutex> lock(s_io_mutex);
    std::snprintf(s_io_req, sizeof s_io_req, "%s", req);
    ++s_io_gen;
    s_io_state = 1;
    s_io_req_cv.notify_all();
    int waited = 0;
    while (s_io_state != 2 && s_io_running.load()) {
      if (s_io_resp_cv.wait_for(lock, std::chrono::milliseconds(1000)) == std::cv_status::timeout) {
        waited += 1000;
        if (waited >= s_reply_timeout_ms) break;
      }
    }
    if (s_io_state == 2) {
      reply.swap(s_io_reply);
    } else {
      busy = true;
    }
    // Withdrawn either way: a late reply to a busy request is dropped.
    s_io_state = 0;
  }
  if (busy)
    send_all(fd, kBusy, sizeof kBusy - 1);
  else if (!reply.empty())
    send_all(fd, reply.data(), reply.size());
}

// One client connection as the I/O thread holds it. Every socket is
// non-blocking; the thread waits on all of them at once, so a silent client
// holds nobody else up.
struct Client {
  int fd = -1;
  int stage = 0;      // 0 reading its line, 2 answered and closing
  size_t have = 0;    // request bytes held
  uint64_t since = 0;  // when it was accepted (closing: when it last sent anything)
  uint64_t closing = 0;  // when closing began
  std::unique_ptr<char[]> req;
};

void drop(Client& c) {
  if (c.fd >= 0) close(c.fd);
  c.fd = -1;
}

// The reply is out: no more to send, and whatever the client still sends
// is read and dropped until it closes, so no reset destroys the reply
// before the client has read it.
void begin_close(Client& c) {
  shutdown(c.fd, SHUT_WR);
  c.stage = 2;
  c.since = c.closing = psx_host_mono_ms();
}

// Reads what a client has sent. True when its request line is complete
// (the text, NUL-terminated, is in c.req).
bool take_input(Client& c) {
  char scratch[16384];
  for (;;) {
    char* into = c.stage == 0 ? c.req.get() + c.have : scratch;
    const size_t room = c.stage == 0 ? kRequestMax - c.have : sizeof scratch;
    const ssize_t n = recv(c.fd, into, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {
      // Closed or failed before its line was done: no reply. A client
      // that already has its reply has gone.
      drop(c);
      return false;
    }
    if (c.stage == 2) {
      // The rest of an overlong line (or anything after the line) is
      // dropped; a client that keeps sending keeps its connection open.
      c.since = psx_host_mono_ms();
      continue;
    }
    const size_t before = c.have;
    c.have += static_cast<size_t>(n);
    char* req = c.req.get();
    if (char* lf = static_cast<char*>(std::memchr(req + before, '\n', c.have - before))) {
      if (lf > req && lf[-1] == '\r') --lf;
      *lf = '\0';
      return true;
    }
    if (c.have >= kRequestMax) {
      // The request is its first 8,191 bytes; the rest of the line is read
      // and dropped while the connection closes.
      if (req[kRequestMax - 1] == '\r') --c.have;
      req[c.have] = '\0';
      return true;
    }
  }
}

void answer(Client& c) {
  // The reply goes out with blocking sends (bounded by the send limit).
  const int flags = fcntl(c.fd, F_GETFL);
  if (flags >= 0) fcntl(c.fd, F_SETFL, flags & ~O_NONBLOCK);
  serve_request(c.fd, c.req.get());
  if (flags >= 0) fcntl(c.fd, F_SETFL, flags);
  begin_close(c);
}

void io_thread_main() {
  std::vector<Client> clients;
  std::vector<pollfd> fds;
  while (s_io_running.load()) {
    const int ls = s_listen.load();
    if (ls < 0) break;
    const uint64_t now = psx_host_mono_ms();
    // Deadlines: a client says its first byte within a second and its
    // whole line within five; a closing one goes after five quiet seconds
    // (a minute at most).
    for (Client& c : clients) {
      const uint64_t age = now - c.since;
      if ((c.stage == 0 && c.have == 0 && age >= kFirstByteMs) || (c.stage == 0 && age >= kReadTimeoutMs) ||
          (c.stage == 2 && (age >= kCloseLingerMs || now - c.closing >= kCloseMaxMs)))
        drop(c);
    }
    clients.erase(std::remove_if(clients.begin(), clients.end(), [](const Client& c) { return c.fd < 0; }),
                  clients.end());
    fds.assign(1, pollfd{ls, POLLIN, 0});
    for (const Client& c : clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
    // Short waits: the run flag and the deadlines are looked at often.
    if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) usleep(5000);
    if (!s_io_running.load()) break;
    // Input first, for the clients that were there before this wait.
    const size_t known = fds.size() - 1;
    for (size_t i = 0; i < known; ++i) {
      Client& c = clients[i];
      if (c.fd < 0 || !(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (take_input(c) && c.fd >= 0) answer(c);
    }
    if (fds[0].revents & POLLIN) {
      for (;;) {
        const int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        size_t reading = 0;
        for (const Client& c : clients) reading += c.fd >= 0 && c.stage == 0;
        Client c;
        c.fd = fd;
        c.since = psx_host_mono_ms();
        if (reading >= kMaxClients) {
          // Told so, then closed like an answered client (what it sent is
          // dropped, so no reset takes the line away).
          send(fd, kTooMany, sizeof kTooMany - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (clients.size() >= 4 * kMaxClients) {
            close(fd);
            continue;
          }
          begin_close(c);
        } else {
          c.req.reset(new (std::nothrow) char[kRequestMax + 1]);
          if (!c.req) {
            close(fd);
            continue;
          }
        }
        clients.push_back(std::move(c));
      }
    }
  }
  for (Client& c : clients) drop(c);
}

// The reply as it goes out: any byte that is not valid UTF-8 (a guest
// string, a raw byte a handler echoed) escaped, so the client always reads
// valid JSON text.
void take_reply(std::string* out) {
  const char* text = s_resp_buf ? s_resp_buf : "";
  const size_t need = json_utf8_repair(text, s_resp_len, nullptr);
  if (need == s_resp_len) {
    out->assign(text, s_resp_len);
  } else {
    out->resize(need + 1);
    json_utf8_repair(text, s_resp_len, out->data());
    out->resize(need);
  }
  s_resp_len = 0;
}

// Hands the finished reply to the I/O thread when the request it answers is
// still the posted one; a reply to a request given up on is dropped.
void publish_reply() {
  std::lock_guard<std::mutex> lock(s_io_mutex);
  if (s_io_state != 1 || s_io_gen != s_run_gen) {
    s_resp_len = 0;
    return;
  }
  take_reply(&s_io_reply);
  s_io_state = 2;
  s_io_resp_cv.notify_all();
}

}  // namespace

extern "C" {

// Nothing pauses the emulation (the pause command is removed): the
// interpreter's pause point returns at once.
void debug_server_wait_if_paused(void) {}

void handle_turbo(int id, const char* req) {
  int v = json_get_int(req, "enabled", -1);
  if (v < 0) v = json_get_int(req, "on", -1);
  if (v < 0) return send_err(id, "missing enabled");
  if (v && psx_netplay_active()) {
    s_turbo_enabled = 0;
    return send_err(id, "turbo unavailable during netplay");
  }
  s_turbo_enabled = v ? 1 : 0;
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

void handle_turbo_state(int id, const char*) {
  debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, s_turbo_enabled);
}

void handle_quit(int id, const char*) {
  send_ok(id);
  // The client gets its answer before the process goes.
  publish_reply();
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard<std::mutex> lock(s_io_mutex);
      if (s_io_state != 2) break;
    }
    usleep(1000);
  }
  psx_crash_trace_set_exit_origin("tcp_quit");
  debug_server_shutdown();
  std::fflush(nullptr);
  std::exit(0);
}

void handle_quit_graceful(int id, const char*) {
  send_ok(id);
  psx_runtime_request_quit();
}

}  // extern "C"

namespace {

void dispatch(const char* req) {
  s_resp_len = 0;
  s_in_command = 1;
  if (*req) {
    char name[64];
    if (!json_get_str(req, "cmd", name, sizeof name)) {
      // A bare request line: its first characters name the command.
      size_t n = 0;
      while (n + 1 < sizeof name && req[n]) {
        name[n] = req[n];
        ++n;
      }
      name[n] = '\0';
      while (n && (name[n - 1] == '\r' || name[n - 1] == ' ')) name[--n] = '\0';
    }
    const int id = json_get_int(req, "id", 0);
    if (const DebugHandler h = debug_commands_find(name))
      h(id, req);
    else if (!psx_debug_run_command(name, static_cast<uint32_t>(id), req))
      send_err(id, "unknown command");
  }
  s_in_command = 0;
}

}  // namespace

extern "C" {

void debug_server_init(int port) {
  if (port > 0) s_port = port;
  // Non-blocking: the I/O thread accepts until nothing more is waiting.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    s_listen_err = errno;
    std::printf("tarnwheel: debug server socket() FAILED\n");
    std::fflush(stdout);
    return;
  }
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, kBacklog) != 0) {
    s_listen_err = errno;
    std::printf("tarnwheel: debug server bind(%d) FAILED\n", s_port);
    std::fflush(stdout);
    close(fd);
    s_listen = -1;
    return;
  }
  s_listen_err = 0;
  s_listen = fd;
  std::printf("tarnwheel: debug server LISTENING on 127.0.0.1:%d\n", s_port);
  std::fflush(stdout);
  if (!s_resp_buf) {
    s_resp_buf = static_cast<char*>(std::calloc(kReplyStart, 1));
    s_resp_cap = s_resp_buf ? kReplyStart : 0;
  }
  {
    std::lock_guard<std::mutex> lock(s_io_mutex);
    s_io_state = 0;
  }
  debug_commands_start();
  s_io_running = 1;
  s_started = true;
  try {
    s_io_thread = new std::thread(io_thread_main);
  } catch (...) {
    s_io_running = 0;  // nothing will be accepted
  }
}

void debug_server_poll(void) {
  if (!s_started.load(std::memory_order_relaxed)) return;
  starvation_watchdog_heartbeat();
  if (s_in_command) return;
  char req[kRequestMax + 1];
  {
    std::unique_lock<std::mutex> lock(s_io_mutex, std::try_to_lock);
    if (!lock.owns_lock() || s_io_state != 1) return;
    std::memcpy(req, s_io_req, sizeof req);
    s_run_gen = s_io_gen;
  }
  dispatch(req);
  publish_reply();
}

void debug_server_shutdown(void) {
  s_io_running = 0;
  const int ls = s_listen.exchange(-1);
  if (ls >= 0) {
    shutdown(ls, SHUT_RDWR);
    close(ls);
  }
  if (s_io_thread) {
    {
      std::lock_guard<std::mutex> lock(s_io_mutex);
      s_io_resp_cv.notify_all();
    }
    s_io_thread->join();
    delete s_io_thread;
    s_io_thread = nullptr;
  }
  debug_commands_stop();
  s_started = false;
}

void debug_server_get_status(int* listening, int* port, int* listen_error) {
  if (listening) *listening = s_listen.load() >= 0 ? 1 : 0;
  if (port) *port = s_port;
  if (listen_error) *listen_error = s_listen_err;
}

int debug_server_is_connected(void) { return 0; }
uint64_t debug_server_get_tcp_stall_ms(void) { return s_tcp_send_stall_ms.load(std::memory_order_relaxed); }
uint32_t debug_server_get_tcp_drops(void) { return 0; }
int debug_server_turbo_enabled(void) { return s_turbo_enabled; }

void debug_server_send_line(const char* text) {
  if (!s_in_command || !text) return;
  const size_t len = std::strlen(text);
  const size_t need = s_resp_len + len + 2;
  if (need > s_resp_cap) {
    size_t cap = s_resp_cap ? s_resp_cap : kReplyStart;
    while (cap < need) cap *= 2;
    if (cap > kReplyMax) return;
    char* grown = static_cast<char*>(std::realloc(s_resp_buf, cap));
    if (!grown) return;
    s_resp_buf = grown;
    s_resp_cap = cap;
  }
  std::memcpy(s_resp_buf + s_resp_len, text, len);
  s_resp_len += len;
  s_resp_buf[s_resp_len++] = '\n';
  s_resp_buf[s_resp_len] = '\0';
}

void debug_server_send_fmt(const char* format, ...) {
  if (!s_in_command) return;
  char buf[65536];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) return debug_server_send_line(buf);
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  debug_server_send_line(big.c_str());
}

void send_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

void send_err(int id, const char* message) {
  char esc[1024];
  json_escape_string(esc, sizeof esc, message);
  debug_server_send_fmt("{\"id\":%d,\"ok\":false,\"error\":\"%s\"}", id, esc);
}

}  // extern "C"

std::string debug_server_dispatch_for_test(const char* request) {
  if (!s_resp_buf) {
    s_resp_buf = static_cast<char*>(std::calloc(kReplyStart, 1));
    s_resp_cap = s_resp_buf ? kReplyStart : 0;
  }
  char req[kRequestMax + 1];
  std::snprintf(req, sizeof req, "%s", request ? request : "");
  dispatch(req);
  std::string out;
  take_reply(&out);
  return out;
}

void debug_server_set_reply_timeout_ms_for_test(int ms) {
  std::lock_guard<std::mutex> lock(s_io_mutex);
  s_reply_timeout_ms = ms > 0 ? ms : kReplyTimeoutMs;
}
