// The OpenGL 3.3 render back end.
#pragma once

#include "gpu/gpu_render.h"

#ifdef __cplusplus
extern "C" {
#endif

// The OpenGL table, or null while it is unavailable.
const GrBackend* gl_backend_get(void);

#ifdef __cplusplus
}
#endif
