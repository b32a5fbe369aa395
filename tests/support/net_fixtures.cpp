/*
 * Starts and supervises helper programs for network tests, with a TURN server and Linux network
 * namespaces built on top. A child's output goes to files in a temporary folder, which callers
 * poll for expected text. The process id is positive only while the child has not been reaped;
 * wait(), wait_for_output(), stop() and the destructor all keep to that, so no signal goes to a
 * process already collected. Ports are found by letting the kernel choose one and releasing it
 * again.
 */
#include "tests/support/net_fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>

extern char** environ;

namespace tw_test {

namespace {

// Monotonic, so that timeouts hold when the system time is changed.
long long now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

}  // namespace

// Kills at once, without the grace period stop() gives, and reaps the child so that no zombie
// remains.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Refuses to start while an earlier child has not been reaped. The child gets this process's
// environment with `env` laid over it: a name that exists keeps its place and takes the new value,
// and a new name is added at the end.
bool ChildProcess::start(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  if (argv.empty() || pid_ > 0) return false;
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; e++) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (!vars.count(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> envs;
  for (const auto& k : order) envs.push_back(k + "=" + vars[k]);
  // Pointers are taken only after envs is complete, since a growing vector would move its strings
  // and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With an empty standard input the child cannot wait for the terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
  // Files instead of pipes: the child never blocks on a full pipe, and its output can be read
  // again from the beginning. Each start empties them.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  pid_ = pid;
  return true;
}

// Returns the exit status, or -1 on a timeout. Once the child is reaped, later calls return the
// stored status. The clock is checked after waitpid, so a timeout of 0 still looks once.
int ChildProcess::wait(int timeout_ms) {
  if (pid_ <= 0) return status_;
  long long end = now_ms() + timeout_ms;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // A death by signal is reported as a shell does: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
      return status_;
    }
    // There is no such child to wait for any more, so the id is forgotten and will not be
    // signalled later.
    if (r < 0) {
      pid_ = -1;
      return -1;
    }
    if (now_ms() >= end) return -1;
    usleep(5000);
  }
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // wait() also returns -1 when waitpid fails, but then it has cleared pid_; a positive pid_ means
  // the child outlived its 2 s.
  if (wait(2000) == -1 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// Reads the whole file on each call; empty when nothing has been started yet.
std::string ChildProcess::out() const {
  std::error_code ec;
  return fs::exists(dir_ / "stdout", ec) ? read_text(dir_ / "stdout") : std::string();
}

std::string ChildProcess::err() const {
  std::error_code ec;
  return fs::exists(dir_ / "stderr", ec) ? read_text(dir_ / "stderr") : std::string();
}

// Looks for the text every 5 ms in everything written since the start, so text that came before
// the call counts too.
bool ChildProcess::wait_for_output(const std::string& text, int timeout_ms) {
  long long end = now_ms() + timeout_ms;
  while (now_ms() < end) {
    if (out().find(text) != std::string::npos) return true;
    if (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        // The child may have written the text after the look above and before it exited, so the
        // finished output is checked once more.
        return out().find(text) != std::string::npos;
      }
    }
    usleep(5000);
  }
  return false;
}

std::string net_peer_program() { return (fs::path(TARNWHEEL_BINARY_DIR) / "vnet_test_peer").string(); }

// Binding to port 0 makes the kernel choose, and getsockname tells which port it was. The port is
// released before returning, so it is free only as of that moment.
int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

std::pair<std::string, std::string> two_free_udp_addresses() {
  const int pa = free_udp_port();
  // The first port has been released already, so the kernel may hand it out again.
  int pb = free_udp_port();
  while (pb == pa) pb = free_udp_port();
  return {"127.0.0.1:" + std::to_string(pa), "127.0.0.1:" + std::to_string(pb)};
}

bool Coturn::start() {
  // The kernel picks a free port; turnserver also opens the next one up for
  // its alternate listener, so both must be free.
  for (int attempt = 0; attempt < 20 && port_ == 0; attempt++) {
    int p = free_udp_port();
    // 65535 has no port above it for the second listener.
    if (p <= 0 || p >= 65535) continue;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(p + 1));
    bool next_free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    // port_ stays 0 until a pair is found, which is also what ends the loop.
    if (next_free) port_ = p;
  }
  if (port_ == 0) return false;
  std::string conf = "listening-ip=127.0.0.1\n"
                     "relay-ip=127.0.0.1\n"
                     "listening-port=" + std::to_string(port_) + "\n"
                     "no-tls\nno-dtls\nno-cli\nno-tcp-relay\nno-multicast-peers\nno-software-attribute\n"
                     "realm=tarnwheel.test\n"
                     // Test-only TURN account; peers on loopback may be relayed to.
                     "lt-cred-mech\nuser=" + std::string(kTurnUser) + ":" + kTurnPassword + "\n"
                     "allow-loopback-peers\n"
                     "userdb=" + (dir_ / "turndb").string() + "\n"
                     "pidfile=" + (dir_ / "turnserver.pid").string() + "\n"
                     "log-file=" + (dir_ / "turn.log").string() + "\n"
                     "simple-log\n";
  // The database, pid file and log named in the configuration lie in the temporary folder, so runs
  // do not share them.
  write_text(dir_ / "turnserver.conf", conf);
  if (!proc_.start({"turnserver", "-c", (dir_ / "turnserver.conf").string()})) return false;

  // Ready when it answers a Binding request.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(port_));
  // A bare 20-byte STUN header: type 0x0001, length 0, the fixed magic cookie 0x2112A442 and a
  // 12-byte transaction id.
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  bool ready = false;
  long long end = now_ms() + 10000;
  while (!ready && now_ms() < end && proc_.running()) {
    // Sent again on every turn, because a datagram that arrives before the server listens is lost.
    // The loop ends early if the server exits.
    sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 100) == 1) {
      uint8_t buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      // 0x0101 is the Binding success response, and a valid one has at least the 20-byte header.
      ready = n >= 20 && buf[0] == 0x01 && buf[1] == 0x01;
    }
  }
  close(fd);
  if (!ready) stop();
  return ready;
}

// Process id and counter keep names apart between test programs and within one: prefix "tw" in
// process 4242 gives tw4242_0, then tw4242_1.
NetNamespace::NetNamespace(const std::string& prefix) {
  static std::atomic<int> counter{0};
  name_ = prefix + std::to_string(getpid()) + "_" + std::to_string(counter++);
  ok_ = run_program({"ip", "netns", "add", name_}) == 0;
  if (ok_) ok_ = ip({"link", "set", "lo", "up"}) == 0;
}

NetNamespace::~NetNamespace() { run_program({"ip", "netns", "del", name_}); }

int NetNamespace::ip(const std::vector<std::string>& args, std::string* output) {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, output);
}

// Creates both ends of the pair in this namespace and brings them up, stopping at the first step
// that fails.
bool NetNamespace::add_veth(const std::string& a, const std::string& b) {
  return ip({"link", "add", "name", a, "type", "veth", "peer", "name", b}) == 0 &&
         ip({"link", "set", a, "up"}) == 0 && ip({"link", "set", b, "up"}) == 0;
}

// Put in front of a program's arguments, this runs the program inside the namespace.
std::vector<std::string> NetNamespace::exec_prefix() const { return {"ip", "netns", "exec", name_}; }

}  // namespace tw_test
