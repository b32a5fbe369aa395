// The launcher's text lookup (English only; no state).
#include "launcher/theme/launcher_i18n.h"

extern "C" const char* launcher_i18n_language(void) { return "en"; }

extern "C" const char* launcher_i18n_text(const char* text) { return text ? text : ""; }
