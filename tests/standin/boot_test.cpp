// The boot ROM boots discs on the whole machine through the stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/memory.h"
#include "tests/standin/machine.h"
#include "tests/support/testsupport.h"

namespace {

using namespace tw_test;

#ifdef TW_BOOTROM
TEST(DemoBoot, Explore) {
  Machine m;
  m.boot(TW_BOOTROM, TW_DEMO_CUE, 120);
  std::printf("tty:\n%s\n", m.tty().c_str());
  std::printf("state %08x stage %u frames %u errors %u x %d crc %08x size %u mdec %u\n", m.read32(0x8000F008),
              m.read32(0x801FF020), m.read32(0x801FF004), m.read32(0x801FF024), m.read32(0x801FF008),
              m.read32(0x801FF014), m.read32(0x801FF010), m.read32(0x801FF018));
  std::printf("pc %08x insns %llu stub %08x sr %08x\n", m.cpu.pc, (unsigned long long)g_standin_insns_run, m.read32(0x80000080), m.cpu.cop0[12]);
  if (const char* dump = getenv("TW_SCREEN_DUMP")) {
    int w, h;
    const auto px = m.screen(&w, &h);
    FILE* f = fopen(dump, "wb");
    fwrite(px.data(), 4, px.size(), f);
    fclose(f);
  }
  std::printf("vram %08x audio %08x energy %llu\n", m.vram_crc(), m.audio_crc, (unsigned long long)m.audio_energy);
}
#endif

}  // namespace
