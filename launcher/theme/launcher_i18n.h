// The launcher's text lookup: every visible launcher text passes through
// it. This build speaks English only, so texts come back as they are.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

const char* launcher_i18n_language(void);
// The text itself; "" for a null pointer.
const char* launcher_i18n_text(const char* text);

#ifdef __cplusplus
}
#endif
