// Account client: a minimal HTTP/1.1 client (HTTPS when the lobby URL is
// wss://) for the lobby server's account endpoints, the browser sign-in, the
// credential file and the session resume, set-handle and sign-out jobs.
// State: one account record (module state) shared by the caller's thread
// and at most one detached worker. Invariants: `busy` is raised before a job
// thread starts and lowered by that job alone as its last act; every text
// field and the state are read and written under g_mu; the secret is never
// sent, printed or written anywhere but the 0600 credential file.
#include "net/lobby/vnet_account.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "config/atomic_file.h"
#include "net/lobby/vnet_tls.h"
#include "net/lobby/vnet_ws.h"

namespace {

constexpr const char* kDefaultSecretFile = "netplay_secret";

struct Account {
  char server_host[192];
  int32_t server_port;
  bool tls;  // the lobby URL was wss://
  int32_t account_state;
  bool unavailable;
  char secret[96];
  char session_token[1024];
  char player_id[64];
  char handle[64];
  char discord_username[64];
  char error_text[192];
  char login_code[128];
  char pending_handle[64];
  int32_t job_kind;
  bool loaded;
  bool resume_started;
  char secret_path[512];
};

std::mutex g_mu;
Account g_acc = {{0}, 8765, false, 0, false, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, 0, false, false, {0}};
std::atomic<bool> g_cancel{false};
std::atomic<bool> g_busy{false};
std::atomic<void (*)(int)> g_test_sleep{nullptr};

template <size_t N>
void set_text(char (&dst)[N], const char* src) {
  snprintf(dst, N, "%s", src ? src : "");
}

void set_error(const char* text) {
  std::lock_guard<std::mutex> lk(g_mu);
  set_text(g_acc.error_text, text);
}

void set_state(int s) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_acc.account_state = s;
}

void nap(int ms) {
  if (void (*fn)(int) = g_test_sleep.load()) {
    fn(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// ---- HTTP

struct Server {
  std::string host;  // as in the URL, brackets kept
  int port = 8765;
  bool tls = false;
};

Server server_snapshot() {
  std::lock_guard<std::mutex> lk(g_mu);
  Server s;
  s.host = g_acc.server_host;
  s.port = g_acc.server_port;
  s.tls = g_acc.tls;
  return s;
}

// One connection's byte stream, plain or TLS.
struct Conn {
  int fd = -1;
  VnetTls* tls = nullptr;
  ~Conn() {
    if (tls) vnet_tls_free(tls);
    if (fd >= 0) close(fd);
  }
  bool send_all(const char* p, size_t n) {
    if (tls) return vnet_tls_send_all(tls, p, n, 5000) == 0;
    while (n > 0) {
      ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  // >0 bytes, 0 closed, <0 error or time-out.
  long recv_some(char* buf, size_t cap) {
    if (tls) return vnet_tls_recv(tls, buf, cap);
    ssize_t r;
    do {
      r = recv(fd, buf, cap, 0);
    } while (r < 0 && errno == EINTR);
    return r;
  }
};

constexpr int kHttpNoHost = -1, kHttpNoConnect = -2, kHttpSendFailed = -3, kHttpShort = -4;

// POSTs `body` to `path`: the status code (0 for an answer without a status
// line) with the answer's body in `out`, or a negative error.
int http_post(const char* path, const char* body, std::string* out) {
  out->clear();
  const Server s = server_snapshot();
  std::string name = s.host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return kHttpNoHost;
  char port[16];
  snprintf(port, sizeof port, "%d", s.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), port, &hints, &res) != 0 || !res) return kHttpNoHost;
  Conn c;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      c.fd = fd;
      break;
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (c.fd < 0) return kHttpNoConnect;
  if (s.tls) {
    // A wss:// lobby gets HTTPS with a checked certificate, or nothing: the
    // proof and the secret never cross the network in clear.
    c.tls = vnet_tls_connect(c.fd, name.c_str(), 5000);
    if (!c.tls) return kHttpNoConnect;
  }
  char req[2048];
  int n = snprintf(req, sizeof req,
                   "POST %s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/json\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
                   path, s.host.c_str(), s.port, static_cast<int>(strlen(body)), body);
  if (n < 0) return kHttpSendFailed;
  size_t len = static_cast<size_t>(n) < sizeof req ? static_cast<size_t>(n) : sizeof req - 1;
  if (!c.send_all(req, len)) return kHttpSendFailed;

  // A server that trickles bytes is cut off after a while, like a silent one.
  const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string resp;
  char buf[4095];
  while (resp.size() < sizeof buf && std::chrono::steady_clock::now() < give_up_at) {
    long r = c.recv_some(buf, sizeof buf - resp.size());
    if (r <= 0) break;
    resp.append(buf, static_cast<size_t>(r));
  }
  if (resp.size() < 12) return kHttpShort;
  size_t hdr_end = resp.find("\r\n\r\n");
  if (hdr_end != std::string::npos) *out = resp.substr(hdr_end + 4);
  // "HTTP/1.x " and three digits, or it is no answer we know.
  if (resp.compare(0, 5, "HTTP/") != 0) return 0;
  int status = 0;
  for (size_t i = 9; i < 12; ++i) {
    const char ch = resp[i];
    if (ch < '0' || ch > '9') return 0;
    status = status * 10 + (ch - '0');
  }
  return status;
}

// ---- JSON, just as much as the endpoints need

// Appends `text` escaped, at most `limit` escaped characters, never
// splitting an escape pair; control characters are dropped.
void json_escape_into(std::string& out, const char* text, size_t limit) {
  size_t used = 0;
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char ch = static_cast<unsigned char>(*p);
    if (ch < 32) continue;
    const bool esc = ch == '"' || ch == '\\';
    const size_t need = esc ? 2 : 1;
    if (used + need > limit) break;
    if (esc) out += '\\';
    out += static_cast<char>(ch);
    used += need;
  }
}

// Compact object of string members: keys[i] = values[i] with their limits.
std::string json_object(const char* const* keys, const char* const* values, const size_t* limits, int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i) out += ',';
    out += '"';
    out += keys[i];
    out += "\":\"";
    json_escape_into(out, values[i], limits[i]);
    out += '"';
  }
  out += '}';
  return out;
}

