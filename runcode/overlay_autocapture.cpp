// Overlay autocapture: once per presented frame, when enough new guest code
// was interpreted since the last sample, snapshots all of RAM with the
// executed-code record, writes it on the "overlay-capture-write" thread and
// asks the active code provider to build from it; backs off while requests
// bring no new overlays and retries failed writes and refused requests.
//
// State: the switches, sampling and back-off values below (emulation thread
// only); the writer's state word (0 idle, 1 writing, 2 written), the only
// value the writer thread and the emulation thread share besides the job.
// Invariants: at most one writer thread exists; the emulation thread reads
// the job back only after the writer set state 2 and was joined; the job's
// buffers are private copies, so the guest runs on during the write.
#include "runcode/overlay_autocapture.h"

#include <atomic>
#include <thread>

#include "core/hooks/device_calls.h"
#include "core/util/host_time.h"
#include "core/hooks/interp_hooks.h"
#include "core/machine/memory.h"
#include "core/hooks/session_hooks.h"
#include "runcode/code_provider.h"
#include "runcode/interp_stats.h"
#include "runcode/overlay_loader.h"

namespace {

enum Gate { kNone = 0, kWriteJoin, kWriteRetry, kProviderPending, kDisabled, kWriteBusy, kInterval };

int s_autocap_enabled = 0;
std::atomic<int> s_autocap_write_state{0};
std::thread* s_autocap_write_thread = nullptr;
CaptureSnapshot* s_autocap_write_job = nullptr;
int s_autocap_gate_hit = kNone;
uint64_t s_autocap_last_check = 0, s_autocap_last_check_ms = 0;
uint64_t s_autocap_last_disp = 0, s_autocap_last_insns = 0;
uint64_t s_autocap_last_delta = 0, s_autocap_last_insns_delta = 0, s_autocap_last_sample_ms = 0;
uint64_t s_autocap_next_ok = 0, s_autocap_next_ok_ms = 0;
uint32_t s_autocap_backoff = 1, s_autocap_futile = 0, s_autocap_triggers = 0;
uint64_t s_autocap_provider_sig_pending = 0;
uint64_t s_autocap_provider_retry_frame = 0;
uint32_t s_autocap_provider_attempts = 0;
uint64_t s_autocap_sig_at_req = 0;
int s_autocap_reg_at_req = -1;

uint64_t retry_delay(uint32_t failures) {
  const uint64_t d = 6ull * failures;
  return d < 60 ? d : 60;
}

void writer_main(CaptureSnapshot* job) {
  capture_thread_low_priority("overlay-capture-write");
  job->signature = write_and_commit_snapshot(job->word_count, job->page_bitmap, job->dispatch_bitmap,
                                             job->exec_bitmap, job->ram, "autocap", job->seq);
  s_autocap_write_state.store(2, std::memory_order_release);
}

bool start_writer(CaptureSnapshot* job) {
  s_autocap_write_state.store(1, std::memory_order_release);
  try {
    s_autocap_write_thread = new std::thread(writer_main, job);
  } catch (...) {
    s_autocap_write_thread = nullptr;
    s_autocap_write_state.store(0, std::memory_order_release);
    return false;
  }
  return true;
}

void join_writer() {
  if (!s_autocap_write_thread) return;
  s_autocap_write_thread->join();
  delete s_autocap_write_thread;
  s_autocap_write_thread = nullptr;
}

void try_request(uint64_t frame, uint64_t now) {
  if (!s_autocap_provider_sig_pending || frame < s_autocap_provider_retry_frame) return;
  const PsxCodeProvider* p = code_provider_active();
  if (p && p->busy && p->busy()) return;
  const int registered = overlay_loader_registered_count();
  if (s_autocap_provider_sig_pending == s_autocap_sig_at_req && registered == s_autocap_reg_at_req) {
    s_autocap_futile += 1;
    if (s_autocap_backoff <= 63) s_autocap_backoff *= 2;
    s_autocap_next_ok = frame + uint64_t(s_autocap_backoff) * 300;
    s_autocap_next_ok_ms = now + uint64_t(s_autocap_backoff) * 5000;
    s_autocap_provider_sig_pending = 0;
    return;
  }
  if (p && p->request && p->request()) {
    s_autocap_triggers += 1;
    s_autocap_backoff = 1;
    s_autocap_sig_at_req = s_autocap_provider_sig_pending;
    s_autocap_reg_at_req = registered;
    s_autocap_provider_sig_pending = 0;
  } else {
    s_autocap_provider_attempts += 1;
    s_autocap_provider_retry_frame = frame + retry_delay(s_autocap_provider_attempts);
  }
}

}  // namespace

