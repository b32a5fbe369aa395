/* Block moves as a game's frame does them: word fills, word and half-word
   copies, an overlapping byte move and a strided gather; out[0] a checksum
   of the buffers. */
#ifndef OUT
#define OUT ((volatile unsigned int*)0x80180000)
#endif
#define W 4096

static unsigned s[W], d[W];
static unsigned short h[2 * W];

int main(void) {
  unsigned i, r, sum = 0;
  for (r = 0; r < 4; r++) {
    for (i = 0; i < W; i++) s[i] = i * 0x01010101u + r;
    for (i = 0; i < W; i++) d[i] = s[W - 1 - i];
    for (i = 0; i < 2 * W; i++) h[i] = (unsigned short)(d[i >> 1] >> (i & 1 ? 16 : 0));
    unsigned char* b = (unsigned char*)d;
    for (i = 4 * W - 1; i >= 3; i--) b[i] = b[i - 3];
    for (i = 0; i < W / 8; i++) s[i] = d[i * 8] + h[i * 16];
  }
  for (i = 0; i < W; i++) sum = sum * 33 + (s[i] ^ d[i]) + h[2 * i];
  OUT[0] = sum;
  return 0;
}