// The first "key" in the text, then a colon, blanks and a string; false
// (and `out` empty) when any step is missing.
template <size_t N>
bool json_field(const std::string& body, const char* key, char (&out)[N]) {
  out[0] = 0;
  const std::string quoted = std::string("\"") + key + "\"";
  size_t p = body.find(quoted);
  if (p == std::string::npos) return false;
  p = body.find(':', p + quoted.size());
  if (p == std::string::npos) return false;
  ++p;
  while (p < body.size() && (body[p] == ' ' || body[p] == '\t' || body[p] == '\r' || body[p] == '\n')) ++p;
  if (p >= body.size() || body[p] != '"') return false;
  ++p;
  size_t o = 0;
  while (p < body.size() && body[p] != '"' && o + 1 < N) {
    char ch = body[p++];
    if (ch == '\\' && p < body.size()) {
      ch = body[p++];
      if (ch == 'n') ch = '\n';
      else if (ch == 'r') ch = '\r';
      else if (ch == 't') ch = '\t';
    }
    out[o++] = ch;
  }
  out[o] = 0;
  return true;
}

// ---- proof

std::string hex(const uint8_t* d, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[d[i] >> 4];
    s += digits[d[i] & 15];
  }
  return s;
}

std::string proof_for(const char* secret, const char* nonce) {
  uint8_t key[32], mac[32];
  vnet_sha256_compute(secret, strlen(secret), key);
  const std::string key_hex = hex(key, sizeof key);
  vnet_hmac_sha256(key_hex.data(), key_hex.size(), nonce, strlen(nonce), mac);
  return hex(mac, sizeof mac);
}

// ---- credential file

std::string secret_path() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_acc.secret_path[0] ? g_acc.secret_path : kDefaultSecretFile;
}

