// Which compiler back end builds native overlay libraries this run: the
// configured wish, overridden by PSX_OVERLAY_BACKEND, with "auto" choosing
// gcc when a C compiler is on PATH. State: the resolved code (0 before any
// resolution, afterwards only ever 1 or 3).
#include <stdlib.h>
#include <string.h>

#include "runcode/code_provider.h"

namespace {

int s_active_backend = 0;

int wish_of(const char* text) {
  if (!text) return 0;
  if (strcmp(text, "gcc") == 0) return 1;
  if (strcmp(text, "tcc") == 0) return 3;
  if (strcmp(text, "auto-no-gcc") == 0) return 4;
  return 0;
}

int apply_wish(int wish, int gcc_available) {
  if (wish == 1) return 1;
  if (wish == 3 || wish == 4) return 3;
  return gcc_available ? 1 : 3;
}

}  // namespace

extern "C" {

int overlay_backend_resolve(const char* configured, int gcc_available) {
  const int wish = wish_of(configured);
  int code;
  const char* env = getenv("PSX_OVERLAY_BACKEND");
  if (env && *env) {
    if (strcmp(env, "gcc") == 0) code = 1;
    else if (strcmp(env, "tcc") == 0 || strcmp(env, "auto-no-gcc") == 0) code = 3;
    else if (strcmp(env, "auto") == 0) code = apply_wish(0, gcc_available);
    else code = apply_wish(wish, gcc_available);
  } else {
    code = apply_wish(wish, gcc_available);
  }
  s_active_backend = code;
  return code;
}

int overlay_backend_active(void) { return s_active_backend; }

const char* overlay_backend_name(int code) {
  switch (code) {
    case 1: return "gcc";
    case 3: return "tcc";
    case 4: return "auto-no-gcc";
    default: return "auto";
  }
}

}  // extern "C"
