// The widescreen engine's angle and aspect-cone sites: field-of-view
// constants loaded at known code sites are widened, and view-cone culls are
// re-decided with a cone widened by the margin (guard band, hysteresis and
// object-queue protection). The pure geometry is in gpu/widescreen/ws_aspect_cone_math.h;
// the hooks the interpreter asks are in runcode/ws_site_hooks.h.
#pragma once

#include <stdint.h>

#include "gpu/widescreen/gpu_ws.h"

#ifdef __cplusplus
extern "C" {
#endif

// Entries the angle table and the cone table each hold.
#define WS_CONE_SITE_CAPACITY 64

// count clamped to 0..64; clears the angle totals.
void gpu_ws_set_angle_sites(const uint32_t* addresses, const uint32_t* expected, int count);
int psx_ws_angle_widen(int angle);

// Replaces the cone configuration and clears every counter, the latch and
// the kept-state table. Register arrays use their low 5 bits; a null cosine
// or register array gives 0 for every site, a null queue_guard 1; the three
// queue arrays hold 3 entries each, null giving zeros. count clamped to 0..64.
void gpu_ws_set_aspect_cone(const uint32_t* addresses, const uint32_t* expected,
                            const uint32_t* cosine_thresholds, const uint32_t* object_regs,
                            const uint32_t* x_regs, const uint32_t* z_regs, const uint32_t* y_regs,
                            const uint32_t* queue_guard, int count, uint32_t forward_addr,
                            int object_type_offset, int hysteresis_pixels, int queue_reserve,
                            const uint32_t* queue_count_addrs, const int* queue_capacities,
                            const uint32_t* queue_type_masks);
// 1 = cull, 0 = keep; result is the instruction's own answer.
int psx_ws_aspect_cone_result(uint32_t pc, int result, uint32_t object, int x, int z, int y);

typedef struct GpuWsConeSiteDebug {
  uint32_t address;  // bit 31 set
  uint64_t calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep,
      outside_reject, queue_reject;
} GpuWsConeSiteDebug;
// 1 when address is a configured site and out is not null.
int gpu_ws_get_aspect_cone_site_debug(uint32_t address, GpuWsConeSiteDebug* out);

// For the engine: whether any angle or cone site is configured, and the
// cone and angle totals of the debug record.
int ws_aspect_cone_sites_armed(void);
void ws_aspect_cone_fill_debug(GpuWsDebug* out);

#ifdef __cplusplus
}
#endif
