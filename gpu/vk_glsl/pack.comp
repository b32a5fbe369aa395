#version 450
// Packs the internal target into 1x VRAM words (5:5:5 and the mask bit),
// the words of the rectangle [xoff, xend) x [yoff, yend) only, and
// never past VRAM's edge. Each
// invocation packs a run of eight words along a row: software drivers give
// every group of invocations a heap-allocated frame, so one word each would
// cost them far more than the packing.
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 0) uniform sampler2D u_hr;
layout(set = 0, binding = 1, r16ui) uniform writeonly uimage2D u_raw;
layout(push_constant) uniform Pack {
  layout(offset = 0) int scale;
  layout(offset = 4) int xoff;
  layout(offset = 8) int yoff;
  layout(offset = 12) int xend;
  layout(offset = 16) int yend;
} pc;
void main() {
  int y = int(gl_GlobalInvocationID.y) + pc.yoff;
  if (y >= min(pc.yend, 512)) return;
  int xend = min(pc.xend, 1024);
  int x0 = int(gl_GlobalInvocationID.x) * 8 + pc.xoff;
  for (int i = 0; i < 8; ++i) {
    ivec2 p = ivec2(x0 + i, y);
    if (p.x >= xend) return;
    vec4 c = texelFetch(u_hr, p * pc.scale, 0);
    uint r = uint(c.r * 255.0 + 0.5) >> 3;
    uint g = uint(c.g * 255.0 + 0.5) >> 3;
    uint b = uint(c.b * 255.0 + 0.5) >> 3;
    uint word = r | (g << 5) | (b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
    imageStore(u_raw, p, uvec4(word, 0u, 0u, 0u));
  }
}
