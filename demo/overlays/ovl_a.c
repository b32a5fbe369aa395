/* Demo code overlay A, linked to run at OVERLAY_BASE: folds the frame
   number into a running value with shifts, a multiply and a loop through
   a helper it calls. Its entry comes first in the file. */
typedef unsigned int u32;

static u32 mix(u32 v, u32 k);

u32 ovl_main(u32 frame, u32 acc) {
  u32 v = acc ^ (frame * 0x9E3779B1u);
  for (u32 i = 0; i < 8 + (frame & 7); ++i) v = mix(v, i);
  return v;
}

static __attribute__((noinline)) u32 mix(u32 v, u32 k) {
  v += (v << 5) ^ (k * 3u + 1u);
  return v ^ (v >> 11);
}
