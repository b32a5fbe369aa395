// What the save slots call of later steps: whether this side hosts a netplay
// session (netplay/). Defined there, or by pending/ (answering 0) until then.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int psx_netplay_is_host(void);

#ifdef __cplusplus
}
#endif
