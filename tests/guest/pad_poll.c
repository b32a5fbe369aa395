/* Polls the pad in port 1 through the serial port the way a game's pad
   driver does: select, send 01 42 00 and read the reply bytes, waiting for
   each byte to arrive and for the pad's /ACK interrupt request. Stores the
   reply bytes (or 0x100 + byte when no /ACK came) in OUT[0..8]. */
#define OUT ((volatile unsigned int*)0x80180000)
#define IO8(a) (*(volatile unsigned char*)(0xBF800000u + ((a)-0x1F800000u)))
#define IO16(a) (*(volatile unsigned short*)(0xBF800000u + ((a)-0x1F800000u)))
#define IO32(a) (*(volatile unsigned int*)(0xBF800000u + ((a)-0x1F800000u)))

#define DATA 0x1F801040
#define STAT 0x1F801044
#define MODE 0x1F801048
#define CTRL 0x1F80104A
#define BAUD 0x1F80104E
#define I_STAT 0x1F801070

int main(void) {
  static const unsigned char tx[9] = {0x01, 0x42, 0, 0, 0, 0, 0, 0, 0};
  int i;
  IO16(MODE) = 0x000D;
  IO16(BAUD) = 0x0088;
  IO16(CTRL) = 0x1003; /* TX enable, select, /ACK interrupt; port 1 */
  for (i = 0; i < 9; i++) {
    int wait;
    unsigned char rx;
    IO8(DATA) = tx[i];
    while (!(IO16(STAT) & 0x0002)) {
    }
    rx = IO8(DATA);
    for (wait = 0; wait < 400 && !(IO16(STAT) & 0x0200); wait++) {
    }
    if (IO16(STAT) & 0x0200) {
      IO16(CTRL) = 0x1013; /* acknowledge */
      IO32(I_STAT) = ~0x80u;
      OUT[i] = rx;
    } else {
      OUT[i] = 0x100u + rx;
      break;
    }
  }
  IO16(CTRL) = 0;
  return 0;
}
