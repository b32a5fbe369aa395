// The Vulkan render back end.
#pragma once

#include "gpu/gpu_render.h"

#ifdef __cplusplus
extern "C" {
#endif

// The Vulkan table, or null while it is unavailable.
const GrBackend* vk_backend_get(void);

#ifdef __cplusplus
}
#endif