// The first 167 bytes, cut at the line end and split at the first space.
// False for a missing file or a line without both parts (or parts too long
// for their fields: a cut secret could never prove anything).
bool read_credential(const char* path, std::string* id, std::string* secret) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  // The secret signs in as this player: a file others can read is made
  // owner-only before it is used, or not used at all.
  if (st.st_mode & 077) {
    if (fchmod(fd, 0600) != 0) {
      fprintf(stderr, "vnet_account: %s can be read by other users and cannot be made private; not using it\n", path);
      fflush(stderr);
      close(fd);
      return false;
    }
    fprintf(stderr, "vnet_account: %s could be read by other users; it is now owner-only (0600)\n", path);
    fflush(stderr);
  }
  char buf[168];
  size_t got = 0;
  while (got < 167) {
    ssize_t r = read(fd, buf + got, 167 - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fd);
  std::string line(buf, got);
  line = line.substr(0, line.find_first_of("\r\n"));
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  *id = line.substr(0, sp);
  *secret = line.substr(sp + 1);
  return !id->empty() && !secret->empty() && id->size() < 64 && secret->size() < 96;
}

void write_credential(const std::string& path, const std::string& id, const std::string& secret) {
  // Failure leaves the sign-in in memory only, as if the file never was.
  (void)TarnwheelV4::write_file_atomically(path, id + " " + secret + "\n", nullptr, 0600);
}

void forget_credential_locked() {
  g_acc.secret[0] = 0;
  g_acc.player_id[0] = 0;
  g_acc.session_token[0] = 0;
  g_acc.handle[0] = 0;
  g_acc.discord_username[0] = 0;
}

void delete_credential_file() { (void)unlink(secret_path().c_str()); }

// ---- browser

void open_browser(const char* url) {
  // Grandchild runs the opener from an argument vector (no shell reads the
  // URL); the child exits at once so nobody waits for the browser.
  const pid_t child = fork();
  if (child < 0) {
    printf("%s: could not open a browser; visit:\n  %s\n", "vnet_account", url);
    fflush(stdout);
    return;
  }
  if (child == 0) {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      if (devnull >= 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
      }
      char* const argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url), nullptr};
      execvp("xdg-open", argv);
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

bool http_url(const char* url) { return strncmp(url, "http://", 7) == 0 || strncmp(url, "https://", 8) == 0; }

// The body as one printable line of at most 200 bytes.
std::string printable_excerpt(const std::string& body) {
  std::string s = body.substr(0, 200);
  for (char& ch : s) {
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u < 32 || u == 127) ch = '?';
  }
  return s;
}

// ---- jobs

struct Cred {
  std::string id, secret;
};

bool stored_credential(Cred* c) {
  std::lock_guard<std::mutex> lk(g_mu);
  c->id = g_acc.player_id;
  c->secret = g_acc.secret;
  return !c->id.empty() && !c->secret.empty();
}

std::string id_body(const char* id) {
  const char* k[] = {"player_id"};
  const char* v[] = {id};
  const size_t l[] = {126};
  return json_object(k, v, l, 1);
}

// Challenge and proof: the status of the challenge (200 with a nonce, or
// the failure), with the nonce and proof filled on 200.
int challenge(const Cred& c, std::string* nonce, std::string* proof) {
  std::string body;
  int st = http_post("/auth/challenge", id_body(c.id.c_str()).c_str(), &body);
  char n[128];
  if (st == 200 && (!json_field(body, "nonce", n) || !n[0])) return 0;
  if (st != 200) return st;
  *nonce = n;
  *proof = proof_for(c.secret.c_str(), n);
  return 200;
}

std::string proof_body(const Cred& c, const std::string& nonce, const std::string& proof,
                       const char* handle = nullptr) {
  const char* k[] = {"player_id", "nonce", "proof", "handle"};
  const char* v[] = {c.id.c_str(), nonce.c_str(), proof.c_str(), handle};
  const size_t l[] = {126, 254, 254, 158};
  return json_object(k, v, l, handle ? 4 : 3);
}

