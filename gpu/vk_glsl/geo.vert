#version 450
// Untextured drawing: VRAM pixel positions onto the internal target.
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec4 a_col;
layout(location = 0) noperspective out vec4 v_col;
layout(push_constant) uniform Geo {
  layout(offset = 0) float shift;
  layout(offset = 4) float xoff;
  layout(offset = 8) float xhalf;
} pc;
void main() {
  gl_Position = vec4((a_pos.x + pc.shift + pc.xoff) / pc.xhalf - 1.0,
                     (a_pos.y + pc.shift) * (1.0 / 256.0) - 1.0, 0.0, 1.0);
  v_col = a_col;
}
