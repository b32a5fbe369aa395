// GLSL texts of the OpenGL back end's drawing programs. One fragment text,
// compiled once per primitive kind (KIND: 0 untextured triangle, 1 plain
// rectangle or line, 2 textured triangle, 3 textured rectangle, 4 textured
// triangle with perspective, 5 textured triangle of one colour or raw
// texels, which skips the colour interpolation: a + (a - a) * t is a; 6
// the clamp pass, 31's colour over a batch's shapes; 7 a textured triangle
// the driver covers and interpolates, for sub-pixel vertex positions at
// scales above 1 and for bilinear filtering) and
// blend pass (BLEND 0: no blending; 1:
// semi-transparent pixels blend with the target as it was before the batch;
// 2: the fixed-function blender adds or subtracts, the program gives the
// source on whole 5-bit steps and, as second output, the destination factor
// 1 for blended pixels and 0 for the others), draws every
// primitive: each arrives as a shape covering its pixels (a box, a widened
// triangle or a line) whose vertices all carry the whole primitive, and the
// fragment stage decides coverage, texel and colour the way the software
// rasteriser does, in the same integer and single-precision steps, so at
// scale 1 both give the same words. At scale S the value of each block's
// first pixel is the scale-1 value; the other pixels of the block follow the
// same rules at sub-pixel positions. The vertex stage moves every x of the
// primitive through the native-wide mapping (identity with the canonical
// uniforms), so a mirrored draw covers the same pixels shifted and stretched.
// No state: the renderer compiles these at context creation.
#include "gpu/opengl/gpu_gl_internal.h"

namespace glr {

const char* const kDrawVs = "#version 330\n" GLR_WIDE_X_GLSL R"(
layout(location = 0) in vec4 a0;  // x, y, kind, semi (0 or mode + 1)
layout(location = 1) in vec4 a1;  // vertex 0 x, y, vertex 1 x, y (or rect x, y, w, h)
layout(location = 2) in vec4 a2;  // vertex 2 x, y, depth, raw
layout(location = 3) in vec4 a3;  // r0 g0 b0 r1 (5-bit)
layout(location = 4) in vec4 a4;  // g1 b1 r2 g2
layout(location = 5) in vec4 a5;  // b2 q0 q1 q2
layout(location = 6) in vec4 a6;  // u0 v0 u1 v1
layout(location = 7) in vec4 a7;  // u2 v2 page x, page y
layout(location = 8) in vec4 a8;  // clut x, clut y, perspective, 0
uniform float u_shift;
flat out ivec4 f_kind;  // kind, semi, depth, raw
flat out ivec4 f_t01;
flat out ivec2 f_t2;
flat out vec3 f_c0;
flat out vec3 f_c1;
flat out vec3 f_c2;
flat out vec3 f_q;
flat out vec4 f_uv01;
flat out vec2 f_uv2;
flat out ivec4 f_tex;
flat out int f_persp;
flat out ivec4 f_lim;
noperspective out vec3 v_col;
noperspective out vec3 v_uvq;
ivec4 iv(vec4 a) { return ivec4(floor(a + 0.5)); }
// A VRAM x in the target's columns: stretched, then moved onto the surface.
float tx(float x) { return wide_x(x) + u_xoff; }
void main() {
  gl_Position = vec4((wide_x(a0.x) + u_shift + u_xoff) / u_xhalf - 1.0,
                     (a0.y + u_shift) / 256.0 - 1.0, 0.0, 1.0);
  f_kind = iv(vec4(a0.zw, a2.zw));
  // The fragment stage finds coverage from the whole primitive, so its
  // vertices move with the shape (a rectangle by its two edges).
  if (f_kind.x == 3) {
    int l = int(floor(tx(a1.x) + 0.5)), r = int(floor(tx(a1.x + a1.z) + 0.5));
    f_t01 = ivec4(l, int(floor(a1.y + 0.5)), r - l, int(floor(a1.w + 0.5)));
  } else {
    f_t01 = iv(vec4(tx(a1.x), a1.y, tx(a1.z), a1.w));
  }
  f_t2 = iv(vec4(tx(a2.x), a2.y, 0.0, 0.0)).xy;
  f_c0 = a3.xyz;
  f_c1 = vec3(a3.w, a4.xy);
  f_c2 = vec3(a4.zw, a5.x);
  f_q = a5.yzw;
  f_uv01 = a6;
  f_uv2 = a7.xy;
  f_tex = iv(vec4(a7.zw, a8.xy));
  f_persp = int(a8.z + 0.5);
  v_col = a3.xyz;
  // Driver-interpolated texels (kind 7): this vertex's u, v and weight in
  // a6.xy and a5.y (u * q, v * q and q interpolate linearly on screen), the
  // sampling limits in a1.
  v_uvq = vec3(a6.xy * a5.y, a5.y);
  f_lim = iv(a1);
}
)";

