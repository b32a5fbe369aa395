// Switches every device recorder (audio trace, DMA and CD-ROM diagnostics)
// on or off for the lifetime of the object, so a benchmark can measure the
// same work with recording on (the default) and off.
#pragma once

#include "devices/audio/audio_trace.h"
#include "devices/cdrom/cdrom_debug.h"
#include "devices/dma/dma_debug.h"

struct DeviceRecording {
  explicit DeviceRecording(bool on) { set(on ? 1 : 0); }
  ~DeviceRecording() { set(1); }
  static void set(int32_t on) {
    g_audio_trace_on = on;
    g_dma_debug_on = on;
    g_cdrom_diag_on = on;
  }
};
