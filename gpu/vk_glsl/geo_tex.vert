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
layout(location = 0) noperspective out vec2 v_uv;
layout(location = 7) smooth out vec2 v_uv_p;
layout(location = 1) noperspective out vec4 v_col;
layout(location = 8) flat out int v_persp;
layout(location = 2) flat out ivec2 v_tpage;
layout(location = 3) flat out ivec2 v_clut;
layout(location = 4) flat out int v_depth;
layout(location = 5) flat out int v_raw;
layout(location = 6) flat out ivec4 v_limits;
layout(push_constant) uniform Tex {
  layout(offset = 0) float shift;
  layout(offset = 4) float xoff;
  layout(offset = 8) float xhalf;
  layout(offset = 12) int semipass;
  layout(offset = 16) int maskset;
  layout(offset = 20) int filter_on;
  layout(offset = 24) float uv_bias;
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
}
