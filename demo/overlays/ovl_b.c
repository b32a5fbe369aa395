/* Demo code overlay B, linked at the same address as overlay A: a table
   walk on the stack with byte and halfword accesses and a signed compare,
   through a helper it calls. Its entry comes first in the file. */
typedef unsigned int u32;
typedef int s32;

static s32 step(unsigned char* t, s32 i, u32 v);

u32 ovl_main(u32 frame, u32 acc) {
  unsigned char table[32];
  for (s32 i = 0; i < 32; ++i) table[i] = (unsigned char)(acc >> (i & 15)) ^ (unsigned char)i;
  s32 sum = (s32)frame;
  for (s32 i = 0; i < 32; i += 2) sum += step(table, i, acc + (u32)i);
  return acc * 31u + (u32)sum;
}

static __attribute__((noinline)) s32 step(unsigned char* t, s32 i, u32 v) {
  const unsigned short h = (unsigned short)(t[i] | t[i + 1] << 8);
  const s32 d = (s32)h - (s32)(v & 0xFFFF);
  return d < 0 ? -d : d + (s32)(v >> 28);
}
