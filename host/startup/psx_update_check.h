// The update check: how the running game could learn that a newer release
// exists. The check itself never produces a notice in this build; the
// version comparison is complete.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts the background check (context may be null). Does nothing here.
void psx_update_check_start(void* context);
// This program's version text.
const char* psx_update_check_current_version(void);
// One-shot: non-zero when a newer version is known, filling both buffers.
int psx_update_check_take(char* version, size_t version_size, char* page, size_t page_size);
// -1 when a is older than b, 1 when newer, 0 when equal. Null counts as "".
int psx_update_version_cmp(const char* a, const char* b);

#ifdef __cplusplus
}
#endif
