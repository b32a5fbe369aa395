// The fatal halt. The run report and the freeze dump come with the rest of
// the diagnostics; for now the halt records why, says it once on stderr and
// ends the run.
#include "core/diag_hooks.h"

#include <cstdio>
#include <cstdlib>

namespace {
const char* s_fatal_reason = nullptr;
}  // namespace

extern "C" {

void psx_fatal_halt(const char* reason) {
  if (!s_fatal_reason) s_fatal_reason = reason ? reason : "(fatal)";
  std::fprintf(stderr, "FATAL: %s\n", s_fatal_reason);
  std::fflush(nullptr);
  std::exit(1);
}

const char* psx_fatal_halt_reason(void) { return s_fatal_reason; }

}  // extern "C"
