// Determinism self-check.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int psx_selfcheck_enabled(void);

#ifdef __cplusplus
}
#endif
