#version 450
// Textured drawing from the 1x VRAM words: texture window or limits, 4-bit,
// 8-bit and 15-bit texels with the CLUT, nearest or opacity-weighted
// bilinear, semi-transparency pass discards, modulation unless raw; alpha is
// the mask bit (the mask-set flag). Each semi-transparent mode has its own blend state, so there
// is one colour output.
layout(location = 0) noperspective in vec2 v_uv;
layout(location = 7) smooth in vec2 v_uv_p;
layout(location = 1) noperspective in vec4 v_col;
layout(location = 8) flat in int v_persp;
layout(location = 2) flat in ivec2 v_tpage;
layout(location = 3) flat in ivec2 v_clut;
layout(location = 4) flat in int v_depth;
layout(location = 5) flat in int v_raw;
layout(location = 6) flat in ivec4 v_limits;
layout(location = 0) out vec4 frag;
layout(set = 0, binding = 0) uniform usampler2D u_vram;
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

uint vram_at(int x, int y) {
  return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r;
}

uint fetch_texel(int u, int v) {
  u &= 255;
  v &= 255;
  if ((pc.twin.x | pc.twin.y) != 0) {
    u = (u & ~(pc.twin.x * 8)) | ((pc.twin.z & pc.twin.x) * 8);
    v = (v & ~(pc.twin.y * 8)) | ((pc.twin.w & pc.twin.y) * 8);
  } else {
    u = clamp(u, v_limits.x, v_limits.z);
    v = clamp(v, v_limits.y, v_limits.w);
  }
  if (v_depth == 0) {
    uint w = vram_at(v_tpage.x + (u >> 2), v_tpage.y + v);
    int index = int((w >> uint((u & 3) * 4)) & 0xFu);
    return vram_at(v_clut.x + index, v_clut.y);
  }
  if (v_depth == 1) {
    uint w = vram_at(v_tpage.x + (u >> 1), v_tpage.y + v);
    int index = int((w >> uint((u & 1) * 8)) & 0xFFu);
    return vram_at(v_clut.x + index, v_clut.y);
  }
  return vram_at(v_tpage.x + u, v_tpage.y + v);
}

// 5-bit channels of a texel, 0..31.
vec3 col5(uint w) {
  return vec3(float(w & 31u), float((w >> 5) & 31u), float((w >> 10) & 31u));
}

void main() {
  vec2 uv = v_persp != 0 ? v_uv_p : v_uv;
  // Coverage is sampled at the pixel's corner; texture coordinates a
  // sixty-fourth of a VRAM pixel further on, so that a coordinate landing
  // on a texel boundary floors to the texel it starts.
  uv += (dFdx(uv) + dFdy(uv)) * pc.uv_bias;
  vec3 rgb;
  bool stp;
  if (pc.filter_on == 0) {
    uint w = fetch_texel(int(floor(uv.x)), int(floor(uv.y)));
    if (w == 0u) discard;
    rgb = col5(w);
    stp = (w & 0x8000u) != 0u;
  } else {
    uv += vec2(pc.shift);
    int iu = int(floor(uv.x));
    int iv = int(floor(uv.y));
    float fx = uv.x - float(iu) - 0.5;
    float fy = uv.y - float(iv) - 0.5;
    int sx = fx < 0.0 ? -1 : 1;
    int sy = fy < 0.0 ? -1 : 1;
    fx = abs(fx);
    fy = abs(fy);
    uint c00 = fetch_texel(iu, iv);
    if (c00 == 0u) discard;
    uint c10 = fetch_texel(iu + sx, iv);
    uint c01 = fetch_texel(iu, iv + sy);
    uint c11 = fetch_texel(iu + sx, iv + sy);
    float w00 = (1.0 - fx) * (1.0 - fy);
    float w10 = c10 == 0u ? 0.0 : fx * (1.0 - fy);
    float w01 = c01 == 0u ? 0.0 : (1.0 - fx) * fy;
    float w11 = c11 == 0u ? 0.0 : fx * fy;
    float opac = w00 + w10 + w01 + w11;
    rgb = (col5(c00) * w00 + col5(c10) * w10 + col5(c01) * w01 + col5(c11) * w11) / opac;
    float s = (float(c00 >> 15) * w00 + float(c10 >> 15) * w10 + float(c01 >> 15) * w01 +
               float(c11 >> 15) * w11) / opac;
    stp = s >= 0.5;
  }
  if ((pc.semipass == 1 && stp) || (pc.semipass == 2 && !stp)) discard;
  // Modulation as the software rasteriser does it: (texel * 5-bit colour)
  // >> 4, capped at 31; the result is a whole 5-bit step. The texel's STP
  // bit only selects blending: the mask bit written is the mask-set flag.
  uvec3 t5 = uvec3(rgb + 0.5);
  if (v_raw == 0) {
    uvec3 m5 = uvec3(clamp(v_col.rgb, 0.0, 1.0) * 255.0 + 0.5) >> 3u;
    t5 = min((t5 * m5) >> 4u, uvec3(31u));
  }
  frag = vec4(vec3(t5) * (8.0 / 255.0), pc.maskset == 1 ? 1.0 : 0.0);
}
