// Device events brought nearer by a register store happen on their own
// cycle, seen by a guest program that watches RAM alone after the store: the
// MDEC's output reaches RAM through DMA channel 1 at 14 cycles a word from
// the cycle the decoder has it, not at whatever service came next.
#include <gtest/gtest.h>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "devices/dma/dma.h"
#include "devices/cdrom/mdec.h"
#include "tests/host/guest_program.h"

namespace {

using tw_test::GuestProgram;

TEST(DeviceTimingGuest, MdecOutputReachesRamOnTheDmaCycles) {
  GuestProgram p;
  std::string why;
  if (!p.load("mdec_dma_timing.c", &why)) GTEST_SKIP() << why;
  psx_cycles_set_devices(nullptr);
  dma_init();
  mdec_init();
  timers_init();
  interrupts_init();
  psx_i_mask = 0;
  psx_next_service_cycle = 0;
  ASSERT_TRUE(p.run());
  // From the counter read before the last parameter store: the store, the
  // decode, then one word per 14 cycles; the guest's own loads and loop add a
  // few cycles to each reading (the counter read, the polling loop's
  // iteration). 128 words: 1792 cycles.
  const uint32_t first = p.out(0), last = p.out(1);
  EXPECT_GE(first, 14u);
  EXPECT_LE(first, 14u + 24u) << "the first word came late";
  EXPECT_GE(last, 1792u);
  EXPECT_LE(last, 1792u + 24u) << "the transfer completed late";
}

}  // namespace
