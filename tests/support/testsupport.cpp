/*
 * Gives tests temporary folders, whole-file reads and writes, byte building, child programs with
 * captured output, and environment overrides. The folders share one mutex-guarded list: a
 * constructor adds its folder, the destructor takes it out, and an exit handler removes what this
 * process still has listed. Text file helpers go through the byte ones, and the multi-byte builder
 * calls split down to u8. A file that cannot be opened raises an exception, while a program that
 * cannot be started is reported as -1.
 */
#include "tests/support/testsupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tw_test {

namespace {

// Folders still alive, with the process that made them: a death test's
// child leaves through exit() without running the destructors of its stack,
// so what it made is removed at exit. A forked child never removes its
// parent's folders.
struct LiveDir {
  fs::path path;
  // Compared with getpid() at exit, because a fork copies the whole list into the child.
  pid_t owner;
};
std::mutex& live_mutex() {
  static std::mutex m;
  return m;
}
std::vector<LiveDir>& live_dirs() {
  static auto* v = new std::vector<LiveDir>;  // outlives static destructors
  return *v;
}
void remove_own_live_dirs() {
  std::lock_guard<std::mutex> lock(live_mutex());
  std::error_code ec;
  // If process 100 makes a folder and forks 101, the handler in 101 sees owner 100 and leaves the
  // folder alone. The error code overload keeps a failed removal from throwing during exit.
  for (const LiveDir& d : live_dirs())
    if (d.owner == getpid()) fs::remove_all(d.path, ec);
  live_dirs().clear();
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tarnwheel-test-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
  // copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  // A function-local static is initialised once, so the handler is registered once however many
  // folders are made.
  static const bool registered = std::atexit(remove_own_live_dirs) == 0;
  (void)registered;
  std::lock_guard<std::mutex> lock(live_mutex());
  live_dirs().push_back({path_, getpid()});
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  std::lock_guard<std::mutex> lock(live_mutex());
  auto& v = live_dirs();
  // Taking the entry out keeps the exit handler from visiting a path that is already gone. The
  // loop stops right after erase, which shifts the later entries.
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i].path == path_) {
      v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
}

void write_file(const fs::path& p, const Bytes& data) {
  // Missing parent folders are created, so a test can write "a/b.txt" into an empty folder. A bare
  // file name has no parent to create.
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void write_text(const fs::path& p, const std::string& text) {
  write_file(p, Bytes(text.begin(), text.end()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& p) {
  Bytes b = read_file(p);
  return std::string(b.begin(), b.end());
}

Bytes make_bios(uint32_t seed, size_t size) {
  Bytes out(size);
  // Zero would stay zero through every xor and shift below, so seed 0 gives the same image as seed
  // 1.
  uint32_t x = seed ? seed : 1;
  // Only whole words are written. With size 10 the loop fills bytes 0 to 7, and bytes 8 and 9 keep
  // their initial zero.
  for (size_t i = 0; i + 3 < size; i += 4) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = uint8_t(x);
    out[i + 1] = uint8_t(x >> 8);
    out[i + 2] = uint8_t(x >> 16);
    out[i + 3] = uint8_t(x >> 24);
  }
  return out;
}

ByteBuilder& ByteBuilder::u8(uint8_t v) { data_.push_back(v); return *this; }
ByteBuilder& ByteBuilder::le16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
// The low half goes first at each level: 0x11223344 becomes 0x3344 then 0x1122, which gives the
// bytes 44 33 22 11.
ByteBuilder& ByteBuilder::le32(uint32_t v) { return le16(uint16_t(v)).le16(uint16_t(v >> 16)); }
ByteBuilder& ByteBuilder::le64(uint64_t v) { return le32(uint32_t(v)).le32(uint32_t(v >> 32)); }
ByteBuilder& ByteBuilder::be16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
ByteBuilder& ByteBuilder::be32(uint32_t v) { return be16(uint16_t(v >> 16)).be16(uint16_t(v)); }
ByteBuilder& ByteBuilder::be64(uint64_t v) { return be32(uint32_t(v >> 32)).be32(uint32_t(v)); }
ByteBuilder& ByteBuilder::bytes(const Bytes& b) { data_.insert(data_.end(), b.begin(), b.end()); return *this; }
ByteBuilder& ByteBuilder::str(const std::string& s) { data_.insert(data_.end(), s.begin(), s.end()); return *this; }
ByteBuilder& ByteBuilder::fill(size_t count, uint8_t v) { data_.insert(data_.end(), count, v); return *this; }
// Only grows: data already at or beyond the size is left as it is, never cut.
ByteBuilder& ByteBuilder::pad_to(size_t size, uint8_t v) {
  if (data_.size() < size) data_.resize(size, v);
  return *this;
}

uint32_t load_le32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
  // fit after moving up 24 bits.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t load_le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

fs::path source_dir() { return fs::path(TARNWHEEL_SOURCE_DIR); }
fs::path data_path(const std::string& rel) { return source_dir() / "tests" / "data" / rel; }

int run_program(const std::vector<std::string>& argv, std::string* output, const fs::path& cwd) {
  if (argv.empty()) return -1;
  int pipefd[2] = {-1, -1};
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  // A program that reads its standard input gets end of file at once instead of waiting on the
  // terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its own write end before reading, or the read loop would never see end
  // of file.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  // The output is drained before waitpid. Waiting first could hang, because a child that fills the
  // pipe blocks until someone reads.
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(pipefd[0]);
  if (output) *output = out;
  // Checked only after the pipe is closed, so a failed start leaks no descriptor and leaves
  // *output empty.
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child killed by SIGKILL, signal 9, returns 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

bool have_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    if (access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  const char* old = std::getenv(name);
  // Remembers whether the variable existed, since an empty value and an unset one have to be
  // restored differently.
  had_ = old != nullptr;
  if (had_) old_ = old;
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

}  // namespace tw_test
