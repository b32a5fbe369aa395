#version 450
// Textured drawing from the 1x VRAM words: texture window or limits, 4-bit,
// 8-bit and 15-bit texels with the CLUT, nearest or opacity-weighted
// bilinear, modulation unless raw; also the exact triangles and untextured
// primitives that blend. Semi-transparency is computed here from a copy of
// the target (one colour output, no fixed-function blending); alpha is the
// mask bit (the mask-set flag).
layout(location = 0) noperspective in vec2 v_uv;
layout(location = 7) smooth in vec2 v_uv_p;
layout(location = 1) noperspective in vec4 v_col;
layout(location = 8) flat in int v_persp;
layout(location = 2) flat in ivec2 v_tpage;
layout(location = 3) flat in ivec2 v_clut;
layout(location = 4) flat in int v_depth;
layout(location = 5) flat in int v_raw;
layout(location = 6) flat in ivec4 v_limits;
layout(location = 9) flat in int f_kind;
layout(location = 12) flat in vec3 f_c0;
layout(location = 13) flat in vec3 f_c1;
layout(location = 14) flat in vec3 f_c2;
layout(location = 15) flat in vec3 f_q;
layout(location = 16) flat in vec4 f_uv01;
layout(location = 17) flat in vec2 f_uv2;
// Per-triangle constants from geo_tex.vert (see exact_pixel).
layout(location = 18) flat in ivec3 f_rows;
layout(location = 19) flat in ivec4 f_long;
layout(location = 20) flat in ivec4 f_upper;
layout(location = 21) flat in ivec4 f_lower;
layout(location = 22) flat in vec3 f_recip;
// A 4-bit texture's CLUT, two entries to a word (geo_tex.vert).
layout(location = 23) flat in uvec4 f_clut_lo;
layout(location = 24) flat in uvec4 f_clut_hi;
layout(location = 0) out vec4 frag;
#ifdef DUAL_SOURCE
// Passes 10 + mode (modes 1 and 3) blend in the fixed-function blender:
// target x this factor (1 where the pixel blends, 0 where it replaces) plus
// the colour.
layout(location = 0, index = 1) out vec4 frag_factor;
#endif
// Pipelines made for one kind of primitive fix these; at -2 (unspecialised)
// every fragment decides from its varyings and the push constants. The
// rasteriser runs both sides of a branch that varies per fragment, so a
// specialised pipeline leaves out the arithmetic of every other kind.
layout(constant_id = 0) const int SPEC_KIND = -2;    // f_kind's values
layout(constant_id = 1) const int SPEC_DEPTH = -2;   // texture depth
layout(constant_id = 2) const int SPEC_FILTER = -2;  // filter_on
layout(constant_id = 3) const int SPEC_PASS = -2;    // semipass
// Exact triangles: 0 texels as they are (raw, or every vertex colour 16,
// which modulates to the texel), 1 one colour for the three vertices, 2
// Gouraud.
layout(constant_id = 4) const int SPEC_SHADE = -2;
// The 1x words, read as a storage image: on the software rasteriser a load
// costs far less than a sampled texel fetch.
layout(set = 0, binding = 0, r16ui) uniform readonly restrict uimage2D u_vram;
// The target as it was before the batch (semi-transparent primitives of one
// batch never overlap), read by the blending pass.
layout(set = 0, binding = 1) uniform sampler2D u_dst;
layout(push_constant) uniform Tex {
  layout(offset = 0) float shift;
  layout(offset = 4) float xoff;
  layout(offset = 8) float xhalf;
  // 0 all, 1 STP clear only, 2 + mode STP set only and blended, 6 + mode
  // all with STP set blended, 10 + mode (1 or 3) all with STP set blended
  // by the fixed-function blender, 14 the clamp of such a batch.
  layout(offset = 12) int semipass;
  layout(offset = 16) int maskset;
  layout(offset = 20) int filter_on;
  layout(offset = 24) float uv_bias;
  layout(offset = 28) int scale;
  layout(offset = 32) ivec4 twin;
} pc;

int kind() { return SPEC_KIND >= -1 ? SPEC_KIND : f_kind; }
int depth() { return SPEC_DEPTH >= 0 ? SPEC_DEPTH : v_depth; }
int filter_on() { return SPEC_FILTER >= 0 ? SPEC_FILTER : pc.filter_on; }
int semipass() { return SPEC_PASS >= 0 ? SPEC_PASS : pc.semipass; }
int shade() { return SPEC_SHADE >= 0 ? SPEC_SHADE : 2; }

