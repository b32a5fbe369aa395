// What the save slots and the save-state menu call of later steps: whether
// this side hosts a netplay session and the host's synced requests
// (netplay/). Defined there.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int psx_netplay_is_host(void);
// The host's synced save and load of a slot (the save-state menu's
// submissions during netplay).
int psx_netplay_request_save(int slot);
int psx_netplay_request_load(int slot);

#ifdef __cplusplus
}
#endif
