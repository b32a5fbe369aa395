/* Pads 1 and 2 and the memory card in slot 1 by polling the serial port. A
   pad read is 0x01, 0x42 and three more bytes; a card write is 0x81, 'W',
   the sector, 128 data bytes and their checksum. Each byte but the last is
   answered with /ACK. */
#include "demo.h"

#define JOY_DATA REG8(0x1F801040)
#define JOY_STAT REG32(0x1F801044)
#define JOY_MODE REG16(0x1F801048)
#define JOY_CTRL REG16(0x1F80104A)
#define JOY_BAUD REG16(0x1F80104E)

static int inited;

static int xfer(u8 b, u8* r) {
  for (u32 n = 0; !(JOY_STAT & 1) && n < 10000; ++n) {
  }
  JOY_DATA = b;
  u32 n = 0;
  for (; !(JOY_STAT & 2) && n < 10000; ++n) {
  }
  *r = JOY_DATA;
  /* /ACK raises the port's interrupt; acknowledge it in both places. */
  for (n = 0; !(JOY_STAT & 0x200) && n < 2000; ++n) {
  }
  const int acked = (JOY_STAT & 0x200) != 0;
  JOY_CTRL = JOY_CTRL | 0x10;
  I_STAT = ~0x80u;
  return acked;
}

static void port_init(void) {
  if (!inited) {
    JOY_CTRL = 0x40;
    JOY_BAUD = 0x88;
    JOY_MODE = 0x0D;
    JOY_CTRL = 0;
    inited = 1;
  }
}

u32 pad_read(int port) {
  port_init();
  /* TX on, select the port (bit 13 picks port 2), interrupt on /ACK */
  JOY_CTRL = 0x1003 | (port ? 0x2000 : 0);
  for (volatile int d = 0; d < 50; ++d) {
  }
  u8 r0, id, z, lo, hi;
  u32 buttons = PAD_ABSENT | 0xFFFF;
  if (xfer(0x01, &r0) && xfer(0x42, &id) && xfer(0x00, &z)) {
    xfer(0x00, &lo);
    xfer(0x00, &hi);
    if (z == 0x5A) buttons = (u32)lo | (u32)hi << 8;
  }
  JOY_CTRL = 0;
  return buttons;
}

/* Writes one 128-byte frame; answers the card's final byte ('G' stored). */
int card_write(u32 sector, const u8* data) {
  port_init();
  JOY_CTRL = 0x1003;
  for (volatile int d = 0; d < 50; ++d) {
  }
  u8 r, chk = (u8)(sector >> 8) ^ (u8)sector;
  int ok = xfer(0x81, &r) && xfer('W', &r) && xfer(0, &r) && xfer(0, &r) && xfer((u8)(sector >> 8), &r) &&
           xfer((u8)sector, &r);
  for (int i = 0; ok && i < 128; ++i) {
    ok = xfer(data[i], &r);
    chk ^= data[i];
  }
  if (ok) ok = xfer(chk, &r) && xfer(0, &r) && xfer(0, &r);
  u8 end = 0;
  if (ok) xfer(0, &end);
  JOY_CTRL = 0;
  return end;
}
