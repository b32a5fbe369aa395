/* Plays a steady tone on SPU voice 0: two looping ADPCM blocks holding one
   56-sample sine period, uploaded through the SPU's data port, played at
   44.1 kHz (a 787.5 Hz tone). Returns with the voice keyed on. */
#define SPU(a) (*(volatile unsigned short*)(0xBF800000u + ((a)-0x1F800000u)))

static const signed char sine[56] = {
    0, 1, 2, 2, 3, 4, 4, 5, 5, 6, 6, 7, 7, 7, 7, 7, 7, 7, 6, 6, 5, 5, 4, 4, 3, 2, 2, 1,
    0, -1, -2, -2, -3, -4, -4, -5, -5, -6, -6, -7, -7, -7, -7, -7, -7, -7, -6, -6, -5, -5, -4, -4, -3, -2, -2, -1};

int main(void) {
  const unsigned base = 0x1000; /* sound RAM byte address */
  int blk, i;
  SPU(0x1F801DAA) = 0xC000; /* SPU on, unmuted, manual transfer idle */
  SPU(0x1F801DA6) = base / 8;
  for (blk = 0; blk < 2; blk++) {
    SPU(0x1F801DA8) = (unsigned short)(0x02 | (blk == 0 ? 0x0400 : 0x0300)); /* shift 2; loop flags */
    for (i = 0; i < 28; i += 4) {
      unsigned short h = 0;
      int k;
      for (k = 0; k < 4; k++) h |= (unsigned short)((sine[blk * 28 + i + k] & 0xF) << (4 * k));
      SPU(0x1F801DA8) = h;
    }
  }
  SPU(0x1F801D80) = 0x3FFF; /* main volume */
  SPU(0x1F801D82) = 0x3FFF;
  SPU(0x1F801C00) = 0x3FFF; /* voice 0 volume */
  SPU(0x1F801C02) = 0x3FFF;
  SPU(0x1F801C04) = 0x1000; /* 44.1 kHz */
  SPU(0x1F801C06) = base / 8;
  SPU(0x1F801C0E) = base / 8;
  SPU(0x1F801C08) = 0x000F; /* fastest attack, full sustain */
  SPU(0x1F801C0A) = 0x0000;
  SPU(0x1F801D88) = 0x0001; /* key on */
  return 0;
}
