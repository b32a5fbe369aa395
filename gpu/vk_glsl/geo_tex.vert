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
layout(location = 10) flat out ivec4 f_t01;
layout(location = 11) flat out ivec2 f_t2;
layout(location = 12) flat out vec3 f_c0;
layout(location = 13) flat out vec3 f_c1;
layout(location = 14) flat out vec3 f_c2;
layout(location = 15) flat out vec3 f_q;
layout(location = 16) flat out vec4 f_uv01;
layout(location = 17) flat out vec2 f_uv2;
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
  f_t01 = ivec4(floor(vec4(a_e0.yzw, a_e1.x) + 0.5));
  f_t2 = ivec2(floor(a_e1.yz + 0.5));
  f_c0 = a_e2.xyz;
  f_c1 = a_e3.xyz;
  f_c2 = a_e4.xyz;
  f_q = vec3(a_e1.w, a_e2.w, a_e3.w);
  f_uv01 = a_e5;
  f_uv2 = a_e6;
}
