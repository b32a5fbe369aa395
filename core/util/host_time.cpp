// Host time: monotonic clock, performance counter and EINTR-proof sleeps.
// Stateless.
#include "core/util/host_time.h"

#include <cerrno>
#include <ctime>

namespace {

void sleep_ns(uint64_t ns) {
  timespec want{static_cast<time_t>(ns / 1000000000ull), static_cast<long>(ns % 1000000000ull)};
  timespec left{};
  // A signal cuts nanosleep short; carry on with what is left.
  while (nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
}

}  // namespace

extern "C" {

uint64_t psx_host_mono_ms(void) {
  timespec ts{};
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return static_cast<uint64_t>(time(nullptr)) * 1000ull;
  return static_cast<uint64_t>(ts.tv_sec) * 1000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000000ull;
}

void psx_host_sleep_ms(uint32_t ms) {
  if (ms == 0) return;
  if (ms > 1000000u) ms = 1000000u;
  sleep_ns(static_cast<uint64_t>(ms) * 1000000ull);
}

void psx_host_sleep_micros(uint32_t us) {
  if (us == 0) return;
  sleep_ns(static_cast<uint64_t>(us) * 1000ull);
}

uint64_t psx_host_perf_counter(void) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t psx_host_perf_frequency(void) { return 1000000000ull; }

}  // extern "C"
