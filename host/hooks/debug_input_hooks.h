// The debug server's pad override, read by the host's offline pad sampling
// once per sampled frame (never by netplay input). The diagnostics module
// defines these.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The pad word to present this frame, or -1 for none.
int32_t debug_server_get_input_override(void);
// The pad the word is for: 0 or 1.
int32_t debug_server_get_input_slot(void);
// 1 with left x, left y, right x, right y in out when the sticks are
// overridden, else 0.
int32_t debug_server_get_axis_override(unsigned char out[4]);

#ifdef __cplusplus
}
#endif
