// What the devices ask of the menus and on-screen display: a toast for the
// player (the memory cards' write failures). The on-screen display defines
// it; emulation thread only.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void host_osd_push(const char* text, int duration_ms);

#ifdef __cplusplus
}
#endif
