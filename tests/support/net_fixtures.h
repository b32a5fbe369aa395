// Network test fixtures: a background child process with captured output,
// the peer test program, a coturn STUN/TURN server on 127.0.0.1 owned by the
// test, and network namespaces with veth pairs (this kernel has no dummy
// link type).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/testsupport.h"

namespace tw_test {

// A program started with an argument vector and extra environment entries;
// stdout and stderr go to files in its own temporary folder. The destructor
// kills (SIGKILL) and reaps it when it is still running.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool start(const std::vector<std::string>& argv,
             const std::vector<std::pair<std::string, std::string>>& env = {});
  // Exit status (128 + signal when killed; kept once reaped), -1 on timeout
  // or when not started.
  int wait(int timeout_ms);
  void stop();  // SIGTERM, then SIGKILL after two seconds
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until stdout holds `text`; false on timeout or exit.
  bool wait_for_output(const std::string& text, int timeout_ms);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Path of the peer test program (tests/net/peer).
std::string net_peer_program();

// A UDP port on 127.0.0.1 nobody holds right now.
int free_udp_port();

// Two "127.0.0.1:port" addresses at two different free UDP ports.
std::pair<std::string, std::string> two_free_udp_addresses();

// coturn's turnserver on 127.0.0.1 at a free port, with a configuration file
// the fixture writes; start() waits until it answers a STUN Binding request.
// TURN allocations take the test account below and may relay to loopback.
constexpr const char* kTurnUser = "tarnwheel";
constexpr const char* kTurnPassword = "loopback-only";
class Coturn {
 public:
  ~Coturn() { stop(); }
  bool start();
  void stop() { proc_.stop(); }
  int port() const { return port_; }

 private:
  TempDir dir_;
  ChildProcess proc_;
  int port_ = 0;
};

// A network namespace made by the test and removed with everything in it.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& prefix);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // Runs `ip` inside the namespace; its exit status.
  int ip(const std::vector<std::string>& args, std::string* output = nullptr);
  // A veth pair a/b inside the namespace, both up.
  bool add_veth(const std::string& a, const std::string& b);
  // The argument vector prefix that runs a program inside the namespace.
  std::vector<std::string> exec_prefix() const;

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace tw_test
