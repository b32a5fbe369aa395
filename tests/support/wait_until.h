// Waiting in a test for what another thread or process does: the condition
// is checked every few milliseconds until it holds or a time-out runs out
// that only a hang reaches. A test waits for the count it then checks
// instead of sleeping and hoping the other side got that far; a loaded
// machine makes it slower, never red.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tw_test {

// Long enough that only a hang reaches it, on a busy two-core machine with
// sanitizers on.
constexpr int kHangMs = 120000;

// True once done() holds; false when timeout_ms passed first (done() is
// asked one last time then).
inline bool wait_until(const std::function<bool()>& done, int timeout_ms = kHangMs, int step_ms = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
  }
  return done();
}

}  // namespace tw_test
