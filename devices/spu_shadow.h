// Optional float "shadow" voice mix that may replace the SPU output once a
// verifier trusts it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int spu_shadow_enabled(void);
void spu_shadow_reset(void);
void spu_shadow_process(int16_t* out, int n);

#ifdef __cplusplus
}
#endif
