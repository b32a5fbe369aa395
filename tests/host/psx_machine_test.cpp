// The machine's wiring: the one device list gives the initialisation order
// and the cycle service's order, a range of it initialises just those
// devices, and the assembled machine runs guest time through the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/machine/interrupts.h"
#include "core/timing/psx_cycles.h"
#include "core/machine/timers.h"
#include "devices/cdrom/cdrom.h"
#include "devices/dma/dma.h"
#include "host/session/psx_machine.h"

// Index i runs over PSX_DEVICE_COUNT entries, so the exact vector comparison fails if a device is
// added, dropped or moved without this expectation changing too.
TEST(Machine, OneListGivesBothOrders) {
  std::vector<std::string> init;
  for (int i = 0; i < PSX_DEVICE_COUNT; ++i) init.push_back(psx_machine_devices()[i].name);
  EXPECT_EQ(init, (std::vector<std::string>{"gpu", "dma", "mdec", "timers", "interrupts", "sio",
                                            "pads", "spu", "cdrom"}));

  const PsxCycleDevices* service = psx_cycles_real_devices();
  std::vector<std::string> order;
  for (uint32_t i = 0; i < service->count; ++i) {
    const PsxCycleDevice& d = service->devices[i];
    order.push_back(d.name);
    const bool clock = (d.flags & PSX_CYCLE_DEVICE_CLOCK) != 0;
    // With the six entries expected below, count - 3 is 3: indexes 0 to 2 (sio, cdrom, dma) must
    // lack the clock flag and 3 to 5 (timers, vblank, spu_sample_event) must carry it.
    EXPECT_EQ(clock, i >= service->count - 3) << d.name << ": the clock devices close the list";
    if (!clock) {
      EXPECT_NE(d.idle, nullptr) << d.name << ": the fast pass skips it while idle";
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sio", "cdrom", "dma", "timers", "vblank",
                                             "spu_sample_event"}));
  EXPECT_NE(service->fast, nullptr);
}

TEST(Machine, ARangeInitialisesJustThoseDevices) {
  psx_machine_assemble(nullptr);
  // Read straight after assembly, so this is the initialised value that the last check expects
  // back.
  const uint32_t dpcr = dma_read(0x1F8010F0);
  dma_write(0x1F8010F0, 0x0FFFFFFF);
  timers_write(0x1F801108, 1234);  // counter 0 target
  // Both ends of the range are included: this call covers timers and interrupts, and the later
  // call with the same device at both ends initialises DMA alone. DMA stands before timers in the
  // list, so its written value must survive this call.
  psx_machine_init_devices(PSX_DEVICE_TIMERS, PSX_DEVICE_INTERRUPTS, nullptr);
  EXPECT_EQ(timers_read(0x1F801108), 0u) << "root counters initialised";
  EXPECT_EQ(dma_read(0x1F8010F0), 0x0FFFFFFFu) << "DMA left alone";
  psx_machine_init_devices(PSX_DEVICE_DMA, PSX_DEVICE_DMA, nullptr);
  EXPECT_EQ(dma_read(0x1F8010F0), dpcr) << "DMA initialised";
}

TEST(Machine, AssembledMachineRunsAFrame) {
  psx_machine_assemble(nullptr);
  EXPECT_FALSE(cdrom_has_disc());
  psx_i_mask = 1;
  // The loop runs once more than the frame holds whole hundreds, so the total passes one frame by
  // at most 100 cycles. That is enough for one vblank and far too little for a second.
  for (uint32_t charged = 0; charged <= PSX_FRAME_CYCLES_NTSC; charged += 100) psx_advance_cycles(100);
  psx_devices_mmio_sync();
  EXPECT_EQ(g_vblank_raise_count, 1u);
  EXPECT_EQ(psx_i_stat & 1u, 1u);
  // The interrupt registers are globals that outlive the test, so both are put back to zero.
  psx_i_stat = 0;
  psx_i_mask = 0;
}

TEST(Machine, EachDeviceNamesItsSavestateSection) {
  psx_machine_assemble(nullptr);
  std::vector<std::pair<std::string, uint32_t>> ids;
  for (int i = 0; i < PSX_DEVICE_COUNT; ++i) {
    const PsxMachineDevice& d = psx_machine_devices()[i];
    // Id 0 marks a device without a section; timers, interrupts and pads are skipped here and so
    // are missing from the expected ids.
    if (d.section.id == 0) continue;
    ids.push_back({d.name, d.section.id});
    ASSERT_NE(d.section.bytes, nullptr);
    const uint32_t n = d.section.bytes();
    // The extra byte at index n catches a writer that runs past its stated size. The two fills
    // differ so that a byte the writer leaves untouched shows up as 0xAB against 0xCD in the
    // comparison below.
    std::vector<uint8_t> a(n + 1, 0xAB), b(n + 1, 0xCD);
    d.section.write(a.data());
    EXPECT_EQ(a[n], 0xAB) << d.name << ": the writer fills exactly its size";
    EXPECT_EQ(d.section.read(a.data(), n), 1) << d.name;
    if (std::string(d.name) == "mdec") continue;  // variable size; its own tests cover it
    // Written after the device has read its own section back, so equal bytes also show that
    // reading restores what was written.
    d.section.write(b.data());
    EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.end() - 1), std::vector<uint8_t>(b.begin(), b.end() - 1)) << d.name;
    EXPECT_EQ(d.section.read(a.data(), n + 1), 0) << d.name << ": a longer section is refused";
  }
  EXPECT_EQ(ids, (std::vector<std::pair<std::string, uint32_t>>{
                     {"gpu", 7}, {"dma", 12}, {"mdec", 15}, {"sio", 13}, {"spu", 9}, {"cdrom", 11}}));
  EXPECT_EQ(psx_machine_devices()[PSX_DEVICE_DMA].section.bytes(), 253u);
  EXPECT_EQ(psx_machine_devices()[PSX_DEVICE_CDROM].section.bytes(), 4935u);
  EXPECT_EQ(psx_machine_devices()[PSX_DEVICE_SPU].section.bytes(), 3120u);
  EXPECT_EQ(psx_machine_devices()[PSX_DEVICE_SIO].section.bytes(), 557u);
}
