// GLSL 330 texts of the OpenGL back end's seven programs. Twelve texts: the
// present vertex text serves the present and blend programs, the full-screen
// vertex text the pack and stencil programs. Integer rules (fetch addressing,
// texture-window masks, pack rounding) are exact; everything else is float.
// No state: the renderer compiles these at context creation.
#include "gpu/opengl/gpu_gl_internal.h"

namespace glr {

// Full-screen triangle from the vertex index; v_uv flips vertically so that
// texture row va lands at the top of the window.
const char* const kPresentVs = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
  v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
}
)";

// Darkens the edges of each source line: beam is 0 where p wraps and 1 mid-line. The gate fades
// the effect in between scale 1 and 2, since lines can't be shown without spare output rows. With
// strength 0.5 and scale 1.5 the gate is 0.5, so an edge keeps 0.75 of its colour and the centre
// keeps all. It is a macro of string literals so that two fragment texts can paste it in ahead of
// main.
#define GLR_SCANLINE_FN                                                        \
  "uniform int u_scanline;\n"                                                  \
  "uniform float u_scanline_strength;\n"                                       \
  "uniform float u_scanline_lines;\n"                                          \
  "uniform float u_scanline_scale;\n"                                          \
  "vec3 scanline(vec3 rgb, float vy) {\n"                                      \
  "  if (u_scanline == 0) return rgb;\n"                                       \
  "  float gate = clamp(u_scanline_scale - 1.0, 0.0, 1.0);\n"                  \
  "  if (gate <= 0.0) return rgb;\n"                                           \
  "  float p = fract(vy * u_scanline_lines);\n"                                \
  "  float beam = sin(3.14159265 * p);\n"                                      \
  "  return rgb * (1.0 - (u_scanline_strength * gate) * (1.0 - beam));\n"      \
  "}\n"

// Both special modes compute fractional texel positions, so u_tex needs linear filtering. Mode 1
// holds the texel centre across a flat band and blends only near its border: at scale 4 the band
// is 0.375, so an offset of 0.3 samples the centre (f = 0.5) and 0.4375 gives f = 0.75. The
// min/max pair keeps the clamp valid for a flipped rectangle. Mode 2 is Catmull-Rom in nine
// fetches instead of sixteen, merging the two middle weights into one fetch; w12 is 1 + 0.5f -
// 0.5f², never below 1, so the division holds.
const char* const kPresentFs = "#version 330\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_tex;\n"
    "uniform vec4 u_uv_rect;\n"
    "uniform vec2 u_tex_size;\n"
    "uniform vec2 u_sharp_scale;\n"
    "uniform int u_sharp;\n"
    GLR_SCANLINE_FN
    R"(void main() {
  vec4 c;
  if (u_sharp == 1) {
    vec2 scale = max(u_sharp_scale, vec2(1.0));
    vec2 texel = v_uv * u_tex_size;
    vec2 tf = floor(texel);
    vec2 cd = (texel - tf) - 0.5;
    vec2 band = 0.5 - 0.5 / scale;
    vec2 f = (cd - clamp(cd, -band, band)) * scale + 0.5;
    vec2 lo = min(u_uv_rect.xy, u_uv_rect.zw);
    vec2 hi = max(u_uv_rect.xy, u_uv_rect.zw);
    c = texture(u_tex, clamp((tf + f) / u_tex_size, lo, hi));
  } else if (u_sharp == 2) {
    vec2 sp = v_uv * u_tex_size;
    vec2 t1 = floor(sp - 0.5) + 0.5;
    vec2 f = sp - t1;
    vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
    vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
    vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
    vec2 w3 = f * f * (-0.5 + 0.5 * f);
    vec2 w12 = w1 + w2;
    vec2 t0 = (t1 - 1.0) / u_tex_size;
    vec2 t3 = (t1 + 2.0) / u_tex_size;
    vec2 t12 = (t1 + w2 / w12) / u_tex_size;
    vec2 xs[3] = vec2[3](vec2(t0.x, w0.x), vec2(t12.x, w12.x), vec2(t3.x, w3.x));
    vec2 ys[3] = vec2[3](vec2(t0.y, w0.y), vec2(t12.y, w12.y), vec2(t3.y, w3.y));
    c = vec4(0.0);
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < 3; ++i)
        c += texture(u_tex, vec2(xs[i].x, ys[j].x)) * xs[i].y * ys[j].y;
  } else {
    c = texture(u_tex, v_uv);
  }
  frag = vec4(scanline(c.rgb, v_uv.y), c.a);
}
)";

