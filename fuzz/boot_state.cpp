// Feeds whole savestate containers to boot_state_load_buffer under the stamp
// the seeds carry. A refused state must leave the machine as it was (its raw
// save unchanged); an accepted one must save again and load back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/hooks/cpu_state.h"
#include "core/util/crc32.h"
#include "gpu/shared/render_backend.h"
#include "gpu/shared/gpu_vram_dirty.h"
#include "host/session/psx_machine.h"
#include "ui/boot_state.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCDu;
constexpr uint32_t kEntry = 0x80010000u;

CPUState s_cpu;
// The machine's raw state as of the last accepted load (the digest and its
// length), so that a refusal is checked against it without saving twice.
uint32_t s_digest = 0;
size_t s_digest_len = 0;

uint32_t raw_digest(size_t* len) {
  uint8_t* p = nullptr;
  size_t n = 0;
  if (!boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n)) std::abort();
  const uint32_t h = crc32_compute(p, n);
  std::free(p);
  *len = n;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = false;
  if (!ready) {
    gr_set_backend(0);
    psx_machine_assemble(nullptr);
    gpu_vram_dirty_set_tracking(1);
    ready = true;
    s_digest = raw_digest(&s_digest_len);
  }
  const CPUState cpu_before = s_cpu;
  const bool header_ok = boot_state_check_buffer(data, size, kBios, kEntry, nullptr, 0) != 0;
  if (!boot_state_load_buffer(data, size, kBios, kEntry, &s_cpu)) {
    if (std::memcmp(&cpu_before, &s_cpu, sizeof s_cpu) != 0) std::abort();
    if (header_ok) {
      size_t len = 0;
      if (raw_digest(&len) != s_digest || len != s_digest_len) std::abort();
    }
    return 0;
  }
  uint8_t* p = nullptr;
  size_t n = 0;
  if (!boot_state_save_buffer_raw(&s_cpu, kBios, kEntry, &p, &n)) std::abort();
  if (!boot_state_load_buffer(p, n, kBios, kEntry, &s_cpu)) std::abort();
  std::free(p);
  s_digest = raw_digest(&s_digest_len);
  return 0;
}