const char* const kDrawFs = R"(#extension GL_ARB_gpu_shader5 : enable
#ifdef GL_ARB_gpu_shader5
#define EXACT precise
#else
#define EXACT
#endif
flat in ivec4 f_kind;
flat in ivec4 f_t01;
flat in ivec2 f_t2;
flat in vec3 f_c0;
flat in vec3 f_c1;
flat in vec3 f_c2;
flat in vec3 f_q;
flat in vec4 f_uv01;
flat in vec2 f_uv2;
flat in ivec4 f_tex;
flat in int f_persp;
flat in ivec4 f_lim;
noperspective in vec3 v_col;
noperspective in vec3 v_uvq;
#if BLEND == 2
layout(location = 0, index = 0) out vec4 frag;
layout(location = 0, index = 1) out vec4 frag_factor;
#else
out vec4 frag;
#endif
uniform usampler2D u_vram;
uniform sampler2D u_dst;
uniform int u_scale;
uniform int u_semipass;  // 0 all texels, 1 STP clear only, 2 STP set only
uniform ivec4 u_twin;
uniform int u_maskset;
uniform int u_filter;

// Integer quotients for |n| < 2^24 and 0 < d < 2^24: a float quotient is
// within one of the answer, and one integer step on each side makes it
// exact (vector integer division is slow on the CPU rasterisers).
int floor_div(int n, int d) {
  int q = int(floor(float(n) / float(d)));
  q -= q * d > n ? 1 : 0;
  q += (q + 1) * d <= n ? 1 : 0;
  return q;
}
int ceil_div(int n, int d) { return -floor_div(-n, d); }
int trunc_div(int n, int d) {
  int q = floor_div(abs(n), d);
  return n < 0 ? -q : q;
}

uint vram_at(int x, int y) { return texelFetch(u_vram, ivec2(x & 1023, y & 511), 0).r; }

// Two fetches whatever the depth (the CPU rasterisers run every branch).
uint fetch(int u, int v) {
  if ((u_twin.x | u_twin.y) != 0) {
    u = (u & ~(u_twin.x << 3)) | ((u_twin.x & u_twin.z) << 3);
    v = (v & ~(u_twin.y << 3)) | ((u_twin.y & u_twin.w) << 3);
  }
  int depth = f_kind.z;
  int shift = 2 - depth;  // texels per word: 4, 2, 1
  uint w = vram_at(f_tex.x + (u >> shift), f_tex.y + v);
  int bits = depth == 0 ? 4 : 8;
  int index = int((w >> uint((u & ((1 << shift) - 1)) * bits)) & ((1u << uint(bits)) - 1u));
  uint c = vram_at(f_tex.z + index, f_tex.w);
  return depth == 2 ? w : c;
}

// A texel of a driver-interpolated triangle: inside its limits unless a
// texture window applies.
uint fetch_lim(int u, int v) {
  u &= 255;
  v &= 255;
  if ((u_twin.x | u_twin.y) == 0) {
    u = clamp(u, f_lim.x, f_lim.z);
    v = clamp(v, f_lim.y, f_lim.w);
  }
  return fetch(u, v);
}

vec3 col5(uint w) { return vec3(float(w & 31u), float((w >> 5) & 31u), float((w >> 10) & 31u)); }

// Position along an edge from a to b at target row Y, as the rasteriser's
// float step.
float edge_t(ivec2 a, ivec2 b, int Y, int S) {
  int h = b.y - a.y;
  EXACT float t = h != 0 ? float(Y - S * a.y) / float(S * h) : 0.0;
  return t;
}

float lerp_f(float a, float b, float t) {
  EXACT float r = a + (b - a) * t;
  return r;
}

ivec3 modulate(uint texel, ivec3 m) {
  ivec3 c = ivec3(int(texel & 31u), int((texel >> 5) & 31u), int((texel >> 10) & 31u));
  return min((c * m) >> 4, ivec3(31));
}