void login_job() {
  std::string body;
  int st = http_post("/auth/discord/start", "{}", &body);
  if (st == 503) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_acc.unavailable = true;
    g_acc.account_state = 3;
    set_text(g_acc.error_text, "This lobby server does not offer Discord sign-in.");
    return;
  }
  char url[1024], code[128];
  const bool has_url = st == 200 && json_field(body, "url", url) && url[0];
  const bool has_code = st == 200 && json_field(body, "code", code) && code[0];
  if (!has_url || !has_code) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_acc.account_state = 3;
    set_text(g_acc.error_text, "Could not reach the lobby server to start the sign-in.");
    return;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_acc.unavailable = false;
    set_text(g_acc.login_code, code);
  }
  if (http_url(url)) {
    open_browser(url);
  } else {
    printf("%s: refusing to open a non-http(s) URL\n", "vnet_account");
    fflush(stdout);
  }
  const char* k[] = {"code"};
  const char* v[] = {code};
  const size_t l[] = {158};
  const std::string poll_body = json_object(k, v, l, 1);
  for (int i = 0; i < 150 && !g_cancel.load(); ++i) {
    st = http_post("/auth/discord/poll", poll_body.c_str(), &body);
    if (st == 200) {
      char session[1024], handle[64], user[64], secret[96], id[64];
      json_field(body, "session", session);
      json_field(body, "handle", handle);
      json_field(body, "discord_username", user);
      const bool has_secret = json_field(body, "netplay_secret", secret) && secret[0];
      const bool has_id = json_field(body, "player_id", id) && id[0];
      if (has_secret && has_id) write_credential(secret_path(), id, secret);
      std::lock_guard<std::mutex> lk(g_mu);
      set_text(g_acc.session_token, session);
      set_text(g_acc.handle, handle);
      set_text(g_acc.discord_username, user);
      if (has_secret && has_id) {
        set_text(g_acc.secret, secret);
        set_text(g_acc.player_id, id);
      }
      g_acc.account_state = 2;
      return;
    }
    if (st == 202) {
      for (int w = 0; w < 8 && !g_cancel.load(); ++w) nap(250);
      continue;
    }
    printf("vnet_account: poll ended with HTTP %d %s\n", st, printable_excerpt(body).c_str());
    fflush(stdout);
    const char* text = st == 403 && body.find("expired") != std::string::npos
                           ? "That sign-in expired before it finished. Press Retry to start a new one."
                       : st < 0 ? "Lost contact with the lobby server during sign-in. Press Retry."
                                : "Discord sign-in did not complete. Press Retry.";
    std::lock_guard<std::mutex> lk(g_mu);
    g_acc.account_state = 3;
    set_text(g_acc.error_text, text);
    return;
  }
  if (g_cancel.load()) return;
  std::lock_guard<std::mutex> lk(g_mu);
  g_acc.account_state = 3;
  set_text(g_acc.error_text, "Discord did not answer in time. Press Retry.");
}

enum class Exchange { ok, rejected, again };

Exchange session_exchange() {
  Cred c;
  if (!stored_credential(&c)) return Exchange::rejected;
  std::string nonce, proof, body;
  int st = challenge(c, &nonce, &proof);
  if (st == 401 || st == 403 || st == 404) return Exchange::rejected;
  if (st != 200) return Exchange::again;
  st = http_post("/auth/session", proof_body(c, nonce, proof).c_str(), &body);
  if (st == 401 || st == 403 || st == 404) return Exchange::rejected;
  if (st != 200) return Exchange::again;
  char session[1024], handle[64], user[64];
  json_field(body, "session", session);
  json_field(body, "handle", handle);
  json_field(body, "discord_username", user);
  if (!session[0]) return Exchange::again;
  std::lock_guard<std::mutex> lk(g_mu);
  set_text(g_acc.session_token, session);
  set_text(g_acc.handle, handle);
  set_text(g_acc.discord_username, user);
  return Exchange::ok;
}

void resume_job() {
  static const int kWaits[3] = {0, 250, 750};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (kWaits[attempt]) nap(kWaits[attempt]);
    if (g_cancel.load()) return;
    const Exchange e = session_exchange();
    if (e == Exchange::ok) {
      set_state(2);
      return;
    }
    if (e == Exchange::rejected) {
      delete_credential_file();
      std::lock_guard<std::mutex> lk(g_mu);
      forget_credential_locked();
      g_acc.account_state = 0;
      return;
    }
  }
  if (g_cancel.load()) return;
  std::lock_guard<std::mutex> lk(g_mu);
  g_acc.session_token[0] = 0;
  g_acc.account_state = 3;
  set_text(g_acc.error_text, "Could not reach the sign-in server. Your sign-in is saved; this will retry next time.");
}

