// A private Xvfb of a given screen size for the life of the object: the
// server picks a free display and reports it (-displayfd); name() is empty
// when it did not start.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace tw_test {

class Xvfb {
 public:
  Xvfb(int w, int h) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                     std::to_string(w) + "x" + std::to_string(h) + "x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    posix_spawn_file_actions_addclose(&acts, fds[0]);
    // Neither output stays tied to the test's: a test that dies leaves the
    // server behind, and the runner would wait on it for the output's end.
    posix_spawn_file_actions_addopen(&acts, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "Xvfb", &acts, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&acts);
    close(fds[1]);
    char buf[32] = {};
    size_t got = 0;
    while (rc == 0 && got < sizeof buf - 1) {
      const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (memchr(buf, '\n', got)) break;
    }
    close(fds[0]);
    if (rc != 0) pid_ = -1;
    if (got > 0) name_ = ":" + std::to_string(atoi(buf));
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace tw_test
