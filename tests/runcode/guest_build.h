// Builds one guest source (C or assembly) with the MIPS cross toolchain,
// linked at a fixed address without start file or libraries, and hands back
// its text, data and symbols for a test to place in guest RAM.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testsupport.h"

namespace tw_test {

struct GuestImage {
  Bytes text;
  std::map<std::string, uint32_t> symbols;
};

inline bool build_guest_image(const fs::path& work, const fs::path& source, uint32_t text_addr, uint32_t bss_addr,
                              GuestImage* out) {
  std::string log;
  const fs::path obj = work / (source.stem().string() + ".o");
  const fs::path elf = work / (source.stem().string() + ".elf");
  const fs::path bin = work / (source.stem().string() + ".bin");
  std::vector<std::string> cc = {"mipsel-linux-gnu-gcc", "-march=r3000", "-mabi=32", "-mfp32", "-msoft-float",
                                 "-mno-abicalls", "-fno-pic", "-G0", "-ffreestanding", "-nostdlib",
                                 "-mno-check-zero-division", "-O2", "-c", source.string(), "-o", obj.string()};
  if (run_program(cc, &log) != 0) {
    ADD_FAILURE() << log;
    return false;
  }
  char text[32], bss[32];
  std::snprintf(text, sizeof text, "-Ttext=0x%08X", text_addr);
  std::snprintf(bss, sizeof bss, "-Tbss=0x%08X", bss_addr);
  if (run_program({"mipsel-linux-gnu-ld", text, bss, "-e", "0", "-o", elf.string(), obj.string()}, &log) != 0 ||
      run_program({"mipsel-linux-gnu-objcopy", "-O", "binary", "-j", ".text", elf.string(), bin.string()}, &log) !=
          0) {
    ADD_FAILURE() << log;
    return false;
  }
  std::string names;
  if (run_program({"mipsel-linux-gnu-nm", elf.string()}, &names) != 0) {
    ADD_FAILURE() << names;
    return false;
  }
  out->text = read_file(bin);
  std::istringstream lines(names);
  std::string addr, kind, sym;
  while (lines >> addr >> kind >> sym) out->symbols[sym] = uint32_t(std::stoull(addr, nullptr, 16));
  return true;
}

}  // namespace tw_test
