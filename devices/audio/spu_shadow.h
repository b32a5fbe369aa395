// Optional float "shadow" voice mix: while enabled, every spu_render call
// taps what a float mixer needs per frame and voice, mixes the voices again
// with cubic interpolation, and a verifier compares that mix with the
// canonical output window by window. Only once the verifier trusts it does
// the shadow take over the voices' share of the output.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPU_SHADOW_TAP_FRAMES 2048
#define SPU_SHADOW_VOICES 24
#define SPU_SHADOW_WINDOW 1024

typedef struct SpuShadowVoice {
  int16_t s[4];   // samples i-1 .. i+2 of the current block
  float frac;     // pitch counter / 4096
  int16_t env;    // envelope level
  int16_t vol_l;  // the volume the mix used, halved
  int16_t vol_r;
  uint8_t valid;  // the voice sounded in this frame
} SpuShadowVoice;

typedef struct SpuShadowFrame {
  SpuShadowVoice v[SPU_SHADOW_VOICES];
  int16_t main_l;  // main volume the mix used, halved
  int16_t main_r;
  int32_t enabled;
  // What the canonical mix made of the voices in this frame (their dry sum,
  // clamped) and its master gain (256 = unity): the share the shadow
  // replaces.
  int16_t dry_l;
  int16_t dry_r;
  int32_t master_gain;
} SpuShadowFrame;

typedef struct ShadowVerifier {
  float lvl[4];  // canonical left, right, shadow left, right
  float canon[SPU_SHADOW_WINDOW][2];
  float shadow[SPU_SHADOW_WINDOW][2];
  int32_t fill;
  int32_t decim;
  int32_t strikes;
  float gain;
  int32_t calibrated;
  float calib[3];
  int32_t calib_count;
  int32_t active;
  int32_t required_passes;
  int32_t pass_streak;
  uint64_t degrade_count;
  char degrade_reason[160];
  float last_corr;
  float last_ratio;
} ShadowVerifier;

typedef struct SpuShadowInfo {
  int32_t enabled;
  int32_t active;
  uint64_t degrade_count;
  float last_corr;
  float last_ratio;
  float gain;
  char degrade_reason[160];
} SpuShadowInfo;

void spu_shadow_set_enabled(int on);
int spu_shadow_enabled(void);
void spu_shadow_reset(void);
// After the canonical mix of a render call, with its output.
void spu_shadow_process(int16_t* out, int n);
void spu_shadow_get_info(SpuShadowInfo* out);
const SpuShadowFrame* spu_shadow_tap_buffer(void);
int spu_shadow_tap_count(void);

// The SPU's side of the tap: clears min(n, 2048) frame records for this
// render call and returns them (the renderer fills what it mixes).
SpuShadowFrame* spu_shadow_tap_begin(int n);

void shadow_verifier_init(ShadowVerifier* v);
// One frame, full scale 1.0: 0 no decision, 1 window passed, 2 failed.
int shadow_verifier_judge(ShadowVerifier* v, float canon_l, float canon_r, float shadow_l, float shadow_r);
float spu_shadow_catmull_rom(float p0, float p1, float p2, float p3, float t);
// What a PSX_AUDIO_SHADOW value decides: -1 unset (null), 0 off, 1 on.
int spu_shadow_env_decision(const char* value);

#ifdef __cplusplus
}

static_assert(sizeof(SpuShadowVoice) == 20, "voice entry");
static_assert(sizeof(SpuShadowInfo) == 192, "information record");
#endif
