// The scripted test lobby server (tests/netplay/lobby_server.py, Python over
// python3-websockets) on 127.0.0.1, started and stopped by the test, with
// its control channel and the record of every frame it received; and the
// certificates a TLS test needs, made with the openssl tool.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/net_fixtures.h"

namespace tw_test {

class LobbyServer {
 public:
  struct Options {
    std::string script_json;  // the --script file's contents, empty for none
    std::string tls_cert;     // PEM files: serve wss:// when set
    std::string tls_key;
    // Runs the server through this prefix (inside a network namespace, say).
    std::vector<std::string> exec_prefix;
  };
  ~LobbyServer() { stop(); }
  bool start(const Options& options);
  bool start() { return start(Options{}); }
  void stop();
  int port() const { return port_; }
  // ws://127.0.0.1:<port>/ (wss:// when serving TLS)
  std::string url() const;
  // Sends a raw text frame to one player id, or "*" for everyone.
  bool send_text(const std::string& to, const std::string& text);
  // Adds a row (a JSON object) to every lobby list the server sends.
  bool add_lobby(const std::string& row_json);
  // Starts the close handshake with one player, or "*".
  bool close_client(const std::string& to);
  // Every frame received so far, as (connection number, text), in order.
  std::vector<std::pair<int, std::string>> records() const;
  std::vector<std::string> texts() const;
  std::string log() const { return proc_.out() + proc_.err(); }

 private:
  bool command(const std::string& line);
  TempDir dir_;
  ChildProcess proc_;
  int control_fd_ = -1;
  int port_ = 0;
  int oks_ = 0;
  bool tls_ = false;
};

// A JSON string literal (quotes included) for text.
std::string json_quote(const std::string& text);

// A CA and two server certificates it signed, for 127.0.0.1 and for another
// name, made in `dir`: ca.pem, good.pem/good.key (IP 127.0.0.1),
// other.pem/other.key (DNS other.invalid). False when openssl fails.
bool make_test_certificates(const fs::path& dir);

}  // namespace tw_test
