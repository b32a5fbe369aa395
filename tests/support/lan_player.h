// A LAN lobby player as its own process (the lan_table_client program, which
// drives the launcher's netplay table), run from a program folder of its own
// inside a test network namespace. Commands are appended to the folder's
// commands file; each answer ends with "done <n>".
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net_fixtures.h"
#include "tests/support/testsupport.h"

namespace tw_test {

class LanPlayer {
 public:
  bool start(const NetNamespace& ns, const char* name) {
    const std::filesystem::path prog = dir_ / "lan_table_client";
    std::filesystem::create_symlink(std::filesystem::path(TARNWHEEL_BINARY_DIR) / "lan_table_client", prog);
    std::vector<std::string> argv = ns.exec_prefix();
    argv.insert(argv.end(), {prog.string(), "120"});
    if (!proc_.start(argv, {{"HOME", (dir_ / "home").string()}, {"ASAN_OPTIONS", "detect_leaks=0"}})) return false;
    return cmd(std::string("name ") + name).empty();
  }
  // Runs one command; its answer lines ("(timed out)" when none came).
  std::string cmd(const std::string& c, int timeout_ms = 8000) {
    const int n = ++count_;
    const size_t from = proc_.out().size();
    std::ofstream(dir_ / "commands", std::ios::app) << n << ' ' << c << '\n';
    const std::string done = "done " + std::to_string(n) + "\n";
    if (!proc_.wait_for_output(done, timeout_ms)) return "(timed out)";
    const std::string out = proc_.out().substr(from);
    return out.substr(0, out.find(done));
  }
  // Repeats a command until its answer holds `want` (about 5 s at most).
  std::string until(const std::string& c, const std::string& want) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
      got = cmd(c);
      if (got.find(want) != std::string::npos) return got;
      usleep(50000);
    }
    return got;
  }
  // Ends the process (no more pumping: the lobby's port is free again).
  int quit() {
    ++count_;
    std::ofstream(dir_ / "commands", std::ios::app) << count_ << " quit\n";
    return proc_.wait(10000);
  }
  bool has_state_file() const { return std::filesystem::exists(dir_ / "netplay_lan_lobby.txt"); }
  std::string err() const { return proc_.err(); }

 private:
  TempDir dir_;
  ChildProcess proc_;
  int count_ = 0;
};

// The key=value fields of a "launch" answer.
inline std::map<std::string, std::string> lan_launch_fields(const std::string& answer) {
  std::map<std::string, std::string> f;
  const size_t at = answer.find("launch ");
  if (at == std::string::npos) return f;
  std::istringstream in(answer.substr(at + 7, answer.find('\n', at) - at - 7));
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) f[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return f;
}

}  // namespace tw_test
