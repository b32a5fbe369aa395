// The code-generation host's environment block and its child processes.
//
// The host keeps its own copy of the process environment, taken at first
// use: activating a toolchain changes that copy, never the process's own
// environment (setenv is not safe while other threads may read it), and
// every child the host starts gets that copy. Commands are looked up on the
// copy's PATH the way a shell does. The block is guarded by one lock; reads
// hand out copies.
#pragma once

#include <string>
#include <vector>

namespace codegen_env {

// The value of a variable in the host's block; empty when unset.
std::string get(const char* name);
// Whether the variable exists in the block (empty or not).
bool present(const char* name);
// Set when present, non-empty and not starting with "0".
bool switch_on(const char* name);
void set(const char* name, const std::string& value);
void unset(const char* name);
// The block as NAME=value texts, for a child.
std::vector<std::string> snapshot();
// Takes the process environment again (tests, after changing it).
void reset_from_process();

// The first folder of PATH holding an executable regular file of that name
// (a name with a slash is taken as it is); empty when none.
std::string find_on_path(const std::string& name);

struct RunOptions {
  bool quiet = true;           // stdout and stderr to the null device
  std::string path_prefix;     // put in front of PATH for this child only
  std::string cwd;             // working folder of the child (empty: ours)
  std::string* output = nullptr;  // when given, stdout is captured here
};
// Starts argv[0] (looked up on the block's PATH when it has no slash) with
// the host's block, no shell, and waits. Returns the exit status, 128 + the
// signal when killed, -1 when it could not be started.
int run(const std::vector<std::string>& argv, const RunOptions& options = {});

}  // namespace codegen_env
