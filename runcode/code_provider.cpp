// The code provider autocapture asks for new overlay libraries: one record,
// "gcc", over the autocompile job, active from the start. State: the active
// record pointer, set at start-up and never changed afterwards.
#include "runcode/code_provider.h"

namespace {

const PsxCodeProvider kGcc = {"gcc", autocompile_configured, autocompile_request, autocompile_busy,
                              autocompile_poll_main};
const PsxCodeProvider* s_active = &kGcc;

}  // namespace

extern "C" {

void code_provider_init(const char* configured, int gcc_available) {
  overlay_backend_resolve(configured, gcc_available);
  s_active = &kGcc;
}

const PsxCodeProvider* code_provider_active(void) { return s_active; }

}  // extern "C"
