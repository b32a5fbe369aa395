// Netplay integration.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int psx_netplay_active(void);  // 1 while a session runs
void psx_netplay_pump(void);

#ifdef __cplusplus
}
#endif
