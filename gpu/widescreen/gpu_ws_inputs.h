// What the widescreen engine asks of the devices: whether the movie decoder
// produced a picture lately. The devices sit above the GPU, so the engine
// declares the entry point here and devices/ defines it.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Non-zero when the MDEC decoder produced colour output within the last
// n x 10 ms + 5 ms of guest time.
int mdec_recently_active(uint32_t n);

#ifdef __cplusplus
}
#endif
