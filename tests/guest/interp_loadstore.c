/* Loads and stores of every width across all four alignments. */
#define OUT ((volatile unsigned int*)0x80180000)

/* Packing puts w at offset 1, h at 5 and sc at 7, so the compiler cannot assume that w or h is
   aligned. */
struct __attribute__((packed)) P {
  unsigned char c;
  unsigned int w;
  unsigned short h;
  signed char sc;
};

unsigned char buf[64];

int main(void) {
  unsigned sum = 0;
  int i, off;
  for (i = 0; i < 64; i++) buf[i] = (unsigned char)(i * 7 + 1);
  /* Passes overlap: at off 1, w covers bytes 2 to 5, all just stored by off 0, so sum depends on
     the stores too. */
  for (off = 0; off < 4; off++) {
    struct P* p = (struct P*)(buf + off);
    sum = sum * 31 + p->w;
    sum = sum * 31 + p->h;
    sum = sum * 31 + (unsigned)(int)p->sc;
    p->w = 0xA5A50000u + (unsigned)off * 0x1111u;
    p->h = (unsigned short)(0xBEEF + off);
  }
  OUT[0] = sum;
  for (i = 0; i < 16; i++) OUT[1 + i] = ((volatile unsigned int*)buf)[i];
  return 0;
}
