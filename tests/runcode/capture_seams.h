// Stand-ins the capture and autocapture tests script through linker wraps:
// the millisecond clock, the writers' sleeps and the code provider. Every
// stand-in passes through to the real one while unscripted.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

#include "runcode/code_provider.h"

namespace tw_test {

struct CaptureSeams {
  std::mutex mutex;
  bool recording = false;
  std::vector<uint32_t> sleeps;
  bool clock_on = false;
  uint64_t clock_ms = 0;
  const PsxCodeProvider* provider = nullptr;  // null: the real one

  void record_sleeps(bool on) {
    std::lock_guard<std::mutex> lock(mutex);
    recording = on;
    sleeps.clear();
  }
  std::vector<uint32_t> take_sleeps() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<uint32_t> out;
    out.swap(sleeps);
    return out;
  }
};
CaptureSeams& capture_seams();

}  // namespace tw_test