// Alpha 0 shows u_prev and 1 shows u_curr. Mode 1 avoids ghosting where pixels differ strongly: up
// to a channel difference of 0.08 it mixes normally, from 0.20 on it picks one frame, switching at
// alpha 0.5. In between, a difference of 0.14 at alpha 0.4 gives safe = 0.5 and a = 0.2.
const char* const kBlendFs = "#version 330\n"
    "in vec2 v_uv;\n"
    "out vec4 frag;\n"
    "uniform sampler2D u_prev;\n"
    "uniform sampler2D u_curr;\n"
    "uniform float u_alpha;\n"
    "uniform int u_blend_mode;\n"
    GLR_SCANLINE_FN
    R"(void main() {
  vec4 prev = texture(u_prev, v_uv);
  vec4 curr = texture(u_curr, v_uv);
  float a = u_alpha;
  if (u_blend_mode == 1) {
    vec3 d = abs(prev.rgb - curr.rgb);
    float change = max(d.r, max(d.g, d.b));
    float safe = 1.0 - smoothstep(0.08, 0.20, change);
    a = mix(step(0.5, u_alpha), u_alpha, safe);
  }
  vec4 c = mix(prev, curr, a);
  frag = vec4(scanline(c.rgb, v_uv.y), c.a);
}
)";

#undef GLR_SCANLINE_FN

// The shared x mapping of the drawing programs: native-wide translation and
// the backdrop stretch, then the sub-pixel shift onto the PS1 grid.
#define GLR_POSITION_FN                                                        \
  "uniform float u_shift;\n"                                                   \
  GLR_WIDE_X_GLSL                                                              \
  "vec2 to_ndc(vec2 pos) {\n"                                                  \
  "  float xb = wide_x(pos.x);\n"                                              \
  "  return vec2((xb + u_shift + u_xoff) / u_xhalf - 1.0,\n"                   \
  "              (pos.y + u_shift) / 256.0 - 1.0);\n"                          \
  "}\n"

// Positions are in VRAM pixels, and y is not flipped: row 128 maps to -0.5, a quarter of the way
// up the 512 rows. Target row order therefore matches VRAM, which the pack program's direct
// fetches rely on.
const char* const kGeoVs = "#version 330\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec4 a_col;\n"
    "noperspective out vec4 v_col;\n"
    GLR_POSITION_FN
    R"(void main() {
  gl_Position = vec4(to_ndc(a_pos), 0.0, 1.0);
  v_col = a_col;
}
)";

// Alpha passes through untouched and there is no mask uniform here, so the vertex colour must
// already carry the mask bit that packing later reads from alpha.
const char* const kGeoFs = R"(#version 330
noperspective in vec4 v_col;
out vec4 frag;
void main() { frag = v_col; }
)";

// A positive a_q turns on perspective: w = 1 / a_q scales the position and the divide cancels it,
// so the vertex stays put while the smooth v_uv_p is corrected. Colour and v_uv stay affine either
// way. The flat outputs come from one vertex of the triangle, so its vertices must agree on them.
// Limits use floor because int() truncates towards zero and would turn -1 + 0.5 into 0.
const char* const kTexVs = "#version 330\n"
    "layout(location = 0) in vec2 a_pos;\n"
    "layout(location = 1) in vec2 a_uv;\n"
    "layout(location = 2) in vec4 a_col;\n"
    "layout(location = 3) in vec2 a_tpage;\n"
    "layout(location = 4) in vec2 a_clut;\n"
    "layout(location = 5) in float a_depth;\n"
    "layout(location = 6) in float a_raw;\n"
    "layout(location = 7) in vec4 a_limits;\n"
    "layout(location = 8) in float a_semi;\n"
    "layout(location = 9) in float a_q;\n"
    "noperspective out vec2 v_uv;\n"
    "smooth out vec2 v_uv_p;\n"
    "noperspective out vec4 v_col;\n"
    "flat out ivec2 v_tpage;\n"
    "flat out ivec2 v_clut;\n"
    "flat out int v_depth;\n"
    "flat out int v_raw;\n"
    "flat out ivec4 v_limits;\n"
    "flat out int v_semi;\n"
    "flat out int v_persp;\n"
    GLR_POSITION_FN
    R"(void main() {
  float w = a_q > 0.0 ? 1.0 / a_q : 1.0;
  gl_Position = vec4(to_ndc(a_pos) * w, 0.0, w);
  v_uv = a_uv;
  v_uv_p = a_uv;
  v_col = a_col;
  v_tpage = ivec2(a_tpage + 0.5);
  v_clut = ivec2(a_clut + 0.5);
  v_depth = int(a_depth + 0.5);
  v_raw = int(a_raw + 0.5);
  v_limits = ivec4(floor(a_limits + 0.5));
  v_semi = int(a_semi + 0.5);
  v_persp = a_q > 0.0 ? 1 : 0;
}
)";

#undef GLR_POSITION_FN

// A texture window replaces the limits clamp: with mask 3 and offset 1, u = 60 becomes 36 | 8 =
// 44. Indexed texels are unpacked from 16-bit words, so 4-bit u = 6 reads word 1, shifted by 8. In
// the unfiltered path a zero word is transparent, even when it comes from the palette. Pass 1
// keeps texels with bit 15 clear and pass 2 those with it set, so each can have its own blend
// state. Mode 4 needs no split: the second output carries the destination factor per pixel, 0 for
// opaque texels. Doubling the modulation makes a vertex colour of 0.5 neutral.
const char* const kTexFs = R"(#version 330
noperspective in vec2 v_uv;
smooth in vec2 v_uv_p;
noperspective in vec4 v_col;
flat in ivec2 v_tpage;
flat in ivec2 v_clut;
flat in int v_depth;
flat in int v_raw;
flat in ivec4 v_limits;
flat in int v_semi;
flat in int v_persp;
out vec4 frag;
out vec4 blend_factor;  // second source of the dual-source blend
uniform usampler2D u_vram;
uniform int u_semipass;
uniform int u_semimode;
uniform ivec4 u_twin;
uniform int u_maskset;
uniform int u_filter;
uniform float u_shift;

