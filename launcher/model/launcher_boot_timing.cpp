// Boot-timing marks: one stderr line per mark with the time since the
// previous mark and since the first, when the environment asks for them.
// State owned: the switch (undecided, off, on, decided at the first mark)
// and the clock readings of the first and the previous mark. Invariant:
// both readings are valid whenever the switch is on. Not synchronised: the
// launcher and the start-up thread mark from one thread.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "launcher/model/launcher_ng_capi.h"

namespace {

enum { kUndecided, kOff, kOn };
int s_state = kUndecided;
double s_first_ms = 0.0;
double s_prev_ms = 0.0;

bool now_ms(double* out) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *out = static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
  return true;
}

// The first character of a set, non-empty value decides: "0" off, else on.
int decide() {
  const char* v = getenv("PSX_LAUNCHER_BOOT_TIMING");
  if (!v || !*v) v = getenv("LNG_BOOT_TIMING");
  if (!v || !*v || v[0] == '0') return kOff;
  double t = 0.0;
  if (!now_ms(&t)) return kOff;
  s_first_ms = s_prev_ms = t;
  return kOn;
}

}  // namespace

extern "C" void launcher_boot_timing_mark(const char* label) {
  if (s_state == kUndecided) s_state = decide();
  if (s_state != kOn) return;
  double t = 0.0;
  if (!now_ms(&t)) return;
  const double delta = t - s_prev_ms;
  s_prev_ms = t;
  fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", delta, t - s_first_ms,
          label && *label ? label : "?");
  fflush(stderr);
}
