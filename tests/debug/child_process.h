// Helpers of the debug tests: a child process with extra environment,
// its own working folder, a captured stdout+stderr pipe and signals sent to
// it; and reading members of a JSON file through Python's json module.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

extern char** environ;

namespace debug_test {

namespace fs = std::filesystem;

class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& cwd, const std::vector<std::string>& env_extra) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // env_extra: "NAME=value" replaces NAME, a bare "NAME" removes it.
    auto name_of = [](const std::string& e) { return e.substr(0, e.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      bool replaced = false;
      for (const auto& x : env_extra) replaced = replaced || name_of(x) == name_of(*e);
      if (!replaced) env.emplace_back(*e);
    }
    for (const auto& e : env_extra)
      if (e.find('=') != std::string::npos) env.push_back(e);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = argv;
    for (auto& s : a) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Reads output until it holds text or the time runs out.
  bool wait_for(const std::string& text, int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return out_.find(text) != std::string::npos;
    }
    return true;
  }
  void signal(int sig) { kill(pid_, sig); }
  // The raw wait status (after draining the output), or -1 after the
  // timeout (the child is then killed).
  int wait(int timeout_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      int status = 0;
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        waited_ = true;
        while (pump(0)) {
        }
        return status;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      pump(20);
    }
  }
  const std::string& output() const { return out_; }

 private:
  bool pump(int timeout_ms) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return timeout_ms > 0;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) {
      close(fd_);
      fd_ = -1;
      return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool waited_ = false;
  std::string out_;
};

// Members of a JSON file read by Python's json module: each path is
// dot-separated ("cpu.gpr.31", "unknown_dispatch_tail.entries.0.seq") and
// maps to json.dumps of its value, or "<missing>". A file Python cannot read
// gives {"<error>": message}.
inline std::map<std::string, std::string> json_members(const fs::path& file, const std::vector<std::string>& paths) {
  static const char* kScript =
      "import json,sys\n"
      "try:\n"
      "  d=json.load(open(sys.argv[1],encoding='utf-8'))\n"
      "except Exception as e:\n"
      "  print('<error>\\t'+str(e).replace('\\n',' '));sys.exit(0)\n"
      "for p in sys.argv[2:]:\n"
      "  v=d\n"
      "  try:\n"
      "    for k in p.split('.'):\n"
      "      v=v[int(k)] if isinstance(v,list) else v[k]\n"
      "    print(p+'\\t'+json.dumps(v))\n"
      "  except Exception:\n"
      "    print(p+'\\t<missing>')\n";
  std::vector<std::string> argv = {"python3", "-c", kScript, file.string()};
  argv.insert(argv.end(), paths.begin(), paths.end());
  std::string out;
  tw_test::run_program(argv, &out);
  std::map<std::string, std::string> result;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(pos, nl - pos);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) result[line.substr(0, tab)] = line.substr(tab + 1);
    pos = nl + 1;
  }
  return result;
}

// The freeze dumps in a diagnostics folder.
inline std::vector<fs::path> dumps_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0) out.push_back(e.path());
  return out;
}

}  // namespace debug_test
