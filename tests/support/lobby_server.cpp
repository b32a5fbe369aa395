/*
 * Runs the Python lobby server as a child process and steers it over a named pipe. Commands go
 * into the pipe as JSON lines, the server answers each with an OK line on its output, and the
 * frames it received are read back from a record file. start() must succeed before commands can be
 * sent, and stop() asks the server to quit before forcing it. A separate helper makes TLS
 * certificates by running openssl step by step.
 */
#include "tests/support/lobby_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace tw_test {

namespace {

// The monotonic clock keeps a deadline right when the system time is changed.
long long mono_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Counts only whole lines: a match must start the text or follow a newline, so "PORT
// 5000\nOK\nNOOK\n" gives 1.
int count_oks(const std::string& out) {
  int n = 0;
  for (size_t p = out.find("OK\n"); p != std::string::npos; p = out.find("OK\n", p + 3))
    if (p == 0 || out[p - 1] == '\n') n++;
  return n;
}

}  // namespace

std::string json_quote(const std::string& text) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
  // characters; they are copied unchanged.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool LobbyServer::start(const Options& options) {
  std::string fifo = (dir_ / "control").string();
  // mkfifo fails when the pipe already exists, and stop() leaves it in place, so one object can be
  // started once.
  if (mkfifo(fifo.c_str(), 0600) != 0) return false;
  // Read-write, so that opening never waits for the reader.
  control_fd_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  if (control_fd_ < 0) return false;
  // The prefix comes first, so that its command runs the server as its argument.
  std::vector<std::string> argv = options.exec_prefix;
  std::vector<std::string> server_argv = {"/usr/bin/python3", (source_dir() / "tests/netplay/lobby_server.py").string(),
                                   "--record", (dir_ / "record.txt").string(), "--control", fifo};
  argv.insert(argv.end(), server_argv.begin(), server_argv.end());
  if (!options.script_json.empty()) {
    write_text(dir_ / "script.json", options.script_json);
    argv.push_back("--script");
    argv.push_back((dir_ / "script.json").string());
  }
  if (!options.tls_cert.empty()) {
    argv.insert(argv.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
    tls_ = true;
  }
  // Created empty before the launch, so records() has a file to read even if no frame has come in.
  write_text(dir_ / "record.txt", "");
  if (!proc_.start(argv)) return false;
  // The first full line announces the port. Waiting for its newline keeps sscanf from reading a
  // number that is only half written.
  if (!proc_.wait_for_output("\n", 15000)) return false;
  std::string out = proc_.out();
  if (sscanf(out.c_str(), "PORT %d", &port_) != 1) return false;
  return port_ > 0;
}

void LobbyServer::stop() {
  if (proc_.running()) {
    const char quit[] = "{\"cmd\":\"quit\"}\n";
    // The size less one leaves the terminating NUL out of the pipe. A server that quits within 3 s
    // is reaped here, and the stop() below then has nothing left to do.
    if (control_fd_ >= 0 && write(control_fd_, quit, sizeof quit - 1) > 0) proc_.wait(3000);
    proc_.stop();
  }
  if (control_fd_ >= 0) close(control_fd_);
  control_fd_ = -1;
}

std::string LobbyServer::url() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + "/";
}

// Waits up to 5 s for the server's answer. oks_ is the number of commands sent so far, compared
// with all OK lines in the output: the third command returns once three are there. After a timeout
// the count stays raised, so the next command waits for the late answer too.
bool LobbyServer::command(const std::string& line) {
  std::string l = line + "\n";
  if (control_fd_ < 0 || write(control_fd_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
  oks_++;
  long long end = mono_ms() + 5000;
  while (mono_ms() < end) {
    if (count_oks(proc_.out()) >= oks_) return true;
    usleep(2000);
  }
  return false;
}

bool LobbyServer::send_text(const std::string& to, const std::string& text) {
  return command("{\"cmd\":\"send\",\"to\":" + json_quote(to) + ",\"text\":" + json_quote(text) + "}");
}

// The row goes in unquoted, so it must already be a valid JSON object.
bool LobbyServer::add_lobby(const std::string& row_json) {
  return command("{\"cmd\":\"lobby\",\"lobby\":" + row_json + "}");
}

bool LobbyServer::close_client(const std::string& to) {
  return command("{\"cmd\":\"close\",\"to\":" + json_quote(to) + "}");
}

// Reads the whole record file anew on each call. A line holds the connection number, a tab and the
// escaped text; lines without a tab are skipped.
std::vector<std::pair<int, std::string>> LobbyServer::records() const {
  std::vector<std::pair<int, std::string>> out;
  std::istringstream in(read_text(dir_ / "record.txt"));
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string text;
    for (size_t i = tab + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        // Undoes the escaping that keeps a frame on one line: backslash and n become a newline,
        // and a backslash before another character yields that character, so a doubled backslash
        // gives one.
        text += line[i + 1] == 'n' ? '\n' : line[i + 1];
        ++i;
      } else {
        text += line[i];
      }
    }
    out.emplace_back(std::stoi(line.substr(0, tab)), text);
  }
  return out;
}

std::vector<std::string> LobbyServer::texts() const {
  std::vector<std::string> out;
  for (auto& r : records()) out.push_back(r.second);
  return out;
}

// The order matters: the CA must exist before it can sign, and each server needs its key and
// request before its certificate. The first step that fails ends the work.
bool make_test_certificates(const fs::path& dir) {
  auto d = [&](const char* name) { return (dir / name).string(); };
  auto ok = [](const std::vector<std::string>& argv) {
    std::string output;
    return run_program(argv, &output) == 0;
  };
  // The two names are what sets the certificates apart: both come from the same CA, but only the
  // first is valid for 127.0.0.1.
  write_text(dir / "good.ext", "subjectAltName=IP:127.0.0.1\n");
  write_text(dir / "other.ext", "subjectAltName=DNS:other.invalid\n");
  if (!ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d("ca.key"), "-out", d("ca.pem"),
           "-days", "2", "-subj", "/CN=tarnwheel test CA"}))
    return false;
  for (const char* who : {"good", "other"}) {
    std::string n = who;
    if (!ok({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d((n + ".key").c_str()), "-out",
             d((n + ".csr").c_str()), "-subj", "/CN=" + n}))
      return false;
    if (!ok({"openssl", "x509", "-req", "-in", d((n + ".csr").c_str()), "-CA", d("ca.pem"), "-CAkey", d("ca.key"),
             "-CAcreateserial", "-out", d((n + ".pem").c_str()), "-days", "2", "-extfile",
             d((n + ".ext").c_str())}))
      return false;
  }
  return true;
}

}  // namespace tw_test
