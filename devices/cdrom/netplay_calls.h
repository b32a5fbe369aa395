// What the devices ask of netplay: the CD bisect log switch, the simulation
// tick and the re-simulation flag. Netplay defines them (0 until a session
// runs).
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int psx_netplay_cd_bisect_active(void);
uint32_t psx_netplay_sim_tick(void);
int psx_netplay_is_resimulating(void);

#ifdef __cplusplus
}
#endif
