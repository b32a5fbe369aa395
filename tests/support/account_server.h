// The scripted account and address-echo HTTP server (tests/net/
// account_server.py, Python's http.server), started and stopped by the
// test, with the log of every request it received.
#pragma once

#include <string>
#include <vector>

#include "tests/support/net_fixtures.h"

namespace tw_test {

class AccountServer {
 public:
  struct Options {
    std::string script_json = "{}";
    std::string host = "127.0.0.1";
    int port = 0;               // 0: a free one
    std::string cert, key;      // serve HTTPS when set
    std::vector<std::string> exec_prefix;  // run it inside a namespace, say
  };
  ~AccountServer() { stop(); }
  bool start(const Options& options);
  void stop() { proc_.stop(); }
  int port() const { return port_; }
  // One JSON object per request, in order of arrival.
  std::vector<std::string> requests() const;
  std::string output() const { return proc_.out() + proc_.err(); }

 private:
  TempDir dir_;
  ChildProcess proc_;
  int port_ = 0;
};

}  // namespace tw_test
