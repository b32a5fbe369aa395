/*
 * Runs a Python account server as a child process for tests, scripted through one file in a
 * temporary directory and observed through another that it logs requests to.
 */
#include "tests/support/account_server.h"

#include <cstdio>
#include <sstream>

namespace tw_test {

bool AccountServer::start(const Options& o) {
  write_text(dir_ / "script.json", o.script_json);
  // Emptied before launch, so requests() doesn't return lines from an earlier start.
  write_text(dir_ / "log.jsonl", "");
  std::vector<std::string> argv = o.exec_prefix;
  std::vector<std::string> own = {"/usr/bin/python3", (source_dir() / "tests/net/account_server.py").string(),
                                  "--script", (dir_ / "script.json").string(), "--log",
                                  (dir_ / "log.jsonl").string(), "--host", o.host, "--port",
                                  std::to_string(o.port)};
  // The prefix goes first, so its program launches the server; when empty, Python runs directly.
  argv.insert(argv.end(), own.begin(), own.end());
  if (!o.cert.empty()) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
  if (!proc_.start(argv)) return false;
  // Waiting for the newline keeps a half-written "PORT 80" of "PORT 8080" from being parsed as
  // port 80.
  if (!proc_.wait_for_output("\n", 15000)) return false;
  return sscanf(proc_.out().c_str(), "PORT %d", &port_) == 1 && port_ > 0;
}

std::vector<std::string> AccountServer::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_text(dir_ / "log.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace tw_test
