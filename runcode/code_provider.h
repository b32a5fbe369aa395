// The compiler back end of native overlay libraries, the autocompile job
// state and the code provider through which autocapture asks for a build.
// Nothing is compiled inside this process: a request answers 0 and the job
// never leaves "idle"; libraries arrive through the overlay cache.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PsxCodeProvider {
  const char* name;
  int (*configured)(void);
  int (*request)(void);
  int (*busy)(void);
  void (*poll_main)(void);
} PsxCodeProvider;

// Back ends: 0 auto, 1 gcc, 3 tcc, 4 auto-no-gcc.
int overlay_backend_resolve(const char* configured, int gcc_available);
int overlay_backend_active(void);
const char* overlay_backend_name(int code);

void autocompile_configure(const char* command, const char* working_folder);
void autocompile_set_cache_paths(const char* cache_folder, const char* captures_path);
int autocompile_configured(void);
// The configured background-compile command line and its working folder
// ("" when none).
const char* autocompile_command(void);
const char* autocompile_working_folder(void);
int autocompile_toolchain_available(void);
int autocompile_request(void);
int autocompile_busy(void);
void autocompile_poll_main(void);
const char* autocompile_degraded_reason(void);
void autocompile_shutdown(void);
void autocompile_status_json(char* buffer, size_t size);
// The status JSON's text escape, stopping once out holds 712 characters;
// returns the length written (out holds at least 720 bytes).
size_t autocompile_json_escape(const char* text, char* out, size_t size);
// The search autocompile_toolchain_available caches: 1 when a directory of
// the PATH-style list holds gcc, cc or clang.
int autocompile_path_has_compiler(const char* path_list);

void code_provider_init(const char* configured, int gcc_available);
const PsxCodeProvider* code_provider_active(void);

#ifdef __cplusplus
}
#endif
