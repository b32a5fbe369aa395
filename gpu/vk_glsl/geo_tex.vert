#version 450
// Textured drawing: the flat attributes are rounded once here; q > 0 turns on
// perspective-correct texture coordinates.
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_col;
layout(location = 3) in vec2 a_tpage;
layout(location = 4) in vec2 a_clut;
layout(location = 5) in float a_depth;
layout(location = 6) in float a_raw;
layout(location = 7) in vec4 a_limits;
layout(location = 8) in float a_q;
// The whole triangle, for the exact path (a_e0.x >= 0): kind, sorted
// positions, 5-bit colours, texture coordinates and q of its three vertices.
layout(location = 9) in vec4 a_e0;   // kind, ax, ay, bx
layout(location = 10) in vec4 a_e1;  // by, cx, cy, qa
layout(location = 11) in vec4 a_e2;  // colour a, qb
layout(location = 12) in vec4 a_e3;  // colour b, qc
layout(location = 13) in vec4 a_e4;  // colour c, 0
layout(location = 14) in vec4 a_e5;  // ua, va, ub, vb
layout(location = 15) in vec2 a_e6;  // uc, vc
layout(location = 0) noperspective out vec2 v_uv;
layout(location = 7) smooth out vec2 v_uv_p;
layout(location = 1) noperspective out vec4 v_col;
layout(location = 8) flat out int v_persp;
layout(location = 2) flat out ivec2 v_tpage;
layout(location = 3) flat out ivec2 v_clut;
layout(location = 4) flat out int v_depth;
layout(location = 5) flat out int v_raw;
layout(location = 6) flat out ivec4 v_limits;
layout(location = 9) flat out int f_kind;
layout(location = 12) flat out vec3 f_c0;
layout(location = 13) flat out vec3 f_c1;
layout(location = 14) flat out vec3 f_c2;
layout(location = 15) flat out vec3 f_q;
layout(location = 16) flat out vec4 f_uv01;
layout(location = 17) flat out vec2 f_uv2;
// Per-triangle constants of the exact path, worked out once per vertex
// instead of once per fragment (see exact_pixel in geo_tex.frag): target
// rows of the three vertices; the long edge's numerator N = base + k * Y,
// denominator and its reciprocal; the same for the short edge of the upper
// and of the lower half.
layout(location = 18) flat out ivec3 f_rows;
layout(location = 19) flat out ivec4 f_long;    // base, k, D, unused
layout(location = 20) flat out ivec4 f_upper;   // base, k, D, unused
layout(location = 21) flat out ivec4 f_lower;   // base, k, D, unused
layout(location = 22) flat out vec3 f_recip;    // 1 / D: long, upper, lower
// The sixteen CLUT entries of a 4-bit texture, two to a word (low entry in
// the low half), read here once per vertex instead of once per fragment.
layout(location = 23) flat out uvec4 f_clut_lo;  // entries 0..7
layout(location = 24) flat out uvec4 f_clut_hi;  // entries 8..15
// As geo_tex.frag: the pipeline's kind of primitive and texture depth.
layout(constant_id = 0) const int SPEC_KIND = -2;
layout(constant_id = 1) const int SPEC_DEPTH = -2;
layout(set = 0, binding = 0, r16ui) uniform readonly restrict uimage2D u_vram;
layout(push_constant) uniform Tex {
  layout(offset = 0) float shift;
  layout(offset = 4) float xoff;
  layout(offset = 8) float xhalf;
  layout(offset = 12) int semipass;  // see geo_tex.frag
  layout(offset = 16) int maskset;
  layout(offset = 20) int filter_on;
  layout(offset = 24) float uv_bias;
  layout(offset = 28) int scale;
  layout(offset = 32) ivec4 twin;
} pc;
void main() {
  float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
  vec2 ndc = vec2((a_pos.x + pc.shift + pc.xoff) / pc.xhalf - 1.0,
                  (a_pos.y + pc.shift) * (1.0 / 256.0) - 1.0);
  gl_Position = vec4(ndc * w, 0.0, w);
  v_uv = a_uv;
  v_uv_p = a_uv;
  v_col = a_col;
  v_persp = a_q > 0.0 ? 1 : 0;
  v_tpage = ivec2(a_tpage + 0.5);
  v_clut = ivec2(a_clut + 0.5);
  v_depth = int(a_depth + 0.5);
  v_raw = int(a_raw + 0.5);
  v_limits = ivec4(floor(a_limits + 0.5));
  f_kind = int(floor(a_e0.x + 0.5));
  f_c0 = a_e2.xyz;
  f_c1 = a_e3.xyz;
  f_c2 = a_e4.xyz;
  f_q = vec3(a_e1.w, a_e2.w, a_e3.w);
  f_uv01 = a_e5;
  f_uv2 = a_e6;

  // An edge from a to b over h rows at scale S; a flat short one (h 0)
  // stands at a.x.
  int S = pc.scale;
  // The sorted vertices A, B, C.
  ivec2 A = ivec2(floor(a_e0.yz + 0.5)), B = ivec2(floor(vec2(a_e0.w, a_e1.x) + 0.5));
  ivec2 C = ivec2(floor(a_e1.yz + 0.5));
  f_rows = S * ivec3(A.y, B.y, C.y);
  int hL = C.y - A.y;
  f_long = ivec4(A.x * S * hL - (C.x - A.x) * S * A.y, C.x - A.x, S * hL, 0);
  int hU = B.y - A.y;
  f_upper = hU > 0 ? ivec4(A.x * S * hU - (B.x - A.x) * S * A.y, B.x - A.x, S * hU, 0)
                   : ivec4(A.x, 0, 1, 0);
  int hD = C.y - B.y;
  f_lower = hD > 0 ? ivec4(B.x * S * hD - (C.x - B.x) * S * B.y, C.x - B.x, S * hD, 0)
                   : ivec4(B.x, 0, 1, 0);
  f_recip = vec3(1.0) / vec3(max(f_long.z, 1), f_upper.z, f_lower.z);

  f_clut_lo = uvec4(0u);
  f_clut_hi = uvec4(0u);
  if (SPEC_DEPTH == 0 && SPEC_KIND != -2) {
    uint e[16];
    for (int i = 0; i < 16; ++i)
      e[i] = imageLoad(u_vram, ivec2((v_clut.x + i) & 1023, v_clut.y & 511)).r;
    f_clut_lo = uvec4(e[0] | (e[1] << 16), e[2] | (e[3] << 16), e[4] | (e[5] << 16),
                      e[6] | (e[7] << 16));
    f_clut_hi = uvec4(e[8] | (e[9] << 16), e[10] | (e[11] << 16), e[12] | (e[13] << 16),
                      e[14] | (e[15] << 16));
  }
}