extern "C" {

void overlay_autocapture_set_enabled(int on) { s_autocap_enabled = on != 0; }

void overlay_autocapture_tick(void) {
  const uint64_t frame = s_frame_count;
  const uint64_t now = psx_host_mono_ms();
  // The gates of a finished write, a waiting job and a pending request do
  // their work and let the tick go on: a provider that keeps refusing must
  // not stop later snapshots.
  if (s_autocap_write_state.load(std::memory_order_acquire) == 2) {
    s_autocap_gate_hit = kWriteJoin;
    join_writer();
    s_autocap_write_state.store(0, std::memory_order_release);
    CaptureSnapshot* job = s_autocap_write_job;
    if (job && job->signature != 0) {
      s_autocap_provider_sig_pending = job->signature;
      s_autocap_provider_retry_frame = frame;
      s_autocap_provider_attempts = 0;
      capture_snapshot_free(job);
      s_autocap_write_job = nullptr;
      try_request(frame, now);
    } else if (job) {
      job->retries += 1;
      job->next_frame = frame + retry_delay(job->retries);
    }
  }
  if (s_autocap_write_job && s_autocap_write_state.load(std::memory_order_acquire) == 0) {
    s_autocap_gate_hit = kWriteRetry;
    CaptureSnapshot* job = s_autocap_write_job;
    if (frame >= job->next_frame) {
      job->signature = 0;
      if (!start_writer(job)) {
        job->retries += 1;
        job->next_frame = frame + retry_delay(job->retries);
      }
    }
  }
  if (s_autocap_provider_sig_pending) {
    s_autocap_gate_hit = kProviderPending;
    try_request(frame, now);
  }
  if (!s_autocap_enabled || !overlay_capture_is_active()) {
    s_autocap_gate_hit = kDisabled;
    return;
  }
  // A job waiting for its retry holds the one writer slot as a write does.
  if (s_autocap_write_state.load(std::memory_order_acquire) != 0 || s_autocap_write_job) {
    s_autocap_gate_hit = kWriteBusy;
    return;
  }
  if (!(frame - s_autocap_last_check > 119 || now - s_autocap_last_check_ms > 1999)) {
    s_autocap_gate_hit = kInterval;
    return;
  }
  s_autocap_last_check = frame;
  s_autocap_last_check_ms = now;
  s_autocap_last_delta = g_dirty_window_dispatches - s_autocap_last_disp;
  s_autocap_last_insns_delta = g_dirty_ram_insns_run - s_autocap_last_insns;
  s_autocap_last_disp = g_dirty_window_dispatches;
  s_autocap_last_insns = g_dirty_ram_insns_run;
  s_autocap_last_sample_ms = now;
  s_autocap_gate_hit = kNone;
  if (s_autocap_last_delta <= 127 && s_autocap_last_insns_delta <= 99999) return;
  if (cdrom_load_in_progress()) return;
  const PsxCodeProvider* p = code_provider_active();
  if (p && p->busy && p->busy()) return;
  if (frame < s_autocap_next_ok && now < s_autocap_next_ok_ms) return;
  s_autocap_next_ok = frame + 300;
  s_autocap_next_ok_ms = now + 5000;
  CaptureSnapshot* job = capture_snapshot_create(0, 0x200000u);
  if (!job) return;
  s_autocap_write_job = job;
  if (start_writer(job)) {
    // A new epoch of the execution record starts with this snapshot.
    capture_clear_exec_pages(0, 511);
  } else {
    capture_snapshot_free(job);
    s_autocap_write_job = nullptr;
  }
}

void overlay_autocapture_shutdown(void) {
  if (s_autocap_write_state.load(std::memory_order_acquire) == 0) return;
  join_writer();
  capture_snapshot_free(s_autocap_write_job);
  s_autocap_write_job = nullptr;
  s_autocap_write_state.store(0, std::memory_order_release);
}

CaptureSnapshot* overlay_autocapture_take_job(void) {
  join_writer();
  s_autocap_write_state.store(0, std::memory_order_release);
  CaptureSnapshot* job = s_autocap_write_job;
  s_autocap_write_job = nullptr;
  return job;
}

void overlay_autocapture_get_status(int* enabled, uint32_t* triggers, uint64_t* last_delta) {
  if (enabled) *enabled = s_autocap_enabled;
  if (triggers) *triggers = s_autocap_triggers;
  if (last_delta) *last_delta = s_autocap_last_delta;
}

uint64_t overlay_autocapture_last_insns_delta(void) { return s_autocap_last_insns_delta; }

void overlay_autocapture_get_futility(uint32_t* backoff, uint32_t* futile) {
  if (backoff) *backoff = s_autocap_backoff;
  if (futile) *futile = s_autocap_futile;
}

const char* overlay_autocapture_gate_name_of(int gate) {
  switch (gate) {
    case kWriteJoin: return "write-join";
    case kWriteRetry: return "write-retry";
    case kProviderPending: return "provider-pending";
    case kDisabled: return "disabled";
    case kWriteBusy: return "write-busy";
    case kInterval: return "interval";
    default: return "none";
  }
}

const char* overlay_autocapture_gate_name(void) { return overlay_autocapture_gate_name_of(s_autocap_gate_hit); }

uint64_t overlay_autocapture_ms_since_sample(void) {
  if (s_autocap_last_sample_ms == 0) return 0;
  const uint64_t now = psx_host_mono_ms();
  return now > s_autocap_last_sample_ms ? now - s_autocap_last_sample_ms : 0;
}

void overlay_autocapture_get_gates(int* active, int* write_state, int* job_pending, uint32_t* job_retries,
                                   int* request_pending, uint32_t* request_attempts) {
  if (active) *active = overlay_capture_is_active();
  if (write_state) *write_state = s_autocap_write_state.load(std::memory_order_acquire);
  if (job_pending) *job_pending = s_autocap_write_job != nullptr;
  if (job_retries) *job_retries = s_autocap_write_job ? s_autocap_write_job->retries : 0;
  if (request_pending) *request_pending = s_autocap_provider_sig_pending != 0;
  if (request_attempts) *request_attempts = s_autocap_provider_attempts;
}

}  // extern "C"