uint vram_at(int x, int y) {
  return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r;
}

uint fetch_texel(int u, int v) {
  u &= 255;
  v &= 255;
  if ((u_twin.x | u_twin.y) != 0) {
    u = (u & ~(u_twin.x * 8)) | ((u_twin.z & u_twin.x) * 8);
    v = (v & ~(u_twin.y * 8)) | ((u_twin.w & u_twin.y) * 8);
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

vec3 col5(uint w) {
  return vec3(float(w & 31u), float((w >> 5) & 31u), float((w >> 10) & 31u)) / 31.0;
}

void main() {
  vec2 uv = v_persp != 0 ? v_uv_p : v_uv;
  vec3 rgb;
  bool stp;
  if (u_filter == 0) {
    uint w = fetch_texel(int(floor(uv.x)), int(floor(uv.y)));
    if (w == 0u) discard;
    rgb = col5(w);
    stp = (w & 0x8000u) != 0u;
  } else {
    uv += vec2(u_shift);
)"
    GLR_BILINEAR_GLSL("    ", "fetch_texel", "rgb")
    R"(    stp = s >= 0.5;
  }
  if ((u_semipass == 1 && stp) || (u_semipass == 2 && !stp)) discard;
  if (v_raw == 0) rgb = clamp(rgb * v_col.rgb * 2.0, 0.0, 1.0);
  float dst = 0.0;
  if (u_semimode == 4 && v_semi != 0 && stp) {
    dst = v_semi == 1 ? 0.5 : 1.0;
    if (v_semi == 1) rgb *= 0.5;
    if (v_semi == 4) rgb *= 0.25;
  }
  frag = vec4(rgb, (stp || u_maskset == 1) ? 1.0 : 0.0);
  blend_factor = vec4(0.0, 0.0, 0.0, dst);
}
)";

// Maps the plain 1024x512 VRAM space with no wide translation, so x = 512 lands at the centre.
const char* const kBlitVs = R"(#version 330
layout(location = 0) in vec2 a_pos;
uniform float u_shift;
void main() {
  gl_Position = vec4((a_pos.x + u_shift) / 512.0 - 1.0, (a_pos.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
}
)";

// The offset is added after the division, so it counts source texels: with divisor 4, target
// column 10 reads column 2 + u_src_off.x. Passes 1 and 2 split pixels by mask bit as in the
// textured program; any other value draws them all.
const char* const kBlitFs = R"(#version 330
out vec4 frag;
uniform sampler2D u_src;
uniform int u_stp_pass;
uniform int u_maskset;
uniform int u_src_div;
uniform ivec2 u_src_off;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  // Exact integer division for these sizes (p < 2^24, divisor 1..4), without
  // the per-lane integer divide a software rasteriser would emit.
  ivec2 q = ivec2(vec2(p) / float(u_src_div));
  vec4 c = texelFetch(u_src, q + u_src_off, 0);
  bool stp = c.a >= 0.5;
  if ((u_stp_pass == 1 && stp) || (u_stp_pass == 2 && !stp)) discard;
  frag = vec4(c.rgb, (stp || u_maskset != 0) ? 1.0 : 0.0);
}
)";

// Vertices 0, 1 and 2 land at (-1,-1), (3,-1) and (-1,3), covering the viewport without
// attributes. No coordinates are passed on, so the viewport decides which pixels the fragment
// programs address.
const char* const kFullVs = R"(#version 330
void main() {
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

const char* const kPackFs = R"(#version 330
out uint o_pix;
uniform sampler2D u_hr;
uniform int u_scale;
void main() {
  ivec2 p = ivec2(gl_FragCoord.xy);
  vec4 c = texelFetch(u_hr, p * u_scale, 0);
  uint r = uint(c.r * 255.0 + 0.5) >> 3;
  uint g = uint(c.g * 255.0 + 0.5) >> 3;
  uint b = uint(c.b * 255.0 + 0.5) >> 3;
  o_pix = r | (g << 5) | (b << 10) | (c.a >= 0.5 ? 0x8000u : 0u);
}
)";

// Only pixels whose mask bit is set survive, so the stencil operation in force marks just those;
// discarded pixels keep their old stencil value. The colour output is a dummy zero and must be
// masked off to preserve the picture. Source and target must be the same size, as texels are
// fetched one to one.
const char* const kStencilFs = R"(#version 330
out vec4 frag;
uniform sampler2D u_src;
void main() {
  vec4 c = texelFetch(u_src, ivec2(gl_FragCoord.xy), 0);
  if (c.a < 0.5) discard;
  frag = vec4(0.0);
}
)";

}  // namespace glr
