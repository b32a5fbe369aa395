// tools/make_toolchain_pack.py: the pack's python3 wraps a real interpreter
// even when a version manager's shim comes first on PATH, and the tool says
// which program each wrapper runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

TEST(ToolchainPack, PythonWrapsTheSystemInterpreterNotAShim) {
  TempDir dir;
  // A shim in the manner of a version manager: a script that picks an
  // interpreter by where it runs.
  write_text(dir / "shims/python3", "#!/bin/sh\necho 'no python configured for this folder' >&2\nexit 127\n");
  fs::permissions(dir / "shims/python3", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  const std::string old_path = path ? path : "/usr/bin:/bin";
  ::setenv("PATH", ((dir / "shims").string() + ":" + old_path).c_str(), 1);
  std::string log;
  const int status = run_program(
      {"/usr/bin/python3", (source_dir() / "tools/make_toolchain_pack.py").string(), (dir / "pack").string()}, &log);
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(status, 0) << log;
  const std::string wrapper = read_text(dir / "pack/python/bin/python3");
  EXPECT_EQ(wrapper.find("shims"), std::string::npos) << wrapper;
  const size_t open = wrapper.find("exec '");
  ASSERT_NE(open, std::string::npos) << wrapper;
  const std::string target = wrapper.substr(open + 6, wrapper.find('\'', open + 6) - open - 6);
  EXPECT_EQ(read_text(target).substr(0, 4), "\x7f" "ELF") << target;
  EXPECT_NE(log.find("make_toolchain_pack: python/bin/python3 runs " + target + "\n"), std::string::npos) << log;
  // The wrapper runs.
  std::string out;
  EXPECT_EQ(run_program({(dir / "pack/python/bin/python3").string(), "-c", "print('ok')"}, &out), 0);
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
