// Guest memory and bus.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The 2 MiB guest RAM array, valid for the life of the process.
uint8_t* memory_get_ram_ptr(void);

#ifdef __cplusplus
}
#endif