void main() {
#if KIND == 6
  frag = vec4(vec3(248.0 / 255.0), 0.0);
  return;
#endif
  int S = u_scale;
  int X = int(gl_FragCoord.x);
  int Y = int(gl_FragCoord.y);
  bool semi = f_kind.y != 0;
  ivec3 rgb;
  uint texel = 0u;
  bool textured = KIND >= 2;

#if KIND == 1
  {
    rgb = clamp(ivec3(floor(v_col + 0.5)), ivec3(0), ivec3(31));
  }
#elif KIND == 3
  {
    int K = X - S * f_t01.x;
    int L = Y - S * f_t01.y;
    int w = f_t01.z, h = f_t01.w;
    if (K < 0 || L < 0 || K >= S * w || L >= S * h) discard;
    ivec4 uv = ivec4(floor(f_uv01 + 0.5));
    int u = (uv.x + trunc_div((uv.z - uv.x) * K, S * w)) & 255;
    int v = (uv.y + trunc_div((uv.w - uv.y) * L, S * h)) & 255;
    texel = fetch(u, v);
    if (texel == 0u) discard;
    rgb = f_kind.w != 0 ? ivec3(int(texel & 31u), int((texel >> 5) & 31u), int((texel >> 10) & 31u))
                        : modulate(texel, ivec3(f_c0));
  }
#elif KIND == 7
  {
    // The fragment samples at VRAM x, y = X / S + 1/64, Y / S + 1/64.
    vec2 uv = v_uvq.xy / v_uvq.z;
    vec3 tc;
    if (u_filter == 0) {
      texel = fetch_lim(int(floor(uv.x)), int(floor(uv.y)));
      if (texel == 0u) discard;
      tc = col5(texel);
    } else {
      // Bilinear between the texel under the sample and its neighbours
      // towards it, each weighted by its opacity (a texel of 0 is a hole).
      uv += vec2(0.5 / float(S));
)"
    GLR_BILINEAR_GLSL("      ", "fetch_lim", "tc")
    R"(      texel = s >= 0.5 ? 0x8000u : 1u;
    }
    ivec3 t5 = ivec3(tc + 0.5);
    rgb = f_kind.w != 0 ? t5
                        : min((t5 * clamp(ivec3(floor(v_col + 0.5)), ivec3(0), ivec3(31))) >> 4,
                              ivec3(31));
  }