uint vram_at(int x, int y) {
  return imageLoad(u_vram, ivec2(x & 1023, y & 511)).r;
}

// Entry i of a 4-bit texture's CLUT. The vertex program reads the sixteen
// entries once where the pipeline is made for 4-bit textures (the VRAM
// words do not change during a draw), so a fragment picks one with a few
// selects instead of a second, dependent texel fetch.
uint clut4(int i) {
  if (SPEC_DEPTH != 0 || SPEC_KIND == -2) return vram_at(v_clut.x + i, v_clut.y);
  uvec4 q = (i & 8) != 0 ? f_clut_hi : f_clut_lo;
  int j = (i >> 1) & 3;
  uint pair = j == 0 ? q.x : j == 1 ? q.y : j == 2 ? q.z : q.w;
  return (i & 1) != 0 ? pair >> 16 : pair & 0xFFFFu;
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
  if (depth() == 0) {
    uint w = vram_at(v_tpage.x + (u >> 2), v_tpage.y + v);
    return clut4(int((w >> uint((u & 3) * 4)) & 0xFu));
  }
  if (depth() == 1) {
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

// ---- The exact path: a triangle drawn as a widened hull whose vertices all
// carry the whole primitive (f_kind 0 untextured Gouraud, 2 textured, 4
// textured with perspective). Coverage, edge and span interpolation, texel
// and modulation follow the software rasteriser's integer and
// single-precision steps, so at scale 1 both give the same words; at scale
// S each block's first pixel takes the scale-1 value.

// Integer quotients for |n| < 2^24 and 0 < d < 2^24 from 1/d, worked out
// once (per triangle, or once for several quotients; a multiplication is
// far cheaper than a division): for quotients below 2^22 the float product
// is within one of the answer, and the remainder of that estimate says
// which integer step makes it exact.
int floor_div_r(int n, int d, float rd) {
  int q = int(floor(float(n) * rd));
  int r = n - q * d;
  return q + (r < 0 ? -1 : r >= d ? 1 : 0);
}
int ceil_div_r(int n, int d, float rd) { return -floor_div_r(-n, d, rd); }
int trunc_div_r(int n, int d, float rd) {
  int q = floor_div_r(abs(n), d, rd);
  return n < 0 ? -q : q;
}

// A texel with the texture window but no limits, as the triangle walk reads.
uint fetch_exact(int u, int v) {
  if ((pc.twin.x | pc.twin.y) != 0) {
    u = (u & ~(pc.twin.x << 3)) | ((pc.twin.x & pc.twin.z) << 3);
    v = (v & ~(pc.twin.y << 3)) | ((pc.twin.y & pc.twin.w) << 3);
  }
  if (depth() == 0) {
    uint w = vram_at(v_tpage.x + (u >> 2), v_tpage.y + v);
    return clut4(int((w >> uint((u & 3) * 4)) & 0xFu));
  }
  if (depth() == 1) {
    uint w = vram_at(v_tpage.x + (u >> 1), v_tpage.y + v);
    return vram_at(v_clut.x + int((w >> uint((u & 1) * 8)) & 0xFFu), v_clut.y);
  }
  return vram_at(v_tpage.x + u, v_tpage.y + v);
}

float lerp_f(float a, float b, float t) {
  precise float r = a + (b - a) * t;
  return r;
}

ivec3 modulate(uint texel, ivec3 m) {
  ivec3 c = ivec3(int(texel & 31u), int((texel >> 5) & 31u), int((texel >> 10) & 31u));
  return min((c * m) >> 4, ivec3(31));
}

// The 5-bit colour of this fragment and its texel's STP bit (set for
// untextured pixels, so that they blend in the semi-transparent pass).
void exact_pixel(out ivec3 rgb, out bool stp) {
  int S = pc.scale;
  // On a wide surface the target column is the VRAM column moved by xoff.
  int X = int(gl_FragCoord.x) - S * int(round(pc.xoff));
  int Y = int(gl_FragCoord.y);
  // The edges at target row Y: the long one from A to C, the short one from
  // A to B in the upper half, from B to C in the lower; x = N / D with
  // N = base + k * Y (the per-triangle terms come from geo_tex.vert).
  if (Y < f_rows.x || Y >= f_rows.z) discard;
  bool upper = Y < f_rows.y;
  ivec4 es = upper ? f_upper : f_lower;
  int NL = f_long.x + f_long.y * Y;
  int DL = f_long.z;
  int NS = es.x + es.y * Y;
  int DS = es.z;
  int cL = ceil_div_r(NL, DL, f_recip.x);
  int cS = ceil_div_r(NS, DS, upper ? f_recip.y : f_recip.z);
  bool long_left = cL <= cS;
  int NA = long_left ? NL : NS, DA = long_left ? DL : DS;
  int NB = long_left ? NS : NL, DB = long_left ? DS : DL;
  if (X * DA < S * NA || X * DB >= S * NB) discard;
  int left = long_left ? cL : cS;
  int right = long_left ? cS : cL;
  int width = right - left > 0 ? right - left : 1;
  int off = X - S * left;
  int wS = S * width;
  // Positions along the edges at row Y, as the rasteriser's float steps
  // (every row left after the test above lies inside both edges' spans).
  precise float tL = float(Y - f_rows.x) / float(DL);
  precise float tS = float(Y - (upper ? f_rows.x : f_rows.y)) / float(DS);
  vec3 cs0 = upper ? f_c0 : f_c1;
  vec3 cs1 = upper ? f_c1 : f_c2;
  stp = true;
  if (kind() == 0 && shade() == 1) {
    // A flat triangle: one colour, coverage as above.
    rgb = clamp(ivec3(f_c0), ivec3(0), ivec3(31));
    return;
  }
  if (kind() == 0) {
    ivec3 ca = ivec3(f_c0), cc = ivec3(f_c2), c0 = ivec3(cs0), c1 = ivec3(cs1);
    ivec3 eL = ca + ivec3(vec3(cc - ca) * tL);
    ivec3 eS = c0 + ivec3(vec3(c1 - c0) * tS);
    ivec3 cl = long_left ? eL : eS;
    ivec3 cr = long_left ? eS : eL;
    ivec3 d = cr - cl;
    float rw = 1.0 / float(wS);
    ivec3 q = ivec3(trunc_div_r(abs(d.x) * off, wS, rw), trunc_div_r(abs(d.y) * off, wS, rw),
                    trunc_div_r(abs(d.z) * off, wS, rw));
    rgb = clamp(cl + ivec3(d.x < 0 ? -q.x : q.x, d.y < 0 ? -q.y : q.y, d.z < 0 ? -q.z : q.z),
                ivec3(0), ivec3(31));
    return;
  }
  precise float tx = float(off) / float(wS);
  vec2 uvA = f_uv01.xy, uvB = f_uv01.zw, uvC = f_uv2;
  vec2 us0 = upper ? uvA : uvB;
  vec2 us1 = upper ? uvB : uvC;
  float uL = lerp_f(uvA.x, uvC.x, tL), vL = lerp_f(uvA.y, uvC.y, tL);
  float uS = lerp_f(us0.x, us1.x, tS), vS = lerp_f(us0.y, us1.y, tS);
  float ul = long_left ? uL : uS, ur = long_left ? uS : uL;
  float vl = long_left ? vL : vS, vr = long_left ? vS : vL;
  precise float du = ur - ul;
  precise float dv = vr - vl;
  precise float u = ul + du * tx;
  precise float v = vl + dv * tx;
  if (kind() == 4) {
    float qA = f_q.x, qB = f_q.y, qC = f_q.z;
    float qs0 = upper ? qA : qB;
    float qs1 = upper ? qB : qC;
    precise float uqA = uvA.x * qA, vqA = uvA.y * qA;
    precise float uqB = uvB.x * qB, vqB = uvB.y * qB;
    precise float uqC = uvC.x * qC, vqC = uvC.y * qC;
    float uqs0 = upper ? uqA : uqB, uqs1 = upper ? uqB : uqC;
    float vqs0 = upper ? vqA : vqB, vqs1 = upper ? vqB : vqC;
    float uqL = lerp_f(uqA, uqC, tL), vqL = lerp_f(vqA, vqC, tL), qL = lerp_f(qA, qC, tL);
    float uqS = lerp_f(uqs0, uqs1, tS), vqS = lerp_f(vqs0, vqs1, tS), qS = lerp_f(qs0, qs1, tS);
    float uql = long_left ? uqL : uqS, uqr = long_left ? uqS : uqL;
    float vql = long_left ? vqL : vqS, vqr = long_left ? vqS : vqL;
    float ql = long_left ? qL : qS, qr = long_left ? qS : qL;
    precise float q = ql + (qr - ql) * tx;
    if (q > 1e-12) {
      precise float pu = (uql + (uqr - uql) * tx) / q;
      precise float pv = (vql + (vqr - vql) * tx) / q;
      u = pu;
      v = pv;
    }
  }
  uint texel = fetch_exact(int(u) & 255, int(v) & 255);
  if (texel == 0u) discard;
  stp = (texel & 0x8000u) != 0u;
  if (v_raw != 0 || shade() == 0) {
    rgb = ivec3(int(texel & 31u), int((texel >> 5) & 31u), int((texel >> 10) & 31u));
    return;
  }
  if (shade() == 1) {
    // Equal vertex colours interpolate to themselves exactly.
    rgb = modulate(texel, clamp(ivec3(f_c0), ivec3(0), ivec3(31)));
    return;
  }
  float rL = lerp_f(f_c0.x, f_c2.x, tL), gL = lerp_f(f_c0.y, f_c2.y, tL),
        bL = lerp_f(f_c0.z, f_c2.z, tL);
  float rS = lerp_f(cs0.x, cs1.x, tS), gS = lerp_f(cs0.y, cs1.y, tS),
        bS = lerp_f(cs0.z, cs1.z, tS);
  vec3 cl = long_left ? vec3(rL, gL, bL) : vec3(rS, gS, bS);
  vec3 cr = long_left ? vec3(rS, gS, bS) : vec3(rL, gL, bL);
  precise vec3 dc = cr - cl;
  precise vec3 c = cl + dc * tx;
  rgb = modulate(texel, clamp(ivec3(c), ivec3(0), ivec3(31)));
}

// Semi-transparency on whole 5-bit steps, as the software rasteriser
// blends, then the colour as a whole step with the mask-set flag. Untextured
// pixels count as STP set.
vec4 finish(ivec3 rgb, bool stp) {
  int pass = semipass();
#ifdef DUAL_SOURCE
  frag_factor = vec4(pass >= 10 && stp ? 1.0 : 0.0);
  // Mode 3 adds a quarter of the colour, on whole steps.
  if (pass == 13 && stp) rgb >>= 2;
#endif
  if ((pass == 1 && stp) || (pass >= 2 && pass < 6 && !stp)) discard;
  if (pass >= 2 && pass < 10 && stp) {
    ivec3 b = ivec3(texelFetch(u_dst, ivec2(gl_FragCoord.xy), 0).rgb * 255.0 + 0.5) >> 3;
    int mode = (pass - 2) & 3;
    if (mode == 0) rgb = (b + rgb) >> 1;
    else if (mode == 1) rgb = min(b + rgb, ivec3(31));
    else if (mode == 2) rgb = max(b - rgb, ivec3(0));
    else rgb = min(b + (rgb >> 2), ivec3(31));
  }
  return vec4(vec3(rgb) * (8.0 / 255.0), pc.maskset == 1 ? 1.0 : 0.0);
}

// A 5-bit channel of a colour interpolated by the driver, as untextured
// drawing writes it.
ivec3 step5(vec3 c) { return ivec3(uvec3(clamp(c, 0.0, 1.0) * 255.0 + 0.5) >> 3u); }

void main() {
  if (semipass() == 14) {
    // The clamp: a minimum with 31's step brings sums the blender saturated
    // at 255 back to 248; every other pixel holds a whole step already.
    frag = vec4(248.0 / 255.0);
    return;
  }
  int k = kind();
  if (k == 0 || k == 2 || k == 4) {
    ivec3 rgb;
    bool stp;
    exact_pixel(rgb, stp);
    frag = finish(rgb, stp);
    return;
  }
  if (k == 1) {
    // Untextured with the driver's coverage and interpolation.
    frag = finish(step5(v_col.rgb), true);
    return;
  }
  vec2 uv = v_persp != 0 ? v_uv_p : v_uv;
  // Coverage is sampled at the pixel's corner; texture coordinates a
  // sixty-fourth of a VRAM pixel further on, so that a coordinate landing
  // on a texel boundary floors to the texel it starts.
  uv += (dFdx(uv) + dFdy(uv)) * pc.uv_bias;
  vec3 rgb;
  bool stp;
  if (filter_on() == 0) {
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
  // Modulation as the software rasteriser does it: (texel * 5-bit colour)
  // >> 4, capped at 31; the result is a whole 5-bit step. The texel's STP
  // bit only selects blending: the mask bit written is the mask-set flag.
  uvec3 t5 = uvec3(rgb + 0.5);
  if (v_raw == 0) t5 = min((t5 * uvec3(step5(v_col.rgb))) >> 4u, uvec3(31u));
  frag = finish(ivec3(t5), stp);
}
