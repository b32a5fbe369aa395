// Data shards: the recorder of guest memory touched by a memoised function.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern int32_t g_ds_recording;  // non-zero while a capture is armed

void ds_note_read(uint32_t address, uint32_t width);
void ds_note_write(uint32_t address, uint32_t width);
void ds_note_dma_write(void);
void ds_note_thread_switch(void);

#ifdef __cplusplus
}
#endif