#else
  {
    ivec2 A = f_t01.xy, B = f_t01.zw, C = f_t2;
    if (Y < S * A.y || Y >= S * C.y) discard;
    bool upper = Y < S * B.y;
    ivec2 sa = upper ? A : B;
    ivec2 sb = upper ? B : C;
    int hL = C.y - A.y;
    int hS = sb.y - sa.y;
    int NL = A.x * S * hL + (C.x - A.x) * (Y - S * A.y);
    int DL = S * hL;
    int NS = hS > 0 ? sa.x * S * hS + (sb.x - sa.x) * (Y - S * sa.y) : sa.x;
    int DS = hS > 0 ? S * hS : 1;
    int cL = ceil_div(NL, DL);
    int cS = ceil_div(NS, DS);
    bool long_left = cL <= cS;
    int NA = long_left ? NL : NS, DA = long_left ? DL : DS;
    int NB = long_left ? NS : NL, DB = long_left ? DS : DL;
    if (X * DA < S * NA || X * DB >= S * NB) discard;
    int left = long_left ? cL : cS;
    int right = long_left ? cS : cL;
    int width = right - left > 0 ? right - left : 1;
    int off = X - S * left;
    int wS = S * width;
    float tL = edge_t(A, C, Y, S);
    float tS = edge_t(sa, sb, Y, S);
    vec3 cs0 = upper ? f_c0 : f_c1;
    vec3 cs1 = upper ? f_c1 : f_c2;
#if KIND == 0
    {
      ivec3 ca = ivec3(f_c0), cc = ivec3(f_c2), c0 = ivec3(cs0), c1 = ivec3(cs1);
      ivec3 eL = ca + ivec3(vec3(cc - ca) * tL);
      ivec3 eS = c0 + ivec3(vec3(c1 - c0) * tS);
      ivec3 cl = long_left ? eL : eS;
      ivec3 cr = long_left ? eS : eL;
      ivec3 d = cr - cl;
      ivec3 q = ivec3(trunc_div(abs(d.x) * off, wS), trunc_div(abs(d.y) * off, wS),
                      trunc_div(abs(d.z) * off, wS));
      rgb = clamp(cl + ivec3(d.x < 0 ? -q.x : q.x, d.y < 0 ? -q.y : q.y, d.z < 0 ? -q.z : q.z),
                  ivec3(0), ivec3(31));
    }
#else
    {
      EXACT float tx = float(off) / float(wS);
      vec2 uvA = f_uv01.xy, uvB = f_uv01.zw, uvC = f_uv2;
      vec2 us0 = upper ? uvA : uvB;
      vec2 us1 = upper ? uvB : uvC;
      float qA = f_q.x, qB = f_q.y, qC = f_q.z;
      float qs0 = upper ? qA : qB;
      float qs1 = upper ? qB : qC;
      // Left and right edge values, then across the span.
      float uL = lerp_f(uvA.x, uvC.x, tL), vL = lerp_f(uvA.y, uvC.y, tL);
      float uS = lerp_f(us0.x, us1.x, tS), vS = lerp_f(us0.y, us1.y, tS);
      float ul = long_left ? uL : uS, ur = long_left ? uS : uL;
      float vl = long_left ? vL : vS, vr = long_left ? vS : vL;
      EXACT float du = ur - ul;
      EXACT float dv = vr - vl;
      EXACT float u = ul + du * tx;
      EXACT float v = vl + dv * tx;
#if KIND == 4
      {
        EXACT float uqA = uvA.x * qA, vqA = uvA.y * qA;
        EXACT float uqB = uvB.x * qB, vqB = uvB.y * qB;
        EXACT float uqC = uvC.x * qC, vqC = uvC.y * qC;
        float uqs0 = upper ? uqA : uqB, uqs1 = upper ? uqB : uqC;
        float vqs0 = upper ? vqA : vqB, vqs1 = upper ? vqB : vqC;
        float uqL = lerp_f(uqA, uqC, tL), vqL = lerp_f(vqA, vqC, tL), qL = lerp_f(qA, qC, tL);
        float uqS = lerp_f(uqs0, uqs1, tS), vqS = lerp_f(vqs0, vqs1, tS), qS = lerp_f(qs0, qs1, tS);
        float uql = long_left ? uqL : uqS, uqr = long_left ? uqS : uqL;
        float vql = long_left ? vqL : vqS, vqr = long_left ? vqS : vqL;
        float ql = long_left ? qL : qS, qr = long_left ? qS : qL;
        EXACT float q = ql + (qr - ql) * tx;
        if (q > 1e-12) {
          EXACT float pu = (uql + (uqr - uql) * tx) / q;
          EXACT float pv = (vql + (vqr - vql) * tx) / q;
          u = pu;
          v = pv;
        }
      }
#endif
      texel = fetch(int(u) & 255, int(v) & 255);
      if (texel == 0u) discard;
#if KIND == 5
      rgb = f_kind.w != 0
                ? ivec3(int(texel & 31u), int((texel >> 5) & 31u), int((texel >> 10) & 31u))
                : modulate(texel, ivec3(f_c0));
#else
      if (f_kind.w != 0) {
        rgb = ivec3(int(texel & 31u), int((texel >> 5) & 31u), int((texel >> 10) & 31u));
      } else {
        float rL = lerp_f(f_c0.x, f_c2.x, tL), gL = lerp_f(f_c0.y, f_c2.y, tL),
              bL = lerp_f(f_c0.z, f_c2.z, tL);
        float rS = lerp_f(cs0.x, cs1.x, tS), gS = lerp_f(cs0.y, cs1.y, tS),
              bS = lerp_f(cs0.z, cs1.z, tS);
        vec3 cl = long_left ? vec3(rL, gL, bL) : vec3(rS, gS, bS);
        vec3 cr = long_left ? vec3(rS, gS, bS) : vec3(rL, gL, bL);
        EXACT vec3 dc = cr - cl;
        EXACT vec3 c = cl + dc * tx;
        rgb = modulate(texel, clamp(ivec3(c), ivec3(0), ivec3(31)));
      }
#endif
    }
#endif
  }
#endif

  bool stp = (texel & 0x8000u) != 0u;
  if (textured && semi) {
    if ((u_semipass == 1 && stp) || (u_semipass == 2 && !stp)) discard;
  }
  // Semi-transparency on whole 5-bit steps, from the target as it was
  // before this primitive (a copy of it in u_dst).
#if BLEND == 1
  if (semi && (!textured || stp)) {
    ivec3 b = ivec3(texelFetch(u_dst, ivec2(gl_FragCoord.xy), 0).rgb * 255.0 + 0.5) >> 3;
    int mode = f_kind.y - 1;
    if (mode == 0) rgb = (b + rgb) >> 1;
    else if (mode == 1) rgb = min(b + rgb, ivec3(31));
    else if (mode == 2) rgb = max(b - rgb, ivec3(0));
    else rgb = min(b + (rgb >> 2), ivec3(31));
  }
#endif
#if BLEND == 2
  // Modes 1 and 3 add (F or F / 4) and mode 2 subtracts F from the target
  // in the blender: whole steps in, whole steps out, except sums past 31,
  // which the batch's clamp pass brings back to 31.
  float factor = 0.0;
  if (semi && (!textured || stp)) {
    if (f_kind.y == 4) rgb >>= 2;
    factor = 1.0;
  }
  frag_factor = vec4(factor);
#endif
  frag = vec4(vec3(rgb) * (8.0 / 255.0), u_maskset != 0 ? 1.0 : 0.0);
}
)";

}  // namespace glr
