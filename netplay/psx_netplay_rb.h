// Netplay rollback core.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The last known-good guest basic-block PC, 0 when none.
uint32_t psx_netplay_rb_sticky_bb_pc(void);

#ifdef __cplusplus
}
#endif