void set_handle_job() {
  Cred c;
  if (!stored_credential(&c)) {
    set_error("Sign in before changing your name.");
    return;
  }
  std::string nonce, proof, body;
  if (challenge(c, &nonce, &proof) != 200) {
    set_error("Could not reach the lobby server.");
    return;
  }
  std::string pending;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    pending = g_acc.pending_handle;
  }
  int st = http_post("/auth/handle", proof_body(c, nonce, proof, pending.c_str()).c_str(), &body);
  if (st != 200) {
    set_error("That name can't be used. Please pick another one.");
    return;
  }
  char handle[64];
  json_field(body, "handle", handle);
  std::lock_guard<std::mutex> lk(g_mu);
  set_text(g_acc.handle, handle);
}

void sign_out_job() {
  Cred c;
  if (stored_credential(&c)) {
    std::string nonce, proof, body;
    if (challenge(c, &nonce, &proof) == 200) http_post("/auth/secret/revoke", proof_body(c, nonce, proof).c_str(), &body);
  }
  delete_credential_file();
  std::lock_guard<std::mutex> lk(g_mu);
  forget_credential_locked();
  g_acc.account_state = 0;
}

// Starts `job` on a detached thread with `busy` raised; false when a job
// runs already or the thread cannot start.
// A job publishes its result under the lock and only then returns and
// clears the busy flag, so a caller that has just seen the result may still
// find the flag set for a moment: wait that moment out before refusing.
void wait_for_finishing_job() {
  for (int i = 0; i < 50 && g_busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool start_job(int kind, void (*job)()) {
  wait_for_finishing_job();
  bool expected = false;
  if (!g_busy.compare_exchange_strong(expected, true)) return false;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_acc.job_kind = kind;
  }
  try {
    std::thread([job] {
      job();
      g_busy.store(false);
    }).detach();
  } catch (...) {
    g_busy.store(false);
    return false;
  }
  return true;
}

// A getter's copy of its field, in the getter's own buffer (one per thread):
// a later call of another getter never changes the text returned.
template <size_t N>
const char* copy_out(const char (&field)[N], char (&buf)[N]) {
  std::lock_guard<std::mutex> lk(g_mu);
  memcpy(buf, field, N);
  return buf;
}

}  // namespace

extern "C" {

void vnet_hmac_sha256(const void* key, size_t key_len, const void* msg, size_t msg_len, uint8_t out[32]) {
  uint8_t k[64] = {0};
  if (key_len > 64) {
    vnet_sha256_compute(key, key_len, k);
  } else if (key_len) {
    memcpy(k, key, key_len);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  uint8_t inner[32];
  VnetSha256Ctx ctx;
  vnet_sha256_init(&ctx);
  vnet_sha256_update(&ctx, pad, 64);
  vnet_sha256_update(&ctx, msg, msg_len);
  vnet_sha256_final(&ctx, inner);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  vnet_sha256_init(&ctx);
  vnet_sha256_update(&ctx, pad, 64);
  vnet_sha256_update(&ctx, inner, 32);
  vnet_sha256_final(&ctx, out);
}

void vnet_account_set_secret_path(const char* path) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (path && strlen(path) >= sizeof g_acc.secret_path) return;  // never a cut path
  set_text(g_acc.secret_path, path);
}

void vnet_account_init(const char* lobby_url) {
  std::string url = lobby_url ? lobby_url : "";
  bool tls = false;
  if (url.compare(0, 5, "ws://") == 0) {
    url.erase(0, 5);
  } else if (url.compare(0, 6, "wss://") == 0) {
    url.erase(0, 6);
    tls = true;
  }
  url = url.substr(0, url.find('/'));
  int port = 8765;
  const size_t colon = url.rfind(':');
  if (colon != std::string::npos && url.find(']', colon) == std::string::npos) {
    port = atoi(url.c_str() + colon + 1);
    url.erase(colon);
  }
  bool first;
  std::string configured;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    set_text(g_acc.server_host, url.c_str());
    g_acc.server_port = port;
    g_acc.tls = tls;
    first = !g_acc.loaded;
    if (first) {
      g_acc.loaded = true;
      g_acc.account_state = 0;
    }
    configured = g_acc.secret_path;
  }
  if (!first) return;
  Cred c;
  const std::string path = configured.empty() ? kDefaultSecretFile : configured;
  bool have = read_credential(path.c_str(), &c.id, &c.secret);
  if (!have && !configured.empty() && access(path.c_str(), F_OK) != 0 &&
      read_credential(kDefaultSecretFile, &c.id, &c.secret)) {
    // A credential left in the working folder by an older start moves to the
    // configured place.
    have = true;
    write_credential(path, c.id, c.secret);
  }
  if (!have) return;
  std::lock_guard<std::mutex> lk(g_mu);
  set_text(g_acc.player_id, c.id.c_str());
  set_text(g_acc.secret, c.secret.c_str());
}

