#version 450
// Untextured drawing: each channel lands on a whole 5-bit step (k * 8 / 255),
// as the software rasteriser writes it.
layout(location = 0) noperspective in vec4 v_col;
layout(location = 0) out vec4 frag;
void main() {
  uvec3 c5 = uvec3(clamp(v_col.rgb, 0.0, 1.0) * 255.0 + 0.5) >> 3u;
  frag = vec4(vec3(c5) * (8.0 / 255.0), v_col.a);
}
