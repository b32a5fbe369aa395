// What the CD-ROM controller asks of the DMA controller above it: whether
// channel 3 is moving a sector into RAM right now, which decides whether a
// raised data-ready counts as a consumer that has fallen behind. The CD-ROM
// owns this declaration; the DMA controller defines it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// 1 while channel 3 moves a sector into RAM (enabled, started, to RAM).
int dma_cdrom_transfer_active(void);

#ifdef __cplusplus
}
#endif
