#version 450
// One quad of six vertices over a rectangle in normalised device coordinates.
layout(location = 0) out vec2 v_uv;
layout(push_constant) uniform Ovl { vec4 dst; } pc;
const vec2 kCorner[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                vec2(1.0, 0.0), vec2(0.0, 1.0), vec2(1.0, 1.0));
void main() {
  vec2 c = kCorner[gl_VertexIndex % 6];
  v_uv = c;
  gl_Position = vec4(mix(pc.dst.x, pc.dst.z, c.x), mix(pc.dst.y, pc.dst.w, c.y), 0.0, 1.0);
}
