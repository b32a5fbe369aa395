// Builds a guest C program from tests/guest with the project's MIPS build
// script and flattens its ELF into the bytes a test copies to the program's
// link address (.bss left out, as the loader zeroes it). The work files go
// in the caller's folder: prog.exe, prog.elf (for symbol look-ups) and
// prog.bin.
#pragma once

#include <string>

#include "tests/support/testsupport.h"

namespace tw_test {

inline fs::path guest_flat_elf(const fs::path& dir) { return dir / "prog.elf"; }

// The flat image of tests/guest/<source>; false, with the tools' output in
// *log, when a step failed.
inline bool build_guest_flat(const fs::path& dir, const std::string& source, Bytes* image, std::string* log) {
  const fs::path elf = guest_flat_elf(dir), bin = dir / "prog.bin";
  if (run_program({"python3", (source_dir() / "tools/mips/build.py").string(), "-O2", "-o",
                   (dir / "prog.exe").string(), "--elf", elf.string(), (source_dir() / "tests/guest" / source).string()},
                  log) != 0 ||
      run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "--remove-section=.bss", elf.string(), bin.string()},
                  log) != 0)
    return false;
  *image = read_file(bin);
  return true;
}

}  // namespace tw_test
