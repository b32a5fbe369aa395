// A render back end for tests: every operation is logged as "name(a,b,...)"
// and VRAM reads and writes go to the array handed over by init.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "gpu/shared/render_backend.h"

namespace gpu_test {

extern const GrBackend RECORDING_BACKEND;

// "name(a,b,...)" as the recorder writes it.
std::string call(const char* name, std::initializer_list<long long> args = {});

void clear();
const std::vector<std::string>& calls();
// Only the calls whose name starts with one of the prefixes.
std::vector<std::string> calls_named(std::initializer_list<const char*> prefixes);
// Drawing calls only (fills, copies, draw_*, transfers, wide clears).
std::vector<std::string> draws();
// Pixels handed over by each vram_transfer_in, in order.
const std::vector<std::vector<uint16_t>>& transfers();
// The VRAM array handed over by the last init.
uint16_t* vram();
// g_exec_phase as seen by the last drawing call.
int32_t phase_seen();

// Installs the recorder, resets the GPU with VRAM cleared and empties the log.
class GpuTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  static void gp0(std::initializer_list<uint32_t> words);
  static void gp1(uint32_t word);
};

}  // namespace gpu_test
