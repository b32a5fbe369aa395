// What the host's input and audio modules call of later steps: the menus,
// toasts, host volume and savestate input guards (ui/), and netplay's
// self-check and Start-button traces (netplay/). Those modules define these.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- Menus, toasts and the host volume
int psx_video_menu_is_open(void);  // non-zero while the F10 menu bar is open
void host_osd_push(const char* text, int duration_ms);
int host_volume_get(void);  // 0..100
void host_volume_set(int value);

// ---- Savestate input guards
int savestate_input_guard_active(void);
uint16_t savestate_hold_guard_apply(int pad, uint16_t word);
void savestate_diag_note(const char* tag, int pad, uint16_t raw, uint16_t filtered, int guard);

// ---- Netplay self-check and Start-button traces
void psx_selfcheck_note_pad(int pad, uint16_t word, uint8_t lx, uint8_t ly, uint8_t rx, uint8_t ry,
                            int analog);
int psx_start_consumer_enabled(void);
uint32_t psx_start_consumer_offline_frame(void);
void psx_start_consumer_note(int pad, uint32_t frame, uint16_t word);
int psx_start_bisect_enabled(void);
void psx_start_bisect_log(const char* tag, int a, int b, int c, int d, int e, int f, int g, int h);

#ifdef __cplusplus
}
#endif
