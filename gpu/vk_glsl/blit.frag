#version 450
// Copies texels of a 1x or internal-scale source; the source's alpha is its
// mask bit.
layout(location = 0) out vec4 frag;
layout(set = 0, binding = 0) uniform sampler2D u_src;
layout(push_constant) uniform Blit {
  layout(offset = 0) float shift;
  layout(offset = 4) int stp_pass;
  layout(offset = 8) int maskset;
  layout(offset = 12) int src_div;
  layout(offset = 16) ivec2 src_off;
  layout(offset = 32) ivec4 rect;
} pc;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  // Exact for these sizes (p < 2^24, divisor 1..4) without an integer divide.
  ivec2 q = ivec2(vec2(p) / float(pc.src_div));
  vec4 c = texelFetch(u_src, q + pc.src_off, 0);
  bool stp = c.a >= 0.5;
  if ((pc.stp_pass == 1 && stp) || (pc.stp_pass == 2 && !stp)) discard;
  frag = vec4(c.rgb, (stp || pc.maskset != 0) ? 1.0 : 0.0);
}
