// The code-generation host's environment block and child processes (see
// codegen_env.h). State: the block (name, value pairs in the process's
// order), filled from the process environment at first use, and its lock.
#include "launcher/setup/codegen_env.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Keeps the variables as a list of pairs searched from the front, and starts programs with
// posix_spawn on a flattened copy of that list. The public accessors take the lock and then go
// through find or block, which load the list on demand. Those helpers do not lock, and the mutex
// is not recursive, so code holding it must not call a public accessor. run works from a snapshot
// and a separate read of PATH, so the lock is free while a child runs.
extern char** environ;

namespace codegen_env {
namespace {

std::mutex g_lock;
// Kept apart from the pointer so that reset_from_process can ask for a refill of the existing
// list.
bool g_loaded = false;
std::vector<std::pair<std::string, std::string>>* g_block = nullptr;

// Caller holds g_lock.
std::vector<std::pair<std::string, std::string>>& block() {
  if (!g_block) g_block = new std::vector<std::pair<std::string, std::string>>();
  if (!g_loaded) {
    g_block->clear();
    // environ itself may be null, for instance after clearenv, hence the test of e.
    for (char** e = environ; e && *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      // Splits at the first equals sign, so A=b=c gives A and b=c; entries with no name are left
      // out.
      if (!eq || eq == *e) continue;
      g_block->emplace_back(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    g_loaded = true;
  }
  return *g_block;
}

// The pointer goes into the vector: it is good only under g_lock and until the next insert, erase
// or reload.
std::pair<std::string, std::string>* find(const char* name) {
  for (auto& kv : block())
    if (kv.first == name) return &kv;
  return nullptr;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  // Folders usually carry execute permission too, so the regular-file test is needed beside
  // access.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The first folder of a PATH text holding an executable file of that name.
std::string search_path(const std::string& name, const std::string& path) {
  size_t start = 0;
  // The <= lets a trailing colon count: for "/bin:" the second pass starts at 5, equal to the
  // size, and tries the working folder.
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    // An empty entry names the working folder.
    const std::string candidate =
        (colon > start ? path.substr(start, colon - start) : std::string(".")) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return {};
}

}  // namespace

std::string get(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  const auto* kv = find(name);
  return kv ? kv->second : std::string();
}

bool present(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  return find(name) != nullptr;
}

bool switch_on(const char* name) {
  const std::string v = get(name);
  // Only the first character counts, so "01" is off while "false" is on.
  return !v.empty() && v[0] != '0';
}

void set(const char* name, const std::string& value) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (auto* kv = find(name)) kv->second = value;
  else block().emplace_back(name, value);
}

void unset(const char* name) {
  std::lock_guard<std::mutex> hold(g_lock);
  auto& b = block();
  for (auto it = b.begin(); it != b.end(); ++it)
    if (it->first == name) {
      // The erase invalidates the iterator, so the loop must end here.
      b.erase(it);
      return;
    }
}

std::vector<std::string> snapshot() {
  std::lock_guard<std::mutex> hold(g_lock);
  std::vector<std::string> out;
  for (const auto& kv : block()) out.push_back(kv.first + "=" + kv.second);
  return out;
}

void reset_from_process() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Changes made through set and unset are lost with the refill.
  g_loaded = false;
  block();
}

std::string find_on_path(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? name : std::string();
  return search_path(name, get("PATH"));
}

int run(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) return -1;
  std::vector<std::string> env = snapshot();
  if (!options.path_prefix.empty()) {
    bool found = false;
    for (auto& e : env)
      if (e.compare(0, 5, "PATH=") == 0) {
        e = "PATH=" + options.path_prefix + ":" + e.substr(5);
        found = true;
      }
    // With no PATH in the block the prefix stands alone, without a colon that would add the
    // working folder.
    if (!found) env.push_back("PATH=" + options.path_prefix);
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    // Looked up on the child's PATH: the block's, with the prefix.
    const std::string path = get("PATH");
    program = search_path(argv[0], options.path_prefix.empty() ? path : options.path_prefix + ":" + path);
    if (program.empty()) return -1;
  }
  std::vector<char*> args, envp;
  // args and envp point into argv_copy and env, which must stay unchanged until the spawn returns.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int pipe_fds[2] = {-1, -1};
  if (options.output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.output) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (options.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  } else if (options.quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Reading from the null device gives the child end of file at once instead of a wait for input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Our write end must close before reading, or read would never report end of file.
  if (options.output) {
    ::close(pipe_fds[1]);
    if (rc == 0) {
      char buf[4096];
      ssize_t n;
      // Drained before waitpid, because a child blocked on a full pipe would never exit.
      while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) options.output->append(buf, static_cast<size_t>(n));
    }
    ::close(pipe_fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace codegen_env
