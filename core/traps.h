// Traps raised by translated code.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_psx_call_bail;  // a native call left the guest stack inconsistent

#ifdef __cplusplus
}
#endif