void vnet_account_pump(void) {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (!g_acc.loaded || g_acc.resume_started || g_busy.load()) return;
    if (!g_acc.player_id[0] || !g_acc.secret[0]) return;
    g_acc.resume_started = true;
    g_acc.account_state = 1;
  }
  g_cancel.store(false);
  if (!start_job(2, resume_job)) set_state(0);
}

int vnet_account_login_begin(void) {
  if (g_busy.load()) {
    g_cancel.store(true);
    for (int i = 0; i < 40 && g_busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (g_busy.load()) {
      set_error("Still finishing the last sign-in attempt. Try again in a moment.");
      return -1;
    }
  }
  g_cancel.store(false);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_acc.account_state = 1;
    g_acc.error_text[0] = 0;
  }
  return start_job(1, login_job) ? 0 : -1;
}

int vnet_account_sign_out(void) { return start_job(4, sign_out_job) ? 0 : -1; }

int vnet_account_set_handle(const char* name) {
  if (!name || !name[0]) return -1;
  wait_for_finishing_job();
  if (g_busy.load()) return -1;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    set_text(g_acc.pending_handle, name);
    g_acc.error_text[0] = 0;
  }
  if (!start_job(3, set_handle_job)) return -1;
  for (int i = 0; i < 400 && g_busy.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> lk(g_mu);
  return g_acc.error_text[0] ? -1 : 0;
}

int vnet_account_state(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_acc.account_state;
}

int vnet_account_available(void) {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_acc.unavailable ? 0 : 1;
}

const char* vnet_account_handle(void) {
  static thread_local char buf[sizeof g_acc.handle];
  return copy_out(g_acc.handle, buf);
}
const char* vnet_account_username(void) {
  static thread_local char buf[sizeof g_acc.discord_username];
  return copy_out(g_acc.discord_username, buf);
}
const char* vnet_account_error(void) {
  static thread_local char buf[sizeof g_acc.error_text];
  return copy_out(g_acc.error_text, buf);
}
const char* vnet_account_session(void) {
  static thread_local char buf[sizeof g_acc.session_token];
  return copy_out(g_acc.session_token, buf);
}

void vnet_account_test_set_sleep(void (*sleep_ms)(int ms)) { g_test_sleep.store(sleep_ms); }

void vnet_account_test_reset(void) {
  g_cancel.store(true);
  while (g_busy.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  g_cancel.store(false);
  std::lock_guard<std::mutex> lk(g_mu);
  g_acc = Account{{0}, 8765, false, 0, false, {0}, {0}, {0}, {0}, {0}, {0}, {0}, {0}, 0, false, false, {0}};
}

void vnet_account_test_server(char* host, size_t cap, int* port, int* tls) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (host && cap) snprintf(host, cap, "%s", g_acc.server_host);
  if (port) *port = g_acc.server_port;
  if (tls) *tls = g_acc.tls ? 1 : 0;
}

}  // extern "C"
