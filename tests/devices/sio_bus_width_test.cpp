// Stores of each width reach the serial-port register that holds them.
#include <gtest/gtest.h>

#include "core/machine/bus_devices.h"
#include "devices/sio/sio.h"
#include "tests/devices/sio_guest.h"

using namespace sio_test;

namespace {

struct StoreCase {
  const char* name;
  uint32_t address, value, width;
  uint16_t mode, ctrl, baud;  // after the store, from MODE 0x000D, CTRL 0x1003, BAUD 0x0088
};

TEST(SioBusWidth, EachStoreReachesTheRegisterHoldingItsBytes) {
  const StoreCase cases[] = {
      {"half to CTRL", CTRL, 0x2002, 2, 0x000D, 0x2002, 0x0088},
      {"byte to CTRL low", CTRL, 0x02, 1, 0x000D, 0x1002, 0x0088},
      {"byte to CTRL high", CTRL + 1, 0x20, 1, 0x000D, 0x2003, 0x0088},
      {"half to MODE", MODE, 0x004E, 2, 0x004E, 0x1003, 0x0088},
      {"byte to MODE low", MODE, 0x4E, 1, 0x004E, 0x1003, 0x0088},
      {"byte to BAUD low", BAUD, 0x44, 1, 0x000D, 0x1003, 0x0044},
      {"byte to BAUD high", BAUD + 1, 0x01, 1, 0x000D, 0x1003, 0x0188},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    sio_init();
    sio_write(MODE, 0x000D);
    sio_write(CTRL, 0x1003);
    sio_write(BAUD, 0x0088);
    sio_bus_write(c.address, c.value, c.width);
    EXPECT_EQ(sio_read(MODE), c.mode);
    EXPECT_EQ(sio_read(CTRL), c.ctrl);
    EXPECT_EQ(sio_read(BAUD), c.baud);
  }
}

// A byte store of the acknowledge bit to CTRL clears the /ACK and interrupt
// bits of STAT, as the half store does; a later store to CTRL's high byte
// does not acknowledge again.
TEST(SioBusWidth, ByteAcknowledgeToCtrlClearsStatOnce) {
  for (uint32_t width : {2u, 1u}) {
    SCOPED_TRACE(width);
    sio_init();
    psx_i_stat = 0;
    sio_connect_pad(0);
    Guest g;
    g.select(0);
    g.run(10);
    sio_write(DATA, 0x01);
    g.run(4000);
    ASSERT_NE(sio_peek_stat() & 0x200u, 0u);
    sio_bus_write(CTRL, TXEN | SEL | ACKBIT, width);
    EXPECT_EQ(sio_peek_stat() & 0x280u, 0u);
    EXPECT_EQ(sio_read(CTRL) & (SEL | TXEN), SEL | TXEN);
  }
}

}  // namespace
